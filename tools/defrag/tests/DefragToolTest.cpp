// zelvo-defrag on fragmented FAT images of each type and on the default machine's D: and E:: every
// state is shown, and afterwards every file reads as before and lies in one piece, as the images'
// own tools see them; a second run moves nothing.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/MoveTools.h"
#include "tools/defrag/tests/ToolOutput.h"
#include "tools/testsupport/HostCallFaults.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using zelvo::test::RunCapture;

struct ToolRun {
  int code = -1;
  std::string out;
};

ToolRun Defrag(const std::string& drive, const std::string& command) {
  ToolRun r;
  r.out = RunCapture({ZELVO_DEFRAG_TOOL, drive, command}, &r.code, true);
  return r;
}

using zelvo::test::kStatesToOptimized;
using zelvo::test::StateLines;

void ExpectEveryStateToOptimized(const ToolRun& r, const std::string& what) {
  ASSERT_EQ(r.code, 0) << what << ":\n" << r.out;
  std::vector<std::string> states = StateLines(r.out);
  ASSERT_GE(states.size(), kStatesToOptimized.size()) << what << ":\n" << r.out;
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + kStatesToOptimized.size()), kStatesToOptimized)
      << what;
  EXPECT_NE(r.out.find("after optimizing: "), std::string::npos) << what << ":\n" << r.out;
  EXPECT_NE(r.out.find("fragmented 0,"), std::string::npos) << what << ": a movable file is still in pieces\n" << r.out;
}

bool Contiguous(const std::vector<std::uint32_t>& clusters) {
  for (std::size_t i = 1; i < clusters.size(); ++i)
    if (clusters[i] != clusters[i - 1] + 1) return false;
  return true;
}

class DefragToolTest : public zelvo::test::MachineTest {};

TEST_F(DefragToolTest, FragmentedFatImagesOfEachTypeEndInOnePieceAndWhole) {
  char letter = 'F';
  for (const zelvo::test::FatShape& shape : zelvo::test::kFatShapes) {
    fs::create_directories(MachinePath() / "images");
    zelvo::test::FragmentedFat fat;
    ASSERT_TRUE(fat.Make(MachinePath() / "images" / (std::string(shape.name) + ".img"), shape, letter++)) << shape.name;
    ASSERT_FALSE(Contiguous(fat.Clusters("D.BIN"))) << shape.name << ": the image was meant to be fragmented";

    ToolRun first = Defrag(fat.Drive(), "optimize");
    ExpectEveryStateToOptimized(first, shape.name);
    EXPECT_EQ(fat.Check(), "") << shape.name;
    std::map<std::string, std::vector<std::uint32_t>> placed;
    for (const auto& [name, content] : fat.Files()) {
      placed[name] = fat.Clusters(name);
      EXPECT_TRUE(Contiguous(placed[name])) << shape.name << ": " << name;
    }

    ToolRun second = Defrag(fat.Drive(), "optimize");
    ASSERT_EQ(second.code, 0) << shape.name << ":\n" << second.out;
    for (const auto& [name, clusters] : placed)
      EXPECT_EQ(fat.Clusters(name), clusters) << shape.name << ": a second optimize moved " << name;
    EXPECT_EQ(fat.Check(), "") << shape.name;
  }
}

using zelvo::test::FatImageFiles;
using zelvo::test::NtfsImageFiles;

