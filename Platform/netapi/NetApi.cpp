// The LAN Manager calls of a workgroup computer: accounts and groups from the security area,
// buffers and paging as Windows gives them, changes to the accounts it keeps. Shared logic;
// host facts come through HostUsers.cpp.
#include "Platform/netapi/NetApi.h"

#include <algorithm>
#include <array>
#include <functional>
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
#include "Platform/security/SamStore.h"
#include "Platform/security/Token.h"

namespace win {

using namespace netapi_detail;

namespace {

// --- Sizes as a 32-bit program's records would take them --------------------------------------

std::uint64_t Text(const std::string& s) { return WireText(s); }
std::uint64_t SidBytes(const Sid& sid) { return 8 + 4 * static_cast<std::uint64_t>(sid.SubAuthority.size()); }

std::uint64_t Wire(const USER_INFO_0& r) { return kField + Text(r.usri0_name); }
std::uint64_t Wire(const USER_INFO_1& r) {
  return 8 * kField + Text(r.usri1_name) + Text(r.usri1_home_dir) + Text(r.usri1_comment) + Text(r.usri1_script_path);
}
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
// SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED, as every global group has.
constexpr DWORD kGroupAttributes = 0x7;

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
  std::optional<unsigned> uid;      // a host user
  std::optional<sam::UserRecord> kept;  // an account the computer keeps itself
};

bool InAlias(unsigned uid, WELL_KNOWN_SID_TYPE alias) {
  auto groups = LocalGroupsOfHostUser(uid);
  return std::find(groups.begin(), groups.end(), WellKnownSid(alias)) != groups.end();
}

bool Vista() { return machine::GetWindowsVersion() == machine::WindowsVersion::Vista; }

// The computer's own account store; a damaged one reads as nothing kept (the calls that change
// it report the damage and leave the file as it is).
sam::Database Kept(const Target& t) {
  sam::Database db;
  if (sam::LoadDatabase(t.folder.string(), &db) != ERROR_SUCCESS) db = {};
  return db;
}

Sid KeptSid(const Target& t, DWORD rid);

bool KeptMemberOf(const sam::Database& db, const std::string& alias, const std::string& sid) {
  auto it = db.aliasMembers.find(alias);
  return it != db.aliasMembers.end() && std::find(it->second.begin(), it->second.end(), sid) != it->second.end();
}

// Administrator, Guest, the accounts the computer keeps and, on this computer, every host user,
// by name.
std::vector<LocalUser> LocalUsers(const Target& t, const sam::Database& db) {
  std::vector<LocalUser> users;
  DWORD const now = sam::Now();
  for (auto& r : sam::KeptUsers(db, Vista())) {
    LocalUser u{r.name, r.fullName, r.comment, r.rid, USER_PRIV_USER, r.flags, {}, r};
    std::string sid = SidToString(KeptSid(t, r.rid));
    if (r.rid == DOMAIN_USER_RID_ADMIN || KeptMemberOf(db, "S-1-5-32-544", sid)) u.priv = USER_PRIV_ADMIN;
    else if (r.rid == DOMAIN_USER_RID_GUEST) u.priv = USER_PRIV_GUEST;
    if (sam::LockedOut(r, db.modals, now)) u.flags |= UF_LOCKOUT;
    users.push_back(std::move(u));
  }
  for (HostUser& h : t.local ? HostUsers() : std::vector<HostUser>{}) {
    Sid sid = SidOfHostUser(h.uid);
    users.push_back({std::move(h.name), std::move(h.fullName), "", sid.SubAuthority.back(),
                     InAlias(h.uid, WinBuiltinAdministratorsSid) ? USER_PRIV_ADMIN : USER_PRIV_USER,
                     UF_SCRIPT | UF_NORMAL_ACCOUNT, h.uid, {}});
  }
  std::stable_sort(users.begin(), users.end(),
                   [](const LocalUser& a, const LocalUser& b) { return CompareNames(a.name, b.name) < 0; });
  return users;
}
std::vector<LocalUser> LocalUsers(const Target& t) { return LocalUsers(t, Kept(t)); }

std::string_view BareName(const Target& t, std::string_view name, bool* ok) {
  *ok = true;
  auto slash = name.find('\\');
  if (slash == std::string_view::npos) return name;
  *ok = NamesEqual(name.substr(0, slash), t.name);
  return name.substr(slash + 1);
}

// A user name, bare or as "computer\name"; nothing when it is no local user.
std::optional<LocalUser> FindUser(const Target& t, const sam::Database& db, std::string_view name) {
  bool ok = false;
  name = BareName(t, name, &ok);
  if (!ok) return std::nullopt;
  for (LocalUser& u : LocalUsers(t, db))
    if (NamesEqual(u.name, name)) return std::move(u);
  return std::nullopt;
}
std::optional<LocalUser> FindUser(const Target& t, std::string_view name) { return FindUser(t, Kept(t), name); }

Sid KeptSid(const Target& t, DWORD rid) { return MachineAccountSid(t, rid); }

Sid UserSid(const Target& t, const LocalUser& u) {
  return u.uid ? SidOfHostUser(*u.uid) : MachineAccountSid(t, u.rid);
}

USER_INFO_3 Level3(const LocalUser& u) {
  USER_INFO_3 r;
  r.usri2_name = u.name;
  r.usri2_priv = u.priv;
  r.usri2_comment = u.comment;
  r.usri2_flags = u.flags;
  r.usri2_full_name = u.fullName;
  r.usri2_last_logon = u.uid ? HostLastLogon(*u.uid) : 0;
  r.usri2_logon_server = "\\\\*";
  r.usri3_user_id = u.rid;
  if (u.kept) {
    const sam::UserRecord& k = *u.kept;
    DWORD const now = sam::Now();
    r.usri2_password_age = k.passwordLastSet && now > k.passwordLastSet ? now - k.passwordLastSet : 0;
    r.usri2_home_dir = k.homeDir;
    r.usri2_script_path = k.scriptPath;
    r.usri2_usr_comment = k.usrComment;
    r.usri2_parms = k.parms;
    r.usri2_workstations = k.workstations;
    r.usri2_last_logon = k.lastLogon;
    r.usri2_last_logoff = k.lastLogoff;
    r.usri2_acct_expires = k.acctExpires;
    r.usri2_max_storage = k.maxStorage;
    r.usri2_bad_pw_count = k.badPwCount;
    r.usri2_num_logons = k.numLogons;
    r.usri2_country_code = k.countryCode;
    r.usri2_code_page = k.codePage;
    r.usri2_logon_hours_all = !k.logonHours;
    if (k.logonHours) r.usri2_logon_hours.assign(k.logonHours->begin(), k.logonHours->end());
    r.usri3_primary_group_id = k.primaryGroupId;
    r.usri3_profile = k.profile;
    r.usri3_home_dir_drive = k.homeDirDrive;
    r.usri3_password_expired = k.passwordExpired ? 1 : 0;
  }
  return r;
}

USER_INFO_2 Level2(const LocalUser& u) { return Level3(u); }
// Level 1 never carries the password.
USER_INFO_1 Level1Of(const USER_INFO_2& r) {
  return {r.usri2_name, "", r.usri2_password_age, r.usri2_priv, r.usri2_home_dir, r.usri2_comment, r.usri2_flags,
          r.usri2_script_path};
}

// --- Local groups ----------------------------------------------------------------------------

struct BuiltinAlias {
  const char* name;
  WELL_KNOWN_SID_TYPE type;
  const char* comment;
};

// The built-in local groups of a workstation, by name.
constexpr BuiltinAlias kAliases[] = {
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

// A local group: built in, or one the computer keeps (`kept`).
struct Alias {
  std::string name;
  std::string comment;
  Sid sid;
  WELL_KNOWN_SID_TYPE type = WinNullSid;
  std::optional<sam::GroupRecord> kept;
};

// Every local group of the computer, by name.
std::vector<Alias> Aliases(const Target& t, const sam::Database& db) {
  std::vector<Alias> out;
  for (const BuiltinAlias& a : kAliases) out.push_back({a.name, a.comment, WellKnownSid(a.type), a.type, {}});
  for (auto const& g : db.groups)
    if (!g.global) out.push_back({g.name, g.comment, KeptSid(t, g.rid), WinNullSid, g});
  std::stable_sort(out.begin(), out.end(), [](const Alias& a, const Alias& b) { return CompareNames(a.name, b.name) < 0; });
  return out;
}

std::optional<Alias> FindAlias(const Target& t, const sam::Database& db, std::string_view name) {
  auto slash = name.find('\\');
  if (slash != std::string_view::npos) {
    std::string_view domain = name.substr(0, slash);
    if (!NamesEqual(domain, "BUILTIN") && !NamesEqual(domain, t.name)) return std::nullopt;
    name = name.substr(slash + 1);
  }
  for (Alias& a : Aliases(t, db))
    if (NamesEqual(a.name, name)) return std::move(a);
  return std::nullopt;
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
// Members the computer added are kept by SID and named as the computer names them now.
std::vector<Member> AliasMembers(const Target& t, const sam::Database& db, const Alias& alias) {
  std::vector<Member> members;
  auto addUser = [&](const LocalUser& u) { members.push_back({UserSid(t, u), SidTypeUser, t.name, u.name}); };
  std::vector<LocalUser> users = LocalUsers(t, db);
  std::vector<Member> extra;
  const std::vector<std::string>* added = nullptr;
  if (alias.kept) added = &alias.kept->members;
  else if (auto it = db.aliasMembers.find(SidToString(alias.sid)); it != db.aliasMembers.end()) added = &it->second;
  for (auto const& text : added ? *added : std::vector<std::string>{}) {
    Member m;
    auto sid = SidFromString(text);
    if (!sid) continue;
    m.sid = *sid;
    DWORD const saved = GetLastError();
    if (!LookupAccountSid("\\\\" + t.name, m.sid, &m.name, &m.domain, &m.use)) {
      m.use = SidTypeDeletedAccount;
      m.name = text;
    }
    SetLastError(saved);
    extra.push_back(std::move(m));
  }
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
  members.insert(members.end(), extra.begin(), extra.end());
  return members;
}

std::string DomainAndName(const Member& m) { return m.domain.empty() ? m.name : m.domain + "\\" + m.name; }

// --- Global groups -----------------------------------------------------------------------------

bool Holds(const sam::GroupRecord& g, const std::string& sid) {
  return std::find(g.members.begin(), g.members.end(), sid) != g.members.end();
}

// A global group: "None" (no `kept`), or one the computer keeps.
struct GlobalGroup {
  std::string name;
  std::string comment;
  DWORD rid = 0;
  std::optional<sam::GroupRecord> kept;
};

// Every global group of the computer, by name.
std::vector<GlobalGroup> GlobalGroups(const sam::Database& db) {
  std::vector<GlobalGroup> out{{kNoneGroup, kNoneComment, kNoneRid, {}}};
  for (auto const& g : db.groups)
    if (g.global) out.push_back({g.name, g.comment, g.rid, g});
  std::stable_sort(out.begin(), out.end(),
                   [](const GlobalGroup& a, const GlobalGroup& b) { return CompareNames(a.name, b.name) < 0; });
  return out;
}

// A group name, bare or as "computer\name".
std::optional<GlobalGroup> FindGlobalGroup(const Target& t, const sam::Database& db, std::string_view name) {
  bool ok = false;
  name = BareName(t, name, &ok);
  if (!ok) return std::nullopt;
  for (GlobalGroup& g : GlobalGroups(db))
    if (NamesEqual(g.name, name)) return std::move(g);
  return std::nullopt;
}

// The users of a group, by name: every user is in "None", its primary group; a kept group
// holds the users whose SIDs it lists.
std::vector<LocalUser> GroupUsers(const Target& t, const sam::Database& db, const GlobalGroup& g) {
  std::vector<LocalUser> users = LocalUsers(t, db);
  if (!g.kept) return users;
  users.erase(std::remove_if(users.begin(), users.end(),
                             [&](const LocalUser& u) { return !Holds(*g.kept, SidToString(UserSid(t, u))); }),
              users.end());
  return users;
}

// The stored record of a kept group, for a change.
sam::GroupRecord* StoredGroup(sam::Database& db, const GlobalGroup& g) {
  for (auto& r : db.groups)
    if (r.global && g.kept && r.rid == g.kept->rid) return &r;
  return nullptr;
}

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

USER_INFO_11 UserInfo11Of(const USER_INFO_3& r) {
  USER_INFO_11 out;
  out.usri11_name = r.usri2_name;
  out.usri11_comment = r.usri2_comment;
  out.usri11_usr_comment = r.usri2_usr_comment;
  out.usri11_full_name = r.usri2_full_name;
  out.usri11_priv = r.usri2_priv;
  out.usri11_auth_flags = r.usri2_auth_flags;
  out.usri11_password_age = r.usri2_password_age;
  out.usri11_home_dir = r.usri2_home_dir;
  out.usri11_parms = r.usri2_parms;
  out.usri11_last_logon = r.usri2_last_logon;
  out.usri11_last_logoff = r.usri2_last_logoff;
  out.usri11_bad_pw_count = r.usri2_bad_pw_count;
  out.usri11_num_logons = r.usri2_num_logons;
  out.usri11_logon_server = r.usri2_logon_server;
  out.usri11_country_code = r.usri2_country_code;
  out.usri11_workstations = r.usri2_workstations;
  out.usri11_max_storage = r.usri2_max_storage;
  out.usri11_units_per_week = r.usri2_units_per_week;
  out.usri11_logon_hours = r.usri2_logon_hours;
  out.usri11_code_page = r.usri2_code_page;
  return out;
}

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
  if (level > 2) return ERROR_INVALID_LEVEL;
  // Every account of a workstation is a normal account; no filter bit selects another kind.
  std::vector<LocalUser> users;
  if (filter == 0 || (filter & FILTER_NORMAL_ACCOUNT)) users = LocalUsers(t);
  if (level == 0) {
    std::vector<USER_INFO_0> out;
    for (const LocalUser& u : users) out.push_back({u.name});
    return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
  }
  if (level == 1) {
    std::vector<USER_INFO_1> out;
    for (const LocalUser& u : users) out.push_back(Level1Of(Level2(u)));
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
  switch (level) {
    case 0: case 1: case 2: case 3: case 4: case 10: case 11: case 20: case 23: break;
    default: return ERROR_INVALID_LEVEL;
  }
  // What a password, the flags and the profile say is an administrator's to read; names,
  // comments and logon hours are everybody's.
  if (level >= 1 && level <= 4 && !IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  auto user = FindUser(t, username);
  if (!user) return NERR_UserNotFound;
  USER_INFO_3 const full = Level3(*user);
  switch (level) {
    case 0: *bufptr = Hand(std::vector<USER_INFO_0>{{user->name}}); break;
    case 1: *bufptr = Hand(std::vector<USER_INFO_1>{Level1Of(full)}); break;
    case 2: *bufptr = Hand(std::vector<USER_INFO_2>{full}); break;
    case 3: *bufptr = Hand(std::vector<USER_INFO_3>{full}); break;
    case 4: {
      USER_INFO_4 r;
      static_cast<USER_INFO_3&>(r) = full;
      r.usri4_user_sid = UserSid(t, *user);
      *bufptr = Hand(std::vector<USER_INFO_4>{r});
      break;
    }
    case 10:
      *bufptr = Hand(std::vector<USER_INFO_10>{
          {full.usri2_name, full.usri2_comment, full.usri2_usr_comment, full.usri2_full_name}});
      break;
    case 11:
      *bufptr = Hand(std::vector<USER_INFO_11>{UserInfo11Of(full)});
      break;
    case 20:
      *bufptr = Hand(std::vector<USER_INFO_20>{
          {full.usri2_name, full.usri2_full_name, full.usri2_comment, full.usri2_flags, full.usri3_user_id}});
      break;
    default:
      *bufptr = Hand(std::vector<USER_INFO_23>{
          {full.usri2_name, full.usri2_full_name, full.usri2_comment, full.usri2_flags, UserSid(t, *user)}});
      break;
  }
  return NERR_Success;
}

NET_API_STATUS NetUserGetGroups(std::string_view servername, std::string_view username, DWORD level,
                                LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level != 0) return ERROR_INVALID_LEVEL;
  sam::Database const db = Kept(t);
  auto user = FindUser(t, db, username);
  if (!user) return NERR_UserNotFound;
  std::string const sid = SidToString(UserSid(t, *user));
  std::vector<GROUP_USERS_INFO_0> out;
  for (const GlobalGroup& g : GlobalGroups(db))
    if (!g.kept || Holds(*g.kept, sid))
      out.push_back({g.name});
  return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, nullptr);
}

NET_API_STATUS NetUserGetLocalGroups(std::string_view servername, std::string_view username, DWORD level,
                                     DWORD flags, LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread,
                                     DWORD* totalentries) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level != 0) return ERROR_INVALID_LEVEL;
  (void)flags;  // the machine nests no groups: direct and indirect memberships are the same
  sam::Database const db = Kept(t);
  auto user = FindUser(t, db, username);
  if (!user) return NERR_UserNotFound;
  Sid sid = UserSid(t, *user);
  std::vector<LOCALGROUP_USERS_INFO_0> out;
  for (const Alias& a : Aliases(t, db)) {
    auto members = AliasMembers(t, db, a);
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
  std::vector<Alias> const aliases = Aliases(t, Kept(t));
  if (level == 0) {
    std::vector<LOCALGROUP_INFO_0> out;
    for (const Alias& a : aliases) out.push_back({a.name});
    return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resumehandle);
  }
  if (level != 1) return ERROR_INVALID_LEVEL;
  std::vector<LOCALGROUP_INFO_1> out;
  for (const Alias& a : aliases) out.push_back({a.name, a.comment});
  return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resumehandle);
}

