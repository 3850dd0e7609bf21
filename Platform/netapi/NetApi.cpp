// The LAN Manager calls of a workgroup computer: accounts and groups from the security area,
// buffers and paging as Windows gives them, every change refused. Shared logic; host facts
// come through HostUsers.cpp.
#include "Platform/netapi/NetApi.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/netapi/NetApiInternal.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/Lsa.h"
#include "Platform/security/Token.h"

namespace win {

using namespace netapi_detail;

namespace {

// --- Sizes as a 32-bit program's records would take them --------------------------------------

std::uint64_t Text(const std::string& s) { return WireText(s); }
std::uint64_t SidBytes(const Sid& sid) { return 8 + 4 * static_cast<std::uint64_t>(sid.SubAuthority.size()); }

std::uint64_t Wire(const USER_INFO_0& r) { return kField + Text(r.usri0_name); }
std::uint64_t Wire(const USER_INFO_2& r) {
  return 24 * kField + Text(r.usri2_name) + Text(r.usri2_home_dir) + Text(r.usri2_comment) +
         Text(r.usri2_script_path) + Text(r.usri2_full_name) + Text(r.usri2_usr_comment) + Text(r.usri2_parms) +
         Text(r.usri2_workstations) + Text(r.usri2_logon_server);
}
std::uint64_t Wire(const LOCALGROUP_INFO_0& r) { return kField + Text(r.lgrpi0_name); }
std::uint64_t Wire(const LOCALGROUP_INFO_1& r) { return 2 * kField + Text(r.lgrpi1_name) + Text(r.lgrpi1_comment); }
std::uint64_t Wire(const LOCALGROUP_MEMBERS_INFO_0& r) { return kField + SidBytes(r.lgrmi0_sid); }
std::uint64_t Wire(const LOCALGROUP_MEMBERS_INFO_1& r) {
  return 3 * kField + SidBytes(r.lgrmi1_sid) + Text(r.lgrmi1_name);
}
std::uint64_t Wire(const LOCALGROUP_MEMBERS_INFO_2& r) {
  return 3 * kField + SidBytes(r.lgrmi2_sid) + Text(r.lgrmi2_domainandname);
}
std::uint64_t Wire(const LOCALGROUP_MEMBERS_INFO_3& r) { return kField + Text(r.lgrmi3_domainandname); }
std::uint64_t Wire(const LOCALGROUP_USERS_INFO_0& r) { return kField + Text(r.lgrui0_name); }
std::uint64_t Wire(const GROUP_INFO_0& r) { return kField + Text(r.grpi0_name); }
std::uint64_t Wire(const GROUP_INFO_1& r) { return 2 * kField + Text(r.grpi1_name) + Text(r.grpi1_comment); }
std::uint64_t Wire(const GROUP_USERS_INFO_0& r) { return kField + Text(r.grui0_name); }
std::uint64_t Wire(const NET_DISPLAY_USER& r) {
  return 6 * kField + Text(r.usri1_name) + Text(r.usri1_comment) + Text(r.usri1_full_name);
}
std::uint64_t Wire(const NET_DISPLAY_MACHINE& r) { return 5 * kField + Text(r.usri2_name) + Text(r.usri2_comment); }
std::uint64_t Wire(const NET_DISPLAY_GROUP& r) { return 5 * kField + Text(r.grpi3_name) + Text(r.grpi3_comment); }

template <typename T>
NET_API_STATUS Page(std::vector<T> all, LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                    DWORD* resume, std::size_t maxCount = SIZE_MAX) {
  return PageBy(std::move(all), [](const T& r) { return Wire(r); }, bufptr, prefmaxlen, entriesread, totalentries,
                resume, maxCount);
}

// --- This machine --------------------------------------------------------------------------

// The computer a call acts on: this one or a computer of the network (MachineInfo.h).
using Target = machine::NetworkComputer;

// The computer `server` names; false when none is reachable by that name.
bool Reach(std::string_view server, Target* target) {
  if (machine::ComputerForServer(server, target) != ERROR_SUCCESS) return false;
  if (target->local) GetComputerName(&target->name);
  return true;
}

constexpr char kNoneGroup[] = "None";
constexpr char kNoneComment[] = "Ordinary users";
constexpr DWORD kNoneRid = DOMAIN_GROUP_RID_USERS;

Sid MachineAccountSid(const Target& t, DWORD rid) {
  Sid machine;
  std::string domain;
  SID_NAME_USE use;
  LookupAccountName("\\\\" + t.name, t.name, &machine, &domain, &use);
  machine.SubAuthority.push_back(rid);
  return machine;
}

// --- Local users -----------------------------------------------------------------------------

struct LocalUser {
  std::string name;
  std::string fullName;
  std::string comment;
  DWORD rid = 0;
  DWORD priv = USER_PRIV_USER;
  DWORD flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
  std::optional<unsigned> uid;  // a host user
};

bool InAlias(unsigned uid, WELL_KNOWN_SID_TYPE alias) {
  auto groups = LocalGroupsOfHostUser(uid);
  return std::find(groups.begin(), groups.end(), WellKnownSid(alias)) != groups.end();
}

// Administrator, Guest and, on this computer, every host user, by name.
std::vector<LocalUser> LocalUsers(const Target& t) {
  bool vista = machine::GetWindowsVersion() == machine::WindowsVersion::Vista;
  std::vector<LocalUser> users;
  LocalUser admin{"Administrator", "", "Built-in account for administering the computer/domain",
                  DOMAIN_USER_RID_ADMIN, USER_PRIV_ADMIN, UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD, {}};
  // Vista keeps its built-in Administrator switched off.
  if (vista) admin.flags |= UF_ACCOUNTDISABLE;
  users.push_back(admin);
  users.push_back({"Guest", "", "Built-in account for guest access to the computer/domain", DOMAIN_USER_RID_GUEST,
                   USER_PRIV_GUEST,
                   UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD | UF_PASSWD_CANT_CHANGE | UF_ACCOUNTDISABLE,
                   {}});
  for (HostUser& h : t.local ? HostUsers() : std::vector<HostUser>{}) {
    Sid sid = SidOfHostUser(h.uid);
    users.push_back({std::move(h.name), std::move(h.fullName), "", sid.SubAuthority.back(),
                     InAlias(h.uid, WinBuiltinAdministratorsSid) ? USER_PRIV_ADMIN : USER_PRIV_USER,
                     UF_SCRIPT | UF_NORMAL_ACCOUNT, h.uid});
  }
  std::stable_sort(users.begin(), users.end(),
                   [](const LocalUser& a, const LocalUser& b) { return CompareNames(a.name, b.name) < 0; });
  return users;
}

// A user name, bare or as "computer\name"; nothing when it is no local user.
std::optional<LocalUser> FindUser(const Target& t, std::string_view name) {
  auto slash = name.find('\\');
  if (slash != std::string_view::npos) {
    if (!NamesEqual(name.substr(0, slash), t.name)) return std::nullopt;
    name = name.substr(slash + 1);
  }
  for (LocalUser& u : LocalUsers(t))
    if (NamesEqual(u.name, name)) return std::move(u);
  return std::nullopt;
}

Sid UserSid(const Target& t, const LocalUser& u) {
  return u.uid ? SidOfHostUser(*u.uid) : MachineAccountSid(t, u.rid);
}

USER_INFO_2 Level2(const LocalUser& u) {
  USER_INFO_2 r;
  r.usri2_name = u.name;
  r.usri2_priv = u.priv;
  r.usri2_comment = u.comment;
  r.usri2_flags = u.flags;
  r.usri2_full_name = u.fullName;
  r.usri2_last_logon = u.uid ? HostLastLogon(*u.uid) : 0;
  r.usri2_logon_server = "\\\\*";
  return r;
}

// --- Local groups ----------------------------------------------------------------------------

struct Alias {
  const char* name;
  WELL_KNOWN_SID_TYPE type;
  const char* comment;
};

// The built-in local groups of a workstation, by name.
constexpr Alias kAliases[] = {
    {"Administrators", WinBuiltinAdministratorsSid,
     "Administrators have complete and unrestricted access to the computer/domain"},
    {"Backup Operators", WinBuiltinBackupOperatorsSid,
     "Backup Operators can override security restrictions for the sole purpose of backing up or restoring files"},
    {"Guests", WinBuiltinGuestsSid,
     "Guests have the same access as members of the Users group by default, except for the Guest account which is "
     "further restricted"},
    {"Network Configuration Operators", WinBuiltinNetworkConfigurationOperatorsSid,
     "Members in this group can have some administrative privileges to manage configuration of networking features"},
    {"Power Users", WinBuiltinPowerUsersSid,
     "Power Users possess most administrative powers with some restrictions.  Thus, Power Users can run legacy "
     "applications in addition to certified applications"},
    {"Remote Desktop Users", WinBuiltinRemoteDesktopUsersSid, "Members in this group are granted the right to logon remotely"},
    {"Replicator", WinBuiltinReplicatorSid, "Supports file replication in a domain"},
    {"Users", WinBuiltinUsersSid,
     "Users are prevented from making accidental or intentional system-wide changes.  Thus, Users can run certified "
     "applications, but not most legacy applications"},
};

const Alias* FindAlias(const Target& t, std::string_view name) {
  auto slash = name.find('\\');
  if (slash != std::string_view::npos) {
    std::string_view domain = name.substr(0, slash);
    if (!NamesEqual(domain, "BUILTIN") && !NamesEqual(domain, t.name)) return nullptr;
    name = name.substr(slash + 1);
  }
  for (const Alias& a : kAliases)
    if (NamesEqual(a.name, name)) return &a;
  return nullptr;
}

struct Member {
  Sid sid;
  SID_NAME_USE use;
  std::string domain;
  std::string name;
};

Member WellKnownMember(WELL_KNOWN_SID_TYPE type) {
  Member m{WellKnownSid(type), SidTypeWellKnownGroup, "", ""};
  LookupAccountSid("", m.sid, &m.name, &m.domain, &m.use);
  return m;
}

// Administrators: Administrator, root (LocalSystem) and the host's sudo members; Users: the
// interactive and authenticated logons and every host user; Guests: Guest.
std::vector<Member> AliasMembers(const Target& t, const Alias& alias) {
  std::vector<Member> members;
  auto addUser = [&](const LocalUser& u) { members.push_back({UserSid(t, u), SidTypeUser, t.name, u.name}); };
  std::vector<LocalUser> users = LocalUsers(t);
  switch (alias.type) {
    case WinBuiltinAdministratorsSid:
      for (const LocalUser& u : users)
        if (u.rid == DOMAIN_USER_RID_ADMIN) addUser(u);
      members.push_back(WellKnownMember(WinLocalSystemSid));
      for (const LocalUser& u : users)
        if (u.uid && u.priv == USER_PRIV_ADMIN) addUser(u);
      break;
    case WinBuiltinUsersSid:
      members.push_back(WellKnownMember(WinInteractiveSid));
      members.push_back(WellKnownMember(WinAuthenticatedUserSid));
      for (const LocalUser& u : users)
        if (u.uid) addUser(u);
      break;
    case WinBuiltinGuestsSid:
      for (const LocalUser& u : users)
        if (u.rid == DOMAIN_USER_RID_GUEST) addUser(u);
      break;
    default: break;
  }
  return members;
}

std::string DomainAndName(const Member& m) { return m.domain.empty() ? m.name : m.domain + "\\" + m.name; }

NET_API_STATUS BadArguments(LPBYTE* bufptr, DWORD* entriesread) {
  return !bufptr || !entriesread ? ERROR_INVALID_PARAMETER : NERR_Success;
}

// A change the machine will not make: the host's account files are never written.
NET_API_STATUS RefuseChange(std::string_view server) {
  Target t;
  if (!Reach(server, &t)) return ERROR_BAD_NETPATH;
  return IsUserAnAdmin() ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED;
}

}  // namespace

// --- Buffers and sizes, shared by the area's sources --------------------------------------------

namespace netapi_detail {

HandedBuffers& Buffers() {
  static HandedBuffers buffers;
  return buffers;
}

std::uint64_t WireText(const std::string& s) { return 2 * (Utf8ToUtf16(s).size() + 1); }

}  // namespace netapi_detail

NET_API_STATUS NetApiBufferFree(void* buffer) {
  if (!buffer) return NERR_Success;
  return Buffers().Release(buffer) ? NERR_Success : ERROR_INVALID_PARAMETER;
}

// --- Users ------------------------------------------------------------------------------------

NET_API_STATUS NetUserEnum(std::string_view servername, DWORD level, DWORD filter, LPBYTE* bufptr, DWORD prefmaxlen,
                           DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level != 0 && level != 2) return ERROR_INVALID_LEVEL;
  // Every account of a workstation is a normal account; no filter bit selects another kind.
  std::vector<LocalUser> users;
  if (filter == 0 || (filter & FILTER_NORMAL_ACCOUNT)) users = LocalUsers(t);
  if (level == 0) {
    std::vector<USER_INFO_0> out;
    for (const LocalUser& u : users) out.push_back({u.name});
    return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
  }
  std::vector<USER_INFO_2> out;
  for (const LocalUser& u : users) out.push_back(Level2(u));
  return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
}

