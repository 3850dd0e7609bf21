#pragma once
// What every back end shares: the mount point, the validity flag, the registered callbacks and
// the fan-out of scan events to them under one lock, held from DoStart to DoFinish on the scan
// thread. A back end calls, on its scan thread, exactly one DoStart, any number of DoItem and
// exactly one DoFinish, each with itself as the scanner.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Components/ZVVolumeScanner/ZVVolumeScanner.h"

namespace ZVVolScan {

class TZVVolumeScannerBase : public IZVVolumeScanner {
 public:
  // `api` must not be vsaAuto and `mountPoint` must have at least three characters and end
  // with a backslash (EAssertionFailed otherwise).
  TZVVolumeScannerBase(TZVVolumeScannerAPI api, const std::string& mountPoint);
  ~TZVVolumeScannerBase() override;
  TZVVolumeScannerBase(const TZVVolumeScannerBase&) = delete;
  TZVVolumeScannerBase& operator=(const TZVVolumeScannerBase&) = delete;

  bool GetIsValid() const override { return valid_.load(std::memory_order_acquire); }
  TZVVolumeScannerAPI GetScannerAPI() const override { return api_; }
  std::string GetMountPoint() const override { return mountPoint_; }
  void RegisterCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) override;
  void RevokeCallbacks(const IZVVolumeScannerCallbacksRef& callbacks) override;

  // Final: a back end stops its scan and frees what it holds first, then calls this, which
  // clears the validity flag and drops every callback.
  virtual void Invalidate();

 protected:
  // Takes the lock and keeps it until DoFinish, also when a callback raises.
  void DoStart(const IZVVolumeScannerRef& scanner);
  // Files only: folders and reparse points reach no callback.
  void DoItem(const IZVVolumeScannerRef& scanner, const WIN32_FIND_DATAW& item);
  // Every callback hears the finish, and the lock is left, whatever a callback raises; the first
  // exception raised is passed on afterwards.
  void DoFinish(const IZVVolumeScannerRef& scanner, bool aborted);

 private:
  std::atomic<bool> valid_;
  TZVVolumeScannerAPI const api_;
  std::string const mountPoint_;
  std::recursive_mutex lock_;
  std::vector<IZVVolumeScannerCallbacksRef> callbacks_;
};

}  // namespace ZVVolScan
