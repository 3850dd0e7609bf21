// The live engine on the machine's image volumes: open and analysis through the machine's own
// volume and file calls, checked against mtools and sleuthkit.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <fstream>

#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/BackendLive.h"
#include "Services/ZVDefrag/Server/engine/EventCallback.h"
#include "Services/ZVDefrag/Server/engine/tests/RunLists.h"
#include "tools/testsupport/HostCallFaults.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using namespace zvdefrag;
using namespace zvdefrag::test;
using namespace zelvo::test;

namespace {

class CLiveProbe final : public CBackend_Live {
 public:
  using CBackend_Live::CBackend_Live;
  SFileRecord* Find(const std::string& fullPath) {
    for (auto& r : m_FileRecords)
      if (r->MatchesPath(fullPath)) return r.get();
    return nullptr;
  }
  std::vector<SFileRecord*> Records() {
    std::vector<SFileRecord*> out;
    for (auto& r : m_FileRecords) out.push_back(r.get());
    return out;
  }
};

// The live engine with an abort raised after a number of file-record reads of the machine.
class CAbortingProbe final : public CBackend_Live {
 public:
  CAbortingProbe(const std::string& volume, int abortAfter) : CBackend_Live(volume), m_AbortAfter(abortAfter) {}
  int Reads() const { return m_Reads; }

 protected:
  bool NtfsFileRecordControl(std::int64_t reference, void* out, win::DWORD outSize, win::DWORD* got) override {
    if (++m_Reads == m_AbortAfter) Abort();
    return CBackend_Live::NtfsFileRecordControl(reference, out, outSize, got);
  }

 private:
  int m_AbortAfter;
  std::atomic<int> m_Reads{0};
};

// The live engine with another process taking its volume out of the volume table at the
// `changeAt`-th open of a file to move, counting the opens that follow.
class CTableChangeProbe final : public CBackend_Live {
 public:
  CTableChangeProbe(const std::string& volume, int changeAt) : CBackend_Live(volume), m_ChangeAt(changeAt) {}
  using CBackend_Live::ExecuteAlgorithm;
  using CBackend_Live::ReleaseVolume;
  bool counting = false;
  int opens = 0, openedAfter = 0, refusedAfter = 0, openedAfterRefusal = 0;

 protected:
  win::HANDLE OpenVolumeFile(const std::string& relativePath, bool directory) override {
    if (counting && ++opens == m_ChangeAt)
      EXPECT_EQ(RunSelfAsChild("LiveVolumeChild.RemovesVolume", "remove", {{"REMOVED_VOLUME", GetVolumeName()}}), 0);
    win::HANDLE const file = CBackend_Live::OpenVolumeFile(relativePath, directory);
    if (counting && opens > m_ChangeAt) {
      if (file == nullptr || file == win::INVALID_HANDLE_VALUE) ++refusedAfter;
      else ++(refusedAfter ? openedAfterRefusal : openedAfter);
    }
    return file;
  }

