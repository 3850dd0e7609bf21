// The allocation queries, answered from the model and the bitmap of an in-memory volume.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "Platform/core/WinError.h"
#include "Platform/core/LittleEndian.h"
#include "Services/ZVDefrag/Server/engine/EventCallback.h"
#include "Services/ZVDefrag/Server/engine/FreeRunIndex.h"
#include "Services/ZVDefrag/Server/engine/WaitEvent.h"
#include "Services/ZVDefrag/Server/engine/tests/MemoryVolume.h"

using namespace zvdefrag;
using namespace zvdefrag::test;

namespace {

constexpr std::uint64_t k4G = std::uint64_t{1} << 32;

std::string OwnerOf(const ItemBlock& b) { return b.Item ? b.Item->GetFullPath() : "-"; }

// The free-space search by its definition, a walk cluster by cluster over [lo, hi].
std::int64_t FirstFreeRun(const std::vector<bool>& used, std::uint64_t length, std::uint64_t lo, std::uint64_t hi,
                          bool fromEnd) {
  std::uint64_t run = 0;
  for (std::uint64_t i = 0; i <= hi - lo; ++i) {
    std::uint64_t const c = fromEnd ? hi - i : lo + i;
    run = used[c] ? 0 : run + 1;
    if (run == length) return static_cast<std::int64_t>(fromEnd ? c : c - length + 1);
  }
  return -1;
}

TEST(AllocationQueries, ExtentNeighboursItemBlocksAndReservedRanges) {
  auto v = LoadedVolume(100, [](CMemoryVolume& m) {
    m.SetFileSystemType(1);  // NTFS, so the MFT zone is read
    m.SetMftZone(40, 49);
    m.AddFile("a", Runs({{10, 10}}));
    m.MarkUsed(30, 5);
    m.AddFile("d\\b", Runs({{5, 60}}));
  });
  ItemBlock b;
  EXPECT_EQ(v->FindExtentBefore(b, 30), 10) << "an extent starting at the cluster is not before it";
  EXPECT_EQ(OwnerOf(b), "a");
  EXPECT_EQ(v->FindExtentAtOrAfter(b, 30), 30);
  EXPECT_FALSE(b.HasOwner);
  EXPECT_EQ(v->FindExtentAtOrAfter(b, 61), -1);
  EXPECT_EQ(v->FindExtentBefore(b, 10), -1);

  std::vector<ItemBlock> blocks;
  v->GetItemBlocks(blocks, 15, 48);  // [15, 62]: a's tail, the ownerless run, b's head
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].First, 15u);
  EXPECT_EQ(blocks[0].Count, 5u);
  EXPECT_EQ(blocks[1].First, 30u);
  EXPECT_EQ(blocks[2].Count, 3u);
  EXPECT_EQ(OwnerOf(blocks[2]), "d\\b");

  std::vector<ItemBlock> pieces;
  v->ExcludeReservedRanges(pieces, ItemBlock{35, 20, false, nullptr});
  ASSERT_EQ(pieces.size(), 2u) << "the zone [40, 49] is cut out";
  EXPECT_EQ(pieces[0].First, 35u);
  EXPECT_EQ(pieces[0].Count, 5u);
  EXPECT_EQ(pieces[1].First, 50u);
  EXPECT_EQ(pieces[1].Count, 5u);

  std::shared_ptr<CFileItem> found;
  EXPECT_TRUE(v->FindFileByPath(found, "D\\B"));
  EXPECT_EQ(found->GetName(), "b");
  EXPECT_FALSE(v->FindFileByPath(found, "b"));
}

