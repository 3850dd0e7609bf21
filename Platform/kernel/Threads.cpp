// Host: threads (pthreads), their priorities (nice values and SCHED_IDLE) and queued calls.
#include "Platform/kernel/Threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/kernel/KernelInternal.h"
#include "Platform/kernel/Synch.h"

namespace win {

namespace kernel {
namespace {

constexpr ACCESS_MASK THREAD_SET_CONTEXT = 0x0010;

class ThreadObject final : public SignalObject {
 public:
  ObjectType Type() const override { return ObjectType::Thread; }

  std::atomic<std::uint32_t> tid{0};
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};

  std::mutex gateMutex;
  std::condition_variable gate;
  int suspendCount = 0;

  std::mutex apcMutex;
  std::deque<std::pair<PAPCFUNC, std::uintptr_t>> apcs;
  std::atomic<std::uint32_t> alertWord{0};
};

// The calling thread's object and the mutexes it owns. Its end abandons what it still owns and,
// for threads the machine did not start, signals the thread object.
struct CurrentThreadSlot {
  std::shared_ptr<ThreadObject> object;
  std::vector<std::shared_ptr<KernelObject>> owned;
  bool startedByMachine = false;

  void AbandonOwned() {
    auto owned_ = std::move(owned);
    owned.clear();
    const ThreadIdentity& me = Me();
    for (auto& o : owned_)
      if (SyncState* s = o->Sync()) AbandonIfOwnedBy(*s, me.pid, me.start, me.tid);
  }

  ~CurrentThreadSlot() {
    AbandonOwned();
    if (object && !startedByMachine) SignalForever(object->State());
  }
};

thread_local CurrentThreadSlot t_current;

ThreadObject& CurrentThreadRef() {
  if (!t_current.object) {
    t_current.object = std::make_shared<ThreadObject>();
    t_current.object->tid = Me().tid;
  }
  return *t_current.object;
}

// Applies a Windows priority to a host thread; false when the host refused. With
// ZELVO_HOST_THREAD_PRIORITIES=off the priority is kept for GetThreadPriority but the host's
// scheduling is left alone: the test suite sets it, because a thread under the host's idle
// scheduling gets next to no processor on a machine busy with other tests, and the suite would
// wait on it for minutes.
bool ApplyPriority(std::uint32_t tid, int priority) {
  if (const char* v = std::getenv("ZELVO_HOST_THREAD_PRIORITIES"); v && std::strcmp(v, "off") == 0) return true;
  sched_param param{};
  if (priority == THREAD_PRIORITY_IDLE) return sched_setscheduler(static_cast<pid_t>(tid), SCHED_IDLE, &param) == 0;
  int nice = 0;
  switch (priority) {
    case THREAD_PRIORITY_LOWEST: nice = 10; break;
    case THREAD_PRIORITY_BELOW_NORMAL: nice = 5; break;
    case THREAD_PRIORITY_ABOVE_NORMAL: nice = -5; break;
    case THREAD_PRIORITY_HIGHEST: nice = -10; break;
    case THREAD_PRIORITY_TIME_CRITICAL: nice = -15; break;
    default: nice = 0; break;
  }
  bool ok = sched_setscheduler(static_cast<pid_t>(tid), SCHED_OTHER, &param) == 0;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 && ok;
}

bool ValidPriority(int p) {
  return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL || (p >= -2 && p <= 2);
}

struct StartBlock {
  std::shared_ptr<ThreadObject> object;
  LPTHREAD_START_ROUTINE routine;
  void* parameter;
  std::mutex mutex;
  std::condition_variable started;
  bool tidKnown = false;
};

void* ThreadMain(void* arg) {
  std::shared_ptr<ThreadObject> object;
  LPTHREAD_START_ROUTINE routine;
  void* parameter;
  {
    auto* block = static_cast<StartBlock*>(arg);
    object = block->object;
    routine = std::move(block->routine);
    parameter = block->parameter;
    object->tid = Me().tid;
    std::lock_guard lock(block->mutex);
    block->tidKnown = true;
    block->started.notify_one();  // the creator frees the block once it has seen this
  }
  t_current.object = object;
  t_current.startedByMachine = true;
  {
    std::unique_lock lock(object->gateMutex);
    object->gate.wait(lock, [&] { return object->suspendCount == 0; });
  }
  int wanted = object->priority.load();
  if (wanted != THREAD_PRIORITY_NORMAL) ApplyPriority(object->tid, wanted);
  DWORD code = routine ? routine(parameter) : 0;
  object->exitCode = code;
  t_current.AbandonOwned();
  SignalForever(object->State());
  return nullptr;
}

std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE h, ACCESS_MASK needed) {
  return std::static_pointer_cast<ThreadObject>(ReferenceHandle(h, needed, ObjectType::Thread));
}

}  // namespace

