// The settings key's access rules, set by the service at every start, and the key value it
// holds from the first start on.
#include <string.h>

#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"

namespace zvprogst {

win::DWORD EnsureSettingsKey() {
  // Also a key made earlier by someone else gets the service's rules: whoever may change the
  // key decides which key the service opens its database with. The rules are set through the
  // owner's right to the DACL alone, since the key's DACL may grant the service nothing else.
  std::vector<win::BYTE> descriptor;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptor(kSettingsKeySddl, 1, &descriptor))
    return win::GetLastError();
  win::DWORD disposition = 0;
  win::LONG r = 0;
  {
    win::RegKey guarded;
    r = win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win::WRITE_DAC | win::READ_CONTROL,
                            guarded.put(), &disposition);
    if (r != win::ERROR_SUCCESS) return static_cast<win::DWORD>(r);
    r = win::RegSetKeySecurity(guarded.get(), win::DACL_SECURITY_INFORMATION, descriptor);
    if (r != win::ERROR_SUCCESS) return static_cast<win::DWORD>(r);
  }
  win::RegKey settings;
  r = win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win::KEY_ALL_ACCESS, settings.put());
  if (r != win::ERROR_SUCCESS) return static_cast<win::DWORD>(r);
  // The place the key is documented in holds the key in use. A value that is there stays as it
  // is, also a damaged one: it may be the only record of the key an existing file was made with.
  win::DWORD type = 0;
  std::vector<win::BYTE> existing;
  r = win::RegQueryValueEx(settings.get(), kDatabaseKeyValue, &type, &existing);
  if (r != win::ERROR_FILE_NOT_FOUND) return static_cast<win::DWORD>(r);
  DatabaseKey key{};
  BuildDatabaseKey(key);
  r = win::RegSetValueEx(settings.get(), kDatabaseKeyValue, win::REG_BINARY, key.data(),
                         static_cast<win::DWORD>(key.size()));
  explicit_bzero(key.data(), key.size());
  return static_cast<win::DWORD>(r);
}

}  // namespace zvprogst
