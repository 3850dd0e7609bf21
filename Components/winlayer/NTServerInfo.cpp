#include "Components/winlayer/NTServerInfo.h"

#include <chrono>
#include <cmath>

#include "Components/winlayer/AdvApi32.h"
#include "Components/winlayer/DetectWinOS.h"
#include "Components/winlayer/LanManApi.h"
#include "Components/winlayer/LsaApi.h"
#include "Components/winlayer/NTException.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace winlayer {

namespace {

using lmapi::TNetBuffer;
using win::DWORD;

// The longest name, comment or path the LAN Manager calls take (a 512-byte UTF-16 buffer).
constexpr std::size_t kMaxText = 255;

void CheckText(const std::string& text) {
  if (win::Utf8ToUtf16(text).size() > kMaxText)
    RaiseException(GetLastErrorString(win::ERROR_INVALID_PARAMETER), win::ERROR_INVALID_PARAMETER);
}

// The lazy-read rule: a group not fetched is fetched by `call`, which answers its status. A
// failure raises at run time (the group stays not fetched) and while designing clears the group
// and marks it failed, so it is not asked for again.
template <typename Call, typename Clear>
void Lazy(const TNTPersistent& c, int& state, Call call, Clear clear, bool lsa = false) {
  if (state != 0) return;
  DWORD const status = call();
  if (status == 0) {
    state = 1;
    return;
  }
  if (c.IsRunTime()) {
    if (lsa) CreateLsaApiException(status);
    CreateNetApiException(status);
  }
  clear();
  state = -1;
}

template <typename T>
DWORD GetInfo(const char* name, const std::string& server, DWORD level, T* out) {
  TNetBuffer buf;
  DWORD status = lmapi::Call<win::NET_API_STATUS (*)(std::string_view, DWORD, win::LPBYTE*)>(name, server, level,
                                                                                              buf.Out());
  if (status == 0 && buf.As<T>()) *out = *buf.As<T>();
  else if (status == 0) status = win::ERROR_INVALID_DATA;
  return status;
}

void SetModals(const std::string& server, DWORD level, const void* buffer) {
  DWORD parmErr = 0;
  CreateNetApiException(lmapi::Call<decltype(&win::NetUserModalsSet)>(
      "NetUserModalsSet", server, level, static_cast<const win::BYTE*>(buffer), &parmErr));
}

// Days from 1 January 1970 of a civil date (proleptic Gregorian).
long DaysFromCivil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

constexpr double kDaysFrom1899To1970 = 25569.0;

}  // namespace

// --- Names of the constants ---------------------------------------------------------------------

std::string AuditOptionToString(DWORD option) {
  switch (option) {
    case 0: return "POLICY_AUDIT_EVENT_UNCHANGED";
    case 1: return "POLICY_AUDIT_EVENT_SUCCESS";
    case 2: return "POLICY_AUDIT_EVENT_FAILURE";
    case 4: return "POLICY_AUDIT_EVENT_NONE";
    default: return std::to_string(option);
  }
}

