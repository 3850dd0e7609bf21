#pragma once
// The user and group manager (TNTUserMan), one account's record (TUserInfo) with its weekly
// logon hours (TLogonHours, TDayHours), and the conversions between the system's flag words and
// the library's sets. Everything reads lazily through netapi32 and writes through at once.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Components/winlayer/NTCommon.h"
#include "Components/winlayer/UserTerminalInfo.h"
#include "Platform/core/WinTypes.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/security/Sid.h"

namespace winlayer {

// --- Flags and privilege levels ----------------------------------------------------------------

enum TUserFlag {
  F_SCRIPT,
  F_ACCOUNTDISABLE,
  F_HOMEDIR_REQUIRED,
  F_LOCKOUT,
  F_PASSWD_NOTREQD,
  F_PASSWD_CANT_CHANGE,
  F_DONT_EXPIRE_PASSWD,
};
using TUserFlags = unsigned;  // bit (1 << TUserFlag)
enum TOperatorFlag { OP_PRINT, OP_COMM, OP_SERVER, OP_ACCOUNTS };
using TOperatorFlags = unsigned;  // bit (1 << TOperatorFlag)
enum TUserPriv { USR_PRIV_UNKNOWN, USR_PRIV_GUEST, USR_PRIV_USER, USR_PRIV_ADMIN };

// UF_ bits other than the seven mapped ones are dropped on reading and never written.
TUserFlags DWORDToTUserFlags(win::DWORD flags);
win::DWORD TUserFlagsToDWORD(TUserFlags flags);
TOperatorFlags DWORDToOperatorFlags(win::DWORD flags);
win::DWORD OperatorFlagsToDWORD(TOperatorFlags flags);
TUserPriv DWORDToPrivilege(win::DWORD priv);
win::DWORD UserPrivToDWORD(TUserPriv priv);  // USR_PRIV_UNKNOWN: 0xFFFFFFFF
std::string GetPrivilegeName(win::DWORD priv);

class TNTUserMan;
class TUserInfo;
class TLogonHours;

// --- Logon hours ---------------------------------------------------------------------------------

// One day of the week's hours. Each change is written at once.
class TDayHours {
 public:
  TDayHours(TLogonHours* owner, int day) : owner_(owner), day_(day) {}
  // Hour 0..23; any other raises "List index out of bounds (%d)".
  bool Items(int hour) const;
  void SetItems(int hour, bool allowed);
  void Clear();
  void SetAll();

 private:
  TLogonHours* owner_;
  int day_;  // 0 Sunday ... 6 Saturday
};

// The weekly bitmap: hour H of day D is bit H mod 8 of byte 3 * D + H / 8, counted from
// Sunday 00:00 UTC.
class TLogonHours {
 public:
  explicit TLogonHours(TUserInfo* owner);
  TDayHours& Sun() { return *days_[0]; }
  TDayHours& Mon() { return *days_[1]; }
  TDayHours& Tues() { return *days_[2]; }
  TDayHours& Wed() { return *days_[3]; }
  TDayHours& Thur() { return *days_[4]; }
  TDayHours& Fri() { return *days_[5]; }
  TDayHours& Sat() { return *days_[6]; }
  // Day 0 (Sunday) to 6; any other raises "List index out of bounds (%d)".
  TDayHours& GetDays(int index);
  void Clear();   // each day in turn: seven writes
  void SetAll();
  void SetMask(const std::vector<win::BYTE>& mask);  // the first 21 bytes count
  void SetHours(const std::vector<bool>& hours);     // hours of the week; from 168 on ignored
  void SaveLogonHours();
  const std::array<win::BYTE, 21>& Bitmap() const { return bits_; }

 private:
  friend class TDayHours;
  friend class TUserInfo;
  TUserInfo* owner_;
  std::array<win::BYTE, 21> bits_{};
  std::array<std::unique_ptr<TDayHours>, 7> days_;
};

// --- One account's record ------------------------------------------------------------------------

class TUserInfo {
 public:
  explicit TUserInfo(TNTUserMan* owner);
  TUserInfo(const TUserInfo&) = delete;
  TUserInfo& operator=(const TUserInfo&) = delete;

