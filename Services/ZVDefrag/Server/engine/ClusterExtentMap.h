#pragma once
// Which record owns each used cluster range of a volume. Extents never overlap and have at
// least one cluster; inserting an extent merges it with touching extents of the same owner.
// The tree is the standard library's balanced one; every operation takes the map's own lock,
// and an iterator holds the lock shared for its whole life.
//
// For the search of files to fill a gap, the map also keeps, for each block of 2^kBlockShift
// cluster numbers, a number no larger than the ClusterCount of any owner of an extent beginning
// there: a walk from the end for owners that fit a room passes over every block whose bound is
// larger than the room without looking at its extents (and over groups of blocks likewise). A
// bound may be too small (removals leave it, a walk through the whole block makes it exact
// again), never too large, so a record's ClusterCount may grow while its extents are in the map,
// and one that shrinks is told with ForgetOwnerSizes().
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "Services/ZVDefrag/Server/engine/FileRecord.h"
#include "Services/ZVDefrag/Server/engine/ThreadCritical.h"

namespace zvdefrag {

struct SExtent {
  std::uint64_t First = 0;
  std::uint64_t Count = 0;
  SFileRecord* Owner = nullptr;
  std::uint64_t Last() const { return First + Count - 1; }
  bool operator==(const SExtent&) const = default;
};

class CClusterExtentMap {
  struct Node {
    std::uint64_t Count;
    SFileRecord* Owner;
  };
  using Tree = std::map<std::uint64_t, Node>;

 public:
  class Iterator {
   public:
    Iterator(Iterator&& other) noexcept;
    Iterator& operator=(Iterator&&) = delete;
    ~Iterator();
    bool Valid() const { return it_ != tree_->end(); }
    SExtent operator*() const { return SExtent{it_->first, it_->second.Count, it_->second.Owner}; }
    void Next() { ++it_; }
    void Prev();  // before the first: invalid

   private:
    friend class CClusterExtentMap;
    Iterator(const CClusterExtentMap& map, Tree::const_iterator it);
    const CClusterExtentMap* map_;
    const Tree* tree_;
    Tree::const_iterator it_;
  };

  CClusterExtentMap() = default;
  CClusterExtentMap(const CClusterExtentMap&) = delete;
  CClusterExtentMap& operator=(const CClusterExtentMap&) = delete;

  // A range that is empty or reaches past the last cluster number is ignored (false).
  bool Insert(std::uint64_t first, std::uint64_t count, SFileRecord* owner);
  bool RemoveRange(std::uint64_t first, std::uint64_t count);
  bool FillGaps(std::uint64_t first, std::uint64_t count);  // true when an extent was added
  void Clear();
  std::uint64_t CountUsed(std::uint64_t first, std::uint64_t count) const;
  std::size_t Size() const;
  std::vector<SExtent> Extents() const;

  Iterator First() const;
  Iterator Last() const;
  Iterator Floor(std::uint64_t cluster) const;      // last extent beginning at or before
  Iterator Ceiling(std::uint64_t cluster) const;    // first extent beginning at or after
  Iterator Predecessor(std::uint64_t cluster) const;  // last extent beginning before
  Iterator Successor(std::uint64_t cluster) const;    // first extent beginning after
  Iterator Covering(std::uint64_t cluster) const;     // the extent holding it, else the first after

  // Calls visit(extent) for the extents beginning at or after `floor`, from the last down, as a
  // walk with Last() and Prev() meets them, but without those whose owner is null or holds more
  // than `limit` clusters when the walk comes to them (some of these may be visited too). The
  // visitor may lower `limit`, never raise it; at 0 the walk ends. It must not change the map.
  template <class Visit>
  void DescendFitting(std::uint64_t floor, std::uint64_t& limit, Visit&& visit) const;
  // Some owner's ClusterCount may have become smaller: every block is looked through again.
  void ForgetOwnerSizes();

  CThreadCritical& Lock() const { return lock_; }

  // Blocks of 128 cluster numbers, in groups of 64 blocks that keep a bound of their own, so a
  // walk passes over a large volume's blocks of large owners group by group.
  static constexpr unsigned kBlockShift = 7, kGroupShift = 6;

 private:
  struct Bound {
    explicit Bound(std::uint64_t value) : Value(value) {}
    // Made exact by walks, which hold the lock only shared.
    mutable std::atomic<std::uint64_t> Value;
  };
  using Bounds = std::map<std::uint64_t, Bound>;

  static bool RangeOk(std::uint64_t first, std::uint64_t count) { return count > 0 && first + (count - 1) >= first; }
  // An extent; `size` is at most the owner's ClusterCount (its own, or the bound of the block a
  // piece of an extent came from).
  // `hint`: where it likely goes (just before), as std::map::emplace_hint takes it.
  void Put(std::uint64_t first, std::uint64_t last, SFileRecord* owner, std::uint64_t size, Tree::const_iterator hint);
  void Put(std::uint64_t first, std::uint64_t last, SFileRecord* owner, std::uint64_t size) {
    Put(first, last, owner, size, tree_.lower_bound(first));
  }
  void Put(std::uint64_t first, std::uint64_t last, SFileRecord* owner) {
    Put(first, last, owner, owner ? owner->ClusterCount : 0);
  }
  std::uint64_t BoundAt(std::uint64_t cluster) const;

  mutable CThreadCritical lock_;
  Tree tree_;
  Bounds bounds_;  // by block (first cluster >> kBlockShift)
  Bounds groups_;  // by group of blocks (block >> kGroupShift): at most each bound of its blocks
};

template <class Visit>
void CClusterExtentMap::DescendFitting(std::uint64_t floor, std::uint64_t& limit, Visit&& visit) const {
  constexpr std::uint64_t kNone = UINT64_MAX;
  lock_.LockShared();
  CSharedLockGuard guard(lock_);
  for (auto group = groups_.end(); group != groups_.begin() && limit > 0;) {
    --group;
    const std::uint64_t firstBlock = group->first << kGroupShift, lastBlock = firstBlock + ((1u << kGroupShift) - 1);
    if ((lastBlock << kBlockShift) + ((1u << kBlockShift) - 1) < floor) return;
    if (group->second.Value.load(std::memory_order_relaxed) > limit) continue;
    std::uint64_t groupSmallest = kNone;
    bool wholeGroup = true;
    for (auto block = bounds_.upper_bound(lastBlock); block != bounds_.begin();) {
      --block;
      if (block->first < firstBlock) break;
      if (limit == 0) {
        wholeGroup = false;
        break;
      }
      std::uint64_t bound = block->second.Value.load(std::memory_order_relaxed);
      if (bound <= limit) {
        // Looked through from its last extent down; exact for the block once it all was.
        const std::uint64_t blockFirst = block->first << kBlockShift;
        bound = kNone;
        bool whole = true;
        for (auto it = tree_.upper_bound(blockFirst + ((1u << kBlockShift) - 1)); it != tree_.begin();) {
          --it;
          if (it->first < blockFirst) break;
          if (it->first < floor || limit == 0) {
            whole = false;
            break;
          }
          if (const SFileRecord* owner = it->second.Owner) bound = std::min(bound, owner->ClusterCount);
          visit(SExtent{it->first, it->second.Count, it->second.Owner});
        }
        if (!whole) {
          wholeGroup = false;
          break;
        }
        block->second.Value.store(bound, std::memory_order_relaxed);
      }
      groupSmallest = std::min(groupSmallest, bound);
    }
    if (wholeGroup) group->second.Value.store(groupSmallest, std::memory_order_relaxed);
  }
}

}  // namespace zvdefrag