namespace {
const char* const kRoles[] = {"UAS_ROLE_STANDALONE", "UAS_ROLE_MEMBER", "UAS_ROLE_BACKUP", "UAS_ROLE_PRIMARY"};
struct Named {
  DWORD value;
  const char* name;
};
const Named kPlatforms[] = {{300, "PLATFORM_ID_DOS"}, {400, "PLATFORM_ID_OS2"}, {500, "PLATFORM_ID_NT"},
                            {600, "PLATFORM_ID_OSF"}, {700, "PLATFORM_ID_VMS"}};
// Bit i of the server-type mask; bits 26 and 27 have no name.
const char* const kServerTypes[32] = {
    "SV_TYPE_WORKSTATION",     "SV_TYPE_SERVER",         "SV_TYPE_SQLSERVER",       "SV_TYPE_DOMAIN_CTRL",
    "SV_TYPE_DOMAIN_BAKCTRL",  "SV_TYPE_TIME_SOURCE",    "SV_TYPE_AFP",             "SV_TYPE_NOVELL",
    "SV_TYPE_DOMAIN_MEMBER",   "SV_TYPE_PRINTQ_SERVER",  "SV_TYPE_DIALIN_SERVER",   "SV_TYPE_SERVER_UNIX",
    "SV_TYPE_NT",              "SV_TYPE_WFW",            "SV_TYPE_SERVER_MFPN",     "SV_TYPE_SERVER_NT",
    "SV_TYPE_POTENTIAL_BROWSER", "SV_TYPE_BACKUP_BROWSER", "SV_TYPE_MASTER_BROWSER", "SV_TYPE_DOMAIN_MASTER",
    "SV_TYPE_SERVER_OSF",      "SV_TYPE_SERVER_VMS",     "SV_TYPE_WINDOWS",         "SV_TYPE_DFS",
    "SV_TYPE_CLUSTER_NT",      "SV_TYPE_TERMINALSERVER", nullptr,                   nullptr,
    "SV_TYPE_DCE",             "SV_TYPE_ALTERNATE_XPORT", "SV_TYPE_LOCAL_LIST_ONLY", "SV_TYPE_DOMAIN_ENUM"};
}  // namespace

std::string ServerRoleToString(DWORD role) { return role < 4 ? kRoles[role] : std::to_string(role); }

DWORD StringToServerRole(const std::string& name) {
  for (DWORD i = 0; i < 4; ++i)
    if (name == kRoles[i]) return i;
  return 0;
}

std::string PlatformIDToString(DWORD id) {
  for (const Named& p : kPlatforms)
    if (p.value == id) return p.name;
  return "Unknown";
}

DWORD StringToPlatformID(const std::string& name) {
  for (const Named& p : kPlatforms)
    if (name == p.name) return p.value;
  return 0;
}

std::string ServerTypeToString(DWORD type) {
  if (type == 0xFFFFFFFFu) return "SV_TYPE_ALL";
  for (int i = 0; i < 32; ++i)
    if (type == (1u << i) && kServerTypes[i]) return kServerTypes[i];
  return "Unknown";
}

DWORD StringToServerType(const std::string& name) {
  if (name == "SV_TYPE_ALL") return 0xFFFFFFFFu;
  if (name == "SV_TYPE_XENIX_SERVER") return 0x800;
  for (int i = 0; i < 32; ++i)
    if (kServerTypes[i] && name == kServerTypes[i]) return 1u << i;
  return 0;
}

// --- TUserModals ----------------------------------------------------------------------------------

template <typename T>
bool TUserModals::Fetch(DWORD level, int& state, T& cache) {
  Lazy(
      *owner_, state, [&] { return GetInfo("NetUserModalsGet", owner_->Server(), level, &cache); },
      [&] { cache = T{}; });
  return state == 1;
}

void TUserModals::GetUserInfo0() {
  if (!Fetch(0, state0_, info0_) && state0_ == -1) info0_.usrmod0_force_logoff = 0;
}
void TUserModals::GetUserInfo1() { Fetch(1, state1_, info1_); }
void TUserModals::GetUserInfo3() { Fetch(3, state3_, info3_); }

void TUserModals::GetUserInfo2() {
  Lazy(
      *owner_, state2_,
      [&]() -> DWORD {
        win::USER_MODALS_INFO_2 info;
        if (DWORD status = GetInfo("NetUserModalsGet", owner_->Server(), 2, &info)) return status;
        samDomain_ = info.usrmod2_domain_name;
        samSid_.reset();
        samSidText_.clear();
        // Only a valid SID is copied; without one the level is not held.
        if (!win::IsValidSid(info.usrmod2_domain_id)) return win::ERROR_INVALID_SID;
        samSid_ = std::make_unique<win::Sid>(info.usrmod2_domain_id);
        if (!ConvertSidToStringSid(*samSid_, samSidText_)) samSidText_.clear();
        return 0;
      },
      [&] { ClearUserInfo2(); });
}

