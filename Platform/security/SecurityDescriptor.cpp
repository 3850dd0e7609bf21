// Security descriptors and ACLs: the Windows calls on both forms, with their checks and error
// numbers over the shared byte layout. Shared logic, no host state.
#include "Platform/security/SecurityDescriptor.h"

#include "Platform/core/WinError.h"
#include "Platform/security/SecurityInternal.h"

namespace win {

using security_detail::Fail;

namespace {

constexpr SECURITY_DESCRIPTOR_CONTROL kSettableControl = 0x3F00;

bool IsValidAce(const Ace& ace) {
  if (!ace.IsKnownLayout()) return ace.RawBody.size() % 4 == 0 && ace.RawBody.size() <= 0xFFFB;
  if (!IsValidSid(ace.Trustee) || ace.ApplicationData.size() % 4 != 0) return false;
  // Without its application data a valid entry takes at most 112 bytes, so its size is exact.
  Ace bare = ace;
  bare.ApplicationData.clear();
  return bare.AceSize() + ace.ApplicationData.size() <= 0xFFFF;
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
  return valid && used <= acl.AclSize;
}

DWORD ErrorOf(secbytes::Fault fault) {
  switch (fault) {
    case secbytes::Fault::None: return ERROR_SUCCESS;
    case secbytes::Fault::Descriptor: return ERROR_INVALID_SECURITY_DESCR;
    case secbytes::Fault::Revision: return ERROR_UNKNOWN_REVISION;
    case secbytes::Fault::Acl: return ERROR_INVALID_ACL;
    case secbytes::Fault::Sid: return ERROR_INVALID_SID;
  }
  return ERROR_INVALID_SECURITY_DESCR;
}

// Reads a self-relative descriptor, failing with the Windows error for what is wrong.
bool ReadDescriptor(std::span<const BYTE> d, SecurityDescriptor* sd, std::size_t* end) {
  secbytes::Fault const fault = secbytes::ReadSelfRelative(d, sd, end);
  return fault == secbytes::Fault::None || Fail(ErrorOf(fault));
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

// --- the binary form -------------------------------------------------------------------------

bool MakeSelfRelativeSD(const SecurityDescriptor& sd, std::vector<BYTE>* selfRelative) {
  if (!selfRelative) return Fail(ERROR_INVALID_PARAMETER);
  if (sd.Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_UNKNOWN_REVISION);
  if ((sd.Owner && !IsValidSid(*sd.Owner)) || (sd.Group && !IsValidSid(*sd.Group))) return Fail(ERROR_INVALID_SID);
  bool const withSacl = (sd.Control & SE_SACL_PRESENT) && sd.Sacl;
  bool const withDacl = (sd.Control & SE_DACL_PRESENT) && sd.Dacl;
  if ((withSacl && !IsValidAcl(*sd.Sacl)) || (withDacl && !IsValidAcl(*sd.Dacl))) return Fail(ERROR_INVALID_ACL);

  *selfRelative = secbytes::WriteSelfRelative(sd);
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
bool AddAuditAccessAce(Acl* acl, DWORD revision, ACCESS_MASK mask, const Sid& sid, bool auditSuccess,
                       bool auditFailure) {
  DWORD flags = 0;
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
