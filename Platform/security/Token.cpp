// Tokens: what a logon of a host user gives, handles, impersonation and privileges. Shared
// logic; host facts come through HostAccounts.cpp and MachineIdentity.cpp.
#include "Platform/security/Token.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "Platform/core/HostIds.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/RegistryInternal.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/SamStore.h"
#include "Platform/security/SecurityInternal.h"

namespace win {

using namespace security_detail;

namespace {

// --- privileges --------------------------------------------------------------------------------

struct PrivilegeInfo {
  const char* name;
  DWORD luid;
  const char* display;
  bool vistaOnly;
};

constexpr PrivilegeInfo kPrivileges[] = {
    {SE_CREATE_TOKEN_NAME, 2, "Create a token object", false},
    {SE_ASSIGNPRIMARYTOKEN_NAME, 3, "Replace a process level token", false},
    {SE_LOCK_MEMORY_NAME, 4, "Lock pages in memory", false},
    {SE_INCREASE_QUOTA_NAME, 5, "Adjust memory quotas for a process", false},
    {SE_MACHINE_ACCOUNT_NAME, 6, "Add workstations to domain", false},
    {SE_TCB_NAME, 7, "Act as part of the operating system", false},
    {SE_SECURITY_NAME, 8, "Manage auditing and security log", false},
    {SE_TAKE_OWNERSHIP_NAME, 9, "Take ownership of files or other objects", false},
    {SE_LOAD_DRIVER_NAME, 10, "Load and unload device drivers", false},
    {SE_SYSTEM_PROFILE_NAME, 11, "Profile system performance", false},
    {SE_SYSTEMTIME_NAME, 12, "Change the system time", false},
    {SE_PROF_SINGLE_PROCESS_NAME, 13, "Profile single process", false},
    {SE_INC_BASE_PRIORITY_NAME, 14, "Increase scheduling priority", false},
    {SE_CREATE_PAGEFILE_NAME, 15, "Create a pagefile", false},
    {SE_CREATE_PERMANENT_NAME, 16, "Create permanent shared objects", false},
    {SE_BACKUP_NAME, 17, "Back up files and directories", false},
    {SE_RESTORE_NAME, 18, "Restore files and directories", false},
    {SE_SHUTDOWN_NAME, 19, "Shut down the system", false},
    {SE_DEBUG_NAME, 20, "Debug programs", false},
    {SE_AUDIT_NAME, 21, "Generate security audits", false},
    {SE_SYSTEM_ENVIRONMENT_NAME, 22, "Modify firmware environment values", false},
    {SE_CHANGE_NOTIFY_NAME, 23, "Bypass traverse checking", false},
    {SE_REMOTE_SHUTDOWN_NAME, 24, "Force shutdown from a remote system", false},
    {SE_UNDOCK_NAME, 25, "Remove computer from docking station", false},
    {SE_SYNC_AGENT_NAME, 26, "Synchronize directory service data", false},
    {SE_ENABLE_DELEGATION_NAME, 27, "Enable computer and user accounts to be trusted for delegation", false},
    {SE_MANAGE_VOLUME_NAME, 28, "Perform volume maintenance tasks", false},
    {SE_IMPERSONATE_NAME, 29, "Impersonate a client after authentication", false},
    {SE_CREATE_GLOBAL_NAME, 30, "Create global objects", false},
    {SE_TRUSTED_CREDMAN_ACCESS_NAME, 31, "Access Credential Manager as a trusted caller", true},
    {SE_RELABEL_NAME, 32, "Modify an object label", true},
    {SE_INC_WORKING_SET_NAME, 33, "Increase a process working set", true},
    {SE_TIME_ZONE_NAME, 34, "Change the time zone", true},
    {SE_CREATE_SYMBOLIC_LINK_NAME, 35, "Create symbolic links", true},
};

const PrivilegeInfo* PrivilegeByLuid(DWORD luid) {
  for (auto const& p : kPrivileges) {
    if (p.luid == luid) return (p.vistaOnly && MachineIsXp()) ? nullptr : &p;
  }
  return nullptr;
}

const PrivilegeInfo* PrivilegeByName(std::string_view name) {
  for (auto const& p : kPrivileges) {
    if (NamesEqual(p.name, name)) return (p.vistaOnly && MachineIsXp()) ? nullptr : &p;
  }
  return nullptr;
}

constexpr DWORD kOn = SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT;

// What a logon gives each kind of account: {luid, attributes}.
constexpr std::pair<DWORD, DWORD> kStandardPrivileges[] = {{19, 0}, {23, kOn}, {25, 0}, {33, 0}, {34, 0}};
constexpr std::pair<DWORD, DWORD> kAdministratorPrivileges[] = {
    {5, 0},  {8, 0},  {9, 0},  {10, 0}, {11, 0}, {12, 0},   {13, 0},   {14, 0},   {15, 0}, {17, 0}, {18, 0},
    {19, 0}, {20, 0}, {22, 0}, {23, kOn}, {24, 0}, {25, 0}, {28, 0}, {29, kOn}, {30, kOn}, {33, 0}, {34, 0},
    {35, 0}};
constexpr std::pair<DWORD, DWORD> kLocalSystemPrivileges[] = {
    {3, 0},    {4, kOn},  {5, 0},    {7, kOn},  {8, 0},    {9, 0},    {10, 0},   {11, kOn},
    {12, 0},   {13, kOn}, {14, kOn}, {15, kOn}, {16, kOn}, {17, 0},   {18, 0},   {19, 0},
    {20, kOn}, {21, kOn}, {22, 0},   {23, kOn}, {25, 0},   {28, 0},   {29, kOn}, {30, kOn},
    {33, kOn}, {34, kOn}, {35, kOn}};

// A later version's set: on XP, IsXp takes the later privileges out again.
template <std::size_t N>
std::vector<LUID_AND_ATTRIBUTES> PrivilegeSet(const std::pair<DWORD, DWORD> (&set)[N]) {
  std::vector<LUID_AND_ATTRIBUTES> out;
  for (auto const& [luid, attributes] : set) out.push_back({LUID{luid, 0}, attributes});
  return out;
}

// --- building tokens ---------------------------------------------------------------------------

constexpr DWORD kGroupOn = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
constexpr DWORD kLabelAttributes = SE_GROUP_INTEGRITY | SE_GROUP_INTEGRITY_ENABLED;

Acl DefaultDaclFor(const std::vector<std::pair<Sid, ACCESS_MASK>>& entries) {
  Acl acl;
  for (auto const& [sid, mask] : entries) {
    Ace ace;
    ace.Mask = mask;
    ace.Trustee = sid;
    acl.Aces.push_back(ace);
  }
  acl.AclSize = static_cast<WORD>(acl.BytesInUse());
  return acl;
}

// The token a logon of host user `uid` gives; for an administrator who is not root,
// `elevated` chooses between the filtered token and the full one. Its version-dependent parts
// are a later version's until asked for (TokenObject::IsXp).
std::shared_ptr<TokenObject> BuildToken(unsigned uid, bool elevated) {
  MachineOwnReads machineReads;
  auto t = std::make_shared<TokenObject>();
  bool const root = uid == 0;
  bool const admin = !root && HostUserInSudoGroup(uid);
  t->uid = uid;
  t->type = TokenPrimary;
  t->user = SidOfHostUser(uid);
  Sid const system = WellKnownSid(WinLocalSystemSid);
  Sid const administrators = WellKnownSid(WinBuiltinAdministratorsSid);
  t->logonSid = Sid(SECURITY_NT_AUTHORITY, {5, 0, 0x10000u + uid});
  if (root) {
    t->groups = {{administrators, kGroupOn | SE_GROUP_OWNER},
                 {WellKnownSid(WinWorldSid), kGroupOn},
                 {WellKnownSid(WinAuthenticatedUserSid), kGroupOn}};
    t->label = WellKnownSid(WinSystemLabelSid);
    t->privileges = PrivilegeSet(kLocalSystemPrivileges);
    t->owner = administrators;
    t->primaryGroup = system;
    t->defaultDacl = DefaultDaclFor({{system, GENERIC_ALL}, {administrators, GENERIC_READ | GENERIC_EXECUTE | READ_CONTROL}});
    t->elevationType = TokenElevationTypeFull;
    t->elevated = true;
    t->full = true;
    t->sessionId = 0;
  } else {
    bool const full = admin && elevated;
    Sid none = MachineSid();
    none.SubAuthority.push_back(DOMAIN_GROUP_RID_USERS);
    t->groups.push_back({none, kGroupOn});
    t->groups.push_back({WellKnownSid(WinWorldSid), kGroupOn});
    if (admin) {
      t->groups.push_back({administrators, full ? (kGroupOn | SE_GROUP_OWNER) : SE_GROUP_USE_FOR_DENY_ONLY});
    }
    for (auto type : {WinBuiltinUsersSid, WinInteractiveSid, WinAuthenticatedUserSid, WinThisOrganizationSid,
                      WinLocalSid}) {
      t->groups.push_back({WellKnownSid(type), kGroupOn});
    }
    t->groups.push_back({t->logonSid, kGroupOn | SE_GROUP_LOGON_ID});
    t->label = WellKnownSid(full ? WinHighLabelSid : WinMediumLabelSid);
    t->privileges = full ? PrivilegeSet(kAdministratorPrivileges) : PrivilegeSet(kStandardPrivileges);
    t->owner = full ? administrators : t->user;
    t->primaryGroup = none;
    t->defaultDacl = DefaultDaclFor({{full ? administrators : t->user, GENERIC_ALL}, {system, GENERIC_ALL}});
    t->elevationType = !admin ? TokenElevationTypeDefault : full ? TokenElevationTypeFull : TokenElevationTypeLimited;
    t->elevated = full;
    t->full = full;
    t->sessionId = 1;
  }
  return t;
}

// The host identity of a token for an account with no host user behind it: the host's
// unprivileged nobody, so nothing done in its name can reach further on the host than a
// standard account's.
constexpr unsigned kNobodyUid = 65534;

// The token a network logon of account `rid`, kept by computer `c`, gives; null when the
// computer keeps no such account. Groups: the account's primary group, the logon's well-known
// groups, the global groups that list it and the aliases that list it or one of those (the
// built-in rules first: Administrators holds Administrator, Users every authenticated logon,
// Guests Guest). The machine nests no further.
std::shared_ptr<TokenObject> BuildKeptAccountToken(const Computer& c, DWORD rid) {
  MachineOwnReads machineReads;
  bool const xp = MachineIsXp();
  sam::Database db;
  if (sam::LoadDatabase(c.folder, &db) != ERROR_SUCCESS) return nullptr;
  std::optional<sam::UserRecord> record;
  for (auto& u : sam::KeptUsers(db, !xp))
    if (u.rid == rid) record = u;
  if (!record) return nullptr;
  auto sidOf = [&](DWORD r) {
    Sid s = c.machineSid;
    s.SubAuthority.push_back(r);
    return s;
  };
  bool const guest = rid == DOMAIN_USER_RID_GUEST;
  auto t = std::make_shared<TokenObject>();
  t->uid = kNobodyUid;
  t->type = TokenPrimary;
  t->user = sidOf(rid);
  t->primaryGroup = sidOf(record->primaryGroupId);
  t->logonSid = Sid(SECURITY_NT_AUTHORITY, {5, 0, 0x20000u + rid});

  // What the logon itself makes the account: these are members of aliases as any SID is.
  std::vector<Sid> direct = {t->user, WellKnownSid(WinWorldSid), WellKnownSid(WinNetworkSid)};
  if (!guest) {
    direct.push_back(WellKnownSid(WinAuthenticatedUserSid));
    direct.push_back(WellKnownSid(WinThisOrganizationSid));
  }
  auto listed = [](const std::vector<std::string>& members, const std::vector<Sid>& sids) {
    return std::any_of(sids.begin(), sids.end(), [&](const Sid& s) {
      return std::find(members.begin(), members.end(), SidToString(s)) != members.end();
    });
  };
  std::vector<Sid> globals;
  for (auto const& g : db.groups)
    if (g.global && g.rid != record->primaryGroupId && listed(g.members, {t->user})) globals.push_back(sidOf(g.rid));
  std::vector<Sid> holders = direct;
  holders.insert(holders.end(), globals.begin(), globals.end());
  std::vector<Sid> aliases;
  auto builtIn = [&](WELL_KNOWN_SID_TYPE alias, bool implied) {
    Sid const sid = WellKnownSid(alias);
    auto it = db.aliasMembers.find(SidToString(sid));
    if (implied || (it != db.aliasMembers.end() && listed(it->second, holders))) aliases.push_back(sid);
  };
  builtIn(WinBuiltinAdministratorsSid, rid == DOMAIN_USER_RID_ADMIN);
  builtIn(WinBuiltinUsersSid, !guest);
  builtIn(WinBuiltinGuestsSid, guest);
  for (auto const& [alias, members] : db.aliasMembers) {
    auto sid = SidFromString(alias);
    if (sid && std::find(aliases.begin(), aliases.end(), *sid) == aliases.end() &&
        !(*sid == WellKnownSid(WinBuiltinAdministratorsSid)) && !(*sid == WellKnownSid(WinBuiltinUsersSid)) &&
        !(*sid == WellKnownSid(WinBuiltinGuestsSid)) && listed(members, holders))
      aliases.push_back(*sid);
  }
  for (auto const& g : db.groups)
    if (!g.global && listed(g.members, holders)) aliases.push_back(sidOf(g.rid));

  Sid const administrators = WellKnownSid(WinBuiltinAdministratorsSid);
  bool const admin = std::find(aliases.begin(), aliases.end(), administrators) != aliases.end();
  t->groups.push_back({t->primaryGroup, kGroupOn});
  for (std::size_t i = 1; i < direct.size(); ++i) t->groups.push_back({direct[i], kGroupOn});
  for (auto const& g : globals) t->groups.push_back({g, kGroupOn});
  for (auto const& a : aliases) t->groups.push_back({a, a == administrators ? (kGroupOn | SE_GROUP_OWNER) : kGroupOn});
  t->groups.push_back({t->logonSid, kGroupOn | SE_GROUP_LOGON_ID});

  // Privileges: exactly those the LSA grants the account or one of its groups.
  AccountRightsTable rights;
  if (LoadAccountRights(c.folder, &rights) != StoreResult::Ok) return nullptr;
  std::vector<DWORD> luids;
  auto grant = [&](const Sid& sid) {
    auto it = rights.find(SidToString(sid));
    if (it == rights.end()) return;
    for (auto const& name : it->second)
      if (auto const* p = PrivilegeByName(name)) luids.push_back(p->luid);
  };
  grant(t->user);
  for (auto const& g : t->groups) grant(g.Sid);
  std::sort(luids.begin(), luids.end());
  luids.erase(std::unique(luids.begin(), luids.end()), luids.end());
  for (DWORD luid : luids) {
    // On by default, as a logon gives them: traverse checking, impersonation, global objects.
    bool const on = luid == 23 || luid == kSeImpersonatePrivilege || luid == 30;
    t->privileges.push_back({LUID{luid, 0}, on ? kOn : 0});
  }

  t->label = WellKnownSid(admin ? WinHighLabelSid : WinMediumLabelSid);
  t->owner = admin ? administrators : t->user;
  t->defaultDacl = DefaultDaclFor({{t->owner, GENERIC_ALL}, {WellKnownSid(WinLocalSystemSid), GENERIC_ALL}});
  t->elevationType = TokenElevationTypeDefault;
  t->elevated = admin;
  t->full = admin;
  t->sessionId = 0;  // a network logon has no session of its own
  t->xp = xp;
  return t;
}

// --- handles -----------------------------------------------------------------------------------

struct HandleEntry {
  std::shared_ptr<TokenObject> token;
  ACCESS_MASK access;
};

std::mutex g_handleMutex;
std::unordered_map<std::uintptr_t, HandleEntry> g_handles;
std::uintptr_t g_nextHandle = 0x7E000000;

HANDLE NewHandle(std::shared_ptr<TokenObject> token, ACCESS_MASK access) {
  std::lock_guard lock(g_handleMutex);
  std::uintptr_t value = g_nextHandle;
  g_nextHandle += 4;
  g_handles[value] = {std::move(token), access};
  return reinterpret_cast<HANDLE>(value);
}

ACCESS_MASK MapTokenAccess(ACCESS_MASK access) {
  if (access & MAXIMUM_ALLOWED) access = (access & ~MAXIMUM_ALLOWED) | TOKEN_ALL_ACCESS;
  if (access & GENERIC_READ) access |= TOKEN_READ;
  if (access & GENERIC_WRITE) access |= TOKEN_WRITE;
  if (access & GENERIC_EXECUTE) access |= TOKEN_EXECUTE;
  if (access & GENERIC_ALL) access |= TOKEN_ALL_ACCESS;
  return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

// --- the process token and thread tokens ---------------------------------------------------------

std::mutex g_processMutex;
std::shared_ptr<TokenObject> g_processToken;
// The machine the process token was built from: a process that moves to another machine (a test
// binary between tests) gets that machine's token, which may be another Windows.
std::string g_processTokenMachine;

// The process token follows the effective uid, so a process that drops privileges is seen
// with its new identity from then on.
std::shared_ptr<TokenObject> ProcessToken() {
  unsigned const uid = HostEffectiveUid();
  std::string const machine = machine::Folder().string();
  {
    std::lock_guard lock(g_processMutex);
    if (g_processToken && g_processToken->uid == uid && g_processTokenMachine == machine) return g_processToken;
  }
  // Built outside the lock: building reads the registry, which holds its own lock while it
  // checks a key's descriptor against this token, so the two are never taken in turn.
  auto built = BuildToken(uid, false);
  std::lock_guard lock(g_processMutex);
  if (!g_processToken || g_processToken->uid != uid || g_processTokenMachine != machine) {
    g_processToken = std::move(built);
    g_processTokenMachine = machine;
  }
  return g_processToken;
}

thread_local std::shared_ptr<TokenObject> t_threadToken;

std::shared_ptr<TokenObject> AsImpersonation(const TokenObject& source, SECURITY_IMPERSONATION_LEVEL level) {
  auto copy = source.Clone();
  copy->type = TokenImpersonation;
  copy->level = level;
  return copy;
}

// A thread may act fully as another identity only when the process holds SeImpersonate or the
// identity is its own; otherwise the thread can only identify the client.
SECURITY_IMPERSONATION_LEVEL AllowedLevel(const TokenObject& token, SECURITY_IMPERSONATION_LEVEL wanted) {
  auto process = ProcessToken();
  if (wanted <= SecurityIdentification) return wanted;
  if (process->PrivilegeEnabled(kSeImpersonatePrivilege)) return wanted;
  if (token.user == process->user && (!token.full || process->full)) return wanted;
  return SecurityIdentification;
}

}  // namespace

namespace security_detail {

std::shared_ptr<TokenObject> TokenObject::Clone() const {
  auto t = std::make_shared<TokenObject>();
  t->type = type;
  t->level = level;
  t->uid = uid;
  t->full = full;
  t->user = user;
  t->groups = groups;
  {
    std::lock_guard lock(mu);
    t->privileges = privileges;
    t->sessionId = sessionId;
    t->xp = xp;
  }
  t->owner = owner;
  t->primaryGroup = primaryGroup;
  t->defaultDacl = defaultDacl;
  t->elevationType = elevationType;
  t->elevated = elevated;
  t->logonSid = logonSid;
  t->label = label;
  return t;
}

bool TokenObject::HasSid(const Sid& sid, bool forDeny) const {
  if (user == sid) return true;
  for (auto const& g : groups) {
    if (g.Sid != sid || (g.Attributes & SE_GROUP_INTEGRITY)) continue;
    if (g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) {
      if (forDeny) return true;
    } else if (g.Attributes & SE_GROUP_ENABLED) {
      return true;
    }
  }
  return false;
}

bool TokenObject::PrivilegeEnabled(DWORD luid) const {
  if (PrivilegeIsVistaOnly(luid)) IsXp();
  std::lock_guard lock(mu);
  for (auto const& p : privileges) {
    if (p.Luid.LowPart == luid && p.Luid.HighPart == 0) return (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
  }
  return false;
}

bool TokenObject::CanBeOwner(const Sid& sid) const {
  if (sid == user) return true;
  for (auto const& g : groups) {
    if (g.Sid == sid && (g.Attributes & SE_GROUP_OWNER) && !(g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY)) return true;
  }
  return false;
}

bool TokenObject::IsXp() const {
  {
    std::lock_guard lock(mu);
    if (xp) return *xp;
  }
  // Read outside the lock: the registry asks the reading thread's token, which may be this one,
  // for its privileges.
  bool const machineXp = [] {
    MachineOwnReads machineReads;
    return MachineIsXp();
  }();
  std::lock_guard lock(mu);
  if (!xp) {
    xp = machineXp;
    if (machineXp) {
      std::erase_if(privileges, [](const LUID_AND_ATTRIBUTES& p) {
        return p.Luid.HighPart == 0 && PrivilegeIsVistaOnly(p.Luid.LowPart);
      });
      sessionId = 0;
    }
  }
  return *xp;
}

DWORD TokenObject::SessionId() const {
  IsXp();
  std::lock_guard lock(mu);
  return sessionId;
}

std::vector<SID_AND_ATTRIBUTES> TokenObject::GroupsWithLabel() const {
  std::vector<SID_AND_ATTRIBUTES> out = groups;
  if (!IsXp()) out.push_back({label, kLabelAttributes});
  return out;
}

bool PrivilegeIsVistaOnly(DWORD luid) {
  return std::any_of(std::begin(kPrivileges), std::end(kPrivileges),
                     [&](const PrivilegeInfo& p) { return p.luid == luid && p.vistaOnly; });
}

std::shared_ptr<TokenObject> ThreadImpersonationToken() { return t_threadToken; }

std::shared_ptr<TokenObject> LogonToken(unsigned uid) { return BuildToken(uid, false); }

std::shared_ptr<TokenObject> EffectiveToken() { return t_threadToken ? t_threadToken : ProcessToken(); }

std::shared_ptr<TokenObject> CallerToken(std::uint64_t machine) {
  if (t_threadToken) return t_threadToken;
  // What the process token was for this thread: asking again costs the host's answer to who the
  // process runs as and the machine folder's name, on every registry call.
  struct Kept {
    std::uint64_t machine = 0;
    std::uint64_t ids = 0;
    std::shared_ptr<TokenObject> token;
  };
  thread_local Kept kept;
  // The generation is read before the token is: a change meanwhile makes the next call take it
  // again.
  const std::uint64_t ids = host::IdsGeneration();
  if (!kept.token || kept.machine != machine || kept.ids != ids) kept = {machine, ids, ProcessToken()};
  return kept.token;
}

std::shared_ptr<TokenObject> TokenFromHandle(HANDLE handle, ACCESS_MASK needed) {
  std::lock_guard lock(g_handleMutex);
  auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == g_handles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((it->second.access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return it->second.token;
}

std::size_t OpenTokenHandleCount() {
  std::lock_guard lock(g_handleMutex);
  return g_handles.size();
}

}  // namespace security_detail

// --- handles and opening ---------------------------------------------------------------------------

bool IsTokenHandle(HANDLE handle) {
  std::lock_guard lock(g_handleMutex);
  return g_handles.count(reinterpret_cast<std::uintptr_t>(handle)) != 0;
}

bool CloseTokenHandle(HANDLE handle) {
  std::lock_guard lock(g_handleMutex);
  if (g_handles.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) return Fail(ERROR_INVALID_HANDLE);
  return true;
}

bool OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  if (process != kCurrentProcess) return Fail(ERROR_INVALID_HANDLE);
  *token = NewHandle(ProcessToken(), MapTokenAccess(desiredAccess));
  return true;
}

bool OpenThreadToken(HANDLE thread, DWORD desiredAccess, bool /*openAsSelf*/, HANDLE* token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  if (thread != kCurrentThread) return Fail(ERROR_INVALID_HANDLE);
  if (!t_threadToken) return Fail(ERROR_NO_TOKEN);
  *token = NewHandle(t_threadToken, MapTokenAccess(desiredAccess));
  return true;
}

bool DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                      HANDLE* newToken) {
  if (!newToken || (type != TokenPrimary && type != TokenImpersonation) || level < SecurityAnonymous ||
      level > SecurityDelegation) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  auto source = TokenFromHandle(existingToken, TOKEN_DUPLICATE);
  if (!source) return false;
  // An impersonation token cannot be raised above its own level.
  if (source->type == TokenImpersonation && level > source->level) return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
  auto copy = source->Clone();
  copy->type = type;
  copy->level = type == TokenImpersonation ? level : SecurityAnonymous;
  *newToken = NewHandle(std::move(copy), MapTokenAccess(desiredAccess == 0 ? TOKEN_ALL_ACCESS : desiredAccess));
  return true;
}

// --- information -------------------------------------------------------------------------------------

bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* information, DWORD length,
                         DWORD* returnLength) {
  if (!returnLength) return Fail(ERROR_INVALID_PARAMETER);
  auto t = TokenFromHandle(token, TOKEN_QUERY);
  if (!t) return false;
  // Asked only by the classes that depend on it: the others need no look at the SOFTWARE hive.
  auto const xp = [] { return MachineIsXp(); };
  DWORD value = 0;
  switch (infoClass) {
    case TokenType: value = t->type; break;
    case TokenImpersonationLevel:
      if (t->type != TokenImpersonation) return Fail(ERROR_INVALID_PARAMETER);
      value = t->level;
      break;
    case TokenSessionId: value = t->SessionId(); break;
    case TokenElevationType:
      if (xp()) return Fail(ERROR_INVALID_PARAMETER);
      value = t->elevationType;
      break;
    case TokenElevation:
      if (xp()) return Fail(ERROR_INVALID_PARAMETER);
      value = t->elevated ? 1 : 0;
      break;
    case TokenHasRestrictions:
    case TokenUIAccess:
    case TokenVirtualizationAllowed:
    case TokenVirtualizationEnabled:
      if (xp()) return Fail(ERROR_INVALID_PARAMETER);
      value = 0;
      break;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  *returnLength = sizeof(DWORD);
  if (length < sizeof(DWORD) || !information) return Fail(ERROR_BAD_LENGTH);
  std::memcpy(information, &value, sizeof value);
  return true;
}

namespace {

std::shared_ptr<TokenObject> QueryToken(HANDLE token, bool classMatches) {
  if (!classMatches) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return TokenFromHandle(token, TOKEN_QUERY);
}

}  // namespace

bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_USER* information) {
  auto t = QueryToken(token, infoClass == TokenUser && information);
  if (!t) return false;
  information->User = {t->user, 0};
  return true;
}

bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_GROUPS* information) {
  bool const known = infoClass == TokenGroups || infoClass == TokenRestrictedSids || infoClass == TokenLogonSid;
  auto t = QueryToken(token, known && information);
  if (!t) return false;
  information->Groups.clear();
  if (infoClass == TokenGroups) {
    information->Groups = t->GroupsWithLabel();
  } else if (infoClass == TokenLogonSid) {
    if (MachineIsXp()) return Fail(ERROR_INVALID_PARAMETER);
    information->Groups.push_back({t->logonSid, kGroupOn | SE_GROUP_LOGON_ID});
  }
  return true;
}

bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_PRIVILEGES* information) {
  auto t = QueryToken(token, infoClass == TokenPrivileges && information);
  if (!t) return false;
  t->IsXp();
  std::lock_guard lock(t->mu);
  information->Privileges = t->privileges;
  return true;
}

bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_OWNER* information) {
  auto t = QueryToken(token, infoClass == TokenOwner && information);
  if (!t) return false;
  information->Owner = t->owner;
  return true;
}

bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_PRIMARY_GROUP* information) {
  auto t = QueryToken(token, infoClass == TokenPrimaryGroup && information);
  if (!t) return false;
  information->PrimaryGroup = t->primaryGroup;
  return true;
}

bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_DEFAULT_DACL* information) {
  auto t = QueryToken(token, infoClass == TokenDefaultDacl && information);
  if (!t) return false;
  information->DefaultDacl = t->defaultDacl;
  return true;
}

bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_MANDATORY_LABEL* information) {
  auto t = QueryToken(token, infoClass == TokenIntegrityLevel && information && !MachineIsXp());
  if (!t) return false;
  information->Label = {t->label, kLabelAttributes};
  return true;
}

bool GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, TOKEN_LINKED_TOKEN* information) {
  auto t = QueryToken(token, infoClass == TokenLinkedToken && information && !MachineIsXp());
  if (!t) return false;
  if (t->elevationType == TokenElevationTypeDefault) return Fail(ERROR_NO_SUCH_LOGON_SESSION);
  // The other half of an administrator's pair, as an identification token: it can be
  // inspected but not used to act.
  auto linked = BuildToken(t->uid, !t->full);
  linked->type = TokenImpersonation;
  linked->level = SecurityIdentification;
  information->LinkedToken = NewHandle(std::move(linked), TOKEN_QUERY | TOKEN_DUPLICATE | READ_CONTROL);
  return true;
}

