// Shared logic: events, semaphores, mutexes and the waits on every waitable object.
#include "Platform/kernel/Synch.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/kernel/KernelInternal.h"
#include "Platform/kernel/NamedObjects.h"

namespace win {

namespace kernel {
namespace {

// An event, semaphore or mutex; its state is private or in a named object's file.
class SyncObject final : public KernelObject {
 public:
  SyncObject(ObjectType type, std::shared_ptr<NamedObject> named) : type_(type), named_(std::move(named)) {
    state_ = &named_->State();
  }
  SyncObject(ObjectType type, SyncKind kind, std::int32_t count, std::int32_t maximum) : type_(type) {
    InitSyncState(own_, kind, count, maximum, reinterpret_cast<std::uintptr_t>(&own_));
    state_ = &own_;
  }
  ObjectType Type() const override { return type_; }
  SyncState* Sync() override { return state_; }

 private:
  ObjectType type_;
  std::shared_ptr<NamedObject> named_;
  SyncState own_;
  SyncState* state_ = nullptr;
};

ACCESS_MASK AllAccess(ObjectType type) { return MappingFor(type).all; }

HANDLE MakeObject(ObjectType type, SyncKind kind, std::int32_t count, std::int32_t maximum,
                  const ObjectSecurity* security, const std::string& name) {
  const ThreadIdentity& me = Me();
  auto takeOwnership = [&](LiveState& s) {
    if (kind != SyncKind::Mutex || count == 0) return;
    s.ownerPid.store(me.pid, std::memory_order_relaxed);
    s.ownerTid.store(me.tid, std::memory_order_relaxed);
    s.ownerStart.store(me.start, std::memory_order_relaxed);
  };
  if (name.empty()) {
    auto object = std::make_shared<SyncObject>(type, kind, count, maximum);
    takeOwnership(*object->Sync()->live);
    if (kind == SyncKind::Mutex && count > 0) NoteOwnedMutex(object);
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(object, AllAccess(type));
  }
  NamedRequest request;
  request.name = name;
  request.type = type;
  request.create = true;
  request.desired = AllAccess(type);
  request.security = security;
  request.kind = kind;
  request.maximum = maximum;
  request.initState = [&](LiveState& s) {
    s.count.store(count, std::memory_order_relaxed);
    takeOwnership(s);
  };
  bool existed = false;
  ACCESS_MASK granted = 0;
  auto named = CreateOrOpenNamed(request, existed, granted);
  if (!named) return nullptr;
  auto object = std::make_shared<SyncObject>(type, named);
  if (type == ObjectType::Mutex && !existed && count > 0) NoteOwnedMutex(object);
  HANDLE h = InsertHandle(object, granted);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenObject(ObjectType type, ACCESS_MASK desired, const std::string& name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  NamedRequest request;
  request.name = name;
  request.type = type;
  request.desired = desired;
  bool existed = false;
  ACCESS_MASK granted = 0;
  auto named = CreateOrOpenNamed(request, existed, granted);
  if (!named) return nullptr;
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<SyncObject>(type, named), granted);
}

// --- waits -----------------------------------------------------------------------------------

bool IsOwner(const LiveState& s, const ThreadIdentity& me) {
  return s.ownerPid.load(std::memory_order_relaxed) == me.pid && s.ownerTid.load(std::memory_order_relaxed) == me.tid &&
         s.ownerStart.load(std::memory_order_relaxed) == me.start;
}

// Whether the object can be taken now. The kind and limits are the process's own copy; the live
// values may be anything another process wrote, so every one is range-checked.
bool CanTake(const SyncState& st, const ThreadIdentity& me) {
  const LiveState& s = *st.live;
  std::int32_t const count = s.count.load(std::memory_order_relaxed);
  switch (st.kind) {
    case SyncKind::Mutex: return count == 0 || (count > 0 && count < INT32_MAX && IsOwner(s, me));
    default: return count > 0;
  }
}

// Takes the object (the lock is held and CanTake was true); returns whether it was abandoned.
bool Take(SyncState& st, const ThreadIdentity& me, const std::shared_ptr<KernelObject>& object) {
  LiveState& s = *st.live;
  switch (st.kind) {
    case SyncKind::Event:
      if (st.maximum == 0) s.count.store(0, std::memory_order_relaxed);  // auto-reset: one waiter per SetEvent
      return false;
    case SyncKind::Semaphore:
      s.count.fetch_sub(1, std::memory_order_relaxed);
      return false;
    case SyncKind::Mutex: {
      if (s.count.fetch_add(1, std::memory_order_relaxed) > 0) return false;  // recursion
      s.ownerPid.store(me.pid, std::memory_order_relaxed);
      s.ownerTid.store(me.tid, std::memory_order_relaxed);
      s.ownerStart.store(me.start, std::memory_order_relaxed);
      bool abandoned = s.abandoned.exchange(0, std::memory_order_relaxed) != 0;
      NoteOwnedMutex(object);
      return abandoned;
    }
    case SyncKind::Signal:
      return false;
  }
  return false;
}

// A state this process may only read (a manual-reset event it may wait on but not change) is
// looked at without its lock: taking such an object changes nothing.
bool CanTakeReadOnly(const SyncState& st) {
  return st.kind == SyncKind::Event && st.maximum != 0 && st.live->count.load(std::memory_order_acquire) > 0;
}

// For a mutex held by a thread of another process: abandon it at once when that process is
// gone, else have the monitor abandon it when it goes. Returns true when it changed now.
bool CheckOwnerAlive(SyncState& s, const ThreadIdentity& me, const std::shared_ptr<KernelObject>& object,
                     std::uint64_t deadline) {
  if (s.kind != SyncKind::Mutex || !s.writable) return false;
  std::uint32_t pid;
  std::uint64_t start;
  {
    StateLock lock(s, deadline);
    if (!lock.Held()) return false;
    const LiveState& l = *s.live;
    pid = l.ownerPid.load(std::memory_order_relaxed);
    start = l.ownerStart.load(std::memory_order_relaxed);
    if (l.count.load(std::memory_order_relaxed) == 0 || pid == me.pid) return false;
  }
  if (!ProcessAlive(pid, start)) return AbandonIfOwnedBy(s, pid, start, 0);
  WatchProcessExit(pid, start, &s, [object, pid, start] {
    if (SyncState* st = object->Sync()) AbandonIfOwnedBy(*st, pid, start, 0);
  });
  return false;
}

// How long a wait tries for a state's lock: as long as it likes for a private state (only this
// process's threads take that lock, for a few instructions), else to the wait's own deadline and
// a little beyond it, so a poll with no time-out still gets a lock that is busy for a moment.
std::uint64_t LockDeadline(const SyncState& s, std::uint64_t deadline) {
  constexpr std::uint64_t kGraceNs = 100000000ULL;
  if (!s.shared || deadline > UINT64_MAX - kGraceNs) return UINT64_MAX;
  return deadline + kGraceNs;
}

struct WaitEntry {
  std::shared_ptr<KernelObject> object;
  SyncState* state;
  DWORD index;
};

DWORD WaitObjects(std::vector<WaitEntry>& entries, bool waitAll, DWORD ms, bool alertable) {
  const ThreadIdentity& me = Me();
  const std::uint64_t deadline = ms == INFINITE ? UINT64_MAX : MonotonicNs() + std::uint64_t(ms) * 1000000ULL;
  std::vector<WaitEntry> ordered = entries;  // lock order for waitAll
  std::sort(ordered.begin(), ordered.end(), [](auto const& a, auto const& b) {
    return std::make_pair(a.state->shared, a.state->orderKey) < std::make_pair(b.state->shared, b.state->orderKey);
  });
  std::vector<std::atomic<std::uint32_t>*> words;
  std::vector<std::uint32_t> expected;
  std::atomic<std::uint32_t>* alert = alertable ? CurrentAlertWord() : nullptr;
  // A waiter that may not write a shared state is not counted: its wakes come regardless.
  for (auto& e : entries)
    if (e.state->writable) e.state->live->waiters.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    std::vector<WaitEntry>& e;
    ~Leave() {
      for (auto& x : e)
        if (x.state->writable) x.state->live->waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
  } leave{entries};
  // With several objects, one whose lock another process keeps holds up the others only this long
  // at a time.
  constexpr std::uint64_t kBusySliceNs = 20000000ULL;
  auto lockBy = [&](const SyncState& s) {
    std::uint64_t by = LockDeadline(s, deadline);
    if (entries.size() > 1 && s.shared) by = std::min(by, MonotonicNs() + kBusySliceNs);
    return by;
  };
  int lateChanges = 0;

  for (;;) {
    words.clear();
    expected.clear();
    std::uint32_t alertSeen = 0;
    if (alert) {
      alertSeen = alert->load(std::memory_order_seq_cst);
      if (RunQueuedCalls()) return WAIT_IO_COMPLETION;
    }
    for (auto& e : entries) {
      words.push_back(&e.state->live->seq);
      expected.push_back(e.state->live->seq.load(std::memory_order_seq_cst));
    }
    // A lock another process keeps past the deadline ends the wait like any time-out.
    bool busy = false;
    if (waitAll) {
      std::vector<std::unique_ptr<StateLock>> locks;
      bool all = true;
      for (auto& e : ordered) {
        if (!e.state->writable) {
          if (!CanTakeReadOnly(*e.state)) all = false;
          continue;
        }
        // Each lock is tried for a slice only, and a busy one lets go of every lock taken so far:
        // no lock is held while waiting for another, so one another account keeps holds up only
        // this wait, never the others that change the objects taken before it.
        locks.push_back(std::make_unique<StateLock>(*e.state, lockBy(*e.state)));
        if (!locks.back()->Held()) {
          busy = true;
          break;
        }
        if (!CanTake(*e.state, me)) all = false;
      }
      if (busy) {
        locks.clear();
      } else if (all) {
        DWORD abandonedIndex = INFINITE;
        for (auto& e : entries)
          if (e.state->writable && Take(*e.state, me, e.object) && abandonedIndex == INFINITE) abandonedIndex = e.index;
        return abandonedIndex == INFINITE ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandonedIndex;
      }
    } else {
      for (auto& e : entries) {
        if (!e.state->writable) {
          if (CanTakeReadOnly(*e.state)) return WAIT_OBJECT_0 + e.index;
          continue;
        }
        StateLock lock(*e.state, lockBy(*e.state));
        if (!lock.Held()) {
          busy = true;
          continue;
        }
        if (CanTake(*e.state, me)) {
          bool abandoned = Take(*e.state, me, e.object);
          return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + e.index;
        }
      }
    }
    bool changed = false;
    for (auto& e : entries) changed |= CheckOwnerAlive(*e.state, me, e.object, lockBy(*e.state));
    // An abandoned mutex is looked at again at once, even at the deadline; but a shared state
    // that another process keeps "abandoning" cannot hold the wait past it.
    if (changed && (MonotonicNs() < deadline || ++lateChanges <= 4)) continue;
    std::uint64_t const now = MonotonicNs();
    if (ms == 0 || now >= deadline) return WAIT_TIMEOUT;
    if (alert) {
      words.push_back(alert);
      expected.push_back(alertSeen);
    }
    // After a time-out the loop takes one last look, so a signal at the very end is not missed.
    std::uint64_t const until = busy && deadline - now > kBusySliceNs ? now + kBusySliceNs : deadline;
    FutexWaitAny(words.data(), expected.data(), static_cast<int>(words.size()), until);
  }
}

DWORD WaitHandles(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms, bool alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<WaitEntry> entries;
  for (DWORD i = 0; i < count; ++i) {
    auto object = ReferenceHandle(handles[i], SYNCHRONIZE);
    if (!object) return WAIT_FAILED;
    SyncState* s = object->Sync();
    if (!s) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (waitAll)
      for (auto const& e : entries)
        if (e.state == s) {  // the same object twice cannot be taken "together"
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
    entries.push_back(WaitEntry{std::move(object), s, i});
  }
  return WaitObjects(entries, waitAll, ms, alertable);
}

}  // namespace
}  // namespace kernel

using kernel::ObjectType;
using kernel::SyncKind;

HANDLE CreateEvent(const ObjectSecurity* security, bool manualReset, bool initialState, const std::string& name) {
  return kernel::MakeObject(ObjectType::Event, SyncKind::Event, initialState ? 1 : 0, manualReset ? 1 : 0,
                            security, name);
}

HANDLE OpenEvent(ACCESS_MASK desiredAccess, bool, const std::string& name) {
  return kernel::OpenObject(ObjectType::Event, desiredAccess, name);
}

namespace {
// Whether the lock for a change was had; else the last error says why. A shared state whose
// lock another process keeps fails the call rather than hang it.
bool LockedForChange(const kernel::SyncState& s, const kernel::StateLock& lock) {
  if (!s.writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!lock.Held()) {
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  return true;
}

bool ChangeEvent(HANDLE event, std::int32_t count) {
  auto object = kernel::ReferenceHandle(event, EVENT_MODIFY_STATE, ObjectType::Event);
  if (!object) return false;
  kernel::SyncState& s = *object->Sync();
  kernel::StateLock lock(s, kernel::OperationDeadline(s));
  if (!LockedForChange(s, lock)) return false;
  s.live->count.store(count, std::memory_order_relaxed);
  if (count) kernel::Publish(s);
  return true;
}
}  // namespace

bool SetEvent(HANDLE event) { return ChangeEvent(event, 1); }
bool ResetEvent(HANDLE event) { return ChangeEvent(event, 0); }

HANDLE CreateSemaphore(const ObjectSecurity* security, LONG initialCount, LONG maximumCount, const std::string& name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return kernel::MakeObject(ObjectType::Semaphore, SyncKind::Semaphore, initialCount, maximumCount, security, name);
}

HANDLE OpenSemaphore(ACCESS_MASK desiredAccess, bool, const std::string& name) {
  return kernel::OpenObject(ObjectType::Semaphore, desiredAccess, name);
}

bool ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  auto object = kernel::ReferenceHandle(semaphore, SEMAPHORE_MODIFY_STATE, ObjectType::Semaphore);
  if (!object) return false;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  kernel::SyncState& s = *object->Sync();
  kernel::StateLock lock(s, kernel::OperationDeadline(s));
  if (!LockedForChange(s, lock)) return false;
  std::int32_t const count = s.live->count.load(std::memory_order_relaxed);
  if (count < 0 || count > s.maximum || releaseCount > s.maximum - count) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return false;
  }
  if (previousCount) *previousCount = count;
  s.live->count.store(count + releaseCount, std::memory_order_relaxed);
  kernel::Publish(s);
  return true;
}

// The initial owner only applies to a new mutex: one that existed is opened, not taken.
HANDLE CreateMutex(const ObjectSecurity* security, bool initialOwner, const std::string& name) {
  return kernel::MakeObject(ObjectType::Mutex, SyncKind::Mutex, initialOwner ? 1 : 0, 0, security, name);
}

HANDLE OpenMutex(ACCESS_MASK desiredAccess, bool, const std::string& name) {
  return kernel::OpenObject(ObjectType::Mutex, desiredAccess, name);
}

bool ReleaseMutex(HANDLE mutex) {
  auto object = kernel::ReferenceHandle(mutex, 0, ObjectType::Mutex);
  if (!object) return false;
  kernel::SyncState& s = *object->Sync();
  const kernel::ThreadIdentity& me = kernel::Me();
  bool freed = false;
  {
    kernel::StateLock lock(s, kernel::OperationDeadline(s));
    if (!LockedForChange(s, lock)) return false;
    kernel::LiveState& l = *s.live;
    std::int32_t const count = l.count.load(std::memory_order_relaxed);
    if (count <= 0 || !kernel::IsOwner(l, me)) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    l.count.store(count - 1, std::memory_order_relaxed);
    if (count == 1) {
      l.ownerPid.store(0, std::memory_order_relaxed);
      l.ownerTid.store(0, std::memory_order_relaxed);
      l.ownerStart.store(0, std::memory_order_relaxed);
      freed = true;
      kernel::Publish(s);
    }
  }
  if (freed) kernel::ForgetOwnedMutex(object.get());
  return true;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return kernel::WaitHandles(1, &handle, false, milliseconds, false);
}
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, bool alertable) {
  return kernel::WaitHandles(1, &handle, false, milliseconds, alertable);
}
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  return kernel::WaitHandles(count, handles, waitAll, milliseconds, false);
}

DWORD SleepEx(DWORD milliseconds, bool alertable) {
  if (milliseconds == 0 && !alertable) {
    sched_yield();
    return 0;
  }
  const std::uint64_t deadline =
      milliseconds == INFINITE ? UINT64_MAX : kernel::MonotonicNs() + std::uint64_t(milliseconds) * 1000000ULL;
  if (!alertable) {
    for (;;) {
      std::uint64_t left = deadline == UINT64_MAX ? 3600ULL * 1000000000ULL : deadline - std::min(deadline, kernel::MonotonicNs());
      if (left == 0) return 0;
      timespec ts{static_cast<time_t>(left / 1000000000ULL), static_cast<long>(left % 1000000000ULL)};
      nanosleep(&ts, nullptr);
    }
  }
  std::atomic<std::uint32_t>* alert = kernel::CurrentAlertWord();
  for (;;) {
    std::uint32_t seen = alert->load(std::memory_order_seq_cst);
    if (kernel::RunQueuedCalls()) return WAIT_IO_COMPLETION;
    if (milliseconds == 0 || kernel::MonotonicNs() >= deadline) return 0;
    kernel::FutexWaitAny(&alert, &seen, 1, deadline);
  }
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, false); }

}  // namespace win
