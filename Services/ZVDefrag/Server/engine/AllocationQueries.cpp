// The allocation queries of the engine: answers about extents, free space and movable files,
// read from the cluster-extent map, the file records and the volume bitmap as it is now.
#include <algorithm>
#include <unordered_set>

#include "Services/ZVDefrag/Server/engine/Backend.h"
#include "Services/ZVDefrag/Server/engine/BitmapBits.h"

namespace zvdefrag {

namespace {

constexpr std::uint64_t kLengthLimit = std::uint64_t{1} << 32;

bool Movable(const SFileRecord* r) { return r && !r->Unmovable && !r->IsMft && !r->Skip; }

ItemBlock MakeBlock(std::uint64_t first, std::uint64_t count, SFileRecord* owner) {
  ItemBlock b;
  b.First = first;
  b.Count = static_cast<std::uint32_t>(std::min(count, kLengthLimit - 1));
  b.HasOwner = owner != nullptr;
  if (owner) b.Item = std::make_shared<CFileItem>(owner);
  return b;
}

std::int64_t Answer(CClusterExtentMap::Iterator& it, ItemBlock& out) {
  if (!it.Valid()) return -1;
  SExtent e = *it;
  out = MakeBlock(e.First, e.Count, e.Owner);
  return static_cast<std::int64_t>(e.First);
}

}  // namespace

std::int64_t CBackend::FindExtentBefore(ItemBlock& out, std::uint64_t lcn) {
  auto it = m_ClusterExtents.Predecessor(lcn);
  return Answer(it, out);
}

std::int64_t CBackend::FindExtentAtOrAfter(ItemBlock& out, std::uint64_t lcn) {
  auto it = m_ClusterExtents.Ceiling(lcn);
  return Answer(it, out);
}

bool CBackend::FindFileByPath(std::shared_ptr<CFileItem>& out, std::string_view path) {
  for (const auto& r : m_FileRecords)
    if (r->MatchesPath(path)) {
      out = std::make_shared<CFileItem>(r.get());
      return true;
    }
  return false;
}

template <class Visit>
void CBackend::ForEachExtentIn(std::uint64_t lcn, std::uint64_t count, Visit&& visit) const {
  if (count == 0 || lcn + count < lcn) return;
  std::uint64_t end = lcn + count, from = lcn;
  {
    auto floor = m_ClusterExtents.Floor(lcn);
    if (floor.Valid() && (*floor).First + (*floor).Count > lcn) from = (*floor).First;
  }
  for (auto it = m_ClusterExtents.Ceiling(from); it.Valid(); it.Next()) {
    SExtent e = *it;
    if (e.First >= end) break;
    std::uint64_t first = std::max(e.First, lcn), last = std::min(e.First + e.Count, end);
    if (!visit(first, last - first, e.Owner)) return;
  }
}

void CBackend::GetItemBlocks(std::vector<ItemBlock>& out, std::uint64_t lcn, std::uint64_t count) {
  ForEachExtentIn(lcn, count, [&](std::uint64_t first, std::uint64_t n, SFileRecord* owner) {
    out.push_back(MakeBlock(first, n, owner));
    return true;
  });
}

void CBackend::RemoveFileExtents(const SFileRecord& record) {
  for (std::size_t i = 0; i < record.Runs.size(); ++i) {
    if (record.Runs[i].Lcn < 0) continue;
    m_ClusterExtents.RemoveRange(static_cast<std::uint64_t>(record.Runs[i].Lcn),
                                 record.Runs[i].NextVcn - record.RunStartVcn(i));
  }
}

std::vector<SReservedRange> CBackend::Unreserved(std::uint64_t first, std::uint64_t last) const {
  std::vector<SReservedRange> reserved = m_ReservedRanges;
  std::sort(reserved.begin(), reserved.end(), [](auto& a, auto& b) { return a.First < b.First; });
  std::vector<SReservedRange> pieces;
  std::uint64_t cursor = first;
  for (const auto& r : reserved) {
    if (r.Count == 0 || cursor > last) continue;
    std::uint64_t rLast = r.First + (r.Count - 1);
    if (rLast < cursor || r.First > last) continue;
    if (r.First > cursor) pieces.push_back({cursor, r.First - cursor});
    if (rLast >= last) return pieces;
    cursor = std::max(cursor, rLast + 1);
  }
  if (cursor <= last) pieces.push_back({cursor, last - cursor + 1});
  return pieces;
}

void CBackend::ExcludeReservedRanges(std::vector<ItemBlock>& out, const ItemBlock& block) {
  if (block.Count == 0) return;
  for (const auto& p : Unreserved(block.First, block.First + block.Count - 1)) {
    ItemBlock piece = block;
    piece.First = p.First;
    piece.Count = static_cast<std::uint32_t>(p.Count);
    out.push_back(piece);
  }
}

void CBackend::GetFragmentedFiles(FileItemList& out) {
  for (const auto& r : m_FileRecords)
    if (Movable(r.get()) && r->FragmentCount() > 1) out.push_back(std::make_shared<CFileItem>(r.get()));
}

bool CBackend::IsRangeFree(std::uint64_t lcn, std::uint64_t count) {
  std::uint64_t clusters = m_ClusterCount;
  if (count == 0 || count >= kLengthLimit || lcn >= clusters || count > clusters - lcn) return false;
  CBitmapBits bits(GetVolumeBitmap(), clusters);
  if (!bits.Valid()) return false;
  for (std::uint64_t c = lcn; c < lcn + count; ++c)
    if (bits.Used(c)) return false;
  return true;
}

bool CBackend::IsRangeMovable(std::uint64_t lcn, std::uint64_t count) {
  std::uint64_t clusters = m_ClusterCount;
  if (count >= kLengthLimit || lcn > clusters || count > clusters - lcn) return false;
  bool movable = true;
  ForEachExtentIn(lcn, count, [&](std::uint64_t, std::uint64_t, const SFileRecord* r) {
    movable = r && !r->Unmovable && !r->Skip;
    return movable;
  });
  return movable;
}

// Walks the map only as far as the first extent in the way: the algorithms ask from a gap to the
// volume's end, and the answer is usually decided long before it.
std::uint64_t CBackend::GetMovableLength(std::uint64_t start, std::uint64_t length, bool fragmentedOnly) {
  if (length == 0 || length >= kLengthLimit) return 0;
  std::uint64_t cursor = start, total = 0, end = start + length;
  bool blocked = false;
  ForEachExtentIn(start, length, [&](std::uint64_t first, std::uint64_t count, SFileRecord* r) {
    blocked = !r || r->Unmovable || r->Skip || (fragmentedOnly && r->FragmentCount() <= 1) ||
              (r->IsMft && (CFileItem(r).IsVcnInLcnRange(0, start, length) || CFileItem(r).IsVcnInLcnRange(15, start, length)));
    if (blocked) {
      total += first - cursor;
      return false;
    }
    total += first + count - cursor;
    cursor = first + count;
    return true;
  });
  return blocked ? total : total + (end - cursor);
}

std::int64_t CBackend::FindFreeSpace(std::uint64_t length, std::int64_t from, std::int64_t to, bool fromEnd,
                                     bool excludeReserved) {
  std::uint64_t clusters = m_ClusterCount;
  if (length == 0 || length >= kLengthLimit || clusters == 0) return -1;
  if (from >= static_cast<std::int64_t>(kLengthLimit) || to >= static_cast<std::int64_t>(kLengthLimit)) return -1;
  std::uint64_t lo = from < 0 ? 0 : static_cast<std::uint64_t>(from);
  std::uint64_t hi = to < 0 ? clusters - 1 : std::min(static_cast<std::uint64_t>(to), clusters - 1);
  if (hi < lo) return -1;
  if (excludeReserved) {
    auto pieces = Unreserved(lo, hi);
    if (fromEnd) std::reverse(pieces.begin(), pieces.end());
    for (const auto& p : pieces) {
      std::int64_t found = FindFreeSpace(length, static_cast<std::int64_t>(p.First),
                                         static_cast<std::int64_t>(p.First + p.Count - 1), fromEnd, false);
      if (found >= 0) return found;
    }
    return -1;
  }
  VolumeBitmap buffer = GetVolumeBitmap();
  CBitmapBits bits(buffer, clusters);
  if (!bits.Valid()) return -1;
  std::lock_guard guard(m_FreeRunsLock);
  return m_FreeRuns.Find(buffer, bits, length, lo, hi, fromEnd);
}

std::int64_t CBackend::FindFreeRun(std::uint64_t minLength, std::uint64_t& length, std::int64_t from,
                                   std::int64_t to, bool excludeReserved) {
  length = 0;
  std::uint64_t clusters = m_ClusterCount;
  if (minLength >= kLengthLimit || clusters == 0) return -1;
  std::uint64_t lo = from < 0 ? 0 : static_cast<std::uint64_t>(from);
  std::uint64_t hi = to < 0 || static_cast<std::uint64_t>(to) > clusters - 1 ? clusters - 1 : static_cast<std::uint64_t>(to);
  if (hi < lo) return -1;
  if (excludeReserved) {
    for (const auto& p : Unreserved(lo, hi)) {
      std::int64_t found = FindFreeRun(minLength, length, static_cast<std::int64_t>(p.First),
                                       static_cast<std::int64_t>(p.First + p.Count - 1), false);
      if (found >= 0) return found;
    }
    return -1;
  }
  CBitmapBits bits(GetVolumeBitmap(), clusters);
  if (!bits.Valid()) return -1;
  std::uint64_t runStart = 0, run = 0;
  for (std::uint64_t c = lo; c <= hi + 1; ++c) {
    if (c <= hi && !bits.Used(c)) {
      if (run++ == 0) runStart = c;
      continue;
    }
    if (run > 0 && run >= std::max<std::uint64_t>(minLength, 1)) {
      length = run;
      return static_cast<std::int64_t>(runStart);
    }
    run = 0;
  }
  return -1;
}

namespace {

bool Fits(const SFileRecord* r, std::uint64_t left, std::int64_t minStart, bool fragmentedOnly) {
  return Movable(r) && r->ClusterCount > 0 && !r->Runs.empty() && r->ClusterCount <= left &&
         (!fragmentedOnly || r->FragmentCount() > 1) && (minStart < 0 || r->FirstCluster() >= minStart);
}

}  // namespace

void CBackend::NoteRunsChanged(SFileRecord& record) {
  if (record.Indexed || record.FragmentCount() <= 1) return;
  record.Indexed = true;
  m_FragmentedIndex.push_back(&record);
}

std::int64_t CBackend::HighestExtentOf(const SFileRecord& record) const {
  // An extent of the record lies within its runs: each run is searched downwards from its last
  // cluster for the record's extent, the run reaching highest first, since that one nearly
  // always holds the answer and lets the others be passed over.
  const auto& runs = record.Runs;
  auto end = [&](std::size_t i) { return static_cast<std::uint64_t>(runs[i].Lcn) + (runs[i].NextVcn - record.RunStartVcn(i)); };
  std::size_t top = runs.size();
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (runs[i].Lcn >= 0 && (top == runs.size() || end(i) > end(top))) top = i;
  std::int64_t best = -1;
  auto search = [&](std::size_t i) {
    if (runs[i].Lcn < 0 || end(i) <= static_cast<std::uint64_t>(runs[i].Lcn)) return;
    const auto first = static_cast<std::uint64_t>(runs[i].Lcn), last = end(i) - 1;
    if (best >= 0 && last <= static_cast<std::uint64_t>(best)) return;
    for (auto it = m_ClusterExtents.Floor(last); it.Valid(); it.Prev()) {
      const SExtent e = *it;
      if (e.Last() < first || (best >= 0 && e.First <= static_cast<std::uint64_t>(best))) return;
      if (e.Owner == &record) {
        best = static_cast<std::int64_t>(e.First);
        return;
      }
    }
  };
  if (top == runs.size()) return -1;
  search(top);
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (i != top) search(i);
  return best;
}

// The same answer as a walk of the extent map from its end, which meets each owner first at its
// highest extent, without passing over the whole files on the way: the fragmented records are
// ordered by their highest extent and taken while they fit.
void CBackend::CollectFragmentedFromEnd(FileItemList& out, std::uint64_t budget, std::int64_t minStart) {
  if (m_IndexedRecords > m_FileRecords.size()) {
    for (SFileRecord* r : m_FragmentedIndex) r->Indexed = false;
    m_FragmentedIndex.clear();
    m_IndexedRecords = 0;
  }
  for (; m_IndexedRecords < m_FileRecords.size(); ++m_IndexedRecords) NoteRunsChanged(*m_FileRecords[m_IndexedRecords]);
  const std::uint64_t floor = minStart < 0 ? 0 : static_cast<std::uint64_t>(minStart);
  std::vector<std::pair<std::uint64_t, SFileRecord*>> found;
  std::size_t kept = 0;
  for (SFileRecord* r : m_FragmentedIndex) {
    if (r->FragmentCount() <= 1) {
      r->Indexed = false;
      continue;
    }
    m_FragmentedIndex[kept++] = r;
    if (!Fits(r, budget, minStart, true)) continue;
    const std::int64_t top = HighestExtentOf(*r);
    if (top >= 0 && static_cast<std::uint64_t>(top) >= floor) found.push_back({static_cast<std::uint64_t>(top), r});
  }
  m_FragmentedIndex.resize(kept);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::uint64_t left = budget;
  for (const auto& [top, r] : found) {
    if (left == 0) break;
    if (r->ClusterCount > left) continue;
    out.push_back(std::make_shared<CFileItem>(r));
    left -= r->ClusterCount;
  }
}

void CBackend::CollectMovableFiles(FileItemList& out, std::uint64_t budget, std::int64_t minStart, bool fromVolumeEnd,
                                   bool fragmentedOnly) {
  auto fits = [&](const SFileRecord* r, std::uint64_t left) { return Fits(r, left, minStart, fragmentedOnly); };
  if (!fromVolumeEnd) {
    std::int64_t left = static_cast<std::int64_t>(std::min(budget, kLengthLimit));
    for (const auto& r : m_FileRecords) {
      if (left <= 0) break;
      if (!fits(r.get(), static_cast<std::uint64_t>(left))) continue;
      out.push_back(std::make_shared<CFileItem>(r.get()));
      left -= static_cast<std::int64_t>(r->ClusterCount);
    }
    return;
  }
  if (fragmentedOnly) return CollectFragmentedFromEnd(out, budget, minStart);
  std::uint64_t left = budget, floor = minStart < 0 ? 0 : static_cast<std::uint64_t>(minStart);
  std::unordered_set<const SFileRecord*> seen;
  // The map passes over the blocks of extents whose owners are all too large for what is left,
  // which are most of the way from the end down to a small gap.
  m_ClusterExtents.DescendFitting(floor, left, [&](const SExtent& e) {
    // `left` only shrinks, so a record too large now stays too large, and one that does not fit
    // for another reason never will: only the records taken need remembering.
    if (!e.Owner || e.Owner->ClusterCount > left || !fits(e.Owner, left) || !seen.insert(e.Owner).second) return;
    out.push_back(std::make_shared<CFileItem>(e.Owner));
    left -= e.Owner->ClusterCount;
  });
}

bool CBackend::FindLargestMovableFile(std::shared_ptr<CFileItem>& out, std::uint64_t maxClusters,
                                      std::int64_t minFirstLcn, bool preferHigher) {
  SFileRecord* best = nullptr;
  for (const auto& r : m_FileRecords) {
    if (!Movable(r.get()) || r->Runs.empty() || r->ClusterCount > maxClusters) continue;
    if (minFirstLcn >= 0 && r->FirstCluster() <= minFirstLcn) continue;
    bool better = !best || r->ClusterCount > best->ClusterCount ||
                  (r->ClusterCount == best->ClusterCount &&
                   (preferHigher ? r->FirstCluster() > best->FirstCluster() : r->FirstCluster() < best->FirstCluster()));
    if (better) best = r.get();
  }
  if (!best) return false;
  out = std::make_shared<CFileItem>(best);
  return true;
}

std::int32_t CBackend::MoveFileGroup(const FileItemList& files, std::uint64_t targetLcn, MoveCallback callback,
                                     void* user) {
  constexpr std::uint64_t kBatch = 512, kLarge = 2048;
  std::size_t pendingFrom = 0;
  std::uint64_t pending = 0, target = targetLcn;
  // Clears room for the pending files [pendingFrom, end) and moves them one after the other.
  auto moveBatch = [&](std::size_t end, std::uint64_t count) -> std::int32_t {
    if (pendingFrom == end) return 0;
    std::int32_t r = ClearRange(target, count, true, true);
    if (r < 0) return r;
    for (std::size_t k = pendingFrom; k < end; ++k) {
      r = MoveFile(files[k], 0, target, static_cast<std::uint32_t>(files[k]->GetVcnCount()), false, false, callback, user);
      if (r < 0) return r;
      target += files[k]->GetClusterCount();
    }
    return 0;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::uint64_t clusters = files[i]->GetClusterCount();
    pending += clusters;
    if (pending <= kBatch) continue;
    std::int32_t r;
    if (clusters <= kLarge) {
      r = moveBatch(i + 1, pending);
    } else {
      r = moveBatch(i, pending - clusters);
      if (r >= 0) {
        r = MoveFile(files[i], 0, target, static_cast<std::uint32_t>(files[i]->GetVcnCount()), true, false, callback, user);
        target += clusters;
      }
    }
    if (r < 0) return r;
    pendingFrom = i + 1;
    pending = 0;
  }
  return 0;
}

std::int32_t CBackend::MoveFile(const std::shared_ptr<CFileItem>&, std::uint64_t, std::uint64_t, std::uint32_t, bool,
                                bool, MoveCallback, void*) {
  return kMoveFail;
}

std::int32_t CBackend::ClearRange(std::uint64_t lcn, std::uint64_t count, bool partialPieces, bool searchBefore) {
  if (IsAborted()) return kMoveAbort;
  if (count >= kLengthLimit) return kMoveFail;
  std::vector<ItemBlock> blocks;
  GetItemBlocks(blocks, lcn, count);
  if (blocks.empty()) return 0;
  struct Piece {
    std::uint64_t Vcn, Length;
  };
  struct Owner {
    std::shared_ptr<CFileItem> Item;
    std::vector<Piece> Pieces;
  };
  std::vector<Owner> owners;
  std::uint64_t total = 0;
  for (const auto& b : blocks) {
    if (!b.Item || b.Item->IsUnmovable()) return kMoveFail;
    if (std::any_of(owners.begin(), owners.end(), [&](auto& o) { return o.Item->IsSameRecord(*b.Item); })) continue;
    Owner o{b.Item, {}};
    std::vector<std::size_t> runs;
    b.Item->GetRunsInLcnRange(runs, lcn, count);
    auto fragments = b.Item->GetFragments();
    for (std::size_t i : runs) {
      const SRun& run = fragments->GetRun(i);
      std::uint64_t runFirst = static_cast<std::uint64_t>(run.Lcn), startVcn = fragments->GetStartVcn(i);
      std::uint64_t runLength = run.NextVcn - startVcn;
      std::uint64_t first = std::max(runFirst, lcn), end = std::min(runFirst + runLength, lcn + count);
      Piece p{startVcn, runLength};
      if (partialPieces && (end - first) * 2 <= runLength) p = {startVcn + (first - runFirst), end - first};
      o.Pieces.push_back(p);
      total += p.Length;
    }
    owners.push_back(std::move(o));
  }
  std::size_t file = 0, piece = 0;
  auto skipEmpty = [&] {
    while (file < owners.size() && piece >= owners[file].Pieces.size()) ++file, piece = 0;
  };
  skipEmpty();
  while (total > 0 && file < owners.size()) {
    if (IsAborted()) return kMoveAbort;
    std::uint64_t roomLength = total;
    std::int64_t room = FindFreeSpace(total, static_cast<std::int64_t>(lcn + count), -1, true, true);
    if (room < 0) room = FindFreeRun(2, roomLength, static_cast<std::int64_t>(lcn + count), -1, true);
    if (room < 0 && searchBefore && lcn > 0) room = FindFreeRun(2, roomLength, 0, static_cast<std::int64_t>(lcn - 1), true);
    if (room < 0) return kMoveFail;
    std::uint64_t at = static_cast<std::uint64_t>(room);
    while (roomLength > 0 && file < owners.size()) {
      Piece& p = owners[file].Pieces[piece];
      std::uint64_t take = std::min(p.Length, roomLength);
      std::int32_t r = MoveFile(owners[file].Item, p.Vcn, at, static_cast<std::uint32_t>(take), false, false, nullptr, nullptr);
      if (r < 0) return r;
      at += take;
      roomLength -= take;
      total -= take;
      p.Vcn += take;
      p.Length -= take;
      if (p.Length == 0) {
        ++piece;
        skipEmpty();
      }
    }
  }
  return 0;
}

std::uint64_t CBackend::CountBitmapUsedClusters() {
  VolumeBitmap buffer = GetVolumeBitmap();
  CBitmapBits bits(buffer, buffer && buffer->size() >= 16 ? (buffer->size() - 16) * 8 : 0);
  std::uint64_t used = 0;
  for (std::uint64_t c = 0; c < bits.Size(); ++c) used += bits.Used(c);
  return used;
}

}  // namespace zvdefrag