// --- impersonation -----------------------------------------------------------------------------------

bool ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
  if (level < SecurityAnonymous || level > SecurityDelegation) return Fail(ERROR_INVALID_PARAMETER);
  t_threadToken = AsImpersonation(*ProcessToken(), level);
  return true;
}

bool SetThreadToken(const HANDLE* thread, HANDLE token) {
  if (thread && *thread != kCurrentThread) return Fail(ERROR_INVALID_HANDLE);
  if (!token) {
    t_threadToken.reset();
    return true;
  }
  auto t = TokenFromHandle(token, TOKEN_IMPERSONATE);
  if (!t) return false;
  if (t->type != TokenImpersonation) return Fail(ERROR_BAD_TOKEN_TYPE);
  SECURITY_IMPERSONATION_LEVEL const level = AllowedLevel(*t, t->level);
  t_threadToken = level == t->level ? t : AsImpersonation(*t, level);
  return true;
}

bool RevertToSelf() {
  t_threadToken.reset();
  return true;
}

bool OpenTokenForHostUser(unsigned uid, HANDLE* token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  if (uid != 0 && !HostUserExists(uid)) return Fail(ERROR_NO_SUCH_USER);
  // Only LocalSystem may log on somebody else without credentials.
  auto process = ProcessToken();
  if (process->uid != 0 && process->uid != uid) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  *token = NewHandle(BuildToken(uid, false), TOKEN_ALL_ACCESS);
  return true;
}

