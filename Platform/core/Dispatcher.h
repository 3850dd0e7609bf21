#pragma once
// The main-thread dispatcher: a synchronous hand-over from any thread to the main thread.
//
// A program's event loop (or a test) calls Pump() on the main thread; Synchronize() from any
// other thread blocks until its function has run there, and passes back any exception it threw.
// As with any synchronous hand-over, the main thread must not block waiting for a thread that
// is inside Synchronize().
#include <chrono>
#include <functional>

namespace win {

class MainThreadDispatcher {
 public:
  // Marks the calling thread as the main thread (the first thread to call it, or the test's).
  static void SetMainThread();
  static bool IsMainThread();

  // Runs `fn` on the main thread and waits for it. Called on the main thread, it runs at once.
  static void Synchronize(const std::function<void()>& fn);

  // Queues `fn` for the main thread without waiting.
  static void Queue(std::function<void()> fn);

  // Runs everything queued so far; returns how many ran. Main thread only.
  static std::size_t Pump();

  // Waits up to `timeout` for work, then pumps. Main thread only.
  static std::size_t WaitAndPump(std::chrono::milliseconds timeout);

  // Called (from any thread) whenever work is queued, so an event loop can wake and pump.
  static void SetWakeUp(std::function<void()> wake);
};

}  // namespace win
