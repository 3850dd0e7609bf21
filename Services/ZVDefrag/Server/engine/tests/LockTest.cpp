// The recursive reader/writer lock with several threads: re-entry, upgrade, downgrade and
// writer precedence. Run under ThreadSanitizer with the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "Services/ZVDefrag/Server/engine/ThreadCritical.h"

using namespace zvdefrag;
using namespace std::chrono_literals;

namespace {

// Waits until a condition holds (true) or a generous time has passed (false).
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// True when a flag stays clear for a while: the thread that would set it is blocked.
bool StaysClear(const std::atomic<bool>& flag) {
  std::this_thread::sleep_for(80ms);
  return !flag.load();
}

TEST(Lock, ReentryCountsAThreadOnce) {
  CThreadCritical lock;
  lock.LockShared();
  lock.LockShared();
  lock.LockShared();
  EXPECT_EQ(lock.Inspect().readers, 1u);
  lock.UnlockShared();
  lock.UnlockShared();
  EXPECT_EQ(lock.Inspect().readers, 1u);
  lock.UnlockShared();
  auto s = lock.Inspect();
  EXPECT_EQ(s.readers, 0u);
  EXPECT_EQ(s.threads, 0u) << "the entry goes with the last hold";

  // Shared inside exclusive changes no count and keeps the entry.
  lock.LockExclusive();
  lock.LockExclusive();
  lock.LockShared();
  lock.UnlockShared();
  s = lock.Inspect();
  EXPECT_EQ(s.readers, 0u);
  EXPECT_EQ(s.writers, 1u);
  EXPECT_EQ(s.threads, 1u);
  lock.UnlockExclusive();
  lock.UnlockExclusive();
  s = lock.Inspect();
  EXPECT_EQ(s.writers, 0u);
  EXPECT_EQ(s.threads, 0u);
}

// Each thread's holds are its own whichever thread lets go first: the first reader to leave
// takes its entry out from among the others', which keep their counts of re-entry.
TEST(Lock, ReadersLeavingInAnyOrderKeepTheOthersHolds) {
  CThreadCritical lock;
  constexpr int kReaders = 3;
  std::atomic<int> in{0}, turn{0}, done{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      lock.LockShared();
      lock.LockShared();
      ++in;
      // Reader i lets go wholly on its turn, in order of start: each leaves from the front of
      // the threads that hold.
      while (turn.load() <= i) std::this_thread::sleep_for(1ms);
      lock.UnlockShared();
      lock.UnlockShared();
      ++done;
    });
  ASSERT_TRUE(Eventually([&] { return in == kReaders; }));
  for (int left = 1; left <= kReaders; ++left) {
    turn = left;
    ASSERT_TRUE(Eventually([&] { return done == left; }));
    auto s = lock.Inspect();
    EXPECT_EQ(s.readers, static_cast<std::uint64_t>(kReaders - left)) << "the others each hold it twice over";
    EXPECT_EQ(s.threads, static_cast<std::size_t>(kReaders - left));
  }
  for (auto& t : readers) t.join();
  lock.LockExclusive();
  EXPECT_EQ(lock.Inspect().writers, 1u);
  lock.UnlockExclusive();
  EXPECT_EQ(lock.Inspect().threads, 0u);
}

TEST(Lock, UpgradeAndDowngradeKeepOtherWritersWaiting) {
  CThreadCritical lock;
  lock.LockShared();
  lock.LockExclusive();  // upgrade: no other reader, at once
  EXPECT_EQ(lock.Inspect().readers, 0u);
  EXPECT_EQ(lock.Inspect().writers, 1u);

  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lock.LockExclusive();
    writerIn = true;
    lock.UnlockExclusive();
  });
  ASSERT_TRUE(Eventually([&] { return lock.Inspect().writers == 2; }));
  lock.UnlockExclusive();  // downgrade
  auto s = lock.Inspect();
  EXPECT_EQ(s.readers, 1u) << "a reader again";
  EXPECT_EQ(s.writers, 1u) << "only the waiting writer";
  EXPECT_TRUE(StaysClear(writerIn)) << "the writer waits for the shared hold too";
  lock.UnlockShared();
  writer.join();
  EXPECT_TRUE(writerIn);
  s = lock.Inspect();
  EXPECT_FALSE(s.readerEvent);
  EXPECT_FALSE(s.writerEvent);
  EXPECT_EQ(s.threads, 0u);
}