NET_API_STATUS NetUserGetInfo(std::string_view servername, std::string_view username, DWORD level, LPBYTE* bufptr) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  if (level != 0 && level != 2) return ERROR_INVALID_LEVEL;
  auto user = FindUser(t, username);
  if (!user) return NERR_UserNotFound;
  if (level == 0) *bufptr = Hand(std::vector<USER_INFO_0>{{user->name}});
  else *bufptr = Hand(std::vector<USER_INFO_2>{Level2(*user)});
  return NERR_Success;
}

NET_API_STATUS NetUserGetGroups(std::string_view servername, std::string_view username, DWORD level,
                                LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level != 0) return ERROR_INVALID_LEVEL;
  if (!FindUser(t, username)) return NERR_UserNotFound;
  return Page(std::vector<GROUP_USERS_INFO_0>{{kNoneGroup}}, bufptr, prefmaxlen, entriesread, totalentries, nullptr);
}

NET_API_STATUS NetUserGetLocalGroups(std::string_view servername, std::string_view username, DWORD level,
                                     DWORD flags, LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread,
                                     DWORD* totalentries) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level != 0) return ERROR_INVALID_LEVEL;
  (void)flags;  // the machine nests no groups: direct and indirect memberships are the same
  auto user = FindUser(t, username);
  if (!user) return NERR_UserNotFound;
  Sid sid = UserSid(t, *user);
  std::vector<LOCALGROUP_USERS_INFO_0> out;
  for (const Alias& a : kAliases) {
    auto members = AliasMembers(t, a);
    if (std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.sid == sid; }))
      out.push_back({a.name});
  }
  return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, nullptr);
}

