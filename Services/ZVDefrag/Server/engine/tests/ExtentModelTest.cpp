// The extent map and the record rules.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "Services/ZVDefrag/Server/engine/ClusterExtentMap.h"
#include "Services/ZVDefrag/Server/engine/FileRecord.h"

using namespace zvdefrag;

namespace {

SFileRecord A, B;

std::vector<SExtent> E(std::initializer_list<SExtent> l) { return l; }

TEST(ExtentMap, InsertCutsOthersAndMergesSameOwner) {
  struct Case {
    const char* name;
    std::vector<SExtent> before;
    SExtent insert;
    std::vector<SExtent> after;
  } cases[] = {
      {"inside another owner", {{0, 30, &B}}, {10, 10, &A}, {{0, 10, &B}, {10, 10, &A}, {20, 10, &B}}},
      {"next to the same owner", {{0, 10, &A}}, {10, 10, &A}, {{0, 20, &A}}},
      {"between two of the same owner", {{0, 5, &A}, {10, 5, &A}}, {5, 5, &A}, {{0, 15, &A}}},
      {"inside the same owner", {{0, 30, &A}}, {10, 5, &A}, {{0, 30, &A}}},
      {"over several", {{0, 5, &B}, {6, 2, &A}, {9, 10, &B}}, {3, 8, &A}, {{0, 3, &B}, {3, 8, &A}, {11, 8, &B}}},
      {"touching another owner", {{0, 10, &B}}, {10, 5, &A}, {{0, 10, &B}, {10, 5, &A}}},
      {"into an empty map", {}, {7, 1, nullptr}, {{7, 1, nullptr}}},
  };
  for (const auto& c : cases) {
    CClusterExtentMap map;
    for (const auto& e : c.before) map.Insert(e.First, e.Count, e.Owner);
    map.Insert(c.insert.First, c.insert.Count, c.insert.Owner);
    EXPECT_EQ(map.Extents(), c.after) << c.name;
  }
  CClusterExtentMap map;
  EXPECT_FALSE(map.Insert(5, 0, &A)) << "an extent has at least one cluster";
  EXPECT_FALSE(map.Insert(UINT64_MAX, 2, &A)) << "a range past the last cluster number";
  EXPECT_EQ(map.Size(), 0u);
}

TEST(ExtentMap, RemoveRangeFillGapsAndCount) {
  CClusterExtentMap map;
  map.Insert(0, 10, &A);
  map.Insert(12, 9, &B);
  map.RemoveRange(5, 10);
  EXPECT_EQ(map.Extents(), E({{0, 5, &A}, {15, 6, &B}}));
  map.RemoveRange(1, 2);
  EXPECT_EQ(map.Extents(), E({{0, 1, &A}, {3, 2, &A}, {15, 6, &B}}));

  CClusterExtentMap gaps;
  gaps.Insert(10, 10, &A);
  EXPECT_TRUE(gaps.FillGaps(0, 100));
  EXPECT_EQ(gaps.Extents(), E({{0, 10, nullptr}, {10, 10, &A}, {20, 80, nullptr}}));
  EXPECT_FALSE(gaps.FillGaps(0, 100));

  CClusterExtentMap count;
  count.Insert(10, 10, &A);
  EXPECT_EQ(count.CountUsed(15, 2), 10u) << "overlapping extents count whole";
  EXPECT_EQ(count.CountUsed(0, 10), 0u);
  count.Insert(25, 5, &B);
  EXPECT_EQ(count.CountUsed(19, 7), 15u);
}

TEST(ExtentMap, IteratorsWalkInClusterOrder) {
  CClusterExtentMap map;
  map.Insert(20, 5, &A);
  map.Insert(0, 5, &B);
  map.Insert(10, 5, &A);
  EXPECT_EQ((*map.Floor(12)).First, 10u);
  EXPECT_EQ((*map.Floor(10)).First, 10u);
  EXPECT_EQ((*map.Ceiling(11)).First, 20u);
  EXPECT_EQ((*map.Predecessor(10)).First, 0u);
  EXPECT_EQ((*map.Successor(10)).First, 20u);
  EXPECT_FALSE(map.Successor(20).Valid());
  EXPECT_FALSE(map.Predecessor(0).Valid());
  auto it = map.Last();
  std::vector<std::uint64_t> backwards;
  for (; it.Valid(); it.Prev()) backwards.push_back((*it).First);
  EXPECT_EQ(backwards, (std::vector<std::uint64_t>{20, 10, 0}));
  // An iterator holds the map shared; changing the map while iterating upgrades the hold.
  auto walker = map.First();
  map.Insert(30, 1, &B);
  EXPECT_EQ(map.Size(), 4u);
}

// What a search for files to fill a room takes, walking the map from its end with Last() and
// Prev(): owners that fit what is left, each once, greedily; an owner marked Skip never fits.
std::vector<const SFileRecord*> TakenByTheWalk(const CClusterExtentMap& map, std::uint64_t floor, std::uint64_t& left) {
  std::vector<const SFileRecord*> taken;
  std::set<const SFileRecord*> seen;
  for (auto it = map.Last(); it.Valid() && left > 0; it.Prev()) {
    const SExtent e = *it;
    if (e.First < floor) break;
    if (!e.Owner || e.Owner->Skip || e.Owner->ClusterCount > left || !seen.insert(e.Owner).second) continue;
    taken.push_back(e.Owner);
    left -= e.Owner->ClusterCount;
  }
  return taken;
}

std::vector<const SFileRecord*> TakenByDescendFitting(const CClusterExtentMap& map, std::uint64_t floor,
                                                      std::uint64_t& left, std::size_t* visited = nullptr) {
  std::vector<const SFileRecord*> taken;
  std::set<const SFileRecord*> seen;
  map.DescendFitting(floor, left, [&](const SExtent& e) {
    if (visited) ++*visited;
    if (!e.Owner || e.Owner->Skip || e.Owner->ClusterCount > left || !seen.insert(e.Owner).second) return;
    taken.push_back(e.Owner);
    left -= e.Owner->ClusterCount;
  });
  return taken;
}

// Random inserts, removals and fillings near cluster 0, in the middle and near the last cluster
// number, each checked against a plain map of cluster to owner: every cluster has the owner the
// last call gave it, extents never overlap, and an inserted range is one extent with its owner's
// extents it touched.
TEST(ExtentMap, CallsLeaveEachClusterWithTheOwnerTheLastCallGaveIt) {
  for (std::uint64_t base : {std::uint64_t{0}, std::uint64_t{1} << 40, UINT64_MAX - 400}) {
    std::mt19937_64 random(7);
    auto below = [&](std::uint64_t n) { return static_cast<std::uint64_t>(random() % n); };
    SFileRecord owners[3];
    std::map<std::uint64_t, SFileRecord*> want;  // cluster -> owner
    CClusterExtentMap map;
    const std::uint64_t span = 400;
    for (int step = 0; step < 3000; ++step) {
      const std::uint64_t at = base + below(span), count = 1 + below(std::min<std::uint64_t>(40, base + span - at));
      const std::uint64_t kind = below(8);
      SFileRecord* owner = below(6) == 0 ? nullptr : &owners[below(3)];
      if (kind < 5) {
        map.Insert(at, count, owner);
        for (std::uint64_t c = at; c - at < count; ++c) want[c] = owner;
        auto covering = map.Covering(at);
        ASSERT_TRUE(covering.Valid());
        EXPECT_TRUE((*covering).First <= at && (*covering).Last() >= at + (count - 1) && (*covering).Owner == owner)
            << "the inserted range is one extent, base " << base << ", step " << step;
      } else if (kind < 7) {
        map.RemoveRange(at, count);
        for (std::uint64_t c = at; c - at < count; ++c) want.erase(c);
      } else {
        map.FillGaps(at, count);
        for (std::uint64_t c = at; c - at < count; ++c) want.try_emplace(c, nullptr);
      }
      std::map<std::uint64_t, SFileRecord*> got;
      std::uint64_t next = 0;
      bool first = true;
      for (const SExtent& e : map.Extents()) {
        ASSERT_TRUE(first || e.First >= next) << "extents overlap, base " << base << ", step " << step;
        first = false;
        next = e.Last() + 1;
        for (std::uint64_t c = e.First; c <= e.Last() && c >= e.First; ++c) {
          got[c] = e.Owner;
          if (c == UINT64_MAX) break;
        }
      }
      ASSERT_EQ(got, want) << "base " << base << ", step " << step;
    }
  }
}

// Inserts that cut and merge extents across block edges, removals that empty blocks or split an
// extent into another block, owners growing behind the map's back or shrinking (and said so),
// near cluster 0, across the edge of a group of blocks and near the last cluster number: the
// search that passes over blocks takes what the plain walk takes, in the same order.
TEST(ExtentMap, TheSearchForFittingOwnersTakesWhatTheWalkTakes) {
  const std::uint64_t block = std::uint64_t{1} << CClusterExtentMap::kBlockShift;
  const std::uint64_t group = block << CClusterExtentMap::kGroupShift;
  for (std::uint64_t base : {std::uint64_t{0}, group * 1000 - block - 7, UINT64_MAX - 20 * block}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      std::mt19937_64 random(seed);
      auto below = [&](std::uint64_t n) { return static_cast<std::uint64_t>(random() % n); };
      std::vector<SFileRecord> owners(40);
      for (auto& r : owners) r.ClusterCount = 1 + below(150);
      owners[0].Skip = true;
      CClusterExtentMap map;
      const std::uint64_t span = 16 * block;
      std::size_t queries = 0, takenSome = 0;
      for (int step = 0; step < 6000; ++step) {
        const std::uint64_t at = base + below(span);
        switch (below(12)) {
          case 0: case 1: case 2: case 3: {
            SFileRecord* owner = below(10) == 0 ? nullptr : &owners[below(owners.size())];
            map.Insert(at, 1 + below(std::min<std::uint64_t>(2 * block, base + span - at)), owner);
            break;
          }
          case 4: case 5:
            map.RemoveRange(at, 1 + below(std::min<std::uint64_t>(3 * block, base + span - at)));
            break;
          case 6:
            map.FillGaps(at, 1 + below(std::min<std::uint64_t>(block, base + span - at)));
            break;
          case 7: {
            SFileRecord& r = owners[below(owners.size())];
            if (r.ClusterCount < 150) r.ClusterCount += 1 + below(40);
            break;
          }
          case 8: {
            SFileRecord& r = owners[below(owners.size())];
            r.ClusterCount = 1 + below(r.ClusterCount);
            map.ForgetOwnerSizes();
            break;
          }
          default: {
            const std::uint64_t floor = below(3) == 0 ? 0 : base + below(span);
            std::uint64_t byWalk = 1 + below(200), bySearch = byWalk;
            const auto expected = TakenByTheWalk(map, floor, byWalk);
            ASSERT_EQ(TakenByDescendFitting(map, floor, bySearch), expected)
                << "base " << base << ", seed " << seed << ", step " << step;
            ASSERT_EQ(bySearch, byWalk);
            ++queries;
            takenSome += !expected.empty();
          }
        }
        if (step == 3000) {
          map.Clear();
          std::uint64_t left = 1000;
          EXPECT_TRUE(TakenByDescendFitting(map, 0, left).empty()) << "nothing is left of a cleared map";
        }
      }
      EXPECT_GT(takenSome, queries / 4) << "the searches mostly find something to take";
    }
  }
}

