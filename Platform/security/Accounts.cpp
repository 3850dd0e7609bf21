// Accounts: well-known accounts, this machine's accounts and the host's users as local accounts.
// Shared logic; host facts come through HostAccounts.cpp and MachineIdentity.cpp.
#include "Platform/security/Accounts.h"

#include <tuple>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/security/SamStore.h"
#include "Platform/security/SecurityInternal.h"
#include "Platform/security/Token.h"

namespace win {

using namespace security_detail;

namespace {

constexpr DWORD kFirstHostRid = 1000;

// Accounts of this machine's own domain that are not host users.
struct MachineAccount {
  DWORD rid;
  const char* name;
  SID_NAME_USE use;
};
constexpr MachineAccount kMachineAccounts[] = {
    {DOMAIN_GROUP_RID_USERS, "None", SidTypeGroup},
};

// The accounts the computer keeps itself (Administrator and Guest among them, as renamed), as
// (rid, name, use); a damaged store holds none.
std::vector<std::tuple<DWORD, std::string, SID_NAME_USE>> KeptAccounts(const Computer& where) {
  sam::Database db;
  if (sam::LoadDatabase(where.folder, &db) != ERROR_SUCCESS) db = {};
  std::vector<std::tuple<DWORD, std::string, SID_NAME_USE>> out;
  for (auto& u : sam::KeptUsers(db, !MachineIsXp())) out.emplace_back(u.rid, u.name, SidTypeUser);
  for (auto& g : db.groups) out.emplace_back(g.rid, g.name, g.global ? SidTypeGroup : SidTypeAlias);
  return out;
}

struct Found {
  Sid sid;
  std::string name;
  std::string domain;
  SID_NAME_USE use;
};

// `where` is the computer asked; host users are accounts of this computer only.
std::optional<Found> FindBySid(const Sid& sid, const Computer& where) {
  for (auto const& a : WellKnownAccounts()) {
    if (a.sid == sid) return Found{a.sid, a.name, a.domain, a.use};
  }
  Sid const& machine = where.machineSid;
  std::string const& computer = where.name;
  if (sid == machine) return Found{sid, computer, computer, SidTypeDomain};
  if (sid.SubAuthority.size() != machine.SubAuthority.size() + 1) return std::nullopt;
  Sid domain = sid;
  domain.SubAuthority.pop_back();
  if (domain != machine) return std::nullopt;
  DWORD const rid = sid.SubAuthority.back();
  for (auto const& m : kMachineAccounts) {
    if (m.rid == rid) return Found{sid, m.name, computer, m.use};
  }
  for (auto const& [keptRid, keptName, keptUse] : KeptAccounts(where)) {
    if (keptRid == rid) return Found{sid, keptName, computer, keptUse};
  }
  if (rid <= kFirstHostRid || !where.local) return std::nullopt;
  unsigned const uid = rid - kFirstHostRid;
  auto name = HostUserName(uid);
  if (!name) return std::nullopt;
  return Found{sid, *name, computer, SidTypeUser};
}

std::optional<Found> FindByName(std::string_view domain, std::string_view name, bool domainGiven,
                                const Computer& where) {
  auto domainMatches = [&](const char* d) { return !domainGiven || NamesEqual(domain, d); };
  for (auto const& a : WellKnownAccounts()) {
    if (NamesEqual(name, a.name) && domainMatches(a.domain)) return Found{a.sid, a.name, a.domain, a.use};
  }
  std::string const& computer = where.name;
  if (domainGiven && !NamesEqual(domain, computer)) return std::nullopt;
  Sid const& machine = where.machineSid;
  if (!domainGiven && NamesEqual(name, computer)) return Found{machine, computer, computer, SidTypeDomain};
  for (auto const& m : kMachineAccounts) {
    if (NamesEqual(name, m.name)) {
      Sid sid = machine;
      sid.SubAuthority.push_back(m.rid);
      return Found{sid, m.name, computer, m.use};
    }
  }
  for (auto const& [keptRid, keptName, keptUse] : KeptAccounts(where)) {
    if (NamesEqual(name, keptName)) {
      Sid sid = machine;
      sid.SubAuthority.push_back(keptRid);
      return Found{sid, keptName, computer, keptUse};
    }
  }
  if (!where.local) return std::nullopt;
  auto uid = HostUidByName(name);
  if (!uid || *uid == 0) return std::nullopt;
  return Found{SidOfHostUser(*uid), *HostUserName(*uid), computer, SidTypeUser};
}

}  // namespace

namespace security_detail {

const std::vector<WellKnownAccount>& WellKnownAccounts() {
  static const std::vector<WellKnownAccount> table = [] {
    std::vector<WellKnownAccount> t;
    auto add = [&](WELL_KNOWN_SID_TYPE type, const char* name, const char* domain, SID_NAME_USE use) {
      t.push_back({WellKnownSid(type), name, domain, use});
    };
    add(WinNullSid, "NULL SID", "", SidTypeWellKnownGroup);
    add(WinWorldSid, "Everyone", "", SidTypeWellKnownGroup);
    add(WinLocalSid, "LOCAL", "", SidTypeWellKnownGroup);
    add(WinCreatorOwnerSid, "CREATOR OWNER", "", SidTypeWellKnownGroup);
    add(WinCreatorGroupSid, "CREATOR GROUP", "", SidTypeWellKnownGroup);
    add(WinCreatorOwnerServerSid, "CREATOR OWNER SERVER", "", SidTypeWellKnownGroup);
    add(WinCreatorGroupServerSid, "CREATOR GROUP SERVER", "", SidTypeWellKnownGroup);
    t.push_back({Sid(SECURITY_CREATOR_SID_AUTHORITY, {4}), "OWNER RIGHTS", "", SidTypeWellKnownGroup});
    add(WinDialupSid, "DIALUP", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinNetworkSid, "NETWORK", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinBatchSid, "BATCH", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinInteractiveSid, "INTERACTIVE", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinServiceSid, "SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinAnonymousSid, "ANONYMOUS LOGON", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinProxySid, "PROXY", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinEnterpriseControllersSid, "ENTERPRISE DOMAIN CONTROLLERS", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinSelfSid, "SELF", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinAuthenticatedUserSid, "Authenticated Users", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinRestrictedCodeSid, "RESTRICTED", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinTerminalServerSid, "TERMINAL SERVER USER", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinRemoteLogonIdSid, "REMOTE INTERACTIVE LOGON", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinThisOrganizationSid, "This Organization", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinLocalSystemSid, "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinLocalServiceSid, "LOCAL SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinNetworkServiceSid, "NETWORK SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup);
    add(WinBuiltinDomainSid, "BUILTIN", "BUILTIN", SidTypeDomain);
    add(WinBuiltinAdministratorsSid, "Administrators", "BUILTIN", SidTypeAlias);
    add(WinBuiltinUsersSid, "Users", "BUILTIN", SidTypeAlias);
    add(WinBuiltinGuestsSid, "Guests", "BUILTIN", SidTypeAlias);
    add(WinBuiltinPowerUsersSid, "Power Users", "BUILTIN", SidTypeAlias);
    add(WinBuiltinAccountOperatorsSid, "Account Operators", "BUILTIN", SidTypeAlias);
    add(WinBuiltinSystemOperatorsSid, "Server Operators", "BUILTIN", SidTypeAlias);
    add(WinBuiltinPrintOperatorsSid, "Print Operators", "BUILTIN", SidTypeAlias);
    add(WinBuiltinBackupOperatorsSid, "Backup Operators", "BUILTIN", SidTypeAlias);
    add(WinBuiltinReplicatorSid, "Replicator", "BUILTIN", SidTypeAlias);
    add(WinBuiltinPreWindows2000CompatibleAccessSid, "Pre-Windows 2000 Compatible Access", "BUILTIN", SidTypeAlias);
    add(WinBuiltinRemoteDesktopUsersSid, "Remote Desktop Users", "BUILTIN", SidTypeAlias);
    add(WinBuiltinNetworkConfigurationOperatorsSid, "Network Configuration Operators", "BUILTIN", SidTypeAlias);
    add(WinLowLabelSid, "Low Mandatory Level", "Mandatory Label", SidTypeLabel);
    add(WinMediumLabelSid, "Medium Mandatory Level", "Mandatory Label", SidTypeLabel);
    add(WinHighLabelSid, "High Mandatory Level", "Mandatory Label", SidTypeLabel);
    add(WinSystemLabelSid, "System Mandatory Level", "Mandatory Label", SidTypeLabel);
    return t;
  }();
  return table;
}

}  // namespace security_detail

Sid SidOfHostUser(unsigned uid) {
  if (uid == 0) return WellKnownSid(WinLocalSystemSid);
  Sid sid = MachineSid();
  sid.SubAuthority.push_back(kFirstHostRid + uid);
  return sid;
}

std::vector<Sid> LocalGroupsOfHostUser(unsigned uid) {
  std::vector<Sid> groups;
  if (uid == 0 || HostUserInSudoGroup(uid)) groups.push_back(WellKnownSid(WinBuiltinAdministratorsSid));
  if (uid != 0) groups.push_back(WellKnownSid(WinBuiltinUsersSid));
  return groups;
}

bool LookupAccountName(std::string_view systemName, std::string_view accountName, Sid* sid,
                       std::string* referencedDomain, SID_NAME_USE* use) {
  auto where = ComputerForSystemName(systemName);
  if (!where) return Fail(RPC_S_SERVER_UNAVAILABLE);
  std::string_view domain, name = accountName;
  bool const domainGiven = accountName.find('\\') != std::string_view::npos;
  if (domainGiven) {
    domain = accountName.substr(0, accountName.find('\\'));
    name = accountName.substr(accountName.find('\\') + 1);
  }
  auto found = name.empty() ? std::nullopt : FindByName(domain, name, domainGiven, *where);
  if (!found) return Fail(ERROR_NONE_MAPPED);
  if (sid) *sid = found->sid;
  if (referencedDomain) *referencedDomain = found->domain;
  if (use) *use = found->use;
  return true;
}

bool LookupAccountSid(std::string_view systemName, const Sid& sid, std::string* name, std::string* referencedDomain,
                      SID_NAME_USE* use) {
  if (!IsValidSid(sid)) return Fail(ERROR_INVALID_SID);
  auto where = ComputerForSystemName(systemName);
  if (!where) return Fail(RPC_S_SERVER_UNAVAILABLE);
  auto found = FindBySid(sid, *where);
  if (!found) return Fail(ERROR_NONE_MAPPED);
  if (name) *name = found->name;
  if (referencedDomain) *referencedDomain = found->domain;
  if (use) *use = found->use;
  return true;
}

bool GetUserName(std::string* name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  auto token = EffectiveToken();
  auto found = FindBySid(token->user, *ComputerForSystemName(""));
  if (!found) return Fail(ERROR_NONE_MAPPED);
  *name = found->name;
  return true;
}

bool GetComputerName(std::string* name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  *name = ComputerName();
  return true;
}

}  // namespace win