// --- Local groups ----------------------------------------------------------------------------

NET_API_STATUS NetLocalGroupEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                 DWORD* entriesread, DWORD* totalentries, DWORD* resumehandle) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level == 0) {
    std::vector<LOCALGROUP_INFO_0> out;
    for (const Alias& a : kAliases) out.push_back({a.name});
    return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resumehandle);
  }
  if (level != 1) return ERROR_INVALID_LEVEL;
  std::vector<LOCALGROUP_INFO_1> out;
  for (const Alias& a : kAliases) out.push_back({a.name, a.comment});
  return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resumehandle);
}

NET_API_STATUS NetLocalGroupGetInfo(std::string_view servername, std::string_view groupname, DWORD level,
                                    LPBYTE* bufptr) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
  const Alias* a = FindAlias(t, groupname);
  if (!a) return ERROR_NO_SUCH_ALIAS;
  if (level == 0) *bufptr = Hand(std::vector<LOCALGROUP_INFO_0>{{a->name}});
  else *bufptr = Hand(std::vector<LOCALGROUP_INFO_1>{{a->name, a->comment}});
  return NERR_Success;
}

NET_API_STATUS NetLocalGroupGetMembers(std::string_view servername, std::string_view localgroupname, DWORD level,
                                       LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                                       DWORD* resumehandle) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level > 3) return ERROR_INVALID_LEVEL;
  const Alias* alias = FindAlias(t, localgroupname);
  if (!alias) return ERROR_NO_SUCH_ALIAS;
  std::vector<Member> members = AliasMembers(t, *alias);
  switch (level) {
    case 0: {
      std::vector<LOCALGROUP_MEMBERS_INFO_0> out;
      for (const Member& m : members) out.push_back({m.sid});
      return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resumehandle);
    }
    case 1: {
      std::vector<LOCALGROUP_MEMBERS_INFO_1> out;
      for (const Member& m : members) out.push_back({m.sid, m.use, m.name});
      return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resumehandle);
    }
    case 2: {
      std::vector<LOCALGROUP_MEMBERS_INFO_2> out;
      for (const Member& m : members) out.push_back({m.sid, m.use, DomainAndName(m)});
      return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resumehandle);
    }
    default: {
      std::vector<LOCALGROUP_MEMBERS_INFO_3> out;
      for (const Member& m : members) out.push_back({DomainAndName(m)});
      return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resumehandle);
    }
  }
}