TEST(ExtentMap, TheSearchForFittingOwnersPassesOverBlocksOfLargerOnes) {
  const std::uint64_t block = std::uint64_t{1} << CClusterExtentMap::kBlockShift;
  SFileRecord large, small;
  large.ClusterCount = 1000;
  small.ClusterCount = 2;
  CClusterExtentMap map;
  for (std::uint64_t c = 0; c < 200 * block; c += 2) map.Insert(c, 1, &large);
  map.Insert(5 * block + 1, 1, &small);
  std::size_t visited = 0;
  std::uint64_t left = 10;
  EXPECT_EQ(TakenByDescendFitting(map, 0, left, &visited), std::vector<const SFileRecord*>{&small});
  EXPECT_LE(visited, block) << "only the block holding the small owner is looked through";
  // Once the small owner is gone, a walk through its block finds it holds only large ones.
  map.RemoveRange(5 * block + 1, 1);
  left = 10;
  EXPECT_TRUE(TakenByDescendFitting(map, 0, left).empty());
  visited = 0;
  EXPECT_TRUE(TakenByDescendFitting(map, 0, left, &visited).empty());
  EXPECT_EQ(visited, 0u);
  large.ClusterCount = 3;
  map.ForgetOwnerSizes();
  left = 10;
  EXPECT_EQ(TakenByDescendFitting(map, 0, left), std::vector<const SFileRecord*>{&large})
      << "a shrunk owner is found again";
}

