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
  // The server: shares, sessions and open files.
  add("NetShareEnum", ToProc(static_cast<PNetEnum>(&win::NetShareEnum)));
  add("NetShareGetInfo", ToProc(static_cast<PNetGetInfo>(&win::NetShareGetInfo)));
  add("NetShareAdd", ToProc(static_cast<PNetShareAdd>(&win::NetShareAdd)));
  add("NetShareSetInfo", ToProc(static_cast<PNetShareSetInfo>(&win::NetShareSetInfo)));
  add("NetShareDel", ToProc(static_cast<PNetShareDel>(&win::NetShareDel)));
  add("NetShareCheck", ToProc(static_cast<PNetShareCheck>(&win::NetShareCheck)));
  add("NetSessionEnum", ToProc(static_cast<PNetSessionEnum>(&win::NetSessionEnum)));
  add("NetSessionDel", ToProc(static_cast<PNetSessionDel>(&win::NetSessionDel)));
  add("NetFileEnum", ToProc(static_cast<PNetFileEnum>(&win::NetFileEnum)));
  add("NetFileClose", ToProc(static_cast<PNetFileClose>(&win::NetFileClose)));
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
  add("NetServerSetInfo", ToProc(&win::NetServerSetInfo));
  add("NetMessageNameAdd", ToProc(&win::NetMessageNameAdd));
  add("NetMessageNameDel", ToProc(&win::NetMessageNameDel));
  add("NetMessageBufferSend", ToProc(&win::NetMessageBufferSend));
  add("NetJoinDomain", ToProc(&win::NetJoinDomain));
  // The server's facts.
  add("NetServerGetInfo", ToProc(&win::NetServerGetInfo));
  add("NetRemoteTOD", ToProc(&win::NetRemoteTOD));
  add("NetServerDiskEnum", ToProc(&win::NetServerDiskEnum));
  add("NetUnjoinDomain", ToProc(&win::NetUnjoinDomain));
}

}  // namespace winlayer::modules
