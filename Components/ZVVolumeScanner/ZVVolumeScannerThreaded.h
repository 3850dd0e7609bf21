#pragma once
// A back end that lists on a scan thread of its own (the file-system walk and the FAT reader):
// ScanVolume starts the thread, AbortScan stops it and waits, and the thread gives exactly one
// DoStart, the back end's items and one DoFinish.
//
// A running scan holds its scanner: when the last other reference goes during a scan, the scan
// runs to its end and the scanner goes with the scan thread's own reference, on that thread,
// which then ends on its own (nothing waits for it). SeBackupPrivilege is switched on for the
// time of the scans and back off after the last one, where the account holds it.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Components/ZVVolumeScanner/ZVVolumeScannerBase.h"
#include "Platform/core/WinTypes.h"

namespace ZVVolScan {

class TZVThreadedScanner : public TZVVolumeScannerBase, public std::enable_shared_from_this<TZVThreadedScanner> {
 public:
  bool ScanVolume() override;
  bool AbortScan() override;

 protected:
  // `unit` and `abortLine` name the assertion AbortScan raises on the scan thread.
  TZVThreadedScanner(TZVVolumeScannerAPI api, const std::string& mountPoint, const char* unit, int abortLine);
  // The listing, on the scan thread between DoStart and DoFinish; true when it ended early on
  // its own (a read error), which the finish reports as aborted.
  virtual bool Scan(const IZVVolumeScannerRef& self) = 0;
  bool OnScanThread() const;
  bool Aborted() const { return aborted_.load(); }
  // Ends any scan; on the scan thread itself it only asks the scan to stop and lets the thread
  // end on its own. False when called on the scan thread.
  bool StopScan();

 private:
  void StopScanLocked();  // threadMutex_ held, not on the scan thread
  win::DWORD ThreadFunc(std::shared_ptr<TZVThreadedScanner> self);

  const char* const unit_;
  int const abortLine_;
  std::mutex threadMutex_;  // ScanVolume and AbortScan of different callers, one at a time
  win::HANDLE thread_ = nullptr;
  std::atomic<win::DWORD> threadId_{0};
  std::atomic<bool> aborted_{false};
};

}  // namespace ZVVolScan
