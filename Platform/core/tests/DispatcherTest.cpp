#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/core/Dispatcher.h"

using namespace win;

TEST(Dispatcher, SynchronizeRunsOnTheMainThreadAndWaits) {
  MainThreadDispatcher::SetMainThread();
  auto mainId = std::this_thread::get_id();
  std::atomic<bool> finished{false};
  std::thread::id ranOn;
  std::thread worker([&] {
    MainThreadDispatcher::Synchronize([&] { ranOn = std::this_thread::get_id(); });
    finished = true;
  });
  while (!finished) MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(50));
  worker.join();
  EXPECT_EQ(ranOn, mainId);
}

TEST(Dispatcher, ExceptionReachesTheWaitingThread) {
  MainThreadDispatcher::SetMainThread();
  std::atomic<bool> caught{false}, finished{false};
  std::thread worker([&] {
    try {
      MainThreadDispatcher::Synchronize([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
    finished = true;
  });
  while (!finished) MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(50));
  worker.join();
  EXPECT_TRUE(caught);
  int n = 0;
  MainThreadDispatcher::Synchronize([&] { ++n; });  // on the main thread it runs at once
  EXPECT_EQ(n, 1);
}

// What an event loop relies on: it is woken for each piece of queued work, and a pump runs the
// work on the main thread in the order it was queued, without the queuing thread waiting.
TEST(Dispatcher, QueuedWorkWakesTheEventLoopAndRunsInOrderOnThePump) {
  MainThreadDispatcher::SetMainThread();
  auto mainId = std::this_thread::get_id();
  std::atomic<int> wakes{0};
  MainThreadDispatcher::SetWakeUp([&] { ++wakes; });
  std::vector<int> ran;
  std::thread::id ranOn;
  std::thread worker([&] {
    MainThreadDispatcher::Queue([&] { ran.push_back(1); });
    MainThreadDispatcher::Queue([&] {
      ran.push_back(2);
      ranOn = std::this_thread::get_id();
    });
  });
  worker.join();
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(MainThreadDispatcher::Pump(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(ranOn, mainId);
  MainThreadDispatcher::SetWakeUp(nullptr);
}