TEST(AllocationQueries, FreeSpaceSearches) {
  // Free: [10, 12] (3 clusters) and [20, 29] (10), the zone [50, 59] and [60, 63] at the end.
  auto v = LoadedVolume(64, [](CMemoryVolume& m) {
    m.SetFileSystemType(1);
    m.SetMftZone(50, 59);
    m.MarkUsed(0, 10);
    m.MarkUsed(13, 7);
    m.MarkUsed(30, 20);
  });
  struct Case {
    const char* name;
    std::uint64_t length;
    std::int64_t from, to;
    bool fromEnd, excludeReserved;
    std::int64_t expected;
  } cases[] = {
      {"first fit forward", 5, -1, -1, false, false, 20},
      {"forward, a short run is passed", 3, 11, -1, false, false, 20},
      {"forward fits the 3-run", 3, 0, -1, false, false, 10},
      {"last fit from the end", 5, -1, 29, true, false, 25},
      {"from the end, whole volume", 5, -1, -1, true, false, 59},
      {"from the end outside the zone", 5, -1, -1, true, true, 25},
      {"from the end outside the zone, longer", 6, -1, -1, true, true, 24},
      {"forward outside the zone", 8, 30, -1, false, true, -1},
      {"run must end inside the window", 5, 20, 23, false, false, -1},
      {"empty window", 1, 30, 29, false, false, -1},
      {"window cut to the last cluster", 4, 60, 1000, false, false, 60},
      {"length of zero", 0, -1, -1, false, false, -1},
      {"length of 2^32 is refused", k4G, -1, -1, false, false, -1},
      {"window bound of 2^32 is refused", 1, 0, static_cast<std::int64_t>(k4G), false, false, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(v->FindFreeSpace(c.length, c.from, c.to, c.fromEnd, c.excludeReserved), c.expected) << c.name;

  std::uint64_t length = 0;
  EXPECT_EQ(v->FindFreeRun(4, length, -1, -1, false), 20);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(v->FindFreeRun(2, length, 25, 27, false), 25);
  EXPECT_EQ(length, 3u) << "the run's length within the window";
  EXPECT_EQ(v->FindFreeRun(2, length, 45, -1, true), 60) << "the zone is passed over";
  EXPECT_EQ(v->FindFreeRun(11, length, -1, -1, false), 50);
  EXPECT_EQ(v->FindFreeRun(15, length, -1, -1, false), -1);

  EXPECT_TRUE(v->IsRangeFree(60, 4)) << "a range touching the last cluster";
  EXPECT_FALSE(v->IsRangeFree(61, 4)) << "one past it";
  EXPECT_FALSE(v->IsRangeFree(9, 2));
  EXPECT_FALSE(v->IsRangeFree(10, k4G));
  EXPECT_EQ(v->CountBitmapUsedClusters(), 37u);
}

// Searches that go a word of clusters at a time must find what a walk cluster by cluster finds:
// bitmaps of short free and used runs (few whole bytes or words), windows at every alignment,
// lengths within a word and across words, both directions.
TEST(AllocationQueries, FreeSpaceSearchesMatchAClusterByClusterWalk) {
  constexpr std::uint64_t kClusters = 1000;  // not a whole number of words: the last one is cut
  std::mt19937 random(33);
  for (int volume = 0; volume < 4; ++volume) {
    std::vector<bool> used(kClusters);
    // Runs of 1..(8 << volume) clusters, alternately used and free.
    bool on = volume % 2 == 0;
    for (std::uint64_t c = 0; c < kClusters; on = !on) {
      std::uint64_t const n = 1 + random() % (8u << volume);
      for (std::uint64_t k = c; k < std::min(kClusters, c + n); ++k) used[k] = on;
      c += n;
    }
    auto v = LoadedVolume(kClusters, [&](CMemoryVolume& m) {
      for (std::uint64_t c = 0; c < kClusters; ++c)
        if (used[c]) m.MarkUsed(c, 1);
    });
    auto walk = [&](std::uint64_t length, std::uint64_t lo, std::uint64_t hi, bool fromEnd) {
      return FirstFreeRun(used, length, lo, hi, fromEnd);
    };
    for (int q = 0; q < 3000; ++q) {
      std::uint64_t const length = 1 + random() % (q % 3 == 0 ? 150 : 20);
      std::uint64_t lo = random() % kClusters, hi = random() % kClusters;
      if (lo > hi) std::swap(lo, hi);
      bool const fromEnd = q % 2 == 1;
      ASSERT_EQ(v->FindFreeSpace(length, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi), fromEnd, false),
                walk(length, lo, hi, fromEnd))
          << "volume " << volume << ", " << length << " clusters in [" << lo << ", " << hi << "]"
          << (fromEnd ? " from the end" : "");
    }
  }
}

// The index of free runs answers as the plain walk does over bitmaps changed in place between
// searches, as a pass changes its kept bitmap after each move: blocks small enough that windows
// cut them, runs cross them and whole blocks are free, used or known from an earlier search; a
// bitmap shorter than the volume (its missing clusters read used); both directions.
TEST(AllocationQueries, FreeRunIndexAnswersAsTheWalkWhileTheBitmapChanges) {
  std::mt19937 random(34);
  // The last row's long stretches leave whole groups of blocks free or used.
  struct Row {
    std::uint64_t block, stretch;
  };
  for (auto const [block, stretch] : {Row{64, 700}, Row{128, 700}, Row{1024, 700}, Row{64, 3000}}) {
    constexpr std::uint64_t kClusters = 5000, kCovered = 4990;  // neither a whole number of words
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(16 + (kCovered + 7) / 8, 0);
    win::WriteLe64(buffer->data() + 8, kCovered);
    std::vector<bool> used(kClusters, true);
    auto mark = [&](std::uint64_t first, std::uint64_t n, bool on) {
      for (std::uint64_t c = first; c < std::min(first + n, kCovered); ++c) {
        used[c] = on;
        auto& byte = (*buffer)[16 + c / 8];
        byte = static_cast<std::uint8_t>(on ? byte | (1u << (c % 8)) : byte & ~(1u << (c % 8)));
      }
    };
    // Long used and free stretches (whole blocks of each) with short runs between.
    for (std::uint64_t c = 0; c < kCovered;) {
      std::uint64_t const n = random() % 4 == 0 ? 1 + random() % stretch : 1 + random() % 9;
      mark(c, n, random() % 3 != 0);
      c += n;
    }
    auto walk = [&](std::uint64_t length, std::uint64_t lo, std::uint64_t hi, bool fromEnd) {
      return FirstFreeRun(used, length, lo, hi, fromEnd);
    };
    CFreeRunIndex index(block);
    for (int q = 0; q < 4000; ++q) {
      if (q % 4 == 0) {  // a move: its target taken, its source freed, as the engine tells the index
        std::uint64_t const first = random() % kClusters, n = 1 + random() % (q % 40 == 0 ? 600 : 12);
        mark(first, n, random() % 2 == 0);
        index.Changed(first, n);
      }
      if (q % 500 == 499) {  // a copy before a change in place keeps what is known
        auto copy = std::make_shared<std::vector<std::uint8_t>>(*buffer);
        index.Moved(buffer, copy);
        buffer = copy;
      }
      std::uint64_t const length = 1 + random() % (q % 3 == 0 ? 900 : 16);
      std::uint64_t lo = q % 5 == 0 ? 0 : random() % kClusters, hi = q % 7 == 0 ? kClusters - 1 : random() % kClusters;
      if (lo > hi) std::swap(lo, hi);
      bool const fromEnd = q % 2 == 1;
      CBitmapBits bits(buffer, kClusters);
      ASSERT_EQ(index.Find(buffer, bits, length, lo, hi, fromEnd), walk(length, lo, hi, fromEnd))
          << "blocks of " << block << ", search " << q << ": " << length << " clusters in [" << lo << ", " << hi << "]"
          << (fromEnd ? " from the end" : "");
    }
    // Another bitmap in the same place is not taken for the one known.
    auto other = std::make_shared<std::vector<std::uint8_t>>(buffer->size(), 0);
    win::WriteLe64(other->data() + 8, kCovered);
    buffer.reset();
    EXPECT_EQ(index.Find(other, CBitmapBits(other, kClusters), kCovered, 0, kClusters - 1, false), 0);
  }
}

TEST(AllocationQueries, MovableLengthAndMovableFiles) {
  //  0..9 $MFT | 10..14 frag1 | 15..19 whole | 20..24 frag1 | 25..29 free | 30..34 none | 35..39 frag2 | 40..44 frag2
  auto v = LoadedVolume(60, [](CMemoryVolume& m) {
    m.AddFile("$MFT", Runs({{10, 0}}));
    m.AddFile("frag1", Runs({{5, 10}, {5, 20}}));
    m.AddFile("whole", Runs({{5, 15}}));
    m.MarkUsed(30, 5);
    m.AddFile("frag2", Runs({{5, 40}, {5, 35}}));
  });
  struct Case {
    const char* name;
    std::uint64_t start, length;
    bool fragmentedOnly;
    std::uint64_t expected;
  } cases[] = {
      {"stops at a whole file when only fragmented ones pass", 10, 40, true, 5},
      {"a whole file passes otherwise", 10, 40, false, 20},
      {"free clusters count", 25, 5, true, 5},
      {"stops at clusters nobody owns", 20, 30, false, 10},
      {"the $MFT's first records block", 0, 20, false, 0},
      {"the $MFT passes where its VCN 0 and 15 are not", 5, 10, false, 10},
      {"a free range", 45, 15, true, 15},
      {"lengths of 2^32 are refused", 45, k4G, false, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(v->GetMovableLength(c.start, c.length, c.fragmentedOnly), c.expected) << c.name;

  EXPECT_TRUE(v->IsRangeMovable(10, 15));
  EXPECT_FALSE(v->IsRangeMovable(28, 4)) << "clusters nobody owns";
  EXPECT_FALSE(v->IsRangeMovable(55, 6)) << "past the volume's end";
  v->Record("whole")->Skip = true;
  EXPECT_FALSE(v->IsRangeMovable(15, 1)) << "a skipped file stays";
  v->Record("whole")->Skip = false;

  auto names = [](const FileItemList& l) {
    std::vector<std::string> out;
    for (const auto& f : l) out.push_back(f->GetName());
    return out;
  };
  FileItemList files;
  v->CollectMovableFiles(files, 10, -1, true, false);
  EXPECT_EQ(names(files), (std::vector<std::string>{"frag2"})) << "from the end, the budget used up exactly";
  files.clear();
  v->CollectMovableFiles(files, 15, 16, true, false);
  EXPECT_EQ(names(files), (std::vector<std::string>{"frag2"})) << "files starting before minStart are left";
  files.clear();
  v->CollectMovableFiles(files, 25, -1, false, true);
  EXPECT_EQ(names(files), (std::vector<std::string>{"frag1", "frag2"})) << "in record order, fragmented only";
  files.clear();
  v->GetFragmentedFiles(files);
  EXPECT_EQ(names(files), (std::vector<std::string>{"frag1", "frag2"}));

  std::shared_ptr<CFileItem> largest;
  ASSERT_TRUE(v->FindLargestMovableFile(largest, 10, -1, true));
  EXPECT_EQ(largest->GetName(), "frag2") << "equal sizes: the higher one";
  ASSERT_TRUE(v->FindLargestMovableFile(largest, 10, -1, false));
  EXPECT_EQ(largest->GetName(), "frag1");
  ASSERT_TRUE(v->FindLargestMovableFile(largest, 9, -1, false));
  EXPECT_EQ(largest->GetName(), "whole");
  EXPECT_FALSE(v->FindLargestMovableFile(largest, 4, -1, false));
}

TEST(AllocationQueries, FileItemQueries) {
  // VCN 0..3 at 100, 4..5 sparse, 6..9 at 50, 10..11 at 104.
  SFileRecord r;
  r.Runs = Runs({{4, 100}, {2, -1}, {4, 50}, {2, 104}});
  r.ClusterCount = 10;
  CFileItem item(&r);
  EXPECT_TRUE(item.IsVcnInLcnRange(7, 50, 4));
  EXPECT_FALSE(item.IsVcnInLcnRange(7, 52, 4)) << "VCN 7 lies at 51";
  EXPECT_FALSE(item.IsVcnInLcnRange(4, 0, 1000)) << "a sparse VCN lies nowhere";
  std::vector<std::size_t> runs;
  item.GetRunsInLcnRange(runs, 52, 60);
  EXPECT_EQ(runs, (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(item.GetVcnCount(), 12u);
  EXPECT_EQ(item.CountAllocatedInVcnRange(2, 6), 4u) << "2..3 and 6..7";
  EXPECT_EQ(item.GetVcnSpan(4, 3), 5u) << "the sparse VCNs count towards the span only";
  EXPECT_EQ(item.GetVcnSpan(6, 100), 6u) << "the file ends first";
  EXPECT_EQ(item.LcnToVcn(105), 11);
  EXPECT_EQ(item.LcnToVcn(54), -1);
  auto fragments = item.GetFragments();
  EXPECT_EQ(fragments->GetFragment(2), (std::pair<std::int64_t, std::int64_t>{50, 4}));
  EXPECT_EQ(fragments->GetFragment(1), (std::pair<std::int64_t, std::int64_t>{-1, 0}));
  EXPECT_EQ(fragments->GetFragment(4), (std::pair<std::int64_t, std::int64_t>{-1, -1}));
  SRun run;
  EXPECT_TRUE(fragments->CopyRun(3, run));
  EXPECT_EQ(run.Lcn, 104);
  EXPECT_FALSE(fragments->CopyRun(4, run));
}

TEST(AllocationQueries, ClearRangeMovesPiecesOutOrRefuses) {
  // "long" has 20 clusters at [10, 29]; "short" 4 at [30, 33]; the rest of the volume is free.
  auto build = [](CMemoryVolume& m) {
    m.AddFile("long", Runs({{20, 10}}));
    m.AddFile("short", Runs({{4, 30}}));
  };
  {
    auto v = LoadedVolume(100, build);
    EXPECT_EQ(v->ClearRange(26, 7, true, false), 0);
    EXPECT_TRUE(v->IsRangeFree(26, 7));
    EXPECT_EQ(v->RunsOf("long").size(), 2u) << "only the overlap of a run mostly outside the range moved";
    EXPECT_EQ(v->RunsOf("short").front().Lcn, 96) << "the whole run, more than half of it inside";
    EXPECT_EQ(v->CheckIntegrity(), "");
    EXPECT_EQ(v->CheckModel(), "");
  }
  {
    auto v = LoadedVolume(100, build);
    EXPECT_EQ(v->ClearRange(26, 7, false, false), 0);
    EXPECT_EQ(v->RunsOf("long").size(), 1u) << "without partial pieces whole runs move";
    EXPECT_TRUE(v->IsRangeFree(10, 24));
    EXPECT_EQ(v->CheckModel(), "");
  }
  {
    auto v = LoadedVolume(100, [&](CMemoryVolume& m) {
      build(m);
      m.MarkUsed(34, 1);
    });
    EXPECT_EQ(v->ClearRange(30, 5, true, true), kMoveFail) << "a cluster in use by nobody known";
    EXPECT_TRUE(v->Moves().empty());
    v->Record("short")->Unmovable = true;
    EXPECT_EQ(v->ClearRange(30, 2, true, true), kMoveFail);
    EXPECT_EQ(v->ClearRange(40, 10, true, true), 0) << "nothing to clear";
    EXPECT_TRUE(v->Moves().empty());
  }
  {
    // Full after the range: room is sought before it when asked.
    auto v = LoadedVolume(40, [](CMemoryVolume& m) {
      m.AddFile("f", Runs({{4, 30}}));
      m.MarkUsed(34, 6);
    });
    EXPECT_EQ(v->ClearRange(30, 4, true, false), kMoveFail);
    EXPECT_EQ(v->ClearRange(30, 4, true, true), 0);
    EXPECT_EQ(v->RunsOf("f").front().Lcn, 0);
  }
}

TEST(AllocationQueries, MoveFileGroupBatchesFiles) {
  auto v = LoadedVolume(4000, [](CMemoryVolume& m) {
    m.AddFile("a", Runs({{300, 1000}}));
    m.AddFile("b", Runs({{300, 1400}}));
    m.AddFile("big", Runs({{2100, 1800}}));
    m.AddFile("small", Runs({{10, 3950}}));
  });
  FileItemList files;
  for (const char* name : {"a", "b", "big", "small"}) {
    std::shared_ptr<CFileItem> f;
    ASSERT_TRUE(v->FindFileByPath(f, name));
    files.push_back(f);
  }
  EXPECT_EQ(v->MoveFileGroup(files, 0, nullptr, nullptr), 0);
  EXPECT_EQ(v->RunsOf("a").front().Lcn, 0);
  EXPECT_EQ(v->RunsOf("b").front().Lcn, 300);
  EXPECT_EQ(v->RunsOf("big").front().Lcn, 600) << "a file over 2048 clusters moves alone, making room";
  EXPECT_EQ(v->RunsOf("small").front().Lcn, 3950) << "a last batch that never passed 512 clusters stays";
  EXPECT_EQ(v->CheckIntegrity(), "");
  EXPECT_EQ(v->CheckModel(), "");
}


// The files a gap is filled with, from the volume's end, as a walk of the whole extent map finds
// them: each owner at its highest extent, taken greedily while it fits. The engine answers the
// same from its index of fragmented records; this walk is what that answer must equal.
std::vector<SFileRecord*> WalkFromTheEnd(CBackend& v, std::uint64_t budget, std::int64_t minStart, bool fragmentedOnly) {
  std::vector<SFileRecord*> out;
  std::uint64_t left = budget, floor = minStart < 0 ? 0 : static_cast<std::uint64_t>(minStart);
  std::set<const SFileRecord*> seen;
  for (auto it = v.ClusterExtents().Last(); it.Valid() && left > 0; it.Prev()) {
    SExtent e = *it;
    if (e.First < floor) break;
    SFileRecord* r = e.Owner;
    if (!r || r->ClusterCount > left || !seen.insert(r).second) continue;
    if (r->Unmovable || r->IsMft || r->Skip || r->ClusterCount == 0 || r->Runs.empty()) continue;
    if ((fragmentedOnly && r->FragmentCount() <= 1) || (minStart >= 0 && r->FirstCluster() < minStart)) continue;
    out.push_back(r);
    left -= r->ClusterCount;
  }
  return out;
}

// Checks every search a pass makes against the walk, on the model as it is at that moment.
class CCheckedVolume : public CMemoryVolume {
 public:
  using CMemoryVolume::CMemoryVolume;
  void CollectMovableFiles(FileItemList& out, std::uint64_t budget, std::int64_t minStart, bool fromVolumeEnd,
                           bool fragmentedOnly) override {
    const std::size_t before = out.size();
    CMemoryVolume::CollectMovableFiles(out, budget, minStart, fromVolumeEnd, fragmentedOnly);
    if (!fromVolumeEnd) return;
    std::vector<SFileRecord*> got;
    for (std::size_t i = before; i < out.size(); ++i) got.push_back(out[i]->Record());
    ++checked;
    if (got != WalkFromTheEnd(*this, budget, minStart, fragmentedOnly) && firstMismatch < 0)
      firstMismatch = static_cast<std::int64_t>(checked);
  }
  std::uint64_t checked = 0;
  std::int64_t firstMismatch = -1;
};

// Many small files, whole and in pieces, and a few large ones in many pieces, in random order
// with holes between; some refused moves and a deleted file change records behind the index.
TEST(AllocationQueries, TheSearchFromTheEndAnswersAsTheWalkDoesThroughAWholePass) {
  for (unsigned seed : {7u, 8u}) {
    std::mt19937 random(seed);
    constexpr std::uint64_t kClusters = 40000;
    auto v = CBackend::Create<CCheckedVolume>(kClusters);
    struct Pending {
      std::string name;
      std::uint64_t left, piece;
      std::vector<std::pair<std::uint64_t, std::int64_t>> pieces;
    };
    std::vector<Pending> files;
    for (int i = 0; i < 600; ++i) {
      const bool large = i % 100 == 0, whole = random() % 3 == 0;
      const std::uint64_t size = large ? 300 + random() % 300 : 1 + random() % 12;
      files.push_back({"d" + std::to_string(i % 7) + "\\f" + std::to_string(i), size, whole ? size : 1 + random() % 4, {}});
    }
    std::uint64_t at = 0;
    for (bool any = true; any;) {
      any = false;
      for (auto& f : files) {
        if (f.left == 0 || random() % 2) {
          any |= f.left > 0;
          continue;
        }
        any = true;
        const std::uint64_t piece = std::min(f.left, f.piece);
        f.pieces.push_back({piece, static_cast<std::int64_t>(at)});
        at += piece + random() % 3;
        f.left -= piece;
      }
    }
    ASSERT_LT(at, kClusters);
    for (auto& f : files) {
      std::vector<SRun> runs;
      std::uint64_t vcn = 0;
      for (auto [length, lcn] : f.pieces) runs.push_back({vcn += length, lcn});
      v->AddFile(f.name, runs);
    }
    v->MarkUsed(at + 50, 20);  // clusters nobody owns, at the end
    int moves = 0;
    v->BeforeMove = [&](const MoveCall& call) -> win::DWORD {
      ++moves;
      if (moves == 40) v->DeleteFile(call.Path);
      return moves % 23 == 0 ? win::ERROR_ACCESS_DENIED : 0;
    };
    const std::size_t fragmented = v->FragmentedFiles().size();
    ASSERT_GT(fragmented, 200u);
    auto done = std::make_shared<CWaitEvent>(false);
    auto cb = CEventCallback::CreateWithEvent(done);
    v->QueueOpen(CEventCallback::CreateWithFunction([](IEventCallback&, std::uint32_t) {}, nullptr));
    v->QueueAnalyse(CEventCallback::CreateWithFunction([](IEventCallback&, std::uint32_t) {}, nullptr));
    v->QueueOptimize(cb, Algorithm_Space);
    done->Wait(0xFFFFFFFFu);
    EXPECT_EQ(cb->GetResult(), 0u) << "seed " << seed;
    EXPECT_GT(v->checked, 50u) << "seed " << seed;
    EXPECT_EQ(v->firstMismatch, -1) << "seed " << seed << ": the search differs from the walk";
    EXPECT_LT(v->FragmentedFiles().size(), fragmented / 4) << "seed " << seed;
  }
}

}  // namespace
