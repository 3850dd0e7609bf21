// Security descriptors and ACLs: the binary layout and the Windows calls on the absolute form.
// Shared logic, no host state. Every read of outside bytes is bounded by the span it was given.
#include "Platform/security/SecurityDescriptor.h"

#include "Platform/core/WinError.h"
#include "Platform/security/SecurityInternal.h"

namespace win {

using security_detail::Fail;
using security_detail::ReadDword;
using security_detail::ReadWord;

namespace {

constexpr SECURITY_DESCRIPTOR_CONTROL kSettableControl = 0x3F00;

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

bool IsValidAce(const Ace& ace) {
  if (!ace.IsKnownLayout()) return ace.RawBody.size() % 4 == 0 && ace.RawBody.size() <= 0xFFFB;
  std::size_t size = 8 + (ace.IsObjectAce() ? 4 + 16 * GuidCount(ace.ObjectFlags) : 0) + 8 +
                     4 * ace.Trustee.SubAuthority.size() + ace.ApplicationData.size();
  return IsValidSid(ace.Trustee) && ace.ApplicationData.size() % 4 == 0 && size <= 0xFFFF;
}

// Where a part of a self-relative descriptor lies. Offset 0 means absent.
std::optional<std::span<const BYTE>> PartAt(std::span<const BYTE> d, DWORD offset) {
  if (offset < SECURITY_DESCRIPTOR_MIN_LENGTH || offset >= d.size()) return std::nullopt;
  return d.subspan(offset);
}

// Reads a self-relative descriptor; `end` gets the end of its last part.
bool ReadDescriptor(std::span<const BYTE> d, SecurityDescriptor* sd, std::size_t* end) {
  if (d.size() < SECURITY_DESCRIPTOR_MIN_LENGTH) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (d[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  SecurityDescriptor out;
  out.Sbz1 = d[1];
  SECURITY_DESCRIPTOR_CONTROL control = ReadWord(d, 2);
  if (!(control & SE_SELF_RELATIVE)) return Fail(ERROR_INVALID_SECURITY_DESCR);
  out.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(control & ~SE_SELF_RELATIVE);
  std::size_t last = SECURITY_DESCRIPTOR_MIN_LENGTH;

  DWORD const offsets[4] = {ReadDword(d, 4), ReadDword(d, 8), ReadDword(d, 12), ReadDword(d, 16)};
  for (int i = 0; i < 2; ++i) {  // owner, group
    if (offsets[i] == 0) continue;
    auto part = PartAt(d, offsets[i]);
    if (!part) return Fail(ERROR_INVALID_SECURITY_DESCR);
    std::size_t length = 0;
    auto sid = Sid::FromBytes(*part, &length);
    if (!sid) return Fail(ERROR_INVALID_SID);
    (i == 0 ? out.Owner : out.Group) = std::move(*sid);
    last = std::max<std::size_t>(last, offsets[i] + length);
  }
  for (int i = 2; i < 4; ++i) {  // SACL, DACL
    bool const isSacl = i == 2;
    if (!(out.Control & (isSacl ? SE_SACL_PRESENT : SE_DACL_PRESENT)) || offsets[i] == 0) continue;
    auto part = PartAt(d, offsets[i]);
    if (!part) return Fail(ERROR_INVALID_SECURITY_DESCR);
    Acl acl;
    if (!ReadAcl(*part, &acl)) return false;
    last = std::max<std::size_t>(last, offsets[i] + acl.AclSize);
    (isSacl ? out.Sacl : out.Dacl) = std::move(acl);
  }
  *sd = std::move(out);
  if (end) *end = last;
  return true;
}

bool AddAceOfType(Acl* acl, DWORD revision, BYTE type, DWORD flags, ACCESS_MASK mask, const Sid& sid) {
  if (!acl) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~static_cast<DWORD>(0xFF)) return Fail(ERROR_INVALID_FLAGS);
  if (!IsValidSid(sid)) return Fail(ERROR_INVALID_SID);
  Ace ace;
  ace.AceType = type;
  ace.AceFlags = static_cast<BYTE>(flags);
  ace.Mask = mask;
  ace.Trustee = sid;
  return AddAce(acl, revision, 0xFFFFFFFFu, std::span<const Ace>(&ace, 1));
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

// --- the binary form -------------------------------------------------------------------------

bool ReadAcl(std::span<const BYTE> d, Acl* acl) {
  if (d.size() < ACL_HEADER_SIZE) return Fail(ERROR_INVALID_ACL);
  Acl out;
  out.AclRevision = d[0];
  out.AclSize = ReadWord(d, 2);
  WORD const count = ReadWord(d, 4);
  if (out.AclRevision < ACL_REVISION || out.AclRevision > ACL_REVISION_DS) return Fail(ERROR_INVALID_ACL);
  if (out.AclSize < ACL_HEADER_SIZE || out.AclSize > d.size() || out.AclSize % 4 != 0) return Fail(ERROR_INVALID_ACL);
  std::span<const BYTE> body = d.subspan(0, out.AclSize);
  std::size_t at = ACL_HEADER_SIZE;
  // Every entry takes at least 4 bytes of a bounded body, so the loop ends.
  for (WORD i = 0; i < count; ++i) {
    if (body.size() - at < 4) return Fail(ERROR_INVALID_ACL);
    WORD const aceSize = ReadWord(body, at + 2);
    if (aceSize < 4 || aceSize % 4 != 0 || aceSize > body.size() - at) return Fail(ERROR_INVALID_ACL);
    Ace ace;
    if (!ReadAce(body.subspan(at, aceSize), &ace)) return Fail(ERROR_INVALID_ACL);
    out.Aces.push_back(std::move(ace));
    at += aceSize;
  }
  *acl = std::move(out);
  return true;
}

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

bool MakeSelfRelativeSD(const SecurityDescriptor& sd, std::vector<BYTE>* selfRelative) {
  if (!selfRelative) return Fail(ERROR_INVALID_PARAMETER);
  if (sd.Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  if ((sd.Owner && !IsValidSid(*sd.Owner)) || (sd.Group && !IsValidSid(*sd.Group))) return Fail(ERROR_INVALID_SID);
  bool const withSacl = (sd.Control & SE_SACL_PRESENT) && sd.Sacl;
  bool const withDacl = (sd.Control & SE_DACL_PRESENT) && sd.Dacl;
  if ((withSacl && !IsValidAcl(*sd.Sacl)) || (withDacl && !IsValidAcl(*sd.Dacl))) return Fail(ERROR_INVALID_ACL);

  std::vector<BYTE> out(SECURITY_DESCRIPTOR_MIN_LENGTH, 0);
  out[0] = sd.Revision;
  out[1] = sd.Sbz1;
  WORD const control = sd.Control | SE_SELF_RELATIVE;
  out[2] = static_cast<BYTE>(control);
  out[3] = static_cast<BYTE>(control >> 8);
  auto setOffset = [&](std::size_t field) {
    DWORD const at = static_cast<DWORD>(out.size());
    for (int i = 0; i < 4; ++i) out[field + i] = static_cast<BYTE>(at >> (8 * i));
  };
  if (withSacl) {
    setOffset(12);
    AppendAcl(*sd.Sacl, out);
  }
  if (withDacl) {
    setOffset(16);
    AppendAcl(*sd.Dacl, out);
  }
  if (sd.Owner) {
    setOffset(4);
    sd.Owner->AppendTo(out);
  }
  if (sd.Group) {
    setOffset(8);
    sd.Group->AppendTo(out);
  }
  *selfRelative = std::move(out);
  return true;
}

bool MakeAbsoluteSD(std::span<const BYTE> selfRelative, SecurityDescriptor* absolute) {
  if (!absolute) return Fail(ERROR_INVALID_PARAMETER);
  return ReadDescriptor(selfRelative, absolute, nullptr);
}

bool IsValidSecurityDescriptor(std::span<const BYTE> selfRelative) {
  SecurityDescriptor sd;
  if (ReadDescriptor(selfRelative, &sd, nullptr)) return true;
  SetLastError(ERROR_INVALID_SECURITY_DESCR);
  return false;
}

DWORD GetSecurityDescriptorLength(std::span<const BYTE> selfRelative) {
  SecurityDescriptor sd;
  std::size_t end = 0;
  return ReadDescriptor(selfRelative, &sd, &end) ? static_cast<DWORD>(end) : 0;
}

// --- the absolute form -------------------------------------------------------------------------

bool InitializeSecurityDescriptor(SecurityDescriptor* sd, DWORD revision) {
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  *sd = SecurityDescriptor{};
  return true;
}

bool GetSecurityDescriptorControl(const SecurityDescriptor& sd, SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision) {
  if (!control || !revision) return Fail(ERROR_INVALID_PARAMETER);
  *control = sd.Control;
  *revision = sd.Revision;
  return true;
}

bool SetSecurityDescriptorControl(SecurityDescriptor* sd, SECURITY_DESCRIPTOR_CONTROL bitsOfInterest,
                                  SECURITY_DESCRIPTOR_CONTROL bitsToSet) {
  if (!sd || (bitsOfInterest & ~kSettableControl) || (bitsToSet & ~kSettableControl)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  sd->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>((sd->Control & ~bitsOfInterest) | (bitsToSet & bitsOfInterest));
  return true;
}

bool GetSecurityDescriptorOwner(const SecurityDescriptor& sd, const Sid** owner, bool* defaulted) {
  if (!owner || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
  *owner = sd.Owner ? &*sd.Owner : nullptr;
  *defaulted = (sd.Control & SE_OWNER_DEFAULTED) != 0;
  return true;
}

bool SetSecurityDescriptorOwner(SecurityDescriptor* sd, const Sid* owner, bool defaulted) {
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  if (owner) sd->Owner = *owner; else sd->Owner.reset();
  sd->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(defaulted ? sd->Control | SE_OWNER_DEFAULTED
                                                                   : sd->Control & ~SE_OWNER_DEFAULTED);
  return true;
}

bool GetSecurityDescriptorGroup(const SecurityDescriptor& sd, const Sid** group, bool* defaulted) {
  if (!group || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
  *group = sd.Group ? &*sd.Group : nullptr;
  *defaulted = (sd.Control & SE_GROUP_DEFAULTED) != 0;
  return true;
}

bool SetSecurityDescriptorGroup(SecurityDescriptor* sd, const Sid* group, bool defaulted) {
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  if (group) sd->Group = *group; else sd->Group.reset();
  sd->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(defaulted ? sd->Control | SE_GROUP_DEFAULTED
                                                                   : sd->Control & ~SE_GROUP_DEFAULTED);
  return true;
}

namespace {

bool GetAclPart(const SecurityDescriptor& sd, bool sacl, bool* present, const Acl** acl, bool* defaulted) {
  if (!present || !acl) return Fail(ERROR_INVALID_PARAMETER);
  auto const presentBit = sacl ? SE_SACL_PRESENT : SE_DACL_PRESENT;
  auto const defaultedBit = sacl ? SE_SACL_DEFAULTED : SE_DACL_DEFAULTED;
  auto const& part = sacl ? sd.Sacl : sd.Dacl;
  *present = (sd.Control & presentBit) != 0;
  *acl = *present && part ? &*part : nullptr;
  if (*present && defaulted) *defaulted = (sd.Control & defaultedBit) != 0;
  return true;
}

bool SetAclPart(SecurityDescriptor* sd, bool sacl, bool present, const Acl* acl, bool defaulted) {
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  auto const presentBit = sacl ? SE_SACL_PRESENT : SE_DACL_PRESENT;
  auto const defaultedBit = sacl ? SE_SACL_DEFAULTED : SE_DACL_DEFAULTED;
  auto& part = sacl ? sd->Sacl : sd->Dacl;
  WORD control = sd->Control & ~(presentBit | defaultedBit);
  if (present) {
    control |= presentBit;
    if (defaulted) control |= defaultedBit;
    if (acl) part = *acl; else part.reset();
  } else {
    part.reset();
  }
  sd->Control = control;
  return true;
}

}  // namespace

bool GetSecurityDescriptorDacl(const SecurityDescriptor& sd, bool* present, const Acl** dacl, bool* defaulted) {
  return GetAclPart(sd, false, present, dacl, defaulted);
}
bool SetSecurityDescriptorDacl(SecurityDescriptor* sd, bool present, const Acl* dacl, bool defaulted) {
  return SetAclPart(sd, false, present, dacl, defaulted);
}
bool GetSecurityDescriptorSacl(const SecurityDescriptor& sd, bool* present, const Acl** sacl, bool* defaulted) {
  return GetAclPart(sd, true, present, sacl, defaulted);
}
bool SetSecurityDescriptorSacl(SecurityDescriptor* sd, bool present, const Acl* sacl, bool defaulted) {
  return SetAclPart(sd, true, present, sacl, defaulted);
}

// --- ACLs ------------------------------------------------------------------------------------

bool InitializeAcl(Acl* acl, DWORD length, DWORD revision) {
  if (!acl) return Fail(ERROR_INVALID_PARAMETER);
  if (length < ACL_HEADER_SIZE) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (length > MAX_ACL_SIZE || revision < ACL_REVISION || revision > ACL_REVISION_DS) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  acl->AclRevision = static_cast<BYTE>(revision);
  acl->AclSize = static_cast<WORD>(length & ~3u);
  acl->Aces.clear();
  return true;
}

bool IsValidAcl(const Acl& acl) {
  bool valid = acl.AclRevision >= ACL_REVISION && acl.AclRevision <= ACL_REVISION_DS &&
               acl.AclSize % 4 == 0 && acl.AclSize >= ACL_HEADER_SIZE && acl.Aces.size() <= 0xFFFF;
  DWORD used = ACL_HEADER_SIZE;
  for (auto const& ace : acl.Aces) {
    if (!valid) break;
    valid = IsValidAce(ace);
    used += ace.AceSize();
  }
  if (valid && used <= acl.AclSize) return true;
  SetLastError(ERROR_INVALID_ACL);
  return false;
}

bool GetAclInformation(const Acl& acl, ACL_REVISION_INFORMATION* info) {
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  info->AclRevision = acl.AclRevision;
  return true;
}

bool GetAclInformation(const Acl& acl, ACL_SIZE_INFORMATION* info) {
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  DWORD const used = acl.BytesInUse();
  info->AceCount = static_cast<DWORD>(acl.Aces.size());
  info->AclBytesInUse = used;
  info->AclBytesFree = acl.AclSize > used ? acl.AclSize - used : 0;
  return true;
}

bool AddAce(Acl* acl, DWORD revision, DWORD startingIndex, std::span<const Ace> aces) {
  if (!acl) return Fail(ERROR_INVALID_PARAMETER);
  if (revision < ACL_REVISION || revision > ACL_REVISION_DS) return Fail(ERROR_UNKNOWN_REVISION);
  DWORD size = acl->BytesInUse();
  for (auto const& ace : aces) {
    if (!IsValidAce(ace)) return Fail(ace.IsKnownLayout() && !IsValidSid(ace.Trustee) ? ERROR_INVALID_SID : ERROR_INVALID_PARAMETER);
    if (ace.IsObjectAce() && revision < ACL_REVISION_DS) return Fail(ERROR_REVISION_MISMATCH);
    size += ace.AceSize();
  }
  if (size > acl->AclSize) return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  std::size_t const at = startingIndex >= acl->Aces.size() ? acl->Aces.size() : startingIndex;
  acl->Aces.insert(acl->Aces.begin() + static_cast<std::ptrdiff_t>(at), aces.begin(), aces.end());
  if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
  return true;
}

bool AddAccessAllowedAce(Acl* acl, DWORD revision, ACCESS_MASK mask, const Sid& sid) {
  return AddAceOfType(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
bool AddAccessAllowedAceEx(Acl* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, const Sid& sid) {
  if (flags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS | CRITICAL_ACE_FLAG)) return Fail(ERROR_INVALID_FLAGS);
  return AddAceOfType(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
bool AddAccessDeniedAce(Acl* acl, DWORD revision, ACCESS_MASK mask, const Sid& sid) {
  return AddAceOfType(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}
bool AddAccessDeniedAceEx(Acl* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, const Sid& sid) {
  if (flags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS | CRITICAL_ACE_FLAG)) return Fail(ERROR_INVALID_FLAGS);
  return AddAceOfType(acl, revision, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}
bool AddAuditAccessAce(Acl* acl, DWORD revision, ACCESS_MASK mask, const Sid& sid, bool auditSuccess,
                       bool auditFailure) {
  return AddAuditAccessAceEx(acl, revision, 0, mask, sid, auditSuccess, auditFailure);
}
bool AddAuditAccessAceEx(Acl* acl, DWORD revision, DWORD flags, ACCESS_MASK mask, const Sid& sid,
                         bool auditSuccess, bool auditFailure) {
  if (flags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS)) return Fail(ERROR_INVALID_FLAGS);
  if (auditSuccess) flags |= SUCCESSFUL_ACCESS_ACE_FLAG;
  if (auditFailure) flags |= FAILED_ACCESS_ACE_FLAG;
  return AddAceOfType(acl, revision, SYSTEM_AUDIT_ACE_TYPE, flags, mask, sid);
}

bool GetAce(const Acl& acl, DWORD index, const Ace** ace) {
  if (!ace || index >= acl.Aces.size()) return Fail(ERROR_INVALID_PARAMETER);
  *ace = &acl.Aces[index];
  return true;
}

bool DeleteAce(Acl* acl, DWORD index) {
  if (!acl || index >= acl->Aces.size()) return Fail(ERROR_INVALID_PARAMETER);
  acl->Aces.erase(acl->Aces.begin() + index);
  return true;
}

}  // namespace win
