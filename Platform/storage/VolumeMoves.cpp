// Host code: the frame of cluster moves on image volumes (the writable image, its lock, the
// intent records in the machine folder, recovery at open, what the kernel holds).
#include "Platform/storage/VolumeMoves.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include "Platform/core/AtomicFile.h"
#include "Platform/core/HostCalls.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/WinError.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/storage/StorageInternal.h"

namespace fs = std::filesystem;

namespace win::storage {

// ---------------------------------------------------------------- the image

bool VolumeImage::Read(std::uint64_t at, void* buffer, std::size_t size) const {
  return ReadAt(at, buffer, size) == ERROR_SUCCESS;
}

DWORD VolumeImage::ReadAt(std::uint64_t at, void* buffer, std::size_t size) const {
  return ReadAt(at, buffer, size, DiskRead());
}

DWORD VolumeImage::ReadFile(std::uint64_t at, std::uint8_t* p, std::size_t size) const {
  std::uint64_t pos = offset_ + at;
  for (std::size_t left = size; left > 0;) {
    ssize_t n = ::pread(fd_, p, left, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WinErrorFromErrno(errno);
    if (n == 0) return ERROR_HANDLE_EOF;
    p += n;
    pos += static_cast<std::uint64_t>(n);
    left -= static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

DWORD VolumeImage::ReadWindowed(std::uint64_t at, std::uint8_t* into, std::size_t size) const {
  std::uint64_t const end = at + size;
  ++windowReads_;
  Window* use = nullptr;
  for (Window& w : windows_)
    if (!w.bytes.empty() && at >= w.at && end <= w.at + w.bytes.size()) use = &w;
  if (!use) {
    // Reads that go down the volume (a file's pieces from its end, files moved from the volume's
    // end) get the next window below the one they left; any other read replaces the window read
    // from longest ago with one from where it starts.
    std::uint64_t from = at;
    for (Window& w : windows_)
      if (!w.bytes.empty() && end <= w.at && w.at - end < kWindowBytes) {
        use = &w;
        from = end > kWindowBytes ? end - kWindowBytes : 0;
        break;
      }
    if (!use) {
      use = &windows_[0];
      for (Window& w : windows_)
        if (w.bytes.empty() || w.used < use->used) use = &w;
    }
    std::uint64_t const to = std::min(size_, from + kWindowBytes);
    use->bytes.resize(static_cast<std::size_t>(to - from));
    if (DWORD rc = ReadFile(from, use->bytes.data(), use->bytes.size())) {
      use->bytes.clear();
      return rc;
    }
    use->at = from;
  }
  use->used = windowReads_;
  std::memcpy(into, use->bytes.data() + (at - use->at), size);
  return ERROR_SUCCESS;
}

namespace {
// Calls `f(lo, hi, bytes)` on each part of [lo, hi) in order: with the bytes of the piece of `a` or
// `b` that covers it (each sorted by position, none overlapping another of either), or null where
// none does. Stops at the first non-zero result and returns it.
template <class F>
DWORD EachPiece(const VolumeImage::Pieces& a, const VolumeImage::Pieces& b, std::uint64_t lo, std::uint64_t hi, F&& f) {
  auto first = [lo](const VolumeImage::Pieces& p) {
    auto it = std::upper_bound(p.begin(), p.end(), lo, [](std::uint64_t v, const auto& e) { return v < e.first; });
    if (it != p.begin() && std::prev(it)->first + std::prev(it)->second.size() > lo) --it;
    return it;
  };
  auto i = first(a), j = first(b);
  std::uint64_t pos = lo;
  while (pos < hi) {
    bool const takeA = i != a.end() && i->first < hi && (j == b.end() || i->first < j->first);
    bool const takeB = !takeA && j != b.end() && j->first < hi;
    if (!takeA && !takeB) break;
    auto& it = takeA ? i : j;
    std::uint64_t const from = std::max(pos, it->first), to = std::min(hi, it->first + it->second.size());
    if (pos < from) {
      if (DWORD rc = f(pos, from, nullptr)) return rc;
    }
    if (from < to) {
      if (DWORD rc = f(from, to, it->second.data() + (from - it->first))) return rc;
      pos = to;
    }
    ++it;
  }
  return pos < hi ? f(pos, hi, nullptr) : ERROR_SUCCESS;
}
}  // namespace

DWORD VolumeImage::ReadAt(std::uint64_t at, void* buffer, std::size_t size, const DiskRead& disk) const {
  if (at > size_ || size > size_ - at) return ERROR_SECTOR_NOT_FOUND;
  auto* out = static_cast<std::uint8_t*>(buffer);
  auto fromFile = [&](std::uint64_t lo, std::uint64_t hi) -> DWORD {
    if (disk) return disk(lo, out + (lo - at), static_cast<std::size_t>(hi - lo));
    if (holding_ && hi - lo <= kWindowBytes / 4) return ReadWindowed(lo, out + (lo - at), static_cast<std::size_t>(hi - lo));
    return ReadFile(lo, out + (lo - at), static_cast<std::size_t>(hi - lo));
  };
  // Under the held writes, a group's on their way to the file.
  auto under = [&](std::uint64_t lo, std::uint64_t hi) -> DWORD {
    if (!under_) return fromFile(lo, hi);
    return EachPiece(under_->copies, under_->rest, lo, hi, [&](std::uint64_t a, std::uint64_t b, const std::uint8_t* bytes) {
      if (!bytes) return fromFile(a, b);
      std::memcpy(out + (a - at), bytes, b - a);
      return DWORD(ERROR_SUCCESS);
    });
  };
  // The writes held, and the file's bytes only where none is held: a move reads back much of what
  // it has just written (the FAT sectors, the copy), which needs no call on the file.
  std::uint64_t const end = at + size;
  std::uint64_t pos = at;
  auto it = pending_.upper_bound(at);
  if (it != pending_.begin() && std::prev(it)->first + std::prev(it)->second.size() > at) --it;
  for (; it != pending_.end() && it->first < end; ++it) {
    std::uint64_t const lo = std::max(pos, it->first), hi = std::min(end, it->first + it->second.size());
    if (pos < lo) {
      if (DWORD rc = under(pos, lo)) return rc;
    }
    std::memcpy(out + (lo - at), it->second.data() + (lo - it->first), hi - lo);
    pos = hi;
  }
  return pos < end ? under(pos, end) : ERROR_SUCCESS;
}

namespace {
// Bytes between two held writes that a read of both takes in rather than make two calls: a host
// call costs more than a copy of this many bytes out of the page cache.
constexpr std::uint64_t kReadGap = 16 << 10;
constexpr std::size_t kPage = 4096;

// Adds [lo, hi) to `spans` ([from, to), none touching another), joined with those it meets: the
// bytes the spans cover grow by the result.
std::uint64_t JoinSpan(std::map<std::uint64_t, std::uint64_t>& spans, std::uint64_t lo, std::uint64_t hi) {
  std::uint64_t joined = 0;
  auto it = spans.upper_bound(lo);
  if (it != spans.begin() && std::prev(it)->second >= lo) --it;
  // A span that starts at or before `lo` takes the joined range in place: writes mostly follow
  // on from the last one, and a node erased and made again is a free and an allocation each time.
  auto kept = spans.end();
  if (it != spans.end() && it->first <= lo) {
    kept = it;
    joined += it->second - it->first;
    lo = it->first;
    hi = std::max(hi, it->second);
    ++it;
  }
  while (it != spans.end() && it->first <= hi) {
    hi = std::max(hi, it->second);
    joined += it->second - it->first;
    it = spans.erase(it);
  }
  if (kept != spans.end()) kept->second = hi;
  else spans.emplace_hint(it, lo, hi);
  return hi - lo - joined;
}

// Calls `f` on each part of [lo, hi) that none of `spans` (as JoinSpan keeps them) covers, in order;
// stops at the first non-zero result and returns it.
template <class F>
DWORD EachGap(const std::map<std::uint64_t, std::uint64_t>& spans, std::uint64_t lo, std::uint64_t hi, F&& f) {
  auto it = spans.upper_bound(lo);
  if (it != spans.begin() && std::prev(it)->second > lo) --it;
  for (; lo < hi && it != spans.end() && it->first < hi; ++it) {
    if (it->first > lo) {
      if (DWORD rc = f(lo, it->first)) return rc;
    }
    lo = std::max(lo, it->second);
  }
  return lo < hi ? f(lo, hi) : ERROR_SUCCESS;
}

// Takes [lo, hi) out of `spans` (as JoinSpan keeps them).
void CutSpan(std::map<std::uint64_t, std::uint64_t>& spans, std::uint64_t lo, std::uint64_t hi) {
  if (spans.empty() || lo >= hi) return;
  auto it = spans.upper_bound(lo);
  if (it != spans.begin() && std::prev(it)->second > lo) --it;
  while (it != spans.end() && it->first < hi) {
    auto const [from, to] = *it;
    it = spans.erase(it);
    if (from < lo) spans.emplace_hint(it, from, lo);
    if (to > hi) {
      spans.emplace_hint(it, hi, to);
      break;
    }
  }
}
}  // namespace

DWORD VolumeImage::WriteAt(std::uint64_t at, const void* data, std::size_t size) {
  if (at > size_ || size > size_ - at) return ERROR_SECTOR_NOT_FOUND;
  if (holding_) {
    ++changes_;
    Keep(at, static_cast<const std::uint8_t*>(data), size);
    return ERROR_SUCCESS;
  }
  return WriteFileAt(at, data, size, true);
}

DWORD VolumeImage::WriteFileAt(std::uint64_t at, const void* data, std::size_t size, bool counted) {
  if (counted) ++changes_;
  // Noted before the write: one that fails may still have changed some of its bytes.
  if (size) JoinSpan(written_, at, at + size);
  DropWindows();
  if (!host::PwriteAll(fd_, data, size, static_cast<std::int64_t>(offset_ + at))) return WinErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

template <class Writes>
DWORD VolumeImage::WriteOut(const Writes& writes, Bytes* between) {
  if (holding_) {
    for (const auto& [at, bytes] : writes)
      if (DWORD rc = WriteAt(at, bytes.data(), bytes.size())) return rc;
    return ERROR_SUCCESS;
  }
  return WriteOutFile(writes, between, true);
}

DWORD VolumeImage::WriteUnder(Bytes* between) { return under_ ? WriteOutFile(under_->rest, between, false) : ERROR_SUCCESS; }

void VolumeImage::DropUnder(bool changed) {
  if (!under_) return;
  under_ = nullptr;
  DropWindows();
  ++fileGeneration_;
  if (changed) ++changes_;
}

template <class Writes>
DWORD VolumeImage::WriteOutFile(const Writes& writes, Bytes* between, bool counted) {
  // A group's copies of small files lie side by side, its folder entries and file records a few
  // to a page, and each call costs the kernel's work on the file (its locks, its times) whatever
  // it writes: a run of them goes in one. The bytes between writes of a run are the file's own,
  // read here under the image's lock, which no other writer holds: written again, they are the
  // same whether the write is whole, cut off or torn. Writes with no whole page of the file
  // between them (a group's file records, a kilobyte each and a few apart, mostly so) leave no
  // page dirty that they did not dirty already, so the sync that follows has no more to do.
  constexpr std::uint64_t kBridgeBytes = 1u << 20;
  auto const bridged = [&](std::uint64_t to, std::uint64_t at) {
    if (!between) return false;
    std::uint64_t const page = (offset_ + to + kPage - 1) / kPage * kPage;  // the first page start past `to`
    return page + kPage > offset_ + at;
  };
  std::vector<::iovec> run;
  for (auto it = writes.begin(); it != writes.end();) {
    auto const first = it;
    std::uint64_t const from = it->first;
    std::uint64_t to = from, held = 0;
    for (; it != writes.end(); ++it) {
      std::uint64_t const at = it->first, size = it->second.size();
      if (at > size_ || size > size_ - at) return ERROR_SECTOR_NOT_FOUND;
      if (at != to && (!bridged(to, at) || at + size - from > kBridgeBytes)) break;
      to = at + size;
      held += size;
    }
    if (std::next(first) == it) {
      if (DWORD rc = WriteFileAt(from, first->second.data(), first->second.size(), counted)) return rc;
      continue;
    }
    if (held != to - from) {
      between->resize(static_cast<std::size_t>(to - from));
      if (DWORD rc = ReadFile(from, between->data(), between->size())) return rc;
    }
    run.clear();
    std::uint64_t pos = from;
    for (auto w = first; w != it; ++w) {
      if (w->first > pos) run.push_back({between->data() + (pos - from), static_cast<std::size_t>(w->first - pos)});
      run.push_back({const_cast<std::uint8_t*>(w->second.data()), w->second.size()});
      pos = w->first + w->second.size();
    }
    if (counted) ++changes_;
    // Noted before the write: one that fails may still have changed some of its bytes.
    JoinSpan(written_, from, to);
    DropWindows();
    if (!host::PwritevAll(fd_, run.data(), run.size(), static_cast<std::int64_t>(offset_ + from)))
      return WinErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

template DWORD VolumeImage::WriteOut(const Pending&, Bytes*);
template DWORD VolumeImage::WriteOut(const Pieces&, Bytes*);

std::vector<std::pair<std::uint64_t, std::uint64_t>> VolumeImage::TakeWritten() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out(written_.begin(), written_.end());
  written_.clear();
  return out;
}

DWORD VolumeImage::Sync() {
  if (holding_) return ERROR_SUCCESS;
  return host::Calls().fsync(fd_) == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno);
}

SyncAside::SyncAside(int fd) {
  auto sync = [this, fd] {
    error_ = host::Calls().fsync(fd) == 0 ? 0 : errno;
    done_.store(true, std::memory_order_release);
  };
  try {
    thread_ = std::thread(sync);
  } catch (const std::system_error&) {
    sync();  // no thread to be had: the sync is made in place, and Wait has nothing to wait for
  }
}

SyncAside::~SyncAside() {
  if (thread_.joinable()) thread_.join();
}

DWORD SyncAside::Wait() {
  if (thread_.joinable()) thread_.join();
  return error_ == 0 ? ERROR_SUCCESS : WinErrorFromErrno(error_);
}

VolumeImage::Run::~Run() = default;

DWORD VolumeImage::Run::Add(std::uint64_t at, const std::uint8_t* data, std::size_t size) {
  if (at > image_.size_ || size > image_.size_ - at) return ERROR_SECTOR_NOT_FOUND;
  if (size == 0) return ERROR_SUCCESS;
  if (!pieces_.empty() && at != to_) {
    if (DWORD rc = Flush()) return rc;
  }
  if (pieces_.empty()) from_ = at;
  pieces_.push_back({const_cast<std::uint8_t*>(data), size});
  to_ = at + size;
  return ERROR_SUCCESS;
}

DWORD VolumeImage::Run::Flush() {
  if (pieces_.empty()) return ERROR_SUCCESS;
  std::int64_t const at = static_cast<std::int64_t>(image_.offset_ + from_);
  if (!held_) ++image_.changes_;
  // Noted before the write: one that fails may still have changed some of its bytes.
  JoinSpan(image_.written_, from_, to_);
  image_.DropWindows();
  bool const written = pieces_.size() == 1 ? host::PwriteAll(image_.fd_, pieces_[0].iov_base, pieces_[0].iov_len, at)
                                           : host::PwritevAll(image_.fd_, pieces_.data(), pieces_.size(), at);
  pieces_.clear();
  return written ? ERROR_SUCCESS : WinErrorFromErrno(errno);
}

DWORD VolumeImage::WriteThrough(std::uint64_t at, std::uint64_t size) {
  if (at > size_ || size > size_ - at) return ERROR_SECTOR_NOT_FOUND;
  if (!holding_) return ERROR_INVALID_PARAMETER;
  std::uint64_t const end = at + size;
  auto it = pending_.upper_bound(at);
  if (it != pending_.begin() && std::prev(it)->first + std::prev(it)->second.size() > at) --it;
  Run run(*this, true);
  for (; it != pending_.end() && it->first < end; ++it) {
    std::uint64_t const lo = std::max(at, it->first), hi = std::min(end, it->first + it->second.size());
    if (DWORD rc = run.Add(lo, it->second.data() + (lo - it->first), hi - lo)) return rc;
    JoinSpan(through_, lo, hi);  // a write that fails leaves them to the commit, which writes every copy
  }
  if (DWORD rc = run.Flush()) {
    CutSpan(through_, at, end);
    return rc;
  }
  // Only a start: the writeback runs while the moves go on, and the commit's sync waits for it.
  (void)::sync_file_range(fd_, static_cast<off_t>(offset_ + at), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  return ERROR_SUCCESS;
}

DWORD VolumeImage::TakeThrough(std::uint64_t at, std::uint64_t size, Pieces& into) {
  if (at > size_ || size > size_ - at) return ERROR_SECTOR_NOT_FOUND;
  if (!holding_) return ERROR_INVALID_PARAMETER;
  std::uint64_t const end = at + size;
  auto copied = [&](std::uint64_t lo, std::uint64_t hi) -> DWORD {
    Bytes bytes = Buffer(static_cast<std::size_t>(hi - lo));
    if (DWORD rc = ReadAt(lo, bytes.data(), bytes.size())) return rc;
    into.emplace_back(lo, std::move(bytes));
    return ERROR_SUCCESS;
  };
  auto it = pending_.upper_bound(at);
  if (it != pending_.begin() && std::prev(it)->first + std::prev(it)->second.size() > at) --it;
  std::uint64_t pos = at;
  while (pos < end) {
    if (it == pending_.end() || it->first >= end) {
      if (DWORD rc = copied(pos, end)) return rc;
      break;
    }
    if (it->first > pos) {
      if (DWORD rc = copied(pos, it->first)) return rc;
      pos = it->first;
    }
    std::uint64_t const itEnd = it->first + it->second.size();
    if (it->first >= at && itEnd <= end) {
      pendingBytes_ -= it->second.size();
      into.emplace_back(it->first, std::move(it->second));
      it = pending_.erase(it);
    } else {
      if (DWORD rc = copied(pos, std::min(end, itEnd))) return rc;
      ++it;
    }
    pos = std::min(end, itEnd);
  }
  JoinSpan(through_, at, end);
  return ERROR_SUCCESS;
}

void VolumeImage::HoldUnder() {
  if (!under_) return;
  for (const auto& [at, bytes] : under_->copies) {
    std::uint64_t pos = at;
    std::uint64_t const end = at + bytes.size();
    auto it = pending_.upper_bound(at);
    if (it != pending_.begin() && std::prev(it)->first + std::prev(it)->second.size() > at) --it;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    for (; it != pending_.end() && it->first < end; ++it) {
      if (it->first > pos) gaps.emplace_back(pos, it->first);
      pos = std::max(pos, it->first + it->second.size());
    }
    if (pos < end) gaps.emplace_back(pos, end);
    for (const auto& [lo, hi] : gaps) Keep(lo, bytes.data() + (lo - at), static_cast<std::size_t>(hi - lo));
  }
}

void VolumeImage::CutThrough(std::uint64_t at, std::uint64_t size) { CutSpan(through_, at, at + size); }

void VolumeImage::StartWriteback(std::uint64_t at, std::uint64_t size) const {
  (void)::sync_file_range(fd_, static_cast<off_t>(offset_ + at), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

DWORD VolumeImage::WriteAt(std::uint64_t at, Bytes&& data) {
  if (!holding_ || data.empty()) return WriteAt(at, data.data(), data.size());
  if (at > size_ || data.size() > size_ - at) return ERROR_SECTOR_NOT_FOUND;
  std::uint64_t const end = at + data.size();
  auto next = pending_.lower_bound(at);
  bool const meets = (next != pending_.end() && next->first < end) ||
                     (next != pending_.begin() && std::prev(next)->first + std::prev(next)->second.size() > at);
  if (meets) return WriteAt(at, data.data(), data.size());  // merged with what is held there
  CutSpan(through_, at, end);
  ++changes_;
  pendingBytes_ += data.size();
  pending_.emplace_hint(next, at, std::move(data));
  return ERROR_SUCCESS;
}

std::uint8_t* VolumeImage::HeldRange(std::uint64_t at, std::size_t size, DWORD& rc) {
  rc = ERROR_SUCCESS;
  if (at > size_ || size > size_ - at) rc = ERROR_SECTOR_NOT_FOUND;
  else if (!holding_ || size == 0) rc = ERROR_INVALID_PARAMETER;
  if (rc) return nullptr;
  ++changes_;
  CutSpan(through_, at, at + size);  // changed in place: the file's copy of them is old
  auto in = HeldAround(at, size);
  if (in == pending_.end()) {
    Bytes bytes = Buffer(size);
    if ((rc = ReadAt(at, bytes.data(), size)) || (rc = WriteAt(at, std::move(bytes)))) return nullptr;
    in = HeldAround(at, size);
  }
  return in->second.data() + (at - in->first);
}

namespace {
// What a volume's image keeps of given-back writes: a group's copies, at most.
constexpr std::uint64_t kSpareBytes = 32ull << 20;
constexpr std::size_t kSpareSlack = 16 << 10;

// The capacity fresh memory for `size` bytes is taken in: a few sizes, each of which a later
// request of the same size fits in again.
std::size_t FreshCapacity(std::size_t size) {
  return size <= kPage ? std::bit_ceil(std::max<std::size_t>(size, 16)) : (size + kPage - 1) / kPage * kPage;
}
}  // namespace

VolumeImage::SpareMap::const_iterator VolumeImage::Spare(std::size_t size) const {
  auto it = spare_.lower_bound(size);
  if (it == spare_.end() || it->first > std::max<std::size_t>(2 * size, kSpareSlack)) return spare_.end();
  return it;
}

VolumeImage::Bytes VolumeImage::Buffer(std::size_t size) {
  Bytes out;
  if (auto const it = Spare(size); it != spare_.end()) {
    auto& free = spare_.find(it->first)->second;
    out = std::move(free.back());
    free.pop_back();
    if (free.empty()) spare_.erase(it->first);
    spareBytes_ -= out.capacity();
  } else {
    out.reserve(FreshCapacity(size));
    // Below kHeldMappingBytes pool pages, already in memory; above, all of it is filled next.
    if (out.capacity() >= kHeldMappingBytes) BringInPages(out.data(), out.capacity());
  }
  out.resize(size);  // within its capacity, the new bytes left as they were
  return out;
}

void VolumeImage::GiveBack(Bytes&& bytes) {
  std::size_t const capacity = bytes.capacity();
  if (capacity == 0 || spareBytes_ + capacity > kSpareBytes) return;
  spareBytes_ += capacity;
  spare_[capacity].push_back(std::move(bytes));
}

void VolumeImage::Recycle(Pending&& spent) {
  for (auto& [at, bytes] : spent) GiveBack(std::move(bytes));
  spent.clear();
}

void VolumeImage::Recycle(Pieces&& spent) {
  for (auto& [at, bytes] : spent) GiveBack(std::move(bytes));
  spent.clear();
}

VolumeImage::Pending::iterator VolumeImage::HeldAround(std::uint64_t at, std::size_t size) {
  auto it = pending_.upper_bound(at);
  if (it == pending_.begin()) return pending_.end();
  --it;
  return it->first + it->second.size() >= at + size ? it : pending_.end();
}

// Held writes never overlap: a write over held bytes is merged with them.
void VolumeImage::Keep(std::uint64_t at, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  std::uint64_t const end = at + size;
  CutSpan(through_, at, end);
  // One descent finds both a held write the bytes lie inside and the first one they meet.
  auto first = pending_.upper_bound(at);
  if (first != pending_.begin()) {
    auto const in = std::prev(first);
    std::uint64_t const inEnd = in->first + in->second.size();
    if (inEnd >= end) {
      std::memcpy(in->second.data() + (at - in->first), data, size);  // inside one held write
      return;
    }
    if (inEnd > at) first = in;
  }
  std::uint64_t lo = at, hi = end;
  auto last = first;
  for (; last != pending_.end() && last->first < end; ++last) {
    lo = std::min(lo, last->first);
    hi = std::max(hi, last->first + last->second.size());
  }
  Bytes merged = Buffer(hi - lo);  // every byte of it is written below
  for (auto i = first; i != last; ++i) {
    std::memcpy(merged.data() + (i->first - lo), i->second.data(), i->second.size());
    pendingBytes_ -= i->second.size();
    GiveBack(std::move(i->second));
  }
  std::memcpy(merged.data() + (at - lo), data, size);
  pendingBytes_ += merged.size();
  pending_.emplace_hint(pending_.erase(first, last), lo, std::move(merged));
}

VolumeImage::Pending VolumeImage::TakePending() {
  Pending out;
  if (!pending_.empty()) ++changes_;  // taking none leaves every read as it was
  out.swap(pending_);
  pendingBytes_ = 0;
  through_.clear();
  DropWindows();
  return out;
}


// ---------------------------------------------------------------- the stamp

MoveStamp::MoveStamp() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

MoveStamp::~MoveStamp() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void MoveStamp::Add(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

void MoveStamp::Add64(std::uint64_t value) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  Add(b, sizeof b);
}

std::string MoveStamp::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// ---------------------------------------------------------------- what else holds the image

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A mountinfo field with its octal escapes (\040 for a space) undone.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool const octal = s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
                       s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7';
    if (octal) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool KernelUsesImage(const std::string& hostPath) {
  struct stat image {};
  if (::stat(hostPath.c_str(), &image) != 0) return false;
  // A block device the kernel has mounted: its device number appears in mountinfo.
  if (S_ISBLK(image.st_mode)) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
      std::istringstream fields(line);
      std::string id, parent, majorMinor;
      fields >> id >> parent >> majorMinor;
      unsigned major = 0, minor = 0;
      if (std::sscanf(majorMinor.c_str(), "%u:%u", &major, &minor) == 2 && makedev(major, minor) == image.st_rdev)
        return true;
    }
    return false;
  }
  // An image file: attached to a loop device (mounted or not, the kernel may write it), or
  // named as the source of a mount.
  std::error_code ec;
  for (const auto& loop : fs::directory_iterator("/sys/block", ec)) {
    if (loop.path().filename().string().rfind("loop", 0) != 0) continue;
    std::ifstream backing(loop.path() / "loop" / "backing_file");
    std::string path;
    if (!std::getline(backing, path) || path.empty()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && SameFile(st, image)) return true;
  }
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type, source;
    rest >> type >> source;
    struct stat st {};
    source = Unescape(source);
    if (!source.empty() && source[0] == '/' && ::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        SameFile(st, image))
      return true;
  }
  return false;
}

// ---------------------------------------------------------------- intent records

namespace {
std::atomic<std::uint64_t> g_imageChanges{0};

constexpr char kRecordMagic[] = "ZVMOVE 1\n";  // a whole file, replaced at each write
// A group's record is kept open by its session and written in place: a header of kKeptHeader
// bytes (this magic, the body's length as le64 at 16, at 24 a SHA-256 of the header's first 24
// bytes and the body), then the body, then whatever an earlier, longer body left, which the
// length leaves out. A length of 0 is a record with no group in it.
constexpr char kKeptMagic[] = "ZVMOVE 2\n";
constexpr std::size_t kKeptHeader = 64;
constexpr const char* kMoveEventSource = "VolumeMoves";
constexpr DWORD kEventMoveSetAside = 0x80000000 | 101;  // a warning
constexpr std::size_t kMaxRecordBytes = 16u << 20;

fs::path MovesFolder() { return StorageFolder() / "moves"; }

// Two records per volume: "<guid>.session" while a handle's moves have the volume marked dirty,
// "<guid>.move" while a handle has written a group (empty between groups).
enum class Record { Session, Move };

// "\\?\Volume{guid}\" -> "{guid}"
std::string RecordStem(const VolumeEntry& v) {
  std::string name = v.volumeName.size() >= 48 ? v.volumeName.substr(10, 38) : v.volumeName;
  for (char& c : name)
    if (c == '\\' || c == '/') c = '_';
  return name;
}

fs::path RecordPath(const VolumeEntry& v, Record which) {
  return MovesFolder() / (RecordStem(v) + (which == Record::Session ? ".session" : ".move"));
}

// The temporary files of this volume's record writes that a killed mover left: whether there are
// any, and with `remove` (the caller holds the image's lock, which their writer held, so none is
// being written) gone.
bool Leftovers(const VolumeEntry& v, bool remove) {
  std::string const stem = RecordStem(v);
  std::error_code ec;
  bool found = false;
  for (const auto& entry : fs::directory_iterator(MovesFolder(), ec)) {
    std::string const name = entry.path().filename().string();
    if (!name.starts_with(stem + ".move.tmp.") && !name.starts_with(stem + ".session.tmp.")) continue;
    found = true;
    if (!remove) break;
    (void)host::Calls().unlink(entry.path().c_str());
  }
  if (found && remove) (void)host::Calls().fsyncFolder(MovesFolder().c_str());
  return found;
}

DWORD EnsureMovesFolder() {
  if (DWORD rc = EnsureOwnedFolder(StorageFolder(), 0755, CurrentAccount())) return rc;
  return EnsureOwnedFolder(MovesFolder(), 0700, CurrentAccount());
}

DWORD WriteRecord(const VolumeEntry& v, Record which, std::string_view mover, const std::string& record) {
  if (DWORD rc = EnsureMovesFolder()) return rc;
  std::string content;
  content.reserve(sizeof kRecordMagic + mover.size() + 1 + record.size());
  content += kRecordMagic;
  content += mover;
  content += '\n';
  content += record;
  return ReplaceFileAtomically(RecordPath(v, which), content, 0600);
}

// SHA-256 of a kept record's header (its first 24 bytes) and body.
void KeptDigest(const char* header, std::string_view body, unsigned char digest[32]) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned int length = 0;
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, header, 24);
  EVP_DigestUpdate(context, body.data(), body.size());
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
}

// Bytes of a record's body that are not copied into its buffer: written from where they are,
// after the buffer's first `at` bytes (and after those of the pieces before, at the same `at`).
struct Borrowed {
  std::size_t at = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// The record as one write: the buffer's bytes with the borrowed ones in their places.
void Interleave(const RecordBuffer& out, const std::vector<Borrowed>& borrowed, std::vector<::iovec>& pieces) {
  pieces.clear();
  pieces.reserve(2 * borrowed.size() + 1);
  std::size_t from = 0;
  for (const Borrowed& b : borrowed) {
    if (b.at > from) pieces.push_back({const_cast<char*>(out.data()) + from, b.at - from});
    pieces.push_back({const_cast<std::uint8_t*>(b.data), b.size});
    from = b.at;
  }
  if (out.size() > from) pieces.push_back({const_cast<char*>(out.data()) + from, out.size() - from});
}

// `out` holds kKeptHeader bytes of room, then the body (with `borrowed` in its places): the header
// is filled in.
void SealKept(RecordBuffer& out, const std::vector<Borrowed>& borrowed = {}) {
  std::memset(out.data(), 0, kKeptHeader);
  std::memcpy(out.data(), kKeptMagic, sizeof kKeptMagic - 1);
  std::size_t length = out.size() - kKeptHeader;
  for (const Borrowed& b : borrowed) length += b.size;
  WriteLe64(reinterpret_cast<BYTE*>(out.data()) + 16, length);
  unsigned char* const digest = reinterpret_cast<unsigned char*>(out.data()) + 24;
  if (borrowed.empty()) {
    KeptDigest(out.data(), std::string_view(out.data() + kKeptHeader, length), digest);
    return;
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned int size = 0;
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, out.data(), 24);
  std::size_t from = kKeptHeader;
  for (const Borrowed& b : borrowed) {
    if (b.at > from) EVP_DigestUpdate(context, out.data() + from, b.at - from);
    EVP_DigestUpdate(context, b.data, b.size);
    from = std::max(from, b.at);
  }
  if (out.size() > from) EVP_DigestUpdate(context, out.data() + from, out.size() - from);
  EVP_DigestFinal_ex(context, digest, &size);
  EVP_MD_CTX_free(context);
}

// A record's mover and body. ERROR_FILE_NOT_FOUND when there is none, or a kept one holds no
// group; `whole` false for a kept record whose writing was cut off (its length or digest does not
// hold), with what of its body is there. Bytes of neither form are damage.
DWORD ReadRecord(const VolumeEntry& v, Record which, std::string& mover, std::string& record, bool& whole) {
  whole = true;
  int fd = OpenOwnedFile(RecordPath(v, which), O_RDONLY, 0, CurrentAccount());
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : WinErrorFromErrno(errno);
  std::string content;
  char buffer[65536];
  DWORD rc = ERROR_SUCCESS;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = WinErrorFromErrno(errno);
      break;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kKeptHeader + kMaxRecordBytes) {
      rc = ERROR_DISK_CORRUPT;
      break;
    }
  }
  ::close(fd);
  if (rc) return rc;
  std::string_view const kept(kKeptMagic, sizeof kKeptMagic - 1);
  // A kept record's body is written before its header: a file made for its first group and cut
  // off before that header holds none, and none of the group reached the image.
  if (content.size() >= kKeptHeader &&
      std::all_of(content.begin(), content.begin() + kKeptHeader, [](char c) { return c == 0; })) {
    whole = false;
    return ERROR_SUCCESS;
  }
  if (kept.starts_with(content) || content.starts_with(kept)) {
    auto const length = [&] { return ReadLe64(reinterpret_cast<const BYTE*>(content.data()) + 16); };
    if (content.size() >= 24 && length() == 0) return ERROR_FILE_NOT_FOUND;
    whole = false;
    if (content.size() < kKeptHeader) return ERROR_SUCCESS;  // its first write cut off
    std::string_view body = std::string_view(content).substr(kKeptHeader);
    if (length() <= body.size()) {
      body = body.substr(0, static_cast<std::size_t>(length()));
      unsigned char digest[32];
      KeptDigest(content.data(), body, digest);
      whole = std::memcmp(digest, content.data() + 24, sizeof digest) == 0;
    }
    if (std::size_t const eol = body.find('\n'); eol != std::string_view::npos) {
      mover.assign(body.substr(0, eol));
      record.assign(body.substr(eol + 1));
    }
    return ERROR_SUCCESS;
  }
  std::size_t const magic = sizeof kRecordMagic - 1;
  std::size_t const eol = content.find('\n', magic);
  if (content.compare(0, magic, kRecordMagic) != 0 || eol == std::string::npos || content.size() > kMaxRecordBytes) {
    SetVolumeDiagnostic("a cluster move's intent record is damaged");
    return ERROR_DISK_CORRUPT;
  }
  mover = content.substr(magic, eol - magic);
  record = content.substr(eol + 1);
  return ERROR_SUCCESS;
}

DWORD RemoveRecord(const VolumeEntry& v, Record which) {
  fs::path const path = RecordPath(v, which);
  if (host::Calls().unlink(path.c_str()) != 0 && errno != ENOENT) return WinErrorFromErrno(errno);
  return host::Calls().fsyncFolder(MovesFolder().c_str()) == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno);
}

// The image opened for writing and locked for this caller alone; ERROR_SHARING_VIOLATION when
// another holder or the kernel has it.
DWORD OpenLockedImage(const VolumeEntry& v, int& fd, std::unique_ptr<VolumeImage>& image) {
  std::string const path = SourcePath(v).string();
  fd = host::Calls().open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return WinErrorFromErrno(errno);
  DWORD rc = ERROR_SUCCESS;
  struct stat st {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    rc = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : WinErrorFromErrno(errno);
  } else if (::fstat(fd, &st) != 0) {
    rc = WinErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode) || KernelUsesImage(path)) {
    rc = ERROR_SHARING_VIOLATION;
  }
  if (rc) {
    host::Calls().close(fd);
    fd = -1;
    return rc;
  }
  // A volume in a partition starts at its offset and ends, at the latest, with the image.
  std::uint64_t const bytes = static_cast<std::uint64_t>(st.st_size);
  if (v.offset >= bytes) {
    host::Calls().close(fd);
    fd = -1;
    return ERROR_SECTOR_NOT_FOUND;
  }
  image = std::make_unique<VolumeImage>(fd, v.offset, bytes - v.offset);
  return ERROR_SUCCESS;
}

DWORD MoverOf(VolumeImage& image, std::unique_ptr<VolumeMover>& mover) {
  FileSystemFacts facts;
  if (FsError e = ReadFileSystemFacts(image, facts, false)) {
    SetVolumeDiagnostic(e.message);
    return ERROR_UNRECOGNIZED_VOLUME;
  }
  mover = MoverFor(facts.kind);
  return mover ? ERROR_SUCCESS : ERROR_INVALID_FUNCTION;
}

// ---- A group's record: its moves' records, one stamp, and every byte it writes besides the
// copies, as it was before and as the group leaves it.

constexpr std::string_view kGroupMark = "GROUP 1\n";

struct GroupRecord {
  struct Piece {
    std::uint64_t at = 0;
    std::string_view before, after;  // of equal length, inside the record's bytes
  };
  std::string stamp;
  std::vector<std::string> records;
  std::vector<Piece> pieces;
};

// By resize and memcpy: an insert of a range constructs its bytes one by one through the allocator.
void Put(RecordBuffer& out, const void* data, std::size_t size) {
  std::size_t const at = out.size();
  out.resize(at + size);
  if (size) std::memcpy(out.data() + at, data, size);
}

void Put(RecordBuffer& out, std::string_view text) { Put(out, text.data(), text.size()); }

void PutLe32(RecordBuffer& out, std::uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  Put(out, b, sizeof b);
}

void PutLe64(RecordBuffer& out, std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  Put(out, b, sizeof b);
}

// The first position from `i` on where `a` and `b` differ, or `n`.
std::size_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t i, std::size_t n) {
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      std::uint64_t const d = x ^ y;
      return i + static_cast<std::size_t>(
                     (std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d)) / 8);
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The end of the stretch of differing bytes that starts at `i` (where `a` and `b` differ): the
// start of the first run of more than `join` equal bytes after it, or just past its last
// difference. A run that long holds a whole word of eight equal bytes at a step of eight from
// `i`, so the words between are passed over without a look at their bytes.
std::size_t StretchEnd(const std::uint8_t* a, const std::uint8_t* b, std::size_t i, std::size_t n, std::size_t join) {
  std::size_t j = i + 1;  // past a difference
  for (;;) {
    std::size_t k = j;
    for (; k + 8 <= n; k += 8)
      if (std::memcmp(a + k, b + k, 8) == 0) break;
    if (k + 8 > n) {
      std::size_t end = n;
      while (end > j && a[end - 1] == b[end - 1]) --end;
      return end;
    }
    std::size_t from = k;
    while (from > j && a[from - 1] == b[from - 1]) --from;
    std::size_t const to = FirstDifference(a, b, k + 8, n);
    if (to == n || to - from > join) return from;
    j = to + 1;
  }
}