void TUserModals::ClearUserInfo0() {
  state0_ = 0;
  info0_ = {};
  info0_.usrmod0_force_logoff = 0;  // the record's own default is "never"
}
void TUserModals::ClearUserInfo1() {
  state1_ = 0;
  info1_ = {};
}
void TUserModals::ClearUserInfo2() {
  state2_ = 0;
  samSid_.reset();
  samDomain_.clear();
  samSidText_.clear();
}
void TUserModals::ClearUserInfo3() {
  state3_ = 0;
  info3_ = {};
}
void TUserModals::ClearUserModals() {
  ClearUserInfo0();
  ClearUserInfo1();
  ClearUserInfo2();
  ClearUserInfo3();
}

DWORD TUserModals::MinPasswordLen() {
  GetUserInfo0();
  return info0_.usrmod0_min_passwd_len;
}
win::LONG TUserModals::MaxPasswordAge() {
  GetUserInfo0();
  return static_cast<win::LONG>(info0_.usrmod0_max_passwd_age);
}
DWORD TUserModals::MinPasswordAge() {
  GetUserInfo0();
  return info0_.usrmod0_min_passwd_age;
}
win::LONG TUserModals::ForceLogOffTime() {
  GetUserInfo0();
  return static_cast<win::LONG>(info0_.usrmod0_force_logoff);
}
DWORD TUserModals::PasswordHistoryLen() {
  GetUserInfo0();
  return info0_.usrmod0_password_hist_len;
}
win::LONG TUserModals::LockoutDuration() {
  GetUserInfo3();
  return static_cast<win::LONG>(info3_.usrmod3_lockout_duration);
}
DWORD TUserModals::LockoutThreshold() {
  GetUserInfo3();
  return info3_.usrmod3_lockout_threshold;
}
DWORD TUserModals::LockoutObservation() {
  GetUserInfo3();
  return info3_.usrmod3_lockout_observation_window;
}
std::string TUserModals::Primary() {
  GetUserInfo1();
  return info1_.usrmod1_primary;
}
DWORD TUserModals::Role() {
  GetUserInfo1();
  return info1_.usrmod1_role;
}
std::string TUserModals::SAM_Domain() {
  GetUserInfo2();
  return samDomain_;
}
std::string TUserModals::SAM_DomainSID_Str() {
  GetUserInfo2();
  return samSidText_;
}
const win::Sid* TUserModals::SAM_DomainSID() {
  GetUserInfo2();
  return samSid_.get();
}

void TUserModals::SetUserModalsAtLevel(const void* buffer, DWORD level) { SetModals(owner_->Server(), level, buffer); }

