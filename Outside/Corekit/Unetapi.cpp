#include "Outside/Corekit/Unetapi.h"

#include "Platform/files/Files.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Sid.h"

namespace Unetapi {

namespace {

constexpr const char* kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

std::string ProfilesDirectory() {
  std::string folder =
      win::RegGetString(win::HKEY_LOCAL_MACHINE, kProfileList, "ProfilesDirectory", win::KEY_WOW64_64KEY)
          .value_or("%SystemDrive%\\Users");
  std::string expanded;
  if (win::ExpandEnvironmentStrings(folder, expanded) == 0) return "C:\\Users";
  return expanded;
}

}  // namespace

bool TZVUsers::Refresh() {
  items_.clear();
  win::LPBYTE buffer = nullptr;
  win::DWORD read = 0, total = 0, resume = 0;
  if (win::NetUserEnum("", 0, win::FILTER_NORMAL_ACCOUNT, &buffer, win::MAX_PREFERRED_LENGTH, &read, &total,
                       &resume) != win::NERR_Success)
    return false;
  std::vector<std::string> names;
  const auto* users = reinterpret_cast<const win::USER_INFO_0*>(buffer);
  for (win::DWORD i = 0; i < read; ++i) names.push_back(users[i].usri0_name);
  win::NetApiBufferFree(buffer);

  const std::string profiles = ProfilesDirectory();
  for (const auto& name : names) {
    win::Sid sid;
    std::string domain;
    win::SID_NAME_USE use{};
    if (!win::LookupAccountName("", name, &sid, &domain, &use)) continue;
    TZVUser user;
    user.Name = name;
    // A name that is also a well-known account's ("proxy") resolves to that account, which has
    // no profile of its own.
    if (!win::ConvertSidToStringSid(sid, &user.Hive.SID) || user.Hive.SID.rfind("S-1-5-21-", 0) != 0) continue;
    user.Hive.HiveName = "NTUSER.DAT";
    user.Hive.FileName = profiles + "\\" + name + "\\" + user.Hive.HiveName;
    win::RegKey loaded;
    user.Hive.Loaded = win::RegOpenKeyEx(win::HKEY_USERS, user.Hive.SID, 0, win::KEY_QUERY_VALUE, loaded.put()) ==
                       win::ERROR_SUCCESS;
    items_.push_back(std::move(user));
  }
  return true;
}

}  // namespace Unetapi
