// Emulated store: the terminal-server settings of host users, in the machine's account database
// (HKLM\SAM, LocalSystem's alone), one key per account SID and one value per setting.
#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/wts/WtsInternal.h"

namespace win::wts_detail {

namespace {

constexpr char kRoot[] = "SAM\\SAM\\Domains\\Account\\TerminalServer\\";

std::string KeyOf(const Sid& user) { return kRoot + SidToString(user); }
std::string ValueOf(WTS_CONFIG_CLASS configClass) { return std::to_string(static_cast<DWORD>(configClass)); }

}  // namespace

bool LoadTerminalSetting(const Sid& user, WTS_CONFIG_CLASS configClass, std::optional<TerminalSetting>* value) {
  value->reset();
  if (IsTextSetting(configClass)) {
    if (auto text = RegGetString(HKEY_LOCAL_MACHINE, KeyOf(user), ValueOf(configClass)))
      *value = TerminalSetting{*text, 0};
  } else if (auto number = RegGetDword(HKEY_LOCAL_MACHINE, KeyOf(user), ValueOf(configClass))) {
    *value = TerminalSetting{{}, *number};
  }
  return true;
}

bool SaveTerminalSetting(const Sid& user, WTS_CONFIG_CLASS configClass, const TerminalSetting& value) {
  LONG status = IsTextSetting(configClass) ? RegSetString(HKEY_LOCAL_MACHINE, KeyOf(user), ValueOf(configClass), value.text)
                                    : RegSetDword(HKEY_LOCAL_MACHINE, KeyOf(user), ValueOf(configClass), value.number);
  if (status != 0) {
    SetLastError(static_cast<DWORD>(status));
    return false;
  }
  return true;
}

}  // namespace win::wts_detail
