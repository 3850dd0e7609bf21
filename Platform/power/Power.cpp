// Power schemes over the machine's registry (emulated: the schemes are registry keys, and the
// active one changes nothing else on the host).
#include "Platform/power/Power.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Token.h"

namespace win {

namespace {

// The key name of a scheme: its GUID in lower case without braces.
std::string SchemeKeyName(const GUID& guid) {
  std::string text = GuidToString(guid);
  std::string out;
  for (char c : text.substr(1, text.size() - 2)) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string SchemeKey(const GUID& guid) { return std::string(kPowerSchemesKey) + "\\" + SchemeKeyName(guid); }

std::optional<GUID> ActiveScheme() {
  auto text = RegGetString(HKEY_LOCAL_MACHINE, kPowerSchemesKey, "ActivePowerScheme");
  GUID guid;
  if (!text || !GuidFromString("{" + std::string(Trim(*text)) + "}", &guid)) return std::nullopt;
  if (!RegKeyExists(HKEY_LOCAL_MACHINE, SchemeKey(guid))) return std::nullopt;
  return guid;
}

// "@<module>,-<id>,<name>" is how Windows keeps the names of its own schemes: the text after the
// last comma is the name in the machine's language.
std::string SchemeName(const std::string& stored) {
  if (stored.empty() || stored[0] != '@') return stored;
  const auto comma = stored.rfind(',');
  return comma == std::string::npos ? stored : stored.substr(comma + 1);
}

}  // namespace

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

DWORD PowerGetActiveScheme(HKEY UserRootPowerKey, GUID** ActivePolicyGuid) {
  if (UserRootPowerKey || !ActivePolicyGuid) return ERROR_INVALID_PARAMETER;
  *ActivePolicyGuid = nullptr;
  auto guid = ActiveScheme();
  if (!guid) return ERROR_FILE_NOT_FOUND;
  auto* out = static_cast<GUID*>(std::malloc(sizeof(GUID)));
  if (!out) return ERROR_NOT_ENOUGH_MEMORY;
  *out = *guid;
  *ActivePolicyGuid = out;
  return ERROR_SUCCESS;
}

DWORD PowerReadFriendlyName(HKEY RootPowerKey, const GUID* SchemeGuid, const GUID* SubGroupOfPowerSettingsGuid,
                            const GUID* PowerSettingGuid, BYTE* Buffer, DWORD* BufferSize) {
  if (RootPowerKey || !SchemeGuid || SubGroupOfPowerSettingsGuid || PowerSettingGuid || !BufferSize)
    return ERROR_INVALID_PARAMETER;
  const std::string key = SchemeKey(*SchemeGuid);
  if (!RegKeyExists(HKEY_LOCAL_MACHINE, key)) return ERROR_FILE_NOT_FOUND;
  auto stored = RegGetString(HKEY_LOCAL_MACHINE, key, "FriendlyName");
  if (!stored) return ERROR_FILE_NOT_FOUND;
  const std::vector<BYTE> data = RegStringData(SchemeName(*stored));
  const DWORD needed = static_cast<DWORD>(data.size());
  if (!Buffer) {
    *BufferSize = needed;
    return ERROR_SUCCESS;
  }
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return ERROR_MORE_DATA;
  }
  std::memcpy(Buffer, data.data(), data.size());
  *BufferSize = needed;
  return ERROR_SUCCESS;
}

DWORD PowerSetActiveScheme(HKEY UserRootPowerKey, const GUID* SchemeGuid) {
  if (UserRootPowerKey || !SchemeGuid) return ERROR_INVALID_PARAMETER;
  if (!IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  if (!RegKeyExists(HKEY_LOCAL_MACHINE, SchemeKey(*SchemeGuid))) return ERROR_FILE_NOT_FOUND;
  return static_cast<DWORD>(
      RegSetString(HKEY_LOCAL_MACHINE, kPowerSchemesKey, "ActivePowerScheme", SchemeKeyName(*SchemeGuid)));
}

namespace power {

void AddPowerExports(std::vector<modules::ExportEntry>& out) {
  out.push_back({"powrprof.dll", "PowerGetActiveScheme", modules::ToProc(&PowerGetActiveScheme), 6, true});
  out.push_back({"powrprof.dll", "PowerReadFriendlyName", modules::ToProc(&PowerReadFriendlyName), 6, true});
  out.push_back({"powrprof.dll", "PowerSetActiveScheme", modules::ToProc(&PowerSetActiveScheme), 6, true});
}

}  // namespace power

}  // namespace win
