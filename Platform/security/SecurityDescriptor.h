#pragma once
// Security descriptors, access-control lists and entries: the absolute form as C++ values, the
// self-relative binary form byte for byte as Windows lays it out, and the SDDL text form.
//
// The self-relative form is what objects store and what crosses process and file boundaries;
// every reader of it checks each offset and length against the bytes it was given.
// SECURITY_INFORMATION and its bits (OWNER_/GROUP_/DACL_/SACL_SECURITY_INFORMATION) are
// declared in Platform/registry/Registry.h; the values are 1, 2, 4 and 8.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/Sid.h"

namespace win {

using SECURITY_INFORMATION = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = 20;  // the self-relative header
constexpr DWORD SDDL_REVISION_1 = 1;

// Control bits.
constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_DEFAULTED = 0x0020;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_UNTRUSTED = 0x0040;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SERVER_SECURITY = 0x0080;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERITED = 0x0400;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERITED = 0x0800;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PROTECTED = 0x2000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_RM_CONTROL_VALID = 0x4000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

constexpr BYTE ACL_REVISION = 2;
constexpr BYTE ACL_REVISION_DS = 4;
constexpr DWORD ACL_HEADER_SIZE = 8;
constexpr DWORD MAX_ACL_SIZE = 0xFFFC;

// ACE types.
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0x00;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 0x01;
constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 0x02;
constexpr BYTE SYSTEM_ALARM_ACE_TYPE = 0x03;
constexpr BYTE ACCESS_ALLOWED_COMPOUND_ACE_TYPE = 0x04;
constexpr BYTE ACCESS_ALLOWED_OBJECT_ACE_TYPE = 0x05;
constexpr BYTE ACCESS_DENIED_OBJECT_ACE_TYPE = 0x06;
constexpr BYTE SYSTEM_AUDIT_OBJECT_ACE_TYPE = 0x07;
constexpr BYTE SYSTEM_ALARM_OBJECT_ACE_TYPE = 0x08;
constexpr BYTE ACCESS_ALLOWED_CALLBACK_ACE_TYPE = 0x09;
constexpr BYTE ACCESS_DENIED_CALLBACK_ACE_TYPE = 0x0A;
constexpr BYTE ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE = 0x0B;
constexpr BYTE ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE = 0x0C;
constexpr BYTE SYSTEM_AUDIT_CALLBACK_ACE_TYPE = 0x0D;
constexpr BYTE SYSTEM_ALARM_CALLBACK_ACE_TYPE = 0x0E;
constexpr BYTE SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE = 0x0F;
constexpr BYTE SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE = 0x10;
constexpr BYTE SYSTEM_MANDATORY_LABEL_ACE_TYPE = 0x11;

// ACE flags.
constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr BYTE INHERIT_ONLY_ACE = 0x08;
constexpr BYTE INHERITED_ACE = 0x10;
constexpr BYTE VALID_INHERIT_FLAGS = 0x1F;
constexpr BYTE CRITICAL_ACE_FLAG = 0x20;
constexpr BYTE SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
constexpr BYTE FAILED_ACCESS_ACE_FLAG = 0x80;

// Object ACE flags.
constexpr DWORD ACE_OBJECT_TYPE_PRESENT = 0x1;
constexpr DWORD ACE_INHERITED_OBJECT_TYPE_PRESENT = 0x2;

// Mandatory label policy bits (the mask of a label ACE).
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_WRITE_UP = 0x1;
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_READ_UP = 0x2;
constexpr ACCESS_MASK SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP = 0x4;

// A GUID as its 16 stored bytes (Data1..Data3 little-endian, then Data4).
using GuidBytes = std::array<BYTE, 16>;

// One entry. Types laid out as header, mask and SID (allowed, denied, audit, alarm, their
// callback forms and the label) use Mask and Trustee; object types also use ObjectFlags and the
// GUIDs. Bytes after the SID inside AceSize (callback application data) are kept in
// ApplicationData. Types the machine does not interpret keep every byte after the 4-byte
// header in RawBody and nothing else, so they are written back unchanged.
struct Ace {
  BYTE AceType = ACCESS_ALLOWED_ACE_TYPE;
  BYTE AceFlags = 0;
  ACCESS_MASK Mask = 0;
  Sid Trustee;
  DWORD ObjectFlags = 0;
  GuidBytes ObjectType{};
  GuidBytes InheritedObjectType{};
  std::vector<BYTE> ApplicationData;
  std::vector<BYTE> RawBody;

