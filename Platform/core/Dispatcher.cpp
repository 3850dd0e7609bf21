// Main-thread dispatcher: shared logic on std threads.
#include "Platform/core/Dispatcher.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace win {

namespace {

struct Job {
  std::function<void()> fn;
  bool done = false;
  std::exception_ptr error;
  bool waited = false;
};

struct State {
  std::mutex mutex;
  std::condition_variable workArrived;
  std::condition_variable jobDone;
  std::deque<std::shared_ptr<Job>> queue;
  std::thread::id mainThread;
  bool mainSet = false;
  std::function<void()> wake;
};

State& S() {
  static State* s = new State();  // lives for the process; threads may outlive statics
  return *s;
}

void Enqueue(const std::shared_ptr<Job>& job) {
  std::function<void()> wake;
  {
    std::lock_guard lock(S().mutex);
    S().queue.push_back(job);
    wake = S().wake;
  }
  S().workArrived.notify_all();
  if (wake) wake();
}

}  // namespace

void MainThreadDispatcher::SetMainThread() {
  std::lock_guard lock(S().mutex);
  S().mainThread = std::this_thread::get_id();
  S().mainSet = true;
}

bool MainThreadDispatcher::IsMainThread() {
  std::lock_guard lock(S().mutex);
  return S().mainSet && S().mainThread == std::this_thread::get_id();
}

void MainThreadDispatcher::Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  auto job = std::make_shared<Job>();
  job->fn = fn;
  job->waited = true;
  Enqueue(job);
  std::unique_lock lock(S().mutex);
  S().jobDone.wait(lock, [&] { return job->done; });
  if (job->error) std::rethrow_exception(job->error);
}

void MainThreadDispatcher::Queue(std::function<void()> fn) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  Enqueue(job);
}

std::size_t MainThreadDispatcher::Pump() {
  std::size_t pending;
  {
    std::lock_guard lock(S().mutex);
    pending = S().queue.size();
  }
  // One job at a time, so work queued behind a job that throws stays queued for the next pump.
  std::size_t ran = 0;
  while (ran < pending) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(S().mutex);
      if (S().queue.empty()) break;
      job = S().queue.front();
      S().queue.pop_front();
    }
    ++ran;
    try {
      job->fn();
    } catch (...) {
      if (!job->waited) throw;
      job->error = std::current_exception();
    }
    {
      std::lock_guard lock(S().mutex);
      job->done = true;
    }
    S().jobDone.notify_all();
  }
  return ran;
}

std::size_t MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(S().mutex);
    S().workArrived.wait_for(lock, timeout, [] { return !S().queue.empty(); });
  }
  return Pump();
}

void MainThreadDispatcher::SetWakeUp(std::function<void()> wake) {
  std::lock_guard lock(S().mutex);
  S().wake = std::move(wake);
}

}  // namespace win
