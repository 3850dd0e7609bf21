// Threads: creation, suspension, exit codes, priorities and queued calls.
#include <sched.h>

#include <atomic>

#include "Platform/core/WinError.h"
#include "Platform/kernel/Synch.h"
#include "Platform/kernel/Threads.h"
#include "Platform/kernel/tests/KernelFixture.h"

using namespace win;
using zelvo::test::KernelTest;

using ThreadTest = KernelTest;

TEST_F(ThreadTest, ThreadRunsItsRoutineAndItsHandleIsSignalledAtItsEnd) {
  std::atomic<bool> ran{false};
  int parameter = 42;
  DWORD tid = 0;
  HANDLE thread = CreateThread(nullptr, 0, [&](void* p) -> DWORD {
    ran = *static_cast<int*>(p) == 42;
    return 1237;
  }, &parameter, CREATE_SUSPENDED, &tid);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(GetThreadId(thread), tid);
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT) << "suspended until resumed";
  EXPECT_FALSE(ran);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 1237u);
  EXPECT_EQ(ResumeThread(thread), 0u);
  CloseHandle(thread);
}

TEST_F(ThreadTest, PriorityIdleRunsTheThreadUnderTheHostsIdleScheduling) {
  // The suite's environment leaves host scheduling alone; this test is about that scheduling.
  zelvo::test::ScopedEnv hostPriorities("ZELVO_HOST_THREAD_PRIORITIES", nullptr);
  std::atomic<int> policy{-1};
  HANDLE go = CreateEvent(nullptr, false, false);
  HANDLE thread = CreateThread(nullptr, 0, [&](void*) -> DWORD {
    WaitForSingleObject(go, 10000);
    policy = sched_getscheduler(0);
    return 0;
  }, nullptr, 0, nullptr);
  EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_IDLE));
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_IDLE);
  SetEvent(go);
  WaitForSingleObject(thread, 10000);
  EXPECT_EQ(policy, SCHED_IDLE);

  SetLastError(0);
  EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
  CloseHandle(thread);
  CloseHandle(go);
}

TEST_F(ThreadTest, QueuedCallsRunOnlyInAnAlertableWait) {
  HANDLE ready = CreateEvent(nullptr, false, false);
  HANDLE never = CreateEvent(nullptr, false, false);
  std::atomic<std::uintptr_t> seen{0};
  std::atomic<DWORD> plainWait{0}, alertableWait{0};
  HANDLE thread = CreateThread(nullptr, 0, [&](void*) -> DWORD {
    SetEvent(ready);
    Sleep(50);  // the call is queued meanwhile; a plain wait leaves it queued
    plainWait = WaitForSingleObject(never, 20);
    alertableWait = WaitForSingleObjectEx(never, 10000, true);
    return 0;
  }, nullptr, 0, nullptr);
  WaitForSingleObject(ready, 10000);
  EXPECT_TRUE(QueueUserAPC([&](std::uintptr_t v) { seen = v; }, thread, 77));
  WaitForSingleObject(thread, 10000);
  EXPECT_EQ(plainWait, WAIT_TIMEOUT);
  EXPECT_EQ(alertableWait, WAIT_IO_COMPLETION);
  EXPECT_EQ(seen, 77u);
  EXPECT_EQ(SleepEx(0, true), 0u);
  for (HANDLE h : {ready, never, thread}) CloseHandle(h);
}

TEST_F(ThreadTest, DuplicateOfTheCurrentThreadIsARealHandle) {
  HANDLE real = nullptr;
  std::thread worker([&] {
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &real, 0, false,
                                DUPLICATE_SAME_ACCESS));
  });
  worker.join();
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(WaitForSingleObject(real, 10000), WAIT_OBJECT_0) << "signalled when the thread ended";
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
  CloseHandle(real);
}
