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
  location.resolver = [](std::string& folder, DatabaseKey& key, std::string& why) -> win::DWORD {
    auto common = CommonAppDataFolder();
    if (!common || win::GetPathKind(*common) != win::PathKind::DriveAbsolute || !win::HostPathFromWinPath(*common)) {
      why = "The common application data folder is not set on this machine, or not on one of its drives";
      return win::ERROR_FILE_NOT_FOUND;
    }
    folder = *common + "\\" + kDatabaseSubFolder;
    win::DWORD r = ReadDatabaseKey(key);
    if (r == win::ERROR_INVALID_DATA)
      why = std::string("The key setting HKEY_LOCAL_MACHINE\\") + kSettingsKey + " \"" + kDatabaseKeyValue +
            "\" is damaged: it must be a binary value of 16 bytes";
    else if (r != win::ERROR_SUCCESS)
      why = std::string("The key setting HKEY_LOCAL_MACHINE\\") + kSettingsKey + " \"" + kDatabaseKeyValue +
            "\" cannot be read. Error code " + std::to_string(r);
    return r;
  };
  return location;
}

}  // namespace zvprogst
