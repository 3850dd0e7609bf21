#pragma once
// Security descriptors, access-control lists and entries: the Windows calls on the absolute
// form, the self-relative form and the SDDL text form. The values (`SecurityDescriptor`, `Acl`,
// `Ace`), the control bits, ACE types and flags and the byte layout come from the byte library
// shared with the registry; the calls here add Windows' checks and error numbers.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/Sid.h"
#include "Platform/security/bytes/DescriptorBytes.h"

namespace win {

constexpr DWORD SDDL_REVISION_1 = 1;

// Mandatory label policy bits (the mask of a label ACE).
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_WRITE_UP = 0x1;
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_READ_UP = 0x2;
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP = 0x4;

// --- The binary form -------------------------------------------------------------------------

// Lays the descriptor out as Windows does: the 20-byte header, then SACL, DACL, owner and group.
bool MakeSelfRelativeSD(const SecurityDescriptor& absolute, std::vector<BYTE>* selfRelative);
// Reads a self-relative descriptor of outside origin. Errors: ERROR_INVALID_SECURITY_DESCR
// (1338) for the header and offsets, ERROR_INVALID_ACL (1336) for an ACL, ERROR_INVALID_SID
// (1337) for a SID, ERROR_UNKNOWN_REVISION (1305) for a revision other than 1.
bool MakeAbsoluteSD(std::span<const BYTE> selfRelative, SecurityDescriptor* absolute);
bool IsValidSecurityDescriptor(std::span<const BYTE> selfRelative);
// The bytes the descriptor occupies (header up to the end of its last part); 0 when invalid.
DWORD GetSecurityDescriptorLength(std::span<const BYTE> selfRelative);

// --- The Windows calls on the absolute form -------------------------------------------------

bool InitializeSecurityDescriptor(SecurityDescriptor* sd, DWORD revision);
bool GetSecurityDescriptorControl(const SecurityDescriptor& sd, SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision);
// Only the auto-inherit and protected bits (0x3F00) may be set this way.
bool SetSecurityDescriptorControl(SecurityDescriptor* sd, SECURITY_DESCRIPTOR_CONTROL bitsOfInterest,
                                  SECURITY_DESCRIPTOR_CONTROL bitsToSet);
bool GetSecurityDescriptorOwner(const SecurityDescriptor& sd, const Sid** owner, bool* defaulted);
bool SetSecurityDescriptorOwner(SecurityDescriptor* sd, const Sid* owner, bool defaulted);
// `*dacl` is null for a NULL DACL or when none is present.
bool GetSecurityDescriptorDacl(const SecurityDescriptor& sd, bool* present, const Acl** dacl, bool* defaulted);
bool SetSecurityDescriptorDacl(SecurityDescriptor* sd, bool present, const Acl* dacl, bool defaulted);
bool GetSecurityDescriptorSacl(const SecurityDescriptor& sd, bool* present, const Acl** sacl, bool* defaulted);
bool SetSecurityDescriptorSacl(SecurityDescriptor* sd, bool present, const Acl* sacl, bool defaulted);

// --- ACLs -------------------------------------------------------------------------------------

struct ACL_REVISION_INFORMATION {
  DWORD AclRevision;
};
struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

// `length` is the room the ACL may take, header included (at least 8, at most 0xFFFC, rounded
// down to a multiple of 4); revision 2 or 4.
bool InitializeAcl(Acl* acl, DWORD length, DWORD revision);
bool GetAclInformation(const Acl& acl, ACL_REVISION_INFORMATION* info);
bool GetAclInformation(const Acl& acl, ACL_SIZE_INFORMATION* info);
// Entries are appended. A full ACL gives ERROR_ALLOTTED_SPACE_EXCEEDED (1344); an invalid SID
// 1337; an unknown revision 1305; flags outside the valid set ERROR_INVALID_FLAGS (1004).
bool AddAccessAllowedAce(Acl* acl, DWORD revision, ACCESS_MASK mask, const Sid& sid);
bool AddAccessAllowedAceEx(Acl* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, const Sid& sid);
bool AddAccessDeniedAce(Acl* acl, DWORD revision, ACCESS_MASK mask, const Sid& sid);
bool AddAuditAccessAce(Acl* acl, DWORD revision, ACCESS_MASK mask, const Sid& sid, bool auditSuccess,
                       bool auditFailure);
// Inserts entries before `startingIndex` (0xFFFFFFFF, MAXDWORD, appends), as AddAce does.
bool AddAce(Acl* acl, DWORD revision, DWORD startingIndex, std::span<const Ace> aces);
bool GetAce(const Acl& acl, DWORD index, const Ace** ace);
bool DeleteAce(Acl* acl, DWORD index);

// --- SDDL -------------------------------------------------------------------------------------

// Text to a self-relative descriptor. Errors: ERROR_UNKNOWN_REVISION for a revision other than
// SDDL_REVISION_1; ERROR_INVALID_PARAMETER for text that is not made of O:, G:, D: and S: parts;
// ERROR_INVALID_SID for a bad owner or group; ERROR_INVALID_ACL for a bad entry or ACL flag.
bool ConvertStringSecurityDescriptorToSecurityDescriptor(std::string_view text, DWORD revision,
                                                         std::vector<BYTE>* selfRelative);
// Self-relative descriptor to text, with only the parts named by `information`.
bool ConvertSecurityDescriptorToStringSecurityDescriptor(std::span<const BYTE> selfRelative, DWORD revision,
                                                         SECURITY_INFORMATION information, std::string* text);
// The same from the absolute form, for callers that hold one.
bool ConvertSecurityDescriptorToStringSecurityDescriptor(const SecurityDescriptor& sd, DWORD revision,
                                                         SECURITY_INFORMATION information, std::string* text);

}  // namespace win
