#pragma once
// The local security authority's account rights: which accounts hold which privileges and
// logon rights. The host has nothing like it, so the machine keeps them in its folder
// (security/AccountRights); a machine that never changed them has Windows' defaults.
//
// LSA calls answer an NTSTATUS; LsaNtStatusToWinError gives the Windows error. Opening the
// policy checks the caller: everybody may look rights up, only administrators may change them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/Sid.h"

namespace win {

using NTSTATUS = DWORD;
constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = 0x8000001A;
constexpr NTSTATUS STATUS_INVALID_HANDLE = 0xC0000008;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr NTSTATUS STATUS_ACCESS_DENIED = 0xC0000022;
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
constexpr NTSTATUS STATUS_NO_SUCH_PRIVILEGE = 0xC0000060;
constexpr NTSTATUS STATUS_INTERNAL_DB_CORRUPTION = 0xC00000E4;
constexpr NTSTATUS STATUS_INTERNAL_ERROR = 0xC00000E5;
constexpr NTSTATUS RPC_NT_SERVER_UNAVAILABLE = 0xC0020017;

// Policy access rights.
constexpr ACCESS_MASK POLICY_VIEW_LOCAL_INFORMATION = 0x0001;
constexpr ACCESS_MASK POLICY_VIEW_AUDIT_INFORMATION = 0x0002;
constexpr ACCESS_MASK POLICY_GET_PRIVATE_INFORMATION = 0x0004;
constexpr ACCESS_MASK POLICY_TRUST_ADMIN = 0x0008;
constexpr ACCESS_MASK POLICY_CREATE_ACCOUNT = 0x0010;
constexpr ACCESS_MASK POLICY_CREATE_SECRET = 0x0020;
constexpr ACCESS_MASK POLICY_CREATE_PRIVILEGE = 0x0040;
constexpr ACCESS_MASK POLICY_SET_DEFAULT_QUOTA_LIMITS = 0x0080;
constexpr ACCESS_MASK POLICY_SET_AUDIT_REQUIREMENTS = 0x0100;
constexpr ACCESS_MASK POLICY_AUDIT_LOG_ADMIN = 0x0200;
constexpr ACCESS_MASK POLICY_SERVER_ADMIN = 0x0400;
constexpr ACCESS_MASK POLICY_LOOKUP_NAMES = 0x0800;
constexpr ACCESS_MASK POLICY_NOTIFICATION = 0x1000;
constexpr ACCESS_MASK POLICY_ALL_ACCESS = 0x000F0FFF;

struct LSA_HANDLE__;
using LSA_HANDLE = LSA_HANDLE__*;

// `systemName` as for the account lookups: this computer or a computer of the network, whose
// rights are its own; any other name gives RPC_NT_SERVER_UNAVAILABLE.
NTSTATUS LsaOpenPolicy(std::string_view systemName, ACCESS_MASK desiredAccess, LSA_HANDLE* policy);
NTSTATUS LsaClose(LSA_HANDLE policy);

// The rights the account holds; STATUS_OBJECT_NAME_NOT_FOUND when it holds none. Needs
// POLICY_LOOKUP_NAMES.
NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE policy, const Sid& account, std::vector<std::string>* rights);
// The accounts holding `right` (every account holding any right when empty);
// STATUS_NO_MORE_ENTRIES when none does, STATUS_NO_SUCH_PRIVILEGE for an unknown name. Needs
// POLICY_LOOKUP_NAMES and POLICY_VIEW_LOCAL_INFORMATION.
NTSTATUS LsaEnumerateAccountsWithUserRight(LSA_HANDLE policy, std::string_view right, std::vector<Sid>* accounts);
// Grants rights; an unknown name gives STATUS_NO_SUCH_PRIVILEGE and changes nothing. Needs
// POLICY_LOOKUP_NAMES and POLICY_CREATE_ACCOUNT.
NTSTATUS LsaAddAccountRights(LSA_HANDLE policy, const Sid& account, const std::vector<std::string>& rights);
// Revokes rights, or all of them (then `rights` must be empty). Same needs as adding.
NTSTATUS LsaRemoveAccountRights(LSA_HANDLE policy, const Sid& account, bool allRights,
                                const std::vector<std::string>& rights);

