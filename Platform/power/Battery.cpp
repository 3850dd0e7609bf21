// Host code: the power supply as the host's kernel reports it (/sys/class/power_supply), unless
// the machine's settings say whether this machine has a battery
// (HKLM\SOFTWARE\Zelvo\Machine "BatteryPresent").
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "Platform/core/WinError.h"
#include "Platform/power/Power.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/registry/MachineInfo.h"

namespace win {

namespace {

constexpr const char* kBatteryValue = "BatteryPresent";

std::mutex g_lock;
std::optional<std::filesystem::path> g_supplyFolder;

// The first line of a small attribute file; empty when it cannot be read.
std::string Attribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  if (line.size() > 64) line.resize(64);
  return line;
}

struct HostSupply {
  bool battery = false;
  bool mains = false;
  bool mainsOnline = false;
  int percent = -1;
  bool charging = false;
};

HostSupply ReadHostSupply() {
  std::filesystem::path folder;
  {
    std::lock_guard guard(g_lock);
    folder = g_supplyFolder.value_or("/sys/class/power_supply");
  }
  HostSupply out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (int count = 0; !ec && it != end && count < 256; it.increment(ec), ++count) {
    const auto& dir = it->path();
    const std::string type = Attribute(dir / "type");
    if (type == "Mains") {
      out.mains = true;
      out.mainsOnline = out.mainsOnline || Attribute(dir / "online") == "1";
      continue;
    }
    // A mouse's or a headset's battery ("Device" scope) does not power the computer.
    if (type != "Battery" || Attribute(dir / "scope") == "Device") continue;
    const std::string present = Attribute(dir / "present");
    if (present == "0") continue;
    out.battery = true;
    const std::string capacity = Attribute(dir / "capacity");
    if (!capacity.empty() && capacity.size() <= 3 && capacity.find_first_not_of("0123456789") == std::string::npos)
      out.percent = std::min(100, std::stoi(capacity));
    out.charging = out.charging || Attribute(dir / "status") == "Charging";
  }
  return out;
}

}  // namespace

bool GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const HostSupply host = ReadHostSupply();
  bool battery = host.battery;
  if (auto setting = RegGetDword(HKEY_LOCAL_MACHINE, machine::kMachineSettings, kBatteryValue, KEY_WOW64_64KEY))
    battery = *setting != 0;
  *status = SYSTEM_POWER_STATUS{};
  status->BatteryLifeTime = BATTERY_LIFE_UNKNOWN;
  status->BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
  // A computer without a battery runs on mains; one whose supply the host does not report is
  // taken to as well.
  status->ACLineStatus = !battery || !host.mains || host.mainsOnline ? AC_LINE_ONLINE : AC_LINE_OFFLINE;
  if (!battery) {
    status->BatteryFlag = BATTERY_FLAG_NO_BATTERY;
    status->BatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
    return true;
  }
  const int percent = host.battery && host.percent >= 0 ? host.percent : 100;
  status->BatteryLifePercent = static_cast<BYTE>(percent);
  status->BatteryFlag = percent > 66 ? BATTERY_FLAG_HIGH : percent < 5 ? BATTERY_FLAG_CRITICAL
                        : percent < 33                    ? BATTERY_FLAG_LOW
                                                          : 0;
  if (host.charging) status->BatteryFlag = static_cast<BYTE>(status->BatteryFlag | BATTERY_FLAG_CHARGING);
  return true;
}

DWORD SetBatteryPresentSetting(std::optional<bool> present) {
  if (present)
    return static_cast<DWORD>(
        RegSetDword(HKEY_LOCAL_MACHINE, machine::kMachineSettings, kBatteryValue, *present ? 1 : 0, KEY_WOW64_64KEY));
  RegKey key;
  LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, machine::kMachineSettings, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put());
  if (rc == ERROR_SUCCESS) rc = RegDeleteValue(key.get(), kBatteryValue);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(rc);
}

void SetPowerSupplyFolderForTest(std::optional<std::filesystem::path> folder) {
  std::lock_guard guard(g_lock);
  g_supplyFolder = std::move(folder);
}

}  // namespace win