NET_API_STATUS NetLocalGroupGetInfo(std::string_view servername, std::string_view groupname, DWORD level,
                                    LPBYTE* bufptr) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
  auto a = FindAlias(t, Kept(t), groupname);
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
  sam::Database const db = Kept(t);
  auto alias = FindAlias(t, db, localgroupname);
  if (!alias) return ERROR_NO_SUCH_ALIAS;
  std::vector<Member> members = AliasMembers(t, db, *alias);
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

NET_API_STATUS NetGroupEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                            DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level > 1) return ERROR_INVALID_LEVEL;
  std::vector<GlobalGroup> const groups = GlobalGroups(Kept(t));
  if (level == 0) {
    std::vector<GROUP_INFO_0> out;
    for (const GlobalGroup& g : groups) out.push_back({g.name});
    return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
  }
  std::vector<GROUP_INFO_1> out;
  for (const GlobalGroup& g : groups) out.push_back({g.name, g.comment});
  return Page(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
}

NET_API_STATUS NetGroupGetInfo(std::string_view servername, std::string_view groupname, DWORD level, LPBYTE* bufptr) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  if (level > 2) return ERROR_INVALID_LEVEL;
  auto g = FindGlobalGroup(t, Kept(t), groupname);
  if (!g) return NERR_GroupNotFound;
  if (level == 0) *bufptr = Hand(std::vector<GROUP_INFO_0>{{g->name}});
  else if (level == 1) *bufptr = Hand(std::vector<GROUP_INFO_1>{{g->name, g->comment}});
  else *bufptr = Hand(std::vector<GROUP_INFO_2>{{g->name, g->comment, g->rid, kGroupAttributes}});
  return NERR_Success;
}