std::shared_ptr<KernelObject> CurrentThreadObject() {
  CurrentThreadRef();
  return t_current.object;
}

void NoteOwnedMutex(const std::shared_ptr<KernelObject>& object) {
  auto& owned = t_current.owned;
  if (std::find(owned.begin(), owned.end(), object) == owned.end()) owned.push_back(object);
}

void ForgetOwnedMutex(const KernelObject* object) {
  auto& owned = t_current.owned;
  owned.erase(std::remove_if(owned.begin(), owned.end(), [&](auto const& o) { return o.get() == object; }),
              owned.end());
}

std::atomic<std::uint32_t>* CurrentAlertWord() { return &CurrentThreadRef().alertWord; }

bool RunQueuedCalls() {
  ThreadObject& self = CurrentThreadRef();
  bool ran = false;
  for (;;) {
    std::pair<PAPCFUNC, std::uintptr_t> call;
    {
      std::lock_guard lock(self.apcMutex);
      if (self.apcs.empty()) break;
      call = std::move(self.apcs.front());
      self.apcs.pop_front();
    }
    if (call.first) call.first(call.second);
    ran = true;
  }
  return ran;
}

}  // namespace kernel

HANDLE CreateThread(const void* /*securityAttributes*/, std::size_t stackSize,
                    LPTHREAD_START_ROUTINE startAddress, void* parameter, DWORD creationFlags,
                    DWORD* threadId) {
  auto object = std::make_shared<kernel::ThreadObject>();
  object->suspendCount = (creationFlags & CREATE_SUSPENDED) ? 1 : 0;
  kernel::StartBlock block;
  block.object = object;
  block.routine = std::move(startAddress);
  block.parameter = parameter;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) pthread_attr_setstacksize(&attr, std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN));
  pthread_t thread;
  int r = pthread_create(&thread, &attr, kernel::ThreadMain, &block);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    SetLastErrorFromErrno(r);
    return nullptr;
  }
  {
    std::unique_lock lock(block.mutex);
    block.started.wait(lock, [&] { return block.tidKnown; });
  }
  if (threadId) *threadId = object->tid;
  SetLastError(ERROR_SUCCESS);
  return kernel::InsertHandle(object, THREAD_ALL_ACCESS);
}

DWORD ResumeThread(HANDLE thread) {
  auto object = kernel::ThreadFromHandle(thread, THREAD_SUSPEND_RESUME);
  if (!object) return static_cast<DWORD>(-1);
  std::lock_guard lock(object->gateMutex);
  int previous = object->suspendCount;
  if (object->suspendCount > 0 && --object->suspendCount == 0) object->gate.notify_all();
  return static_cast<DWORD>(previous);
}

bool SetThreadPriority(HANDLE thread, int priority) {
  auto object = kernel::ThreadFromHandle(thread, THREAD_SET_INFORMATION);
  if (!object) return false;
  if (!kernel::ValidPriority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  object->priority = priority;
  bool running;
  {
    std::lock_guard lock(object->gateMutex);
    running = object->suspendCount == 0;
  }
  // A suspended thread applies it itself when it starts. The host may refuse a raise (or a
  // return from a lowered nice value) to an unprivileged process; the thread then keeps what
  // it has, which Windows programs cannot tell apart from a busy machine.
  if (running && object->exitCode == STILL_ACTIVE) kernel::ApplyPriority(object->tid, priority);
  return true;
}

int GetThreadPriority(HANDLE thread) {
  auto object = kernel::ThreadFromHandle(thread, THREAD_QUERY_INFORMATION);
  return object ? object->priority.load() : THREAD_PRIORITY_ERROR_RETURN;
}

bool GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  auto object = kernel::ThreadFromHandle(thread, THREAD_QUERY_INFORMATION);
  if (!object) return false;
  if (exitCode) *exitCode = object->exitCode;
  return true;
}

DWORD GetThreadId(HANDLE thread) {
  auto object = kernel::ThreadFromHandle(thread, THREAD_QUERY_INFORMATION);
  return object ? object->tid.load() : 0;
}

bool QueueUserAPC(PAPCFUNC function, HANDLE thread, std::uintptr_t data) {
  auto object = kernel::ThreadFromHandle(thread, kernel::THREAD_SET_CONTEXT);
  if (!object) return false;
  {
    std::lock_guard lock(object->apcMutex);
    object->apcs.emplace_back(std::move(function), data);
  }
  object->alertWord.fetch_add(1);
  kernel::FutexWakeAll(&object->alertWord);
  return true;
}

}  // namespace win