// Appends a group's record to `out`: the stamp, the moves' records, and each stretch of the held
// writes in `rest` that differs from the disk's bytes (near stretches joined), as the disk has it
// and as the group leaves it; the number of those stretches into `pieces`, and where they lie
// into `changed` (sorted, none overlapping). The disk's bytes are
// read once, straight into `out`; the group's are left where `rest` holds them, in `borrowed`
// (good while `rest` is): they are copied once, by the kernel as the record is written, and a
// record of megabytes is not built twice in memory that is fresh to the process and to the kernel
// alike. `before` holds the disk's bytes of a run of held writes at a time.
DWORD EncodeGroup(const VolumeImage& disk, const std::string& stamp, const std::vector<std::string>& records,
                  const VolumeImage::Pieces& rest, RecordBuffer& out, std::vector<Borrowed>& borrowed,
                  std::uint32_t& pieces, VolumeImage::Bytes& before,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& changed) {
  constexpr std::size_t kJoin = 64;
  borrowed.clear();
  changed.clear();
  std::size_t head = kGroupMark.size() + 4 + stamp.size() + 4 + 4;  // all but the pieces
  for (const std::string& r : records) head += 4 + r.size();
  std::size_t size = out.size() + head;
  for (const auto& [at, after] : rest) size += 16 + after.size();
  // A group's record runs to megabytes: sized once, not grown by doubling, and with room for the
  // next groups', which are much alike, so their records are written into pages this one took.
  // The size is a bound (each held write whole) that the record, of the stretches that
  // differ, often stays well below: fresh memory gets its pages a step at a time as the record
  // reaches them, and what it never reaches costs nothing.
  constexpr std::size_t kPopulateStep = 256 << 10, kRecordRoom = 4u << 20;
  std::size_t ready = out.capacity();  // pages below this are taken or left to fault in
  if (size > out.capacity()) {
    out.reserve(std::max({size, 2 * out.capacity(), kRecordRoom}));
    ready = out.size();
  }
  auto room = [&](std::size_t more) {
    if (out.size() + more <= ready) return;
    std::size_t const to = std::min(out.capacity(), std::max(out.size() + more, ready + kPopulateStep));
    BringInPages(out.data() + ready, to - ready);
    ready = to;
  };
  room(head);
  Put(out, kGroupMark);
  PutLe32(out, static_cast<std::uint32_t>(stamp.size()));
  Put(out, stamp);
  PutLe32(out, static_cast<std::uint32_t>(records.size()));
  for (const std::string& r : records) {
    PutLe32(out, static_cast<std::uint32_t>(r.size()));
    Put(out, r);
  }
  std::size_t const countAt = out.size();
  PutLe32(out, 0);
  std::uint32_t count = 0;
  // Held writes that touch or lie near each other (the allocation table's sectors, a folder's
  // entries, the file records) have their old bytes read in one call, up to kReadRunBytes (a
  // write larger than that alone).
  constexpr std::uint64_t kReadRunBytes = 1u << 20;
  for (auto run = rest.begin(); run != rest.end();) {
    std::uint64_t const from = run->first;
    std::uint64_t to = from + run->second.size();
    auto end = std::next(run);
    for (; end != rest.end() && end->first - to < kReadGap && end->first + end->second.size() - from <= kReadRunBytes;
         ++end)
      to = end->first + end->second.size();
    // Into memory kept from one group to the next: a read into pages just taken from the system
    // (the record's, where it grew) costs a fault in the kernel's copy for each of them.
    before.resize(static_cast<std::size_t>(to - from));
    if (DWORD rc = disk.ReadAt(from, before.data(), before.size())) return rc;
    for (; run != end; ++run) {
      std::uint64_t const at = run->first;
      std::size_t const n = run->second.size();
      const std::uint8_t* const was = before.data() + (at - from);
      const std::uint8_t* const now = run->second.data();
      for (std::size_t i = FirstDifference(was, now, 0, n); i < n; i = FirstDifference(was, now, i, n)) {
        std::size_t const stop = StretchEnd(was, now, i, n, kJoin);
        room(16 + (stop - i));
        PutLe64(out, at + i);
        PutLe64(out, stop - i);
        Put(out, was + i, stop - i);
        borrowed.push_back({out.size(), now + i, stop - i});
        if (!changed.empty() && changed.back().second == at + i) changed.back().second = at + stop;
        else changed.emplace_back(at + i, at + stop);
        ++count;
        i = stop;
      }
    }
  }
  for (int i = 0; i < 4; ++i) out[countAt + static_cast<std::size_t>(i)] = static_cast<char>(count >> (8 * i));
  pieces = count;
  return ERROR_SUCCESS;
}