NET_API_STATUS NetGroupGetUsers(std::string_view servername, std::string_view groupname, DWORD level,
                                LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                                DWORD* ResumeHandle) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (NET_API_STATUS bad = BadArguments(bufptr, entriesread)) return bad;
  if (level != 0) return ERROR_INVALID_LEVEL;
  sam::Database const db = Kept(t);
  auto g = FindGlobalGroup(t, db, groupname);
  if (!g) return NERR_GroupNotFound;
  std::vector<GROUP_USERS_INFO_0> out;
  for (const LocalUser& u : GroupUsers(t, db, *g)) out.push_back({u.name});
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
    case 3: {
      std::vector<NET_DISPLAY_GROUP> out;
      for (const GlobalGroup& g : GlobalGroups(Kept(t)))
        out.push_back({g.name, g.comment, g.rid, kGroupAttributes, static_cast<DWORD>(out.size() + 1)});
      status = Page(std::move(out), &buffer, PreferredMaximumLength, ReturnedEntryCount, nullptr, &resume,
                    EntriesRequested);
      break;
    }
    default: return ERROR_INVALID_LEVEL;
  }
  *SortedBuffer = buffer;
  return status;
}

// --- Servers, domains, workstation ------------------------------------------------------------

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

NET_API_STATUS NetGetJoinInformation(std::string_view server, std::string* nameBuffer,
                                     NETSETUP_JOIN_STATUS* bufferType) {
  Target t;
  if (!Reach(server, &t)) return ERROR_BAD_NETPATH;
  if (!nameBuffer || !bufferType) return ERROR_INVALID_PARAMETER;
  const std::string domain = t.local ? machine::JoinedDomain() : t.domain;
  *nameBuffer = domain.empty() ? std::string(kWorkgroupName) : UpcaseName(domain);
  *bufferType = domain.empty() ? NetSetupWorkgroupName : NetSetupDomainName;
  return NERR_Success;
}

