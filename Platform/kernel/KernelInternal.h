#pragma once
// Internals of the kernel objects, shared by the kernel's sources and Platform/process.
// Not part of the machine's API: host types are allowed here and nowhere in the public headers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/kernel/Handles.h"

namespace win::kernel {

enum class SyncKind : std::uint32_t { Event = 1, Semaphore = 2, Mutex = 3, Signal = 4 };

// The part of a waitable object's state that changes. It lives in private memory for unnamed
// objects and in the object's shared memory for named ones, so its layout is fixed and it holds
// no pointers. Where other accounts may write it, any bytes may be found here: nothing read from
// it is trusted to bound a loop, an index or an arithmetic step, and no lock in it can hold a
// waiter past its deadline.
// `seq` is the futex word every waiter sleeps on: each change that may satisfy a waiter bumps
// it and wakes the sleepers, so a wait on several objects sleeps on several words at once.
// `lock` is a small futex lock held for a few instructions: 0 when free, else the holder's
// thread id (with kLockContended set when somebody sleeps on it). A holder that died is found
// by its thread id and the lock is taken over, so a killed process never wedges it.
struct alignas(64) LiveState {
  std::atomic<std::uint32_t> seq{0};
  std::atomic<std::uint32_t> waiters{0};
  std::atomic<std::uint32_t> lock{0};
  std::atomic<std::int32_t> count{0};  // event: 1 signalled; semaphore: count; mutex: recursion depth
  std::atomic<std::uint32_t> ownerPid{0};
  std::atomic<std::uint32_t> ownerTid{0};
  std::atomic<std::uint32_t> abandoned{0};
  std::atomic<std::uint64_t> ownerStart{0};  // start time of the owner's process (guards pid reuse)
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// A waitable object as this process sees it: what never changes after creation is kept here, in
// private memory (for a named object it comes from the creator's header, which only the
// creator's account writes), and `live` points at the part that changes.
struct SyncState {
  SyncKind kind = SyncKind::Event;
  std::int32_t maximum = 0;    // semaphore: maximum count; event: 1 for manual reset
  std::uint64_t orderKey = 0;  // lock order for waits on several objects
  bool shared = false;         // the live part is in memory other processes map
  bool writable = true;        // this process may change the live part
  LiveState* live = &own;
  LiveState own;               // the live part of an unnamed object
};

void InitSyncState(SyncState& state, SyncKind kind, std::int32_t count, std::int32_t maximum,
                   std::uint64_t orderKey);

// How long an operation with no deadline of its own (SetEvent, ReleaseMutex, ...) tries for the
// lock of a state other processes share before it gives up with ERROR_TIMEOUT.
constexpr std::uint64_t kStateLockBoundNs = 2000000000ULL;

// Takes the state's lock, until the absolute monotonic deadline (UINT64_MAX: none) at the latest.
// Check Held(): a state shared with another process may be held by it past any deadline.
class StateLock {
 public:
  explicit StateLock(SyncState& state, std::uint64_t deadlineNs = UINT64_MAX);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  bool Held() const { return held_; }

 private:
  SyncState& state_;
  bool held_ = false;
};
// The deadline for an operation with none of its own on this state.
std::uint64_t OperationDeadline(const SyncState& state);

// Bumps the futex word and wakes every sleeper when there may be any. Call with the lock held.
void Publish(SyncState& state);

// Sets a Signal object (thread or process end) for good.
void SignalForever(SyncState& state);

// Who the calling thread is, for mutex ownership.
struct ThreadIdentity {
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  std::uint64_t start = 0;
};
const ThreadIdentity& Me();

// What /proc/<pid>/stat says of a process: its state letter, its CPU times and its start, all
// in clock ticks (the start counts from boot). False when there is no such process.
struct ProcStatus {
  char state = 0;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::uint64_t start = 0;
  // Neither gone nor ended and waiting to be reaped.
  bool Running() const { return start != 0 && state != 'Z' && state != 'X'; }
};
bool ReadProcStatus(std::uint32_t pid, ProcStatus& status);

// Start time of a process in clock ticks since boot (the 22nd field of /proc/<pid>/stat),
// or 0 when there is no such process (an ended process not yet reaped still has one).
std::uint64_t ProcessStartTime(std::uint32_t pid);
// Whether that process still runs (neither gone nor ended and waiting to be reaped).
bool ProcessAlive(std::uint32_t pid, std::uint64_t start);

// Waitable objects that keep a state of their own (threads, processes).
class SignalObject : public KernelObject {
 public:
  SignalObject();
  SyncState* Sync() override { return &state_; }
  SyncState& State() { return state_; }

 private:
  SyncState state_;
};

// Base of process objects (Platform/process); the kernel only needs to know whose they are.
class ProcessObjectBase : public SignalObject {
 public:
  ObjectType Type() const override { return ObjectType::Process; }
  virtual std::uint32_t Pid() const = 0;
};

// What the pseudo handles stand for.
std::shared_ptr<KernelObject> CurrentProcessObject();
std::shared_ptr<KernelObject> CurrentThreadObject();

// Registers `object` as owned by the calling thread, so its end abandons it (mutexes).
void NoteOwnedMutex(const std::shared_ptr<KernelObject>& object);
void ForgetOwnedMutex(const KernelObject* object);

// Marks a mutex abandoned when its owner matches the given thread or process; returns whether
// it did. A tid of 0 means any thread of the process.
bool AbandonIfOwnedBy(SyncState& state, std::uint32_t pid, std::uint64_t start, std::uint32_t tid);

// The process-wide monitor thread: calls `onExit` once the process (pid, start) has ended. The
// call comes from the monitor thread, or at once from the calling thread when the process is
// already gone. `key` makes a second watch of the same thing a no-op while the first is pending.
void WatchProcessExit(std::uint32_t pid, std::uint64_t start, const void* key,
                      std::function<void()> onExit);

// The calling thread's alert word and queued calls, for alertable waits.
std::atomic<std::uint32_t>* CurrentAlertWord();
bool RunQueuedCalls();  // true when at least one ran

// Futex helpers (host).
// Waits until one of the words differs from its expected value, it is woken, or the absolute
// monotonic deadline (nanoseconds; UINT64_MAX = none) passes. Returns false on time-out.
bool FutexWaitAny(std::atomic<std::uint32_t>* const* words, const std::uint32_t* expected, int count,
                  std::uint64_t deadlineNs);
void FutexWakeAll(std::atomic<std::uint32_t>* word);
std::uint64_t MonotonicNs();

}  // namespace win::kernel