// False for bytes that are not a whole group record; every count and length is checked against
// what is there. The pieces' bytes are views of `body`.
bool DecodeGroup(std::string_view body, GroupRecord& g) {
  if (!body.starts_with(kGroupMark)) return false;
  std::size_t at = kGroupMark.size();
  auto room = [&](std::uint64_t n) { return n <= body.size() - at; };
  auto u32 = [&](std::uint32_t& v) {
    if (!room(4)) return false;
    v = ReadLe32(reinterpret_cast<const BYTE*>(body.data()) + at);
    at += 4;
    return true;
  };
  auto u64 = [&](std::uint64_t& v) {
    if (!room(8)) return false;
    v = ReadLe64(reinterpret_cast<const BYTE*>(body.data()) + at);
    at += 8;
    return true;
  };
  auto view = [&](std::string_view& t, std::uint64_t n) {
    if (!room(n)) return false;
    t = body.substr(at, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    return true;
  };
  std::uint32_t n = 0, count = 0;
  std::string_view t;
  if (!u32(n) || !view(t, n) || !u32(count) || count > body.size()) return false;
  g.stamp.assign(t);
  g.records.resize(count);
  for (std::string& r : g.records) {
    if (!u32(n) || !view(t, n)) return false;
    r.assign(t);
  }
  if (!u32(count) || count > body.size()) return false;
  g.pieces.resize(count);
  for (GroupRecord::Piece& p : g.pieces) {
    std::uint64_t size = 0;
    if (!u64(p.at) || !u64(size) || size > body.size() || !view(p.before, size) || !view(p.after, size)) return false;
  }
  return at == body.size();
}

// Whether the image is in a state the group's commit can have left: each byte it writes holds its
// old or its new value (a write cut off or torn anywhere), and the rest of the allocation is as
// the stamp says.
DWORD GroupMatches(const VolumeImage& image, VolumeMover& mover, const GroupRecord& g) {
  std::string now;
  for (const GroupRecord::Piece& p : g.pieces) {
    now.resize(p.before.size());
    DWORD rc = image.ReadAt(p.at, now.data(), now.size());
    if (rc == ERROR_SECTOR_NOT_FOUND) return ERROR_FILE_INVALID;  // the image is smaller now
    if (rc) return rc;
    if (now == p.after || now == p.before) continue;
    for (std::size_t i = 0; i < now.size(); ++i)
      if (now[i] != p.before[i] && now[i] != p.after[i]) return ERROR_FILE_INVALID;
  }
  if (DWORD rc = mover.GroupStamp(image, g.records, now)) return rc;
  if (now == g.stamp) return ERROR_SUCCESS;
  // A record an earlier version left has the stamp in that version's form.
  if (mover.EarlierGroupStamp(image, g.records, now) == ERROR_SUCCESS && now == g.stamp) return ERROR_SUCCESS;
  return ERROR_FILE_INVALID;
}

// The group's bytes written again, all of them: whatever part of them made it, the image is then
// as the group leaves it.
DWORD RedoGroup(VolumeImage& image, const GroupRecord& g) {
  for (const GroupRecord::Piece& p : g.pieces)
    if (DWORD rc = image.WriteAt(p.at, p.after.data(), p.after.size())) return rc;
  return image.Sync();
}

// A record whose image something else changed since is kept beside the records, never applied,
// and reported: the image is left exactly as that other writer left it.
DWORD SetAside(const VolumeEntry& v) {
  std::time_t const now = std::time(nullptr);
  fs::path const kept = MovesFolder() / (RecordStem(v) + ".move.set-aside." + std::to_string(now));
  if (host::Calls().rename(RecordPath(v, Record::Move).c_str(), kept.c_str()) != 0) return WinErrorFromErrno(errno);
  if (host::Calls().fsyncFolder(MovesFolder().c_str()) != 0) return WinErrorFromErrno(errno);
  std::string const drive = v.driveLetter ? std::string(1, v.driveLetter) + ": " : std::string();
  std::string const text = "The cluster move recorded for " + drive + v.volumeName +
                           " was not finished or undone: the volume's image was changed by another writer since. "
                           "The image was left as it is; the record was kept as " + kept.string() + ".";
  if (HANDLE source = RegisterEventSource("", kMoveEventSource)) {
    (void)ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, kEventMoveSetAside, nullptr, {text});
    DeregisterEventSource(source);
  }
  SetVolumeDiagnostic(text);
  return RemoveRecord(v, Record::Session);
}