// --- Global groups ----------------------------------------------------------------------------

namespace {
bool IsNoneGroup(const Target& t, std::string_view name) {
  auto slash = name.find('\\');
  if (slash != std::string_view::npos) {
    if (!NamesEqual(name.substr(0, slash), t.name)) return false;
    name = name.substr(slash + 1);
  }
  return NamesEqual(name, kNoneGroup);
}
}  // namespace

NET_API_STATUS NetGroupEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                            DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level == 0)
    return Page(std::vector<GROUP_INFO_0>{{kNoneGroup}}, bufptr, prefmaxlen, entriesread, totalentries,
                resume_handle);
  if (level != 1) return ERROR_INVALID_LEVEL;
  return Page(std::vector<GROUP_INFO_1>{{kNoneGroup, kNoneComment}}, bufptr, prefmaxlen, entriesread, totalentries,
              resume_handle);
}

NET_API_STATUS NetGroupGetInfo(std::string_view servername, std::string_view groupname, DWORD level, LPBYTE* bufptr) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
  if (!IsNoneGroup(t, groupname)) return NERR_GroupNotFound;
  if (level == 0) *bufptr = Hand(std::vector<GROUP_INFO_0>{{kNoneGroup}});
  else *bufptr = Hand(std::vector<GROUP_INFO_1>{{kNoneGroup, kNoneComment}});
  return NERR_Success;
}

