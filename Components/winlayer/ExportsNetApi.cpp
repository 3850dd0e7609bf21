// LAN Manager exports of the machine's netapi32.dll.
#include "Components/winlayer/ModuleExports.h"
#include "Components/winlayer/LanManApi.h"

namespace winlayer::modules {

void AddNetApiExports(std::vector<ExportEntry>& out) {
  using namespace lmapi;
  auto add = [&](const char* name, FARPROC proc) { out.push_back({"netapi32.dll", name, proc, 0, true}); };
  add("NetApiBufferFree", ToProc(static_cast<PNetApiBufferFree>(&win::NetApiBufferFree)));
  add("NetUserEnum", ToProc(static_cast<PNetUserEnum>(&win::NetUserEnum)));
  add("NetUserGetInfo", ToProc(static_cast<PNetGetInfo>(&win::NetUserGetInfo)));
  add("NetUserGetGroups", ToProc(static_cast<PNetUserGroups>(&win::NetUserGetGroups)));
  add("NetUserGetLocalGroups", ToProc(static_cast<PNetUserGetLocalGroups>(&win::NetUserGetLocalGroups)));
  add("NetLocalGroupEnum", ToProc(static_cast<PNetEnum>(&win::NetLocalGroupEnum)));
  add("NetLocalGroupGetInfo", ToProc(static_cast<PNetGetInfo>(&win::NetLocalGroupGetInfo)));
  add("NetLocalGroupGetMembers", ToProc(static_cast<PNetGroupMembers>(&win::NetLocalGroupGetMembers)));
  add("NetGroupEnum", ToProc(static_cast<PNetEnum>(&win::NetGroupEnum)));
  add("NetGroupGetInfo", ToProc(static_cast<PNetGetInfo>(&win::NetGroupGetInfo)));
  add("NetGroupGetUsers", ToProc(static_cast<PNetGroupMembers>(&win::NetGroupGetUsers)));
  add("NetQueryDisplayInformation",
      ToProc(static_cast<PNetQueryDisplayInformation>(&win::NetQueryDisplayInformation)));
  add("NetServerEnum", ToProc(static_cast<PNetServerEnum>(&win::NetServerEnum)));
  add("NetGetDCName", ToProc(static_cast<PNetGetDCName>(&win::NetGetDCName)));
  add("NetGetAnyDCName", ToProc(static_cast<PNetGetDCName>(&win::NetGetAnyDCName)));
  add("NetWkstaGetInfo", ToProc(static_cast<PNetWkstaGetInfo>(&win::NetWkstaGetInfo)));
  add("NetWkstaUserGetInfo", ToProc(static_cast<PNetWkstaUserGetInfo>(&win::NetWkstaUserGetInfo)));
  add("NetUserModalsGet", ToProc(&win::NetUserModalsGet));
  // Changes: made on the accounts a computer keeps, refused for the rest (see the NetAPI area).
  add("NetUserAdd", ToProc(&win::NetUserAdd));
  add("NetUserDel", ToProc(&win::NetUserDel));
  add("NetUserSetInfo", ToProc(&win::NetUserSetInfo));
  add("NetUserChangePassword", ToProc(&win::NetUserChangePassword));
  add("NetUserModalsSet", ToProc(&win::NetUserModalsSet));
  add("NetLocalGroupAdd", ToProc(&win::NetLocalGroupAdd));
  add("NetLocalGroupDel", ToProc(&win::NetLocalGroupDel));
  add("NetLocalGroupSetInfo", ToProc(&win::NetLocalGroupSetInfo));
  add("NetLocalGroupAddMembers", ToProc(&win::NetLocalGroupAddMembers));
  add("NetLocalGroupDelMembers", ToProc(&win::NetLocalGroupDelMembers));
  add("NetLocalGroupSetMembers", ToProc(&win::NetLocalGroupSetMembers));
  add("NetGroupAdd", ToProc(&win::NetGroupAdd));
  add("NetGroupDel", ToProc(&win::NetGroupDel));
  add("NetGroupSetInfo", ToProc(&win::NetGroupSetInfo));
  add("NetGroupAddUser", ToProc(&win::NetGroupAddUser));
  add("NetGroupDelUser", ToProc(&win::NetGroupDelUser));
  add("NetGroupSetUsers", ToProc(&win::NetGroupSetUsers));
  add("NetShareAdd", ToProc(&win::NetShareAdd));
  add("NetShareDel", ToProc(&win::NetShareDel));
  add("NetShareSetInfo", ToProc(&win::NetShareSetInfo));
  add("NetServerSetInfo", ToProc(&win::NetServerSetInfo));
  add("NetSessionDel", ToProc(&win::NetSessionDel));
  add("NetFileClose", ToProc(&win::NetFileClose));
  add("NetMessageNameAdd", ToProc(&win::NetMessageNameAdd));
  add("NetMessageNameDel", ToProc(&win::NetMessageNameDel));
  add("NetMessageBufferSend", ToProc(&win::NetMessageBufferSend));
  add("NetJoinDomain", ToProc(&win::NetJoinDomain));
  add("NetUnjoinDomain", ToProc(&win::NetUnjoinDomain));
}

}  // namespace winlayer::modules