void TUserModals::SetMinPasswordLen(DWORD v) {
  win::USER_MODALS_INFO_1001 r{v};
  SetUserModalsAtLevel(&r, 1001);
  if (state0_ == 1) info0_.usrmod0_min_passwd_len = v;
}
void TUserModals::SetMaxPasswordAge(win::LONG v) {
  win::USER_MODALS_INFO_1002 r{static_cast<DWORD>(v)};
  SetUserModalsAtLevel(&r, 1002);
  if (state0_ == 1) info0_.usrmod0_max_passwd_age = static_cast<DWORD>(v);
}
void TUserModals::SetMinPasswordAge(DWORD v) {
  win::USER_MODALS_INFO_1003 r{v};
  SetUserModalsAtLevel(&r, 1003);
  if (state0_ == 1) info0_.usrmod0_min_passwd_age = v;
}
void TUserModals::SetForceLogOffTime(win::LONG v) {
  win::USER_MODALS_INFO_1004 r{static_cast<DWORD>(v)};
  SetUserModalsAtLevel(&r, 1004);
  if (state0_ == 1) info0_.usrmod0_force_logoff = static_cast<DWORD>(v);
}
void TUserModals::SetPasswordHistoryLen(DWORD v) {
  win::USER_MODALS_INFO_1005 r{v};
  SetUserModalsAtLevel(&r, 1005);
  if (state0_ == 1) info0_.usrmod0_password_hist_len = v;
}
void TUserModals::SetPrimary(const std::string& v) {
  CheckText(v);
  win::USER_MODALS_INFO_1 r{Role(), v};
  SetUserModalsAtLevel(&r, 1);
  if (state1_ == 1) info1_.usrmod1_primary = v;
}
void TUserModals::SetRole(DWORD v) {
  win::USER_MODALS_INFO_1 r{v, Primary()};
  SetUserModalsAtLevel(&r, 1);
  if (state1_ == 1) info1_.usrmod1_role = v;
}
void TUserModals::SetLockoutDuration(win::LONG v) {
  win::USER_MODALS_INFO_3 r{static_cast<DWORD>(v), LockoutObservation(), LockoutThreshold()};
  SetUserModalsAtLevel(&r, 3);
  if (state3_ == 1) info3_ = r;
}
void TUserModals::SetLockoutObservation(DWORD v) {
  win::USER_MODALS_INFO_3 r{static_cast<DWORD>(LockoutDuration()), v, LockoutThreshold()};
  SetUserModalsAtLevel(&r, 3);
  if (state3_ == 1) info3_ = r;
}
void TUserModals::SetLockoutThreshold(DWORD v) {
  win::USER_MODALS_INFO_3 r{static_cast<DWORD>(LockoutDuration()), LockoutObservation(), v};
  SetUserModalsAtLevel(&r, 3);
  if (state3_ == 1) info3_ = r;
}

void TUserModals::ChangeSAM_Domain(const std::string& domainName, const std::string& sidString) {
  CheckText(domainName);
  win::Sid sid;
  if (!ConvertStringSidToSid(sidString, sid)) RaiseLastFailure();
  win::USER_MODALS_INFO_2 r{domainName, std::move(sid)};
  SetUserModalsAtLevel(&r, 2);
  ClearUserInfo2();
  GetUserInfo2();
}

// --- TAuditCategory -------------------------------------------------------------------------------

namespace {
constexpr win::ACCESS_MASK kViewAudit = win::POLICY_VIEW_LOCAL_INFORMATION | win::POLICY_VIEW_AUDIT_INFORMATION;
constexpr win::ACCESS_MASK kSetAudit = win::POLICY_VIEW_LOCAL_INFORMATION | win::POLICY_SET_AUDIT_REQUIREMENTS;

using PLsaSetInformationPolicy = win::NTSTATUS (*)(win::LSA_HANDLE, win::POLICY_INFORMATION_CLASS, const void*);
}  // namespace

void TAuditCategory::GetAuditCategoryInfo() {
  Lazy(
      *owner_, state_,
      [&]() -> DWORD {
        lsaapi::TLsaPolicy policy;
        if (auto status = lsaapi::LsaOpenPolicy(owner_->Server(), kViewAudit, policy.Out())) return status;
        lsaapi::TLsaBuffer buffer;
        if (auto status =
                lsaapi::LsaQueryInformationPolicy(policy.Get(), win::PolicyAuditEventsInformation, buffer.Out()))
          return status;
        auto const* info = buffer.As<win::POLICY_AUDIT_EVENTS_INFO>();
        mode_ = info->AuditingMode;
        for (DWORD i = 0; i < win::kAuditCategoryCount; ++i)
          options_[i] = i < info->MaximumAuditEventCount && i < info->EventAuditingOptions.size()
                            ? info->EventAuditingOptions[i]
                            : win::POLICY_AUDIT_EVENT_NONE;
        return 0;
      },
      [&] { ClearAuditCategoryInfo(); }, true);
}

