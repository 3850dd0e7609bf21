// Shared logic of the waitable state, plus the host's view of thread and process identity.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Platform/kernel/KernelInternal.h"

namespace win::kernel {

void InitSyncState(SyncState& state, SyncKind kind, std::int32_t count, std::int32_t maximum,
                   std::uint64_t orderKey) {
  state.kind = kind;
  state.maximum = maximum;
  state.orderKey = orderKey;
  state.shared = false;
  state.writable = true;
  state.live = &state.own;
  new (&state.own) LiveState();
  state.own.count.store(count, std::memory_order_relaxed);
}

namespace {

constexpr std::uint32_t kLockContended = 0x80000000u;
constexpr std::uint64_t kLockSliceNs = 50000000ULL;  // how often a sleeper looks at the holder

// Whether the thread that holds a state's lock is gone. A word that names no thread of this
// system (garbage written by another process) counts as gone too.
bool HolderGone(std::uint32_t holder) {
  if (holder == 0 || holder > 0x3FFFFFFFu) return true;
  return ::kill(static_cast<pid_t>(holder), 0) != 0 && errno == ESRCH;
}

}  // namespace

StateLock::StateLock(SyncState& state, std::uint64_t deadlineNs) : state_(state) {
  if (!state.writable) return;  // nothing to lock where this process may not write
  std::atomic<std::uint32_t>& word = state.live->lock;
  std::uint32_t const me = Me().tid;
  std::uint32_t cur = 0;
  if (word.compare_exchange_strong(cur, me, std::memory_order_acquire)) {
    held_ = true;
    return;
  }
  for (;;) {
    std::uint32_t const holder = cur & ~kLockContended;
    // Free, held by a thread that died inside its few instructions, or naming this thread
    // though it does not hold it (written by another process): take it over. Each step under
    // the lock leaves the state whole, so it is taken as it is.
    if (holder == 0 || holder == me || HolderGone(holder)) {
      if (word.compare_exchange_strong(cur, me | kLockContended, std::memory_order_acquire)) {
        held_ = true;
        return;
      }
      continue;
    }
    if (!(cur & kLockContended) &&
        !word.compare_exchange_strong(cur, cur | kLockContended, std::memory_order_relaxed))
      continue;
    std::uint64_t const now = MonotonicNs();
    if (now >= deadlineNs) return;
    std::uint64_t const until = deadlineNs - now > kLockSliceNs ? now + kLockSliceNs : deadlineNs;
    std::atomic<std::uint32_t>* words[] = {&word};
    std::uint32_t const expected[] = {cur | kLockContended};
    FutexWaitAny(words, expected, 1, until);
    cur = word.load(std::memory_order_relaxed);
  }
}

StateLock::~StateLock() {
  if (!held_) return;
  if (state_.live->lock.exchange(0, std::memory_order_release) & kLockContended) FutexWakeAll(&state_.live->lock);
}

std::uint64_t OperationDeadline(const SyncState& state) {
  return state.shared ? MonotonicNs() + kStateLockBoundNs : UINT64_MAX;
}

void Publish(SyncState& state) {
  LiveState& live = *state.live;
  live.seq.fetch_add(1, std::memory_order_seq_cst);
  // Waiters of other accounts may sleep on a shared word without being able to count themselves.
  if (state.shared || live.waiters.load(std::memory_order_seq_cst) != 0) FutexWakeAll(&live.seq);
}

void SignalForever(SyncState& state) {
  StateLock lock(state);
  state.live->count.store(1, std::memory_order_relaxed);
  Publish(state);
}

bool ReadProcStatus(std::uint32_t pid, ProcStatus& status) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The command name may hold blanks and parentheses: fields count from the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return false;
  status = {};
  int field = 2;
  char* save = nullptr;
  for (char* tok = strtok_r(p + 1, " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
    ++field;
    if (field == 3) status.state = tok[0];
    if (field == 14) status.utime = std::strtoull(tok, nullptr, 10);
    if (field == 15) status.stime = std::strtoull(tok, nullptr, 10);
    if (field == 22) {
      status.start = std::strtoull(tok, nullptr, 10);
      break;
    }
  }
  return status.start != 0;
}

std::uint64_t ProcessStartTime(std::uint32_t pid) {
  ProcStatus status;
  return ReadProcStatus(pid, status) ? status.start : 0;
}

bool ProcessAlive(std::uint32_t pid, std::uint64_t start) {
  ProcStatus status;
  return ReadProcStatus(pid, status) && status.start == start && status.Running();
}

const ThreadIdentity& Me() {
  // Read once per thread, and again in the child of a fork (the forking thread lives on there
  // under another pid).
  static std::atomic<unsigned> forks{1};
  static const int registered = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });
  (void)registered;
  thread_local ThreadIdentity me;
  thread_local unsigned seen = 0;
  if (seen != forks.load(std::memory_order_relaxed)) {
    seen = forks.load(std::memory_order_relaxed);
    std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    me.pid = pid;
    me.tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
    me.start = ProcessStartTime(pid);
  }
  return me;
}

bool AbandonIfOwnedBy(SyncState& state, std::uint32_t pid, std::uint64_t start, std::uint32_t tid) {
  if (state.kind != SyncKind::Mutex) return false;
  StateLock lock(state, OperationDeadline(state));
  if (!lock.Held()) return false;
  LiveState& s = *state.live;
  if (s.count.load(std::memory_order_relaxed) == 0) return false;
  if (s.ownerPid.load(std::memory_order_relaxed) != pid || s.ownerStart.load(std::memory_order_relaxed) != start)
    return false;
  if (tid != 0 && s.ownerTid.load(std::memory_order_relaxed) != tid) return false;
  s.abandoned.store(1, std::memory_order_relaxed);
  s.count.store(0, std::memory_order_relaxed);
  s.ownerPid.store(0, std::memory_order_relaxed);
  s.ownerTid.store(0, std::memory_order_relaxed);
  s.ownerStart.store(0, std::memory_order_relaxed);
  Publish(state);
  return true;
}

SignalObject::SignalObject() {
  InitSyncState(state_, SyncKind::Signal, 0, 0, reinterpret_cast<std::uintptr_t>(&state_));
}

}  // namespace win::kernel
