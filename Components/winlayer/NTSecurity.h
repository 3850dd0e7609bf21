#pragma once
// Late-bound security-descriptor, SID, LSA and privilege entry points ("advapi32.dll" on the
// NT platform, "radmin32.dll" otherwise), the LSA string routines and the LSA enumerations.
#include <string>
#include <string_view>
#include <vector>

#include "Components/winlayer/LateBinding.h"
#include "Platform/core/WinTypes.h"

namespace winlayer {

BindingUnit& NTSecurityUnit();

using NTSTATUS = win::DWORD;

// LsaNtStatusToWinError: the Windows error for an LSA status.
win::ULONG LsaNtStatusToWinError(NTSTATUS status);
using PLsaNtStatusToWinError = win::ULONG (*)(NTSTATUS);

// A counted UTF-16 string: lengths in bytes, buffer owned.
struct LSA_UNICODE_STRING {
  win::WORD Length = 0;
  win::WORD MaximumLength = 0;
  std::vector<win::BYTE> Buffer;
};

void InitLsaString(LSA_UNICODE_STRING& lsa, std::string_view text);
void DestroyLsaString(LSA_UNICODE_STRING& lsa);
std::string LsaStringToString(const LSA_UNICODE_STRING& lsa);

enum TPolicy_Information_Class {
  PolicyNothing,
  PolicyAuditLogInformation,
  PolicyAuditEventsInformation,
  PolicyPrimaryDomainInformation,
  PolicyPdAccountInformation,
  PolicyAccountDomainInformation,
  PolicyLsaServerRoleInformation,
  PolicyReplicaSourceInformation,
  PolicyDefaultQuotaInformation,
  PolicyModificationInformation,
  PolicyAuditFullSetInformation,
  PolicyAuditFullQueryInformation,
};

enum TPolicy_Audit_Event_Type {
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

enum TAclInformationClass { AclInfoPad, AclRevisionInformation, AclSizeInformation };

}  // namespace winlayer
