#pragma once
// The SSPI provider library, bound late: "security.dll" with InitSecurityInterfaceW on the NT
// platform, "secur32.dll" with InitSecurityInterfaceA otherwise. The first initialization binds,
// the last finalization releases.
#include <string>

#include "Components/winlayer/LateBinding.h"
#include "Platform/sspi/Sspi.h"

namespace winlayer {

BindingUnit& NtSSPIUnit();

// The provider library's name while it is bound, else empty.
std::string DllName();

using PInitSecurityInterface = win::SecurityFunctionTable* (*)();
// The provider's entry, or null when the library or the entry is missing.
PInitSecurityInterface InitSecurityInterface();

// Trustee and delegation enumerations of the system headers.
enum _ACCESS_MODE { NOT_USED_ACCESS, GRANT_ACCESS, SET_ACCESS, DENY_ACCESS, REVOKE_ACCESS, SET_AUDIT_SUCCESS,
                    SET_AUDIT_FAILURE };
enum _MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_IMPERSONATE };
enum _SecDelegationType { SecFull, SecService, SecTree, SecDirectory, SecObject };
enum _TRUSTEE_FORM { TRUSTEE_IS_SID, TRUSTEE_IS_NAME, TRUSTEE_BAD_FORM, TRUSTEE_IS_OBJECTS_AND_SID,
                     TRUSTEE_IS_OBJECTS_AND_NAME };
enum _TRUSTEE_TYPE { TRUSTEE_IS_UNKNOWN, TRUSTEE_IS_USER, TRUSTEE_IS_GROUP, TRUSTEE_IS_DOMAIN, TRUSTEE_IS_ALIAS,
                     TRUSTEE_IS_WELL_KNOWN_GROUP, TRUSTEE_IS_DELETED, TRUSTEE_IS_INVALID, TRUSTEE_IS_COMPUTER };

}  // namespace winlayer
