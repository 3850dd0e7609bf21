// The placement algorithms on in-memory volumes: what they leave, that they end, and the boot
// layout they read from the machine's Windows folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/Algorithms.h"
#include "Services/ZVDefrag/Server/engine/BitmapBits.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"
#include "Services/ZVDefrag/Server/engine/tests/MemoryVolume.h"

namespace fs = std::filesystem;
using namespace zvdefrag;
using namespace zvdefrag::test;

namespace {

// Queues the commands and waits for the last; the result of each, in order.
std::vector<std::uint32_t> RunCommands(CMemoryVolume& v, std::vector<std::uint32_t> optimizeIds,
                                       std::vector<std::pair<std::uint64_t, std::uint64_t>>* progress = nullptr) {
  std::vector<std::shared_ptr<IEventCallback>> callbacks;
  auto done = std::make_shared<CWaitEvent>(false);
  auto record = [progress](IEventCallback& cb, std::uint32_t event) {
    if (progress && event == kEventProgress) progress->push_back({cb.GetPos(), cb.GetRange()});
  };
  for (std::size_t i = 0; i < optimizeIds.size(); ++i) {
    auto cb = i + 1 == optimizeIds.size() ? std::shared_ptr<IEventCallback>(CEventCallback::CreateWithEvent(done))
                                          : std::shared_ptr<IEventCallback>(CEventCallback::CreateWithFunction(record, nullptr));
    callbacks.push_back(cb);
    if (optimizeIds[i] == 100) v.QueueOpen(cb);
    else if (optimizeIds[i] == 101) v.QueueAnalyse(cb);
    else v.QueueOptimize(cb, optimizeIds[i]);
  }
  done->Wait(0xFFFFFFFFu);
  std::vector<std::uint32_t> results;
  for (auto& cb : callbacks) results.push_back(cb->GetResult());
  return results;
}
constexpr std::uint32_t kOpen = 100, kAnalyse = 101;

// Files of 5 to 60 clusters laid down in interleaved pieces with free holes between them.
void FragmentedVolume(CMemoryVolume& m, std::uint64_t clusters, unsigned seed) {
  std::mt19937 random(seed);
  struct Pending {
    std::string name;
    std::uint64_t left;
    std::vector<std::pair<std::uint64_t, std::int64_t>> pieces;
  };
  std::vector<Pending> files;
  for (int i = 0; i < 30; ++i) files.push_back({"dir\\file" + std::to_string(i), 5 + random() % 56, {}});
  std::uint64_t at = 0;
  for (bool any = true; any;) {
    any = false;
    for (auto& f : files) {
      if (f.left == 0) continue;
      any = true;
      std::uint64_t piece = std::min<std::uint64_t>(f.left, 1 + random() % 12);
      f.pieces.push_back({piece, static_cast<std::int64_t>(at)});
      at += piece + random() % 4;  // a hole of 0 to 3 clusters
      f.left -= piece;
    }
  }
  if (at > clusters) throw std::logic_error("volume too small");
  for (auto& f : files) {
    std::vector<SRun> runs;
    std::uint64_t vcn = 0;
    for (auto [length, lcn] : f.pieces) runs.push_back({vcn += length, lcn});
    m.AddFile(f.name, runs);
  }
}

// The longest run of free clusters below the last used one.
std::uint64_t LongestHole(const CMemoryVolume& v, std::uint64_t clusters) {
  std::uint64_t longest = 0, run = 0;
  for (std::uint64_t c = 0; c < clusters; ++c) {
    if (!v.IsUsed(c)) {
      ++run;
      continue;
    }
    longest = std::max(longest, run);
    run = 0;
  }
  return longest;
}

TEST(SpaceAlgorithm, CompactsAFragmentedVolumeAndASecondRunMovesNothing) {
  for (unsigned seed : {1u, 2u, 3u}) {
    auto v = CBackend::Create<CMemoryVolume>(3000);
    FragmentedVolume(*v, 3000, seed);
    ASSERT_FALSE(v->FragmentedFiles().empty());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    EXPECT_EQ(RunCommands(*v, {kOpen, kAnalyse, Algorithm_Space, Algorithm_Space}, &progress),
              (std::vector<std::uint32_t>{0, 0, 0, 0}))
        << "seed " << seed;
    EXPECT_EQ(v->GetState(), BackendState_Optimized);
    EXPECT_EQ(v->CheckIntegrity(), "") << "seed " << seed;
    EXPECT_EQ(v->CheckModel(), "") << "seed " << seed;
    EXPECT_TRUE(v->FragmentedFiles().empty()) << "seed " << seed;
    EXPECT_LT(LongestHole(*v, 3000), 5u) << "seed " << seed << ": no hole left that a file (5 clusters or more) fits";
    EXPECT_FALSE(progress.empty());
    for (std::size_t i = 1; i < progress.size(); ++i)
      EXPECT_NE(progress[i].first * 1000 / progress[i].second, progress[i - 1].first * 1000 / progress[i - 1].second)
          << "seed " << seed << ": progress is reported on per-mille changes only";

    const std::size_t moves = v->Moves().size();
    EXPECT_EQ(RunCommands(*v, {kAnalyse, Algorithm_Space}), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(v->Moves().size(), moves) << "seed " << seed << ": a second run moves nothing";
  }
}

// A pass keeps the volume bitmap it read and updates it with its own moves: before every move it
// says what the volume says, and the handle it kept for a file's next move is closed at the end.
// Clusters another writer takes during the pass are found through the move they make fail: the
// pass looks again instead of trying the same place for ever, and leaves them alone.
TEST(SpaceAlgorithm, APassKeepsTheBitmapInStepWithTheVolume) {
  constexpr std::uint64_t kClusters = 3000;
  for (bool otherWriter : {false, true}) {
    auto v = CBackend::Create<CMemoryVolume>(kClusters);
    FragmentedVolume(*v, kClusters, 4);
    std::string differs;
    int calls = 0;
    v->BeforeMove = [&](const MoveCall&) -> win::DWORD {
      if (++calls > 20000) v->Abort();
      if (otherWriter && calls == 3) {
        for (std::uint64_t c = 0; c < 400; ++c)
          if (!v->IsUsed(c)) v->MarkUsed(c, 1);
      }
      CBitmapBits bits(v->GetVolumeBitmap(), kClusters);
      for (std::uint64_t c = 0; c < kClusters && differs.empty() && !otherWriter; ++c)
        if (bits.Used(c) != v->IsUsed(c)) differs = "cluster " + std::to_string(c) + " at move call " + std::to_string(calls);
      return 0;
    };
    EXPECT_EQ(RunCommands(*v, {kOpen, kAnalyse, Algorithm_Space}), (std::vector<std::uint32_t>{0, 0, 0})) << otherWriter;
    EXPECT_LE(calls, 20000) << otherWriter << ": the pass did not end";
    EXPECT_EQ(differs, "");
    EXPECT_EQ(v->CheckIntegrity(), "") << otherWriter;
    // The model learns of another writer's clusters only where a move ran into them.
    if (!otherWriter) EXPECT_EQ(v->CheckModel(), "");
    EXPECT_TRUE(v->FragmentedFiles().empty()) << otherWriter;
    EXPECT_EQ(v->OpenFileHandles(), 0) << otherWriter;
  }
}

// A fragmented file whose pieces sit between files that are whole already: the main pass finds
// no place for it where it is, so it goes whole to free space, and a second pass fills the holes
// it left as far as the files at hand allow.
TEST(SpaceAlgorithm, AFileHemmedInByWholeFilesEndsWholeAndItsHolesClosed) {
  auto v = LoadedVolume(100, [](CMemoryVolume& m) {
    m.AddFile("a", Runs({{4, 0}}));
    m.AddFile("d", Runs({{4, 4}, {3, 13}}));
    m.AddFile("c", Runs({{5, 8}}));
    m.AddFile("e", Runs({{1, 16}}));
    m.AddFile("f", Runs({{1, 17}}));
  });
  CSpaceAlgorithm space(*v, *v);
  space.Run();
  EXPECT_EQ(v->CheckIntegrity(), "");
  EXPECT_EQ(v->CheckModel(), "");
  EXPECT_TRUE(v->FragmentedFiles().empty());
  std::string map;
  for (std::uint64_t c = 0; c < 30; ++c) map += v->IsUsed(c) ? '#' : '.';
  EXPECT_LT(LongestHole(*v, 100), 7u) << "no hole is left where the file was: " << map;
}

TEST(SpaceAlgorithm, AVolumeFullButForOneClusterHolesEnds) {
  // 3-cluster files each followed by a one-cluster hole up to the volume's end: no hole takes a
  // file and there is no room to make one. With a few one-cluster files at the end the holes
  // fill and the volume compacts, each file moving a bounded number of times.
  for (int ones : {0, 6}) {
    const std::uint64_t clusters = 400 + 2 * ones;
    auto v = LoadedVolume(clusters, [&](CMemoryVolume& m) {
      std::uint64_t at = 0;
      for (int i = 0; i < 100; ++i, at += 4) m.AddFile("f" + std::to_string(i), Runs({{3, static_cast<std::int64_t>(at)}}));
      for (int i = 0; i < ones; ++i, at += 2) m.AddFile("one" + std::to_string(i), Runs({{1, static_cast<std::int64_t>(at)}}));
    });
    v->SetBitmapReadLimit(100000);
    CSpaceAlgorithm space(*v, *v);
    space.Run();
    EXPECT_FALSE(v->LimitHit()) << ones << ": the main pass did not end";
    EXPECT_LE(v->Moves().size(), ones ? 3u * (100 + ones) : 0u) << ones;
    EXPECT_EQ(v->CheckIntegrity(), "") << ones;
    EXPECT_EQ(v->CheckModel(), "") << ones;
  }
}

TEST(SpaceAlgorithm, FillGap) {
  struct Case {
    const char* name;
    std::function<void(CMemoryVolume&)> build;
    std::uint64_t start, length;
    bool excludeSmall;
    win::DWORD refuse;
    std::int32_t expected;
    std::size_t moves;
  } cases[] = {
      {"a following file more than ten times the rest of a small gap is left",
       [](CMemoryVolume& m) { m.AddFile("big", Runs({{10000, 999}})); }, 0, 999, false, 0, 0, 0},
      {"with a rest of 1000 it is moved up", [](CMemoryVolume& m) { m.AddFile("big", Runs({{10000, 1000}})); }, 0,
       1000, false, 0, kMoveRetry, 79},
      {"a tail move the file system refuses is not retried",
       [](CMemoryVolume& m) { m.AddFile("f", Runs({{20, 10}})); }, 0, 10, false, win::ERROR_ACCESS_DENIED, 0, 1},
      {"a fitting file fills the gap; the excluded one moved means look again",
       [](CMemoryVolume& m) {
         m.AddFile("f", Runs({{20, 10}}));
         m.AddFile("small", Runs({{5, 50}}));
       },
       0, 5, true, 0, kMoveRetry, 1},
  };
  for (const auto& c : cases) {
    auto v = LoadedVolume(12000, c.build);
    if (c.refuse) v->BeforeMove = [&](const MoveCall&) { return c.refuse; };
    CSpaceAlgorithm space(*v, *v);
    std::shared_ptr<CFileItem> excluded;
    if (c.excludeSmall) v->FindFileByPath(excluded, "small");
    EXPECT_EQ(space.FillGap(c.start, c.length, true, excluded), c.expected) << c.name;
    EXPECT_EQ(v->Moves().size(), c.moves) << c.name;
    EXPECT_EQ(v->CheckIntegrity(), "") << c.name;
    EXPECT_EQ(v->CheckModel(), "") << c.name;
  }
}

TEST(SpaceAlgorithm, GapsNoLongerThanAnUnfillableOneAreNotSearched) {
  // Gaps [0, 4) and [30, 35); a 4-cluster file at [10, 14) fits the first, nothing after the second.
  auto build = [](CMemoryVolume& m) {
    m.MarkUsed(4, 6);
    m.AddFile("four", Runs({{4, 10}}));
    m.MarkUsed(14, 16);
    m.AddFile("tail", Runs({{20, 35}}));
  };
  for (bool afterUnfillable : {false, true}) {
    auto v = LoadedVolume(60, build);
    CSpaceAlgorithm space(*v, *v);
    if (afterUnfillable) {
      EXPECT_EQ(space.FillGap(30, 5, false, nullptr), 0);
      EXPECT_EQ(space.SmallestUnfillableGap(), 5u);
    }
    EXPECT_EQ(space.FillGap(0, 4, false, nullptr), 0);
    EXPECT_EQ(v->RunsOf("four").front().Lcn, afterUnfillable ? 10 : 0) << afterUnfillable;
  }
}

TEST(SpaceAlgorithm, PlaceInOrderEndsWhenNothingFollowsAndTheFileDoesNotFit) {
  // The listed file (fragmented, 30 clusters) never fits a gap; the last gap is at the end.
  auto v = LoadedVolume(110, [](CMemoryVolume& m) {
    m.MarkUsed(0, 40);
    m.AddFile("f", Runs({{15, 40}, {15, 85}}));
    m.MarkUsed(55, 30);
  });
  v->SetBitmapReadLimit(100000);
  CSpaceAlgorithm space(*v, *v);
  std::shared_ptr<CFileItem> f;
  ASSERT_TRUE(v->FindFileByPath(f, "f"));
  space.PlaceInOrder({f});
  EXPECT_FALSE(v->LimitHit());
  EXPECT_EQ(v->CheckIntegrity(), "");
  EXPECT_EQ(v->CheckModel(), "");
}

TEST(OtherAlgorithms, StealthMovesWholeFilesAndTheMftOnlyOnNtfs) {
  for (std::uint16_t type : {std::uint16_t{1}, std::uint16_t{2}}) {
    auto v = LoadedVolume(400, [&](CMemoryVolume& m) {
      m.SetFileSystemType(type);
      m.AddFile("$MFT", Runs({{20, 0}, {40, 100}}));
      m.AddFile("frag", Runs({{10, 60}, {10, 80}}));
    });
    CStealthAlgorithm stealth(*v, *v);
    EXPECT_TRUE(stealth.Run());
    EXPECT_TRUE(v->FragmentedFiles().empty() == (type == 1)) << "type " << type;
    EXPECT_EQ(v->RunsOf("$MFT").size(), type == 1 ? 1u : 2u) << "type " << type;
    EXPECT_EQ(v->RunsOf("frag").size(), 1u) << "type " << type;
    EXPECT_EQ(v->CheckIntegrity(), "");
    EXPECT_EQ(v->CheckModel(), "");
  }
}

TEST(OtherAlgorithms, FragmentScattersWithoutLosingAnything) {
  auto v = LoadedVolume(2000, [](CMemoryVolume& m) {
    for (int i = 0; i < 20; ++i) m.AddFile("f" + std::to_string(i), Runs({{40, 40 * i}}));
  });
  EXPECT_EQ(RunCommands(*v, {kOpen, kAnalyse, Algorithm_Fragment}), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_FALSE(v->Moves().empty());
  EXPECT_EQ(v->CheckIntegrity(), "");
  EXPECT_EQ(v->CheckModel(), "");
  EXPECT_EQ(RunCommands(*v, {3}), (std::vector<std::uint32_t>{win::ERROR_CALL_NOT_IMPLEMENTED}));
}

// ---- The boot layout ----

struct LayoutIni : ::testing::Test {
  zelvo::test::MachineScope machine;
  std::string cVolume;
  void SetUp() override {
    ASSERT_TRUE(win::EnsureVolumeTable());
    ASSERT_TRUE(win::GetVolumeNameForVolumeMountPoint("C:\\", cVolume));
    // The path split remembers the last folder it resolved, and every test has a machine of its
    // own: a folder no test lists makes it forget the last test's volume names.
    std::string volume, relative;
    SplitVolumePath("C:\\Windows\\Prefetch\\x", volume, relative);
  }
  fs::path Prefetch() { return machine.path() / "machine" / "drive_c" / "Windows" / "Prefetch"; }
  void WriteLayout(const std::vector<std::string>& lines) {
    fs::create_directories(Prefetch());
    std::ofstream out(Prefetch() / "Layout.ini");
    out << "[OptimalLayoutFile]\r\nVersion=1\r\n";
    for (const auto& l : lines) out << l << "\r\n";
  }
};

std::vector<std::string> Names(const FileItemList& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f->GetName());
  return out;
}

TEST_F(LayoutIni, EntriesUpToWin32kButTheLastArePlacedInListedOrder) {
  // 40 listed files lying in reverse order, so more than 30 are out of order.
  const int n = 40;
  auto v = LoadedVolume(
      1000,
      [&](CMemoryVolume& m) {
        for (int i = 0; i < n; ++i) m.AddFile("Windows\\f" + std::to_string(i), Runs({{3, 900 - 10 * i}}));
        m.AddFile("Windows\\system32\\win32k.sys", Runs({{3, 10}}));
        m.AddFile("Windows\\after", Runs({{3, 20}}));
      },
      cVolume);
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back("C:\\Windows\\f" + std::to_string(i));
  lines.push_back("C:\\Windows\\nowhere.dll");
  lines.push_back("C:\\WINDOWS\\SYSTEM32\\WIN32K.SYS");
  lines.push_back("C:\\Windows\\after");
  WriteLayout(lines);

  CSpaceAlgorithm space(*v, *v);
  space.PlaceLayoutFiles();
  ASSERT_EQ(space.PlacedFiles().size(), static_cast<std::size_t>(n)) << "missing files are passed over; WIN32K.SYS ends the list";
  std::int64_t previous = -1;
  for (const auto& f : space.PlacedFiles()) {
    std::int64_t lcn = f->GetFragments()->GetRun(0).Lcn;
    EXPECT_GT(lcn, previous) << f->GetName() << " is placed after the one listed before it";
    EXPECT_TRUE(f->IsSkipped()) << f->GetName() << " stays where it was placed";
    previous = lcn;
  }
  EXPECT_FALSE(v->Record("Windows\\after")->Skip) << "entries after WIN32K.SYS are never placed";
  EXPECT_FALSE(v->Record("Windows\\system32\\win32k.sys")->Skip);
  EXPECT_EQ(v->CheckIntegrity(), "");
  EXPECT_EQ(v->CheckModel(), "");
}

TEST_F(LayoutIni, WhatIsReadAndWhenNothingIsPlaced) {
  auto build = [](CMemoryVolume& m) {
    for (int i = 0; i < 5; ++i) m.AddFile("Windows\\f" + std::to_string(i), Runs({{3, 10 * i}}));
  };
  struct Case {
    const char* name;
    std::function<void(LayoutIni&)> prepare;
    bool onC;
    bool read;
    std::vector<std::string> placed;
  } cases[] = {
      {"in cluster order: read, nothing moved, the last entry unused",
       [](LayoutIni& t) { t.WriteLayout({"C:\\Windows\\f0", "C:\\Windows\\f1", "version 2", "C:\\Windows\\f2"}); }, true,
       true, {"f0", "f1"}},
      {"no Layout.ini", [](LayoutIni&) {}, true, false, {}},
      {"Layout.ini is a folder", [](LayoutIni& t) { fs::create_directories(t.Prefetch() / "Layout.ini"); }, true, false, {}},
      {"an empty section", [](LayoutIni& t) { t.WriteLayout({}); }, true, true, {}},
      {"the Windows folder on another volume",
       [](LayoutIni& t) { t.WriteLayout({"C:\\Windows\\f0", "C:\\Windows\\f1"}); }, false, false, {}},
  };
  for (auto& c : cases) {
    fs::remove_all(Prefetch());
    c.prepare(*this);
    auto v = c.onC ? LoadedVolume(100, build, cVolume) : LoadedVolume(100, build);
    CSpaceAlgorithm space(*v, *v);
    std::vector<std::string> entries;
    EXPECT_EQ(space.ReadLayoutIni(entries), c.read) << c.name;
    space.PlaceLayoutFiles();
    EXPECT_EQ(Names(space.PlacedFiles()), c.placed) << c.name;
    EXPECT_TRUE(v->Moves().empty()) << c.name;
  }
}

}  // namespace

namespace {

TEST_F(LayoutIni, MoreThanTenFragmentedListedFilesAreReordered) {
  for (int fragmented : {10, 11}) {
    auto v = LoadedVolume(
        300,
        [&](CMemoryVolume& m) {
          for (int i = 0; i < 12; ++i) {
            const std::int64_t at = 20 * i;
            m.AddFile("Windows\\f" + std::to_string(i), i < fragmented ? Runs({{2, at}, {1, at + 5}}) : Runs({{3, at}}));
          }
        },
        cVolume);
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) lines.push_back("C:\\Windows\\f" + std::to_string(i));
    lines.push_back("C:\\Windows\\unused");
    WriteLayout(lines);
    CSpaceAlgorithm space(*v, *v);
    space.PlaceLayoutFiles();
    EXPECT_EQ(space.PlacedFiles().size(), 12u) << fragmented;
    EXPECT_EQ(v->Moves().empty(), fragmented == 10) << fragmented << " fragmented listed files";
    EXPECT_EQ(v->CheckIntegrity(), "") << fragmented;
    EXPECT_EQ(v->CheckModel(), "") << fragmented;
  }
}

}  // namespace
