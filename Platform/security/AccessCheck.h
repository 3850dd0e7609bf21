#pragma once
// Access checks against security descriptors, and the descriptors of new objects.
#include <span>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/Token.h"

namespace win {

struct GENERIC_MAPPING {
  ACCESS_MASK GenericRead = 0;
  ACCESS_MASK GenericWrite = 0;
  ACCESS_MASK GenericExecute = 0;
  ACCESS_MASK GenericAll = 0;
};

// Replaces the generic bits of `*mask` by the specific rights of `mapping`.
void MapGenericMask(ACCESS_MASK* mask, const GENERIC_MAPPING& mapping);

// Windows' AccessCheck. `clientToken` must be an impersonation token opened with TOKEN_QUERY
// (else ERROR_NO_IMPERSONATION_TOKEN 1309 / ERROR_ACCESS_DENIED); the descriptor must be valid
// and have an owner and a group (else ERROR_INVALID_SECURITY_DESCR); `desiredAccess` must hold
// no generic bits (else ERROR_GENERIC_NOT_MAPPED 1798). Returns true when the check ran; then
// `*accessStatus` tells the verdict and, on refusal, the last error is ERROR_ACCESS_DENIED.
//
// The DACL is walked in stored order: an entry for a SID the token has enabled (or deny-only,
// for deny entries) grants or denies the bits not decided yet; inherit-only entries are
// skipped. The owner is implicitly granted READ_CONTROL and WRITE_DAC. MAXIMUM_ALLOWED asks for
// everything the descriptor grants. ACCESS_SYSTEM_SECURITY needs SeSecurityPrivilege enabled;
// WRITE_OWNER is also granted by an enabled SeTakeOwnershipPrivilege. A missing DACL (or a NULL
// one) grants everything; an empty one grants nothing.
bool AccessCheck(std::span<const BYTE> securityDescriptor, HANDLE clientToken, ACCESS_MASK desiredAccess,
                 const GENERIC_MAPPING& mapping, ACCESS_MASK* grantedAccess, bool* accessStatus);

// For the machine's own objects (kernel objects, services, registry keys): checks the calling
// thread's effective token (its impersonation token, else the process token). Generic bits in
// `desiredAccess` are mapped; a descriptor without owner or group is accepted (the owner rights
// then apply to nobody); an empty descriptor grants everything. Returns ERROR_SUCCESS,
// ERROR_ACCESS_DENIED, or the descriptor's error (1338/1336/1337). Does not touch the last error.
DWORD AccessCheckForCurrentThread(std::span<const BYTE> securityDescriptor, ACCESS_MASK desiredAccess,
                                  const GENERIC_MAPPING& mapping, ACCESS_MASK* grantedAccess = nullptr);

// The same check for a client a server knows only as a host user (a socket peer's
// credentials): with the token a logon of that user gives (for a sudo member the filtered
// one), whatever the calling thread is. The calling thread's token is not changed.
DWORD AccessCheckForHostUser(unsigned uid, std::span<const BYTE> securityDescriptor, ACCESS_MASK desiredAccess,
                             const GENERIC_MAPPING& mapping, ACCESS_MASK* grantedAccess = nullptr);

// The descriptor of a new object, as the object manager builds it: owner and group from the
// creator's descriptor, else the token's default owner and primary group; the DACL and SACL from
// the creator's descriptor, else the entries the parent passes down to this kind of object
// (containers take CONTAINER_INHERIT entries, others OBJECT_INHERIT ones; CREATOR OWNER and
// CREATOR GROUP become the new owner and group; generic rights are mapped), else (DACL only) the
// token's default DACL. Either descriptor may be empty. A null token is the calling thread's
// effective token.
bool CreatePrivateObjectSecurity(std::span<const BYTE> parentDescriptor, std::span<const BYTE> creatorDescriptor,
                                 std::vector<BYTE>* newDescriptor, bool isDirectoryObject, HANDLE token,
                                 const GENERIC_MAPPING& mapping);

}  // namespace win
