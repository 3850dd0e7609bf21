// The file-system walk scanner over the machine's FindFirstFile/FindNextFile.
#include "Components/ZVVolumeScanner/ZVVolumeScannerFind.h"

#include <memory>
#include <optional>

#include "Components/ZVVolumeScanner/ScanPrivilege.h"
#include "Components/winlayer/SysAssert.h"
#include "Platform/core/FileTypes.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/kernel/Threads.h"

namespace ZVVolScan {

namespace {

constexpr const char* kUnit = "ZVVolumeScannerFind";

bool IsDots(const std::string& name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

std::shared_ptr<TZVVolumeScannerFind> TZVVolumeScannerFind::Create(const std::string& mountPoint) {
  std::shared_ptr<TZVVolumeScannerFind> scanner(new TZVVolumeScannerFind(mountPoint));
  if (scanner->GetIsValid()) {
    win::WIN32_FIND_DATA data;
    win::HANDLE find = win::FindFirstFile(mountPoint + "*", &data);
    if (find != win::INVALID_HANDLE_VALUE)
      win::FindClose(find);
    else if (win::GetLastError() != win::ERROR_FILE_NOT_FOUND)  // nothing found there: an empty volume, scanned empty
      scanner->Invalidate();
  }
  return scanner;
}

TZVVolumeScannerFind::TZVVolumeScannerFind(const std::string& mountPoint) : TZVVolumeScannerBase(vsaFind, mountPoint) {}

TZVVolumeScannerFind::~TZVVolumeScannerFind() { Invalidate(); }

bool TZVVolumeScannerFind::OnScanThread() const {
  win::DWORD const id = threadId_.load(std::memory_order_acquire);
  return id != 0 && id == win::GetCurrentThreadId();
}

std::string TZVVolumeScannerFind::GetCurrentPath() const {
  if (!OnScanThread() || !currentPath_) return {};
  return *currentPath_;
}

bool TZVVolumeScannerFind::StopScan() {
  if (OnScanThread()) {
    // The last reference went on the scan thread: the walk stops at its next entry and the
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

void TZVVolumeScannerFind::StopScanLocked() {
  if (!thread_) return;
  aborted_ = true;
  while (win::WaitForSingleObject(thread_, 1000) == win::WAIT_TIMEOUT) {
  }
  win::CloseHandle(thread_);
  thread_ = nullptr;
  threadId_.store(0, std::memory_order_release);
}

bool TZVVolumeScannerFind::AbortScan() {
  winlayer::Assert(!OnScanThread(), kUnit, 199);
  return StopScan();
}

void TZVVolumeScannerFind::Invalidate() {
  StopScan();
  TZVVolumeScannerBase::Invalidate();
}

bool TZVVolumeScannerFind::ScanVolume() {
  if (!GetIsValid() || OnScanThread()) return false;
  std::lock_guard guard(threadMutex_);
  StopScanLocked();
  aborted_ = false;
  win::DWORD id = 0;
  std::shared_ptr<TZVVolumeScannerFind> self = shared_from_this();
  win::HANDLE thread = win::CreateThread(
      nullptr, 0, [self](void*) mutable { return self->ThreadFunc(std::move(self)); }, nullptr, win::CREATE_SUSPENDED, &id);
  if (!thread) return false;
  thread_ = thread;
  threadId_.store(id, std::memory_order_release);
  win::ResumeThread(thread);
  return true;
}

win::DWORD TZVVolumeScannerFind::ThreadFunc(std::shared_ptr<TZVVolumeScannerFind> self) {
  {
    IZVVolumeScannerRef const scanner = self;
    std::optional<BackupPrivilegeForScans> privilege;
    privilege.emplace();
    bool cut = false;
    try {
      DoStart(scanner);
      std::string root = GetMountPoint();
      if (!(root.size() >= 4 && root.starts_with("\\\\?\\"))) root.insert(0, "\\\\?\\");
      std::string relative;
      FindFiles(root, relative, scanner);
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

void TZVVolumeScannerFind::FindFiles(const std::string& root, std::string& relativePath,
                                     const IZVVolumeScannerRef& self) {
  if (aborted_) return;
  win::WIN32_FIND_DATA data;
  win::HANDLE find = win::FindFirstFile(root + relativePath + "*", &data);
  if (find == win::INVALID_HANDLE_VALUE) return;
  struct Closer {
    win::HANDLE h;
    ~Closer() { win::FindClose(h); }
  } const closer{find};
  do {
    if (aborted_) break;
    if ((data.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) || IsDots(data.cFileName)) continue;
    {
      struct Reset {
        const std::string*& p;
        ~Reset() { p = nullptr; }
      } const reset{currentPath_};
      currentPath_ = &relativePath;
      DoItem(self, data);
    }
    if (data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) {
      std::size_t const length = relativePath.size();
      relativePath.append(data.cFileName).push_back('\\');
      FindFiles(root, relativePath, self);
      relativePath.resize(length);
    }
  } while (win::FindNextFile(find, &data));
}

}  // namespace ZVVolScan
