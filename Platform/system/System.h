#pragma once
// Windows' version as a program sees it, the product type of the edition, the process's
// environment, apphelp's permanent compatibility layers, and the memory figures.
//
// The true version lives in the machine's registry (the CurrentVersion key of Windows NT
// under HKLM\SOFTWARE\Microsoft; a machine without that key is of the Windows 9x platform,
// whose version is VersionNumber under HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion). What GetVersionEx tells a
// program follows its compatibility layers as on Windows: the __COMPAT_LAYER environment
// variable when it is set, else the program's permanent layers (the value named by the
// program's path under HKCU, then HKLM, ...\AppCompatFlags\Layers). The first version layer in
// the list that is not newer than the machine's own Windows decides ("WINXPSP2" on Vista gives
// 5.1.2600 Service Pack 2); other layers change nothing here. WMI and GetProductInfo report the
// truth.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace win {

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

constexpr WORD VER_SUITE_TERMINAL = 0x0010;
constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;
constexpr WORD VER_SUITE_PERSONAL = 0x0200;
constexpr BYTE VER_NT_WORKSTATION = 1;

// The two sizes a caller may give in dwOSVersionInfoSize: the plain structure (the extended
// fields stay zero) and the extended one. Any other size fails with ERROR_INSUFFICIENT_BUFFER.
constexpr DWORD OSVERSIONINFO_SIZE = 148;
constexpr DWORD OSVERSIONINFOEX_SIZE = 156;

struct OSVERSIONINFOEX {
  DWORD dwOSVersionInfoSize = OSVERSIONINFOEX_SIZE;
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;
  std::string szCSDVersion;  // at most 127 characters
  WORD wServicePackMajor = 0;
  WORD wServicePackMinor = 0;
  WORD wSuiteMask = 0;
  BYTE wProductType = 0;
  BYTE wReserved = 0;
};

bool GetVersionEx(OSVERSIONINFOEX* info);

// Product types of Windows Vista's editions.
constexpr DWORD PRODUCT_UNDEFINED = 0x00000000;
constexpr DWORD PRODUCT_ULTIMATE = 0x00000001;
constexpr DWORD PRODUCT_HOME_BASIC = 0x00000002;
constexpr DWORD PRODUCT_HOME_PREMIUM = 0x00000003;
constexpr DWORD PRODUCT_ENTERPRISE = 0x00000004;
constexpr DWORD PRODUCT_BUSINESS = 0x00000006;
constexpr DWORD PRODUCT_STARTER = 0x0000000B;

// kernel32's GetProductInfo (Windows Vista on; the module table has no such export on XP): the
// edition of the machine's Windows (its EditionID). Fails (false, ERROR_INVALID_PARAMETER)
// without `productType`.
bool GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor, DWORD* productType);

// The environment of the calling process. GetEnvironmentVariable returns the value's length,
// or 0 with ERROR_ENVVAR_NOT_FOUND; SetEnvironmentVariable with no value removes the variable.
DWORD GetEnvironmentVariable(std::string_view name, std::string& value);
bool SetEnvironmentVariable(std::string_view name, const std::string* value);

// apphelp's permanent layers of a program, by its Windows path. GetPermLayers gives the
// layer text of the user's (GPLK_USER), the machine's (GPLK_MACHINE) or both scopes (user's
// first, one blank between); `bytes` counts UTF-16 bytes with the terminating zero, as the
// Windows call does. Without `layers` (or with too small a size: ERROR_INSUFFICIENT_BUFFER) only
// the size is reported. No layers: false with ERROR_FILE_NOT_FOUND. SetPermLayers writes the
// user's or (`machine`) the machine's layers; an empty text removes them. The machine's layers
// need an administrator: 5 for anyone else.
constexpr DWORD GPLK_USER = 1;
constexpr DWORD GPLK_MACHINE = 2;
bool GetPermLayers(std::string_view path, std::string* layers, DWORD* bytes, DWORD flags);
bool SetPermLayers(std::string_view path, std::string_view layers, bool machine);

// kernel32's memory figures. The physical total is the host's (what `free -b` calls total),
// unless the machine's setting HKLM\SOFTWARE\Zelvo\Machine "TotalPhysicalMemory" (a QWORD or
// DWORD byte count) gives this machine another; the available figure never exceeds the total.
// GlobalMemoryStatusEx wants dwLength 64 (else false, ERROR_INVALID_PARAMETER); the older
// GlobalMemoryStatus gives 32-bit counts, all bits set for a figure above 4 GB.
constexpr DWORD MEMORYSTATUSEX_SIZE = 64;
constexpr DWORD MEMORYSTATUS_SIZE = 32;
struct MEMORYSTATUSEX {
  DWORD dwLength = MEMORYSTATUSEX_SIZE;
  DWORD dwMemoryLoad = 0;
  std::uint64_t ullTotalPhys = 0;
  std::uint64_t ullAvailPhys = 0;
  std::uint64_t ullTotalPageFile = 0;
  std::uint64_t ullAvailPageFile = 0;
  std::uint64_t ullTotalVirtual = 0;
  std::uint64_t ullAvailVirtual = 0;
  std::uint64_t ullAvailExtendedVirtual = 0;
};
struct MEMORYSTATUS {
  DWORD dwLength = MEMORYSTATUS_SIZE;
  DWORD dwMemoryLoad = 0;
  DWORD dwTotalPhys = 0;
  DWORD dwAvailPhys = 0;
  DWORD dwTotalPageFile = 0;
  DWORD dwAvailPageFile = 0;
  DWORD dwTotalVirtual = 0;
  DWORD dwAvailVirtual = 0;
};
bool GlobalMemoryStatusEx(MEMORYSTATUSEX* status);
void GlobalMemoryStatus(MEMORYSTATUS* status);
// Writes the machine's physical total (nullopt removes it: the host's total counts again).
DWORD SetTotalPhysicalMemorySetting(std::optional<std::uint64_t> bytes);

namespace machine {

// The machine's own Windows, whatever a program's layers say; none when the registry has no
// version at all.
struct OsVersionFacts {
  DWORD platformId = 0;
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;
  std::string csdVersion;
  WORD spMajor = 0;
  WORD spMinor = 0;
  WORD suiteMask = 0;
  BYTE productType = 0;
  DWORD sku = 0;  // PRODUCT_*, 0 before Vista
};
std::optional<OsVersionFacts> ReadOsVersion();

// The registry path of the permanent layers, under HKCU and HKLM.
extern const char* const kLayersKey;

}  // namespace machine
}  // namespace win
