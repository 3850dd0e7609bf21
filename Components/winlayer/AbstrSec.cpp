#include "Components/winlayer/AbstrSec.h"

#include <algorithm>

#include "Components/winlayer/DetectWinOS.h"
#include "Components/winlayer/NTException.h"
#include "Components/winlayer/SecurityApi.h"
#include "Platform/core/WinError.h"

namespace winlayer {

namespace {

constexpr win::DWORD kOwnerSI = 1, kGroupSI = 2, kDaclSI = 4, kSaclSI = 8;

bool IsDenyType(win::BYTE type) {
  return type == win::ACCESS_DENIED_ACE_TYPE || type == win::ACCESS_DENIED_OBJECT_ACE_TYPE ||
         type == win::ACCESS_DENIED_CALLBACK_ACE_TYPE || type == win::ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

// A status of the security functions by object name, raised with its own text.
void CheckNamedStatus(win::DWORD status) {
  if (status != 0) RaiseException(GetLastErrorString(status), status);
}

}  // namespace

std::string SecurityControlToString(win::WORD bit) {
  switch (bit) {
    case 0x0001: return "SE_OWNER_DEFAULTED";
    case 0x0002: return "SE_GROUP_DEFAULTED";
    case 0x0004: return "SE_DACL_PRESENT";
    case 0x0008: return "SE_DACL_DEFAULTED";
    case 0x0010: return "SE_SACL_PRESENT";
    case 0x0020: return "SE_SACL_DEFAULTED";
    case 0x0100: return "SE_DACL_AUTO_INHERIT_REQ";
    case 0x0200: return "SE_SACL_AUTO_INHERIT_REQ";
    case 0x0400: return "SE_DACL_AUTO_INHERITED";
    case 0x0800: return "SE_SACL_AUTO_INHERITED";
    case 0x1000: return "SE_DACL_PROTECTED";
    case 0x2000: return "SE_SACL_PROTECTED";
    case 0x8000: return "SE_SELF_RELATIVE";
    default: return std::to_string(bit);
  }
}

TAceType DWORDToAceType(win::BYTE flagByte, win::BYTE aceTypeByte) {
  if (aceTypeByte == win::ACCESS_DENIED_ACE_TYPE) return actAccessDenied;
  if (aceTypeByte == win::SYSTEM_AUDIT_ACE_TYPE) {
    bool success = flagByte & win::SUCCESSFUL_ACCESS_ACE_FLAG, failure = flagByte & win::FAILED_ACCESS_ACE_FLAG;
    if (success && failure) return actAuditFull;
    if (success) return actAuditSuccess;
    if (failure) return actAuditFailure;
  }
  return actAccessAllowed;
}

TAceFlags DWORDToAceFlags(win::DWORD flagByte) {
  TAceFlags f = 0;
  if (flagByte & win::OBJECT_INHERIT_ACE) f |= AceFlag(acfObjInherit);
  if (flagByte & win::CONTAINER_INHERIT_ACE) f |= AceFlag(acfContainer);
  if (flagByte & win::INHERIT_ONLY_ACE) f |= AceFlag(acfInheritOnly);
  if (flagByte & win::NO_PROPAGATE_INHERIT_ACE) f |= AceFlag(acfNoPropagate);
  if (flagByte & win::INHERITED_ACE) f |= AceFlag(acfInherited);
  return f;
}

win::BYTE AceFlagsToByte(TAceFlags flags, TAceType aceType) {
  win::BYTE b = 0;
  if (flags & AceFlag(acfObjInherit)) b |= win::OBJECT_INHERIT_ACE;
  if (flags & AceFlag(acfContainer)) b |= win::CONTAINER_INHERIT_ACE;
  if (flags & AceFlag(acfInheritOnly)) b |= win::INHERIT_ONLY_ACE;
  if (flags & AceFlag(acfNoPropagate)) b |= win::NO_PROPAGATE_INHERIT_ACE;
  if (flags & AceFlag(acfInherited)) b |= win::INHERITED_ACE;
  if (aceType == actAuditSuccess || aceType == actAuditFull) b |= win::SUCCESSFUL_ACCESS_ACE_FLAG;
  if (aceType == actAuditFailure || aceType == actAuditFull) b |= win::FAILED_ACCESS_ACE_FLAG;
  return b;
}

// --- Items and lists ----------------------------------------------------------------------------

TAccessItem::TAccessItem(TAccessList* owner) : TDesignItem(owner) {}

template <typename T>
void TAccessItem::Set(T& field, const T& value) {
  if (field == value) return;
  T old = field;
  field = value;
  try {
    static_cast<TAccessList*>(owner_)->WriteToDisk();
  } catch (...) {
    field = old;
    throw;
  }
}

void TAccessItem::SetAceType(TAceType v) { Set(aceType_, v); }
void TAccessItem::SetUserName(const std::string& v) { Set(userName_, v); }
void TAccessItem::SetMask(win::DWORD v) { Set(mask_, v); }
void TAccessItem::SetFlags(TAceFlags v) { Set(flags_, v); }

std::string TAccessItem::GetNamePath() const {
  auto* list = static_cast<TAccessList*>(owner_);
  int index = 0;
  for (; index < list->Count(); ++index)
    if (list->Items(index) == this) break;
  return list->GetNamePath() + "[" + std::to_string(index) + "]";
}

TAccessList::TAccessList(TNTAbstractSecurity* owner) : TDesignList(owner), security_(owner) {}

TAccessItem* TAccessList::Add(const std::string& userName, win::DWORD mask, TAceType aceType, TAceFlags flags) {
  if (!Accepts(aceType)) RaiseException("Invalid AceType parameter", kRefusalCode);
  auto item = std::make_unique<TAccessItem>(this);
  item->aceType_ = aceType;
  item->userName_ = userName;
  item->mask_ = mask;
  item->flags_ = flags;
  item->insertionIndex_ = nextIndex_++;
  TAccessItem* raw = item.get();
  AddItem(std::move(item));
  WriteToDisk();
  return raw;
}

void TAccessList::Delete(int index) {
  TDesignList::Delete(index);
  WriteToDisk();
}

void TAccessList::Clear() {
  TDesignList::Clear();
  WriteToDisk();
}

void TAccessList::EndUpdate() {
  if (updateCount_ > 0 && --updateCount_ == 0) WriteToDisk();
}

void TAccessList::WriteToDisk() {
  if (!reading_ && updateCount_ == 0) DoWrite();
}

void TAccessControlList::Refresh() { security_->GetAccessList(); }
void TAccessControlList::DoWrite() { security_->SetAccessControlList(); }
std::string TAccessControlList::GetNamePath() const { return security_->Name + ".AccessList"; }
void TAuditList::Refresh() { security_->GetSystemAudit(); }
void TAuditList::DoWrite() { security_->SetSystemLists(); }
std::string TAuditList::GetNamePath() const { return security_->Name + ".SystemAudit"; }

// --- The component ------------------------------------------------------------------------------

TNTAbstractSecurity::TNTAbstractSecurity(TComponent* owner)
    : TNTPersistent(owner),
      accessList_(std::make_unique<TAccessControlList>(this)),
      auditList_(std::make_unique<TAuditList>(this)) {}

TNTAbstractSecurity::~TNTAbstractSecurity() {
  auditList_.reset();
  accessList_.reset();
  ClearAllocatedMemory();
}

void TNTAbstractSecurity::ClearAllocatedMemory() {
  selfRelative_.clear();
  absolute_.reset();
}

void TNTAbstractSecurity::AdoptSelfRelative(std::vector<win::BYTE> bytes) {
  selfRelative_ = std::move(bytes);
  absolute_.reset();
  MakeAbsoluteSD();
}

void TNTAbstractSecurity::MakeAbsoluteSD() {
  if (selfRelative_.empty()) return;
  win::SecurityDescriptor sd;
  if (!secapi::MakeAbsoluteSD(selfRelative_, &sd)) {
    absolute_.reset();
    CreateNetApiException(win::GetLastError());
    RaiseLastFailure();
  }
  absolute_ = std::move(sd);
}

void TNTAbstractSecurity::MakeRelativeSD() {
  if (!absolute_) RaiseException(GetLastErrorString(win::ERROR_INVALID_SECURITY_DESCR), win::ERROR_INVALID_SECURITY_DESCR);
  std::vector<win::BYTE> bytes;
  Check(secapi::MakeSelfRelativeSD(*absolute_, &bytes));
  selfRelative_ = std::move(bytes);
}

void TNTAbstractSecurity::GetObjectSecurityDescriptor(win::DWORD si) {
  ClearAllocatedMemory();
  if (IsWindowsNt() && accessMode_ == amWinNT)
    GetObjectSecurityDescriptorNT(si);
  else
    GetObjectSecurityDescriptor95(si);
}

void TNTAbstractSecurity::SetObjectSecurityDescriptor(win::DWORD si) {
  if (IsWindowsNt() && accessMode_ == amWinNT)
    SetObjectSecurityDescriptorNT(si);
  else
    SetObjectSecurityDescriptor95(si);
}

void TNTAbstractSecurity::GetObjectSecurityDescriptorNT(win::DWORD si) {
  ClearAllocatedMemory();
  std::vector<win::BYTE> bytes;
  CheckNamedStatus(secapi::GetNamedSecurityInfo(objectName_, static_cast<win::SE_OBJECT_TYPE>(GetObjectType()), si,
                                                &bytes));
  AdoptSelfRelative(std::move(bytes));
  MakeRelativeSD();
}

void TNTAbstractSecurity::SetObjectSecurityDescriptorNT(win::DWORD si) {
  MakeRelativeSD();
  MakeAbsoluteSD();
  const win::SecurityDescriptor& sd = *absolute_;
  CheckNamedStatus(secapi::SetNamedSecurityInfo(objectName_, static_cast<win::SE_OBJECT_TYPE>(GetObjectType()), si,
                                                sd.Owner ? &*sd.Owner : nullptr, sd.Group ? &*sd.Group : nullptr,
                                                sd.Dacl ? &*sd.Dacl : nullptr, sd.Sacl ? &*sd.Sacl : nullptr));
}

std::string TNTAbstractSecurity::TrusteeName(const win::Sid& sid) {
  std::string name, domain;
  if (!GetAccountNameBySid(GetMachineName(), sid, name, domain)) RaiseLastFailure();
  return GetFullName(ValidateDomainName(GetMachineName(), domain), name);
}

win::Sid TNTAbstractSecurity::TrusteeSid(const std::string& userName) {
  std::string domain;
  auto sid = AllocSID(GetMachineName(), userName, domain);
  if (!sid) RaiseLastFailure();
  return *sid;
}

TAccessControlList* TNTAbstractSecurity::GetAccessList() {
  TAccessControlList* list = accessList_.get();
  list->reading_ = true;
  list->Clear();
  list->nextIndex_ = 0;
  keptDacl_.clear();
  try {
    GetObjectSecurityDescriptor(kDaclSI);
    if (!selfRelative_.empty() && absolute_) {
      bool present = false, defaulted = false;
      const win::Acl* acl = nullptr;
      Check(secapi::GetSecurityDescriptorDacl(*absolute_, &present, &acl, &defaulted));
      if (present && acl) {
        win::ACL_SIZE_INFORMATION info{};
        Check(secapi::GetAclInformation(*acl, &info));
        for (win::DWORD i = 0; i < info.AceCount; ++i) {
          const win::Ace* ace = nullptr;
          Check(secapi::GetAce(*acl, i, &ace));
          if (ace->AceType != win::ACCESS_ALLOWED_ACE_TYPE && ace->AceType != win::ACCESS_DENIED_ACE_TYPE) {
            keptDacl_.push_back({static_cast<int>(i), *ace});
            continue;
          }
          TAceType type = DWORDToAceType(ace->AceFlags, ace->AceType);
          win::DWORD mask = type == actAccessDenied ? DWORDToAccessDeniedMasks(ace->Mask)
                                                    : DWORDToAccessAllowedMasks(ace->Mask);
          TAccessItem* item = list->Add(TrusteeName(ace->Trustee), mask, type, DWORDToAceFlags(ace->AceFlags));
          item->insertionIndex_ = static_cast<int>(i);
        }
        list->nextIndex_ = static_cast<int>(info.AceCount);
      }
    }
  } catch (...) {
    list->reading_ = false;
    if (IsRunTime()) throw;
    return list;
  }
  list->reading_ = false;
  return list;
}

TAuditList* TNTAbstractSecurity::GetSystemAudit() {
  GetSystemList(auditList_.get(), win::SYSTEM_AUDIT_ACE_TYPE);
  return auditList_.get();
}

void TNTAbstractSecurity::GetSystemList(TAccessList* list, win::BYTE aceType) {
  list->reading_ = true;
  list->Clear();
  list->nextIndex_ = 0;
  keptSacl_.clear();
  try {
    std::optional<TPrivilegeScope> privilege;
    if (IsWindowsNt()) {
      privilege.emplace(win::SE_SECURITY_NAME);
      if (!privilege->Enabled()) {
        list->reading_ = false;
        return;
      }
    }
    GetObjectSecurityDescriptor(kSaclSI);
    if (!selfRelative_.empty() && absolute_) {
      bool present = false, defaulted = false;
      const win::Acl* acl = nullptr;
      Check(secapi::GetSecurityDescriptorSacl(*absolute_, &present, &acl, &defaulted));
      if (present && acl) {
        win::ACL_SIZE_INFORMATION info{};
        Check(secapi::GetAclInformation(*acl, &info));
        for (win::DWORD i = 0; i < info.AceCount; ++i) {
          const win::Ace* ace = nullptr;
          Check(secapi::GetAce(*acl, i, &ace));
          TAceType type = DWORDToAceType(ace->AceFlags, ace->AceType);
          // Entries of other types, and audit entries that audit nothing, are kept as read.
          if (ace->AceType != aceType || type == actAccessAllowed) {
            keptSacl_.push_back({static_cast<int>(i), *ace});
            continue;
          }
          TAccessItem* item =
              list->Add(TrusteeName(ace->Trustee), DWORDToAccessAuditMasks(ace->Mask), type,
                        DWORDToAceFlags(ace->AceFlags));
          item->insertionIndex_ = static_cast<int>(i);
        }
        list->nextIndex_ = static_cast<int>(info.AceCount);
      }
    }
  } catch (...) {
    list->reading_ = false;
    if (IsRunTime()) throw;
    return;
  }
  list->reading_ = false;
}

void TNTAbstractSecurity::WriteAcl(TAccessList* list, const std::vector<KeptAce>& kept, bool dacl) {
  win::DWORD si = dacl ? kDaclSI : kSaclSI;
  std::optional<TPrivilegeScope> privilege;
  if (!dacl && IsWindowsNt()) privilege.emplace(win::SE_SECURITY_NAME);
  GetObjectSecurityDescriptor(si);
  if (!absolute_) return;

  struct Entry {
    bool inherited;
    bool denied;
    int index;
    const TAccessItem* item;
    win::Sid sid;
    const win::Ace* raw;
  };
  std::vector<Entry> entries;
  win::DWORD size = win::ACL_HEADER_SIZE;
  win::DWORD revision = win::ACL_REVISION;
  for (int i = 0; i < list->Count(); ++i) {
    const TAccessItem* item = list->Items(i);
    win::Sid sid = TrusteeSid(item->UserName());
    size += secapi::GetLengthSid(sid) + 8;
    entries.push_back({(item->Flags() & AceFlag(acfInherited)) != 0, item->AceType() == actAccessDenied,
                       item->InsertionIndex(), item, std::move(sid), nullptr});
  }
  for (const KeptAce& k : kept) {
    size += k.ace.AceSize();
    if (k.ace.IsObjectAce()) revision = win::ACL_REVISION_DS;
    entries.push_back({(k.ace.AceFlags & win::INHERITED_ACE) != 0, IsDenyType(k.ace.AceType), k.index, nullptr,
                       win::Sid(), &k.ace});
  }
  // The access list is written in the order Windows checks it: explicit entries before
  // inherited ones, denials before grants, otherwise as added. The audit list keeps its order.
  std::stable_sort(entries.begin(), entries.end(), [dacl](const Entry& a, const Entry& b) {
    if (dacl && a.inherited != b.inherited) return !a.inherited;
    if (dacl && a.denied != b.denied) return a.denied;
    return a.index < b.index;
  });

  win::Acl acl;
  Check(secapi::InitializeAcl(&acl, (size + 3) & ~3u, revision));
  for (const Entry& e : entries) {
    if (e.raw) {
      Check(win::AddAce(&acl, acl.AclRevision, 0xFFFFFFFFu, std::span<const win::Ace>(e.raw, 1)));
      continue;
    }
    TAceType type = e.item->AceType();
    bool ok;
    if (type == actAccessDenied)
      ok = secapi::AddAccessDeniedAce(&acl, win::ACL_REVISION, DeniedAccessMasksToDWORD(e.item->Mask()), e.sid);
    else if (type == actAccessAllowed)
      ok = secapi::AddAccessAllowedAce(&acl, win::ACL_REVISION, AllowedAccessMasksToDWORD(e.item->Mask()), e.sid);
    else
      ok = secapi::AddAuditAccessAce(&acl, win::ACL_REVISION, AuditAccessMasksToDWORD(e.item->Mask()), e.sid,
                                     type == actAuditSuccess || type == actAuditFull,
                                     type == actAuditFailure || type == actAuditFull);
    Check(ok);
    acl.Aces.back().AceFlags = AceFlagsToByte(e.item->Flags(), type);
  }
  if (dacl)
    Check(secapi::SetSecurityDescriptorDacl(&*absolute_, true, &acl, false));
  else
    Check(secapi::SetSecurityDescriptorSacl(&*absolute_, true, &acl, false));
  MakeRelativeSD();
  MakeAbsoluteSD();
  SetObjectSecurityDescriptor(si);
}

void TNTAbstractSecurity::SetAccessControlList() { WriteAcl(accessList_.get(), keptDacl_, true); }
void TNTAbstractSecurity::SetSystemLists() { WriteAcl(auditList_.get(), keptSacl_, false); }

std::string TNTAbstractSecurity::GetObjectOwner() {
  try {
    GetObjectSecurityDescriptor(kOwnerSI);
    if (selfRelative_.empty() || !absolute_) return {};
    const win::Sid* owner = nullptr;
    bool defaulted = false;
    Check(secapi::GetSecurityDescriptorOwner(*absolute_, &owner, &defaulted));
    return owner ? TrusteeName(*owner) : std::string();
  } catch (...) {
    if (IsRunTime()) throw;
    return {};
  }
}

void TNTAbstractSecurity::SetObjectOwner(const std::string& name) {
  // Taking ownership needs the privilege only for the write; it is switched back after.
  TPrivilegeScope privilege(win::SE_TAKE_OWNERSHIP_NAME);
  ClearAllocatedMemory();
  absolute_.emplace();
  Check(secapi::InitializeSecurityDescriptor(&*absolute_, win::SECURITY_DESCRIPTOR_REVISION));
  win::Sid sid = TrusteeSid(name);
  Check(secapi::SetSecurityDescriptorOwner(&*absolute_, &sid, true));
  MakeRelativeSD();
  SetObjectSecurityDescriptor(kOwnerSI);
}

void TNTAbstractSecurity::TakeOwnerShip() { SetObjectOwner(GetLogonUserName()); }

bool TNTAbstractSecurity::GetControlAccess() {
  try {
    GetObjectSecurityDescriptor(kDaclSI);
    if (selfRelative_.empty() || !absolute_) return false;
    bool present = false, defaulted = false;
    const win::Acl* acl = nullptr;
    Check(secapi::GetSecurityDescriptorDacl(*absolute_, &present, &acl, &defaulted));
    return present && acl;
  } catch (...) {
    if (IsRunTime()) throw;
    return false;
  }
}

void TNTAbstractSecurity::SetControlAccess(bool value) {
  if (value == GetControlAccess()) return;
  if (!absolute_) return;
  if (value) {
    win::Acl acl;
    Check(secapi::InitializeAcl(&acl, win::ACL_HEADER_SIZE, win::ACL_REVISION));
    Check(secapi::SetSecurityDescriptorDacl(&*absolute_, true, &acl, false));
  } else {
    Check(secapi::SetSecurityDescriptorDacl(&*absolute_, false, nullptr, false));
  }
  MakeRelativeSD();
  MakeAbsoluteSD();
  SetObjectSecurityDescriptor(kDaclSI);
}

win::WORD TNTAbstractSecurity::GetControlWord() {
  win::WORD word = 0;
  try {
    std::optional<TPrivilegeScope> privilege;
    if (IsWindowsNt()) privilege.emplace(win::SE_SECURITY_NAME);
    auto readPart = [&](win::DWORD si, win::WORD bits) {
      try {
        GetObjectSecurityDescriptor(si);
      } catch (const ENTException& e) {
        if (e.ErrorCode == win::ERROR_ACCESS_DENIED || e.ErrorCode == win::ERROR_PRIVILEGE_NOT_HELD) return false;
        throw;
      }
      if (!absolute_) return false;
      word |= absolute_->Control & bits;
      return true;
    };
    if (!readPart(kOwnerSI | kGroupSI | kDaclSI | kSaclSI, 0xFFFF)) {
      word = 0;
      readPart(kOwnerSI, 0x0001);
      readPart(kGroupSI, 0x0002);
      readPart(kSaclSI, 0x2A30);
      readPart(kDaclSI, 0x150C);
    }
  } catch (...) {
    if (IsRunTime()) throw;
  }
  return word;
}

void TNTAbstractSecurity::SetControlWord(win::WORD value) {
  // Only the parts whose bits change are read and written: asking for the audit list when only
  // the access list's bits change would need SeSecurityPrivilege for nothing, and an object
  // such as a service refuses the whole read without it.
  win::WORD current = GetControlWord();
  win::WORD changed = static_cast<win::WORD>((current ^ value) & 0x3F00);
  if (changed == 0) return;
  win::DWORD si = 0;
  win::WORD interest = 0;
  if (changed & 0x1500) {
    si |= kDaclSI;
    interest |= 0x1500;
  }
  if (changed & 0x2A00) {
    si |= kSaclSI;
    interest |= 0x2A00;
  }
  std::optional<TPrivilegeScope> privilege;
  if ((si & kSaclSI) && IsWindowsNt()) privilege.emplace(win::SE_SECURITY_NAME);
  GetObjectSecurityDescriptor(si);
  if (!absolute_) return;
  win::WORD read = absolute_->Control;
  if (IsWindows2000orHigher())
    Check(secapi::SetSecurityDescriptorControl(&*absolute_, interest, static_cast<win::WORD>(value & interest)));
  else
    absolute_->Control = static_cast<win::WORD>((value & interest) | (read & ~interest));
  MakeRelativeSD();
  MakeAbsoluteSD();
  SetObjectSecurityDescriptor95(si);
}

win::DWORD TNTAbstractSecurity::GetAvailableInfo() {
  if (!IsWindowsNt() || objectName_.empty()) return 0;
  win::DWORD available = 0;
  for (win::DWORD si : {kGroupSI, kOwnerSI, kSaclSI, kDaclSI}) {
    std::vector<win::BYTE> bytes;
    if (secapi::GetNamedSecurityInfo(objectName_, static_cast<win::SE_OBJECT_TYPE>(GetObjectType()), si, &bytes) == 0)
      available |= si;
  }
  return available;
}

void TNTAbstractSecurity::DoAutoPropagate(win::DWORD si) {
  if (!IsWindowsNt()) return;
  TPrivilegeScope owner(win::SE_TAKE_OWNERSHIP_NAME);
  TPrivilegeScope audit(win::SE_SECURITY_NAME);
  auto type = static_cast<win::SE_OBJECT_TYPE>(GetObjectType());
  std::vector<win::BYTE> bytes;
  CheckNamedStatus(secapi::GetNamedSecurityInfo(objectName_, type, si, &bytes));
  win::SecurityDescriptor sd;
  Check(secapi::MakeAbsoluteSD(bytes, &sd));
  CheckNamedStatus(secapi::SetNamedSecurityInfo(objectName_, type, si, sd.Owner ? &*sd.Owner : nullptr,
                                                sd.Group ? &*sd.Group : nullptr, sd.Dacl ? &*sd.Dacl : nullptr,
                                                sd.Sacl ? &*sd.Sacl : nullptr));
}

void TNTAbstractSecurity::DoAutoPropagateAccess() { DoAutoPropagate(kDaclSI); }

void TNTAbstractSecurity::DoAutoPropagateAudit() {
  if (!(GetControlWord() & win::SE_SACL_PRESENT)) SetSystemLists();
  DoAutoPropagate(kSaclSI);
}

void TNTAbstractSecurity::DoAutoPropagate() {
  if (!(GetControlWord() & win::SE_SACL_PRESENT)) SetSystemLists();
  DoAutoPropagate(kDaclSI | kSaclSI);
}

void TNTAbstractSecurity::InitializeEveryOneSD() {
  ClearAllocatedMemory();
  absolute_.emplace();
  Check(secapi::InitializeSecurityDescriptor(&*absolute_, win::SECURITY_DESCRIPTOR_REVISION));
  win::Sid everyone = AllocEveryOneSid();
  win::Acl acl;
  Check(secapi::InitializeAcl(&acl, secapi::GetLengthSid(everyone) + 16, win::ACL_REVISION));
  Check(secapi::AddAccessAllowedAce(&acl, win::ACL_REVISION, AllowedAccessMasksToDWORD(0x1F01FF), everyone));
  acl.Aces.back().AceFlags = 0;
  Check(secapi::SetSecurityDescriptorDacl(&*absolute_, true, &acl, false));
  Check(secapi::SetSecurityDescriptorSacl(&*absolute_, true, nullptr, false));
  MakeRelativeSD();
  MakeAbsoluteSD();
}

std::string TNTAbstractSecurity::CreateObjectName(const std::string& machine, const std::string& name) const {
  if (!machine.empty() && machine != GetLocalComputer()) return machine + "\\" + name;
  return name;
}

}  // namespace winlayer