NET_API_STATUS NetWkstaGetInfo(std::string_view servername, DWORD level, LPBYTE* bufptr) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  if (level != 100 && level != 102) return ERROR_INVALID_LEVEL;
  bool vista = machine::GetWindowsVersion() == machine::WindowsVersion::Vista;
  // A domain's controller is in its domain, a member in the domain it joined; every other
  // computer is in the workgroup.
  std::string domain = t.local ? machine::JoinedDomain() : t.domain;
  std::string group = domain.empty() ? std::string(kWorkgroupName) : UpcaseName(domain);
  DWORD major = vista ? 6u : 5u, minor = vista ? 0u : 1u;
  if (level == 100) {
    *bufptr = Hand(std::vector<WKSTA_INFO_100>{{PLATFORM_ID_NT, t.name, group, major, minor}});
    return NERR_Success;
  }
  // Only this computer has people logged on: the host's.
  DWORD users = t.local ? HostLoggedOnUsers() : 0;
  *bufptr = Hand(std::vector<WKSTA_INFO_102>{{PLATFORM_ID_NT, t.name, group, major, minor, "", users}});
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

namespace {

// Parameter numbers a refused field is named by.
constexpr DWORD kParmName = 1, kParmPassword = 3, kParmPriv = 5;

// A change to the accounts the computer `server` keeps, made by `change` inside one update of
// its store. Only an elevated administrator changes accounts.
NET_API_STATUS ChangeAccounts(std::string_view server,
                              const std::function<NET_API_STATUS(const Target&, sam::Database&, sam::VerifierTable&)>& change) {
  Target t;
  if (!Reach(server, &t)) return ERROR_BAD_NETPATH;
  if (!IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  return sam::Update(t.folder.string(),
                     [&](sam::Database& db, sam::VerifierTable& v) -> DWORD { return change(t, db, v); });
}

// A name is free when no user, group or well-known account has it.
bool NameTaken(const Target& t, const sam::Database& db, std::string_view name) {
  if (FindUser(t, db, name) || FindAlias(t, db, name) || FindGlobalGroup(t, db, name)) return true;
  for (auto const& g : db.groups)
    if (NamesEqual(g.name, name)) return true;
  Sid sid;
  std::string domain;
  SID_NAME_USE use;
  DWORD const saved = GetLastError();
  bool const known = LookupAccountName("\\\\" + t.name, name, &sid, &domain, &use);
  SetLastError(saved);
  return known;
}

// Windows refuses these in account names.
bool ValidAccountName(std::string_view name) {
  if (name.empty() || Utf8ToUtf16(name).size() > 20 || name.find_first_of("\"/\\[]:|<>+=;,?*@") != std::string_view::npos)
    return false;
  for (unsigned char c : name)
    if (c < 0x20) return false;
  return name.find_first_not_of(". ") != std::string_view::npos;
}

// A group's new name: a valid account name (ERROR_INVALID_PARAMETER naming the field) that no
// other account has (`taken`); `current` is the group's own name when it is renamed.
NET_API_STATUS CheckGroupName(const Target& t, const sam::Database& db, const std::string& name,
                              std::string_view current, NET_API_STATUS taken, DWORD* parm_err) {
  if (!ValidAccountName(name)) {
    if (parm_err) *parm_err = kParmName;
    return ERROR_INVALID_PARAMETER;
  }
  return !NamesEqual(name, current) && NameTaken(t, db, name) ? taken : NERR_Success;
}

// A RID of the computer's own that no account has, nor a host user's (1000 + uid) could take.
DWORD NewRid(const sam::Database& db) {
  DWORD rid = 100000;
  std::vector<HostUser> const host = HostUsers();
  auto used = [&](DWORD r) {
    for (auto const& u : db.users)
      if (u.rid == r) return true;
    for (auto const& g : db.groups)
      if (g.rid == r) return true;
    return std::any_of(host.begin(), host.end(), [&](const HostUser& h) { return h.uid + 1000ull == r; });
  };
  while (used(rid)) ++rid;
  return rid;
}

void AddMember(std::vector<std::string>& list, const std::string& sid) {
  if (std::find(list.begin(), list.end(), sid) == list.end()) list.push_back(sid);
}

void RemoveEverywhere(sam::Database& db, const std::string& sid) {
  for (auto& [alias, list] : db.aliasMembers) list.erase(std::remove(list.begin(), list.end(), sid), list.end());
  for (auto& g : db.groups) g.members.erase(std::remove(g.members.begin(), g.members.end(), sid), g.members.end());
}

// The kept user a change may touch: host users follow the host.
NET_API_STATUS ChangeableUser(const Target& t, const sam::Database& db, std::string_view name, LocalUser* out) {
  auto user = FindUser(t, db, name);
  if (!user) return NERR_UserNotFound;
  if (!user->kept) return ERROR_NOT_SUPPORTED;
  *out = std::move(*user);
  return NERR_Success;
}

}  // namespace

NET_API_STATUS NetUserAdd(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err) {
  if (level < 1 || level > 4) return ERROR_INVALID_LEVEL;
  if (!buf) return ERROR_INVALID_PARAMETER;
  // Levels 2 to 4 begin with level 1's fields, as Windows' records do.
  USER_INFO_1 in;
  if (level == 1) {
    in = *reinterpret_cast<const USER_INFO_1*>(buf);
  } else {
    auto const* r = reinterpret_cast<const USER_INFO_2*>(buf);
    in = {r->usri2_name, r->usri2_password, 0, r->usri2_priv, r->usri2_home_dir, r->usri2_comment, r->usri2_flags,
          r->usri2_script_path};
  }
  return ChangeAccounts(servername, [&](const Target& t, sam::Database& db, sam::VerifierTable& verifiers) {
    if (!ValidAccountName(in.usri1_name)) {
      if (parm_err) *parm_err = kParmName;
      return static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER);
    }
    // A new account is an ordinary user; making an administrator is a separate membership.
    if (in.usri1_priv != USER_PRIV_USER) {
      if (parm_err) *parm_err = kParmPriv;
      return static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER);
    }
    if (NameTaken(t, db, in.usri1_name)) return static_cast<NET_API_STATUS>(NERR_UserExists);
    if (in.usri1_password.size() < db.modals.minPasswdLen) {
      if (parm_err) *parm_err = kParmPassword;
      return static_cast<NET_API_STATUS>(NERR_BadPassword);
    }
    sam::UserRecord u;
    u.rid = NewRid(db);
    u.name = in.usri1_name;
    u.homeDir = in.usri1_home_dir;
    u.comment = in.usri1_comment;
    u.scriptPath = in.usri1_script_path;
    u.flags = (in.usri1_flags & ~UF_LOCKOUT) | UF_SCRIPT | UF_NORMAL_ACCOUNT;
    u.passwordLastSet = sam::Now();
    if (level >= 2) {
      auto const* r = reinterpret_cast<const USER_INFO_2*>(buf);
      u.fullName = r->usri2_full_name;
      u.usrComment = r->usri2_usr_comment;
      u.workstations = r->usri2_workstations;
      u.acctExpires = r->usri2_acct_expires;
      u.countryCode = r->usri2_country_code;
      u.codePage = r->usri2_code_page;
      if (r->usri2_logon_hours.size() == 21 &&
          std::any_of(r->usri2_logon_hours.begin(), r->usri2_logon_hours.end(), [](BYTE b) { return b != 0xFF; })) {
        std::array<BYTE, 21> hours{};
        std::copy(r->usri2_logon_hours.begin(), r->usri2_logon_hours.end(), hours.begin());
        u.logonHours = hours;
      }
    }
    if (!in.usri1_password.empty()) verifiers[u.rid] = sam::MakeVerifier(in.usri1_password);
    // Every new account is one of the computer's Users.
    AddMember(db.aliasMembers[SidToString(WellKnownSid(WinBuiltinUsersSid))], SidToString(KeptSid(t, u.rid)));
    db.users.push_back(std::move(u));
    return static_cast<NET_API_STATUS>(NERR_Success);
  });
}

