#pragma once
// Platform and version tests. Each call asks the machine afresh.
#include <stdexcept>
#include <string>

#include "Platform/core/WinTypes.h"

namespace winlayer {

constexpr win::DWORD VER_PLATFORM_WIN32s = 0;
constexpr win::DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr win::DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFO {
  win::DWORD dwMajorVersion = 0;
  win::DWORD dwMinorVersion = 0;
  win::DWORD dwBuildNumber = 0;
  win::DWORD dwPlatformId = 0;
  std::string szCSDVersion;
};

// The class library's operating-system error, raised when the version cannot be read.
class EOSError : public std::runtime_error {
 public:
  EOSError(const std::string& msg, win::DWORD code) : std::runtime_error(msg), ErrorCode(code) {}
  win::DWORD ErrorCode;
};

// The machine's version record. The version lives in the machine's registry: the NT
// platform keeps "major.minor" in the CurrentVersion value of
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion; a machine without that key is of the
// Windows 9x platform, whose version is the VersionNumber of
// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion.
bool GetVersionEx(OSVERSIONINFO* info);

bool IsWindowsNt();
bool IsWindows2000orHigher();
bool IsWindows2000();
bool IsWindowsXPOrHigher();

// Major version of the NT platform (0 on Windows 9x); used by the module table.
win::DWORD GetWindowsMajorVersion();

}  // namespace winlayer
