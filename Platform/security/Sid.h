#pragma once
// Security identifiers: the Windows calls on them, the well-known SIDs and their two-letter
// aliases. The value type `Sid`, its binary form, `SidToString`, `SidFromString` and
// `GetLengthSid` come from the byte library shared with the registry.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/bytes/SidBytes.h"

namespace win {

constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY{{0, 0, 0, 0, 0, 0}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY{{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_LOCAL_SID_AUTHORITY{{0, 0, 0, 0, 0, 2}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_CREATOR_SID_AUTHORITY{{0, 0, 0, 0, 0, 3}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY{{0, 0, 0, 0, 0, 5}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_MANDATORY_LABEL_AUTHORITY{{0, 0, 0, 0, 0, 16}};

// Relative identifiers used by the system.
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_LOCAL_SERVICE_RID = 19;
constexpr DWORD SECURITY_NETWORK_SERVICE_RID = 20;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD SECURITY_NT_NON_UNIQUE = 21;
constexpr DWORD DOMAIN_USER_RID_ADMIN = 500;
constexpr DWORD DOMAIN_USER_RID_GUEST = 501;
constexpr DWORD DOMAIN_GROUP_RID_USERS = 513;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
constexpr DWORD DOMAIN_ALIAS_RID_GUESTS = 546;
constexpr DWORD DOMAIN_ALIAS_RID_POWER_USERS = 547;

// The Windows calls. Failures set the last error.
bool IsValidSid(const Sid& sid);
bool EqualSid(const Sid& a, const Sid& b);
bool AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY& authority, BYTE subAuthorityCount,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
                              DWORD sub5, DWORD sub6, DWORD sub7, Sid* sid);
// Fails with ERROR_INVALID_SID (1337) on malformed text. Accepts "S-1-..." (either case) and
// the two-letter aliases (BA, SY, WD, ...), including LA and LG relative to the machine SID.
bool ConvertStringSidToSid(std::string_view text, Sid* sid);
bool ConvertSidToStringSid(const Sid& sid, std::string* text);

enum WELL_KNOWN_SID_TYPE {
  WinNullSid = 0,
  WinWorldSid = 1,
  WinLocalSid = 2,
  WinCreatorOwnerSid = 3,
  WinCreatorGroupSid = 4,
  WinCreatorOwnerServerSid = 5,
  WinCreatorGroupServerSid = 6,
  WinNtAuthoritySid = 7,
  WinDialupSid = 8,
  WinNetworkSid = 9,
  WinBatchSid = 10,
  WinInteractiveSid = 11,
  WinServiceSid = 12,
  WinAnonymousSid = 13,
  WinProxySid = 14,
  WinEnterpriseControllersSid = 15,
  WinSelfSid = 16,
  WinAuthenticatedUserSid = 17,
  WinRestrictedCodeSid = 18,
  WinTerminalServerSid = 19,
  WinRemoteLogonIdSid = 20,
  WinLogonIdsSid = 21,
  WinLocalSystemSid = 22,
  WinLocalServiceSid = 23,
  WinNetworkServiceSid = 24,
  WinBuiltinDomainSid = 25,
  WinBuiltinAdministratorsSid = 26,
  WinBuiltinUsersSid = 27,
  WinBuiltinGuestsSid = 28,
  WinBuiltinPowerUsersSid = 29,
  WinBuiltinAccountOperatorsSid = 30,
  WinBuiltinSystemOperatorsSid = 31,
  WinBuiltinPrintOperatorsSid = 32,
  WinBuiltinBackupOperatorsSid = 33,
  WinBuiltinReplicatorSid = 34,
  WinBuiltinPreWindows2000CompatibleAccessSid = 35,
  WinBuiltinRemoteDesktopUsersSid = 36,
  WinBuiltinNetworkConfigurationOperatorsSid = 37,
  WinAccountAdministratorSid = 38,
  WinAccountGuestSid = 39,
  WinThisOrganizationSid = 61,
  WinLowLabelSid = 66,
  WinMediumLabelSid = 67,
  WinHighLabelSid = 68,
  WinSystemLabelSid = 69,
};

// The account SIDs (38, 39) need the domain SID (the machine SID for local accounts); the
// others ignore it. An unknown type or a missing domain gives ERROR_INVALID_PARAMETER.
bool CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, const Sid* domainSid, Sid* sid);
bool IsWellKnownSid(const Sid& sid, WELL_KNOWN_SID_TYPE type);

// Shorthands for the SIDs the system tests membership of. Never fail.
Sid WellKnownSid(WELL_KNOWN_SID_TYPE type);

// The two-letter SDDL alias of a SID, or empty when it has none (the machine-relative LA and
// LG are given for the machine's own accounts).
std::string SddlAliasForSid(const Sid& sid);

}  // namespace win