NET_API_STATUS NetUserDel(std::string_view servername, std::string_view username) {
  return ChangeAccounts(servername, [&](const Target& t, sam::Database& db, sam::VerifierTable& verifiers) {
    LocalUser u;
    if (NET_API_STATUS e = ChangeableUser(t, db, username, &u)) return e;
    if (u.rid == DOMAIN_USER_RID_ADMIN || u.rid == DOMAIN_USER_RID_GUEST)
      return static_cast<NET_API_STATUS>(ERROR_SPECIAL_ACCOUNT);
    RemoveEverywhere(db, SidToString(KeptSid(t, u.rid)));
    db.users.erase(std::remove_if(db.users.begin(), db.users.end(), [&](auto const& r) { return r.rid == u.rid; }),
                   db.users.end());
    verifiers.erase(u.rid);
    return static_cast<NET_API_STATUS>(NERR_Success);
  });
}

namespace {

// UF_LOCKOUT cannot be set, only cleared: an administrator's unlock of a locked-out account ends
// the lockout and its count of bad passwords, as Windows does, so the next wrong password does not
// lock again. Any other write of the flags leaves the count alone: it still counts towards the
// policy's threshold.
void SetFlagsUnlocking(sam::UserRecord& r, const sam::Modals& m, DWORD flags) {
  r.flags = (flags & ~UF_LOCKOUT) | UF_NORMAL_ACCOUNT;
  if (!(flags & UF_LOCKOUT) && sam::LockedOut(r, m, sam::Now())) {
    r.lockoutTime = 0;
    r.badPwCount = 0;
  }
}

}  // namespace

NET_API_STATUS NetUserSetInfo(std::string_view servername, std::string_view username, DWORD level, const BYTE* buf,
                              DWORD* parm_err) {
  if (!buf) return ERROR_INVALID_PARAMETER;
  return ChangeAccounts(servername, [&](const Target& t, sam::Database& db, sam::VerifierTable& verifiers) {
    LocalUser u;
    if (NET_API_STATUS e = ChangeableUser(t, db, username, &u)) return e;
    sam::UserRecord& r = sam::StoredUser(db, u.rid, Vista());
    auto text = [&]() -> const std::string& { return reinterpret_cast<const USER_INFO_TEXT*>(buf)->value; };
    auto number = [&]() { return reinterpret_cast<const USER_INFO_NUMBER*>(buf)->value; };
    switch (level) {
      case 0: {
        std::string const& name = reinterpret_cast<const USER_INFO_0*>(buf)->usri0_name;
        if (!ValidAccountName(name)) {
          if (parm_err) *parm_err = kParmName;
          return static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER);
        }
        if (!NamesEqual(name, r.name) && NameTaken(t, db, name)) return static_cast<NET_API_STATUS>(NERR_UserExists);
        r.name = name;
        break;
      }
      case 2:
      case 3: {
        auto const* in = reinterpret_cast<const USER_INFO_2*>(buf);
        r.homeDir = in->usri2_home_dir;
        r.comment = in->usri2_comment;
        SetFlagsUnlocking(r, db.modals, in->usri2_flags);
        r.scriptPath = in->usri2_script_path;
        r.fullName = in->usri2_full_name;
        r.usrComment = in->usri2_usr_comment;
        r.parms = in->usri2_parms;
        r.workstations = in->usri2_workstations;
        r.acctExpires = in->usri2_acct_expires;
        r.maxStorage = in->usri2_max_storage;
        r.countryCode = in->usri2_country_code;
        r.codePage = in->usri2_code_page;
        if (level == 3) {
          auto const* in3 = static_cast<const USER_INFO_3*>(in);
          r.primaryGroupId = in3->usri3_primary_group_id;
          r.profile = in3->usri3_profile;
          r.homeDirDrive = in3->usri3_home_dir_drive;
          r.passwordExpired = in3->usri3_password_expired != 0;
        }
        break;
      }
      case 1003:
        if (text().size() < db.modals.minPasswdLen) {
          if (parm_err) *parm_err = kParmPassword;
          return static_cast<NET_API_STATUS>(NERR_BadPassword);
        }
        verifiers[r.rid] = sam::MakeVerifier(text());
        r.passwordLastSet = sam::Now();
        r.passwordExpired = false;
        break;
      case 1006: r.homeDir = text(); break;
      case 1007: r.comment = text(); break;
      case 1008: SetFlagsUnlocking(r, db.modals, number()); break;
      case 1009: r.scriptPath = text(); break;
      case 1011: r.fullName = text(); break;
      case 1012: r.usrComment = text(); break;
      case 1014: r.workstations = text(); break;
      case 1017: r.acctExpires = number(); break;
      case 1020: {
        auto const* in = reinterpret_cast<const USER_INFO_1020*>(buf);
        if (in->usri1020_units_per_week != UNITS_PER_WEEK || in->usri1020_logon_hours.size() != 21)
          return static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER);
        std::array<BYTE, 21> hours{};
        std::copy(in->usri1020_logon_hours.begin(), in->usri1020_logon_hours.end(), hours.begin());
        r.logonHours = hours;
        break;
      }
      case 1024: r.countryCode = number(); break;
      case 1025: r.codePage = number(); break;
      case 1051: r.primaryGroupId = number(); break;
      case 1052: r.profile = text(); break;
      case 1053: r.homeDirDrive = text(); break;
      default: return static_cast<NET_API_STATUS>(ERROR_INVALID_LEVEL);
    }
    return static_cast<NET_API_STATUS>(NERR_Success);
  });
}

NET_API_STATUS NetUserChangePassword(std::string_view domainname, std::string_view username,
                                     std::string_view oldpassword, std::string_view newpassword) {
  Target t;
  if (!Reach(domainname, &t)) return ERROR_BAD_NETPATH;
  return sam::Update(t.folder.string(), [&](sam::Database& db, sam::VerifierTable& verifiers) -> DWORD {
    LocalUser u;
    if (NET_API_STATUS e = ChangeableUser(t, db, username, &u)) return e;
    auto it = verifiers.find(u.rid);
    if (it == verifiers.end()) return ERROR_INVALID_PASSWORD;
    auto const check = sam::DeriveVerifier(oldpassword, it->second.salt, it->second.iterations);
    if (check.storedKey != it->second.storedKey) return ERROR_INVALID_PASSWORD;
    if (newpassword.size() < db.modals.minPasswdLen) return NERR_BadPassword;
    it->second = sam::MakeVerifier(newpassword);
    sam::UserRecord& r = sam::StoredUser(db, u.rid, Vista());
    r.passwordLastSet = sam::Now();
    r.passwordExpired = false;
    return ERROR_SUCCESS;
  });
}