// Brings the image back to one whole state from the records left for it: the group under way
// goes forward (an older one-move record forward or back), then the dirty mark goes and the records are removed, in that order, so
// a recovery cut short is run again. A session record without a move record, or with an empty
// one, means every move finished: only the mark is left to clear.
DWORD RecoverFromRecords(const VolumeEntry& v, VolumeImage& image, VolumeMover& mover) {
  std::string name, record;
  bool whole = true;
  DWORD rc = ReadRecord(v, Record::Move, name, record, whole);
  bool const move = rc == ERROR_SUCCESS;
  if (rc == ERROR_FILE_NOT_FOUND) rc = ReadRecord(v, Record::Session, name, record, whole);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc) return rc;
  if (move && !whole) {
    // Its writing was cut off, so none of its group was written (the group's bytes follow the
    // record only once it is durable) or all of it was (the mark of an empty record torn): either
    // way the image is whole and nothing is applied. What of the group can still be read confirms
    // it: an image whose bytes are neither the group's old nor its new ones was changed since.
    GroupRecord g;
    if (name == mover.Name() && DecodeGroup(record, g)) {
      rc = GroupMatches(image, mover, g);
      if (rc == ERROR_FILE_INVALID) return SetAside(v);
      if (rc) return rc;
    }
  } else if (name != mover.Name()) {
    SetVolumeDiagnostic("a cluster move's intent record names another file system");
    return ERROR_DISK_CORRUPT;
  } else if (move && record.starts_with(kGroupMark)) {
    GroupRecord g;
    if (!DecodeGroup(record, g)) {
      SetVolumeDiagnostic("a cluster move's intent record is damaged");
      return ERROR_DISK_CORRUPT;
    }
    rc = GroupMatches(image, mover, g);
    if (rc == ERROR_FILE_INVALID) return SetAside(v);
    if (rc) return rc;
    rc = RedoGroup(image, g);
    ++g_imageChanges;
    if (rc) return rc;
  } else if (move) {
    // A record of one move, as an earlier version wrote it.
    rc = mover.Matches(image, record);
    if (rc == ERROR_FILE_INVALID) return SetAside(v);
    if (rc) return rc;
    rc = mover.Recover(image, record);
    ++g_imageChanges;
    if (rc) return rc;
  }
  if ((rc = mover.SetDirty(image, false))) return rc;
  if ((rc = RemoveRecord(v, Record::Move))) return rc;
  return RemoveRecord(v, Record::Session);
}

}  // namespace

