#pragma once
// What the LAN Manager and LSA interfaces tell about one machine (TNTServerInfo): its platform,
// version, type and comment; its server settings; how many users are logged on; its account
// policy (TUserModals), audit policy (TAuditCategory), time of day (TTimeOfDayInfo) and drives.
// It joins the machine to a domain or takes it out, and asks for a shutdown or aborts one.
//
// Every value is fetched at its level on first read and kept until MachineName changes (the
// audit policy also after each write). A failed read raises ENTException at run time and asks
// again next time; while designing it gives zeros and empty texts once. Every write goes
// straight to the machine and raises on failure; the cache follows only a successful write.
// Names, comments and paths are refused over 255 characters, before anything is asked.
#include <memory>
#include <string>
#include <vector>

#include "Components/winlayer/NTCommon.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/security/Lsa.h"
#include "Platform/security/Sid.h"

namespace winlayer {

std::string AuditOptionToString(win::DWORD option);
std::string ServerRoleToString(win::DWORD role);
win::DWORD StringToServerRole(const std::string& name);
std::string PlatformIDToString(win::DWORD id);
win::DWORD StringToPlatformID(const std::string& name);
std::string ServerTypeToString(win::DWORD type);
win::DWORD StringToServerType(const std::string& name);

class TNTServerInfo;

// The account policy of the machine.
class TUserModals {
 public:
  explicit TUserModals(TNTServerInfo* owner) : owner_(owner) {}

  win::DWORD MinPasswordLen();
  void SetMinPasswordLen(win::DWORD v);
  win::LONG MaxPasswordAge();
  void SetMaxPasswordAge(win::LONG v);
  win::DWORD MinPasswordAge();
  void SetMinPasswordAge(win::DWORD v);
  win::LONG ForceLogOffTime();
  void SetForceLogOffTime(win::LONG v);
  win::DWORD PasswordHistoryLen();
  void SetPasswordHistoryLen(win::DWORD v);
  win::LONG LockoutDuration();
  void SetLockoutDuration(win::LONG v);
  win::DWORD LockoutThreshold();
  void SetLockoutThreshold(win::DWORD v);
  win::DWORD LockoutObservation();
  void SetLockoutObservation(win::DWORD v);
  std::string Primary();
  void SetPrimary(const std::string& v);
  win::DWORD Role();
  void SetRole(win::DWORD v);
  std::string SAM_Domain();
  std::string SAM_DomainSID_Str();
  // None when level 2 gave no valid SID.
  const win::Sid* SAM_DomainSID();

  void GetUserInfo0();
  void GetUserInfo1();
  void GetUserInfo2();
  void GetUserInfo3();
  void ClearUserInfo0();
  void ClearUserInfo1();
  void ClearUserInfo2();
  void ClearUserInfo3();
  void ClearUserModals();
  void SetUserModalsAtLevel(const void* buffer, win::DWORD level);
  void ChangeSAM_Domain(const std::string& domainName, const std::string& sidString);

 private:
  // Fetches a level's record when it was not fetched; false when it is unavailable (designing).
  template <typename T>
  bool Fetch(win::DWORD level, int& state, T& cache);

  TNTServerInfo* owner_;
  int state0_ = 0, state1_ = 0, state2_ = 0, state3_ = 0;
  win::USER_MODALS_INFO_0 info0_{};
  win::USER_MODALS_INFO_1 info1_{};
  win::USER_MODALS_INFO_3 info3_{};
  std::string samDomain_, samSidText_;
  std::unique_ptr<win::Sid> samSid_;
};

// The audit policy: one option (POLICY_AUDIT_EVENT_*) per category and the auditing mode.
class TAuditCategory {
 public:
  explicit TAuditCategory(TNTServerInfo* owner) : owner_(owner) {}

  // Category i, 0 to 8, in the order of the published properties below.
  win::DWORD Option(int category);
  void SetOption(int category, win::DWORD value);

  win::DWORD System() { return Option(0); }
  void SetSystem(win::DWORD v) { SetOption(0, v); }
  win::DWORD Logon() { return Option(1); }
  void SetLogon(win::DWORD v) { SetOption(1, v); }
  win::DWORD ObjectAccess() { return Option(2); }
  void SetObjectAccess(win::DWORD v) { SetOption(2, v); }
  win::DWORD PrivilegeUse() { return Option(3); }
  void SetPrivilegeUse(win::DWORD v) { SetOption(3, v); }
  win::DWORD DetailedTracking() { return Option(4); }
  void SetDetailedTracking(win::DWORD v) { SetOption(4, v); }
  win::DWORD PolicyChange() { return Option(5); }
  void SetPolicyChange(win::DWORD v) { SetOption(5, v); }
  win::DWORD AccountManagement() { return Option(6); }
  void SetAccountManagement(win::DWORD v) { SetOption(6, v); }
  win::DWORD DirectoryServiceAccess() { return Option(7); }
  void SetDirectoryServiceAccess(win::DWORD v) { SetOption(7, v); }
  win::DWORD AccountLogon() { return Option(8); }
  void SetAccountLogon(win::DWORD v) { SetOption(8, v); }

  bool AuditingMode();
  void SetAuditingMode(bool enabled);

