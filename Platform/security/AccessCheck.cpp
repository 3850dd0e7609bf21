// Access checks and the descriptors of new objects. Shared logic, no host state.
#include "Platform/security/AccessCheck.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/security/SecurityInternal.h"

namespace win {

using namespace security_detail;

namespace {

constexpr ACCESS_MASK kGenericBits = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

ACCESS_MASK Mapped(ACCESS_MASK mask, const GENERIC_MAPPING& mapping) {
  MapGenericMask(&mask, mapping);
  return mask;
}

bool AppliesAsAllow(const Ace& ace) {
  return ace.AceType == ACCESS_ALLOWED_ACE_TYPE ||
         (ace.AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE && !(ace.ObjectFlags & ACE_OBJECT_TYPE_PRESENT));
}

bool AppliesAsDeny(const Ace& ace) {
  return ace.AceType == ACCESS_DENIED_ACE_TYPE ||
         (ace.AceType == ACCESS_DENIED_OBJECT_ACE_TYPE && !(ace.ObjectFlags & ACE_OBJECT_TYPE_PRESENT));
}

// The verdict of one check: ERROR_SUCCESS with the granted rights, or the refusal's error.
DWORD Evaluate(const SecurityDescriptor& sd, const TokenObject& token, ACCESS_MASK desired,
               const GENERIC_MAPPING& mapping, ACCESS_MASK* granted) {
  bool const maximum = (desired & MAXIMUM_ALLOWED) != 0;
  desired &= ~MAXIMUM_ALLOWED;
  ACCESS_MASK allowed = 0;

  if (desired & ACCESS_SYSTEM_SECURITY) {
    if (!token.PrivilegeEnabled(kSeSecurityPrivilege)) return ERROR_PRIVILEGE_NOT_HELD;
    allowed |= ACCESS_SYSTEM_SECURITY;
  }
  if (token.PrivilegeEnabled(kSeTakeOwnershipPrivilege)) allowed |= WRITE_OWNER;

  bool const daclPresent = (sd.Control & SE_DACL_PRESENT) != 0;
  if (!daclPresent || !sd.Dacl) {
    // No DACL or a NULL DACL: nothing is refused.
    if (!maximum && desired == 0) return ERROR_ACCESS_DENIED;
    *granted = maximum ? (mapping.GenericAll | desired | allowed) : desired;
    return ERROR_SUCCESS;
  }

  // The owner may always read and change the DACL, unless the DACL says what OWNER RIGHTS get.
  Sid const ownerRights(SECURITY_CREATOR_SID_AUTHORITY, {4});
  bool ownerRightsListed = false;
  for (auto const& ace : sd.Dacl->Aces) {
    if (!(ace.AceFlags & INHERIT_ONLY_ACE) && ace.IsKnownLayout() && ace.Trustee == ownerRights) ownerRightsListed = true;
  }
  bool const isOwner = sd.Owner && token.HasSid(*sd.Owner, false);
  if (isOwner && !ownerRightsListed) allowed |= READ_CONTROL | WRITE_DAC;

  ACCESS_MASK denied = 0;
  for (auto const& ace : sd.Dacl->Aces) {
    if (!maximum && (desired & ~(allowed | denied)) == 0) break;
    if (ace.AceFlags & INHERIT_ONLY_ACE) continue;
    bool const allow = AppliesAsAllow(ace), deny = AppliesAsDeny(ace);
    if (!allow && !deny) continue;
    bool const matches = token.HasSid(ace.Trustee, deny) || (isOwner && ace.Trustee == ownerRights);
    if (!matches) continue;
    ACCESS_MASK const mask = Mapped(ace.Mask, mapping);
    if (allow) allowed |= mask & ~denied;
    else denied |= mask & ~allowed;
  }

  if (maximum) {
    if ((desired & ~allowed) != 0 || allowed == 0) return ERROR_ACCESS_DENIED;
    *granted = allowed;
    return ERROR_SUCCESS;
  }
  if (desired == 0 || (desired & ~allowed) != 0) return ERROR_ACCESS_DENIED;
  *granted = desired;
  return ERROR_SUCCESS;
}

// The machine's own check of an object: generic bits mapped, a descriptor without owner or
// group accepted, an empty descriptor granting everything; the last error left alone.
DWORD CheckWithToken(const TokenObject& token, std::span<const BYTE> securityDescriptor, ACCESS_MASK desiredAccess,
                     const GENERIC_MAPPING& mapping, ACCESS_MASK* grantedAccess) {
  ACCESS_MASK const desired = Mapped(desiredAccess, mapping);
  // The same few descriptors (a registry key's, inherited by its subkeys) are checked again and
  // again: each thread keeps the last ones it read. Reading one depends on its bytes alone; the
  // check against the token is made every time.
  struct BytesLess {
    using is_transparent = void;
    bool operator()(std::span<const BYTE> a, std::span<const BYTE> b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  thread_local std::map<std::vector<BYTE>, std::shared_ptr<const SecurityDescriptor>, BytesLess> read;
  constexpr std::size_t kMostKept = 32;
  std::shared_ptr<const SecurityDescriptor> sd;
  if (!securityDescriptor.empty()) {
    if (auto it = read.find(securityDescriptor); it != read.end()) {
      sd = it->second;
    } else {
      auto parsed = std::make_shared<SecurityDescriptor>();
      DWORD const saved = GetLastError();
      bool const ok = MakeAbsoluteSD(securityDescriptor, parsed.get());
      DWORD const error = GetLastError();
      SetLastError(saved);
      if (!ok) return error;
      if (read.size() >= kMostKept) read.clear();
      read.emplace(std::vector<BYTE>(securityDescriptor.begin(), securityDescriptor.end()), parsed);
      sd = std::move(parsed);
    }
  } else {
    static const auto kNone = std::make_shared<const SecurityDescriptor>();
    sd = kNone;
  }
  ACCESS_MASK granted = 0;
  DWORD const verdict = Evaluate(*sd, token, desired, mapping, &granted);
  if (grantedAccess) *grantedAccess = verdict == ERROR_SUCCESS ? granted : 0;
  return verdict;
}

void MapAceMasks(std::optional<Acl>& acl, const GENERIC_MAPPING& mapping) {
  if (!acl) return;
  for (auto& ace : acl->Aces) {
    if (ace.IsKnownLayout() && ace.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) MapGenericMask(&ace.Mask, mapping);
  }
}

// The entries a new object takes from its parent's ACL.
std::optional<Acl> Inherit(const std::optional<Acl>& parent, bool container, const Sid& owner, const Sid& group,
                           const GENERIC_MAPPING& mapping) {
  if (!parent) return std::nullopt;
  Sid const creatorOwner = WellKnownSid(WinCreatorOwnerSid), creatorGroup = WellKnownSid(WinCreatorGroupSid);
  Acl out;
  out.AclRevision = parent->AclRevision;
  bool any = false;
  for (auto const& ace : parent->Aces) {
    BYTE const f = ace.AceFlags;
    bool const oi = f & OBJECT_INHERIT_ACE, ci = f & CONTAINER_INHERIT_ACE, np = f & NO_PROPAGATE_INHERIT_ACE;
    if (!oi && !ci) continue;
    any = true;
    bool const effective = container ? ci : oi;
    bool const passOn = container && !np && (oi || ci);
    BYTE const auditBits = f & (SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG);
    bool const creatorSid = ace.IsKnownLayout() && (ace.Trustee == creatorOwner || ace.Trustee == creatorGroup);
    bool const generic = ace.IsKnownLayout() && (ace.Mask & kGenericBits) != 0;
    if (effective && passOn && !creatorSid && !generic) {
      Ace copy = ace;
      copy.AceFlags = static_cast<BYTE>((f & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) | INHERITED_ACE | auditBits);
      if (!ci) copy.AceFlags |= INHERIT_ONLY_ACE;
      out.Aces.push_back(std::move(copy));
      continue;
    }
    if (effective) {
      Ace copy = ace;
      copy.AceFlags = static_cast<BYTE>(INHERITED_ACE | auditBits);
      if (copy.IsKnownLayout()) {
        if (copy.Trustee == creatorOwner) copy.Trustee = owner;
        if (copy.Trustee == creatorGroup) copy.Trustee = group;
        if (copy.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) MapGenericMask(&copy.Mask, mapping);
      }
      out.Aces.push_back(std::move(copy));
    }
    if (passOn) {
      Ace copy = ace;
      copy.AceFlags = static_cast<BYTE>((f & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) | INHERIT_ONLY_ACE |
                                        INHERITED_ACE | auditBits);
      out.Aces.push_back(std::move(copy));
    }
  }
  if (!any) return std::nullopt;
  out.AclSize = static_cast<WORD>(std::min<DWORD>(out.BytesInUse(), MAX_ACL_SIZE));
  return out;
}

}  // namespace

void MapGenericMask(ACCESS_MASK* mask, const GENERIC_MAPPING& mapping) {
  if (!mask) return;
  ACCESS_MASK m = *mask;
  if (m & GENERIC_READ) m |= mapping.GenericRead;
  if (m & GENERIC_WRITE) m |= mapping.GenericWrite;
  if (m & GENERIC_EXECUTE) m |= mapping.GenericExecute;
  if (m & GENERIC_ALL) m |= mapping.GenericAll;
  *mask = m & ~kGenericBits;
}

bool AccessCheck(std::span<const BYTE> securityDescriptor, HANDLE clientToken, ACCESS_MASK desiredAccess,
                 const GENERIC_MAPPING& mapping, ACCESS_MASK* grantedAccess, bool* accessStatus) {
  if (!grantedAccess || !accessStatus) return Fail(ERROR_INVALID_PARAMETER);
  auto token = TokenFromHandle(clientToken, TOKEN_QUERY);
  if (!token) return false;
  if (token->type != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
  if (token->level < SecurityIdentification) return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
  SecurityDescriptor sd;
  if (!MakeAbsoluteSD(securityDescriptor, &sd) || !sd.Owner || !sd.Group) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (desiredAccess & kGenericBits) return Fail(ERROR_GENERIC_NOT_MAPPED);
  ACCESS_MASK granted = 0;
  DWORD const verdict = Evaluate(sd, *token, desiredAccess, mapping, &granted);
  *grantedAccess = verdict == ERROR_SUCCESS ? granted : 0;
  *accessStatus = verdict == ERROR_SUCCESS;
  SetLastError(verdict);
  return true;
}

DWORD AccessCheckForCurrentThread(std::span<const BYTE> securityDescriptor, ACCESS_MASK desiredAccess,
                                  const GENERIC_MAPPING& mapping, ACCESS_MASK* grantedAccess) {
  return security_detail::AccessCheckForCaller(*EffectiveToken(), securityDescriptor, desiredAccess, mapping,
                                               grantedAccess);
}

DWORD security_detail::AccessCheckForCaller(const TokenObject& token, std::span<const BYTE> securityDescriptor,
                                            ACCESS_MASK desiredAccess, const GENERIC_MAPPING& mapping,
                                            ACCESS_MASK* grantedAccess) {
  if (token.type == TokenImpersonation && token.level < SecurityImpersonation) return ERROR_BAD_IMPERSONATION_LEVEL;
  return CheckWithToken(token, securityDescriptor, desiredAccess, mapping, grantedAccess);
}

DWORD AccessCheckForHostUser(unsigned uid, std::span<const BYTE> securityDescriptor, ACCESS_MASK desiredAccess,
                             const GENERIC_MAPPING& mapping, ACCESS_MASK* grantedAccess) {
  return CheckWithToken(*LogonToken(uid), securityDescriptor, desiredAccess, mapping, grantedAccess);
}


bool CreatePrivateObjectSecurity(std::span<const BYTE> parentDescriptor, std::span<const BYTE> creatorDescriptor,
                                 std::vector<BYTE>* newDescriptor, bool isDirectoryObject, HANDLE token,
                                 const GENERIC_MAPPING& mapping) {
  if (!newDescriptor) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<TokenObject> t = token ? TokenFromHandle(token, TOKEN_QUERY) : EffectiveToken();
  if (!t) return false;
  SecurityDescriptor parent, creator;
  if (!parentDescriptor.empty() && !MakeAbsoluteSD(parentDescriptor, &parent)) return false;
  if (!creatorDescriptor.empty() && !MakeAbsoluteSD(creatorDescriptor, &creator)) return false;

  SecurityDescriptor out;
  if (creator.Owner) {
    if (!t->CanBeOwner(*creator.Owner) && !t->PrivilegeEnabled(kSeRestorePrivilege)) return Fail(ERROR_INVALID_OWNER);
    out.Owner = creator.Owner;
  } else {
    out.Owner = t->owner;
  }
  out.Group = creator.Group ? creator.Group : std::optional<Sid>(t->primaryGroup);

  if (creator.Control & SE_DACL_PRESENT) {
    out.Control |= SE_DACL_PRESENT | (creator.Control & (SE_DACL_PROTECTED | SE_DACL_AUTO_INHERIT_REQ));
    out.Dacl = creator.Dacl;
    MapAceMasks(out.Dacl, mapping);
  } else if (auto inherited = (parent.Control & SE_DACL_PRESENT)
                                  ? Inherit(parent.Dacl, isDirectoryObject, *out.Owner, *out.Group, mapping)
                                  : std::nullopt) {
    out.Control |= SE_DACL_PRESENT;
    out.Dacl = std::move(inherited);
  } else if (t->defaultDacl) {
    out.Control |= SE_DACL_PRESENT;
    out.Dacl = t->defaultDacl;
    MapAceMasks(out.Dacl, mapping);
  }

  if (creator.Control & SE_SACL_PRESENT) {
    out.Control |= SE_SACL_PRESENT | (creator.Control & (SE_SACL_PROTECTED | SE_SACL_AUTO_INHERIT_REQ));
    out.Sacl = creator.Sacl;
  } else if (auto inherited = (parent.Control & SE_SACL_PRESENT)
                                  ? Inherit(parent.Sacl, isDirectoryObject, *out.Owner, *out.Group, mapping)
                                  : std::nullopt) {
    out.Control |= SE_SACL_PRESENT;
    out.Sacl = std::move(inherited);
  }
  return MakeSelfRelativeSD(out, newDescriptor);
}

}  // namespace win