TEST_F(DefragToolTest, TheDefaultMachinesVolumesEndInOnePieceAndWhole) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  fs::path const d = MachinePath() / "storage" / "volume_d.img", e = MachinePath() / "storage" / "volume_e.img";
  // One of E:'s files under a second name: the optimize moves it once, and both names read it.
  ASSERT_TRUE(zelvo::test::LinkInNtfsImage(e, "Fragmented.bin", "Second name.bin"));
  auto const dBefore = FatImageFiles(d);
  auto const eBefore = NtfsImageFiles(e);
  ASSERT_EQ(eBefore.count("Second name.bin"), 1u);
  ASSERT_GE(dBefore.size(), 5u);
  ASSERT_GE(eBefore.size(), 2u);

  ExpectEveryStateToOptimized(Defrag("D:", "optimize"), "D:");
  int code = -1;
  std::string report = RunCapture({"fsck.fat", "-n", d.string()}, &code, true);
  EXPECT_EQ(code, 0) << report;
  EXPECT_EQ(FatImageFiles(d), dBefore);
  for (const auto& [path, content] : dBefore) {
    std::vector<win::storage::Run> runs = zelvo::test::MshowfatRuns(d, path);
    EXPECT_LE(runs.size(), 1u) << path;
  }

  ExpectEveryStateToOptimized(Defrag("E:", "optimize"), "E:");
  report = RunCapture({"ntfsfix", "-n", e.string()}, &code, true);
  EXPECT_EQ(code, 0) << report;
  report = RunCapture({"ntfsresize", "-i", "-f", e.string()}, &code, true);
  EXPECT_EQ(code, 0) << report;
  EXPECT_EQ(NtfsImageFiles(e), eBefore);
}

// zelvo-defrag killed at random moments of optimizing D: and E:: after each reopen every file
// reads as before and the checker finds nothing. zelvo-move-kill runs the same loop for longer.
TEST_F(DefragToolTest, KilledAtAnyMomentOfAnOptimizeEveryFileStaysWhole) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  for (const char* drive : {"D:", "E:"}) {
    zelvo::test::KilledVolume volume;
    volume.drive = drive;
    volume.ntfs = volume.drive == "E:";
    volume.image = MachinePath() / "storage" / (volume.ntfs ? "volume_e.img" : "volume_d.img");
    unsigned const seed = ::testing::UnitTest::GetInstance()->random_seed() + static_cast<unsigned>(volume.ntfs);
    std::string const problem = zelvo::test::DefragKillLoop(
        volume, 4, [&] { return zelvo::test::StartOptimize(ZELVO_DEFRAG_TOOL, drive); }, seed);
    EXPECT_EQ(problem, "") << drive << " (seed " << seed << ")";
  }
}

using zelvo::test::WholeFileBytes;

// A FAT16 volume in the second partition of an MBR disk image: the moves land at the partition's
// offset, and the partition's file system comes out whole and in one piece per file.
TEST_F(DefragToolTest, AVolumeInAPartitionIsOptimizedAtItsOffset) {
  fs::create_directories(MachinePath() / "images");
  zelvo::test::FragmentedFat fat;
  ASSERT_TRUE(fat.Make(MachinePath() / "images" / "part.img", zelvo::test::kFatShapes[1], 'G'));
  auto const before = FatImageFiles(fat.Image());
  fs::path const disk = MachinePath() / "images" / "disk.img";
  std::vector<std::uint64_t> offsets;
  ASSERT_TRUE(zelvo::test::MakePartitionedImage(disk, "dos", {{2048, "83", {}}, {32768, "6", fat.Image()}}, &offsets));
  win::VolumeEntry entry;
  entry.source = disk.string();
  entry.driveLetter = 'P';
  entry.offset = offsets.at(1);
  ASSERT_TRUE(win::AddVolume(entry)) << win::GetLastError();

  ExpectEveryStateToOptimized(Defrag("P:", "optimize"), "P:");
  // The partition's bytes, as the host's tools read a volume.
  fs::path const partition = MachinePath() / "images" / "partition.img";
  std::string const all = WholeFileBytes(disk);
  ASSERT_GE(all.size(), entry.offset + (16u << 20));
  std::ofstream(partition, std::ios::binary) << all.substr(entry.offset, 16u << 20);
  int code = -1;
  std::string const report = RunCapture({"fsck.fat", "-n", partition.string()}, &code, true);
  EXPECT_EQ(code, 0) << report;
  EXPECT_EQ(FatImageFiles(partition), before);
  for (const auto& [path, content] : before)
    EXPECT_LE(zelvo::test::MshowfatRuns(partition, path).size(), 1u) << path;
  EXPECT_EQ(all.substr(0, entry.offset - (1u << 20)).find_first_not_of('\0', 512), std::string::npos)
      << "bytes before the partition were written";
}