NET_API_STATUS NetGroupGetUsers(std::string_view servername, std::string_view groupname, DWORD level,
                                LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                                DWORD* ResumeHandle) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level != 0) return ERROR_INVALID_LEVEL;
  if (!IsNoneGroup(t, groupname)) return NERR_GroupNotFound;
  std::vector<GROUP_USERS_INFO_0> out;
  for (const LocalUser& u : LocalUsers(t)) out.push_back({u.name});
  return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, ResumeHandle);
}

NET_API_STATUS NetQueryDisplayInformation(std::string_view ServerName, DWORD Level, DWORD Index,
                                          DWORD EntriesRequested, DWORD PreferredMaximumLength,
                                          DWORD* ReturnedEntryCount, void** SortedBuffer) {
  Target t;
  if (!Reach(ServerName, &t)) return ERROR_BAD_NETPATH;
  if (!ReturnedEntryCount || !SortedBuffer) return ERROR_INVALID_PARAMETER;
  LPBYTE buffer = nullptr;
  NET_API_STATUS status = NERR_Success;
  // The index is the position of the next record; each record names the one after it.
  DWORD resume = Index;
  switch (Level) {
    case 1: {
      std::vector<NET_DISPLAY_USER> out;
      for (const LocalUser& u : LocalUsers(t))
        out.push_back({u.name, u.comment, u.flags, u.fullName, u.rid, static_cast<DWORD>(out.size() + 1)});
      status = Page(std::move(out), &buffer, PreferredMaximumLength, ReturnedEntryCount, nullptr, &resume,
                    EntriesRequested);
      break;
    }
    case 2:  // a workstation keeps no machine accounts
      status = Page(std::vector<NET_DISPLAY_MACHINE>{}, &buffer, PreferredMaximumLength, ReturnedEntryCount,
                    nullptr, &resume, EntriesRequested);
      break;
    case 3:
      status = Page(std::vector<NET_DISPLAY_GROUP>{{kNoneGroup, kNoneComment, kNoneRid, 0x7, 1}}, &buffer,
                    PreferredMaximumLength, ReturnedEntryCount, nullptr, &resume, EntriesRequested);
      break;
    default: return ERROR_INVALID_LEVEL;
  }
  *SortedBuffer = buffer;
  return status;
}

