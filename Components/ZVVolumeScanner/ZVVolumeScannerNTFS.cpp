// The NTFS back end over the NTFS scanning library.
#include "Components/ZVVolumeScanner/ZVVolumeScannerNTFS.h"

#include <utility>

#include "Components/winlayer/SysAssert.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace ZVVolScan {

namespace {

constexpr const char* kNtfsUnit = "ZVVolumeScannerNTFS";
constexpr std::uint32_t kNotAccepted = 31;

std::u16string_view TextOf(const char16_t* text, std::size_t room) {
  std::size_t length = 0;
  while (length < room && text[length] != 0) ++length;
  return {text, length};
}

std::string NameOf(const char16_t* text, std::size_t room) { return win::Utf16ToUtf8(TextOf(text, room)); }

WIN32_FIND_DATAW ToItem(const win::WIN32_FIND_DATAW& from) {
  WIN32_FIND_DATAW item;
  item.dwFileAttributes = from.dwFileAttributes;
  item.ftCreationTime = from.ftCreationTime;
  item.ftLastAccessTime = from.ftLastAccessTime;
  item.ftLastWriteTime = from.ftLastWriteTime;
  item.nFileSizeHigh = from.nFileSizeHigh;
  item.nFileSizeLow = from.nFileSizeLow;
  item.dwReserved0 = from.dwReserved0;
  item.dwReserved1 = from.dwReserved1;
  item.cFileName = NameOf(from.cFileName, std::size(from.cFileName));
  item.cAlternateFileName = NameOf(from.cAlternateFileName, std::size(from.cAlternateFileName));
  return item;
}

}  // namespace

std::shared_ptr<TZVVolumeScannerNTFS> TZVVolumeScannerNTFS::Create(const std::string& mountPoint) {
  std::shared_ptr<TZVVolumeScannerNTFS> scanner(new TZVVolumeScannerNTFS(mountPoint));
  if (!scanner->GetIsValid()) return scanner;
  const TMftscanLibrary* library = MftscanLibrary();
  if (!library) {
    win::SetLastError(win::ERROR_MOD_NOT_FOUND);
    scanner->Invalidate();
    return scanner;
  }
  scanner->library_ = library;
  const MftscanHandle handle = library->Create();
  if (handle == 0) scanner->Invalidate();
  winlayer::Assert(handle != 0, kNtfsUnit, 117);
  scanner->handle_ = handle;
  library->SetStartCallback(handle, &OnStart, scanner.get());
  library->SetItemCallback(handle, &OnItem, scanner.get());
  library->SetFinishCallback(handle, &OnFinish, scanner.get());
  const std::u16string root = win::Utf8ToUtf16(mountPoint);
  const std::uint32_t accepted = library->SetMountPoint(handle, root.c_str());
  if (accepted != 0) scanner->Invalidate();
  winlayer::Assert(accepted == 0 || accepted == kNotAccepted, kNtfsUnit, 129);
  return scanner;
}

TZVVolumeScannerNTFS::TZVVolumeScannerNTFS(const std::string& mountPoint) : TZVVolumeScannerBase(vsaNTFS, mountPoint) {}

TZVVolumeScannerNTFS::~TZVVolumeScannerNTFS() { Invalidate(); }

std::string TZVVolumeScannerNTFS::GetCurrentPath() const {
  const win::WIN32_FIND_DATAW* item = OnScanThread() ? currentItem_.load() : nullptr;
  winlayer::Assert(item != nullptr, kNtfsUnit, 144);
  char16_t* path = nullptr;
  std::string result;
  if (library_->GetItemPath(item, &path) == 0 && path) {
    std::u16string_view const folder = TextOf(path, 32768);
    if (folder != lastFolder_) {
      lastFolder_.assign(folder);
      lastPath_ = win::Utf16ToUtf8(folder);
      if (!lastPath_.empty()) lastPath_ += '\\';
    }
    result = lastPath_;
  }
  if (path) library_->FreeString(path);
  return result;
}

bool TZVVolumeScannerNTFS::AbortScan() {
  const MftscanHandle handle = handle_;
  return handle == 0 || library_->AbortScan(handle) == 0;
}

