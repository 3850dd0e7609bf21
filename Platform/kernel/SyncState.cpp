// Shared logic of the waitable state, plus the host's view of thread and process identity.
#include <fcntl.h>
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
                   bool shared, std::uint64_t orderKey) {
  new (&state) SyncState();
  state.kind = kind;
  state.count = count;
  state.maximum = maximum;
  state.shared = shared ? 1 : 0;
  state.orderKey = orderKey;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&state.lock, &attr);
  pthread_mutexattr_destroy(&attr);
}

StateLock::StateLock(SyncState& state) : state_(state) {
  int r = pthread_mutex_lock(&state_.lock);
  // A process died inside its few instructions under this lock. Each of them leaves the state
  // whole at every step (one field at a time, counts before owners), so it is taken as it is.
  if (r == EOWNERDEAD) pthread_mutex_consistent(&state_.lock);
}

StateLock::~StateLock() { pthread_mutex_unlock(&state_.lock); }

void Publish(SyncState& state) {
  state.seq.fetch_add(1, std::memory_order_seq_cst);
  if (state.waiters.load(std::memory_order_seq_cst) != 0) FutexWakeAll(&state.seq);
}

void SignalForever(SyncState& state) {
  StateLock lock(state);
  state.count = 1;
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
  StateLock lock(state);
  if (state.kind != SyncKind::Mutex || state.count == 0) return false;
  if (state.ownerPid != pid || state.ownerStart != start) return false;
  if (tid != 0 && state.ownerTid != tid) return false;
  state.abandoned = 1;
  state.count = 0;
  state.ownerPid = 0;
  state.ownerTid = 0;
  state.ownerStart = 0;
  Publish(state);
  return true;
}

SignalObject::SignalObject() {
  InitSyncState(state_, SyncKind::Signal, 0, 0, false, reinterpret_cast<std::uintptr_t>(&state_));
}

}  // namespace win::kernel