  // Each getter reads the cheapest level that holds its value, once (levels 10 and 11 need no
  // administrator; level 3 does). A failed read raises nothing and is not retried until
  // Refresh or ClearUserInformation.
  TDateTime AccountExpires();  // -1: never
  int BadPasswordCount();
  win::DWORD CodePage();
  std::string Comment();
  win::DWORD CountryCode();
  std::string Domain();
  std::string FullName();
  std::string HomeDir();
  std::string HomeDirDrive();
  TDateTime LastLogOff();
  TDateTime LastLogon();
  int LogonCount();
  TLogonHours& LogonHours();
  std::string LogonServer();
  int MaxStorage();  // -1: unlimited
  TOperatorFlags OperatorRights();
  TUserFlags Options();
  std::string Password() const { return {}; }  // never kept
  TDateTime PasswordDate();
  bool PasswordExpired();
  TUserPriv Privilege();
  win::DWORD PrimaryGroupID();
  std::string Profile();
  std::string ScriptPath();
  win::DWORD UserID();
  std::string Workstations();

  // Setters write the one field at once (nothing when the value is the cached one, except
  // PasswordExpired and Password, which always write) and cache it on success; a failed write
  // raises and keeps the old value. A blank UserName makes every write a silent no-op.
  void SetAccountExpires(TDateTime value);
  void SetCodePage(win::DWORD value);
  void SetComment(const std::string& value);
  void SetCountryCode(win::DWORD value);
  void SetFullName(const std::string& value);
  void SetHomeDir(const std::string& value);
  void SetHomeDirDrive(const std::string& value);
  void SetOptions(TUserFlags value);
  void SetPassword(const std::string& value);  // a design-time confirmation comes first
  void SetPasswordExpired(bool value);
  void SetPrimaryGroupID(win::DWORD value);
  void SetProfile(const std::string& value);
  void SetScriptPath(const std::string& value);
  void SetWorkstations(const std::string& value);

  std::optional<win::Sid> GetUserSID();
  std::string GetUserSIDStr();
  void Refresh();
  void ClearUserInformation();
  // NetUserSetInfo of the owner's account; False (nothing written) for a blank UserName.
  bool SetUserInformation(const win::BYTE* buffer, win::DWORD level);

 private:
  friend class TLogonHours;
  std::string Server() const;
  std::string User() const;
  void Read10();
  void Read11();
  void Read3();
  // Reads level 10, 11 or 3 when it has not been read yet.
  void Need(int level);
  void Take11(const win::USER_INFO_11& record);
  void SetTextField(win::DWORD level, std::string& cached, const std::string& value);
  void SetNumberField(win::DWORD level, win::DWORD& cached, win::DWORD value);

  TNTUserMan* owner_;
  bool read3_ = false, read10_ = false, read11_ = false;
  TDateTime accountExpires_ = -1;
  int badPasswordCount_ = -1;
  win::DWORD codePage_ = 0;
  std::string comment_, fullName_, homeDir_, homeDirDrive_, logonServer_, profile_, scriptPath_, workstations_;
  win::DWORD countryCode_ = 0;
  TDateTime lastLogOff_ = 0, lastLogon_ = 0, passwordDate_ = 0;
  int logonCount_ = 0;
  int maxStorage_ = -1;
  TOperatorFlags operatorRights_ = 0;
  TUserFlags options_ = 0;
  bool passwordExpired_ = false;
  TUserPriv privilege_ = USR_PRIV_UNKNOWN;
  win::DWORD primaryGroupId_ = 0, userId_ = 0;
  std::optional<win::Sid> sid_;
  bool sidFailed_ = false;
  std::string domain_;
  std::unique_ptr<TLogonHours> logonHours_;
};

// --- The manager ---------------------------------------------------------------------------------

// A list property of the manager: edits call the system first (unless Filling), then change
// the local list.
class TUserManList : public TApiList {
 public:
  enum Kind { Users, GlobalGroups, LocalGroups, GlobalGroupMembers, LocalGroupMembers, MemberOfGlob, MemberOfLocal };
  TUserManList(TNTUserMan* owner, Kind kind);
  int Add(const std::string& s) override;
  void Delete(int index) override;
  // Local clear; the member lists then remove every member on the system.
  void ClearList();
  // Replaces the list: the member lists set the whole membership, the others apply the
  // difference walk.
  void Assign(const std::vector<std::string>& source);

