#include "Services/ProgramStatisticsSvc/ReadWriteLock.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zvprogst {
namespace {

using namespace std::chrono_literals;

// True when `f` has not finished after a short while (it is blocked).
bool StillBlocked(std::future<void>& f) { return f.wait_for(100ms) == std::future_status::timeout; }
// True when `f` finishes, however loaded the machine is.
bool Finishes(std::future<void>& f) { return f.wait_for(30s) == std::future_status::ready; }

TEST(ReadWriteLock, NestedWriteAndReadInAnyOrderLeaveTheLockFree) {
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}};
  for (const auto& order : orders) {
    CReadWriteLock lock;
    lock.LockWrite();
    lock.LockWrite();
    lock.LockRead();
    for (int step : order) {
      if (step == 2)
        lock.UnlockRead();
      else
        lock.UnlockWrite();
    }
    auto other = std::async(std::launch::async, [&] {
      lock.LockWrite();
      lock.UnlockWrite();
    });
    EXPECT_TRUE(Finishes(other));
  }
}

TEST(ReadWriteLock, WaitingWriterHoldsBackNewReaders) {
  CReadWriteLock lock;
  std::vector<std::string> order;
  std::mutex orderMutex;
  auto note = [&](const char* s) {
    std::lock_guard g(orderMutex);
    order.push_back(s);
  };
  std::promise<void> release1, release2;
  std::promise<void> r1in, r2in;
  auto reader = [&](std::promise<void>& in, std::promise<void>& release) {
    lock.LockRead();
    in.set_value();
    release.get_future().wait();
    lock.UnlockRead();
  };
  std::thread t1(reader, std::ref(r1in), std::ref(release1));
  std::thread t2(reader, std::ref(r2in), std::ref(release2));
  r1in.get_future().wait();
  r2in.get_future().wait();

  auto writer = std::async(std::launch::async, [&] {
    lock.LockWrite();
    note("writer");
    std::this_thread::sleep_for(50ms);
    lock.UnlockWrite();
  });
  EXPECT_TRUE(StillBlocked(writer));
  auto third = std::async(std::launch::async, [&] {
    lock.LockRead();
    note("reader3");
    lock.UnlockRead();
  });
  EXPECT_TRUE(StillBlocked(third));

  release1.set_value();
  EXPECT_TRUE(StillBlocked(writer));
  release2.set_value();
  writer.get();
  third.get();
  t1.join();
  t2.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader3"}));
}

TEST(ReadWriteLock, ReaderUpgradesOnceOtherReadersLeave) {
  CReadWriteLock lock;
  std::promise<void> otherIn, releaseOther;
  std::thread other([&] {
    lock.LockRead();
    otherIn.set_value();
    releaseOther.get_future().wait();
    lock.UnlockRead();
  });
  otherIn.get_future().wait();

  std::atomic<bool> upgraded{false};
  auto holder = std::async(std::launch::async, [&] {
    lock.LockRead();
    lock.LockWrite();  // waits for `other` to leave
    upgraded = true;
    lock.UnlockWrite();
    lock.UnlockRead();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(upgraded);
  releaseOther.set_value();
  holder.get();
  EXPECT_TRUE(upgraded);
  other.join();
  auto writer = std::async(std::launch::async, [&] {
    lock.LockWrite();
    lock.UnlockWrite();
  });
  EXPECT_TRUE(Finishes(writer));
}

}  // namespace
}  // namespace zvprogst