  bool operator==(const Ace&) const = default;

  bool IsObjectAce() const;        // types 5-8, 0x0B, 0x0C, 0x0F, 0x10
  bool IsKnownLayout() const;      // every type but the compound ACE and unknown numbers
  WORD AceSize() const;            // bytes of the whole entry as stored
};

bool IsObjectAceType(BYTE aceType);
bool IsKnownAceType(BYTE aceType);

// An ACL. AclSize is the size the header declares; it may exceed the room the entries take
// (InitializeAcl leaves space for entries to come), and that free room is written as zeros.
struct Acl {
  BYTE AclRevision = ACL_REVISION;
  WORD AclSize = ACL_HEADER_SIZE;
  std::vector<Ace> Aces;

  bool operator==(const Acl&) const = default;
  DWORD BytesInUse() const;  // header plus entries
};

// The absolute form. SE_DACL_PRESENT without a Dacl value is a NULL DACL (everyone has
// every access); without SE_DACL_PRESENT the descriptor has no DACL at all. The same for the
// SACL. SE_SELF_RELATIVE is never set here.
struct SecurityDescriptor {
  BYTE Revision = SECURITY_DESCRIPTOR_REVISION;
  BYTE Sbz1 = 0;  // resource manager control bits, valid with SE_RM_CONTROL_VALID
  SECURITY_DESCRIPTOR_CONTROL Control = 0;
  std::optional<Sid> Owner;
  std::optional<Sid> Group;
  std::optional<Acl> Dacl;
  std::optional<Acl> Sacl;

  bool operator==(const SecurityDescriptor&) const = default;
};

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
// An ACL read from the front of `data` (as stored in a descriptor), bounds-checked.
bool ReadAcl(std::span<const BYTE> data, Acl* acl);
void AppendAcl(const Acl& acl, std::vector<BYTE>& out);

// --- The Windows calls on the absolute form -------------------------------------------------

bool InitializeSecurityDescriptor(SecurityDescriptor* sd, DWORD revision);
bool GetSecurityDescriptorControl(const SecurityDescriptor& sd, SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision);
// Only the auto-inherit and protected bits (0x3F00) may be set this way.
bool SetSecurityDescriptorControl(SecurityDescriptor* sd, SECURITY_DESCRIPTOR_CONTROL bitsOfInterest,
                                  SECURITY_DESCRIPTOR_CONTROL bitsToSet);
bool GetSecurityDescriptorOwner(const SecurityDescriptor& sd, const Sid** owner, bool* defaulted);
bool SetSecurityDescriptorOwner(SecurityDescriptor* sd, const Sid* owner, bool defaulted);
bool GetSecurityDescriptorGroup(const SecurityDescriptor& sd, const Sid** group, bool* defaulted);
bool SetSecurityDescriptorGroup(SecurityDescriptor* sd, const Sid* group, bool defaulted);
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
bool IsValidAcl(const Acl& acl);
bool GetAclInformation(const Acl& acl, ACL_REVISION_INFORMATION* info);
bool GetAclInformation(const Acl& acl, ACL_SIZE_INFORMATION* info);
// Entries are appended. A full ACL gives ERROR_ALLOTTED_SPACE_EXCEEDED (1344); an invalid SID
// 1337; an unknown revision 1305; flags outside the valid set ERROR_INVALID_FLAGS (1004).
bool AddAccessAllowedAce(Acl* acl, DWORD revision, ACCESS_MASK mask, const Sid& sid);
bool AddAccessAllowedAceEx(Acl* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, const Sid& sid);
bool AddAccessDeniedAce(Acl* acl, DWORD revision, ACCESS_MASK mask, const Sid& sid);
bool AddAccessDeniedAceEx(Acl* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, const Sid& sid);
bool AddAuditAccessAce(Acl* acl, DWORD revision, ACCESS_MASK mask, const Sid& sid, bool auditSuccess,
                       bool auditFailure);
bool AddAuditAccessAceEx(Acl* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, const Sid& sid,
                         bool auditSuccess, bool auditFailure);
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
