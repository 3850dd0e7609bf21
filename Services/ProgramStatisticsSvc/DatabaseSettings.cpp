#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Services/ProgramStatisticsSvc/MachineFolders.h"

namespace zvprogst {

win::DWORD ReadDatabaseKey(DatabaseKey& key) {
  BuildDatabaseKey(key);
  win::RegKey settings;
  win::LONG r = win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win::KEY_QUERY_VALUE, settings.put());
  if (r == win::ERROR_FILE_NOT_FOUND) return win::ERROR_SUCCESS;
  if (r != win::ERROR_SUCCESS) return static_cast<win::DWORD>(r);
  win::DWORD type = 0;
  std::vector<win::BYTE> data;
  r = win::RegQueryValueEx(settings.get(), kDatabaseKeyValue, &type, &data);
  if (r == win::ERROR_FILE_NOT_FOUND) return win::ERROR_SUCCESS;
  if (r != win::ERROR_SUCCESS) return static_cast<win::DWORD>(r);
  if (type != win::REG_BINARY || data.size() != key.size()) return win::ERROR_INVALID_DATA;
  std::copy(data.begin(), data.end(), key.begin());
  return win::ERROR_SUCCESS;
}

win::DWORD EnsureSettingsKey() {
  win::RegKey settings;
  win::DWORD disposition = 0;
  win::LONG r = win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win::KEY_ALL_ACCESS, settings.put(),
                                    &disposition);
  if (r != win::ERROR_SUCCESS) return static_cast<win::DWORD>(r);
  if (disposition != win::REG_CREATED_NEW_KEY) return win::ERROR_SUCCESS;
  std::vector<win::BYTE> descriptor;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptor(kSettingsKeySddl, 1, &descriptor))
    return win::GetLastError();
  return static_cast<win::DWORD>(win::RegSetKeySecurity(settings.get(), win::DACL_SECURITY_INFORMATION, descriptor));
}

CStatisticsDatabase::Location MachineDatabaseLocation() {
  CStatisticsDatabase::Location location;
  location.resolver = [](std::filesystem::path& folder, DatabaseKey& key) -> win::DWORD {
    auto common = CommonAppDataFolder();
    if (!common) return win::ERROR_FILE_NOT_FOUND;
    auto host = win::HostPathFromWinPath(*common + "\\" + kDatabaseSubFolder);
    if (!host) return win::ERROR_FILE_NOT_FOUND;
    folder = *host;
    return ReadDatabaseKey(key);
  };
  return location;
}

}  // namespace zvprogst
