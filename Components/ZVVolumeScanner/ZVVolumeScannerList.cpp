// The scanner list: several scanners started, stopped and given callbacks as one.
#include "Components/ZVVolumeScanner/ZVVolumeScannerList.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "Components/winlayer/SysAssert.h"
#include "Platform/kernel/ReadWriteLock.h"

namespace ZVVolScan {

namespace {

constexpr const char* kListUnit = "ZVVolumeScannerList";

// The list's lock held for a scope, shared or exclusive.
class Hold {
 public:
  Hold(win::RecursiveReadWriteLock& lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {
    exclusive ? lock_.LockExclusive() : lock_.LockShared();
  }
  ~Hold() { exclusive_ ? lock_.UnlockExclusive() : lock_.UnlockShared(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  win::RecursiveReadWriteLock& lock_;
  bool const exclusive_;
};

class TZVVolumeScannerList final : public IZVVolumeScannerList,
                                   public std::enable_shared_from_this<TZVVolumeScannerList> {
 public:
  void BeginRead() override { lock_.LockShared(); }
  void EndRead() override { lock_.UnlockShared(); }
  bool BeginWrite() override {
    lock_.LockExclusive();
    return true;
  }
  void EndWrite() override { lock_.UnlockExclusive(); }

  int Add(const IZVVolumeScannerRef& scanner) override;
  std::unique_ptr<IZVVolumeScannerListEnumerator> GetEnumerator() override;
  int GetCount() const override { return count_.load(std::memory_order_acquire); }
  IZVVolumeScannerRef GetItem(int index) override;
  void RegisterCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) override;
  void RevokeCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) override;
  int ScanVolume() override;
  bool AbortScan() override;

 private:
  std::vector<IZVVolumeScannerRef> Scanners() {
    Hold const hold(lock_, false);
    return scanners_;
  }

  win::RecursiveReadWriteLock lock_;
  std::mutex changes_;  // taken before lock_, never while lock_ is held
  std::vector<IZVVolumeScannerRef> scanners_;
  std::vector<IZVVolumeScannerCallbacksRef> callbacks_;
  std::atomic<int> count_{0};
};

class TZVVolumeScannerListEnumerator final : public IZVVolumeScannerListEnumerator {
 public:
  explicit TZVVolumeScannerListEnumerator(std::shared_ptr<IZVVolumeScannerList> list) : list_(std::move(list)) {
    winlayer::Assert(list_ != nullptr, kListUnit, 90);
    list_->BeginRead();
    count_ = list_->GetCount();
  }
  ~TZVVolumeScannerListEnumerator() override {
    current_.reset();
    list_->EndRead();
  }
  TZVVolumeScannerListEnumerator(const TZVVolumeScannerListEnumerator&) = delete;
  TZVVolumeScannerListEnumerator& operator=(const TZVVolumeScannerListEnumerator&) = delete;

  bool MoveNext() override {
    current_.reset();
    if (next_ < count_) current_ = list_->GetItem(next_++);
    return current_ != nullptr;
  }
  IZVVolumeScannerRef GetCurrent() override {
    winlayer::Assert(current_ != nullptr, kListUnit, 129);
    return current_;
  }

 private:
  std::shared_ptr<IZVVolumeScannerList> const list_;
  int count_ = 0;
  int next_ = 0;
  IZVVolumeScannerRef current_;
};

int TZVVolumeScannerList::Add(const IZVVolumeScannerRef& scanner) {
  if (!scanner || !scanner->GetIsValid()) return -1;
  std::lock_guard change(changes_);
  std::vector<IZVVolumeScannerCallbacksRef> callbacks;
  int index = -1;
  {
    Hold const hold(lock_, true);
    auto it = std::find(scanners_.begin(), scanners_.end(), scanner);
    if (it != scanners_.end()) return static_cast<int>(it - scanners_.begin());
    callbacks = callbacks_;
    scanners_.push_back(scanner);
    count_.store(static_cast<int>(scanners_.size()), std::memory_order_release);
    index = static_cast<int>(scanners_.size()) - 1;
  }
  for (const auto& c : callbacks) scanner->RegisterCallbacks(c);
  return index;
}

std::unique_ptr<IZVVolumeScannerListEnumerator> TZVVolumeScannerList::GetEnumerator() {
  return std::make_unique<TZVVolumeScannerListEnumerator>(shared_from_this());
}

IZVVolumeScannerRef TZVVolumeScannerList::GetItem(int index) {
  Hold const hold(lock_, false);
  return index >= 0 && static_cast<std::size_t>(index) < scanners_.size() ? scanners_[index] : nullptr;
}

void TZVVolumeScannerList::RegisterCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) {
  if (!callbacks) return;
  std::lock_guard change(changes_);
  std::vector<IZVVolumeScannerRef> scanners;
  {
    Hold const hold(lock_, true);
    if (std::find(callbacks_.begin(), callbacks_.end(), callbacks) == callbacks_.end()) callbacks_.push_back(callbacks);
    scanners = scanners_;
  }
  for (const auto& s : scanners) s->RegisterCallbacks(callbacks);
}

void TZVVolumeScannerList::RevokeCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) {
  std::lock_guard change(changes_);
  std::vector<IZVVolumeScannerRef> scanners;
  {
    Hold const hold(lock_, true);
    auto it = std::find(callbacks_.begin(), callbacks_.end(), callbacks);
    if (it != callbacks_.end()) callbacks_.erase(it);
    scanners = scanners_;
  }
  for (const auto& s : scanners) s->RevokeCallbacks(callbacks);
}

int TZVVolumeScannerList::ScanVolume() {
  int started = 0;
  for (const auto& s : Scanners()) started += s->ScanVolume() ? 1 : 0;
  return started;
}

bool TZVVolumeScannerList::AbortScan() {
  bool all = true;
  for (const auto& s : Scanners()) all = s->AbortScan() && all;
  return all;
}

}  // namespace

IZVVolumeScannerListRef ZVCreateVolumeScannerList() { return std::make_shared<TZVVolumeScannerList>(); }

}  // namespace ZVVolScan
