// Security descriptors and ACLs: the self-relative byte layout, read and written. Shared logic,
// no host state. Every read of outside bytes is bounded by the span it was given.
#include "Platform/security/bytes/DescriptorBytes.h"

#include <algorithm>

#include "Platform/core/LittleEndian.h"

namespace win {

namespace {

// Little-endian reads at an offset the caller has bounds-checked.
WORD ReadWord(std::span<const BYTE> d, std::size_t at) { return ReadLe16(d.data() + at); }
DWORD ReadDword(std::span<const BYTE> d, std::size_t at) { return ReadLe32(d.data() + at); }

// Where the header keeps each part's offset.
constexpr std::size_t kOwnerOffsetField = 4;
constexpr std::size_t kGroupOffsetField = 8;
constexpr std::size_t kSaclOffsetField = 12;
constexpr std::size_t kDaclOffsetField = 16;

DWORD GuidCount(DWORD objectFlags) {
  return ((objectFlags & ACE_OBJECT_TYPE_PRESENT) ? 1 : 0) + ((objectFlags & ACE_INHERITED_OBJECT_TYPE_PRESENT) ? 1 : 0);
}

// Reads one entry of `aceSize` bytes (header included) from `d`. False when its inner layout
// does not fit.
bool ReadAce(std::span<const BYTE> d, Ace* ace) {
  ace->AceType = d[0];
  ace->AceFlags = d[1];
  if (!IsKnownAceType(ace->AceType)) {
    ace->RawBody.assign(d.begin() + 4, d.end());
    return true;
  }
  std::size_t at = 4;
  if (d.size() < at + 4) return false;
  ace->Mask = ReadDword(d, at);
  at += 4;
  if (IsObjectAceType(ace->AceType)) {
    if (d.size() < at + 4) return false;
    ace->ObjectFlags = ReadDword(d, at);
    at += 4;
    for (DWORD bit : {ACE_OBJECT_TYPE_PRESENT, ACE_INHERITED_OBJECT_TYPE_PRESENT}) {
      if (!(ace->ObjectFlags & bit)) continue;
      if (d.size() < at + 16) return false;
      auto& guid = bit == ACE_OBJECT_TYPE_PRESENT ? ace->ObjectType : ace->InheritedObjectType;
      std::copy(d.begin() + at, d.begin() + at + 16, guid.begin());
      at += 16;
    }
  }
  std::size_t sidLength = 0;
  auto sid = Sid::FromBytes(d.subspan(at), &sidLength);
  if (!sid) return false;
  ace->Trustee = std::move(*sid);
  at += sidLength;
  ace->ApplicationData.assign(d.begin() + at, d.end());
  return true;
}

void AppendAce(const Ace& ace, std::vector<BYTE>& out) {
  out.push_back(ace.AceType);
  out.push_back(ace.AceFlags);
  AppendLe16(out, ace.AceSize());
  if (!ace.IsKnownLayout()) {
    out.insert(out.end(), ace.RawBody.begin(), ace.RawBody.end());
    return;
  }
  AppendLe32(out, ace.Mask);
  if (ace.IsObjectAce()) {
    AppendLe32(out, ace.ObjectFlags);
    if (ace.ObjectFlags & ACE_OBJECT_TYPE_PRESENT) out.insert(out.end(), ace.ObjectType.begin(), ace.ObjectType.end());
    if (ace.ObjectFlags & ACE_INHERITED_OBJECT_TYPE_PRESENT)
      out.insert(out.end(), ace.InheritedObjectType.begin(), ace.InheritedObjectType.end());
  }
  ace.Trustee.AppendTo(out);
  out.insert(out.end(), ace.ApplicationData.begin(), ace.ApplicationData.end());
}

// Writes an ACL as stored in a descriptor (header, entries, free room as zeros).
void AppendAcl(const Acl& acl, std::vector<BYTE>& out) {
  std::size_t const start = out.size();
  out.push_back(acl.AclRevision);
  out.push_back(0);
  AppendLe16(out, acl.AclSize);
  AppendLe16(out, static_cast<WORD>(acl.Aces.size()));
  AppendLe16(out, 0);
  for (auto const& ace : acl.Aces) AppendAce(ace, out);
  if (out.size() - start < acl.AclSize) out.resize(start + acl.AclSize, 0);
}

// Where a part of a self-relative descriptor lies. Offset 0 means absent.
std::optional<std::span<const BYTE>> PartAt(std::span<const BYTE> d, DWORD offset) {
  if (offset < SECURITY_DESCRIPTOR_MIN_LENGTH || offset >= d.size()) return std::nullopt;
  return d.subspan(offset);
}

}  // namespace

// --- entries ---------------------------------------------------------------------------------

bool IsObjectAceType(BYTE t) {
  return (t >= ACCESS_ALLOWED_OBJECT_ACE_TYPE && t <= SYSTEM_ALARM_OBJECT_ACE_TYPE) ||
         t == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE || t == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE ||
         t == SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE || t == SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE;
}

// Header, mask, optional object part, SID: every type up to the label, except the compound ACE,
// plus the resource attribute (0x12) and scoped policy (0x13) entries, whose extra data follows
// the SID.
bool IsKnownAceType(BYTE t) { return t <= 0x13 && t != ACCESS_ALLOWED_COMPOUND_ACE_TYPE; }

bool Ace::IsObjectAce() const { return IsObjectAceType(AceType); }
bool Ace::IsKnownLayout() const { return IsKnownAceType(AceType); }

WORD Ace::AceSize() const {
  std::size_t size = 4;
  if (!IsKnownLayout()) {
    size += RawBody.size();
  } else {
    size += 4 + GetLengthSid(Trustee) + ApplicationData.size();
    if (IsObjectAce()) size += 4 + 16 * GuidCount(ObjectFlags);
  }
  return static_cast<WORD>(size);
}

DWORD Acl::BytesInUse() const {
  DWORD used = ACL_HEADER_SIZE;
  for (auto const& a : Aces) used += a.AceSize();
  return used;
}

// --- the self-relative form --------------------------------------------------------------------

namespace secbytes {

Fault ReadAcl(std::span<const BYTE> d, Acl* acl) {
  if (d.size() < ACL_HEADER_SIZE) return Fault::Acl;
  Acl out;
  out.AclRevision = d[0];
  out.AclSize = ReadWord(d, 2);
  WORD const count = ReadWord(d, 4);
  if (out.AclRevision < ACL_REVISION || out.AclRevision > ACL_REVISION_DS) return Fault::Acl;
  if (out.AclSize < ACL_HEADER_SIZE || out.AclSize > d.size() || out.AclSize % 4 != 0) return Fault::Acl;
  std::span<const BYTE> body = d.subspan(0, out.AclSize);
  std::size_t at = ACL_HEADER_SIZE;
  // Every entry takes at least 4 bytes of a bounded body, so the loop ends.
  for (WORD i = 0; i < count; ++i) {
    if (body.size() - at < 4) return Fault::Acl;
    WORD const aceSize = ReadWord(body, at + 2);
    if (aceSize < 4 || aceSize % 4 != 0 || aceSize > body.size() - at) return Fault::Acl;
    Ace ace;
    if (!ReadAce(body.subspan(at, aceSize), &ace)) return Fault::Acl;
    out.Aces.push_back(std::move(ace));
    at += aceSize;
  }
  *acl = std::move(out);
  return Fault::None;
}

Fault ReadSelfRelative(std::span<const BYTE> d, SecurityDescriptor* sd, std::size_t* end) {
  if (d.size() < SECURITY_DESCRIPTOR_MIN_LENGTH) return Fault::Descriptor;
  if (d[0] != SECURITY_DESCRIPTOR_REVISION) return Fault::Revision;
  SecurityDescriptor out;
  out.Sbz1 = d[1];
  SECURITY_DESCRIPTOR_CONTROL control = ReadWord(d, 2);
  if (!(control & SE_SELF_RELATIVE)) return Fault::Descriptor;
  out.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(control & ~SE_SELF_RELATIVE);
  std::size_t last = SECURITY_DESCRIPTOR_MIN_LENGTH;

  for (std::size_t field : {kOwnerOffsetField, kGroupOffsetField}) {
    DWORD const offset = ReadDword(d, field);
    if (offset == 0) continue;
    auto part = PartAt(d, offset);
    if (!part) return Fault::Descriptor;
    std::size_t length = 0;
    auto sid = Sid::FromBytes(*part, &length);
    if (!sid) return Fault::Sid;
    (field == kOwnerOffsetField ? out.Owner : out.Group) = std::move(*sid);
    last = std::max<std::size_t>(last, offset + length);
  }
  for (std::size_t field : {kSaclOffsetField, kDaclOffsetField}) {
    bool const isSacl = field == kSaclOffsetField;
    DWORD const offset = ReadDword(d, field);
    if (!(out.Control & (isSacl ? SE_SACL_PRESENT : SE_DACL_PRESENT)) || offset == 0) continue;
    auto part = PartAt(d, offset);
    if (!part) return Fault::Descriptor;
    Acl acl;
    if (Fault f = ReadAcl(*part, &acl); f != Fault::None) return f;
    last = std::max<std::size_t>(last, offset + acl.AclSize);
    (isSacl ? out.Sacl : out.Dacl) = std::move(acl);
  }
  *sd = std::move(out);
  if (end) *end = last;
  return Fault::None;
}

std::vector<BYTE> WriteSelfRelative(const SecurityDescriptor& sd) {
  std::vector<BYTE> out(SECURITY_DESCRIPTOR_MIN_LENGTH, 0);
  out[0] = sd.Revision;
  out[1] = sd.Sbz1;
  WriteLe16(out, 2, static_cast<WORD>(sd.Control | SE_SELF_RELATIVE));
  auto place = [&](std::size_t field) { WriteLe32(out, field, static_cast<DWORD>(out.size())); };
  if ((sd.Control & SE_SACL_PRESENT) && sd.Sacl) {
    place(kSaclOffsetField);
    AppendAcl(*sd.Sacl, out);
  }
  if ((sd.Control & SE_DACL_PRESENT) && sd.Dacl) {
    place(kDaclOffsetField);
    AppendAcl(*sd.Dacl, out);
  }
  if (sd.Owner) {
    place(kOwnerOffsetField);
    sd.Owner->AppendTo(out);
  }
  if (sd.Group) {
    place(kGroupOffsetField);
    sd.Group->AppendTo(out);
  }
  return out;
}

void CopyDescriptorParts(const SecurityDescriptor& from, SECURITY_INFORMATION information, SecurityDescriptor* to) {
  auto copyBits = [&](SECURITY_DESCRIPTOR_CONTROL bits) {
    to->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>((to->Control & ~bits) | (from.Control & bits));
  };
  if (information & OWNER_SECURITY_INFORMATION) {
    to->Owner = from.Owner;
    copyBits(SE_OWNER_DEFAULTED);
  }
  if (information & GROUP_SECURITY_INFORMATION) {
    to->Group = from.Group;
    copyBits(SE_GROUP_DEFAULTED);
  }
  if (information & DACL_SECURITY_INFORMATION) {
    to->Dacl = from.Dacl;
    copyBits(SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED |
             SE_DACL_AUTO_INHERIT_REQ);
  }
  if (information & SACL_SECURITY_INFORMATION) {
    to->Sacl = from.Sacl;
    copyBits(SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED |
             SE_SACL_AUTO_INHERIT_REQ);
  }
}

}  // namespace secbytes

}  // namespace win
