// Events, semaphores, mutexes and waits, as Windows has them.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/kernel/Synch.h"
#include "Platform/kernel/Threads.h"
#include "Platform/kernel/tests/KernelFixture.h"
#include "Platform/security/Token.h"

using namespace win;
using zelvo::test::ChildRole;
using zelvo::test::KernelTest;

namespace {
constexpr DWORD kSentinel = 0xDEADBEEF;

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}
}  // namespace

using SynchTest = KernelTest;

TEST_F(SynchTest, AutoResetEventSetTwiceWakesOneWaiterOnce) {
  if (ChildRole() == "waiter") {
    HANDLE event = OpenEvent(SYNCHRONIZE, false, "Local\\zk-auto");
    HANDLE ready = OpenSemaphore(SEMAPHORE_MODIFY_STATE, false, "Local\\zk-auto-ready");
    HANDLE go = OpenEvent(SYNCHRONIZE, false, "Local\\zk-auto-go");
    ASSERT_TRUE(event && ready && go);
    // A waiter asleep in another process is woken by one SetEvent.
    ASSERT_TRUE(ReleaseSemaphore(ready, 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    // Two SetEvent calls while nobody waits leave one signal: one wait gets it, the next not.
    ASSERT_TRUE(ReleaseSemaphore(ready, 1, nullptr));
    ASSERT_EQ(WaitForSingleObject(go, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    return;
  }
  HANDLE event = CreateEvent(nullptr, false, false, "Local\\zk-auto");
  HANDLE ready = CreateSemaphore(nullptr, 0, 1, "Local\\zk-auto-ready");
  HANDLE go = CreateEvent(nullptr, true, false, "Local\\zk-auto-go");
  ASSERT_TRUE(event && ready && go);
  auto child = StartChild("waiter");
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  Sleep(100);  // let the waiter fall asleep; if it has not, the event is simply set for it
  EXPECT_TRUE(SetEvent(event));
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);  // its wait returned
  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(SetEvent(go));
  EXPECT_EQ(child.get(), 0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // consumed, clear again
  for (HANDLE h : {event, ready, go}) CloseHandle(h);
}

TEST_F(SynchTest, ManualResetEventReleasesEveryWaiterUntilReset) {
  HANDLE event = CreateEvent(nullptr, true, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (WaitForSingleObject(event, 10000) == WAIT_OBJECT_0) ++woken;
    });
  SetEvent(event);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ResetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(SynchTest, SemaphoreAtItsMaximumRefusesARelease) {
  HANDLE sem = CreateSemaphore(nullptr, 1, 1, "Local\\zk-sem");
  ASSERT_NE(sem, nullptr);
  LONG previous = -1;
  SetLastError(kSentinel);
  EXPECT_FALSE(ReleaseSemaphore(sem, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(previous, -1);  // untouched on failure
  ASSERT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseSemaphore(sem, 2, &previous));  // 0 + 2 > 1: nothing is released
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_TRUE(ReleaseSemaphore(sem, 1, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(sem, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  SetLastError(kSentinel);
  EXPECT_EQ(CreateSemaphore(nullptr, 2, 1), nullptr);  // initial above maximum
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(sem);
}

TEST_F(SynchTest, MutexIsRecursiveForItsOwnerOnly) {
  HANDLE mutex = CreateMutex(nullptr, true);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // second level
  std::thread other([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);
    SetLastError(kSentinel);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  });
  other.join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  std::thread stillHeld([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); });
  stillHeld.join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread nowFree([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
  });
  nowFree.join();
  CloseHandle(mutex);
}

TEST_F(SynchTest, MutexOfAnEndedThreadIsAbandoned) {
  HANDLE mutex = CreateMutex(nullptr, false);
  std::thread holder([&] { ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); });
  holder.join();
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // abandonment is reported once
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

TEST_F(SynchTest, MutexWhoseHolderWasKilledIsAcquiredAsAbandoned) {
  if (ChildRole() == "holder") {
    HANDLE mutex = CreateMutex(nullptr, true, "Local\\zk-abandon");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE held = OpenEvent(EVENT_MODIFY_STATE, false, "Local\\zk-abandon-held");
    // An existing mutex is opened, not taken, whatever the initial-owner flag says.
    std::thread probe([&] {
      ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
      ASSERT_TRUE(ReleaseMutex(mutex));
    });
    probe.join();
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    SetEvent(held);
    Sleep(200);  // the parent is asleep in its wait by now
    raise(SIGKILL);
  }
  HANDLE mutex = CreateMutex(nullptr, false, "Local\\zk-abandon");
  HANDLE held = CreateEvent(nullptr, true, false, "Local\\zk-abandon-held");
  auto child = StartChild("holder");
  ASSERT_EQ(WaitForSingleObject(held, 60000), WAIT_OBJECT_0);
  // The holder's death ends the wait as abandoned; a death it missed would end it by time-out.
  EXPECT_EQ(WaitForSingleObject(mutex, 60000), WAIT_ABANDONED);
  EXPECT_EQ(child.get(), 128 + SIGKILL);
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
  CloseHandle(held);
}

TEST_F(SynchTest, WaitForMultipleObjectsAnyAndAll) {
  HANDLE a = CreateEvent(nullptr, true, false);
  HANDLE b = CreateEvent(nullptr, true, true);
  HANDLE sem = CreateSemaphore(nullptr, 1, 5);
  HANDLE both[] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, true, 20), WAIT_TIMEOUT);
  SetEvent(a);
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 0), WAIT_OBJECT_0);  // the lowest index wins

  // Wait-all takes all or nothing: the semaphore keeps its count while the event is clear.
  HANDLE c = CreateEvent(nullptr, false, false);
  HANDLE semAndC[] = {sem, c};
  EXPECT_EQ(WaitForMultipleObjects(2, semAndC, true, 20), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
  ReleaseSemaphore(sem, 1, nullptr);
  std::thread setter([&] {
    Sleep(30);
    SetEvent(c);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, semAndC, true, 10000), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);

  HANDLE twice[] = {a, a};
  SetLastError(kSentinel);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, true, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, both, false, 0), WAIT_FAILED);
  HANDLE bad[] = {a, reinterpret_cast<HANDLE>(0x7770)};
  EXPECT_EQ(WaitForMultipleObjects(2, bad, false, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE h : {a, b, c, sem}) CloseHandle(h);
}

TEST_F(SynchTest, WaitOnSeveralObjectsWakesForASignalFromAnotherProcess) {
  if (ChildRole() == "signaller") {
    HANDLE second = OpenEvent(EVENT_MODIFY_STATE, false, "Local\\zk-multi-2");
    ASSERT_NE(second, nullptr);
    Sleep(100);
    ASSERT_TRUE(SetEvent(second));
    return;
  }
  HANDLE first = CreateEvent(nullptr, false, false, "Local\\zk-multi-1");
  HANDLE second = CreateEvent(nullptr, false, false, "Local\\zk-multi-2");
  HANDLE local = CreateEvent(nullptr, false, false);
  auto child = StartChild("signaller");
  HANDLE all[] = {first, local, second};
  EXPECT_EQ(WaitForMultipleObjects(3, all, false, 10000), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(child.get(), 0);
  for (HANDLE h : all) CloseHandle(h);
}

TEST_F(SynchTest, WaitTimesOutAfterItsTime) {
  HANDLE event = CreateEvent(nullptr, false, false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 60), WAIT_TIMEOUT);
  EXPECT_GE(Since(start).count(), 60);
  SetLastError(kSentinel);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7770), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SynchTest, CloseHandleClosesATokenAndNothingElse) {
  HANDLE event = CreateEvent(nullptr, true, false);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(IsTokenHandle(token));
  SetLastError(kSentinel);
  EXPECT_FALSE(CloseHandle(token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(SetEvent(event));  // the event's handle is untouched
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(SynchTest, HandleRightsAreChecked) {
  HANDLE event = CreateEvent(nullptr, false, false, "Local\\zk-rights");
  HANDLE waitOnly = OpenEvent(SYNCHRONIZE, false, "Local\\zk-rights");
  ASSERT_NE(waitOnly, nullptr);
  SetLastError(kSentinel);
  EXPECT_FALSE(SetEvent(waitOnly));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE modifyOnly = OpenEvent(EVENT_MODIFY_STATE, false, "Local\\zk-rights");
  EXPECT_EQ(WaitForSingleObject(modifyOnly, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE dup = nullptr;
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), waitOnly, GetCurrentProcess(), &dup, 0, false,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(SetEvent(dup));
  for (HANDLE h : {event, waitOnly, modifyOnly, dup}) CloseHandle(h);
}
