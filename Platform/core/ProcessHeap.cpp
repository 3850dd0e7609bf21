#include "Platform/core/ProcessHeap.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace win::host {

void PrepareHeap(std::size_t step, std::size_t mappedAtStart) {
  constexpr std::size_t kLargePage = std::size_t{2} << 20;
  int const ahead = static_cast<int>(std::min<std::size_t>(step, INT_MAX / 2));
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, ahead);  // large buffers come from the heap too
  mallopt(M_TOP_PAD, ahead);
  mallopt(M_TRIM_THRESHOLD, 2 * ahead);
  auto const before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* volatile grow = std::malloc(kLargePage);  // grows the heap by the step now (kept as a call)
  std::free(grow);
  auto const end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::uintptr_t const from = (before + kLargePage - 1) & ~(kLargePage - 1);
  // Advice only: where the kernel keeps small pages the heap works as before.
  if (end > from) madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
  std::uintptr_t const start = before & ~std::uintptr_t{4095};
  if (mappedAtStart && end > start)
    madvise(reinterpret_cast<void*>(start), std::min(mappedAtStart, end - start), MADV_POPULATE_WRITE);
}

}  // namespace win::host