namespace {

// Level 1: a domain's controller is the primary of its domain; a member names the controller of
// the domain it joined (when the network has one); a workgroup computer stands alone.
USER_MODALS_INFO_1 Role(const Target& t) {
  if (t.domainController) return {UAS_ROLE_PRIMARY, ""};
  const std::string joined = t.local ? machine::JoinedDomain() : std::string();
  if (joined.empty()) return {UAS_ROLE_STANDALONE, ""};
  USER_MODALS_INFO_1 info{UAS_ROLE_MEMBER, ""};
  LPBYTE dc = nullptr;
  if (NetGetDCName("", joined, &dc) == NERR_Success && dc) info.usrmod1_primary = *reinterpret_cast<std::string*>(dc);
  NetApiBufferFree(dc);
  return info;
}

// A single-field level's value, checked; `field` points at the stored value it replaces.
NET_API_STATUS SingleModal(DWORD level, const BYTE* buf, sam::Modals& m, DWORD* parm_err) {
  const DWORD value = *reinterpret_cast<const DWORD*>(buf);  // each of the levels is one DWORD
  auto refuse = [&](DWORD parm) {
    if (parm_err) *parm_err = parm;
    return static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER);
  };
  switch (level) {
    case 1001:
      if (value > LM20_PWLEN) return refuse(MODALS_MIN_PASSWD_LEN_PARMNUM);
      m.minPasswdLen = value;
      break;
    case 1002:
      if (value != TIMEQ_FOREVER && value < m.minPasswdAge) return refuse(MODALS_MAX_PASSWD_AGE_PARMNUM);
      m.maxPasswdAge = value;
      break;
    case 1003:
      if (m.maxPasswdAge != TIMEQ_FOREVER && value > m.maxPasswdAge) return refuse(MODALS_MIN_PASSWD_AGE_PARMNUM);
      m.minPasswdAge = value;
      break;
    case 1004: m.forceLogoff = value; break;
    case 1005:
      if (value > DEF_MAX_PWHIST) return refuse(MODALS_PASSWD_HIST_LEN_PARMNUM);
      m.passwordHistLen = value;
      break;
  }
  return NERR_Success;
}

}  // namespace

NET_API_STATUS NetUserModalsGet(std::string_view servername, DWORD level, LPBYTE* bufptr) {
  Target t;
  if (!Reach(servername, &t)) return ERROR_BAD_NETPATH;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  sam::Modals const m = Kept(t).modals;
  switch (level) {
    case 0:
      *bufptr = Hand(std::vector<USER_MODALS_INFO_0>{
          {m.minPasswdLen, m.maxPasswdAge, m.minPasswdAge, m.forceLogoff, m.passwordHistLen}});
      return NERR_Success;
    case 1: *bufptr = Hand(std::vector<USER_MODALS_INFO_1>{Role(t)}); return NERR_Success;
    case 2: {
      // The account domain is the computer itself, named by its machine SID.
      USER_MODALS_INFO_2 info;
      info.usrmod2_domain_name = t.domainController ? UpcaseName(t.domain) : t.name;
      info.usrmod2_domain_id = MachineAccountSid(t, 0);
      info.usrmod2_domain_id.SubAuthority.pop_back();
      *bufptr = Hand(std::vector<USER_MODALS_INFO_2>{std::move(info)});
      return NERR_Success;
    }
    case 3:
      *bufptr =
          Hand(std::vector<USER_MODALS_INFO_3>{{m.lockoutDuration, m.lockoutObservationWindow, m.lockoutThreshold}});
      return NERR_Success;
    case 1001: *bufptr = Hand(std::vector<USER_MODALS_INFO_1001>{{m.minPasswdLen}}); return NERR_Success;
    case 1002: *bufptr = Hand(std::vector<USER_MODALS_INFO_1002>{{m.maxPasswdAge}}); return NERR_Success;
    case 1003: *bufptr = Hand(std::vector<USER_MODALS_INFO_1003>{{m.minPasswdAge}}); return NERR_Success;
    case 1004: *bufptr = Hand(std::vector<USER_MODALS_INFO_1004>{{m.forceLogoff}}); return NERR_Success;
    case 1005: *bufptr = Hand(std::vector<USER_MODALS_INFO_1005>{{m.passwordHistLen}}); return NERR_Success;
    default: return ERROR_INVALID_LEVEL;
  }
}

NET_API_STATUS NetUserModalsSet(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err) {
  if (!buf) return ERROR_INVALID_PARAMETER;
  if (level == 1 || level == 2) return RefuseChange(servername);
  if (level != 0 && level != 3 && (level < 1001 || level > 1005)) return ERROR_INVALID_LEVEL;
  return ChangeAccounts(servername, [&](const Target&, sam::Database& db, sam::VerifierTable&) {
    if (level == 0) {
      auto const* in = reinterpret_cast<const USER_MODALS_INFO_0*>(buf);
      db.modals.minPasswdLen = in->usrmod0_min_passwd_len;
      db.modals.maxPasswdAge = in->usrmod0_max_passwd_age;
      db.modals.minPasswdAge = in->usrmod0_min_passwd_age;
      db.modals.forceLogoff = in->usrmod0_force_logoff;
      db.modals.passwordHistLen = in->usrmod0_password_hist_len;
    } else if (level == 3) {
      auto const* in = reinterpret_cast<const USER_MODALS_INFO_3*>(buf);
      // The window cannot be longer than the lockout it counts towards.
      if (in->usrmod3_lockout_observation_window > in->usrmod3_lockout_duration)
        return static_cast<NET_API_STATUS>(ERROR_INVALID_PARAMETER);
      db.modals.lockoutDuration = in->usrmod3_lockout_duration;
      db.modals.lockoutObservationWindow = in->usrmod3_lockout_observation_window;
      db.modals.lockoutThreshold = in->usrmod3_lockout_threshold;
    } else {
      return SingleModal(level, buf, db.modals, parm_err);
    }
    return static_cast<NET_API_STATUS>(NERR_Success);
  });
}

NET_API_STATUS NetLocalGroupAdd(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err) {
  if (level > 1) return ERROR_INVALID_LEVEL;
  if (!buf) return ERROR_INVALID_PARAMETER;
  std::string const name = reinterpret_cast<const LOCALGROUP_INFO_0*>(buf)->lgrpi0_name;
  std::string const comment = level == 1 ? reinterpret_cast<const LOCALGROUP_INFO_1*>(buf)->lgrpi1_comment : "";
  return ChangeAccounts(servername, [&](const Target& t, sam::Database& db, sam::VerifierTable&) {
    if (NET_API_STATUS e = CheckGroupName(t, db, name, {}, ERROR_ALIAS_EXISTS, parm_err)) return e;
    db.groups.push_back({NewRid(db), false, name, comment, {}});
    return static_cast<NET_API_STATUS>(NERR_Success);
  });
}

