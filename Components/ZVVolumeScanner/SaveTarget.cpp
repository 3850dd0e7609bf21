#include "Components/ZVVolumeScanner/SaveTarget.h"

#include "Components/ZVVolumeScanner/Helpers.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/Storage.h"
#include "Platform/ui/MessageBox.h"

namespace ZVVolScan {

std::string SafeComponent(const std::string& name) {
  std::string s = name;
  for (char& c : s)
    if (c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '_';
  if (s.empty() || s == "." || s == "..") s = "_" + s;
  return s;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() != '\\') return folder + "\\" + name;
  return folder + name;
}

void SaveWarning(const std::string& text, win::UINT icon) { win::MessageBox(nullptr, text, "Saving", icon | win::MB_OK); }

void SaveWarning(const std::string& text) { SaveWarning(text, win::MB_ICONWARNING); }

bool MayWriteFile(const std::string& target, const std::string& folder, const std::string& file, std::uint64_t size,
                  bool& overwriteAll, bool& room) {
  room = true;
  if (!overwriteAll && win::GetFileAttributes(target) != win::INVALID_FILE_ATTRIBUTES) {
    int const answer = win::MessageBox(nullptr, "The file " + target + " exists already.\r\r" +
                                                    "Overwrite it? (Cancel: overwrite this and every later one)",
                                       "Saving", win::MB_ICONQUESTION | win::MB_YESNOCANCEL);
    if (answer == win::IDNO) return false;
    if (answer == win::IDCANCEL) overwriteAll = true;
  }
  std::string const root = GetRootPath(folder);
  if (!root.empty() && win::GetDriveType(root) != win::DRIVE_REMOTE && size > NewDiskFree(root)) {
    SaveWarning("There is not enough room for " + file + " on " + root + ".", win::MB_ICONERROR);
    room = false;
  }
  return true;
}

TSaveFile::~TSaveFile() {
  if (handle_ == win::INVALID_HANDLE_VALUE) return;
  win::CloseHandle(handle_);
  win::DeleteFile(temporary_);
}

bool TSaveFile::Open() {
  // A name no file has yet; one left by a save that was killed is never taken over.
  for (int attempt = 0; attempt < 100 && handle_ == win::INVALID_HANDLE_VALUE; ++attempt) {
    temporary_ = target_ + ".saving" + (attempt ? std::to_string(attempt) : "");
    handle_ = win::CreateFile(temporary_, win::GENERIC_WRITE, 0, win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL);
    if (handle_ == win::INVALID_HANDLE_VALUE && win::GetLastError() != win::ERROR_FILE_EXISTS) break;
  }
  return handle_ != win::INVALID_HANDLE_VALUE;
}

bool TSaveFile::Commit() {
  win::HANDLE const h = std::exchange(handle_, win::INVALID_HANDLE_VALUE);
  bool const closed = win::CloseHandle(h);
  if (closed && win::MoveFileEx(temporary_, target_, win::MOVEFILE_REPLACE_EXISTING)) return true;
  win::DeleteFile(temporary_);
  return false;
}

std::int64_t SeekTarget(std::uint64_t position, std::uint64_t size, std::int64_t offset, int origin) {
  std::int64_t base = 0;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = static_cast<std::int64_t>(position); break;
    case 2: base = static_cast<std::int64_t>(size); break;
    default: return -1;
  }
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  return target;
}

}  // namespace ZVVolScan