 private:
  int m_ChangeAt;
};

struct LiveVolume : ::testing::Test {
  MachineScope machine;
  TempDir dir;
  void SetUp() override { ASSERT_TRUE(win::EnsureVolumeTable()); }
  void Add(const fs::path& image, char letter) {
    win::VolumeEntry e;
    e.source = image.string();
    e.driveLetter = letter;
    ASSERT_TRUE(win::AddVolume(e)) << win::GetLastError();
  }
  fs::path Source(std::size_t bytes) {
    fs::path src = dir.path() / ("src" + std::to_string(bytes));
    std::ofstream(src, std::ios::binary) << std::string(bytes, static_cast<char>('a' + bytes % 26));
    return src;
  }
  void Run(const std::vector<std::string>& argv) {
    int code = -1;
    std::string out = RunCapture(argv, &code, true);
    ASSERT_EQ(code, 0) << argv[0] << ": " << out;
  }
};

TEST_F(LiveVolume, FatImageAnalysisAgreesWithMtools) {
  fs::path image = dir.path() / "fat16.img";
  ASSERT_TRUE(MakeFatImage(image, 16, 20u << 20, "LIVE", {}, 4));
  // A file written into the hole another left behind is fragmented.
  Run({"mcopy", "-i", image.string(), Source(20000).string(), "::A.BIN"});
  Run({"mcopy", "-i", image.string(), Source(9000).string(), "::B.BIN"});
  Run({"mdel", "-i", image.string(), "::A.BIN"});
  Run({"mmd", "-i", image.string(), "::SUB"});
  Run({"mcopy", "-i", image.string(), Source(50000).string(), "::SUB/C.BIN"});
  Run({"mcopy", "-i", image.string(), Source(0).string(), "::TINY.TXT"});
  Add(image, 'F');

  CLiveProbe engine("F:\\");
  ASSERT_TRUE(engine.Open()) << engine.LastError() << " " << LastEngineDebugOutput();
  EXPECT_EQ(engine.GetFileSystemType(), 1u);
  ASSERT_TRUE(engine.Analyse()) << engine.LastError();
  for (const char* path : {"B.BIN", "SUB\\C.BIN", "SUB"}) {
    SFileRecord* r = engine.Find(path);
    ASSERT_NE(r, nullptr) << path;
    std::string tool = std::string("::/") + path;
    std::replace(tool.begin(), tool.end(), '\\', '/');
    EXPECT_EQ(Flat(r->Runs), Flat(MshowfatRuns(image, tool))) << path;
  }
  SFileRecord* c = engine.Find("SUB\\C.BIN");
  EXPECT_TRUE(c->Fragmented);
  EXPECT_EQ(c->Size, 50000u);
  EXPECT_TRUE(engine.Find("SUB")->Unmovable);
  EXPECT_EQ(engine.Find("TINY.TXT"), nullptr) << "an empty file has no clusters";
  EXPECT_EQ(engine.GetFileCount(), 2u);
  EXPECT_EQ(engine.GetDirectoryCount(), 1u);
  EXPECT_EQ(engine.GetFragmentedCount(), 1u);
  for (const auto& [next, lcn] : Flat(c->Runs)) {
    auto it = engine.ClusterExtents().Floor(static_cast<std::uint64_t>(lcn));
    ASSERT_TRUE(it.Valid());
    EXPECT_EQ((*it).Owner, c) << "each run is owned by its record";
  }
}

TEST_F(LiveVolume, NtfsImageAnalysisAgreesWithSleuthkit) {
  fs::path image = dir.path() / "ntfs.img";
  ASSERT_TRUE(MakeNtfsImage(image, 24u << 20, "LIVE", 4096, {{"big.bin", std::string(60000, 'b')}, {"small.txt", "tiny"}}));
  bool links = NtfsMountAvailable();
  if (links) {
    NtfsMount mount(image, dir.path() / "mnt");
    links = mount.ok();
    if (links) {
      fs::create_directories(mount.path() / "sub");
      std::ofstream(mount.path() / "sub" / "f.bin", std::ios::binary) << std::string(30000, 'f');
      fs::create_hard_link(mount.path() / "sub" / "f.bin", mount.path() / "link.bin");
    }
  }
  Run({"ntfscp", "-f", "-N", "s", image.string(), Source(9000).string(), "big.bin"});
  Add(image, 'N');

  CLiveProbe engine("N:\\");
  ASSERT_TRUE(engine.Open()) << engine.LastError() << " " << LastEngineDebugOutput();
  EXPECT_EQ(engine.GetFileSystemType(), 2u);
  ASSERT_TRUE(engine.Analyse()) << engine.LastError();

  std::map<std::string, std::uint64_t> recordOf;
  for (const auto& [folder, entries] : FlsListing(image))
    for (const ToolEntry& e : entries) recordOf[folder.empty() ? e.name : folder + "\\" + e.name] = e.record;
  SFileRecord* big = engine.Find("big.bin");
  ASSERT_NE(big, nullptr);
  auto istat = IstatRuns(image, recordOf["big.bin"]);
  EXPECT_EQ(Flat(big->Runs), Flat(istat["$DATA"]));
  SFileRecord* stream = engine.Find("big.bin:s:$DATA");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(Flat(stream->Runs), Flat(istat["$DATA:s"]));
  EXPECT_EQ(engine.Find("small.txt"), nullptr) << "a resident file is not kept";
  SFileRecord* mftBitmap = engine.Find("$MFT::$BITMAP");
  ASSERT_NE(mftBitmap, nullptr);
  EXPECT_TRUE(mftBitmap->Unmovable);
  for (SFileRecord* r : engine.Records()) {
    std::string full = r->FullPath();
    if (full.empty() || full[0] == '$' || full.find(':') != std::string::npos) continue;
    EXPECT_TRUE(recordOf.count(full)) << full << " is listed by fls";
  }
  // An abort while the reader walks the MFT: 995, and nothing kept.
  CAbortingProbe aborted("N:\\", 5);
  ASSERT_TRUE(aborted.Open());
  EXPECT_FALSE(aborted.Analyse());
  EXPECT_EQ(aborted.LastError(), win::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(aborted.GetFileCount(), 0u);
  EXPECT_GE(aborted.Reads(), 5);

  if (links) {
    SFileRecord* linked = engine.Find("sub\\f.bin");
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked, engine.Find("link.bin")) << "one record, the other name an alternate";
    ASSERT_TRUE(linked->ExtraNames);
    EXPECT_EQ(linked->ExtraNames->size(), 1u);
    EXPECT_EQ(Flat(linked->Runs), Flat(IstatRuns(image, recordOf["link.bin"])["$DATA"]));
    for (SFileRecord* r : engine.Records()) {
      if (r->FullPath() != "sub") continue;
      EXPECT_FALSE(r->Unmovable) << "NTFS directories move";
      EXPECT_TRUE(r->Attributes & kFileAttributeDirectory);
    }
  }
}

// The volume writes moves in groups and answers each move at once; a group is written when a
// later move needs it on the disk, or when the pass ends. When the disk refuses the groups, their
// files stay where they were, and the optimize says it fell short: the moves whose group failed
// are refused, and a last group that fails makes the pass fail.
TEST_F(LiveVolume, AnOptimizeWhoseMovesCannotBeWrittenFailsAndLosesNothing) {
  fs::path image = dir.path() / "fat16.img";
  ASSERT_TRUE(MakeFatImage(image, 16, 20u << 20, "LIVE", {}, 4));
  Run({"mcopy", "-i", image.string(), Source(20000).string(), "::A.BIN"});
  Run({"mcopy", "-i", image.string(), Source(9000).string(), "::B.BIN"});
  Run({"mdel", "-i", image.string(), "::A.BIN"});
  Run({"mcopy", "-i", image.string(), Source(50000).string(), "::C.BIN"});
  const auto runsBefore = MshowfatRuns(image, "::/C.BIN");
  ASSERT_GT(runsBefore.size(), 1u);
  Add(image, 'F');

  auto engine = CBackend::Create<CBackend_Live>("F:\\");
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint32_t> results;
  auto callback = [&] {
    return CEventCallback::CreateWithFunction(
        [&](IEventCallback& cb, std::uint32_t event) {
          if (event != kEventComplete) return;
          std::lock_guard lock(m);
          results.push_back(cb.GetResult());
          cv.notify_all();
        },
        nullptr);
  };
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return results.size() >= n; });
  };
  engine->QueueOpen(callback());
  engine->QueueAnalyse(callback());
  ASSERT_TRUE(waitFor(2));
  ASSERT_EQ(results, (std::vector<std::uint32_t>{0, 0}));
  {
    HostCallFaults faults;
    for (std::size_t n = 1; n <= 64; ++n) {
      faults.FailNth(HostCall::Fsync, n, EIO);
      faults.FailNth(HostCall::FsyncFolder, n, EIO);
    }
    engine->QueueOptimize(callback(), Algorithm_Space);
    ASSERT_TRUE(waitFor(3));
  }
  const auto refusals = static_cast<CBackend_Live&>(*engine).Refusals();
  EXPECT_TRUE(results[2] != 0 || refusals.Count > 0) << "an optimize whose moves were undone answered as if done";
  if (results[2] == 0) EXPECT_EQ(refusals.LastError, static_cast<win::DWORD>(win::ERROR_IO_DEVICE));
  engine.reset();
  EXPECT_EQ(Flat(MshowfatRuns(image, "::/C.BIN")), Flat(runsBefore));
  std::ifstream src(Source(50000), std::ios::binary);
  EXPECT_EQ(RunCapture({"mtype", "-i", image.string(), "::C.BIN"}), std::string(std::istreambuf_iterator<char>(src), {}));
}

