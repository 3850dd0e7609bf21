#pragma once
// The back end of last resort: every file of any mounted volume, by walking its folders with
// FindFirstFile/FindNextFile on a scan thread of the scanner's own. Reparse points (links,
// junctions) are neither reported nor entered; a folder that cannot be listed is skipped.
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

class TZVVolumeScannerFind final : public TZVVolumeScannerBase,
                                   public std::enable_shared_from_this<TZVVolumeScannerFind> {
 public:
  // Valid when the mount point is and a listing of it finds something.
  static std::shared_ptr<TZVVolumeScannerFind> Create(const std::string& mountPoint);
  ~TZVVolumeScannerFind() override;

  std::string GetCurrentPath() const override;  // "" off the scan thread or outside OnItem
  bool ScanVolume() override;
  bool AbortScan() override;
  void Invalidate() override;

 private:
  explicit TZVVolumeScannerFind(const std::string& mountPoint);
  // Ends any scan; on the scan thread itself it only asks the scan to stop and lets the thread
  // end on its own. False when called on the scan thread.
  bool StopScan();
  void StopScanLocked();  // threadMutex_ held, not on the scan thread
  bool OnScanThread() const;
  win::DWORD ThreadFunc(std::shared_ptr<TZVVolumeScannerFind> self);
  void FindFiles(const std::string& root, std::string& relativePath, const IZVVolumeScannerRef& self);

  std::mutex threadMutex_;  // ScanVolume and AbortScan of different callers, one at a time
  win::HANDLE thread_ = nullptr;
  std::atomic<win::DWORD> threadId_{0};
  std::atomic<bool> aborted_{false};
  const std::string* currentPath_ = nullptr;  // the scan thread's alone
};

}  // namespace ZVVolScan