  void GetAuditCategoryInfo();
  void ClearAuditCategoryInfo();
  void SetAuditCategoryInfo(const win::POLICY_AUDIT_EVENTS_INFO& buffer);
  std::unique_ptr<win::POLICY_AUDIT_EVENTS_INFO> PrepareWriteBuffer();
  void DestroyWriteBuffer(std::unique_ptr<win::POLICY_AUDIT_EVENTS_INFO> buffer) { buffer.reset(); }
  void BeginUpdate() { ++depth_; }
  int EndUpdate();
  void ApplyChanges();

 private:
  TNTServerInfo* owner_;
  win::DWORD options_[win::kAuditCategoryCount] = {};
  bool mode_ = false;
  int state_ = 0;
  int depth_ = 0;
  bool pending_ = false;
};

// What a shutdown asks for.
struct TShutdownOptions {
  std::string Message;
  win::DWORD TimeOut = 0;  // seconds
  bool ForceCloseApps = false;
  bool RebootAfterShutdown = false;
  win::DWORD Reason = 0;
};

// The machine's time of day (NetRemoteTOD).
class TTimeOfDayInfo {
 public:
  explicit TTimeOfDayInfo(TNTServerInfo* owner) : owner_(owner) {}

  win::DWORD SecondsElapsed() { return Get().tod_elapsedt; }
  win::DWORD TimeUP() { return Get().tod_msecs; }
  win::DWORD Hours() { return Get().tod_hours; }
  win::DWORD Minutes() { return Get().tod_mins; }
  win::DWORD Seconds() { return Get().tod_secs; }
  win::DWORD Hundredths() { return Get().tod_hunds; }
  win::LONG TimeZone() { return Get().tod_timezone; }
  win::DWORD TickCount() { return Get().tod_tinterval; }
  win::DWORD Day() { return Get().tod_day; }
  win::DWORD Month() { return Get().tod_month; }
  win::DWORD Year() { return Get().tod_year; }
  win::DWORD WeekDay() { return Get().tod_weekday; }
  // The machine's local date and time: the UTC time moved by the zone's full minutes.
  TDateTime DateTime();
  void SetDateTime(TDateTime) {}

  void Refresh();
  void ClearTimeOfDayInfo();
  // A negative hour brought into range.
  static int CheckHours(int hours) { return hours < 0 ? hours + 24 : hours; }

 private:
  const win::TIME_OF_DAY_INFO& Get();

  TNTServerInfo* owner_;
  win::TIME_OF_DAY_INFO info_{};
  int state_ = 0;
};

// The local date and time a TIME_OF_DAY_INFO names (its UTC fields moved by its zone).
TDateTime TimeOfDayToDateTime(const win::TIME_OF_DAY_INFO& info);

class TNTServerInfo : public TNTPersistent {
 public:
  explicit TNTServerInfo(TComponent* owner = nullptr);
  ~TNTServerInfo() override;

  void SetMachineName(const std::string& value) override;

  TUserModals& UserModals() { return *userModals_; }
  TAuditCategory& AuditCategory() { return *auditCategory_; }
  TShutdownOptions& ShutdownOptions() { return shutdownOptions_; }
  TTimeOfDayInfo& TimeOfDayInfo() { return *timeOfDay_; }

  std::string UserPath();
  void SetUserPath(const std::string& v);
  win::DWORD AnnounceInterval();
  void SetAnnounceInterval(win::DWORD v);
  win::DWORD AnnounceDelta();
  void SetAnnounceDelta(win::DWORD v);
  bool Hidden();
  void SetHidden(bool v);
  win::LONG DisconnectTime();
  void SetDisconnectTime(win::LONG v);
  win::LONG UsersAllowed();
  void SetUsersAllowed(win::LONG v);
  win::LONG PlatformID();
  std::string Comment();
  void SetComment(const std::string& v);
  win::LONG VersionMajor();
  win::LONG VersionMinor();
  win::DWORD ServerType();
  bool AuditEnabled() { return auditCategory_->AuditingMode(); }
  void SetAuditEnabled(bool v) { auditCategory_->SetAuditingMode(v); }
  win::DWORD LoggedOnUsers();
  const std::vector<std::string>& Disks();

  void JoinDomain(const std::string& domain, const std::string& account, const std::string& password,
                  win::DWORD options);
  void UnjoinDomain(const std::string& account, const std::string& password, win::DWORD options);
  void Shutdown();
  void AbortShutdown();

  // A system-allocated record (NetApiBufferFree releases it) or none.
  win::LPBYTE GetServerInfoAtLevel(win::DWORD level);
  void SetServerInfoAtLevel(const void* record, win::DWORD level);
  void GetServerInfo101();
  void GetServerInfo102();
  void GetWkstaInfo();
  void ClearServerInfo101();
  void ClearServerInfo102();
  void ClearwkstaInfo();
  void ClearServerInfo();

  // The server name the LAN Manager calls take, refused over 255 characters.
  std::string Server() const;

 private:
  // Writes one changed field of a fresh level-102 record.
  template <typename Change>
  void Write102(Change change);

  std::unique_ptr<TUserModals> userModals_;
  std::unique_ptr<TAuditCategory> auditCategory_;
  TShutdownOptions shutdownOptions_;
  std::unique_ptr<TTimeOfDayInfo> timeOfDay_;
  int state101_ = 0, state102_ = 0, stateWksta_ = 0;
  win::SERVER_INFO_101 info101_{};
  win::SERVER_INFO_102 info102_{};
  win::DWORD loggedOn_ = 0;
  std::vector<std::string> disks_;
};

}  // namespace winlayer