// A pass opens each file it moves by the volume's name. Another process taking the volume out of
// the table while the pass runs is seen by the pass's opens within a run of them (they look at
// the table's watch once a run), and from then on by every one; the image stays whole.
TEST_F(LiveVolume, AVolumeTakenOutOfTheTableDuringAPassIsSeenByItsOpens) {
  fs::path image = dir.path() / "fat16.img";
  ASSERT_TRUE(MakeFatImage(image, 16, 20u << 20, "LIVE", {}, 4));
  // 400 files of two clusters, every other one deleted: the later ones move into the holes.
  std::vector<std::string> copy = {"mcopy", "-i", image.string()}, remove = {"mdel", "-i", image.string()};
  fs::path const source = Source(3000);
  fs::create_directories(dir.path() / "many");
  for (int i = 0; i < 400; ++i) {
    fs::path const file = dir.path() / "many" / ("F" + std::to_string(i) + ".BIN");
    fs::copy_file(source, file);
    copy.push_back(file.string());
    if (i % 2 == 0) remove.push_back("::F" + std::to_string(i) + ".BIN");
  }
  copy.push_back("::");
  Run(copy);
  Run(remove);
  Add(image, 'F');
  std::string volume;
  ASSERT_TRUE(win::GetVolumeNameForVolumeMountPoint("F:\\", volume)) << win::GetLastError();

  constexpr int kChangeAt = 5;
  CTableChangeProbe engine(volume, kChangeAt);
  ASSERT_TRUE(engine.Open()) << engine.LastError() << " " << LastEngineDebugOutput();
  ASSERT_TRUE(engine.Analyse()) << engine.LastError();
  engine.counting = true;
  engine.ExecuteAlgorithm(Algorithm_Space);
  engine.counting = false;
  engine.ReleaseVolume();
  ASSERT_GT(engine.opens, kChangeAt + 64) << "too few moves to show a run's end";
  EXPECT_GT(engine.refusedAfter, 0) << "the pass never saw its volume leave the table";
  EXPECT_LT(engine.openedAfter, 64) << "the change was not seen within a run of opens";
  EXPECT_EQ(engine.openedAfterRefusal, 0) << "an open after the change was seen missed it again";
  int code = -1;
  std::string const check = RunCapture({"fsck.fat", "-n", image.string()}, &code, true);
  EXPECT_EQ(code, 0) << check;
  std::ifstream src(source, std::ios::binary);
  std::string const bytes(std::istreambuf_iterator<char>(src), {});
  for (int i : {1, 199, 399}) EXPECT_EQ(RunCapture({"mtype", "-i", image.string(), "::F" + std::to_string(i) + ".BIN"}), bytes) << i;
}

// Not in the fixture: the child works on its parent's machine.
TEST(LiveVolumeChild, RemovesVolume) {
  if (ChildRole() != "remove") GTEST_SKIP() << "runs as a child";
  ASSERT_TRUE(win::RemoveVolume(std::getenv("REMOVED_VOLUME"))) << win::GetLastError();
}

}  // namespace
