// The machine side of the Start menu and security-product refreshes: users' shell folders
// from HKEY_USERS, the all-users folders, and the Security Center's product list.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Sid.h"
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

namespace {

// Who owns the machine's own files: the owner of the machine folder. Host code: an owner is what
// Windows keeps in a security descriptor, which the machine's files do not model.
unsigned MachineOwner() {
  struct stat st {};
  return ::stat(win::machine::Folder().c_str(), &st) == 0 ? static_cast<unsigned>(st.st_uid) : 0u;
}

// The host uid of a hive's user, when the hive is a host user's (RID 1000 + uid).
std::optional<unsigned> HiveUser(const std::string& hive) {
  win::Sid sid;
  if (!win::ConvertStringSidToSid(hive, &sid) || sid.SubAuthority.empty()) return std::nullopt;
  win::DWORD rid = sid.SubAuthority.back();
  if (rid < 1000) return std::nullopt;
  if (!(win::SidOfHostUser(rid - 1000) == sid)) return std::nullopt;
  return rid - 1000;
}

// A user's folder setting may name any path; only the machine's own drives are walked, never
// the host's file system behind the fallback drive.
bool OnMachineDrive(const std::string& folder) {
  return folder.size() >= 2 && folder[1] == ':' && (folder[0] | 0x20) != 'z';
}

}  // namespace

std::vector<UserFolder> GetUserShellFolders(std::string_view valueName) {
  std::vector<UserFolder> folders;
  const unsigned machineOwner = MachineOwner();
  for (const auto& hive : EnumUserHives()) {
    win::RegKey key;
    std::string path = hive + "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    if (win::RegOpenKeyEx(win::HKEY_USERS, path, 0, win::KEY_QUERY_VALUE, key.put()) != win::ERROR_SUCCESS) continue;
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    if (win::RegQueryValueEx(key.get(), valueName, &type, &data) != win::ERROR_SUCCESS) continue;
    if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) continue;
    auto text = win::RegDataToString(data);
    if (!text || text->empty() || !OnMachineDrive(*text)) continue;
    UserFolder f{*text, {machineOwner}};
    if (auto uid = HiveUser(hive); uid && *uid != machineOwner) f.owners.push_back(*uid);
    folders.push_back(std::move(f));
  }
  return folders;
}

void CollectStartMenuExecutables(std::vector<std::string>& paths, const StopCheck& stop) {
  paths.clear();
  const std::vector<unsigned> machineOnly = {MachineOwner()};
  // Each account's folders (its Start menu and desktop; the machine's own folders are the
  // machine owner's) take from one budget of that account, started when its first folder is.
  std::map<unsigned, WalkBudget> budgets;
  auto collect = [&](std::string_view valueName, std::optional<std::string> common, bool recursive) {
    auto folders = GetUserShellFolders(valueName);
    if (common && std::none_of(folders.begin(), folders.end(), [&](const UserFolder& f) { return f.folder == *common; }))
      folders.push_back({*common, machineOnly});
    for (const auto& f : folders) {
      if (stop && stop()) return;
      CollectFolderExecutables(f.folder, paths, recursive, f.owners, &budgets[f.owners.back()], stop);
    }
  };
  collect("Start Menu", CommonStartMenuFolder(), true);
  collect("Desktop", CommonDesktopFolder(), false);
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
