// The settings key's access rules, set by the service at every start.
#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"

namespace zvprogst {

win::DWORD EnsureSettingsKey() {
  win::RegKey settings;
  win::DWORD disposition = 0;
  win::LONG r = win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win::KEY_ALL_ACCESS, settings.put(),
                                    &disposition);
  if (r != win::ERROR_SUCCESS) return static_cast<win::DWORD>(r);
  // Also a key made earlier by someone else gets the service's rules: whoever may change the
  // key decides which key the service opens its database with.
  std::vector<win::BYTE> descriptor;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptor(kSettingsKeySddl, 1, &descriptor))
    return win::GetLastError();
  return static_cast<win::DWORD>(win::RegSetKeySecurity(settings.get(), win::DACL_SECURITY_INFORMATION, descriptor));
}

}  // namespace zvprogst
