// The cluster-extent map.
#include "Services/ZVDefrag/Server/engine/ClusterExtentMap.h"

namespace zvdefrag {

CClusterExtentMap::Iterator::Iterator(const CClusterExtentMap& map, Tree::const_iterator it)
    : map_(&map), tree_(&map.tree_), it_(it) {}

CClusterExtentMap::Iterator::Iterator(Iterator&& other) noexcept : map_(other.map_), tree_(other.tree_), it_(other.it_) {
  other.map_ = nullptr;
}

CClusterExtentMap::Iterator::~Iterator() {
  if (map_) map_->lock_.UnlockShared();
}

void CClusterExtentMap::Iterator::Prev() {
  if (it_ == tree_->begin()) it_ = tree_->end();
  else --it_;
}

namespace {
template <class Tree>
auto FloorOf(Tree& t, std::uint64_t c) -> decltype(t.upper_bound(c)) {
  auto it = t.upper_bound(c);
  return it == t.begin() ? t.end() : std::prev(it);
}
}  // namespace

bool CClusterExtentMap::Insert(std::uint64_t first, std::uint64_t count, SFileRecord* owner) {
  if (!RangeOk(first, count)) return false;
  std::uint64_t last = first + count - 1;
  lock_.LockExclusive();
  CExclusiveLockGuard guard(lock_);
  // One descent of the tree, then a walk: a move inserts an extent at every step, mostly into room
  // that touches one or two others, and a descent per extent touched cost more than the rest.
  auto it = tree_.upper_bound(first);
  if (it != tree_.begin()) {
    auto f = std::prev(it);
    if (f->second.Owner == owner && f->first + f->second.Count - 1 >= last) return true;
  }
  // Back to the first extent that overlaps or touches the new range (at most two steps: extents
  // never overlap, so their ends rise with their starts).
  while (it != tree_.begin()) {
    auto p = std::prev(it);
    if (first > 0 && p->first + p->second.Count - 1 < first - 1) break;
    it = p;
  }
  std::uint64_t newFirst = first, newLast = last;
  // The piece past the new range of another owner's extent it cuts: put after the walk, which
  // would otherwise meet it.
  bool tail = false;
  SExtent cut;
  std::uint64_t cutSize = 0;
  while (it != tree_.end() && (last == UINT64_MAX || it->first <= last + 1)) {
    SExtent const e{it->first, it->second.Count, it->second.Owner};
    bool const overlaps = e.Last() >= first && e.First <= last;
    if (e.Owner == owner) {
      newFirst = std::min(newFirst, e.First);
      newLast = std::max(newLast, e.Last());
      it = tree_.erase(it);
    } else if (overlaps) {
      if (e.Last() > last) {
        tail = true;
        cut = e;
        cutSize = BoundAt(e.First);
      }
      // A piece before the range keeps its start, so its block's bound: cut short in place.
      if (e.First < first) {
        it->second.Count = first - e.First;
        ++it;
      } else {
        it = tree_.erase(it);
      }
    } else {
      ++it;
    }
  }
  // Both pieces go just before where the walk ended (but for an extent that only touches the
  // range): put there, without another descent from the root.
  auto at = [&](std::uint64_t key) {
    while (it != tree_.begin() && std::prev(it)->first > key) --it;
    return it;
  };
  if (tail) Put(last + 1, cut.Last(), cut.Owner, cutSize, at(last + 1));
  Put(newFirst, newLast, owner, owner ? owner->ClusterCount : 0, at(newFirst));
  return true;
}

bool CClusterExtentMap::RemoveRange(std::uint64_t first, std::uint64_t count) {
  if (!RangeOk(first, count)) return false;
  std::uint64_t last = first + count - 1;
  lock_.LockExclusive();
  CExclusiveLockGuard guard(lock_);
  auto it = FloorOf(tree_, first);
  if (it == tree_.end()) it = tree_.begin();
  while (it != tree_.end() && it->first <= last) {
    SExtent const e{it->first, it->second.Count, it->second.Owner};
    if (e.Last() < first) {
      ++it;
      continue;
    }
    // The piece past the range starts past it: put now, the walk ends before it.
    if (e.Last() > last) Put(last + 1, e.Last(), e.Owner, BoundAt(e.First));
    // A piece before the range keeps its start, so its block's bound: cut short in place.
    if (e.First < first) {
      it->second.Count = first - e.First;
      ++it;
    } else {
      it = tree_.erase(it);
    }
  }
  return true;
}

bool CClusterExtentMap::FillGaps(std::uint64_t first, std::uint64_t count) {
  if (!RangeOk(first, count)) return false;
  std::uint64_t last = first + count - 1;
  lock_.LockExclusive();
  CExclusiveLockGuard guard(lock_);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
  std::uint64_t cursor = first;
  bool done = false;
  auto it = FloorOf(tree_, first);
  if (it == tree_.end()) it = tree_.begin();
  for (; it != tree_.end() && it->first <= last && !done; ++it) {
    std::uint64_t eLast = it->first + it->second.Count - 1;
    if (eLast < cursor) continue;
    if (it->first > cursor) gaps.emplace_back(cursor, it->first - 1);
    if (eLast >= last) done = true;
    else cursor = eLast + 1;
  }
  if (!done) gaps.emplace_back(cursor, last);
  for (auto [a, b] : gaps) Put(a, b, nullptr);
  return !gaps.empty();
}

void CClusterExtentMap::Clear() {
  lock_.LockExclusive();
  CExclusiveLockGuard guard(lock_);
  tree_.clear();
  bounds_.clear();
  groups_.clear();
}

void CClusterExtentMap::ForgetOwnerSizes() {
  lock_.LockExclusive();
  CExclusiveLockGuard guard(lock_);
  for (Bounds* bounds : {&bounds_, &groups_})
    for (auto& entry : *bounds) entry.second.Value.store(0, std::memory_order_relaxed);
}

void CClusterExtentMap::Put(std::uint64_t first, std::uint64_t last, SFileRecord* owner, std::uint64_t size,
                            Tree::const_iterator hint) {
  Node const node{last - first + 1, owner};
  tree_.emplace_hint(hint, first, node)->second = node;
  // An extent without an owner never fits a room: its block needs no bound for it.
  if (!owner) return;
  const std::uint64_t block = first >> kBlockShift;
  for (auto [bounds, key] : {std::pair{&bounds_, block}, std::pair{&groups_, block >> kGroupShift}}) {
    auto [bound, added] = bounds->try_emplace(key, size);
    if (!added && size < bound->second.Value.load(std::memory_order_relaxed))
      bound->second.Value.store(size, std::memory_order_relaxed);
  }
}

std::uint64_t CClusterExtentMap::BoundAt(std::uint64_t cluster) const {
  auto block = bounds_.find(cluster >> kBlockShift);
  return block == bounds_.end() ? 0 : block->second.Value.load(std::memory_order_relaxed);
}

std::uint64_t CClusterExtentMap::CountUsed(std::uint64_t first, std::uint64_t count) const {
  if (!RangeOk(first, count)) return 0;
  std::uint64_t last = first + count - 1, total = 0;
  lock_.LockShared();
  CSharedLockGuard guard(lock_);
  auto it = FloorOf(tree_, first);
  if (it == tree_.end()) it = tree_.begin();
  for (; it != tree_.end() && it->first <= last; ++it)
    if (it->first + it->second.Count - 1 >= first) total += it->second.Count;
  return total;
}

std::size_t CClusterExtentMap::Size() const {
  lock_.LockShared();
  CSharedLockGuard guard(lock_);
  return tree_.size();
}

std::vector<SExtent> CClusterExtentMap::Extents() const {
  std::vector<SExtent> out;
  for (Iterator it = First(); it.Valid(); it.Next()) out.push_back(*it);
  return out;
}

CClusterExtentMap::Iterator CClusterExtentMap::First() const {
  lock_.LockShared();
  return Iterator(*this, tree_.begin());
}

CClusterExtentMap::Iterator CClusterExtentMap::Last() const {
  lock_.LockShared();
  return Iterator(*this, tree_.empty() ? tree_.end() : std::prev(tree_.end()));
}

CClusterExtentMap::Iterator CClusterExtentMap::Floor(std::uint64_t cluster) const {
  lock_.LockShared();
  return Iterator(*this, FloorOf(tree_, cluster));
}

CClusterExtentMap::Iterator CClusterExtentMap::Ceiling(std::uint64_t cluster) const {
  lock_.LockShared();
  return Iterator(*this, tree_.lower_bound(cluster));
}

CClusterExtentMap::Iterator CClusterExtentMap::Predecessor(std::uint64_t cluster) const {
  lock_.LockShared();
  auto it = tree_.lower_bound(cluster);
  return Iterator(*this, it == tree_.begin() ? tree_.end() : std::prev(it));
}

CClusterExtentMap::Iterator CClusterExtentMap::Successor(std::uint64_t cluster) const {
  lock_.LockShared();
  return Iterator(*this, tree_.upper_bound(cluster));
}

CClusterExtentMap::Iterator CClusterExtentMap::Covering(std::uint64_t cluster) const {
  lock_.LockShared();
  auto it = FloorOf(tree_, cluster);
  if (it == tree_.end() || it->first + (it->second.Count - 1) < cluster) it = tree_.upper_bound(cluster);
  return Iterator(*this, it);
}

}  // namespace zvdefrag
