#pragma once
// Memory for the large tables a program fills once and reads through (a volume's file records
// and their names): blocks of 2 MiB and more are whole huge pages where the host gives them.
//
// A fresh 4 KiB page costs a page fault at its first write, and on a virtual machine a fault is
// dear: a listing program that filled tens of MiB of tables in a new process spent more on
// faulting them in than on filling them. A block of at least kLargeBlock bytes is mapped on its
// own, aligned to and rounded up to 2 MiB, with the kernel asked for transparent huge pages
// (a hint: where the host has none, it stays ordinary memory). Smaller blocks come from
// operator new. Every block holds what the standard allocator's would; only its pages differ.
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_HAS_ASAN 1
#endif
#endif
#ifndef ZELVO_HAS_ASAN
#define ZELVO_HAS_ASAN 0
#endif

namespace win {

inline constexpr std::size_t kLargeBlock = std::size_t{2} << 20;

// Throws std::bad_alloc when the memory cannot be had, as operator new does.
void* AllocateTable(std::size_t bytes);
void FreeTable(void* block, std::size_t bytes) noexcept;

template <typename T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <typename U>
  TableAllocator(const TableAllocator<U>&) noexcept {}
#if defined(__SANITIZE_ADDRESS__) || ZELVO_HAS_ASAN
  // Under AddressSanitizer the tables stay in its heap, where a read past their end is caught.
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
#else
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateTable(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { FreeTable(p, n * sizeof(T)); }
#endif
  template <typename U>
  bool operator==(const TableAllocator<U>&) const noexcept { return true; }
};

template <typename T>
using TableVector = std::vector<T, TableAllocator<T>>;
using TableU16String = std::basic_string<char16_t, std::char_traits<char16_t>, TableAllocator<char16_t>>;

}  // namespace win
