// The extent map and the record rules.
#include <gtest/gtest.h>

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
