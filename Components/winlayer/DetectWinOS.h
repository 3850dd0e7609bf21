#pragma once
// Platform and version tests. Each call asks the machine afresh.
#include <stdexcept>
#include <string>

#include "Platform/core/WinTypes.h"
#include "Platform/system/System.h"

namespace winlayer {

using win::VER_PLATFORM_WIN32_NT;
using win::VER_PLATFORM_WIN32_WINDOWS;
using win::VER_PLATFORM_WIN32s;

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

// The version record as the machine's GetVersionEx gives it to this program (so a compatibility
// layer on the program shows here; see Platform/system/System.h).
bool GetVersionEx(OSVERSIONINFO* info);

bool IsWindowsNt();
bool IsWindows2000orHigher();
bool IsWindows2000();
bool IsWindowsXPOrHigher();

// Major version of the NT platform (0 on Windows 9x).
win::DWORD GetWindowsMajorVersion();

}  // namespace winlayer