void TAuditCategory::ClearAuditCategoryInfo() {
  for (DWORD& o : options_) o = 0;
  mode_ = false;
  state_ = 0;
}

DWORD TAuditCategory::Option(int category) {
  GetAuditCategoryInfo();
  return options_[category];
}

bool TAuditCategory::AuditingMode() {
  GetAuditCategoryInfo();
  return mode_;
}

std::unique_ptr<win::POLICY_AUDIT_EVENTS_INFO> TAuditCategory::PrepareWriteBuffer() {
  auto buffer = std::make_unique<win::POLICY_AUDIT_EVENTS_INFO>();
  buffer->AuditingMode = AuditingMode();
  buffer->EventAuditingOptions.assign(win::kAuditCategoryCount, 0);
  for (DWORD i = 0; i < win::kAuditCategoryCount; ++i) buffer->EventAuditingOptions[i] = Option(static_cast<int>(i));
  buffer->MaximumAuditEventCount = win::kAuditCategoryCount;
  return buffer;
}

void TAuditCategory::SetAuditCategoryInfo(const win::POLICY_AUDIT_EVENTS_INFO& buffer) {
  lsaapi::TLsaPolicy policy;
  CreateLsaApiException(lsaapi::LsaOpenPolicy(owner_->Server(), kSetAudit, policy.Out()));
  CreateLsaApiException(NTSecurityUnit().Entry<PLsaSetInformationPolicy>("LsaSetInformationPolicy")(
      policy.Get(), win::PolicyAuditEventsInformation, &buffer));
}

void TAuditCategory::SetOption(int category, DWORD value) {
  if (value == Option(category)) return;
  if (depth_ > 0) {
    options_[category] = value;
    pending_ = true;
    return;
  }
  // A category's option is cleared first and then set, since the machine adds what it is given.
  auto buffer = PrepareWriteBuffer();
  DWORD const old = buffer->EventAuditingOptions[category];
  buffer->EventAuditingOptions[category] = win::POLICY_AUDIT_EVENT_NONE;
  SetAuditCategoryInfo(*buffer);
  state_ = 0;
  buffer->EventAuditingOptions[category] = value;
  try {
    SetAuditCategoryInfo(*buffer);
  } catch (const ENTException&) {
    // The category must not stay cleared: put back what it had, then report the failure.
    buffer->EventAuditingOptions[category] = win::POLICY_AUDIT_EVENT_NONE | old;
    try {
      SetAuditCategoryInfo(*buffer);
    } catch (const ENTException&) {
    }
    throw;
  }
}

void TAuditCategory::SetAuditingMode(bool enabled) {
  auto buffer = PrepareWriteBuffer();
  buffer->AuditingMode = enabled;
  SetAuditCategoryInfo(*buffer);
  state_ = 0;
}

int TAuditCategory::EndUpdate() {
  if (depth_ == 1 && pending_) ApplyChanges();
  if (depth_ > 0) --depth_;
  return depth_;
}

void TAuditCategory::ApplyChanges() {
  auto buffer = PrepareWriteBuffer();
  // Each option replaces what the category had, so a change that removes a bit takes effect.
  for (DWORD& o : buffer->EventAuditingOptions) o |= win::POLICY_AUDIT_EVENT_NONE;
  pending_ = false;
  SetAuditCategoryInfo(*buffer);
  state_ = 0;
}

// --- TTimeOfDayInfo -------------------------------------------------------------------------------

TDateTime TimeOfDayToDateTime(const win::TIME_OF_DAY_INFO& t) {
  if (t.tod_year == 0 || t.tod_month < 1 || t.tod_month > 12 || t.tod_day < 1 || t.tod_day > 31) return 0;
  double const days = static_cast<double>(DaysFromCivil(t.tod_year, t.tod_month, t.tod_day)) + kDaysFrom1899To1970;
  double const ms = ((t.tod_hours * 60.0 + t.tod_mins) * 60.0 + t.tod_secs) * 1000.0 + t.tod_hunds * 10.0;
  // The zone counts minutes west of Greenwich; all of them move the time, half hours included.
  double const zoneMs = -static_cast<double>(t.tod_timezone) * 60000.0;
  return days + (ms + zoneMs) / 86400000.0;
}

