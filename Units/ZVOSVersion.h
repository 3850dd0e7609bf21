#pragma once
// Which Windows the program runs on, read two ways: through the version functions, which a
// compatibility layer makes lie, and through WMI, which reports the real system. Each source's
// first successful reading is kept for the life of the process; later readings copy it and ask
// the machine nothing. Meant for the main thread at start-up.
#include <chrono>
#include <string>

#include "Platform/core/WinTypes.h"
#include "Platform/wmi/Wmi.h"

namespace Units {

using win::DWORD;
using win::WORD;

struct TZVOSVersionInfo {
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;       // 0 Win32s, 1 Windows 95/98/Me, 2 Windows NT
  std::string szCSDVersion;     // at most 127 characters
  WORD wServicePackMajor = 0;
  WORD wServicePackMinor = 0;
  WORD wSuiteMask = 0;          // VER_SUITE_*
  DWORD wProductType = 0;       // 1 workstation, 2 domain controller, 3 server
  DWORD dwSKU = 0;              // PRODUCT_* (6 a business edition); 0 when unknown
};

// Through GetVersionEx (extended structure, else the plain one) and ZVGetProductInfo.
bool ZVGetOSVersionInfo(TZVOSVersionInfo& info);
// Through WMI's Win32_OperatingSystem. The answer is awaited at most the WMI time-out; a reading
// that gets none is false.
bool ZVGetOSVersionInfoWMI(TZVOSVersionInfo& info);
// Source 0: ZVGetOSVersionInfo, 1: ZVGetOSVersionInfoWMI; any other zeroes the record and fails
// with ERROR_INVALID_PARAMETER.
bool ZVGetOSVersionInfoFrom(TZVOSVersionInfo& info, int source);
// kernel32's GetProductInfo, looked up by name once: missing (before Windows Vista) gives 0 with
// ERROR_CALL_NOT_IMPLEMENTED; a failing call gives 0.
DWORD ZVGetProductInfo(DWORD major, DWORD minor, DWORD spMajor, DWORD spMinor);
// True only when both readings succeed and differ in platform, major or minor version.
bool IsOSVersionShimmed();

// A property of a WMI object as `type`: true when it has that type or (a NULL value only with
// `convertNull`) converts to it.
bool GetWmiProperty(win::wmi::IWbemClassObject& object, const std::string& name, win::wmi::VARTYPE type,
                    bool convertNull, win::wmi::VARIANT& value);
// The record from a Win32_OperatingSystem object: false when its Version is missing or not a
// version ("6.0.6001": at least one dot, major and minor not both 0) or its OSType is not 14 to 19.
bool ZVOSVersionInfoFromWmiObject(win::wmi::IWbemClassObject& os, TZVOSVersionInfo& info);

// Forgets both kept readings and the lookup of GetProductInfo, so the next ones ask the machine
// again: for a process that has moved to another machine, as a test binary does between tests.
void ForgetOSVersionReadings();

// How long the WMI reading waits for the service's answer (5 s unless set).
void SetWmiTimeout(std::chrono::milliseconds timeout);

}  // namespace Units
