#pragma once
// Security descriptors, access-control lists and entries: the absolute form as C++ values and
// the self-relative form byte for byte as Windows lays it out. Everything here depends only on
// the standard library and the machine's basic types, so the registry (which keeps a descriptor
// per key) and the security area read, check and write descriptors the same way.
//
// The self-relative form is what objects store and what crosses process and file boundaries;
// its reader checks each offset and length against the bytes it was given and bounds every loop.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/bytes/SidBytes.h"

namespace win {

using SECURITY_INFORMATION = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;

constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = 20;  // the self-relative header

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

namespace secbytes {

// What a reader found wrong. The Windows calls answer each with its own error number.
enum class Fault {
  None,
  Descriptor,  // header, control or an offset
  Revision,    // a descriptor revision other than 1
  Acl,         // an ACL or one of its entries
  Sid,         // the owner or the group
};

// An ACL read from the front of `data`; `*acl` is changed only on success.
Fault ReadAcl(std::span<const BYTE> data, Acl* acl);

// A self-relative descriptor of outside origin; `*sd` is changed only on success. `*end` (when
// given) gets the end of its last part. Offsets of parts whose present bit is clear are not read.
Fault ReadSelfRelative(std::span<const BYTE> bytes, SecurityDescriptor* sd, std::size_t* end = nullptr);

// Lays the descriptor out as Windows does: the 20-byte header, then SACL, DACL, owner and
// group. Its SIDs and ACLs must be valid (the security area's calls check them first).
std::vector<BYTE> WriteSelfRelative(const SecurityDescriptor& sd);

// Puts the parts of `from` that `information` names (owner, group, DACL, SACL, each with its
// own control bits: defaulted, present, protected, auto-inherited) in place of those of `*to`,
// as a Get/Set...Security call on a stored descriptor does.
void CopyDescriptorParts(const SecurityDescriptor& from, SECURITY_INFORMATION information, SecurityDescriptor* to);

}  // namespace secbytes

}  // namespace win