// --- Servers, domains, workstation ------------------------------------------------------------

NET_API_STATUS NetServerEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                             DWORD* entriesread, DWORD* totalentries, DWORD servertype, std::string_view domain,
                             DWORD* resume_handle) {
  (void)prefmaxlen, (void)servertype, (void)domain, (void)resume_handle;
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level != 100 && level != 101) return ERROR_INVALID_LEVEL;
  *bufptr = nullptr;
  *entriesread = 0;
  if (totalentries) *totalentries = 0;
  return ERROR_NO_BROWSER_SERVERS_FOUND;
}

NET_API_STATUS NetGetDCName(std::string_view servername, std::string_view domainname, LPBYTE* bufptr) {
  (void)domainname;
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (bufptr) *bufptr = nullptr;
  return NERR_DCNotFound;
}

NET_API_STATUS NetGetAnyDCName(std::string_view servername, std::string_view domainname, LPBYTE* bufptr) {
  (void)domainname;
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (bufptr) *bufptr = nullptr;
  return ERROR_NO_SUCH_DOMAIN;
}

NET_API_STATUS NetWkstaGetInfo(std::string_view servername, DWORD level, LPBYTE* bufptr) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  if (level != 100) return ERROR_INVALID_LEVEL;
  bool vista = machine::GetWindowsVersion() == machine::WindowsVersion::Vista;
  // A domain's controller is in its domain; every other computer is in the workgroup.
  std::string group = t.domain.empty() ? std::string(kWorkgroupName) : UpcaseName(t.domain);
  *bufptr = Hand(std::vector<WKSTA_INFO_100>{{PLATFORM_ID_NT, t.name, group, vista ? 6u : 5u, vista ? 0u : 1u}});
  return NERR_Success;
}

