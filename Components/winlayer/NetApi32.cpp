#include "Components/winlayer/NetApi32.h"

#include "Components/winlayer/DetectWinOS.h"

namespace winlayer {

namespace {

const char* const kNames[] = {
    "NetJoinDomain",         "NetUnjoinDomain",         "NetServerEnum",           "NetServerDiskEnum",
    "NetRemoteTOD",          "NetMessageNameAdd",       "NetMessageNameDel",       "NetMessageBufferSend",
    "NetMessageNameEnum",    "NetApiBufferFree",        "NetUserEnum",             "NetUserGetInfo",
    "NetUserChangePassword", "NetQueryDisplayInformation", "NetGetDisplayInformationIndex", "NetGroupEnum",
    "NetLocalGroupEnum",     "NetUserGetGroups",        "NetUserGetLocalGroups",   "NetLocalGroupAddMembers",
    "NetLocalGroupDelMembers", "NetGroupAddUser",       "NetGroupDelUser",         "NetLocalGroupAdd",
    "NetLocalGroupDel",      "NetGroupAdd",             "NetGroupDel",             "NetUserSetInfo",
    "NetUserAdd",            "NetUserDel",              "NetGroupGetUsers",        "NetLocalGroupGetMembers",
    "NetLocalGroupSetMembers", "NetGroupSetUsers",      "NetGroupGetInfo",         "NetGroupSetInfo",
    "NetLocalGroupGetInfo",  "NetLocalGroupSetInfo",    "NetShareGetInfo",         "NetShareSetInfo",
    "NetServerGetInfo",      "NetUserModalsGet",        "NetServerSetInfo",        "NetUserModalsSet",
    "NetSessionEnum",        "NetSessionDel",           "NetFileEnum",             "NetFileClose",
    "NetShareAdd",           "NetShareDel",             "NetShareEnum",            "NetShareCheck",
    "NetGetAnyDCName",       "NetGetDCName",            "NetWkstaUserGetInfo",     "NetWkstaGetInfo",
};

}  // namespace

std::size_t NetApi32NameCountForTests() { return std::size(kNames); }

BindingUnit& NetApi32Unit() {
  // The export names depend on the platform, which is known only at initialization; the
  // names are therefore bound under both forms and the wrapper picks its own.
  static BindingUnit unit(
      [] { return std::string(IsWindowsNt() ? "netapi32.dll" : "radmin32.dll"); },
      [] {
        std::vector<std::pair<std::string, std::string>> names;
        for (const char* n : kNames) {
          names.emplace_back(n, n);
          if (std::string(n) != "NetApiBufferFree") names.emplace_back(std::string(n) + "A", std::string(n) + "A");
        }
        return names;
      }(),
      " or linked libraries");
  return unit;
}

}  // namespace winlayer