std::uint64_t ImageChanges() { return g_imageChanges.load(); }

DWORD RecoverPendingMove(const VolumeEntry& volume) {
  if (volume.kind != VolumeEntry::Kind::Image) return ERROR_SUCCESS;
  std::error_code ec;
  if (!fs::exists(RecordPath(volume, Record::Session), ec) && !fs::exists(RecordPath(volume, Record::Move), ec) &&
      !Leftovers(volume, false))
    return ERROR_SUCCESS;
  int fd = -1;
  std::unique_ptr<VolumeImage> image;
  DWORD rc = OpenLockedImage(volume, fd, image);
  if (rc == ERROR_SHARING_VIOLATION) return ERROR_SUCCESS;  // its mover is alive, or the kernel has it
  if (rc) return rc;
  Leftovers(volume, true);
  std::unique_ptr<VolumeMover> mover;
  rc = MoverOf(*image, mover);
  if (!rc) rc = RecoverFromRecords(volume, *image, *mover);
  host::Calls().close(fd);
  return rc;
}

// ---------------------------------------------------------------- a handle's moves

struct MoveSession::Landing {
  explicit Landing(const VolumeImage& image) : disk(image.Disk()) {}
  ~Landing() {
    if (thread.joinable()) thread.join();
  }
  VolumeImage disk;           // the file, for the copies' writes and the record's bytes as they were
  VolumeImage::Under under;   // the copies, and every other byte the group writes
  VolumeImage::Spans ahead;   // the copies the file holds as they are (written ahead)
  std::string stamp;
  std::vector<std::string> records;
  std::string_view name;  // the mover's
  std::optional<FileStamp> before;
  // What WriteGroupRecord leaves.
  DWORD rc = ERROR_SUCCESS;
  bool recordLeft = false;  // the record may be on the disk: the next move or open recovers
  std::uint32_t pieces = 0;
  // Where the bytes the group writes differ from the disk's: a held write goes whole (a block of
  // file records for one that changed), and a view told of the rest would read them all again.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> changed;
  std::thread thread;
  std::atomic<bool> done{false};
};

