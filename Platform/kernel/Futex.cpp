// Host: futex waits and wakes (Linux futex and futex_waitv system calls).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "Platform/kernel/KernelInternal.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

namespace win::kernel {

namespace {
// The kernel's futex_waitv entry (linux/futex.h of newer kernels).
struct WaitvEntry {
  std::uint64_t val;
  std::uint64_t uaddr;
  std::uint32_t flags;
  std::uint32_t reserved;
};
constexpr std::uint32_t kFutex2SizeU32 = 0x02;
constexpr int kMaxWaitv = 128;
}  // namespace

std::uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000ULL + std::uint64_t(ts.tv_nsec);
}

bool FutexWaitAny(std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected, int count,
                  std::uint64_t deadlineNs) {
  if (count <= 0 || count > kMaxWaitv) return false;
  timespec deadline{};
  timespec* dl = nullptr;
  if (deadlineNs != UINT64_MAX) {
    deadline.tv_sec = static_cast<time_t>(deadlineNs / 1000000000ULL);
    deadline.tv_nsec = static_cast<long>(deadlineNs % 1000000000ULL);
    dl = &deadline;
  }
  // Shared (not private) futexes: the words may sit in memory mapped by several processes.
  if (count == 1) {
    long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(words[0]),
                     FUTEX_WAIT_BITSET, expected[0], dl, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
    return !(r < 0 && errno == ETIMEDOUT);
  }
  WaitvEntry entries[kMaxWaitv];
  for (int i = 0; i < count; ++i) {
    entries[i].val = expected[i];
    entries[i].uaddr = reinterpret_cast<std::uintptr_t>(words[i]);
    entries[i].flags = kFutex2SizeU32;
    entries[i].reserved = 0;
  }
  long r = syscall(SYS_futex_waitv, entries, count, 0, dl, CLOCK_MONOTONIC);
  return !(r < 0 && errno == ETIMEDOUT);
}

void FutexWakeAll(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace win::kernel