NET_API_STATUS NetWkstaUserGetInfo(std::string_view reserved, DWORD level, LPBYTE* bufptr) {
  if (!reserved.empty() || !bufptr) return ERROR_INVALID_PARAMETER;
  if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
  std::string user;
  DWORD saved = GetLastError();
  bool known = GetUserName(&user);
  SetLastError(saved);
  if (!known) return ERROR_NO_SUCH_LOGON_SESSION;
  // A workgroup logon is validated by this computer itself.
  std::string computer;
  GetComputerName(&computer);
  if (level == 0) *bufptr = Hand(std::vector<WKSTA_USER_INFO_0>{{user}});
  else *bufptr = Hand(std::vector<WKSTA_USER_INFO_1>{{user, computer, "", computer}});
  return NERR_Success;
}

// --- Changes ----------------------------------------------------------------------------------

NET_API_STATUS NetUserAdd(std::string_view s, DWORD, const BYTE*, DWORD*) { return RefuseChange(s); }
NET_API_STATUS NetUserDel(std::string_view s, std::string_view) { return RefuseChange(s); }
NET_API_STATUS NetUserSetInfo(std::string_view s, std::string_view, DWORD, const BYTE*, DWORD*) {
  return RefuseChange(s);
}
NET_API_STATUS NetUserChangePassword(std::string_view d, std::string_view, std::string_view, std::string_view) {
  return RefuseChange(d);
}
NET_API_STATUS NetUserModalsSet(std::string_view s, DWORD, const BYTE*, DWORD*) { return RefuseChange(s); }
NET_API_STATUS NetLocalGroupAdd(std::string_view s, DWORD, const BYTE*, DWORD*) { return RefuseChange(s); }
NET_API_STATUS NetLocalGroupDel(std::string_view s, std::string_view) { return RefuseChange(s); }
NET_API_STATUS NetLocalGroupSetInfo(std::string_view s, std::string_view, DWORD, const BYTE*, DWORD*) {
  return RefuseChange(s);
}
NET_API_STATUS NetLocalGroupAddMembers(std::string_view s, std::string_view, DWORD, const BYTE*, DWORD) {
  return RefuseChange(s);
}
NET_API_STATUS NetLocalGroupDelMembers(std::string_view s, std::string_view, DWORD, const BYTE*, DWORD) {
  return RefuseChange(s);
}
NET_API_STATUS NetLocalGroupSetMembers(std::string_view s, std::string_view, DWORD, const BYTE*, DWORD) {
  return RefuseChange(s);
}
NET_API_STATUS NetGroupAdd(std::string_view s, DWORD, const BYTE*, DWORD*) { return RefuseChange(s); }
NET_API_STATUS NetGroupDel(std::string_view s, std::string_view) { return RefuseChange(s); }
NET_API_STATUS NetGroupSetInfo(std::string_view s, std::string_view, DWORD, const BYTE*, DWORD*) {
  return RefuseChange(s);
}
NET_API_STATUS NetGroupAddUser(std::string_view s, std::string_view, std::string_view) { return RefuseChange(s); }
NET_API_STATUS NetGroupDelUser(std::string_view s, std::string_view, std::string_view) { return RefuseChange(s); }
NET_API_STATUS NetGroupSetUsers(std::string_view s, std::string_view, DWORD, const BYTE*, DWORD) {
  return RefuseChange(s);
}
NET_API_STATUS NetServerSetInfo(std::string_view s, DWORD, const BYTE*, DWORD*) { return RefuseChange(s); }
NET_API_STATUS NetMessageNameAdd(std::string_view s, std::string_view) { return RefuseChange(s); }
NET_API_STATUS NetMessageNameDel(std::string_view s, std::string_view) { return RefuseChange(s); }
NET_API_STATUS NetMessageBufferSend(std::string_view s, std::string_view, std::string_view, const BYTE*, DWORD) {
  return RefuseChange(s);
}
NET_API_STATUS NetJoinDomain(std::string_view s, std::string_view, std::string_view, std::string_view,
                             std::string_view, DWORD) {
  return RefuseChange(s);
}
NET_API_STATUS NetUnjoinDomain(std::string_view s, std::string_view, std::string_view, DWORD) {
  return RefuseChange(s);
}

}  // namespace win