// The write itself, a kernel's copy of megabytes into the file's pages, runs on a thread of its
// own beside the next moves. The held copies it writes are taken out of the held writes, so a
// later move that changes them holds new bytes over them rather than change the ones on their way;
// reads take them from under the held writes until the write is joined.
struct MoveSession::Ahead {
  explicit Ahead(const VolumeImage& image) : disk(image.Disk()) {}
  ~Ahead() {
    if (thread.joinable()) thread.join();
  }
  VolumeImage disk;
  VolumeImage::Under under;  // the copies taken, sorted, none overlapping
  std::optional<FileStamp> before;
  DWORD rc = ERROR_SUCCESS;
  bool started = false;  // and not joined yet
  bool dropped = false;  // its group was forgotten meanwhile
  std::thread thread;
};

MoveSession::MoveSession(VolumeEntry volume) : volume_(std::move(volume)) {}

MoveSession::~MoveSession() {
  if (!image_) return;
  (void)Commit();  // a failure leaves the disk whole: without the group, or with its record to recover
  std::optional<FileStamp> const before = StampBefore();
  bool const cleared = dirty_ && !pending_ && (keepDirty_ || mover_->SetDirty(*image_, false) == ERROR_SUCCESS);
  TellWritten(before);
  CloseRecord();
  // The empty group record first: a session record left alone still has the next open clear it.
  if (cleared) {
    bool const gone = host::Calls().unlink(RecordPath(volume_, Record::Move).c_str()) == 0 || errno == ENOENT;
    if (gone) (void)RemoveRecord(volume_, Record::Session);
  }
  image_.reset();
  LetGoOfImage(volume_);  // before the lock goes: then another writer may come
  host::Calls().close(fd_);  // drops the lock
}

DWORD MoveSession::Begin() {
  std::unique_ptr<VolumeImage> image;
  int fd = -1;
  if (DWORD rc = OpenLockedImage(volume_, fd, image)) return rc;
  Leftovers(volume_, true);
  std::unique_ptr<VolumeMover> mover;
  DWORD rc = MoverOf(*image, mover);
  // A record left by a mover that died is recovered before anything else moves; a volume whose
  // chains are tangled is not moved on at all.
  if (!rc) rc = RecoverFromRecords(volume_, *image, *mover);
  if (!rc) rc = mover->CheckVolume(*image);
  if (rc) {
    image.reset();
    host::Calls().close(fd);
    return rc;
  }
  fd_ = fd;
  image_ = std::move(image);
  mover_ = std::move(mover);
  if (std::optional<FileStamp> const stamp = StampOfFd(fd_)) HoldImage(volume_, *stamp);
  return ERROR_SUCCESS;
}

DWORD MoveSession::MarkDirty() {
  // The session's record goes first, so a mark left by a mover that died is known for ours.
  if (DWORD rc = WriteRecord(volume_, Record::Session, mover_->Name(), "")) return rc;
  std::optional<FileStamp> const before = StampBefore();
  if (DWORD rc = mover_->SetDirty(*image_, true, &keepDirty_)) {
    (void)mover_->SetDirty(*image_, false);  // a mark written but not synced is taken back
    TellWritten(before);
    return rc;
  }
  TellWritten(before);
  dirty_ = true;
  return ERROR_SUCCESS;
}

// Writes not told yet (a recovery's) are told with the next: if the image's stamp did not show
// them, the view still reads their bytes again.
std::optional<FileStamp> MoveSession::StampBefore() { return StampOfFd(fd_); }

void MoveSession::TellWritten(const std::optional<FileStamp>& before) { TellWritten(before, image_->TakeWritten()); }

void MoveSession::TellWritten(const std::optional<FileStamp>& before,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& written) {
  if (written.empty() || !before) return;
  if (std::optional<FileStamp> const after = StampOfFd(fd_)) NoteImageWrites(volume_, *before, *after, written);
}

void MoveSession::Drop() {
  records_.clear();
  copies_.clear();
  copied_ = 0;
  aheadAt_ = 0;
  taken_ = 0;
  if (ahead_) ahead_->dropped = true;
  if (image_) {
    image_->TakePending();
    image_->Hold(false);
  }
}

void MoveSession::AddCopy(std::uint64_t at, std::uint64_t bytes) {
  if (bytes != 0) copied_ += JoinSpan(copies_, at, at + bytes);
}

// A copy into clusters free on the disk may reach the disk before its group's commit: nothing
// there points at them, so a crash leaves them unused bytes, as a commit cut off after its copies
// does. A write that fails is left to the commit, which writes every copy the file does not hold
// as the group last left it (VolumeImage::Through: a copy written ahead and changed since by a
// later move of the group is written again).

void MoveSession::JoinAhead() {
  if (!ahead_ || !ahead_->started) return;
  Ahead& a = *ahead_;
  if (a.thread.joinable()) a.thread.join();
  a.started = false;
  // A write that failed is left to the commit, which writes every copy the file does not hold.
  if (a.rc && !a.dropped) {
    image_->HoldUnder();
    for (const auto& [at, bytes] : a.under.copies) image_->CutThrough(at, bytes.size());
  }
  image_->DropUnder(false);
  TellWritten(a.before, a.disk.TakeWritten());
  image_->Recycle(std::move(a.under.copies));
}

