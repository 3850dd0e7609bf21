#pragma once
// The base of every component that reads and writes the security descriptor of one object:
// owner, access list (DACL), audit list (SACL) and control word, each edit written through to
// the object at once.
//
// The descriptor is held in the machine's own forms: the self-relative bytes as the object
// stores them, and the absolute form for edits. Entries of kinds the lists do not show
// (object, callback, alarm, label and other entries) are kept exactly as they were read and
// written back with the list, never turned into a plain allow.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Components/winlayer/DsgnList.h"
#include "Components/winlayer/NTCommon.h"
#include "Platform/security/SecurityDescriptor.h"

namespace winlayer {

enum TAceType { actAccessAllowed, actAccessDenied, actAuditSuccess, actAuditFailure, actAuditFull };
enum TAceFlag { acfObjInherit, acfContainer, acfInheritOnly, acfNoPropagate, acfInherited };
using TAceFlags = unsigned;  // bit (1 << TAceFlag)
constexpr TAceFlags AceFlag(TAceFlag f) { return 1u << f; }
enum TAccessMode { amWin95, amWinNT };
enum TDriveType { dtUnknown, dtError, dtRemovable, dtFixed, dtRemote, dtCDROM, dtRamDisk };

std::string SecurityControlToString(win::WORD bit);
TAceType DWORDToAceType(win::BYTE flagByte, win::BYTE aceTypeByte);
TAceFlags DWORDToAceFlags(win::DWORD flagByte);
win::BYTE AceFlagsToByte(TAceFlags flags, TAceType aceType);

class TAccessList;
class TNTAbstractSecurity;

class TAccessItem : public TDesignItem {
 public:
  explicit TAccessItem(TAccessList* owner);
  TAceType AceType() const { return aceType_; }
  const std::string& UserName() const { return userName_; }
  win::DWORD Mask() const { return mask_; }
  TAceFlags Flags() const { return flags_; }
  // Each setter writes the list through; a failed write puts the old value back and raises.
  void SetAceType(TAceType v);
  void SetUserName(const std::string& v);
  void SetMask(win::DWORD v);
  void SetFlags(TAceFlags v);
  std::string GetNamePath() const;
  int InsertionIndex() const { return insertionIndex_; }

 private:
  friend class TAccessList;
  friend class TNTAbstractSecurity;
  template <typename T>
  void Set(T& field, const T& value);
  TAceType aceType_ = actAccessAllowed;
  std::string userName_;
  win::DWORD mask_ = 0;
  TAceFlags flags_ = 0;
  int insertionIndex_ = 0;
};

class TAccessList : public TDesignList {
 public:
  explicit TAccessList(TNTAbstractSecurity* owner);
  TAccessItem* Items(int index) const { return static_cast<TAccessItem*>(GetItem(index)); }
  virtual TAccessItem* Add(const std::string& userName, win::DWORD mask, TAceType aceType, TAceFlags flags);
  void Delete(int index) override;
  void Clear() override;
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate();
  void WriteToDisk();
  virtual std::string GetNamePath() const = 0;
  bool Reading() const { return reading_; }
  TNTAbstractSecurity* Security() const { return security_; }

 protected:
  friend class TNTAbstractSecurity;
  virtual bool Accepts(TAceType type) const = 0;
  virtual void DoWrite() = 0;
  TNTAbstractSecurity* security_;
  bool reading_ = false;
  int updateCount_ = 0;
  int nextIndex_ = 0;
};

class TAccessControlList : public TAccessList {
 public:
  using TAccessList::TAccessList;
  void Refresh() override;
  std::string GetNamePath() const override;

 protected:
  bool Accepts(TAceType type) const override { return type == actAccessAllowed || type == actAccessDenied; }
  void DoWrite() override;
};

class TAuditList : public TAccessList {
 public:
  using TAccessList::TAccessList;
  void Refresh() override;
  std::string GetNamePath() const override;

