#include "Platform/storage/HeldPages.h"

#include <bit>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_HELD_PAGES_FROM_NEW 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZELVO_HELD_PAGES_FROM_NEW 1
#endif

namespace win::storage {

std::size_t HeldSize(std::size_t bytes) {
  if (bytes <= kHeldSmallest) return kHeldSmallest;
  if (bytes <= kHeldPage) return std::bit_ceil(bytes);
  return (bytes + kHeldPage - 1) / kHeldPage * kHeldPage;
}

#ifdef ZELVO_HELD_PAGES_FROM_NEW

// Under AddressSanitizer the pages come from the checked heap, so a read or write past a held
// buffer's end is still reported.
void* TakeHeldPages(std::size_t bytes) { return ::operator new(bytes); }
void GiveHeldPages(void* pages, std::size_t) noexcept { ::operator delete(pages); }

#else

namespace {

constexpr std::size_t kSlabBytes = 2u << 20;
// A request this large gets a mapping of its own, unmapped when it is given back: carved from
// slabs it would leave holes few later requests fit.
constexpr std::size_t kOwnMappingBytes = 1u << 20;
// Slabs beyond this many bytes are not made (requests then get mappings of their own): a bound on
// the pages a pool keeps for reuse while some are out.
constexpr std::size_t kMostSlabBytes = 96u << 20;
// What the pool keeps while nothing is out: pages used once cost no fault again, neither at the
// first touch of their user nor at the kernel's first copy into or out of them (on the virtual
// machines measured, each of those costs more than copying the page).
constexpr std::size_t kKeptIdleBytes = 32u << 20;
// Mappings of their own given back are kept for a later request of their size (a group's record,
// a large copy: each session asks for the same few sizes again) up to this many bytes, for the
// same reason; their pages are in memory only where they were touched.
constexpr std::size_t kKeptLargeBytes = 32u << 20;

void* Map(std::size_t bytes, bool populate) {
  int const flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
  void* const p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A slab on a boundary of its own size, offered to the kernel as one large page: where the kernel
// takes the advice, its first touch is one fault rather than one a page.
void* MapSlab() {
  std::size_t const span = 2 * kSlabBytes;
  auto* const p = static_cast<char*>(::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto const at = reinterpret_cast<std::uintptr_t>(p);
  char* const slab = p + (RoundUp(at, kSlabBytes) - at);
  if (slab > p) ::munmap(p, static_cast<std::size_t>(slab - p));
  if (slab + kSlabBytes < p + span) ::munmap(slab + kSlabBytes, static_cast<std::size_t>(p + span - (slab + kSlabBytes)));
  (void)::madvise(slab, kSlabBytes, MADV_HUGEPAGE);
  BringInPages(slab, kSlabBytes);
  return slab;
}

class Pool {
 public:
  void* Take(std::size_t asked) {
    std::size_t const bytes = HeldSize(asked);
    std::lock_guard lock(m_);
    if (bytes >= kOwnMappingBytes) {
      if (auto it = large_.find(bytes); it != large_.end()) {
        void* const p = it->second.back();
        it->second.pop_back();
        if (it->second.empty()) large_.erase(it);
        largeBytes_ -= bytes;
        return p;
      }
      return Map(bytes, bytes < kHeldMappingBytes);
    }
    void* p = nullptr;
    if (auto it = free_.find(bytes); it != free_.end()) {
      p = it->second.back();
      it->second.pop_back();
      if (it->second.empty()) free_.erase(it);
    } else if (static_cast<std::size_t>(end_ - next_) >= bytes) {
      p = Carve(bytes);
    } else if (carving_ + 1 < slabs_.size() || slabBytes_ + kSlabBytes <= kMostSlabBytes) {
      // What is left of this slab serves a later request of its size; the next is one kept from an
      // earlier session, or a new one.
      if (next_ != end_) Keep(next_, static_cast<std::size_t>(end_ - next_));
      if (carving_ + 1 >= slabs_.size()) {
        char* const slab = static_cast<char*>(MapSlab());
        slabs_.emplace_back(slab, slab + kSlabBytes);
        slabBytes_ += kSlabBytes;
      }
      carving_ = slabs_.empty() || next_ == nullptr ? 0 : carving_ + 1;
      next_ = slabs_[carving_].first;
      end_ = slabs_[carving_].second;
      p = Carve(bytes);
    } else {
      return Map(RoundUp(bytes, kHeldPage), true);
    }
    out_ += bytes;
    return p;
  }

  void Give(void* block, std::size_t asked) noexcept {
    std::size_t const bytes = HeldSize(asked);
    std::lock_guard lock(m_);
    if (bytes >= kOwnMappingBytes) {
      if (largeBytes_ + bytes <= kKeptLargeBytes) {
        try {
          large_[bytes].push_back(block);
          largeBytes_ += bytes;
          return;
        } catch (...) {
          // No memory to note it in: unmapped below.
        }
      }
      ::munmap(block, bytes);
      return;
    }
    if (!InSlab(block)) {
      ::munmap(block, RoundUp(bytes, kHeldPage));
      return;
    }
    out_ -= bytes;
    if (out_ == 0) {
      // Nothing is held: the first slabs are kept, whole, for the next session (a defragmentation
      // runs one volume handle after another), and the rest go back to the system.
      while (slabBytes_ > kKeptIdleBytes) {
        ::munmap(slabs_.back().first, kSlabBytes);
        slabs_.pop_back();
        slabBytes_ -= kSlabBytes;
      }
      free_.clear();
      carving_ = 0;
      next_ = slabs_.front().first;
      end_ = slabs_.front().second;
      return;
    }
    Keep(block, bytes);
  }

 private:
  void* Carve(std::size_t bytes) {
    void* const p = next_;
    next_ += bytes;
    return p;
  }
  void Keep(void* block, std::size_t bytes) noexcept {
    try {
      free_[bytes].push_back(block);
    } catch (...) {
      // No memory to note it in: its pages stay mapped with the slab, unused until the pool empties.
    }
  }
  bool InSlab(const void* p) const {
    auto const* c = static_cast<const char*>(p);
    for (auto const& [from, to] : slabs_)
      if (c >= from && c < to) return true;
    return false;
  }

  std::mutex m_;
  std::vector<std::pair<char*, char*>> slabs_;  // [from, to), each kSlabBytes
  std::size_t carving_ = 0;                     // the slab [next_, end_) lies in
  std::size_t slabBytes_ = 0;
  char* next_ = nullptr;  // the unused end of the last slab: [next_, end_)
  char* end_ = nullptr;
  std::map<std::size_t, std::vector<void*>> free_;  // given back, by their size
  std::size_t out_ = 0;                             // slab bytes taken and not given back
  std::map<std::size_t, std::vector<void*>> large_;  // mappings of their own given back, by size
  std::size_t largeBytes_ = 0;
};

// Never destroyed: a buffer may be given back by a static's destructor at exit.
Pool& ThePool() {
  static Pool* const pool = new Pool;
  return *pool;
}

}  // namespace

void* TakeHeldPages(std::size_t bytes) { return ThePool().Take(bytes); }
void GiveHeldPages(void* pages, std::size_t bytes) noexcept { ThePool().Give(pages, bytes); }

#endif

void BringInPages(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kMask = kHeldPage - 1;
  auto const from = (reinterpret_cast<std::uintptr_t>(data) + kMask) & ~kMask;
  auto const to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~kMask;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace win::storage