// B.BIN's chain runs on into A.BIN's clusters: nothing on the volume is moved, the image stays
// byte for byte as it was, and the tool says why and fails.
TEST_F(DefragToolTest, ACrossLinkedFatIsRefusedAndLeftAlone) {
  fs::create_directories(MachinePath() / "images");
  zelvo::test::FragmentedFat fat;
  ASSERT_TRUE(fat.Make(MachinePath() / "images" / "cross.img", zelvo::test::kFatShapes[1], 'H'));
  std::vector<std::uint32_t> const a = fat.Clusters("A.BIN"), d = fat.Clusters("D.BIN");
  {
    // FAT16: D.BIN's last cluster points at A.BIN's second, in both FATs.
    std::fstream f(fat.Image(), std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t bs[512];
    f.read(reinterpret_cast<char*>(bs), sizeof bs);
    std::uint64_t const reserved = win::ReadLe16(bs + 14), fatSectors = win::ReadLe16(bs + 22);
    for (unsigned copy = 0; copy < bs[16]; ++copy) {
      f.seekp(static_cast<std::streamoff>((reserved + copy * fatSectors) * 512 + d.back() * 2));
      std::uint8_t const next[2] = {static_cast<std::uint8_t>(a[1]), static_cast<std::uint8_t>(a[1] >> 8)};
      f.write(reinterpret_cast<const char*>(next), 2);
    }
    ASSERT_TRUE(f);
  }
  int code = -1;
  std::string const fsck = RunCapture({"fsck.fat", "-n", fat.Image().string()}, &code, true);
  ASSERT_NE(code, 0) << "fsck.fat should see the cross-link:\n" << fsck;
  std::string const image = WholeFileBytes(fat.Image());

  ToolRun const run = Defrag(fat.Drive(), "optimize");
  EXPECT_NE(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("cross-linked"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("refused"), std::string::npos) << run.out;
  EXPECT_TRUE(WholeFileBytes(fat.Image()) == image) << "the image was changed";
  EXPECT_EQ(fat.Content("A.BIN"), fat.Files().at("A.BIN"));
}

// Every move refused (the image held by another process, or made immutable): the tool names the
// refusals and fails, where it would otherwise print a volume it never changed as optimized.
TEST_F(DefragToolTest, RefusedMovesMakeTheOptimizeFail) {
  struct Row {
    const char* name;
    char letter;
    const char* says;
  } const rows[] = {
      {"held", 'K', "The process cannot access the file because it is being used by another process. (error 0x20)"},
      {"immutable", 'L', "Access is denied. (error 0x5)"},
  };
  fs::create_directories(MachinePath() / "images");
  for (const Row& row : rows) {
    zelvo::test::FragmentedFat fat;
    ASSERT_TRUE(fat.Make(MachinePath() / "images" / (std::string(row.name) + ".img"), zelvo::test::kFatShapes[0],
                         row.letter))
        << row.name;
    int holder = -1;
    int attributes = -1;
    if (row.letter == 'K') {
      holder = ::open(fat.Image().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(holder, LOCK_SH), 0) << row.name;
    } else {
      RunCapture({"chattr", "+i", fat.Image().string()}, &attributes, true);
      if (attributes != 0) continue;  // the host's file system keeps no such flag
    }
    std::string const image = WholeFileBytes(fat.Image());
    ToolRun const run = Defrag(fat.Drive(), "optimize");
    if (holder >= 0) ::close(holder);
    if (attributes == 0) RunCapture({"chattr", "-i", fat.Image().string()});
    EXPECT_EQ(run.code, 1) << row.name << ":\n" << run.out;
    EXPECT_NE(run.out.find(std::string(1, row.letter) + ": refused "), std::string::npos) << row.name << ":\n" << run.out;
    EXPECT_NE(run.out.find(row.says), std::string::npos) << row.name << ":\n" << run.out;
    EXPECT_TRUE(WholeFileBytes(fat.Image()) == image) << row.name << ": the image was changed";
  }
}

// A move cut off, then the image changed by another writer (fsck.fat repairs it and a new file
// takes the clusters the move had in hand): the next open leaves the image as that writer left
// it, keeps the record aside, and the tool says so.
TEST_F(DefragToolTest, AMoveRecordOfAnImageChangedSinceIsSetAside) {
  fs::create_directories(MachinePath() / "images");
  zelvo::test::FragmentedFat fat;
  ASSERT_TRUE(fat.Make(MachinePath() / "images" / "stale.img", zelvo::test::kFatShapes[1], 'J'));
  std::int64_t const free = fat.FreeLcnAfterAll(64);
  fs::path const moves = MachinePath() / "storage" / "moves";
  auto records = [&](const std::string& kind) { return zelvo::test::MoveRecords(moves, kind); };
  // D.BIN's whole chain goes, cut off as late as the move leaves its record (its old clusters freed).
  std::size_t calls = 0;
  auto move = [&](std::size_t cut) {
    // The handles are opened before the count starts: opening them reads the machine's registry,
    // whose host calls vary with what it has cached, and the cut must fall on the move's own.
    win::HANDLE v = zelvo::test::OpenVolume(fat.Drive(), win::GENERIC_READ | win::GENERIC_WRITE);
    win::HANDLE f = zelvo::test::OpenOnVolume(fat.Drive() + "\\D.BIN");
    zelvo::test::HostCallFaults faults;
    if (cut) faults.CrashAfter(cut);
    win::DWORD const rc = zelvo::test::MoveClusters(v, f, 0, free, 7);
    calls = faults.Calls();
    win::CloseHandle(f);
    win::CloseHandle(v);
    return rc;
  };
  fs::path const pristine = MachinePath() / "images" / "pristine.img";
  fs::copy_file(fat.Image(), pristine);
  ASSERT_EQ(move(0), win::DWORD(win::ERROR_SUCCESS));
  std::size_t const total = calls;
  for (std::size_t k = total; k > 0 && records(".move").empty(); --k) {
    fs::copy_file(pristine, fat.Image(), fs::copy_options::overwrite_existing);
    move(k);
  }
  ASSERT_EQ(records(".move").size(), 1u) << "no cut-off move left a record";

  // The other writer.
  int code = -1;
  RunCapture({"fsck.fat", "-a", fat.Image().string()}, &code, true);
  fs::path const big = MachinePath() / "images" / "NEW.BIN";
  std::string content(200 * fat.BytesPerCluster(), '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(big, std::ios::binary) << content;
  ASSERT_EQ(RunCapture({"mcopy", "-i", fat.Image().string(), big.string(), "::/NEW.BIN"}, &code, true), "");
  ASSERT_EQ(code, 0);
  std::string const changed = WholeFileBytes(fat.Image());

  ToolRun const run = Defrag(fat.Drive(), "analyse");
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("was changed by another writer"), std::string::npos) << run.out;
  EXPECT_TRUE(WholeFileBytes(fat.Image()) == changed) << "the image was changed";
  EXPECT_EQ(fat.Content("NEW.BIN"), content);
  EXPECT_EQ(records(".move.set-aside.").size(), 1u);
  for (const fs::path& p : records(".move")) EXPECT_NE(p.filename().string().find(".set-aside."), std::string::npos) << p;
  EXPECT_TRUE(records(".session").empty());
}

TEST_F(DefragToolTest, WrongWordsAndVolumesWithoutClustersAreRefused) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* says;
  } rows[] = {
      {"no command", {"D:"}, 2, "usage: zelvo-defrag"},
      {"an unknown command", {"D:", "shuffle"}, 2, "usage: zelvo-defrag"},
      {"not a drive", {"D", "analyse"}, 2, "usage: zelvo-defrag"},
      {"a letter with no volume", {"Q:", "analyse"}, 1, "there is no volume Q:"},
      {"a folder drive has no clusters", {"C:", "analyse"}, 1, "Incorrect function. (error 0x1)"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> argv = {ZELVO_DEFRAG_TOOL};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    int code = -1;
    std::string out = RunCapture(argv, &code, true);
    EXPECT_EQ(code, r.code) << r.name << ":\n" << out;
    EXPECT_NE(out.find(r.says), std::string::npos) << r.name << ":\n" << out;
  }
}

}  // namespace