const win::TIME_OF_DAY_INFO& TTimeOfDayInfo::Get() {
  Lazy(
      *owner_, state_,
      [&]() -> DWORD {
        TNetBuffer buf;
        DWORD status = lmapi::Call<decltype(&win::NetRemoteTOD)>("NetRemoteTOD", owner_->Server(), buf.Out());
        if (status == 0 && buf.As<win::TIME_OF_DAY_INFO>()) info_ = *buf.As<win::TIME_OF_DAY_INFO>();
        return status;
      },
      [&] { info_ = {}; });
  return info_;
}

void TTimeOfDayInfo::Refresh() {
  state_ = 0;
  Get();
}

void TTimeOfDayInfo::ClearTimeOfDayInfo() {
  state_ = 0;
  info_ = {};
}

TDateTime TTimeOfDayInfo::DateTime() { return TimeOfDayToDateTime(Get()); }

// --- TNTServerInfo --------------------------------------------------------------------------------

TNTServerInfo::TNTServerInfo(TComponent* owner)
    : TNTPersistent(owner),
      userModals_(std::make_unique<TUserModals>(this)),
      auditCategory_(std::make_unique<TAuditCategory>(this)),
      timeOfDay_(std::make_unique<TTimeOfDayInfo>(this)) {
  ClearServerInfo();
}

TNTServerInfo::~TNTServerInfo() = default;

std::string TNTServerInfo::Server() const {
  std::string const name = GetMachineName();
  CheckText(name);
  return name;
}

void TNTServerInfo::SetMachineName(const std::string& value) {
  if (value != GetMachineName()) ClearServerInfo();
  TNTPersistent::SetMachineName(value);
}

win::LPBYTE TNTServerInfo::GetServerInfoAtLevel(DWORD level) {
  win::LPBYTE buf = nullptr;
  DWORD const status = lmapi::Call<decltype(&win::NetServerGetInfo)>("NetServerGetInfo", Server(), level, &buf);
  if (status != 0) {
    if (buf) lmapi::Call<lmapi::PNetApiBufferFree>("NetApiBufferFree", static_cast<void*>(buf));
    if (IsRunTime()) CreateNetApiException(status);
    return nullptr;
  }
  return buf;
}

void TNTServerInfo::SetServerInfoAtLevel(const void* record, DWORD level) {
  DWORD parmErr = 0;
  CreateNetApiException(lmapi::Call<decltype(&win::NetServerSetInfo)>(
      "NetServerSetInfo", Server(), level, static_cast<const win::BYTE*>(record), &parmErr));
}

void TNTServerInfo::GetServerInfo101() {
  Lazy(
      *this, state101_, [&] { return GetInfo("NetServerGetInfo", Server(), 101, &info101_); },
      [&] { ClearServerInfo101(); });
}

void TNTServerInfo::GetServerInfo102() {
  Lazy(
      *this, state102_, [&] { return GetInfo("NetServerGetInfo", Server(), 102, &info102_); },
      [&] { ClearServerInfo102(); });
}

void TNTServerInfo::GetWkstaInfo() {
  Lazy(
      *this, stateWksta_,
      [&] {
        win::WKSTA_INFO_102 info;
        DWORD const status = GetInfo("NetWkstaGetInfo", Server(), 102, &info);
        if (status == 0) loggedOn_ = info.wki102_logged_on_users;
        return status;
      },
      [&] { loggedOn_ = 0; });
}

