// Host code: large tables mapped on their own, on transparent huge pages where the host has them.
#include "Platform/core/LargeTables.h"

#include <sys/mman.h>

#include <cstdint>

namespace win {

namespace {

std::size_t Rounded(std::size_t bytes) { return (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock; }

}  // namespace

void* AllocateTable(std::size_t bytes) {
  if (bytes < kLargeBlock) return ::operator new(bytes);
  const std::size_t size = Rounded(bytes);
  if (size < bytes || size > static_cast<std::size_t>(-1) - kLargeBlock) throw std::bad_alloc();
  // One huge page more than needed, so a 2 MiB boundary lies inside; the slack is given back.
  const std::size_t mapped = size + kLargeBlock;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + mapped;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* block = reinterpret_cast<void*>(aligned);
  ::madvise(block, size, MADV_HUGEPAGE);  // a hint: refused, the pages are ordinary ones
  return block;
}

void FreeTable(void* block, std::size_t bytes) noexcept {
  if (!block) return;
  if (bytes < kLargeBlock) {
    ::operator delete(block);
    return;
  }
  ::munmap(block, Rounded(bytes));
}

}  // namespace win