bool ImpersonateHostUser(unsigned uid, SECURITY_IMPERSONATION_LEVEL level) {
  if (level < SecurityAnonymous || level > SecurityDelegation) return Fail(ERROR_INVALID_PARAMETER);
  if (uid != 0 && !HostUserExists(uid)) return Fail(ERROR_NO_SUCH_USER);
  auto t = BuildToken(uid, false);
  t_threadToken = AsImpersonation(*t, AllowedLevel(*t, level));
  return true;
}

bool ImpersonateKeptAccount(const Sid& account, SECURITY_IMPERSONATION_LEVEL level) {
  if (level < SecurityAnonymous || level > SecurityDelegation) return Fail(ERROR_INVALID_PARAMETER);
  auto c = ComputerForSystemName("");
  // An account of this computer is its domain's SID and one RID more.
  Sid domain = account;
  if (!domain.SubAuthority.empty()) domain.SubAuthority.pop_back();
  if (!c || account.SubAuthority.empty() || !(domain == c->machineSid)) return Fail(ERROR_NO_SUCH_USER);
  auto t = BuildKeptAccountToken(*c, account.SubAuthority.back());
  if (!t) return Fail(ERROR_NO_SUCH_USER);
  // No password is asked here: the caller vouches for the logon. Only a process that may act as
  // another (SeImpersonatePrivilege, as services hold it) is believed; to any other this is a
  // logon without credentials, and even a token only to identify the account is not given.
  if (!ProcessToken()->PrivilegeEnabled(kSeImpersonatePrivilege)) return Fail(ERROR_PRIVILEGE_NOT_HELD);
  t_threadToken = AsImpersonation(*t, level);
  return true;
}