NET_API_STATUS NetLocalGroupDel(std::string_view servername, std::string_view groupname) {
  return ChangeAccounts(servername, [&](const Target& t, sam::Database& db, sam::VerifierTable&) {
    auto alias = FindAlias(t, db, groupname);
    if (!alias) return static_cast<NET_API_STATUS>(ERROR_NO_SUCH_ALIAS);
    if (!alias->kept) return static_cast<NET_API_STATUS>(ERROR_SPECIAL_ACCOUNT);
    std::string const sid = SidToString(alias->sid);
    RemoveEverywhere(db, sid);
    db.groups.erase(std::remove_if(db.groups.begin(), db.groups.end(),
                                   [&](auto const& g) { return !g.global && g.rid == alias->kept->rid; }),
                    db.groups.end());
    return static_cast<NET_API_STATUS>(NERR_Success);
  });
}

NET_API_STATUS NetLocalGroupSetInfo(std::string_view servername, std::string_view groupname, DWORD level,
                                    const BYTE* buf, DWORD* parm_err) {
  (void)parm_err;
  if (level != 1002) return ERROR_INVALID_LEVEL;
  if (!buf) return ERROR_INVALID_PARAMETER;
  return ChangeAccounts(servername, [&](const Target& t, sam::Database& db, sam::VerifierTable&) {
    auto alias = FindAlias(t, db, groupname);
    if (!alias) return static_cast<NET_API_STATUS>(ERROR_NO_SUCH_ALIAS);
    // The built-in groups' texts are Windows' own.
    if (!alias->kept) return static_cast<NET_API_STATUS>(ERROR_NOT_SUPPORTED);
    for (auto& g : db.groups)
      if (!g.global && g.rid == alias->kept->rid) g.comment = reinterpret_cast<const LOCALGROUP_INFO_1002*>(buf)->lgrpi1002_comment;
    return static_cast<NET_API_STATUS>(NERR_Success);
  });
}

NET_API_STATUS NetGroupAdd(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err) {
  if (level > 2) return ERROR_INVALID_LEVEL;
  if (!buf) return ERROR_INVALID_PARAMETER;
  // Levels 1 and 2 begin with level 0's name, and 2 with level 1's comment.
  std::string const name = reinterpret_cast<const GROUP_INFO_0*>(buf)->grpi0_name;
  std::string const comment = level >= 1 ? reinterpret_cast<const GROUP_INFO_1*>(buf)->grpi1_comment : "";
  return ChangeAccounts(servername, [&](const Target& t, sam::Database& db, sam::VerifierTable&) {
    if (NET_API_STATUS e = CheckGroupName(t, db, name, {}, NERR_GroupExists, parm_err)) return e;
    db.groups.push_back({NewRid(db), true, name, comment, {}});
    return static_cast<NET_API_STATUS>(NERR_Success);
  });
}

namespace {

// A change to the kept global group `name`: NERR_GroupNotFound for none, NERR_SpeGroupOp for
// "None" unless `none` answers for it.
NET_API_STATUS ChangeGlobalGroup(
    std::string_view server, std::string_view name,
    const std::function<NET_API_STATUS(const Target&, sam::Database&, sam::GroupRecord&)>& change,
    const std::function<NET_API_STATUS(const Target&, sam::Database&)>& none = {}) {
  return ChangeAccounts(server, [&](const Target& t, sam::Database& db, sam::VerifierTable&) -> NET_API_STATUS {
    auto g = FindGlobalGroup(t, db, name);
    if (!g) return NERR_GroupNotFound;
    if (!g->kept) return none ? none(t, db) : NERR_SpeGroupOp;
    sam::GroupRecord* record = StoredGroup(db, *g);
    return record ? change(t, db, *record) : NERR_GroupNotFound;
  });
}

// The SID text of a user a kept global group may hold: host users follow the host.
NET_API_STATUS GroupMemberSid(const Target& t, const sam::Database& db, std::string_view user, std::string* sid) {
  LocalUser u;
  if (NET_API_STATUS e = ChangeableUser(t, db, user, &u)) return e;
  *sid = SidToString(UserSid(t, u));
  return NERR_Success;
}

}  // namespace

NET_API_STATUS NetGroupDel(std::string_view servername, std::string_view groupname) {
  return ChangeGlobalGroup(servername, groupname, [](const Target& t, sam::Database& db, sam::GroupRecord& g) {
    DWORD const rid = g.rid;
    RemoveEverywhere(db, SidToString(KeptSid(t, rid)));
    db.groups.erase(std::remove_if(db.groups.begin(), db.groups.end(),
                                   [&](auto const& r) { return r.global && r.rid == rid; }),
                    db.groups.end());
    return static_cast<NET_API_STATUS>(NERR_Success);
  });
}

NET_API_STATUS NetGroupSetInfo(std::string_view servername, std::string_view groupname, DWORD level,
                               const BYTE* buf, DWORD* parm_err) {
  if (level != 0 && level != 1 && level != 1002) return ERROR_INVALID_LEVEL;
  if (!buf) return ERROR_INVALID_PARAMETER;
  return ChangeGlobalGroup(
      servername, groupname,
      [&](const Target& t, sam::Database& db, sam::GroupRecord& g) -> NET_API_STATUS {
        if (level == 1002) {
          g.comment = reinterpret_cast<const GROUP_INFO_1002*>(buf)->grpi1002_comment;
          return NERR_Success;
        }
        if (level == 1) {
          g.comment = reinterpret_cast<const GROUP_INFO_1*>(buf)->grpi1_comment;
          return NERR_Success;
        }
        std::string const name = reinterpret_cast<const GROUP_INFO_0*>(buf)->grpi0_name;
        if (NET_API_STATUS e = CheckGroupName(t, db, name, g.name, NERR_GroupExists, parm_err)) return e;
        g.name = name;
        return NERR_Success;
      },
      // "None" keeps its name and Windows' own comment.
      [&](const Target&, sam::Database&) -> NET_API_STATUS {
        return level == 0 ? NERR_SpeGroupOp : ERROR_NOT_SUPPORTED;
      });
}

NET_API_STATUS NetGroupAddUser(std::string_view servername, std::string_view groupname, std::string_view username) {
  return ChangeGlobalGroup(
      servername, groupname,
      [&](const Target& t, sam::Database& db, sam::GroupRecord& g) -> NET_API_STATUS {
        std::string sid;
        if (NET_API_STATUS e = GroupMemberSid(t, db, username, &sid)) return e;
        if (Holds(g, sid)) return NERR_UserInGroup;
        g.members.push_back(sid);
        return NERR_Success;
      },
      [&](const Target& t, sam::Database& db) -> NET_API_STATUS {
        return FindUser(t, db, username) ? NERR_UserInGroup : NERR_UserNotFound;
      });
}

NET_API_STATUS NetGroupDelUser(std::string_view servername, std::string_view groupname, std::string_view username) {
  return ChangeGlobalGroup(
      servername, groupname,
      [&](const Target& t, sam::Database& db, sam::GroupRecord& g) -> NET_API_STATUS {
        auto u = FindUser(t, db, username);
        if (!u) return NERR_UserNotFound;
        std::string const sid = SidToString(UserSid(t, *u));
        if (!Holds(g, sid)) return NERR_UserNotInGroup;
        g.members.erase(std::remove(g.members.begin(), g.members.end(), sid), g.members.end());
        return NERR_Success;
      },
      [&](const Target& t, sam::Database& db) -> NET_API_STATUS {
        return FindUser(t, db, username) ? ERROR_MEMBERS_PRIMARY_GROUP : NERR_UserNotFound;
      });
}

