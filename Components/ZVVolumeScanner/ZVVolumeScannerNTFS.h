#pragma once
// The NTFS back end: every file of an NTFS volume from its master file table, through the NTFS
// scanning library (one library object per scanner), whose start, item and finish callbacks run
// on the library's scan thread and reach the fan-out of the base there.
//
// A running scan holds its scanner from ScanVolume to the end of its finish callback, so the
// last reference may go on the scan thread: the scanner is then ended there and the library
// lets its thread end on its own (nothing waits for it). No exception raised by a callback
// reaches the library: the scan is cut short and finishes aborted, and the base's lock is never
// left held. SeBackupPrivilege is on from the start to the finish of the scan, as for the
// file-system walk.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Components/ZVVolumeScanner/MftscanLibrary.h"
#include "Components/ZVVolumeScanner/ScanPrivilege.h"
#include "Components/ZVVolumeScanner/ZVVolumeScannerBase.h"

namespace ZVVolScan {

class TZVVolumeScannerNTFS final : public TZVVolumeScannerBase,
                                   public std::enable_shared_from_this<TZVVolumeScannerNTFS> {
 public:
  // Valid when the library makes an object and accepts the mount point (answer 0). An answer of
  // 31 (not an NTFS volume with bytes of its own) leaves it invalid quietly; any other answer,
  // and a library that makes no object, fail an assertion.
  static std::shared_ptr<TZVVolumeScannerNTFS> Create(const std::string& mountPoint);
  ~TZVVolumeScannerNTFS() override;

  // The current item's folder, "" at the root, else each folder followed by a backslash; an
  // assertion fails outside an item callback.
  std::string GetCurrentPath() const override;
  bool ScanVolume() override;
  bool AbortScan() override;
  void Invalidate() override;
  // Why the last scan ended early, as the library said ("Access is denied.", say); "" when it
  // did not.
  std::string LastError() const;

  static void OnStart(MftscanHandle handle, void* userData);
  static void OnItem(MftscanHandle handle, const win::WIN32_FIND_DATAW* item, void* userData);
  static void OnFinish(MftscanHandle handle, bool aborted, void* userData);

 private:
  explicit TZVVolumeScannerNTFS(const std::string& mountPoint);
  static TZVVolumeScannerNTFS* FromCallback(MftscanHandle handle, void* userData, int handleLine, int dataLine,
                                            int matchLine);
  bool OnScanThread() const { return scanThread_.load() == std::this_thread::get_id(); }

  const TMftscanLibrary* library_ = nullptr;
  std::atomic<MftscanHandle> handle_{0};
  std::atomic<const win::WIN32_FIND_DATAW*> currentItem_{nullptr};
  // The scan thread's own, from its start to its finish.
  std::atomic<std::thread::id> scanThread_{};
  bool started_ = false;  // DoStart ran and DoFinish has not
  std::optional<BackupPrivilegeForScans> privilege_;
  std::shared_ptr<TZVVolumeScannerNTFS> running_;  // the run's reference
  // The last folder the library gave, and its text as GetCurrentPath returns it: items come
  // folder by folder, so a folder is converted once, not once per item. The scan thread's alone.
  mutable std::u16string lastFolder_;
  mutable std::string lastPath_;
  std::string lastError_;
  mutable std::mutex errorMutex_;
};

}  // namespace ZVVolScan
