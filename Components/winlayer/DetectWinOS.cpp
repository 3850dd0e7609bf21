#include "Components/winlayer/DetectWinOS.h"

#include <cstdlib>
#include <optional>

#include "Components/winlayer/NTException.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"

namespace winlayer {

namespace {

// "5.1" or "4.10.2222" into its numbers.
void ParseVersion(const std::string& text, OSVERSIONINFO* info) {
  char* end = nullptr;
  info->dwMajorVersion = static_cast<win::DWORD>(std::strtoul(text.c_str(), &end, 10));
  if (end && *end == '.') info->dwMinorVersion = static_cast<win::DWORD>(std::strtoul(end + 1, &end, 10));
  if (end && *end == '.') info->dwBuildNumber = static_cast<win::DWORD>(std::strtoul(end + 1, &end, 10));
}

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
  const char* ntKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  if (auto current = win::RegGetString(win::HKEY_LOCAL_MACHINE, ntKey, "CurrentVersion")) {
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    ParseVersion(*current, info);
    if (auto build = win::RegGetString(win::HKEY_LOCAL_MACHINE, ntKey, "CurrentBuildNumber"))
      info->dwBuildNumber = static_cast<win::DWORD>(std::strtoul(build->c_str(), nullptr, 10));
    info->szCSDVersion = win::RegGetString(win::HKEY_LOCAL_MACHINE, ntKey, "CSDVersion").value_or("");
    return true;
  }
  if (auto number = win::RegGetString(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                                      "VersionNumber")) {
    info->dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
    ParseVersion(*number, info);
    return true;
  }
  win::SetLastError(win::ERROR_FILE_NOT_FOUND);
  return false;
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
