#pragma once
// The completion record of one engine command: the worker reports start, progress and end
// through it, and the result stays in it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Services/ZVDefrag/Server/engine/WaitEvent.h"

namespace zvdefrag {

class IVolume;

constexpr std::uint32_t kEventStart = 1;
constexpr std::uint32_t kEventProgress = 2;
constexpr std::uint32_t kEventComplete = 3;

class IEventCallback {
 public:
  virtual ~IEventCallback() = default;
  virtual int Detach() = 0;
  virtual IVolume* GetOwner() = 0;
  virtual std::uint32_t GetResult() = 0;
  virtual void SetResult(std::uint32_t result) = 0;
  virtual std::uint64_t GetPos() = 0;
  virtual std::uint64_t SetPos(std::uint64_t value) = 0;
  virtual std::uint64_t GetRange() = 0;
  virtual void SetRange(std::uint64_t range) = 0;
  virtual void OnStart(std::uint64_t position) = 0;
  virtual void ReportProgress(std::uint64_t value) = 0;
  virtual void OnProgress() = 0;
  virtual void Complete(std::uint32_t result) = 0;
  virtual void OnComplete() = 0;
};

using EventFunction = std::function<void(IEventCallback& callback, std::uint32_t event)>;

class CEventCallback final : public IEventCallback {
 public:
  // Completion signals the event (the maker waits on it).
  static std::shared_ptr<CEventCallback> CreateWithEvent(std::shared_ptr<CWaitEvent> doneEvent);
  // Start, progress and completion call the function; GetOwner gives the owner.
  static std::shared_ptr<CEventCallback> CreateWithFunction(EventFunction function, IVolume* owner);

  ~CEventCallback() override;

  // After Detach returns, no call reaches the function or the event any more: a call already
  // running on another thread is waited for (the owner may be freed right after).
  int Detach() override;
  IVolume* GetOwner() override { return owner_; }
  std::uint32_t GetResult() override { return result_.load(); }
  void SetResult(std::uint32_t result) override {
    if (!detached_.load()) result_.store(result);
  }
  std::uint64_t GetPos() override { return pos_.load(); }
  std::uint64_t SetPos(std::uint64_t value) override;
  std::uint64_t GetRange() override { return range_.load(); }
  void SetRange(std::uint64_t range) override { range_.store(range); }
  void OnStart(std::uint64_t position) override;
  void ReportProgress(std::uint64_t value) override;
  void OnProgress() override { Call(kEventProgress); }
  void Complete(std::uint32_t result) override;
  void OnComplete() override;

 private:
  CEventCallback() = default;
  void Call(std::uint32_t event);

  std::atomic<std::uint32_t> result_{0};
  std::atomic<std::uint64_t> pos_{0};
  std::atomic<std::uint64_t> range_{0};
  EventFunction function_;
  IVolume* owner_ = nullptr;
  std::shared_ptr<CWaitEvent> doneEvent_;

  std::mutex m_;
  std::condition_variable idle_;
  std::atomic<bool> detached_{false};
  int inFlight_ = 0;
  std::thread::id caller_;
};

}  // namespace zvdefrag
