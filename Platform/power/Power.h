#pragma once
// Power schemes as Windows Vista keeps them (powrprof.dll): the schemes below
// HKLM\SYSTEM\CurrentControlSet\Control\Power\User\PowerSchemes, one subkey per scheme named by
// its GUID (lower case, no braces) with its "FriendlyName", and the active one in the value
// "ActivePowerScheme". Programs bind the three calls by name from "powrprof.dll" after adding
// AddPowerExports to the module table; Windows XP has none of them (its power schemes are another
// interface), so on an XP machine GetProcAddress finds none.
#include <filesystem>
#include <optional>
#include <vector>

#include "Platform/com/Com.h"
#include "Platform/core/WinTypes.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/registry/Registry.h"

namespace win {

using HLOCAL = void*;
// Frees a buffer the machine handed out for the caller to release with LocalFree (null is fine).
HLOCAL LocalFree(HLOCAL memory);

// The GUID of the active scheme in a buffer the caller frees with LocalFree. The root key must be
// null. ERROR_FILE_NOT_FOUND when no scheme is active or the active one does not exist.
DWORD PowerGetActiveScheme(HKEY UserRootPowerKey, GUID** ActivePolicyGuid);
// The scheme's name as UTF-16LE with its terminating zero; only scheme names are kept (subgroup
// and setting null). Buffer null: *BufferSize gets the size needed in bytes. A buffer too small
// gives ERROR_MORE_DATA with the size needed; an unknown scheme ERROR_FILE_NOT_FOUND.
DWORD PowerReadFriendlyName(HKEY RootPowerKey, const GUID* SchemeGuid, const GUID* SubGroupOfPowerSettingsGuid,
                            const GUID* PowerSettingGuid, BYTE* Buffer, DWORD* BufferSize);
// Makes an existing scheme the active one. Only an administrator may (ERROR_ACCESS_DENIED);
// an unknown scheme gives ERROR_FILE_NOT_FOUND, a root key ERROR_INVALID_PARAMETER.
DWORD PowerSetActiveScheme(HKEY UserRootPowerKey, const GUID* SchemeGuid);

// The schemes of a fresh Vista.
inline constexpr const char* kPowerSchemesKey = "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";
inline constexpr GUID kSchemeBalanced{0x381b4222, 0xf694, 0x41f0, {0x96, 0x85, 0xff, 0x5b, 0xb2, 0x60, 0xdf, 0x2e}};
inline constexpr GUID kSchemeHighPerformance{0x8c5e7fda, 0xe8bf, 0x4a96, {0x9a, 0x85, 0xa6, 0xe2, 0x3a, 0x8c, 0x63, 0x5c}};
inline constexpr GUID kSchemePowerSaver{0xa1841308, 0x3541, 0x4fab, {0xbc, 0x81, 0xf7, 0x15, 0x56, 0xf2, 0x0b, 0x4a}};

// kernel32's GetSystemPowerStatus. Whether the machine has a battery is the machine's setting
// HKLM\SOFTWARE\Zelvo\Machine "BatteryPresent" (a DWORD, not 0 for yes) when it is there, else
// the host's: a present battery of system scope under /sys/class/power_supply. Without one
// BatteryFlag is BATTERY_FLAG_NO_BATTERY (128) and the computer is on mains; with one, its charge
// is the host battery's (100% when the host has none) and BatteryFlag says high, low or critical.
constexpr BYTE AC_LINE_OFFLINE = 0;
constexpr BYTE AC_LINE_ONLINE = 1;
constexpr BYTE BATTERY_FLAG_HIGH = 1;
constexpr BYTE BATTERY_FLAG_LOW = 2;
constexpr BYTE BATTERY_FLAG_CRITICAL = 4;
constexpr BYTE BATTERY_FLAG_CHARGING = 8;
constexpr BYTE BATTERY_FLAG_NO_BATTERY = 128;
constexpr BYTE BATTERY_FLAG_UNKNOWN = 255;
constexpr BYTE BATTERY_PERCENTAGE_UNKNOWN = 255;
constexpr DWORD BATTERY_LIFE_UNKNOWN = 0xFFFFFFFF;
struct SYSTEM_POWER_STATUS {
  BYTE ACLineStatus = 0;
  BYTE BatteryFlag = 0;
  BYTE BatteryLifePercent = 0;
  BYTE SystemStatusFlag = 0;
  DWORD BatteryLifeTime = 0;
  DWORD BatteryFullLifeTime = 0;
};
bool GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);
// Writes the machine's battery setting (nullopt removes it: the host decides again).
DWORD SetBatteryPresentSetting(std::optional<bool> present);
// Test hook: the folder read in place of /sys/class/power_supply (nullopt: that one).
void SetPowerSupplyFolderForTest(std::optional<std::filesystem::path> folder);

namespace power {
// powrprof.dll's exports (from Windows Vista on), for modules::AddExportSource.
void AddPowerExports(std::vector<modules::ExportEntry>& out);
}  // namespace power

}  // namespace win