void MoveSession::WriteAhead() {
  if ((tailError_ = Land(true))) return;
  if (tail_ && (tailError_ = FinishTail())) return;
  JoinAhead();
  if (!ahead_) ahead_ = std::make_unique<Ahead>(*image_);
  Ahead& a = *ahead_;
  a.rc = ERROR_SUCCESS;
  a.dropped = false;
  a.before = StampBefore();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
  for (const auto& [from, to] : copies_)
    (void)EachGap(image_->Through(), from, to, [&](std::uint64_t lo, std::uint64_t hi) {
      gaps.emplace_back(lo, hi);
      return ERROR_SUCCESS;
    });
  std::uint64_t const held = image_->PendingBytes();
  for (const auto& [lo, hi] : gaps)
    if (image_->TakeThrough(lo, hi - lo, a.under.copies)) break;
  taken_ += held - image_->PendingBytes();
  aheadAt_ = copied_;
  if (a.under.copies.empty()) return;
  image_->SetUnder(&a.under);
  auto write = [&a] {
    VolumeImage::Run run(a.disk);
    for (const auto& [at, bytes] : a.under.copies)
      if ((a.rc = run.Add(at, bytes.data(), bytes.size()))) return;
    if ((a.rc = run.Flush())) return;
    // Only a start: the writeback runs while the moves go on, and the commit's sync waits for it.
    const auto& last = a.under.copies.back();
    a.disk.StartWriteback(a.under.copies.front().first, last.first + last.second.size() - a.under.copies.front().first);
  };
  a.started = true;
  try {
    a.thread = std::thread(write);
  } catch (const std::system_error&) {
    write();  // no thread to be had: written in place
  }
}

// A group whose record is durable but that has not landed does not count: landing it starts the
// sync of its other bytes, which a write ahead would then wait for. The next move lands it.
bool MoveSession::LastGroupDone() const { return !landing_ && (!tail_ || tail_->Done()); }

// Every byte of a copy into clusters free on the disk is held (the mover wrote it), or was taken
// out by a write ahead: the rest is what the record will carry.
std::uint64_t MoveSession::RecordBytes() const {
  std::uint64_t const held = (image_ ? image_->PendingBytes() : 0) + taken_;
  return held > copied_ ? held - copied_ : 0;
}

DWORD MoveSession::Move(const MoveRequest& request) {
  if (!image_) {
    if (DWORD rc = Begin()) return rc;
  }
  // The last group lands as soon as its record is durable, so its bytes' sync runs beside these moves.
  if (DWORD const landed = Land(false)) {
    // Those moves may not be on the disk: recovery writes them again before the next move, over
    // the disk as it is, without the group built on them.
    (void)mover_->Settle(*image_);
    Drop();
    return landed;
  }
  if (pending_) {
    JoinAhead();
    CloseRecord();  // recovery reads it by its name, and removes or sets it aside
    if (DWORD rc = RecoverFromRecords(volume_, *image_, *mover_)) return rc;
    pending_ = false;
    dirty_ = false;
  }
  if (!dirty_) {
    if (DWORD rc = MarkDirty()) return rc;
  }
  // Planned and carried out on the image as the open group leaves it. A copy into clusters free on
  // the disk is written before the group's record, since nothing there points at them; a copy
  // into clusters only the group freed still holds another file's data on the disk, so it goes
  // into the record and is written after it, as the re-points are.
  std::string record;
  std::uint64_t at = 0, bytes = 0;
  bool free = true;
  auto plan = [&] {
    image_->Hold(true);
    DWORD rc = mover_->Plan(*image_, request, record, false);
    return rc ? rc : mover_->Claim(image_->Disk(), record, at, bytes, free);
  };
  DWORD rc = plan();
  // A large copy is rather written as one into free clusters, by the next group, than carried by
  // this group's record: there it is written three times (as it was and as it becomes, then to
  // the image), each read and synced. A small move is not worth a commit: where small files are
  // packed together each one's target was freed by the move just before it, and a commit would
  // serve that one move alone. Nor is a group that copies little yet, whose commit costs more in
  // syncs than the copy would.
  bool const split = bytes >= kSplitMoveBytes && copied_ >= kSplitGroupBytes;
  if (!rc && !free && !records_.empty() && (split || RecordBytes() + bytes > kGroupRecordBytes)) {
    // The group written first leaves those clusters free on the disk: in place before a large
    // move, which then finds them so; at the record's bound, on its way as a full group is, and
    // the moves after it find them free once it has landed.
    if (DWORD committed = CommitGroup(false, !split)) return committed;
    rc = plan();
  }
  if (rc) return rc;
  rc = mover_->Carry(*image_, record);
  // A move that failed is put back whole inside the group where it can be (then the group
  // holds it, done or undone); else the group is forgotten and the disk keeps what it has.
  if (rc && mover_->Recover(*image_, record) != ERROR_SUCCESS) {
    Drop();
    return rc;
  }
  records_.push_back(std::move(record));
  if (free) AddCopy(at, bytes);
  // At its count of moves a group ends once the last group has landed, or at twice that count:
  // while the last one is still on its way the moves go on in this one rather than wait for it.
  bool const full = copied_ >= kGroupBytes || RecordBytes() > kGroupRecordBytes ||
                    (records_.size() >= kGroupMoves && (LastGroupDone() || records_.size() >= 2 * kGroupMoves));
  // A folder's move may give its entries new places: the next file is found on the disk as it is.
  bool const foundOnDisk = request.folder && mover_->FolderMoveEndsGroup();
  bool const ends = full || foundOnDisk;
  // Not while the last group is still on its way: it waits a move or two rather than hold these up.
  if (!ends && !rc && copied_ - aheadAt_ >= kWriteAheadBytes && LastGroupDone()) WriteAhead();
  if (DWORD const failed = tailError_) {
    // The last group may not be on the disk: recovery writes it again before the next move, over
    // the disk as it is, without this group.
    tailError_ = ERROR_SUCCESS;
    (void)mover_->Settle(*image_);
    Drop();
    return failed;
  }
  // Else the next moves need not wait for the group's record: they are planned on the image,
  // which reads the group's bytes until they are on the disk.
  DWORD const committed = ends ? CommitGroup(false, !foundOnDisk) : ERROR_SUCCESS;
  return rc ? rc : committed;
}

namespace {

// The held writes split into the copies (inside `spans`, sorted and joined) and the rest; a held
// write that falls wholly on one side goes there as it is, without a copy of its bytes.
void SplitHeld(VolumeImage::Pending&& held, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& spans,
               VolumeImage::Pieces& copies, VolumeImage::Pieces& rest) {
  copies.reserve(held.size());
  rest.reserve(held.size());
  for (auto& [at, bytes] : held) {
    std::uint64_t const end = at + bytes.size();
    auto piece = [&, at = at, &bytes = bytes](VolumeImage::Pieces& into, std::uint64_t lo, std::uint64_t hi) {
      if (lo >= hi) return;
      if (lo == at && hi == end) {
        into.emplace_back(lo, std::move(bytes));
        return;
      }
      VolumeImage::Bytes part(hi - lo);
      std::memcpy(part.data(), bytes.data() + (lo - at), hi - lo);
      into.emplace_back(lo, std::move(part));
    };
    std::uint64_t pos = at;
    auto s = std::upper_bound(spans.begin(), spans.end(), std::make_pair(at, ~std::uint64_t(0)));
    if (s != spans.begin()) --s;
    for (; s != spans.end() && s->first < end && pos < end; ++s) {
      std::uint64_t const lo = std::max(pos, s->first), hi = std::min(end, s->second);
      if (lo >= hi) continue;
      piece(rest, pos, lo);
      piece(copies, lo, hi);
      pos = hi;
    }
    piece(rest, pos, end);
  }
}

}  // namespace

DWORD MoveSession::Commit() { return CommitGroup(true); }

// A group ended by a move (full, or before a move into its holes) leaves its record's empty mark
// unsynced: until the next record is durable, the only writes that reach the image are the next
// group's copies into clusters free on the disk, which none of the earlier group's bytes lies in
// and its stamp leaves out; so that group, read again after a power loss, still matches the image
// and is written again as it stands. Any other write (a call on the handle, the handle's close)
// comes after an outside Commit, which makes the mark durable first.
DWORD MoveSession::CommitGroup(bool durable, bool aside) {
  if (!image_) {
    Drop();
    return ERROR_SUCCESS;
  }
  JoinAhead();
  DWORD rc = Land(true);
  if (!rc) rc = FinishTail();
  if (rc) {
    (void)mover_->Settle(*image_);
    Drop();  // built on a group that may not be on the disk: recovery writes that one again first
    return rc;
  }
  std::optional<FileStamp> const before = StampBefore();
  rc = LaunchGroup(before, aside);
  if (!rc && !aside) rc = Land(true);
  TellWritten(before);  // what the group wrote and did not tell yet
  // 4. The group is whole on the disk: its record is made empty.
  if (!rc && !aside && durable && tail_) {
    rc = tail_->Wait();
    tail_.reset();
    if (!rc) {
      recordBytes_.resize(kKeptHeader);
      SealKept(recordBytes_);
      rc = WriteKept(std::string_view(recordBytes_.data(), recordBytes_.size()));
    }
    if (rc) pending_ = true;
  }
  if (!rc && durable && emptyUnsynced_) {
    if (host::Calls().fsync(record_) != 0) {
      rc = WinErrorFromErrno(errno);
      pending_ = true;  // the record may still read as the last group's: the next move or open recovers
    } else {
      emptyUnsynced_ = false;
    }
  }
  return rc;
}