// The workgroup every computer of the machine's network is in unless it controls a domain.
inline constexpr const char* kWorkgroupName = "WORKGROUP";

enum POLICY_INFORMATION_CLASS {
  PolicyAuditEventsInformation = 2,
  PolicyPrimaryDomainInformation = 3,
  PolicyAccountDomainInformation = 5,
  PolicyDnsDomainInformation = 12,
};
struct POLICY_PRIMARY_DOMAIN_INFO {
  std::string Name;             // the domain, or the workgroup of a workgroup computer
  std::optional<win::Sid> Sid;  // none for a workgroup
};
struct POLICY_ACCOUNT_DOMAIN_INFO {
  std::string DomainName;
  win::Sid DomainSid;
};
struct POLICY_DNS_DOMAIN_INFO {
  std::string Name;
  std::string DnsDomainName;  // empty for a workgroup
  std::string DnsForestName;
  std::optional<win::Sid> Sid;
};
// The audit policy: whether auditing is on and, per category (in the order of
// POLICY_AUDIT_EVENT_TYPE), what is audited: POLICY_AUDIT_EVENT_SUCCESS and/or _FAILURE, or
// nothing (0). Kept in the computer's own registry (HKLM\SECURITY\Policy\PolAdtEv); a computer
// that never changed it has Windows' defaults (nothing audited on XP; on Vista auditing on, with
// successes of system events, logons, policy and account changes and account logons).
constexpr DWORD POLICY_AUDIT_EVENT_UNCHANGED = 0;
constexpr DWORD POLICY_AUDIT_EVENT_SUCCESS = 1;
constexpr DWORD POLICY_AUDIT_EVENT_FAILURE = 2;
constexpr DWORD POLICY_AUDIT_EVENT_NONE = 4;
enum POLICY_AUDIT_EVENT_TYPE {
  AuditCategorySystem,
  AuditCategoryLogon,
  AuditCategoryObjectAccess,
  AuditCategoryPrivilegeUse,
  AuditCategoryDetailedTracking,
  AuditCategoryPolicyChange,
  AuditCategoryAccountManagement,
  AuditCategoryDirectoryServiceAccess,
  AuditCategoryAccountLogon,
};
constexpr ULONG kAuditCategoryCount = 9;
struct POLICY_AUDIT_EVENTS_INFO {
  bool AuditingMode = false;
  std::vector<DWORD> EventAuditingOptions;  // MaximumAuditEventCount entries
  ULONG MaximumAuditEventCount = 0;
};

// The policy's domain facts and audit policy; `*buffer` points at the class's record until
// LsaFreeMemory. The domain classes need POLICY_VIEW_LOCAL_INFORMATION, the audit policy
// POLICY_VIEW_AUDIT_INFORMATION; another class gives STATUS_INVALID_PARAMETER.
NTSTATUS LsaQueryInformationPolicy(LSA_HANDLE policy, POLICY_INFORMATION_CLASS informationClass, void** buffer);
// PolicyAuditEventsInformation only (a POLICY_AUDIT_EVENTS_INFO), with
// POLICY_SET_AUDIT_REQUIREMENTS, which only administrators get. Per category: UNCHANGED leaves it,
// NONE clears it first, and the SUCCESS and FAILURE bits are added; more options than there are
// categories, or an option with other bits, is STATUS_INVALID_PARAMETER and changes nothing.
NTSTATUS LsaSetInformationPolicy(LSA_HANDLE policy, POLICY_INFORMATION_CLASS informationClass, const void* buffer);
NTSTATUS LsaFreeMemory(void* buffer);

ULONG LsaNtStatusToWinError(NTSTATUS status);

}  // namespace win
