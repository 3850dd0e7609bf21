// Completion records of engine commands.
#include "Services/ZVDefrag/Server/engine/EventCallback.h"

#include "Platform/core/WinError.h"

namespace zvdefrag {

std::shared_ptr<CEventCallback> CEventCallback::CreateWithEvent(std::shared_ptr<CWaitEvent> doneEvent) {
  std::shared_ptr<CEventCallback> cb(new CEventCallback());
  cb->doneEvent_ = std::move(doneEvent);
  return cb;
}

std::shared_ptr<CEventCallback> CEventCallback::CreateWithFunction(EventFunction function, IVolume* owner) {
  std::shared_ptr<CEventCallback> cb(new CEventCallback());
  cb->function_ = std::move(function);
  cb->owner_ = owner;
  return cb;
}

CEventCallback::~CEventCallback() { result_.store(win::ERROR_CANCELLED); }

int CEventCallback::Detach() {
  std::unique_lock lock(m_);
  detached_ = true;
  result_.store(win::ERROR_CANCELLED);
  if (caller_ != std::this_thread::get_id()) idle_.wait(lock, [this] { return inFlight_ == 0; });
  function_ = nullptr;
  doneEvent_.reset();
  return 0;
}

std::uint64_t CEventCallback::SetPos(std::uint64_t value) {
  std::uint64_t range = range_.load();
  std::uint64_t v = value < range ? value : range;
  pos_.store(v);
  return v;
}

void CEventCallback::Call(std::uint32_t event) {
  EventFunction fn;
  {
    std::lock_guard lock(m_);
    if (detached_ || !function_) return;
    fn = function_;
    ++inFlight_;
    caller_ = std::this_thread::get_id();
  }
  struct Done {
    CEventCallback* self;
    ~Done() {
      std::lock_guard lock(self->m_);
      if (--self->inFlight_ == 0) {
        self->caller_ = std::thread::id();
        self->idle_.notify_all();
      }
    }
  } done{this};
  fn(*this, event);
}

void CEventCallback::OnStart(std::uint64_t /*position*/) { Call(kEventStart); }

void CEventCallback::ReportProgress(std::uint64_t value) {
  SetPos(value);
  OnProgress();
}

void CEventCallback::Complete(std::uint32_t result) {
  SetResult(result);
  OnComplete();
}

void CEventCallback::OnComplete() {
  Call(kEventComplete);
  std::shared_ptr<CWaitEvent> ev;
  {
    std::lock_guard lock(m_);
    if (detached_) return;
    ev = doneEvent_;
  }
  if (ev) ev->Set();
}

}  // namespace zvdefrag
