#pragma once
// Shares, sessions, open files and connections of one machine (TNTShare): one named share's
// type, comment, user limit, path and access list; the machine's shares (Resources), the
// sessions of its clients (Sessions), what they hold open under the share's path (Usages) and
// the workstation's own connections (Connections).
#include <memory>
#include <string>

#include "Components/winlayer/AbstrSec.h"
#include "Components/winlayer/DsgnList.h"

namespace winlayer {

enum TShareType { stUnknown, stDisk, stPrint, stDevice, stIPC, stSpecial };
enum TAccessType { actRead, actWrite, actCreate, actExec, actDelete, actAtrib, actPerm, actFindFirst, actGroup };
using TAccessTypes = unsigned;  // bit (1 << TAccessType)
enum TSessionFlag { sessUnknown, sessNone, sessGuest, sessNoEncryption };

TShareType DWORDToShareType(win::DWORD type);
win::DWORD ShareTypeToDWORD(TShareType type);
std::string ShareTypeToStr(TShareType type);
TShareType StringToShareType(const std::string& text);
std::string AccessTypesToStr(TAccessTypes set);
std::string SessionFlagToStr(TSessionFlag flag);
// An open file's permission word: bits 0 to 7 are actRead to actFindFirst, 0x8000 actGroup.
TAccessTypes PermissionsToAccessTypes(win::DWORD permissions);
TSessionFlag UserFlagsToSessionFlag(win::DWORD flags);

class TNTShare;
class TAbstractShareList;

class TNTShareItem : public TDesignItem {
 public:
  TNTShareItem(TAbstractShareList* owner, int index);
  TNTShare* GetGrandOwner() const;
  int Index() const { return index_; }
  // "<share>.Sessions[3]" and the like, for a designer.
  virtual std::string GetNamePath() const;

 protected:
  int index_;  // its position within the batch the system returned
};

class TSession : public TNTShareItem {
 public:
  using TNTShareItem::TNTShareItem;
  std::string ClientName, UserName;
  int OpenResourses = 0;
  double SessionTime = 0, IdleTime = 0;  // days
  TSessionFlag UserFlags = sessUnknown;
  std::string ClientType, transport;
};

class TUsage : public TNTShareItem {
 public:
  using TNTShareItem::TNTShareItem;
  win::DWORD ResourceId = 0;
  TAccessTypes Permissions = 0;
  win::DWORD NumLocks = 0;
  std::string PathName, UserName;
};

class TResourceItem : public TNTShareItem {
 public:
  using TNTShareItem::TNTShareItem;
  std::string ShareName;
  TShareType ShareType = stUnknown;
  const std::string& ShareComment() const { return comment_; }
  int MaxUsers() const { return maxUsers_; }
  // Both write through to the share at once.
  void SetShareComment(const std::string& value);
  void SetMaxUsers(int value);
  int CurrentUsers = 0;
  std::string Path;
  std::string GetNamePath() const override;

 private:
  friend class TNTShare;
  std::string comment_;
  int maxUsers_ = 0;
};

class TConnection : public TNTShareItem {
 public:
  using TNTShareItem::TNTShareItem;
  std::string LocalName, RemoteName, UserName;
  TShareType ConnectionType = stUnknown;
  std::string Comment, Provider;
};

class TAbstractShareList : public TDesignList {
 public:
  explicit TAbstractShareList(TNTShare* owner) : TDesignList(owner), share_(owner) {}
  TNTShare* Share() const { return share_; }

 protected:
  friend class TNTShare;
  TNTShare* share_;
};

class TSessionList : public TAbstractShareList {
 public:
  using TAbstractShareList::TAbstractShareList;
  TSession* Items(int i) const { return static_cast<TSession*>(GetItem(i)); }
  void Refresh() override;
  // Ends the session on the system, then drops the item.
  void Delete(int index) override;
};

class TUsageList : public TAbstractShareList {
 public:
  using TAbstractShareList::TAbstractShareList;
  TUsage* Items(int i) const { return static_cast<TUsage*>(GetItem(i)); }
  void Refresh() override;
  void Delete(int index) override;
};

class TResourceList : public TAbstractShareList {
 public:
  using TAbstractShareList::TAbstractShareList;
  TResourceItem* Items(int i) const { return static_cast<TResourceItem*>(GetItem(i)); }
  void Refresh() override;
  // Shares Path under the name; the list is not changed (refresh to see the share).
  void Add(const std::string& shareName, const std::string& path, TShareType shareType);
  void Delete(int index) override;
};

class TConnectionList : public TAbstractShareList {
 public:
  using TAbstractShareList::TAbstractShareList;
  TConnection* Items(int i) const { return static_cast<TConnection*>(GetItem(i)); }
  void Refresh() override;
  // Remembered connections; the list is not changed. The password is used for the one call.
  void Add(const std::string& localName, const std::string& remoteName, TShareType shareType);
  void AddEx(const std::string& localName, const std::string& remoteName, TShareType shareType,
             const std::string& userName, const std::string& password);
  void Delete(int index) override;
};

class TNTShare : public TNTAbstractSecurity {
 public:
  explicit TNTShare(TComponent* owner = nullptr);
  ~TNTShare() override;

  void SetMachineName(const std::string& value) override;
  const std::string& ShareName() const { return shareName_; }
  void SetShareName(const std::string& value);

  TShareType ShareType();
  std::string ShareComment();
  void SetShareComment(const std::string& value);
  int MaxUsers();
  void SetMaxUsers(int value);  // -1: no limit
  int CurrentUsers();
  std::string Path();

  TUsageList* Usages();
  TSessionList* Sessions();
  TResourceList* Resources();
  TConnectionList* Connections();

  // Whether a device is shared (its share's type in `shareType`); raises on any other failure.
  bool IfDeviceShared(const std::string& device, TShareType& shareType);
  void ChangeShareComment(const std::string& machine, const std::string& share, const std::string& comment);
  void ChangeShareMaxUsers(const std::string& machine, const std::string& share, int maxUsers);

  win::DWORD GetObjectType() const override { return 5; }  // SE_LMSHARE

  // Fills the resource list at a level (0, 1 or 2); false when nothing was read.
  bool GetResourceListOfLevel(const std::string& server, win::DWORD level);
  void GetSessionInfo(win::DWORD level);

 protected:
  void GetObjectSecurityDescriptor95(win::DWORD si) override;
  void SetObjectSecurityDescriptor95(win::DWORD si) override;
  win::DWORD DWORDToAccessDeniedMasks(win::DWORD mask) override { return mask; }
  win::DWORD DWORDToAccessAllowedMasks(win::DWORD mask) override { return mask; }
  win::DWORD DWORDToAccessAuditMasks(win::DWORD mask) override { return mask; }
  win::DWORD DeniedAccessMasksToDWORD(win::DWORD mask) override { return mask; }
  win::DWORD AllowedAccessMasksToDWORD(win::DWORD mask) override { return mask; }
  win::DWORD AuditAccessMasksToDWORD(win::DWORD mask) override { return mask; }

 private:
  void GetAccessibleValues();
  void GetOtherValues();

  std::string shareName_;
  TShareType shareType_ = stUnknown;
  std::string comment_;
  int maxUsers_ = 0;
  int currentUsers_ = 0;
  std::string path_;
  std::unique_ptr<TUsageList> usages_;
  std::unique_ptr<TSessionList> sessions_;
  std::unique_ptr<TResourceList> resources_;
  std::unique_ptr<TConnectionList> connections_;
};

}  // namespace winlayer
