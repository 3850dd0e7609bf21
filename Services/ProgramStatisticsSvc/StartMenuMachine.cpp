// The machine side of the Start menu and security-product refreshes: users' shell folders
// from HKEY_USERS, the all-users folders, and the Security Center's product list.
#include <algorithm>

#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Services/ProgramStatisticsSvc/MachineFolders.h"
#include "Services/ProgramStatisticsSvc/StartMenuEntries.h"

namespace zvprogst {

std::vector<std::string> EnumUserHives() {
  std::vector<std::string> names;
  for (win::DWORD index = 0;; ++index) {
    std::string name;
    win::LONG r = win::RegEnumKeyEx(win::HKEY_USERS, index, &name);
    if (r == win::ERROR_NO_MORE_ITEMS || r != win::ERROR_SUCCESS) break;
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> GetUserShellFolders(std::string_view valueName) {
  std::vector<std::string> folders;
  for (const auto& hive : EnumUserHives()) {
    win::RegKey key;
    std::string path = hive + "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    if (win::RegOpenKeyEx(win::HKEY_USERS, path, 0, win::KEY_QUERY_VALUE, key.put()) != win::ERROR_SUCCESS) continue;
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    if (win::RegQueryValueEx(key.get(), valueName, &type, &data) != win::ERROR_SUCCESS) continue;
    if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) continue;
    auto text = win::RegDataToString(data);
    if (text && !text->empty()) folders.push_back(*text);
  }
  return folders;
}

void CollectStartMenuExecutables(std::vector<std::string>& paths) {
  paths.clear();
  auto menus = GetUserShellFolders("Start Menu");
  if (auto common = CommonStartMenuFolder(); common && std::find(menus.begin(), menus.end(), *common) == menus.end())
    menus.push_back(*common);
  for (const auto& folder : menus) CollectFolderExecutables(folder, paths, true);
  auto desktops = GetUserShellFolders("Desktop");
  if (auto common = CommonDesktopFolder(); common && std::find(desktops.begin(), desktops.end(), *common) == desktops.end())
    desktops.push_back(*common);
  for (const auto& folder : desktops) CollectFolderExecutables(folder, paths, false);
}

// The machine keeps what the Security Center's WMI classes report under
// HKLM\SOFTWARE\Microsoft\Security Center\Products\<class>\<entry> (native view), one value
// per property.
win::DWORD GetSecurityCenterProducts(std::vector<SecurityCenterEntry>& entries) {
  entries.clear();
  const std::string root = "SOFTWARE\\Microsoft\\Security Center\\Products\\";
  for (const char* cls : kSecurityCenterClasses) {
    win::RegKey classKey;
    if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, root + cls, 0, win::KEY_READ | win::KEY_WOW64_64KEY,
                          classKey.put()) != win::ERROR_SUCCESS)
      continue;
    for (win::DWORD index = 0;; ++index) {
      std::string name;
      if (win::RegEnumKeyEx(classKey.get(), index, &name) != win::ERROR_SUCCESS) break;
      std::string sub = root + cls + "\\" + name;
      auto get = [&](const char* property) {
        return win::RegGetString(win::HKEY_LOCAL_MACHINE, sub, property, win::KEY_WOW64_64KEY).value_or(std::string());
      };
      SecurityCenterEntry e{get("companyName"), get("displayName"), get("pathToSignedProductExe"), get("versionNumber")};
      bool listed = std::any_of(entries.begin(), entries.end(), [&](const SecurityCenterEntry& x) {
        return x.companyName == e.companyName && x.displayName == e.displayName;
      });
      if (!listed) entries.push_back(std::move(e));
    }
  }
  return win::ERROR_SUCCESS;
}

}  // namespace zvprogst
