#pragma once
// Memory for the bytes a move session holds (a group's copies, its record, its read-backs, the
// file records and table blocks it rewrites).
//
// A group of moves holds thousands of buffers of a few pages each. Taken from malloc, the first
// group's come from a heap that grows a page at a time, and each of their pages costs a fault at
// its first touch (in the heap's own bookkeeping or in the kernel's copy into it), which on some
// hosts costs far more than the copy. Here pages are mapped in slabs, every page of a slab
// brought in by one call (as one large page where the kernel gives one), and blocks given back
// are handed out again by their size, as are a few given-back mappings of their own. Once nothing
// taken is outstanding (no session holds any), the first slabs stay for the next session and the
// rest go back to the system.
#include <cstddef>

namespace win::storage {

inline constexpr std::size_t kHeldPage = 4096;
// The least the pool serves: a smaller buffer comes from the heap.
inline constexpr std::size_t kHeldSmallest = 512;

// The size the pool serves a request of `bytes` in: a power of two from kHeldSmallest to a page,
// whole pages above, so a block given back fits the next request of its size.
std::size_t HeldSize(std::size_t bytes);

// HeldSize(bytes) bytes of memory, its bytes unspecified; throws std::bad_alloc when the system
// has none. Below kHeldMappingBytes its pages are in memory already; a larger request is a mapping of its own, whose pages come in as they are
// touched or by BringInPages (a large record's buffer is mostly never reached).
inline constexpr std::size_t kHeldMappingBytes = 4u << 20;
void* TakeHeldPages(std::size_t bytes);
// Memory TakeHeldPages gave, with the `bytes` it was asked for.
void GiveHeldPages(void* pages, std::size_t bytes) noexcept;

// The pages of [data, data + size) brought into memory in one call where the kernel can (else
// left to come in at their first touch, each a fault).
void BringInPages(void* data, std::size_t size);

}  // namespace win::storage
