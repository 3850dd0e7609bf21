// The user and group manager, the account record and its logon hours, over the late-bound
// LAN Manager calls.
#include "Components/winlayer/UserMan.h"

#include <chrono>
#include <stdexcept>

#include "Components/winlayer/DetectWinOS.h"
#include "Components/winlayer/LanManApi.h"
#include "Components/winlayer/NTException.h"
#include "Platform/core/Strings.h"
#include "Platform/ui/MessageBox.h"

namespace winlayer {

namespace {

using win::BYTE;
using win::DWORD;

using PNetUserAdd = decltype(&win::NetUserAdd);
using PNetUserDel = decltype(&win::NetUserDel);
using PNetUserSetInfo = decltype(&win::NetUserSetInfo);
using PNetUserChangePassword = decltype(&win::NetUserChangePassword);
using PNetNameAdd = decltype(&win::NetLocalGroupAdd);  // NetGroupAdd has the same shape
using PNetNameDel = decltype(&win::NetLocalGroupDel);  // NetGroupDel too
using PNetNameSetInfo = decltype(&win::NetLocalGroupSetInfo);
using PNetGroupUser = decltype(&win::NetGroupAddUser);
using PNetMembers = decltype(&win::NetLocalGroupAddMembers);  // and NetGroupSetUsers

constexpr win::DWORD kUserFlagBits[] = {0x0001, 0x0002, 0x0008, 0x0010, 0x0020, 0x0040, 0x10000};

[[noreturn]] void OutOfBounds(int index) {
  throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

TDateTime NowDateTime() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(seconds.count()) / 86400.0 + 25569.0;
}

bool Blank(const std::string& s) { return win::Trim(s).empty(); }

void Raise(win::NET_API_STATUS status) {
  if (status != win::NERR_Success) CreateNetApiException(status);
}

// A confirmation the designer is asked for; False when Cancel was chosen.
bool ConfirmAtDesignTime(bool designing, const std::string& text) {
  if (!designing) return true;
  return win::MessageBox(nullptr, text, "Design time warning", win::MB_ICONERROR | win::MB_OKCANCEL) != win::IDCANCEL;
}

}  // namespace

// --- Conversions ------------------------------------------------------------------------------

TUserFlags DWORDToTUserFlags(DWORD flags) {
  TUserFlags out = 0;
  for (unsigned i = 0; i < std::size(kUserFlagBits); ++i)
    if (flags & kUserFlagBits[i]) out |= 1u << i;
  return out;
}

DWORD TUserFlagsToDWORD(TUserFlags flags) {
  DWORD out = 0;
  for (unsigned i = 0; i < std::size(kUserFlagBits); ++i)
    if (flags & (1u << i)) out |= kUserFlagBits[i];
  return out;
}

TOperatorFlags DWORDToOperatorFlags(DWORD flags) { return flags & 0xF; }
DWORD OperatorFlagsToDWORD(TOperatorFlags flags) { return flags & 0xF; }

TUserPriv DWORDToPrivilege(DWORD priv) {
  switch (priv) {
    case 0: return USR_PRIV_GUEST;
    case 1: return USR_PRIV_USER;
    case 2: return USR_PRIV_ADMIN;
    default: return USR_PRIV_UNKNOWN;
  }
}

DWORD UserPrivToDWORD(TUserPriv priv) {
  switch (priv) {
    case USR_PRIV_GUEST: return 0;
    case USR_PRIV_USER: return 1;
    case USR_PRIV_ADMIN: return 2;
    default: return 0xFFFFFFFFu;
  }
}

std::string GetPrivilegeName(DWORD priv) {
  switch (priv) {
    case 0: return "Guest";
    case 1: return "User";
    case 2: return "Admin";
    default: return "Unknown";
  }
}

// --- Logon hours --------------------------------------------------------------------------------

bool TDayHours::Items(int hour) const {
  if (hour < 0 || hour > 23) OutOfBounds(hour);
  return (owner_->bits_[static_cast<std::size_t>(3 * day_ + hour / 8)] >> (hour % 8)) & 1;
}

void TDayHours::SetItems(int hour, bool allowed) {
  if (hour < 0 || hour > 23) OutOfBounds(hour);
  BYTE& b = owner_->bits_[static_cast<std::size_t>(3 * day_ + hour / 8)];
  BYTE const bit = static_cast<BYTE>(1u << (hour % 8));
  b = allowed ? static_cast<BYTE>(b | bit) : static_cast<BYTE>(b & ~bit);
  owner_->SaveLogonHours();
}

void TDayHours::Clear() {
  for (int i = 0; i < 3; ++i) owner_->bits_[static_cast<std::size_t>(3 * day_ + i)] = 0;
  owner_->SaveLogonHours();
}

void TDayHours::SetAll() {
  for (int i = 0; i < 3; ++i) owner_->bits_[static_cast<std::size_t>(3 * day_ + i)] = 0xFF;
  owner_->SaveLogonHours();
}

TLogonHours::TLogonHours(TUserInfo* owner) : owner_(owner) {
  for (int d = 0; d < 7; ++d) days_[static_cast<std::size_t>(d)] = std::make_unique<TDayHours>(this, d);
}

TDayHours& TLogonHours::GetDays(int index) {
  if (index < 0 || index > 6) OutOfBounds(index);
  return *days_[static_cast<std::size_t>(index)];
}

void TLogonHours::Clear() {
  for (auto& d : days_) d->Clear();
}

void TLogonHours::SetAll() {
  for (auto& d : days_) d->SetAll();
}

void TLogonHours::SetMask(const std::vector<BYTE>& mask) {
  bits_.fill(0);
  std::copy_n(mask.begin(), std::min<std::size_t>(mask.size(), bits_.size()), bits_.begin());
  SaveLogonHours();
}

void TLogonHours::SetHours(const std::vector<bool>& hours) {
  bits_.fill(0);
  for (std::size_t i = 0; i < hours.size() && i < 168; ++i)
    if (hours[i]) bits_[i / 8] = static_cast<BYTE>(bits_[i / 8] | (1u << (i % 8)));
  SaveLogonHours();
}

void TLogonHours::SaveLogonHours() {
  win::USER_INFO_1020 record;
  record.usri1020_units_per_week = win::UNITS_PER_WEEK;
  record.usri1020_logon_hours.assign(bits_.begin(), bits_.end());
  owner_->SetUserInformation(reinterpret_cast<const BYTE*>(&record), 1020);
}

// --- The account record -------------------------------------------------------------------------

TUserInfo::TUserInfo(TNTUserMan* owner) : owner_(owner), logonHours_(std::make_unique<TLogonHours>(this)) {}

std::string TUserInfo::Server() const { return owner_->Server(); }
std::string TUserInfo::User() const { return owner_->UserName(); }

void TUserInfo::Take11(const win::USER_INFO_11& r) {
  comment_ = r.usri11_comment;
  fullName_ = r.usri11_full_name;
  privilege_ = DWORDToPrivilege(r.usri11_priv);
  operatorRights_ = DWORDToOperatorFlags(r.usri11_auth_flags);
  passwordDate_ = NowDateTime() - r.usri11_password_age / 86400.0;
  homeDir_ = r.usri11_home_dir;
  lastLogon_ = GetDateTimeFrom1970(r.usri11_last_logon);
  lastLogOff_ = GetDateTimeFrom1970(r.usri11_last_logoff);
  badPasswordCount_ = static_cast<int>(r.usri11_bad_pw_count);
  logonCount_ = static_cast<int>(r.usri11_num_logons);
  logonServer_ = r.usri11_logon_server;
  countryCode_ = r.usri11_country_code;
  workstations_ = r.usri11_workstations;
  maxStorage_ = static_cast<int>(r.usri11_max_storage);
  codePage_ = r.usri11_code_page;
  // An account without logon hours is allowed every hour.
  logonHours_->bits_.fill(0xFF);
  if (r.usri11_logon_hours.size() == 21) std::copy_n(r.usri11_logon_hours.begin(), 21, logonHours_->bits_.begin());
}

void TUserInfo::Read10() {
  if (Blank(User())) return;
  lmapi::TNetBuffer buffer;
  try {
    if (lmapi::Call<lmapi::PNetGetInfo>("NetUserGetInfo", Server(), User(), 10, buffer.Out()) == win::NERR_Success &&
        buffer.As<win::USER_INFO_10>()) {
      comment_ = buffer.As<win::USER_INFO_10>()->usri10_comment;
      fullName_ = buffer.As<win::USER_INFO_10>()->usri10_full_name;
    }
  } catch (const ENTException&) {
  }
  read10_ = true;
}

void TUserInfo::Read11() {
  if (Blank(User())) return;
  lmapi::TNetBuffer buffer;
  try {
    if (lmapi::Call<lmapi::PNetGetInfo>("NetUserGetInfo", Server(), User(), 11, buffer.Out()) == win::NERR_Success &&
        buffer.As<win::USER_INFO_11>())
      Take11(*buffer.As<win::USER_INFO_11>());
  } catch (const ENTException&) {
  }
  read11_ = true;
}

void TUserInfo::Read3() {
  if (Blank(User())) return;
  ClearUserInformation();
  lmapi::TNetBuffer buffer;
  try {
    if (lmapi::Call<lmapi::PNetGetInfo>("NetUserGetInfo", Server(), User(), 3, buffer.Out()) == win::NERR_Success &&
        buffer.As<win::USER_INFO_3>()) {
      const auto& r = *buffer.As<win::USER_INFO_3>();
      Take11(win::UserInfo11Of(r));
      options_ = DWORDToTUserFlags(r.usri2_flags);
      scriptPath_ = r.usri2_script_path;
      accountExpires_ = r.usri2_acct_expires == win::TIMEQ_FOREVER ? -1 : GetDateTimeFrom1970(r.usri2_acct_expires);
      profile_ = r.usri3_profile;
      homeDirDrive_ = r.usri3_home_dir_drive;
      passwordExpired_ = r.usri3_password_expired != 0;
      userId_ = r.usri3_user_id;
      primaryGroupId_ = r.usri3_primary_group_id;
    }
  } catch (const ENTException&) {
  }
  read3_ = read10_ = read11_ = true;
}

void TUserInfo::Need(int level) {
  if (level == 10 && !read10_) Read10();
  if (level == 11 && !read11_) Read11();
  if (level == 3 && !read3_) Read3();
}

TDateTime TUserInfo::AccountExpires() {
  Need(3);
  return accountExpires_;
}
int TUserInfo::BadPasswordCount() {
  Need(11);
  return badPasswordCount_;
}
DWORD TUserInfo::CodePage() {
  Need(11);
  return codePage_;
}
std::string TUserInfo::Comment() {
  Need(10);
  return comment_;
}
DWORD TUserInfo::CountryCode() {
  Need(11);
  return countryCode_;
}
std::string TUserInfo::FullName() {
  Need(10);
  return fullName_;
}
std::string TUserInfo::HomeDir() {
  Need(11);
  return homeDir_;
}
std::string TUserInfo::HomeDirDrive() {
  Need(3);
  return homeDirDrive_;
}
TDateTime TUserInfo::LastLogOff() {
  Need(11);
  return lastLogOff_;
}
TDateTime TUserInfo::LastLogon() {
  Need(11);
  return lastLogon_;
}
int TUserInfo::LogonCount() {
  Need(11);
  return logonCount_;
}
TLogonHours& TUserInfo::LogonHours() {
  Need(11);
  return *logonHours_;
}
std::string TUserInfo::LogonServer() {
  Need(11);
  return logonServer_;
}
int TUserInfo::MaxStorage() {
  Need(11);
  return maxStorage_;
}
TOperatorFlags TUserInfo::OperatorRights() {
  Need(11);
  return operatorRights_;
}
TUserFlags TUserInfo::Options() {
  Need(3);
  return options_;
}
TDateTime TUserInfo::PasswordDate() {
  Need(11);
  return passwordDate_;
}
bool TUserInfo::PasswordExpired() {
  Need(3);
  return passwordExpired_;
}
TUserPriv TUserInfo::Privilege() {
  Need(11);
  return privilege_;
}
DWORD TUserInfo::PrimaryGroupID() {
  Need(3);
  return primaryGroupId_;
}
std::string TUserInfo::Profile() {
  Need(3);
  return profile_;
}
std::string TUserInfo::ScriptPath() {
  Need(3);
  return scriptPath_;
}
DWORD TUserInfo::UserID() {
  Need(3);
  return userId_;
}
std::string TUserInfo::Workstations() {
  Need(11);
  return workstations_;
}


std::string TUserInfo::Domain() {
  GetUserSID();
  return domain_;
}

std::optional<win::Sid> TUserInfo::GetUserSID() {
  if (!sid_ && !sidFailed_) {
    std::string domain;
    sid_ = AllocSID(owner_->GetMachineName(), User(), domain);
    if (sid_) {
      domain_ = domain;
    } else {
      sidFailed_ = true;
      domain_.clear();
    }
  }
  return sid_;
}

std::string TUserInfo::GetUserSIDStr() {
  auto sid = GetUserSID();
  std::string text;
  if (!sid || !ConvertSidToStringSid(*sid, text)) return {};
  return text;
}

void TUserInfo::Refresh() { read3_ = read10_ = read11_ = false; }

void TUserInfo::ClearUserInformation() {
  read3_ = read10_ = read11_ = false;
  comment_.clear(), fullName_.clear(), homeDir_.clear(), homeDirDrive_.clear(), logonServer_.clear();
  profile_.clear(), scriptPath_.clear(), workstations_.clear();
  options_ = 0;
  operatorRights_ = 0;
  privilege_ = USR_PRIV_UNKNOWN;
  passwordDate_ = lastLogon_ = lastLogOff_ = 0;
  accountExpires_ = -1;
  maxStorage_ = -1;
  badPasswordCount_ = -1;
  logonCount_ = 0;
  countryCode_ = userId_ = primaryGroupId_ = 0;
  passwordExpired_ = false;
  sid_.reset();
  sidFailed_ = false;
  domain_.clear();
}

bool TUserInfo::SetUserInformation(const BYTE* buffer, DWORD level) {
  if (Blank(User())) return false;
  DWORD parm = 0;
  Raise(lmapi::Call<PNetUserSetInfo>("NetUserSetInfo", Server(), User(), level, buffer, &parm));
  if (parm != 0) throw ENTException(GetLastErrorString(parm), parm);
  return true;
}

void TUserInfo::SetTextField(DWORD level, std::string& cached, const std::string& value) {
  if (value == cached) return;
  win::USER_INFO_TEXT record{value};
  if (SetUserInformation(reinterpret_cast<const BYTE*>(&record), level)) cached = value;
}

void TUserInfo::SetNumberField(DWORD level, DWORD& cached, DWORD value) {
  if (value == cached) return;
  win::USER_INFO_NUMBER record{value};
  if (SetUserInformation(reinterpret_cast<const BYTE*>(&record), level)) cached = value;
}

void TUserInfo::SetComment(const std::string& v) { SetTextField(1007, comment_, v); }
void TUserInfo::SetFullName(const std::string& v) { SetTextField(1011, fullName_, v); }
void TUserInfo::SetHomeDir(const std::string& v) { SetTextField(1006, homeDir_, v); }
void TUserInfo::SetHomeDirDrive(const std::string& v) { SetTextField(1053, homeDirDrive_, v); }
void TUserInfo::SetProfile(const std::string& v) { SetTextField(1052, profile_, v); }
void TUserInfo::SetScriptPath(const std::string& v) { SetTextField(1009, scriptPath_, v); }
void TUserInfo::SetWorkstations(const std::string& v) { SetTextField(1014, workstations_, v); }
void TUserInfo::SetCodePage(DWORD v) { SetNumberField(1025, codePage_, v); }
void TUserInfo::SetCountryCode(DWORD v) { SetNumberField(1024, countryCode_, v); }
void TUserInfo::SetPrimaryGroupID(DWORD v) { SetNumberField(1051, primaryGroupId_, v); }

void TUserInfo::SetOptions(TUserFlags value) {
  if (value == options_) return;
  // Only the seven mapped bits are sent.
  win::USER_INFO_NUMBER record{TUserFlagsToDWORD(value)};
  if (SetUserInformation(reinterpret_cast<const BYTE*>(&record), 1008)) options_ = value;
}

void TUserInfo::SetAccountExpires(TDateTime value) {
  if (value == accountExpires_) return;
  win::USER_INFO_NUMBER record{value == -1 ? win::TIMEQ_FOREVER : GetSecondsFrom1970(value)};
  if (SetUserInformation(reinterpret_cast<const BYTE*>(&record), 1017)) accountExpires_ = value;
}

void TUserInfo::SetPassword(const std::string& value) {
  if (!ConfirmAtDesignTime(owner_->IsDesigning(), "Are you sure to change password ?")) return;
  win::USER_INFO_TEXT record{value};
  SetUserInformation(reinterpret_cast<const BYTE*>(&record), 1003);
  // The copy made for the call is wiped; the object keeps no password.
  std::fill(record.value.begin(), record.value.end(), '\0');
}

void TUserInfo::SetPasswordExpired(bool value) {
  lmapi::TNetBuffer buffer;
  Raise(lmapi::Call<lmapi::PNetGetInfo>("NetUserGetInfo", Server(), User(), 3, buffer.Out()));
  win::USER_INFO_3 record = *buffer.As<win::USER_INFO_3>();
  buffer.Release();
  record.usri3_password_expired = value ? 1 : 0;
  DWORD parm = 0;
  win::NET_API_STATUS status =
      lmapi::Call<PNetUserSetInfo>("NetUserSetInfo", Server(), User(), 3, reinterpret_cast<const BYTE*>(&record), &parm);
  if (parm != 0) throw ENTException(GetLastErrorString(parm), parm);
  Raise(status);
  passwordExpired_ = value;
}

// --- The manager's lists ------------------------------------------------------------------------

TUserManList::TUserManList(TNTUserMan* owner, Kind kind) : TApiList(owner), man_(owner), kind_(kind) {}

int TUserManList::Add(const std::string& s) {
  if (Filling) return TApiList::Add(s);
  const std::string server = man_->Server();
  switch (kind_) {
    case Users:
      if (man_->initialPassword_.empty())
        throw ENTException("The initial password for new accounts is empty.", kRefusalCode);
      man_->AddUser(s, man_->initialPassword_);
      break;
    case GlobalGroups: {
      win::GROUP_INFO_0 record{s};
      Raise(lmapi::Call<PNetNameAdd>("NetGroupAdd", server, 0, reinterpret_cast<const BYTE*>(&record), nullptr));
      break;
    }
    case LocalGroups: {
      win::LOCALGROUP_INFO_0 record{s};
      Raise(lmapi::Call<PNetNameAdd>("NetLocalGroupAdd", server, 0, reinterpret_cast<const BYTE*>(&record), nullptr));
      break;
    }
    case GlobalGroupMembers:
      Raise(lmapi::Call<PNetGroupUser>("NetGroupAddUser", server, man_->globalGroupName_, s));
      break;
    case LocalGroupMembers: {
      win::LOCALGROUP_MEMBERS_INFO_3 record{s};
      Raise(lmapi::Call<PNetMembers>("NetLocalGroupAddMembers", server, man_->localGroupName_, 3,
                              reinterpret_cast<const BYTE*>(&record), 1));
      break;
    }
    case MemberOfGlob:
      Raise(lmapi::Call<PNetGroupUser>("NetGroupAddUser", server, s, man_->userName_));
      break;
    case MemberOfLocal: {
      auto sid = man_->UserInfo().GetUserSID();
      if (!sid) RaiseLastFailure();
      win::LOCALGROUP_MEMBERS_INFO_0 record{*sid};
      Raise(lmapi::Call<PNetMembers>("NetLocalGroupAddMembers", server, s, 0, reinterpret_cast<const BYTE*>(&record), 1));
      break;
    }
  }
  return TApiList::Add(s);
}

void TUserManList::Delete(int index) {
  if (Filling) {
    if (index < 0 || index >= Count()) OutOfBounds(index);
    TApiList::Delete(index);
    return;
  }
  // The name comes from a fresh read, which this list keeps: the difference walk's indexes stay
  // in step with the system.
  switch (kind_) {
    case Users: man_->Users(); break;
    case GlobalGroups: man_->GlobalGroups(); break;
    case LocalGroups: man_->LocalGroups(); break;
    case GlobalGroupMembers: man_->GlobalGroupMembers(); break;
    case LocalGroupMembers: man_->LocalGroupMembers(); break;
    case MemberOfGlob: man_->MemberOfGlob(); break;
    case MemberOfLocal: man_->MemberOfLocal(); break;
  }
  if (index < 0 || index >= Count()) OutOfBounds(index);
  const std::string name = (*this)[index];
  const std::string server = man_->Server();
  switch (kind_) {
    case Users: man_->DeleteUser(name); break;
    case GlobalGroups: man_->DeleteGlobalGroup(name); break;
    case LocalGroups: man_->DeleteLocalGroup(name); break;
    case GlobalGroupMembers:
      Raise(lmapi::Call<PNetGroupUser>("NetGroupDelUser", server, man_->globalGroupName_, name));
      break;
    case LocalGroupMembers: {
      win::LOCALGROUP_MEMBERS_INFO_3 record{name};
      Raise(lmapi::Call<PNetMembers>("NetLocalGroupDelMembers", server, man_->localGroupName_, 3,
                              reinterpret_cast<const BYTE*>(&record), 1));
      break;
    }
    case MemberOfGlob: Raise(lmapi::Call<PNetGroupUser>("NetGroupDelUser", server, name, man_->userName_)); break;
    case MemberOfLocal: {
      auto sid = man_->UserInfo().GetUserSID();
      if (!sid) RaiseLastFailure();
      win::LOCALGROUP_MEMBERS_INFO_0 record{*sid};
      Raise(lmapi::Call<PNetMembers>("NetLocalGroupDelMembers", server, name, 0, reinterpret_cast<const BYTE*>(&record), 1));
      break;
    }
  }
}

void TUserManList::ClearList() {
  Clear();
  if (Filling) return;
  if (kind_ == GlobalGroupMembers) TNTUserMan::SetGlobalGroupMembers(man_->Server(), man_->globalGroupName_, {});
  if (kind_ == LocalGroupMembers) TNTUserMan::SetLocalGroupMembers(man_->Server(), man_->localGroupName_, {});
}

void TUserManList::Assign(const std::vector<std::string>& source) {
  switch (kind_) {
    case Users: man_->SetUsers(source); break;
    case GlobalGroups: man_->SetGlobalGroups(source); break;
    case LocalGroups: man_->SetLocalGroups(source); break;
    case MemberOfGlob: man_->SetMemberOfGlob(source); break;
    case MemberOfLocal: man_->SetMemberOfLocal(source); break;
    case GlobalGroupMembers: TNTUserMan::SetGlobalGroupMembers(man_->Server(), man_->globalGroupName_, source); break;
    case LocalGroupMembers: TNTUserMan::SetLocalGroupMembers(man_->Server(), man_->localGroupName_, source); break;
  }
  man_->Refill(*this, source);
}

// --- The manager ----------------------------------------------------------------------------------

TNTUserMan::TNTUserMan(TComponent* owner)
    : TNTPersistent(owner),
      userInfo_(std::make_unique<TUserInfo>(this)),
      userTerminalInfo_(std::make_unique<TNTUserTerminalInfo>(this, [this] { return userName_; })),
      globalGroups_(std::make_unique<TUserManList>(this, TUserManList::GlobalGroups)),
      localGroups_(std::make_unique<TUserManList>(this, TUserManList::LocalGroups)),
      memberOfGlob_(std::make_unique<TUserManList>(this, TUserManList::MemberOfGlob)),
      memberOfLocal_(std::make_unique<TUserManList>(this, TUserManList::MemberOfLocal)),
      users_(std::make_unique<TUserManList>(this, TUserManList::Users)),
      localGroupMembers_(std::make_unique<TUserManList>(this, TUserManList::LocalGroupMembers)),
      globalGroupMembers_(std::make_unique<TUserManList>(this, TUserManList::GlobalGroupMembers)) {}

TNTUserMan::~TNTUserMan() { std::fill(initialPassword_.begin(), initialPassword_.end(), '\0'); }

void TNTUserMan::SetInitialPassword(const std::string& password) {
  std::fill(initialPassword_.begin(), initialPassword_.end(), '\0');
  initialPassword_ = password;
}

void TNTUserMan::SetMachineName(const std::string& value) {
  if (value == machineName_) return;
  TNTPersistent::SetMachineName(value);
  if (IsLoading()) return;
  userName_.clear();
  localGroupName_.clear();
  globalGroupName_.clear();
  userInfo_->ClearUserInformation();
  userTerminalInfo_->Clear();
}

void TNTUserMan::SetUserName(const std::string& value) {
  if (value == userName_) return;
  userName_ = value;
  if (Blank(value) || !IsLoading()) {
    userInfo_->ClearUserInformation();
    userTerminalInfo_->Clear();
  }
}

void TNTUserMan::SetLocalGroupName(const std::string& value) {
  if (value != localGroupName_) localGroupName_ = value;
}

void TNTUserMan::SetGlobalGroupName(const std::string& value) {
  if (value != globalGroupName_) globalGroupName_ = value;
}

bool TNTUserMan::IsEmptyUserName() const { return Blank(userName_); }

void TNTUserMan::Refill(TUserManList& list, const std::vector<std::string>& values) {
  list.Filling = true;
  list.Clear();
  for (const auto& v : values) list.Add(v);
  list.Filling = false;
}

TUserManList& TNTUserMan::GlobalGroups() {
  Refill(*globalGroups_, GetGlobalGroups(Server()));
  return *globalGroups_;
}

TUserManList& TNTUserMan::LocalGroups() {
  if (IsWindowsNt()) Refill(*localGroups_, TNTPersistent::GetLocalGroups(Server()));
  return *localGroups_;
}

TUserManList& TNTUserMan::Users() {
  Refill(*users_, GetUsers(Server(), 1u << FLT_NORMAL_ACCOUNT));
  return *users_;
}

TUserManList& TNTUserMan::GlobalGroupMembers() {
  Refill(*globalGroupMembers_, GetGlobalGroupMembers(Server(), globalGroupName_));
  return *globalGroupMembers_;
}

TUserManList& TNTUserMan::LocalGroupMembers() {
  if (IsWindowsNt()) Refill(*localGroupMembers_, GetLocalGroupMembers(Server(), localGroupName_, lgmAll));
  return *localGroupMembers_;
}

std::vector<std::string> TNTUserMan::ReadMemberOf(bool local) {
  std::vector<std::string> names;
  DWORD total = 0;
  // The calls have no resume handle: each asks for everything, and a bounded number of rounds
  // stops a server that never reaches its own total.
  for (int round = 0; round < 64; ++round) {
    lmapi::TNetBuffer buffer;
    DWORD read = 0, thisTotal = 0;
    win::NET_API_STATUS status =
        local ? lmapi::Call<lmapi::PNetUserGetLocalGroups>("NetUserGetLocalGroups", Server(), userName_, 0, 0, buffer.Out(),
                                                    32768, &read, &thisTotal)
              : lmapi::Call<lmapi::PNetUserGroups>("NetUserGetGroups", Server(), userName_, 0, buffer.Out(), 32768, &read,
                                            &thisTotal);
    if (status != win::NERR_Success && status != win::ERROR_MORE_DATA && status != win::ERROR_HANDLE_EOF) {
      NetApiFailure(status);
      break;
    }
    if (round == 0) total = thisTotal;
    for (DWORD i = 0; i < read; ++i)
      names.push_back(local ? buffer.As<win::LOCALGROUP_USERS_INFO_0>()[i].lgrui0_name
                            : buffer.As<win::GROUP_USERS_INFO_0>()[i].grui0_name);
    if (names.size() >= total || read == 0 || status != win::ERROR_MORE_DATA) break;
  }
  return names;
}

TUserManList& TNTUserMan::MemberOfGlob() {
  if (IsEmptyUserName()) {
    userInfo_->ClearUserInformation();
    return *memberOfGlob_;
  }
  Refill(*memberOfGlob_, ReadMemberOf(false));
  return *memberOfGlob_;
}

TUserManList& TNTUserMan::MemberOfLocal() {
  if (IsEmptyUserName()) {
    userInfo_->ClearUserInformation();
    return *memberOfLocal_;
  }
  if (IsWindowsNt()) Refill(*memberOfLocal_, ReadMemberOf(true));
  return *memberOfLocal_;
}

void TNTUserMan::ApplyDifference(TUserManList& list, const std::vector<std::string>& newValues) {
  std::vector<std::string> current = list.Strings();
  SetStringsValue(current, newValues, list);
}

void TNTUserMan::SetGlobalGroups(const std::vector<std::string>& v) { ApplyDifference(GlobalGroups(), v); }
void TNTUserMan::SetLocalGroups(const std::vector<std::string>& v) {
  if (IsWindowsNt()) ApplyDifference(LocalGroups(), v);
}
void TNTUserMan::SetMemberOfGlob(const std::vector<std::string>& v) { ApplyDifference(MemberOfGlob(), v); }
void TNTUserMan::SetMemberOfLocal(const std::vector<std::string>& v) {
  if (IsWindowsNt()) ApplyDifference(MemberOfLocal(), v);
}
void TNTUserMan::SetUsers(const std::vector<std::string>& v) { ApplyDifference(Users(), v); }

bool TNTUserMan::ConfirmReplace() const { return ConfirmAtDesignTime(IsDesigning(), "Are you sure to replace membership ?"); }

void TNTUserMan::SetGlobalGroupMembersValue(const std::vector<std::string>& v) {
  if (!ConfirmReplace()) return;
  SetGlobalGroupMembers(Server(), globalGroupName_, v);
}

void TNTUserMan::SetLocalGroupMembersValue(const std::vector<std::string>& v) {
  if (!IsWindowsNt() || !ConfirmReplace()) return;
  SetLocalGroupMembers(Server(), localGroupName_, v);
}

void TNTUserMan::SetGlobalGroupMembers(const std::string& machine, const std::string& group,
                                       const std::vector<std::string>& members) {
  std::vector<win::GROUP_USERS_INFO_0> records;
  for (const auto& m : members) records.push_back({m});
  win::NET_API_STATUS status =
      lmapi::Call<PNetMembers>("NetGroupSetUsers", machine, group, 0,
                        records.empty() ? nullptr : reinterpret_cast<const BYTE*>(records.data()),
                        static_cast<DWORD>(records.size()));
  if (status != win::ERROR_MORE_DATA) Raise(status);
}

void TNTUserMan::SetLocalGroupMembers(const std::string& machine, const std::string& group,
                                      const std::vector<std::string>& members) {
  std::vector<win::LOCALGROUP_MEMBERS_INFO_3> records;
  for (const auto& m : members) records.push_back({m});
  win::NET_API_STATUS status =
      lmapi::Call<PNetMembers>("NetLocalGroupSetMembers", machine, group, 3,
                        records.empty() ? nullptr : reinterpret_cast<const BYTE*>(records.data()),
                        static_cast<DWORD>(records.size()));
  if (status != win::ERROR_MORE_DATA) Raise(status);
}

std::string TNTUserMan::GlobalGroupComment() {
  lmapi::TNetBuffer buffer;
  win::NET_API_STATUS status = lmapi::Call<lmapi::PNetGetInfo>("NetGroupGetInfo", Server(), globalGroupName_, 1, buffer.Out());
  if (status != win::NERR_Success) {
    NetApiFailure(status);
    return {};
  }
  return buffer.As<win::GROUP_INFO_1>()->grpi1_comment;
}

void TNTUserMan::SetGlobalGroupComment(const std::string& value) {
  win::GROUP_INFO_1002 record{value};
  Raise(lmapi::Call<PNetNameSetInfo>("NetGroupSetInfo", Server(), globalGroupName_, 1002,
                              reinterpret_cast<const BYTE*>(&record), nullptr));
}

std::string TNTUserMan::LocalGroupComment() {
  if (!IsWindowsNt()) return {};
  lmapi::TNetBuffer buffer;
  win::NET_API_STATUS status =
      lmapi::Call<lmapi::PNetGetInfo>("NetLocalGroupGetInfo", Server(), localGroupName_, 1, buffer.Out());
  if (status != win::NERR_Success) {
    NetApiFailure(status);
    return {};
  }
  return buffer.As<win::LOCALGROUP_INFO_1>()->lgrpi1_comment;
}

void TNTUserMan::SetLocalGroupComment(const std::string& value) {
  if (!IsWindowsNt()) return;
  win::LOCALGROUP_INFO_1002 record{value};
  Raise(lmapi::Call<PNetNameSetInfo>("NetLocalGroupSetInfo", Server(), localGroupName_, 1002,
                              reinterpret_cast<const BYTE*>(&record), nullptr));
}

DWORD TNTUserMan::GlobalGroupId() {
  if (Blank(globalGroupName_)) return 0;
  lmapi::TNetBuffer buffer;
  win::NET_API_STATUS status = lmapi::Call<lmapi::PNetGetInfo>("NetGroupGetInfo", Server(), globalGroupName_, 2, buffer.Out());
  if (status != win::NERR_Success) {
    NetApiFailure(status);
    return 0;
  }
  return buffer.As<win::GROUP_INFO_2>()->grpi2_group_id;
}

void TNTUserMan::AddUser(const std::string& userName, const std::string& password) {
  win::USER_INFO_1 record{userName, password, 0, win::USER_PRIV_USER, "", userName,
                          TUserFlagsToDWORD((1u << F_SCRIPT) | (1u << F_DONT_EXPIRE_PASSWD)), "\\"};
  win::NET_API_STATUS status =
      lmapi::Call<PNetUserAdd>("NetUserAdd", Server(), 1, reinterpret_cast<const BYTE*>(&record), nullptr);
  std::fill(record.usri1_password.begin(), record.usri1_password.end(), '\0');
  Raise(status);
}

void TNTUserMan::DeleteUser(const std::string& name) { Raise(lmapi::Call<PNetUserDel>("NetUserDel", Server(), name)); }
void TNTUserMan::DeleteLocalGroup(const std::string& name) {
  Raise(lmapi::Call<PNetNameDel>("NetLocalGroupDel", Server(), name));
}
void TNTUserMan::DeleteGlobalGroup(const std::string& name) { Raise(lmapi::Call<PNetNameDel>("NetGroupDel", Server(), name)); }

void TNTUserMan::ChangeUserName(const std::string& newName) {
  win::USER_INFO_0 record{newName};
  if (userInfo_->SetUserInformation(reinterpret_cast<const BYTE*>(&record), 0)) SetUserName(newName);
}

void TNTUserMan::ChangePassword(const std::string& domain, const std::string& userName, const std::string& oldPassword,
                                const std::string& newPassword) {
  Raise(lmapi::Call<PNetUserChangePassword>("NetUserChangePassword", domain, userName, oldPassword, newPassword));
}

}  // namespace winlayer
