// The live engine's analysis: a directory walk over a volume of the tests, and the MFT of a
// real NTFS image read record by record, checked against sleuthkit.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"
#include "Services/ZVDefrag/Server/engine/tests/AnalysisVolume.h"
#include "Services/ZVDefrag/Server/engine/tests/RunLists.h"

namespace fs = std::filesystem;
using namespace zvdefrag;
using namespace zvdefrag::test;
using namespace zelvo::test;

namespace {


struct LiveAnalysis : ::testing::Test {
  MachineScope machine;  // the analysis reads the machine's Windows version

  static std::shared_ptr<SVolumeScript> WalkVolume(std::uint16_t fileSystemType) {
    auto s = std::make_shared<SVolumeScript>();
    s->FileSystemType = fileSystemType;
    s->Clusters = 128;
    s->FreeBytes = 100 * 4096;
    s->Bitmap.assign(16, 0xFF);
    s->Files = {
        {"DIR", {0x10, 0, {{1, 10}}}},
        {"DIR\\A.TXT", {0x20, 9000, {{2, 20}, {3, 30}}}},
        {"DIR\\SUB", {0x10, 0, {{1, 11}}}},
        {"DIR\\SUB\\B.BIN", {0x20, 4096, {{1, 40}}}},
        {"EMPTY.TXT", {0x20, 0, {}}},
        {"NORUNS", {0x10, 0, {}}},
        {"LINK", {0x410, 0, {{1, 70}}}},
        {"SPARSE.DAT", {0x220, 100000, {{2, -1}, {4, 50}}, 8192}},
        {"pagefile.sys", {0x26, 4096, {{1, 60}, {2, 62}}}},
    };
    return s;
  }
};

TEST_F(LiveAnalysis, WalkRecordsFilesWithTheirRunsAndOwners) {
  for (std::size_t perReply : {std::size_t(1000), std::size_t(1)}) {
    auto script = WalkVolume(win::FILESYSTEM_STATISTICS_TYPE_FAT);
    script->ExtentsPerReply = perReply;
    CAnalysisVolume engine(script);
    ASSERT_TRUE(engine.Open());
    ASSERT_TRUE(engine.Analyse()) << engine.LastError();
    std::string row = "extents per reply " + std::to_string(perReply);
    std::set<std::string> names;
    for (SFileRecord* r : engine.Records()) names.insert(r->FullPath());
    EXPECT_EQ(names, (std::set<std::string>{"DIR", "DIR\\A.TXT", "DIR\\SUB", "DIR\\SUB\\B.BIN", "SPARSE.DAT", "pagefile.sys"}))
        << row << ": the reparse point is not recorded, files without runs are not kept";
    EXPECT_EQ(engine.GetFileCount(), 4u) << row;
    EXPECT_EQ(engine.GetDirectoryCount(), 3u) << row << ": a directory without runs still counts";
    EXPECT_EQ(engine.GetFragmentedCount(), 1u) << row << ": pagefile.sys is fragmented but unmovable";

    SFileRecord* a = engine.Find("DIR\\A.TXT");
    ASSERT_NE(a, nullptr) << row;
    EXPECT_EQ(Flat(a->Runs), (Runs{{2, 20}, {3, 30}})) << row;
    EXPECT_EQ(a->ClusterCount, 3u) << row;
    EXPECT_TRUE(a->Fragmented) << row;
    EXPECT_EQ(a->Size, 9000u) << row;
    EXPECT_EQ(a->Hash, PathHash("DIR\\A.TXT")) << row;
    EXPECT_EQ(engine.Find("DIR\\SUB\\B.BIN")->Path, "DIR\\SUB") << row;
    EXPECT_EQ(engine.Find("SPARSE.DAT")->Size, 8192u) << row << ": a sparse file's size is its compressed size";
    EXPECT_FALSE(engine.Find("SPARSE.DAT")->Fragmented) << row << ": a hole is not a fragment";
    EXPECT_TRUE(engine.Find("pagefile.sys")->Unmovable) << row;
    EXPECT_TRUE(engine.Find("DIR")->Unmovable) << row << ": directories stay in place on FAT";

    auto owner = [&](std::uint64_t cluster) {
      auto it = engine.ClusterExtents().Floor(cluster);
      return it.Valid() && (*it).Last() >= cluster ? (*it).Owner : nullptr;
    };
    EXPECT_EQ(owner(21), a) << row;
    EXPECT_EQ(owner(30), a) << row;
    EXPECT_EQ(owner(70), nullptr) << row << ": the reparse point's clusters stay without owner";
    std::vector<SClusterExtent> modified;
    engine.TakeModifiedExtents(modified);
    EXPECT_FALSE(modified.empty()) << row;
    EXPECT_EQ(engine.ProgressRange(), 28u * 4096) << row;
  }
  auto other = WalkVolume(3);
  CAnalysisVolume engine(other);
  ASSERT_TRUE(engine.Open());
  ASSERT_TRUE(engine.Analyse());
  EXPECT_EQ(engine.GetFileSystemType(), 0u);
  EXPECT_FALSE(engine.Find("DIR")->Unmovable) << "on other file systems directories move";
}

TEST_F(LiveAnalysis, DirectoryLoopsAndLongPathsEndTheWalk) {
  auto script = std::make_shared<SVolumeScript>();
  script->FileSystemType = win::FILESYSTEM_STATISTICS_TYPE_FAT;
  std::string longName(1000, 'L');
  script->Files = {
      {"A", {0x10, 0, {{1, 10}}}},
      {"A\\F.TXT", {0x20, 10, {{1, 12}}}},
      {"A\\BACK", {0x10, 0, {{1, 10}}, 0, "A"}},  // a damaged entry pointing at its own parent
      {"X", {0x10, 0, {}}},
      {"X\\" + longName, {0x10, 0, {}, 0, "X"}},  // a loop whose directories hold no clusters
  };
  CAnalysisVolume engine(script);
  ASSERT_TRUE(engine.Open());
  ASSERT_TRUE(engine.Analyse());
  std::set<std::string> names;
  for (SFileRecord* r : engine.Records()) names.insert(r->FullPath());
  EXPECT_EQ(names, (std::set<std::string>{"A", "A\\F.TXT", "A\\BACK"})) << "the loop's clusters are walked once";
  int finds = engine.Count("FindFirstVolumeFile");
  EXPECT_GT(finds, 20) << "the loop without clusters is walked until the path is too long";
  EXPECT_LT(finds, 40);
  std::size_t volume = AddLongPathPrefix(script->VolumeName).size();
  EXPECT_LE(volume + (finds - 3) * (longName.size() + 1), 32767u);
}

TEST_F(LiveAnalysis, UnmovableNamesByWindowsVersion) {
  const std::string store = "{3808876B-C176-4E48-B7AE-04046E6CC752}";
  struct Row {
    const char* name;
    std::string file, path;
    bool xp, vista;
  } rows[] = {
      {"page file", "PAGEFILE.SYS", "", true, true},
      {"$MFT's bitmap", "$MFT::$BITMAP", "", true, true},
      {"$MFT itself moves", "$MFT", "", false, false},
      {"shadow copy store", "x" + store, "System Volume Information", false, true},
      {"store name outside its folder", store, "Other", false, false},
      {"store name cut short", "{3808876b-c176", "System Volume Information", false, false},
      {"an ordinary file", "a.txt", "", false, false},
  };
  for (auto [version, vista] : {std::pair{win::machine::WindowsVersion::XP, false}, std::pair{win::machine::WindowsVersion::Vista, true}}) {
    ASSERT_EQ(win::machine::SetWindowsVersion(version, 2, false), 0u);
    auto script = std::make_shared<SVolumeScript>();
    script->FileSystemType = 3;
    for (const Row& row : rows) script->Files.push_back({row.path.empty() ? row.file : row.path + "\\" + row.file, {0x20, 1, {{1, 5}}}});
    script->Files.push_back({"System Volume Information", {0x10, 0, {{1, 6}}}});
    script->Files.push_back({"Other", {0x10, 0, {{1, 7}}}});
    CAnalysisVolume engine(script);
    ASSERT_TRUE(engine.Open());
    ASSERT_TRUE(engine.Analyse());
    for (const Row& row : rows) {
      SFileRecord* r = engine.Find(row.path.empty() ? row.file : row.path + "\\" + row.file);
      ASSERT_NE(r, nullptr) << row.name;
      EXPECT_EQ(r->Unmovable, vista ? row.vista : row.xp) << row.name << (vista ? " on Vista" : " on XP");
    }
  }
}

// An abort during the directory walk, or during the MFT walk on the reader's thread, ends the
// analysis with 995 and leaves the map as the bitmap alone made it.
TEST_F(LiveAnalysis, AbortLeavesTheBitmapAloneAndGives995) {
  TempDir dir;
  fs::path image = dir.path() / "ntfs.img";
  ASSERT_TRUE(MakeNtfsImage(image, 8u << 20, "AB", 4096, {{"a.bin", std::string(20000, 'a')}}));
  struct Row {
    const char* name;
    std::shared_ptr<SVolumeScript> script;
    const char* call;
    int abortAt;
  } rows[] = {{"directory walk", WalkVolume(win::FILESYSTEM_STATISTICS_TYPE_FAT), "OpenVolumeFile", 3},
              {"MFT walk", CAnalysisVolume::FromNtfsImage(image.string()), "NtfsFileRecord", 5}};
  for (const Row& row : rows) {
    ASSERT_NE(row.script, nullptr) << row.name;
    CAnalysisVolume engine(row.script);
    ASSERT_TRUE(engine.Open()) << row.name;
    auto bitmapOnly = engine.ClusterExtents().Extents();
    int calls = 0;
    row.script->OnCall = [&](const std::string& call) {
      if (call == row.call && ++calls == row.abortAt) engine.Abort();
    };
    EXPECT_FALSE(engine.Analyse()) << row.name;
    EXPECT_EQ(engine.LastError(), win::ERROR_OPERATION_ABORTED) << row.name;
    EXPECT_TRUE(engine.Records().empty()) << row.name;
    EXPECT_EQ(engine.GetFileCount() + engine.GetDirectoryCount() + engine.GetFragmentedCount(), 0u) << row.name;
    EXPECT_EQ(engine.ClusterExtents().Extents(), bitmapOnly) << row.name;
    if (row.call == std::string("OpenVolumeFile")) {
      EXPECT_EQ(calls, row.abortAt) << "nothing is opened after the abort";
    }
  }
}

// ---------------------------------------------------------------- NTFS image

TEST_F(LiveAnalysis, NtfsImageRecordsAgreeWithSleuthkit) {
  TempDir dir;
  fs::path image = dir.path() / "ntfs.img";
  ASSERT_TRUE(MakeNtfsImage(image, 16u << 20, "AN", 4096,
                            {{"big.bin", std::string(60000, 'b')}, {"small.txt", "tiny"}, {"other.bin", std::string(20000, 'o')}}));
  fs::path streamSource = dir.path() / "stream.src";
  {
    std::ofstream(streamSource) << std::string(9000, 's');
  }
  ASSERT_EQ(RunCapture({"ntfscp", "-f", "-N", "s", image.string(), streamSource.string(), "big.bin"}, nullptr, true).find("ERROR"),
            std::string::npos);
  ASSERT_TRUE(LinkInNtfsImage(image, "other.bin", "alias.bin"));

  auto script = CAnalysisVolume::FromNtfsImage(image.string());
  ASSERT_NE(script, nullptr);
  CAnalysisVolume engine(script);
  ASSERT_TRUE(engine.Open()) << engine.LastError();
  EXPECT_EQ(engine.GetFileSystemType(), 2u);
  ASSERT_TRUE(engine.Analyse()) << engine.LastError();

  ToolListing fls = FlsListing(image);
  std::map<std::string, std::uint64_t> recordOf;
  for (const auto& [folder, entries] : fls)
    for (const ToolEntry& e : entries) recordOf[folder.empty() ? e.name : folder + "\\" + e.name] = e.record;

  SFileRecord* big = engine.Find("big.bin");
  ASSERT_NE(big, nullptr);
  ASSERT_TRUE(recordOf.count("big.bin"));
  auto istat = IstatRuns(image, recordOf["big.bin"]);
  EXPECT_EQ(Flat(big->Runs), Flat(istat["$DATA"])) << "runs agree with istat";
  EXPECT_EQ(big->Size, 15u * 4096) << "the allocated size";
  SFileRecord* stream = engine.Find("big.bin:s:$DATA");
  ASSERT_NE(stream, nullptr) << "a named stream is a record of its own";
  EXPECT_EQ(Flat(stream->Runs), Flat(istat["$DATA:s"]));
  EXPECT_EQ(engine.Find("small.txt"), nullptr) << "a resident file is not kept";
  // A hard link: two names fls lists for one record, which the engine keeps once, under one of them.
  ASSERT_TRUE(recordOf.count("alias.bin"));
  EXPECT_EQ(recordOf["alias.bin"], recordOf["other.bin"]);
  SFileRecord* other = engine.Find("other.bin");
  SFileRecord* alias = engine.Find("alias.bin");
  EXPECT_TRUE((other == nullptr) != (alias == nullptr)) << "one record for the two names";
  SFileRecord* linked = other ? other : alias;
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(Flat(linked->Runs), Flat(IstatRuns(image, recordOf["other.bin"])["$DATA"]));

  // Every kept file or directory that is not a metafile or a stream is where fls lists it.
  for (SFileRecord* r : engine.Records()) {
    std::string full = r->FullPath();
    if (full.empty() || full[0] == '$' || full.find(':') != std::string::npos) continue;
    EXPECT_TRUE(recordOf.count(full)) << full;
  }
  SFileRecord* mft = engine.Find("$MFT");
  ASSERT_NE(mft, nullptr);
  EXPECT_TRUE(mft->IsMft);
  EXPECT_FALSE(mft->Unmovable);
  EXPECT_EQ(mft->FirstCluster(), static_cast<std::int64_t>(script->Facts.mftStartLcn));
  SFileRecord* mftBitmap = engine.Find("$MFT::$BITMAP");
  ASSERT_NE(mftBitmap, nullptr);
  EXPECT_TRUE(mftBitmap->Unmovable);
  EXPECT_TRUE(engine.Find("$LogFile")->Unmovable);
  SFileRecord* root = engine.Find("");
  ASSERT_NE(root, nullptr) << "the root's index allocation";
  EXPECT_TRUE(root->Attributes & kFileAttributeDirectory);
  EXPECT_EQ(engine.ProgressPos(), engine.ProgressRange());
}

TEST_F(LiveAnalysis, NtfsReaderThatCannotStartEndsTheAnalysis) {
  auto script = std::make_shared<SVolumeScript>();
  script->FileSystemType = win::FILESYSTEM_STATISTICS_TYPE_NTFS;
  CAnalysisVolume engine(script);
  ASSERT_TRUE(engine.Open());
  script->Failures["NtfsVolumeData"] = win::ERROR_INVALID_FUNCTION;
  EXPECT_FALSE(engine.Analyse());
  EXPECT_EQ(engine.LastError(), win::ERROR_GEN_FAILURE);
}

}  // namespace
