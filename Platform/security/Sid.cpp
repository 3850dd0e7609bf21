// SIDs: the Windows calls, well-known SIDs and SDDL aliases. Shared logic, no host state.
#include "Platform/security/Sid.h"

#include "Platform/core/WinError.h"
#include "Platform/security/SecurityInternal.h"

namespace win {

namespace {

Sid Nt(std::vector<DWORD> subs) { return Sid(SECURITY_NT_AUTHORITY, std::move(subs)); }
Sid Builtin(DWORD rid) { return Nt({SECURITY_BUILTIN_DOMAIN_RID, rid}); }

struct Alias {
  const char* text;
  std::optional<Sid> sid;  // absent: relative to the machine SID with `rid`
  DWORD rid = 0;
};

const std::vector<Alias>& Aliases() {
  static const std::vector<Alias> table = {
      {"AN", Nt({7})},
      {"AO", Builtin(548)},
      {"AU", Nt({11})},
      {"BA", Builtin(544)},
      {"BG", Builtin(546)},
      {"BO", Builtin(551)},
      {"BU", Builtin(545)},
      {"CG", Sid(SECURITY_CREATOR_SID_AUTHORITY, {1})},
      {"CO", Sid(SECURITY_CREATOR_SID_AUTHORITY, {0})},
      {"ED", Nt({9})},
      {"HI", Sid(SECURITY_MANDATORY_LABEL_AUTHORITY, {0x3000})},
      {"IU", Nt({4})},
      {"LA", std::nullopt, DOMAIN_USER_RID_ADMIN},
      {"LG", std::nullopt, DOMAIN_USER_RID_GUEST},
      {"LS", Nt({19})},
      {"LW", Sid(SECURITY_MANDATORY_LABEL_AUTHORITY, {0x1000})},
      {"ME", Sid(SECURITY_MANDATORY_LABEL_AUTHORITY, {0x2000})},
      {"NO", Builtin(556)},
      {"NS", Nt({20})},
      {"NU", Nt({2})},
      {"OW", Sid(SECURITY_CREATOR_SID_AUTHORITY, {4})},
      {"PO", Builtin(550)},
      {"PS", Nt({10})},
      {"PU", Builtin(547)},
      {"RC", Nt({12})},
      {"RD", Builtin(555)},
      {"RE", Builtin(552)},
      {"RU", Builtin(554)},
      {"SI", Sid(SECURITY_MANDATORY_LABEL_AUTHORITY, {0x4000})},
      {"SO", Builtin(549)},
      {"SU", Nt({6})},
      {"SY", Nt({18})},
      {"WD", Sid(SECURITY_WORLD_SID_AUTHORITY, {0})},
  };
  return table;
}

std::optional<Sid> AliasSid(const Alias& a) {
  if (a.sid) return a.sid;
  Sid machine = security_detail::MachineSid();
  machine.SubAuthority.push_back(a.rid);
  return machine;
}

}  // namespace

bool IsValidSid(const Sid& sid) {
  return sid.Revision == SID_REVISION && sid.SubAuthority.size() <= SID_MAX_SUB_AUTHORITIES;
}

bool EqualSid(const Sid& a, const Sid& b) {
  if (!IsValidSid(a) || !IsValidSid(b)) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return a == b;
}

bool AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY& authority, BYTE subAuthorityCount, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                              Sid* sid) {
  if (subAuthorityCount > 8 || !sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD const all[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  *sid = Sid(authority, std::vector<DWORD>(all, all + subAuthorityCount));
  return true;
}

bool ConvertStringSidToSid(std::string_view text, Sid* sid) {
  if (!sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (text.size() == 2) {
    for (auto const& a : Aliases()) {
      if (text == a.text) {
        *sid = *AliasSid(a);
        return true;
      }
    }
  }
  if (auto parsed = SidFromString(text)) {
    *sid = *parsed;
    return true;
  }
  SetLastError(ERROR_INVALID_SID);
  return false;
}

bool ConvertSidToStringSid(const Sid& sid, std::string* text) {
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  if (!text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *text = SidToString(sid);
  return true;
}

std::string SddlAliasForSid(const Sid& sid) {
  for (auto const& a : Aliases()) {
    if (a.sid && *a.sid == sid) return a.text;
  }
  // The machine-relative aliases only for this machine's own accounts.
  if (sid.SubAuthority.size() == 5 && sid.SubAuthority[0] == SECURITY_NT_NON_UNIQUE &&
      (sid.SubAuthority[4] == DOMAIN_USER_RID_ADMIN || sid.SubAuthority[4] == DOMAIN_USER_RID_GUEST)) {
    Sid domain = sid;
    domain.SubAuthority.pop_back();
    if (domain == security_detail::MachineSid()) {
      return sid.SubAuthority[4] == DOMAIN_USER_RID_ADMIN ? "LA" : "LG";
    }
  }
  return {};
}

namespace {

struct WellKnownEntry {
  WELL_KNOWN_SID_TYPE type;
  SID_IDENTIFIER_AUTHORITY authority;
  std::vector<DWORD> subs;
};

const std::vector<WellKnownEntry>& WellKnownTable() {
  auto const nt = SECURITY_NT_AUTHORITY;
  static const std::vector<WellKnownEntry> table = {
      {WinNullSid, SECURITY_NULL_SID_AUTHORITY, {0}},
      {WinWorldSid, SECURITY_WORLD_SID_AUTHORITY, {0}},
      {WinLocalSid, SECURITY_LOCAL_SID_AUTHORITY, {0}},
      {WinCreatorOwnerSid, SECURITY_CREATOR_SID_AUTHORITY, {0}},
      {WinCreatorGroupSid, SECURITY_CREATOR_SID_AUTHORITY, {1}},
      {WinCreatorOwnerServerSid, SECURITY_CREATOR_SID_AUTHORITY, {2}},
      {WinCreatorGroupServerSid, SECURITY_CREATOR_SID_AUTHORITY, {3}},
      {WinNtAuthoritySid, nt, {}},
      {WinDialupSid, nt, {1}},
      {WinNetworkSid, nt, {2}},
      {WinBatchSid, nt, {3}},
      {WinInteractiveSid, nt, {4}},
      {WinServiceSid, nt, {6}},
      {WinAnonymousSid, nt, {7}},
      {WinProxySid, nt, {8}},
      {WinEnterpriseControllersSid, nt, {9}},
      {WinSelfSid, nt, {10}},
      {WinAuthenticatedUserSid, nt, {11}},
      {WinRestrictedCodeSid, nt, {12}},
      {WinTerminalServerSid, nt, {13}},
      {WinRemoteLogonIdSid, nt, {14}},
      {WinLogonIdsSid, nt, {5}},
      {WinLocalSystemSid, nt, {18}},
      {WinLocalServiceSid, nt, {19}},
      {WinNetworkServiceSid, nt, {20}},
      {WinBuiltinDomainSid, nt, {32}},
      {WinBuiltinAdministratorsSid, nt, {32, 544}},
      {WinBuiltinUsersSid, nt, {32, 545}},
      {WinBuiltinGuestsSid, nt, {32, 546}},
      {WinBuiltinPowerUsersSid, nt, {32, 547}},
      {WinBuiltinAccountOperatorsSid, nt, {32, 548}},
      {WinBuiltinSystemOperatorsSid, nt, {32, 549}},
      {WinBuiltinPrintOperatorsSid, nt, {32, 550}},
      {WinBuiltinBackupOperatorsSid, nt, {32, 551}},
      {WinBuiltinReplicatorSid, nt, {32, 552}},
      {WinBuiltinPreWindows2000CompatibleAccessSid, nt, {32, 554}},
      {WinBuiltinRemoteDesktopUsersSid, nt, {32, 555}},
      {WinBuiltinNetworkConfigurationOperatorsSid, nt, {32, 556}},
      {WinThisOrganizationSid, nt, {15}},
      {WinLowLabelSid, SECURITY_MANDATORY_LABEL_AUTHORITY, {0x1000}},
      {WinMediumLabelSid, SECURITY_MANDATORY_LABEL_AUTHORITY, {0x2000}},
      {WinHighLabelSid, SECURITY_MANDATORY_LABEL_AUTHORITY, {0x3000}},
      {WinSystemLabelSid, SECURITY_MANDATORY_LABEL_AUTHORITY, {0x4000}},
  };
  return table;
}

}  // namespace

bool CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, const Sid* domainSid, Sid* sid) {
  if (!sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (type == WinAccountAdministratorSid || type == WinAccountGuestSid) {
    if (!domainSid || !IsValidSid(*domainSid) || domainSid->SubAuthority.size() >= SID_MAX_SUB_AUTHORITIES) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    *sid = *domainSid;
    sid->SubAuthority.push_back(type == WinAccountAdministratorSid ? DOMAIN_USER_RID_ADMIN : DOMAIN_USER_RID_GUEST);
    return true;
  }
  for (auto const& e : WellKnownTable()) {
    if (e.type == type) {
      *sid = Sid(e.authority, e.subs);
      return true;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

bool IsWellKnownSid(const Sid& sid, WELL_KNOWN_SID_TYPE type) {
  for (auto const& e : WellKnownTable()) {
    if (e.type == type) return sid.IdentifierAuthority == e.authority && sid.SubAuthority == e.subs;
  }
  return false;
}

Sid WellKnownSid(WELL_KNOWN_SID_TYPE type) {
  for (auto const& e : WellKnownTable()) {
    if (e.type == type) return Sid(e.authority, e.subs);
  }
  return Sid();
}

}  // namespace win