DWORD MoveSession::LaunchGroup(const std::optional<FileStamp>& before, bool aside) {
  if (DWORD rc = mover_->Settle(*image_)) {
    Drop();  // the library could not write what it kept: none of the group goes to the disk
    return rc;
  }
  if (records_.empty()) {
    Drop();
    return ERROR_SUCCESS;
  }
  auto group = std::make_unique<Landing>(*image_);
  // The stamp, from the image as the group leaves it (the same as the disk's before the group):
  // the mover may still answer it from what it keeps.
  if (DWORD rc = mover_->GroupStamp(*image_, records_, group->stamp)) {
    Drop();
    return rc;
  }
  group->ahead = image_->Through();
  VolumeImage::Pending held = image_->TakePending();
  group->records = std::move(records_);
  for (std::string& r : group->records) mover_->ForGroup(r);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> const joined(copies_.begin(), copies_.end());  // [from, to)
  Drop();
  SplitHeld(std::move(held), joined, group->under.copies, group->under.rest);
  group->name = mover_->Name();
  group->before = before;
  // Reads give what they gave: the group's bytes, now from under the held writes.
  image_->SetUnder(&group->under);
  mover_->Committed(*image_);
  Landing& g = *group;
  landing_ = std::move(group);
  if (aside) {
    try {
      g.thread = std::thread([this, &g] {
        WriteGroupRecord(g);
        g.done.store(true, std::memory_order_release);
      });
      return ERROR_SUCCESS;
    } catch (const std::system_error&) {
      // No thread to be had: written in place.
    }
  }
  WriteGroupRecord(g);
  g.done.store(true, std::memory_order_release);
  return ERROR_SUCCESS;
}

void MoveSession::WriteGroupRecord(Landing& g) {
  VolumeImage& disk = g.disk;
  const VolumeImage::Pieces& copies = g.under.copies;
  const VolumeImage::Pieces& rest = g.under.rest;
  RecordBuffer& out = recordBytes_;  // its pages kept from one group to the next
  std::vector<Borrowed> borrowed;      // the record's bytes that `rest` holds
  // 1. The copies, into clusters nothing on the disk points at (those written ahead and not changed
  // since, not again), synced. With nothing written ahead, touching copies go in one call. They
  // are not read back: a read gives the kernel's bytes of the file, which are the ones just
  // written whatever reaches the disk; the sync is what says whether they did.
  if (g.ahead.empty()) {
    if ((g.rc = disk.WriteOut(copies))) return;
  } else {
    VolumeImage::Run run(disk);
    for (const auto& [at, bytes] : copies) {
      const std::uint8_t* const data = bytes.data();
      std::uint64_t const from = at;
      g.rc = EachGap(g.ahead, from, from + bytes.size(), [&](std::uint64_t lo, std::uint64_t hi) {
        return run.Add(lo, data + (lo - from), hi - lo);
      });
      if (g.rc) return;
    }
    if ((g.rc = run.Flush())) return;
  }
  {
    // While the copies go to the disk, the record is encoded (from bytes outside them, the disk's
    // as the copies leave them, and nothing written). It is written only once the sync has
    // returned.
    std::optional<SyncAside> sync;
    if (!copies.empty()) sync.emplace(disk.Descriptor());
    // 2. The record: every other byte the group writes, before and after, and the stamp, encoded
    // once (the bytes before into the buffer, those after left where the group holds them) and
    // sealed.
    out.assign(kKeptHeader, '\0');
    Put(out, g.name);
    Put(out, "\n");
    DWORD const encoding = EncodeGroup(disk, g.stamp, g.records, rest, out, borrowed, g.pieces, scratch_, g.changed);
    if (!encoding && g.pieces != 0) SealKept(out, borrowed);
    // The record's body goes to the file while the sync runs, behind the header the file holds
    // (the last group's, or its empty mark): read after a crash, the record is then cut off, which
    // recovery takes for a group none of whose bytes were written, as none were. Its header, which
    // makes it whole, follows only once the copies are durable.
    DWORD body = ERROR_SUCCESS;
    if (!encoding && g.pieces != 0) {
      std::vector<::iovec> record;
      Interleave(out, borrowed, record);
      body = WriteKeptBody(record);
    }
    if (sync) {
      if ((g.rc = sync->Wait())) return;
    }
    if ((g.rc = encoding)) return;
    if (body) {
      g.recordLeft = true;
      g.rc = body;
      return;
    }
  }
  if (g.pieces == 0) return;
  if ((g.rc = WriteKept(std::string_view(out.data(), kKeptHeader)))) g.recordLeft = true;
}

DWORD MoveSession::Land(bool wait) {
  if (!landing_) return ERROR_SUCCESS;
  if (!wait && !landing_->done.load(std::memory_order_acquire)) return ERROR_SUCCESS;
  JoinAhead();
  std::unique_ptr<Landing> const group = std::move(landing_);
  if (group->thread.joinable()) group->thread.join();
  DWORD rc = group->rc;
  if (group->recordLeft) pending_ = true;
  // 3. The re-points, the frees, the allocation tables and the copies into clusters the group
  // freed, together. Each held write goes whole: where it holds the disk's own bytes it writes
  // them again, in fewer writes than the record's pieces (one per MFT record, not one per changed
  // field), and a write cut off or torn still leaves every byte of the record's pieces old or new.
  // While their sync runs the kept view of the image's files is told the group's writes: it reads
  // the kernel's bytes of the file, which are these whether or not the sync ends well (if not,
  // the recovery that follows tells its own).
  // A group a move ended leaves that sync running while the moves go on (FinishTail).
  // The count of changes moves on as soon as the bytes are the kernel's, before the view is told:
  // a view carried across these writes is made after it, so it keeps what it carried (a FAT
  // view's folders and chains) rather than dropping it as an older view must.
  // The view is told the copies and where the rest changed the disk's bytes; after a failed write,
  // every byte the writes reached.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told = group->disk.TakeWritten();  // the copies
  bool const writes = !rc && group->pieces != 0;
  if (writes) {
    rc = image_->WriteUnder(&scratch_);
    ++g_imageChanges;
    if (rc) pending_ = true;  // the record is durable: the next move or open recovers
    std::vector<std::pair<std::uint64_t, std::uint64_t>> const reached = image_->TakeWritten();
    const auto& more = rc ? reached : group->changed;
    std::size_t const copied = told.size();
    told.insert(told.end(), more.begin(), more.end());
    std::inplace_merge(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(copied), told.end());
  }
  // A group that did not reach the disk whole leaves reads to the disk's bytes, which differ.
  image_->DropUnder(rc != ERROR_SUCCESS);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tell;
  tell.reserve(told.size());
  for (const auto& span : told) {
    if (!tell.empty() && span.first <= tell.back().second) tell.back().second = std::max(tell.back().second, span.second);
    else tell.push_back(span);
  }
  if (writes && !rc) tail_.emplace(image_->Descriptor());
  TellWritten(group->before, tell);
  image_->Recycle(std::move(group->under.copies));  // their memory serves the next groups' held writes
  image_->Recycle(std::move(group->under.rest));
  return rc;
}

DWORD MoveSession::FinishTail() {
  if (!tail_) return ERROR_SUCCESS;
  JoinAhead();
  DWORD rc = tail_->Wait();
  tail_.reset();
  if (!rc) {
    recordBytes_.resize(kKeptHeader);
    SealKept(recordBytes_);
    rc = WriteKept(std::string_view(recordBytes_.data(), recordBytes_.size()), false);
  }
  if (rc) pending_ = true;  // the record may still hold the group: the next move or open recovers
  return rc;
}

DWORD MoveSession::WriteKept(std::string_view bytes, bool sync) {
  std::vector<::iovec> record{{const_cast<char*>(bytes.data()), bytes.size()}};
  return WriteKept(record, sync);
}

// The record is kept open from the session's first group on: made once (its name synced into the
// folder, so the record a sync made durable is found after a crash), then written in place.
DWORD MoveSession::OpenKept() {
  if (record_ >= 0) return ERROR_SUCCESS;
  if (DWORD rc = EnsureMovesFolder()) return rc;
  int const fd = OpenOwnedFile(RecordPath(volume_, Record::Move), O_WRONLY | O_CREAT, 0600, CurrentAccount());
  if (fd < 0) return WinErrorFromErrno(errno);
  if (host::Calls().fsyncFolder(MovesFolder().c_str()) != 0) {
    DWORD const rc = WinErrorFromErrno(errno);
    host::Calls().close(fd);
    return rc;
  }
  record_ = fd;
  return ERROR_SUCCESS;
}

DWORD MoveSession::WriteKeptBody(std::vector<::iovec>& body) {
  if (DWORD rc = OpenKept()) return rc;
  // The first piece starts with the header's room, then the mover's name.
  body.front().iov_base = static_cast<char*>(body.front().iov_base) + kKeptHeader;
  body.front().iov_len -= kKeptHeader;
  if (!host::PwritevAll(record_, body.data(), body.size(), static_cast<std::int64_t>(kKeptHeader)))
    return WinErrorFromErrno(errno);
  // Its writeback starts now, while the copies' sync runs: the header's sync then finds less to do.
  (void)::sync_file_range(record_, static_cast<off_t>(kKeptHeader), 0, SYNC_FILE_RANGE_WRITE);
  return ERROR_SUCCESS;
}

DWORD MoveSession::WriteKept(std::vector<::iovec>& record, bool sync) {
  if (DWORD rc = OpenKept()) return rc;
  bool const written = record.size() == 1 ? host::PwriteAll(record_, record[0].iov_base, record[0].iov_len, 0)
                                           : host::PwritevAll(record_, record.data(), record.size(), 0);
  if (!written) return WinErrorFromErrno(errno);
  if (!sync) {
    emptyUnsynced_ = true;
    return ERROR_SUCCESS;
  }
  if (host::Calls().fsync(record_) != 0) return WinErrorFromErrno(errno);
  emptyUnsynced_ = false;
  return ERROR_SUCCESS;
}

void MoveSession::CloseRecord() {
  if (record_ < 0) return;
  host::Calls().close(record_);
  record_ = -1;
  emptyUnsynced_ = false;
}

std::unique_ptr<VolumeMover> MoverFor(FsKind kind) {
  switch (kind) {
    case FsKind::Fat12:
    case FsKind::Fat16:
    case FsKind::Fat32: return MakeFatMover();
    case FsKind::Ntfs: return MakeNtfsMover();
  }
  return nullptr;
}

}  // namespace win::storage
