#include "Components/ZVVolumeScanner/ZVVolumeScannerThreaded.h"

#include <optional>

#include "Components/ZVVolumeScanner/ScanPrivilege.h"
#include "Components/winlayer/SysAssert.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/kernel/Threads.h"

namespace ZVVolScan {

TZVThreadedScanner::TZVThreadedScanner(TZVVolumeScannerAPI api, const std::string& mountPoint, const char* unit,
                                       int abortLine)
    : TZVVolumeScannerBase(api, mountPoint), unit_(unit), abortLine_(abortLine) {}

bool TZVThreadedScanner::OnScanThread() const {
  win::DWORD const id = threadId_.load(std::memory_order_acquire);
  return id != 0 && id == win::GetCurrentThreadId();
}

bool TZVThreadedScanner::StopScan() {
  if (OnScanThread()) {
    // The last reference went on the scan thread: the listing stops at its next entry and the
    // thread ends by itself; waiting for it here would wait for this very call.
    aborted_ = true;
    std::lock_guard guard(threadMutex_);
    if (thread_) win::CloseHandle(thread_);
    thread_ = nullptr;
    return false;
  }
  std::lock_guard guard(threadMutex_);
  StopScanLocked();
  return true;
}

void TZVThreadedScanner::StopScanLocked() {
  if (!thread_) return;
  aborted_ = true;
  while (win::WaitForSingleObject(thread_, 1000) == win::WAIT_TIMEOUT) {
  }
  win::CloseHandle(thread_);
  thread_ = nullptr;
  threadId_.store(0, std::memory_order_release);
}

bool TZVThreadedScanner::AbortScan() {
  winlayer::Assert(!OnScanThread(), unit_, abortLine_);
  return StopScan();
}

bool TZVThreadedScanner::ScanVolume() {
  if (!GetIsValid() || OnScanThread()) return false;
  std::lock_guard guard(threadMutex_);
  StopScanLocked();
  aborted_ = false;
  win::DWORD id = 0;
  std::shared_ptr<TZVThreadedScanner> self = shared_from_this();
  win::HANDLE thread = win::CreateThread(
      nullptr, 0, [self](void*) mutable { return self->ThreadFunc(std::move(self)); }, nullptr, win::CREATE_SUSPENDED, &id);
  if (!thread) return false;
  thread_ = thread;
  threadId_.store(id, std::memory_order_release);
  win::ResumeThread(thread);
  return true;
}

win::DWORD TZVThreadedScanner::ThreadFunc(std::shared_ptr<TZVThreadedScanner> self) {
  {
    IZVVolumeScannerRef const scanner = self;
    std::optional<BackupPrivilegeForScans> privilege;
    privilege.emplace();
    bool cut = false;
    try {
      DoStart(scanner);
      cut = Scan(scanner);
    } catch (...) {
      // A callback raised: the listing is cut short, which the finish reports as aborted.
      cut = true;
    }
    // Switched back before the finish is heard: once a caller knows the scan ended, nothing of
    // it is left to undo.
    privilege.reset();
    try {
      DoFinish(scanner, aborted_ || cut);
    } catch (...) {
      // Nothing above the scan thread could take it; DoFinish has left the lock already.
    }
  }
  // This reference may be the scanner's last: nothing of it is touched after this line.
  self.reset();
  return 0;
}

}  // namespace ZVVolScan