NET_API_STATUS NetGroupSetUsers(std::string_view servername, std::string_view groupname, DWORD level,
                                const BYTE* buf, DWORD totalentries) {
  if (level != 0) return ERROR_INVALID_LEVEL;
  if (totalentries && !buf) return ERROR_INVALID_PARAMETER;
  auto const* records = reinterpret_cast<const GROUP_USERS_INFO_0*>(buf);
  // Every name must be a user the group may hold before anything changes.
  auto sidsOf = [&](const Target& t, const sam::Database& db, std::vector<std::string>* sids) -> NET_API_STATUS {
    for (DWORD i = 0; i < totalentries; ++i) {
      std::string sid;
      if (NET_API_STATUS e = GroupMemberSid(t, db, records[i].grui0_name, &sid)) return e;
      if (std::find(sids->begin(), sids->end(), sid) == sids->end()) sids->push_back(sid);
    }
    return NERR_Success;
  };
  return ChangeGlobalGroup(
      servername, groupname,
      [&](const Target& t, sam::Database& db, sam::GroupRecord& g) -> NET_API_STATUS {
        std::vector<std::string> sids;
        if (NET_API_STATUS e = sidsOf(t, db, &sids)) return e;
        g.members = std::move(sids);
        return NERR_Success;
      },
      // Nobody leaves the primary group: "None" takes only its whole membership again.
      [&](const Target& t, sam::Database& db) -> NET_API_STATUS {
        std::vector<std::string> listed;
        for (DWORD i = 0; i < totalentries; ++i) {
          auto u = FindUser(t, db, records[i].grui0_name);
          if (!u) return NERR_UserNotFound;
          listed.push_back(u->name);
        }
        for (const LocalUser& u : LocalUsers(t, db))
          if (std::find(listed.begin(), listed.end(), u.name) == listed.end()) return ERROR_MEMBERS_PRIMARY_GROUP;
        return NERR_Success;
      });
}

namespace {

enum class MemberChange { Add, Delete, Replace };

// The SIDs of `count` member records of `level` (0: by SID, 3: by domain\name); a name that
// maps to nothing gives ERROR_NO_SUCH_MEMBER.
NET_API_STATUS MemberSids(const Target& t, DWORD level, const BYTE* buf, DWORD count, std::vector<Sid>* out) {
  if (count && !buf) return ERROR_INVALID_PARAMETER;
  for (DWORD i = 0; i < count; ++i) {
    if (level == 0) {
      out->push_back(reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_0*>(buf)[i].lgrmi0_sid);
      continue;
    }
    Sid sid;
    std::string domain;
    SID_NAME_USE use;
    DWORD const saved = GetLastError();
    bool const found = LookupAccountName("\\\\" + t.name,
                                         reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_3*>(buf)[i].lgrmi3_domainandname,
                                         &sid, &domain, &use);
    SetLastError(saved);
    if (!found) return ERROR_NO_SUCH_MEMBER;
    out->push_back(sid);
  }
  return NERR_Success;
}

NET_API_STATUS ChangeMembers(std::string_view server, std::string_view group, DWORD level, const BYTE* buf,
                             DWORD count, MemberChange how) {
  if (level != 0 && level != 3) return ERROR_INVALID_LEVEL;
  return ChangeAccounts(server, [&](const Target& t, sam::Database& db, sam::VerifierTable&) -> NET_API_STATUS {
    auto alias = FindAlias(t, db, group);
    if (!alias) return ERROR_NO_SUCH_ALIAS;
    std::vector<Sid> sids;
    if (NET_API_STATUS e = MemberSids(t, level, buf, count, &sids)) return e;
    std::vector<std::string>* list = nullptr;
    if (alias->kept) {
      for (auto& g : db.groups)
        if (!g.global && g.rid == alias->kept->rid) list = &g.members;
    } else {
      list = &db.aliasMembers[SidToString(alias->sid)];
    }
    if (!list) return ERROR_NO_SUCH_ALIAS;
    auto const current = AliasMembers(t, db, *alias);
    auto isMember = [&](const Sid& sid) {
      return std::any_of(current.begin(), current.end(), [&](const Member& m) { return m.sid == sid; });
    };
    for (auto const& sid : sids) {
      // Host users, LocalSystem and the built-in members follow the host and Windows: the
      // computer neither adds nor removes them (and so never makes a host user an administrator).
      bool const kept = std::find(list->begin(), list->end(), SidToString(sid)) != list->end();
      std::string name, domain;
      SID_NAME_USE use;
      DWORD const saved = GetLastError();
      bool const known = LookupAccountSid("\\\\" + t.name, sid, &name, &domain, &use);
      SetLastError(saved);
      if (!known) return ERROR_NO_SUCH_MEMBER;
      bool const hostUser = t.local && use == SidTypeUser && !FindUser(t, db, name).value_or(LocalUser{}).kept;
      if (hostUser || sid == WellKnownSid(WinLocalSystemSid)) return ERROR_NOT_SUPPORTED;
      if (how == MemberChange::Add && isMember(sid)) return ERROR_MEMBER_IN_ALIAS;
      if (how == MemberChange::Delete && !kept) return isMember(sid) ? ERROR_NOT_SUPPORTED : ERROR_MEMBER_NOT_IN_ALIAS;
    }
    if (how == MemberChange::Replace) list->clear();
    for (auto const& sid : sids) {
      std::string const text = SidToString(sid);
      if (how == MemberChange::Delete) list->erase(std::remove(list->begin(), list->end(), text), list->end());
      else AddMember(*list, text);
    }
    return NERR_Success;
  });
}

}  // namespace

NET_API_STATUS NetLocalGroupAddMembers(std::string_view servername, std::string_view groupname, DWORD level,
                                       const BYTE* buf, DWORD totalentries) {
  return ChangeMembers(servername, groupname, level, buf, totalentries, MemberChange::Add);
}
NET_API_STATUS NetLocalGroupDelMembers(std::string_view servername, std::string_view groupname, DWORD level,
                                       const BYTE* buf, DWORD totalentries) {
  return ChangeMembers(servername, groupname, level, buf, totalentries, MemberChange::Delete);
}
NET_API_STATUS NetLocalGroupSetMembers(std::string_view servername, std::string_view groupname, DWORD level,
                                       const BYTE* buf, DWORD totalentries) {
  return ChangeMembers(servername, groupname, level, buf, totalentries, MemberChange::Replace);
}
NET_API_STATUS NetMessageNameAdd(std::string_view s, std::string_view) { return RefuseChange(s); }
NET_API_STATUS NetMessageNameDel(std::string_view s, std::string_view) { return RefuseChange(s); }
NET_API_STATUS NetMessageBufferSend(std::string_view s, std::string_view, std::string_view, const BYTE*, DWORD) {
  return RefuseChange(s);
}

}  // namespace win