 private:
  TNTUserMan* man_;
  Kind kind_;
};

class TNTUserMan : public TNTPersistent {
 public:
  explicit TNTUserMan(TComponent* owner = nullptr);
  ~TNTUserMan() override;

  void SetMachineName(const std::string& value) override;
  const std::string& UserName() const { return userName_; }
  void SetUserName(const std::string& value);
  const std::string& LocalGroupName() const { return localGroupName_; }
  void SetLocalGroupName(const std::string& value);
  const std::string& GlobalGroupName() const { return globalGroupName_; }
  void SetGlobalGroupName(const std::string& value);
  bool IsEmptyUserName() const;
  bool IsDesigning() const { return (ComponentState() & csDesigning) != 0; }
  bool IsLoading() const { return (ComponentState() & csLoading) != 0; }

  // The password every account made through Users.Add gets. It has no default, is kept in
  // memory only (never with a stored form) and is wiped when replaced and at destruction;
  // Users.Add raises while it is empty.
  void SetInitialPassword(const std::string& password);
  bool HasInitialPassword() const { return !initialPassword_.empty(); }

  // List properties: reading refills from the system; writing applies the difference (groups,
  // users, memberships of the user) or replaces the membership (group members).
  TUserManList& GlobalGroups();
  TUserManList& LocalGroups();
  TUserManList& MemberOfGlob();
  TUserManList& MemberOfLocal();
  TUserManList& Users();
  TUserManList& LocalGroupMembers();
  TUserManList& GlobalGroupMembers();
  void SetGlobalGroups(const std::vector<std::string>& v);
  void SetLocalGroups(const std::vector<std::string>& v);
  void SetMemberOfGlob(const std::vector<std::string>& v);
  void SetMemberOfLocal(const std::vector<std::string>& v);
  void SetUsers(const std::vector<std::string>& v);
  void SetLocalGroupMembersValue(const std::vector<std::string>& v);
  void SetGlobalGroupMembersValue(const std::vector<std::string>& v);

  TUserInfo& UserInfo() { return *userInfo_; }
  TNTUserTerminalInfo& UserTerminalInfo() { return *userTerminalInfo_; }

  std::string GlobalGroupComment();
  void SetGlobalGroupComment(const std::string& value);
  std::string LocalGroupComment();
  void SetLocalGroupComment(const std::string& value);
  win::DWORD GlobalGroupId();

  void AddUser(const std::string& userName, const std::string& password);
  void DeleteUser(const std::string& name);
  void DeleteLocalGroup(const std::string& name);
  void DeleteGlobalGroup(const std::string& name);
  void ChangeUserName(const std::string& newName);
  static void ChangePassword(const std::string& domain, const std::string& userName, const std::string& oldPassword,
                             const std::string& newPassword);
  static void SetGlobalGroupMembers(const std::string& machine, const std::string& group,
                                    const std::vector<std::string>& members);
  static void SetLocalGroupMembers(const std::string& machine, const std::string& group,
                                   const std::vector<std::string>& members);

  // The server netapi32 is asked: MachineName, or none for the local machine.
  std::string Server() const { return machineName_; }

 private:
  friend class TUserManList;
  void Refill(TUserManList& list, const std::vector<std::string>& values);
  std::vector<std::string> ReadMemberOf(bool local);
  void ApplyDifference(TUserManList& list, const std::vector<std::string>& newValues);
  // The design-time box before a membership is replaced; False when Cancel was chosen.
  bool ConfirmReplace() const;

  std::string userName_, localGroupName_, globalGroupName_;
  std::string initialPassword_;
  std::unique_ptr<TUserInfo> userInfo_;
  std::unique_ptr<TNTUserTerminalInfo> userTerminalInfo_;
  std::unique_ptr<TUserManList> globalGroups_, localGroups_, memberOfGlob_, memberOfLocal_, users_,
      localGroupMembers_, globalGroupMembers_;
};

}  // namespace winlayer
