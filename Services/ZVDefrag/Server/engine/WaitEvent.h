#pragma once
// A small event for the engine's own waits (command completion, worker end), in place of a
// kernel event: the engine never shares these across processes or hands them to callers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zvdefrag {

class CWaitEvent {
 public:
  explicit CWaitEvent(bool manualReset = true) : manual_(manualReset) {}
  void Set() {
    std::lock_guard lock(m_);
    set_ = true;
    manual_ ? cv_.notify_all() : cv_.notify_one();
  }
  void Reset() {
    std::lock_guard lock(m_);
    set_ = false;
  }
  // True when the event was set within the time; an auto-reset event is consumed.
  bool Wait(std::uint32_t milliseconds) {
    std::unique_lock lock(m_);
    bool ok = milliseconds == 0xFFFFFFFFu ? (cv_.wait(lock, [this] { return set_; }), true)
                                          : cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return set_; });
    if (ok && !manual_) set_ = false;
    return ok;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool manual_;
  bool set_ = false;
};

}  // namespace zvdefrag