TEST(FileRecord, RunRules) {
  SFileRecord r;
  r.Runs = {{4, 100}, {8, 104}, {12, 108}};
  EXPECT_EQ(r.FragmentCount(), 1u);
  r.CoalesceRuns();
  ASSERT_EQ(r.Runs.size(), 1u);
  EXPECT_EQ(r.Runs[0].NextVcn, 12u);
  EXPECT_EQ(r.Runs[0].Lcn, 100);
  EXPECT_EQ(r.FragmentCount(), 1u);

  SFileRecord sparse;
  sparse.Runs = {{4, 100}, {6, -1}, {10, 104}};
  EXPECT_EQ(sparse.FragmentCount(), 1u) << "clusters continue across the sparse run";
  sparse.Runs = {{4, 100}, {6, -1}, {7, -1}, {10, 300}};
  EXPECT_EQ(sparse.FragmentCount(), 2u);
  sparse.CoalesceRuns();
  EXPECT_EQ(sparse.Runs.size(), 3u) << "adjacent sparse runs merge";
  EXPECT_EQ(sparse.FirstCluster(), 100);
  SFileRecord none;
  none.Runs = {{5, -1}};
  EXPECT_EQ(none.FragmentCount(), 0u);
  EXPECT_EQ(none.FirstCluster(), -1);

  SFileRecord named;
  named.Path = "Windows\\";
  named.Name = "a.txt";
  named.ExtraNames = std::make_unique<std::vector<SAltName>>();
  named.ExtraNames->push_back({"link.txt", "", 77});
  EXPECT_EQ(named.FullPath(), "Windows\\a.txt");
  EXPECT_TRUE(named.MatchesPath("windows\\A.TXT"));
  EXPECT_TRUE(named.MatchesPath("LINK.txt"));
  EXPECT_TRUE(named.MatchesHash(77));
  EXPECT_FALSE(named.MatchesPath("Windows\\b.txt"));
  CFileItem item(&named);
  EXPECT_TRUE(item.IsSameRecord(CFileItem(&named)));
  EXPECT_FALSE(item.IsFragmented());
}

}  // namespace