bool TZVVolumeScannerNTFS::ScanVolume() {
  if (!GetIsValid() || !AbortScan()) return false;
  const MftscanHandle handle = handle_;
  winlayer::Assert(handle != 0, kNtfsUnit, 156);
  running_ = shared_from_this();
  const std::uint32_t started = library_->ScanVolume(handle);
  if (started != 0) running_.reset();
  winlayer::Assert(started == 0, kNtfsUnit, 160);
  return true;
}

void TZVVolumeScannerNTFS::Invalidate() {
  // Declared first, so the run's reference (perhaps the last) goes after everything below.
  std::shared_ptr<TZVVolumeScannerNTFS> run;
  if (const MftscanHandle handle = handle_.exchange(0)) {
    library_->AbortScan(handle);
    // Ended from inside its own scan: the library calls no more, so the finish the base waits
    // for is given here, the lock it holds is left, and the run lets go of the scanner.
    if (OnScanThread() && started_) {
      started_ = false;
      // Switched back before the finish is heard: once a caller knows the scan ended, nothing
      // of it is left to undo.
      privilege_.reset();
      try {
        DoFinish(shared_from_this(), true);
      } catch (...) {
      }
      run = std::move(running_);
    }
    library_->Destroy(handle);
  }
  TZVVolumeScannerBase::Invalidate();
}

TZVVolumeScannerNTFS* TZVVolumeScannerNTFS::FromCallback(MftscanHandle handle, void* userData, int handleLine,
                                                         int dataLine, int matchLine) {
  winlayer::Assert(handle != 0, kNtfsUnit, handleLine);
  auto* scanner = static_cast<TZVVolumeScannerNTFS*>(userData);
  winlayer::Assert(scanner != nullptr, kNtfsUnit, dataLine);
  winlayer::Assert(scanner->handle_.load() == handle, kNtfsUnit, matchLine);
  return scanner;
}

void TZVVolumeScannerNTFS::OnStart(MftscanHandle handle, void* userData) {
  try {
    auto* self = FromCallback(handle, userData, 50, 51, 54);
    self->scanThread_ = std::this_thread::get_id();
    self->privilege_.emplace();
    self->started_ = true;
    try {
      self->DoStart(self->shared_from_this());
    } catch (...) {
      // A callback raised: the scan stops here and its finish comes as aborted.
      self->library_->AbortScan(handle);
    }
  } catch (...) {
    // A broken contract: nothing is started, and the library hears nothing of it.
  }
}

void TZVVolumeScannerNTFS::OnItem(MftscanHandle handle, const win::WIN32_FIND_DATAW* item, void* userData) {
  try {
    winlayer::Assert(item != nullptr, kNtfsUnit, 63);
    if (!item || item->cFileName[0] == 0) return;
    auto* self = FromCallback(handle, userData, 71, 68, 72);
    struct Reset {
      std::atomic<const win::WIN32_FIND_DATAW*>& current;
      ~Reset() { current = nullptr; }
    } const reset{self->currentItem_};
    self->currentItem_ = item;
    try {
      self->DoItem(self->shared_from_this(), ToItem(*item));
    } catch (...) {
      self->library_->AbortScan(handle);
    }
  } catch (...) {
  }
}

std::string TZVVolumeScannerNTFS::LastError() const {
  std::lock_guard g(errorMutex_);
  return lastError_;
}

void TZVVolumeScannerNTFS::OnFinish(MftscanHandle handle, bool aborted, void* userData) {
  // This reference may be the scanner's last: it goes when this function returns, on the scan
  // thread, and the scanner ends there without waiting for the thread.
  std::shared_ptr<TZVVolumeScannerNTFS> run;
  try {
    auto* self = FromCallback(handle, userData, 86, 87, 90);
    {
      std::lock_guard g(self->errorMutex_);
      self->lastError_ = aborted ? win::FormatSystemMessage(win::GetLastError()) : "";
    }
    run = std::move(self->running_);
    // Switched back before the finish is heard: once a caller knows the scan ended, nothing of
    // it is left to undo.
    self->privilege_.reset();
    if (self->started_) {
      self->started_ = false;
      try {
        self->DoFinish(self->shared_from_this(), aborted);
      } catch (...) {
      }
    }
    self->scanThread_ = std::thread::id();
  } catch (...) {
  }
}

}  // namespace ZVVolScan
