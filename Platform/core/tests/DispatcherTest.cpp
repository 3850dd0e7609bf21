#include <atomic>
#include <stdexcept>
#include <thread>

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
