// The scanners' shared base: callbacks and their fan-out under the scanner's lock.
#include "Components/ZVVolumeScanner/ZVVolumeScannerBase.h"

#include <algorithm>
#include <exception>

#include "Components/winlayer/SysAssert.h"
#include "Platform/core/FileTypes.h"

namespace ZVVolScan {

namespace {
constexpr const char* kBaseUnit = "ZVVolumeScannerBase";

// Calls `call` on each entry; every entry is called even when one raises, and the first
// exception is passed on once all have been called.
template <typename Call>
void CallEach(const std::vector<IZVVolumeScannerCallbacksRef>& callbacks, std::size_t count, Call call) {
  std::exception_ptr first;
  for (std::size_t i = 0; i < count && i < callbacks.size(); ++i) {
    try {
      call(*callbacks[i]);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}
}  // namespace

TZVVolumeScannerBase::TZVVolumeScannerBase(TZVVolumeScannerAPI api, const std::string& mountPoint)
    : valid_(api != vsaAuto && mountPoint.size() > 2 && mountPoint.back() == '\\'), api_(api), mountPoint_(mountPoint) {
  winlayer::Assert(api != vsaAuto, kBaseUnit, 99);
  winlayer::Assert(mountPoint.size() >= 3, kBaseUnit, 100);
  winlayer::Assert(!mountPoint.empty() && mountPoint.back() == '\\', kBaseUnit, 101);
}

// A back end's destructor has stopped its scan already (its Invalidate ran first).
TZVVolumeScannerBase::~TZVVolumeScannerBase() = default;

void TZVVolumeScannerBase::RegisterCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) {
  if (!callbacks) return;
  std::lock_guard guard(lock_);
  if (std::find(callbacks_.begin(), callbacks_.end(), callbacks) == callbacks_.end()) callbacks_.push_back(callbacks);
}

void TZVVolumeScannerBase::RevokeCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) {
  std::lock_guard guard(lock_);
  auto it = std::find(callbacks_.begin(), callbacks_.end(), callbacks);
  if (it != callbacks_.end()) callbacks_.erase(it);
}

void TZVVolumeScannerBase::Invalidate() {
  valid_.store(false, std::memory_order_release);
  std::vector<IZVVolumeScannerCallbacksRef> dropped;
  {
    std::lock_guard guard(lock_);
    dropped.swap(callbacks_);
  }
  // The references go outside the lock: a callback object's destructor may call back in.
}

void TZVVolumeScannerBase::DoStart(const IZVVolumeScannerRef& scanner) {
  lock_.lock();
  CallEach(callbacks_, callbacks_.size(), [&](IZVVolumeScannerCallbacks& c) { c.OnStart(scanner); });
}

void TZVVolumeScannerBase::DoItem(const IZVVolumeScannerRef& scanner, const WIN32_FIND_DATAW& item) {
  if (item.dwFileAttributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)) return;
  // The count is taken first: a callback changing the registrations of this scanner while the
  // fan-out runs does not make it call an entry twice or past the end.
  std::size_t const count = callbacks_.size();
  for (std::size_t i = 0; i < count && i < callbacks_.size(); ++i) callbacks_[i]->OnItem(scanner, item);
}

void TZVVolumeScannerBase::DoFinish(const IZVVolumeScannerRef& scanner, bool aborted) {
  std::unique_lock guard(lock_, std::adopt_lock);
  CallEach(callbacks_, callbacks_.size(), [&](IZVVolumeScannerCallbacks& c) { c.OnFinish(scanner, aborted); });
}

}  // namespace ZVVolScan