void TNTServerInfo::ClearServerInfo101() {
  state101_ = 0;
  info101_ = {};
  info101_.sv101_platform_id = 0;  // the record's own default is NT
}
void TNTServerInfo::ClearServerInfo102() {
  state102_ = 0;
  info102_ = {};
  info102_.sv102_platform_id = 0;
}
void TNTServerInfo::ClearwkstaInfo() {
  stateWksta_ = 0;
  loggedOn_ = 0;
}
void TNTServerInfo::ClearServerInfo() {
  ClearServerInfo101();
  ClearServerInfo102();
  ClearwkstaInfo();
  userModals_->ClearUserModals();
  auditCategory_->ClearAuditCategoryInfo();
  timeOfDay_->ClearTimeOfDayInfo();
  disks_.clear();
}

template <typename Change>
void TNTServerInfo::Write102(Change change) {
  TNetBuffer buf;
  win::LPBYTE record = GetServerInfoAtLevel(102);
  *buf.Out() = record;
  if (!record) return;  // only while designing
  win::SERVER_INFO_102 fresh = *buf.As<win::SERVER_INFO_102>();
  change(fresh);
  SetServerInfoAtLevel(&fresh, 102);
  if (state102_ == 1) change(info102_);
}

std::string TNTServerInfo::UserPath() {
  GetServerInfo102();
  return info102_.sv102_userpath;
}
void TNTServerInfo::SetUserPath(const std::string& v) {
  CheckText(v);
  Write102([&](win::SERVER_INFO_102& r) { r.sv102_userpath = v; });
}
DWORD TNTServerInfo::AnnounceInterval() {
  GetServerInfo102();
  return info102_.sv102_announce;
}
void TNTServerInfo::SetAnnounceInterval(DWORD v) {
  Write102([&](win::SERVER_INFO_102& r) { r.sv102_announce = v; });
}
DWORD TNTServerInfo::AnnounceDelta() {
  GetServerInfo102();
  return info102_.sv102_anndelta;
}
void TNTServerInfo::SetAnnounceDelta(DWORD v) {
  Write102([&](win::SERVER_INFO_102& r) { r.sv102_anndelta = v; });
}
bool TNTServerInfo::Hidden() {
  GetServerInfo102();
  return info102_.sv102_hidden == 1;
}
void TNTServerInfo::SetHidden(bool v) {
  Write102([&](win::SERVER_INFO_102& r) { r.sv102_hidden = v ? 1 : 0; });
}
win::LONG TNTServerInfo::DisconnectTime() {
  GetServerInfo102();
  return info102_.sv102_disc;
}
void TNTServerInfo::SetDisconnectTime(win::LONG v) {
  Write102([&](win::SERVER_INFO_102& r) { r.sv102_disc = v; });
}
win::LONG TNTServerInfo::UsersAllowed() {
  GetServerInfo102();
  return static_cast<win::LONG>(info102_.sv102_users);
}
void TNTServerInfo::SetUsersAllowed(win::LONG v) {
  Write102([&](win::SERVER_INFO_102& r) { r.sv102_users = static_cast<DWORD>(v); });
}
win::LONG TNTServerInfo::PlatformID() {
  GetServerInfo101();
  return static_cast<win::LONG>(info101_.sv101_platform_id);
}
std::string TNTServerInfo::Comment() {
  GetServerInfo101();
  return info101_.sv101_comment;
}
void TNTServerInfo::SetComment(const std::string& v) {
  CheckText(v);
  TNetBuffer buf;
  win::LPBYTE record = GetServerInfoAtLevel(101);
  *buf.Out() = record;
  if (!record) return;
  win::SERVER_INFO_101 fresh = *buf.As<win::SERVER_INFO_101>();
  fresh.sv101_comment = v;
  SetServerInfoAtLevel(&fresh, 101);
  if (state101_ == 1) info101_.sv101_comment = v;
}
win::LONG TNTServerInfo::VersionMajor() {
  GetServerInfo101();
  return static_cast<win::LONG>(info101_.sv101_version_major & 0x0F);
}
win::LONG TNTServerInfo::VersionMinor() {
  GetServerInfo101();
  return static_cast<win::LONG>(info101_.sv101_version_minor);
}
DWORD TNTServerInfo::ServerType() {
  GetServerInfo101();
  return info101_.sv101_type;
}
DWORD TNTServerInfo::LoggedOnUsers() {
  GetWkstaInfo();
  return loggedOn_;
}