TEST(Lock, WriterPrecedence) {
  CThreadCritical lock;
  std::atomic<int> step{0};
  std::atomic<bool> release1{false}, release2{false}, writerIn{false}, thirdIn{false}, writerDone{false};
  auto reader = [&](std::atomic<bool>& release) {
    lock.LockShared();
    ++step;
    while (!release) std::this_thread::sleep_for(1ms);
    lock.UnlockShared();
  };
  std::thread r1(reader, std::ref(release1)), r2(reader, std::ref(release2));
  ASSERT_TRUE(Eventually([&] { return step == 2; }));
  std::thread w([&] {
    lock.LockExclusive();
    writerIn = true;
    std::this_thread::sleep_for(30ms);
    writerDone = true;
    lock.UnlockExclusive();
  });
  ASSERT_TRUE(Eventually([&] { return lock.Inspect().writers == 1; }));
  // A newcomer cannot take the lock shared while a writer waits, though readers hold it.
  std::thread r3([&] {
    lock.LockShared();
    thirdIn = true;
    EXPECT_TRUE(writerDone.load()) << "the third reader got in only after the writer";
    lock.UnlockShared();
  });
  ASSERT_TRUE(Eventually([&] { return lock.Inspect().waitingReaders == 1; }));
  EXPECT_TRUE(lock.Inspect().readerEvent);
  release1 = true;
  r1.join();
  EXPECT_TRUE(StaysClear(writerIn)) << "one reader still holds it";
  release2 = true;
  r2.join();
  w.join();
  r3.join();
  EXPECT_TRUE(thirdIn);
  auto s = lock.Inspect();
  EXPECT_FALSE(s.readerEvent);
  EXPECT_FALSE(s.writerEvent);
  EXPECT_EQ(s.readers + s.writers + s.waitingReaders, 0u);
}

TEST(Lock, BlockedReadersAllRunWhenTheLastWriterLeaves) {
  CThreadCritical lock;
  lock.LockExclusive();
  std::atomic<int> inside{0}, maxInside{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      lock.LockShared();
      int n = ++inside;
      for (int m = maxInside; n > m && !maxInside.compare_exchange_weak(m, n);) {
      }
      while (!go) std::this_thread::sleep_for(1ms);
      --inside;
      lock.UnlockShared();
    });
  ASSERT_TRUE(Eventually([&] { return lock.Inspect().waitingReaders == 4; }));
  lock.UnlockExclusive();
  ASSERT_TRUE(Eventually([&] { return inside == 4; })) << "all of them at once";
  go = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(maxInside, 4);
  EXPECT_FALSE(lock.Inspect().readerEvent);
}

TEST(Lock, TwoUpgradersDoNotDeadlock) {
  CThreadCritical lock;
  std::atomic<int> shared{0};
  std::atomic<int> order{0};
  int firstDone = 0, secondDone = 0;
  auto upgrader = [&](int& done) {
    lock.LockShared();
    ++shared;
    while (shared < 2) std::this_thread::sleep_for(1ms);
    lock.LockExclusive();
    done = ++order;
    lock.UnlockExclusive();
    lock.UnlockShared();
  };
  std::thread a(upgrader, std::ref(firstDone)), b(upgrader, std::ref(secondDone));
  a.join();
  b.join();
  EXPECT_EQ(firstDone + secondDone, 3);
  EXPECT_EQ(lock.Inspect().threads, 0u);
}

// Many threads mixing re-entry, upgrades and plain holds: an exclusive holder is alone, and
// data written under the exclusive hold is seen by readers (ThreadSanitizer checks the order).
TEST(Lock, StressKeepsExclusionAndVisibility) {
  CThreadCritical lock;
  std::atomic<int> readersInside{0}, writersInside{0};
  std::atomic<bool> broken{false};
  long long counter = 0;
  auto exclusiveWork = [&] {
    if (++writersInside != 1 || readersInside != 0) broken = true;
    ++counter;
    --writersInside;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 1500; ++i) {
        switch (rng() % 4) {
          case 0:
            lock.LockShared();
            lock.LockShared();
            ++readersInside;
            if (writersInside != 0 || counter < 0) broken = true;
            --readersInside;
            lock.UnlockShared();
            lock.UnlockShared();
            break;
          case 1:
            lock.LockExclusive();
            lock.LockExclusive();
            exclusiveWork();
            lock.UnlockExclusive();
            lock.UnlockExclusive();
            break;
          case 2:
            lock.LockShared();
            lock.LockExclusive();
            exclusiveWork();
            lock.UnlockExclusive();
            lock.UnlockShared();
            break;
          default:
            lock.LockExclusive();
            lock.LockShared();
            exclusiveWork();
            lock.UnlockShared();
            lock.UnlockExclusive();
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken);
  EXPECT_GT(counter, 0);
  auto s = lock.Inspect();
  EXPECT_EQ(s.readers + s.writers + s.waitingReaders + s.threads, 0u);
  EXPECT_FALSE(s.readerEvent || s.writerEvent);
}

}  // namespace