// --- membership and privileges -----------------------------------------------------------------------

bool CheckTokenMembership(HANDLE token, const Sid& sid, bool* isMember) {
  if (!isMember) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsValidSid(sid)) return Fail(ERROR_INVALID_SID);
  std::shared_ptr<TokenObject> t;
  if (!token) {
    t = EffectiveToken();
  } else {
    t = TokenFromHandle(token, TOKEN_QUERY);
    if (!t) return false;
    if (t->type != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
  }
  *isMember = t->HasSid(sid, false);
  return true;
}

bool IsUserAnAdmin() {
  auto const t = ThreadImpersonationToken();
  // The process token is root's, with Administrators enabled, or another account's, which holds
  // it at most for deny only (a process token is never an administrator's elevated one): the
  // answer is the effective uid's, and needs no token built from the machine's settings, whose
  // Windows version is read from the SOFTWARE hive.
  if (!t) return HostEffectiveUid() == 0;
  // A token held only to identify its user (what a standard user gets for LocalSystem) acts as
  // nobody.
  if (t->type == TokenImpersonation && t->level < SecurityImpersonation) return false;
  return t->HasSid(WellKnownSid(WinBuiltinAdministratorsSid), false);
}

bool AdjustTokenPrivileges(HANDLE token, bool disableAllPrivileges, const TOKEN_PRIVILEGES* newState,
                           TOKEN_PRIVILEGES* previousState) {
  if (!disableAllPrivileges && !newState) return Fail(ERROR_INVALID_PARAMETER);
  auto t = TokenFromHandle(token, TOKEN_ADJUST_PRIVILEGES | (previousState ? TOKEN_QUERY : 0));
  if (!t) return false;
  // Whether the token holds a later version's privilege, and which ones disabling all turns
  // off, depend on the version; the other privileges do not.
  if (disableAllPrivileges || std::any_of(newState->Privileges.begin(), newState->Privileges.end(), [](auto const& p) {
        return p.Luid.HighPart == 0 && PrivilegeIsVistaOnly(p.Luid.LowPart);
      }))
    t->IsXp();
  TOKEN_PRIVILEGES previous;
  bool allAssigned = true;
  {
    std::lock_guard lock(t->mu);
    auto& held = t->privileges;
    if (disableAllPrivileges) {
      for (auto& p : held) {
        if (p.Attributes & SE_PRIVILEGE_ENABLED) {
          previous.Privileges.push_back(p);
          p.Attributes &= ~SE_PRIVILEGE_ENABLED;
        }
      }
    } else {
      for (auto const& wanted : newState->Privileges) {
        auto it = std::find_if(held.begin(), held.end(), [&](auto const& p) { return p.Luid == wanted.Luid; });
        if (it == held.end()) {
          allAssigned = false;
          continue;
        }
        if (wanted.Attributes & SE_PRIVILEGE_REMOVED) {
          previous.Privileges.push_back(*it);
          held.erase(it);
          continue;
        }
        bool const enable = (wanted.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        if (enable == ((it->Attributes & SE_PRIVILEGE_ENABLED) != 0)) continue;
        previous.Privileges.push_back(*it);
        it->Attributes = enable ? (it->Attributes | SE_PRIVILEGE_ENABLED) : (it->Attributes & ~SE_PRIVILEGE_ENABLED);
      }
    }
  }
  if (previousState) *previousState = std::move(previous);
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return true;
}

bool LookupPrivilegeValue(std::string_view systemName, std::string_view name, LUID* luid) {
  if (!luid) return Fail(ERROR_INVALID_PARAMETER);
  if (!SystemNameReachable(systemName)) return Fail(RPC_S_SERVER_UNAVAILABLE);
  auto const* p = PrivilegeByName(name);
  if (!p) return Fail(ERROR_NO_SUCH_PRIVILEGE);
  *luid = LUID{p->luid, 0};
  return true;
}

bool LookupPrivilegeName(std::string_view systemName, const LUID& luid, std::string* name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  if (!SystemNameReachable(systemName)) return Fail(RPC_S_SERVER_UNAVAILABLE);
  auto const* p = luid.HighPart == 0 ? PrivilegeByLuid(luid.LowPart) : nullptr;
  if (!p) return Fail(ERROR_NO_SUCH_PRIVILEGE);
  *name = p->name;
  return true;
}

bool LookupPrivilegeDisplayName(std::string_view systemName, std::string_view name, std::string* displayName,
                                DWORD* languageId) {
  if (!displayName || !languageId) return Fail(ERROR_INVALID_PARAMETER);
  if (!SystemNameReachable(systemName)) return Fail(RPC_S_SERVER_UNAVAILABLE);
  auto const* p = PrivilegeByName(name);
  if (!p) return Fail(ERROR_NO_SUCH_PRIVILEGE);
  *displayName = p->display;
  *languageId = 0x0409;
  return true;
}

}  // namespace win

namespace win {
namespace {
// The registry cannot reach the tokens itself (they build on it): it asks through this check.
[[maybe_unused]] const bool kRestoreCheckInstalled = (reg::SetRestorePrivilegeCheck([] {
  auto token = security_detail::EffectiveToken();
  return token && token->PrivilegeEnabled(security_detail::kSeRestorePrivilege);
}), true);
}  // namespace
}  // namespace win
