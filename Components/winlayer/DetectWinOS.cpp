#include "Components/winlayer/DetectWinOS.h"

#include "Components/winlayer/NTException.h"
#include "Platform/core/WinError.h"

namespace winlayer {

namespace {

OSVERSIONINFO Version() {
  OSVERSIONINFO info;
  if (!GetVersionEx(&info)) {
    win::DWORD code = win::GetLastError();
    throw EOSError("System Error.  Code: " + std::to_string(code) + ".\r\n" + win::FormatSystemMessage(code), code);
  }
  return info;
}

}  // namespace

bool GetVersionEx(OSVERSIONINFO* info) {
  if (!info) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  *info = OSVERSIONINFO{};
  win::OSVERSIONINFOEX v;
  v.dwOSVersionInfoSize = win::OSVERSIONINFO_SIZE;
  if (!win::GetVersionEx(&v)) return false;
  info->dwMajorVersion = v.dwMajorVersion;
  info->dwMinorVersion = v.dwMinorVersion;
  info->dwBuildNumber = v.dwBuildNumber;
  info->dwPlatformId = v.dwPlatformId;
  info->szCSDVersion = v.szCSDVersion;
  return true;
}

bool IsWindowsNt() { return Version().dwPlatformId == VER_PLATFORM_WIN32_NT; }

bool IsWindows2000orHigher() {
  OSVERSIONINFO v = Version();
  return v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion > 4;
}

bool IsWindows2000() {
  OSVERSIONINFO v = Version();
  return v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion == 5;
}

bool IsWindowsXPOrHigher() {
  OSVERSIONINFO v = Version();
  return v.dwPlatformId == VER_PLATFORM_WIN32_NT &&
         ((v.dwMajorVersion > 4 && v.dwMinorVersion != 0) || v.dwMajorVersion > 5);
}

win::DWORD GetWindowsMajorVersion() {
  OSVERSIONINFO v;
  if (!GetVersionEx(&v) || v.dwPlatformId != VER_PLATFORM_WIN32_NT) return 0;
  return v.dwMajorVersion;
}

}  // namespace winlayer
