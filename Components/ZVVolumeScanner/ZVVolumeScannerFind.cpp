// The file-system walk scanner over the machine's FindFirstFile/FindNextFile.
#include "Components/ZVVolumeScanner/ZVVolumeScannerFind.h"

#include <memory>
#include <optional>

#include "Components/winlayer/SysAssert.h"
#include "Platform/core/FileTypes.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/kernel/Threads.h"

namespace ZVVolScan {

namespace {

constexpr const char* kFindUnit = "ZVVolumeScannerFind";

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

TZVVolumeScannerFind::TZVVolumeScannerFind(const std::string& mountPoint)
    : TZVThreadedScanner(vsaFind, mountPoint, kFindUnit, 199) {}

TZVVolumeScannerFind::~TZVVolumeScannerFind() { Invalidate(); }

std::string TZVVolumeScannerFind::GetCurrentPath() const {
  if (!OnScanThread() || !currentPath_) return {};
  return *currentPath_;
}

void TZVVolumeScannerFind::Invalidate() {
  StopScan();
  TZVVolumeScannerBase::Invalidate();
}

bool TZVVolumeScannerFind::Scan(const IZVVolumeScannerRef& self) {
  std::string root = GetMountPoint();
  if (!(root.size() >= 4 && root.starts_with("\\\\?\\"))) root.insert(0, "\\\\?\\");
  std::string relative;
  FindFiles(root, relative, self);
  return false;
}

void TZVVolumeScannerFind::FindFiles(const std::string& root, std::string& relativePath,
                                     const IZVVolumeScannerRef& self) {
  if (Aborted()) return;
  win::WIN32_FIND_DATA data;
  win::HANDLE find = win::FindFirstFile(root + relativePath + "*", &data);
  if (find == win::INVALID_HANDLE_VALUE) return;
  struct Closer {
    win::HANDLE h;
    ~Closer() { win::FindClose(h); }
  } const closer{find};
  do {
    if (Aborted()) break;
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