const std::vector<std::string>& TNTServerInfo::Disks() {
  if (!disks_.empty()) return disks_;
  DWORD resume = 0;
  // A server hands every drive over in a few calls; one that keeps a resume handle forever is
  // not followed past the letters there can be.
  for (int call = 0; call < 32; ++call) {
    TNetBuffer buf;
    DWORD read = 0, total = 0;
    DWORD const status = lmapi::Call<decltype(&win::NetServerDiskEnum)>(
        "NetServerDiskEnum", Server(), 0, buf.Out(), win::MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (status != 0 && status != win::ERROR_MORE_DATA) {
      if (IsRunTime()) CreateNetApiException(status);
      break;
    }
    if (read == 0 || !buf.As<std::string>()) break;
    for (DWORD i = 0; i < read; ++i) disks_.push_back(buf.As<std::string>()[i]);
    if (resume == 0) break;
  }
  return disks_;
}

void TNTServerInfo::JoinDomain(const std::string& domain, const std::string& account, const std::string& password,
                               DWORD options) {
  for (const std::string* text : {&domain, &account}) CheckText(*text);
  CreateNetApiException(lmapi::Call<decltype(&win::NetJoinDomain)>("NetJoinDomain", Server(), domain,
                                                                   std::string_view(), account, password, options));
}

void TNTServerInfo::UnjoinDomain(const std::string& account, const std::string& password, DWORD options) {
  CheckText(account);
  CreateNetApiException(
      lmapi::Call<decltype(&win::NetUnjoinDomain)>("NetUnjoinDomain", Server(), account, password, options));
}

namespace {

void EnableShutdownPrivilege(const std::string& machine) {
  bool const local = machine.empty() || machine == TNTPersistent::GetLocalComputer();
  // Without the privilege the machine refuses the call itself (1314), which is what is raised.
  EnablePrivilege(local ? "SeShutdownPrivilege" : "SeRemoteShutdownPrivilege", true);
}

using PInitiateSystemShutdownEx = win::BOOL (*)(std::string_view, std::string_view, DWORD, win::BOOL, win::BOOL, DWORD);
using PInitiateSystemShutdown = win::BOOL (*)(std::string_view, std::string_view, DWORD, win::BOOL, win::BOOL);
using PAbortSystemShutdown = win::BOOL (*)(std::string_view);

}  // namespace

void TNTServerInfo::Shutdown() {
  std::string const machine = Server();
  CheckText(shutdownOptions_.Message);
  EnableShutdownPrivilege(machine);
  const TShutdownOptions& o = shutdownOptions_;
  win::BOOL ok;
  if (IsWindowsNt() && GetWindowsMajorVersion() == 5 && o.Reason != 0)
    ok = AdvApi32Unit().Entry<PInitiateSystemShutdownEx>("InitiateSystemShutdownEx")(
        machine, o.Message, o.TimeOut, o.ForceCloseApps, o.RebootAfterShutdown, o.Reason);
  else
    ok = AdvApi32Unit().Entry<PInitiateSystemShutdown>("InitiateSystemShutdown")(
        machine, o.Message, o.TimeOut, o.ForceCloseApps, o.RebootAfterShutdown);
  if (!ok) RaiseLastFailure();
}

void TNTServerInfo::AbortShutdown() {
  std::string const machine = Server();
  EnableShutdownPrivilege(machine);
  if (!AdvApi32Unit().Entry<PAbortSystemShutdown>("AbortSystemShutdown")(machine)) RaiseLastFailure();
}

}  // namespace winlayer
