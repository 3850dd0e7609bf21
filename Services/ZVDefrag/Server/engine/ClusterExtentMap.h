#pragma once
// Which record owns each used cluster range of a volume. Extents never overlap and have at
// least one cluster; inserting an extent merges it with touching extents of the same owner.
// The tree is the standard library's balanced one; every operation takes the map's own lock,
// and an iterator holds the lock shared for its whole life.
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

  CThreadCritical& Lock() const { return lock_; }

 private:
  static bool RangeOk(std::uint64_t first, std::uint64_t count) { return count > 0 && first + (count - 1) >= first; }
  void Put(std::uint64_t first, std::uint64_t last, SFileRecord* owner) { tree_[first] = Node{last - first + 1, owner}; }

  mutable CThreadCritical lock_;
  Tree tree_;
};

}  // namespace zvdefrag
