// zelvo-defrag on fragmented FAT images of each type and on the default machine's D: and E:: every
// state is shown, and afterwards every file reads as before and lies in one piece, as the images'
// own tools see them; a second run moves nothing.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Platform/storage/tests/MoveTools.h"
#include "tools/defrag/tests/ToolOutput.h"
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
