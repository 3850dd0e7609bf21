#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"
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