 protected:
  bool Accepts(TAceType type) const override {
    return type == actAuditSuccess || type == actAuditFailure || type == actAuditFull;
  }
  void DoWrite() override;
};

class TNTAbstractSecurity : public TNTPersistent {
 public:
  explicit TNTAbstractSecurity(TComponent* owner = nullptr);
  ~TNTAbstractSecurity() override;

  virtual win::DWORD GetObjectType() const = 0;

  void GetObjectSecurityDescriptor(win::DWORD si);
  void SetObjectSecurityDescriptor(win::DWORD si);

  TAccessControlList* GetAccessList();
  TAuditList* GetSystemAudit();
  void GetSystemList(TAccessList* list, win::BYTE aceType);
  void SetAccessControlList();
  void SetSystemLists();

  std::string GetObjectOwner();
  virtual void SetObjectOwner(const std::string& name);
  void TakeOwnerShip();
  bool GetControlAccess();
  void SetControlAccess(bool value);
  virtual win::WORD GetControlWord();
  virtual void SetControlWord(win::WORD value);
  void DoAutoPropagateAccess();
  void DoAutoPropagateAudit();
  void DoAutoPropagate();
  void DoAutoPropagate(win::DWORD si);
  win::DWORD GetAvailableInfo();
  void InitializeEveryOneSD();
  std::string CreateObjectName(const std::string& machine, const std::string& name) const;

  void MakeRelativeSD();
  void MakeAbsoluteSD();
  void ClearAllocatedMemory();

  TAccessMode AccessMode() const { return accessMode_; }
  void SetAccessMode(TAccessMode mode) { accessMode_ = mode; }
  const std::string& ObjectName() const { return objectName_; }
  // The descriptor as last read or built, in its self-relative bytes (empty when none).
  const std::vector<win::BYTE>& SelfRelative() const { return selfRelative_; }
  bool HasAbsolute() const { return absolute_.has_value(); }

 protected:
  virtual void GetObjectSecurityDescriptorNT(win::DWORD si);
  virtual void GetObjectSecurityDescriptor95(win::DWORD si) = 0;
  virtual void SetObjectSecurityDescriptorNT(win::DWORD si);
  virtual void SetObjectSecurityDescriptor95(win::DWORD si) = 0;
  virtual win::DWORD DWORDToAccessDeniedMasks(win::DWORD mask) = 0;
  virtual win::DWORD DWORDToAccessAllowedMasks(win::DWORD mask) = 0;
  virtual win::DWORD DWORDToAccessAuditMasks(win::DWORD mask) = 0;
  virtual win::DWORD DeniedAccessMasksToDWORD(win::DWORD mask) = 0;
  virtual win::DWORD AllowedAccessMasksToDWORD(win::DWORD mask) = 0;
  virtual win::DWORD AuditAccessMasksToDWORD(win::DWORD mask) = 0;

  // A descendant's read hands over the descriptor it got; the absolute copy is built from it.
  void AdoptSelfRelative(std::vector<win::BYTE> bytes);

  TAccessMode accessMode_ = amWin95;
  std::string objectName_;
  std::unique_ptr<TAccessControlList> accessList_;
  std::unique_ptr<TAuditList> auditList_;
  std::vector<win::BYTE> selfRelative_;
  win::DWORD descriptorBufferSize_ = 0;
  std::optional<win::SecurityDescriptor> absolute_;

 private:
  friend class TAccessControlList;
  friend class TAuditList;
  struct KeptAce {
    int index;  // position among all entries as read, for the writer's order
    win::Ace ace;
  };
  std::string TrusteeName(const win::Sid& sid);
  win::Sid TrusteeSid(const std::string& userName);
  void WriteAcl(TAccessList* list, const std::vector<KeptAce>& kept, bool dacl);
  std::vector<KeptAce> keptDacl_;
  std::vector<KeptAce> keptSacl_;
};

}  // namespace winlayer
