// Emulated store and host code: the server's facts. Its settings live in each computer's own
// registry (LanmanServer\Parameters); its clock is the host's; its drives its drive table;
// shutdown requests are checked and recorded, never carried out.
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/netapi/NetApiInternal.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Lsa.h"
#include "Platform/security/ObjectSecurity.h"
#include "Platform/security/Token.h"

namespace win {

using namespace netapi_detail;

namespace {

constexpr char kParameters[] = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Parameters";
constexpr char kNtCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char kTimeZone[] = "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
constexpr std::size_t kMaxPath = 260;

struct Computer {
  machine::NetworkComputer where;
  RegKey hklm;
};

NET_API_STATUS Reach(std::string_view server, Computer* c) {
  if (DWORD e = machine::ComputerForServer(server, &c->where)) return e;
  if (c->where.local) GetComputerName(&c->where.name);
  return static_cast<NET_API_STATUS>(RegConnectRegistry(server, HKEY_LOCAL_MACHINE, c->hklm.put()));
}

// The computer's own version ("5.1", "6.0"), from its registry.
void Version(const Computer& c, DWORD* major, DWORD* minor) {
  std::string v = RegGetString(c.hklm.get(), kNtCurrentVersion, "CurrentVersion").value_or("5.1");
  *major = 5;
  *minor = 1;
  auto dot = v.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= v.size()) return;
  try {
    *major = static_cast<DWORD>(std::stoul(v.substr(0, dot)));
    *minor = static_cast<DWORD>(std::stoul(v.substr(dot + 1)));
  } catch (...) {
  }
}

DWORD ServerType(const Computer& c) {
  DWORD type = SV_TYPE_WORKSTATION | SV_TYPE_SERVER | SV_TYPE_NT | SV_TYPE_POTENTIAL_BROWSER;
  if (c.where.domainController)
    return type | SV_TYPE_DOMAIN_CTRL | SV_TYPE_TIME_SOURCE | SV_TYPE_SERVER_NT | SV_TYPE_MASTER_BROWSER;
  if (c.where.local && !machine::JoinedDomain().empty()) type |= SV_TYPE_DOMAIN_MEMBER;
  return type;
}

// The settings a workstation starts with.
SERVER_INFO_102 Level102(const Computer& c) {
  SERVER_INFO_102 r;
  r.sv102_name = c.where.name;
  Version(c, &r.sv102_version_major, &r.sv102_version_minor);
  r.sv102_type = ServerType(c);
  HKEY hklm = c.hklm.get();
  r.sv102_comment = RegGetString(hklm, kParameters, "srvcomment").value_or("");
  r.sv102_users = RegGetDword(hklm, kParameters, "Users").value_or(r.sv102_version_major >= 6 ? 20 : 10);
  r.sv102_disc = static_cast<LONG>(RegGetDword(hklm, kParameters, "AutoDisconnect").value_or(15));
  r.sv102_hidden = RegGetDword(hklm, kParameters, "Hidden").value_or(0) ? 1 : 0;
  r.sv102_announce = RegGetDword(hklm, kParameters, "Announce").value_or(240);
  r.sv102_anndelta = RegGetDword(hklm, kParameters, "AnnDelta").value_or(3000);
  r.sv102_userpath = RegGetString(hklm, kParameters, "UserPath").value_or("c:\\");
  return r;
}

SERVER_INFO_101 Level101(const SERVER_INFO_102& r) {
  return {r.sv102_platform_id, r.sv102_name, r.sv102_version_major, r.sv102_version_minor, r.sv102_type,
          r.sv102_comment};
}

NET_API_STATUS Refused(DWORD parm, DWORD* parm_err) {
  if (parm_err) *parm_err = parm;
  return ERROR_INVALID_PARAMETER;
}

NET_API_STATUS WriteParameters(HKEY hklm, const SERVER_INFO_102& r, bool all) {
  LONG e = RegSetString(hklm, kParameters, "srvcomment", r.sv102_comment);
  if (!e && all) e = RegSetDword(hklm, kParameters, "Users", r.sv102_users);
  if (!e && all) e = RegSetDword(hklm, kParameters, "AutoDisconnect", static_cast<DWORD>(r.sv102_disc));
  if (!e && all) e = RegSetDword(hklm, kParameters, "Hidden", r.sv102_hidden ? 1 : 0);
  if (!e && all) e = RegSetDword(hklm, kParameters, "Announce", r.sv102_announce);
  if (!e && all) e = RegSetDword(hklm, kParameters, "AnnDelta", r.sv102_anndelta);
  if (!e && all) e = RegSetString(hklm, kParameters, "UserPath", r.sv102_userpath);
  return static_cast<NET_API_STATUS>(e);
}

// --- The clock -------------------------------------------------------------------------------

struct ClockForTest {
  std::mutex lock;
  std::optional<std::int64_t> now;
  std::optional<LONG> zone;
};
ClockForTest& TestClock() {
  static ClockForTest c;
  return c;
}

// Minutes west of Greenwich of this host at `now`.
LONG HostZone(std::time_t now) {
  {
    std::lock_guard guard(TestClock().lock);
    if (TestClock().zone) return *TestClock().zone;
  }
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<LONG>(-local.tm_gmtoff / 60);
}

// --- Shutdown requests -----------------------------------------------------------------------

struct Shutdowns {
  std::mutex lock;
  std::vector<ShutdownRecord> records;
};
Shutdowns& TheShutdowns() {
  static Shutdowns s;
  return s;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// The computer a request is for (upper case), with the privilege the caller must have enabled.
DWORD ShutdownTarget(std::string_view machineName, std::string* computer) {
  machine::NetworkComputer c;
  if (DWORD e = machine::ComputerForServer(machineName, &c)) return e;
  std::string name = c.name;
  if (c.local) GetComputerName(&name);
  *computer = UpcaseName(name);
  const char* privilege = c.local ? SE_SHUTDOWN_NAME : SE_REMOTE_SHUTDOWN_NAME;
  return PrivilegeEnabledForCurrentThread(privilege) ? ERROR_SUCCESS : ERROR_PRIVILEGE_NOT_HELD;
}

// Writes the request to this computer's System log, as Windows' USER32 does; the log refusing
// it (a full log, a standard user's log service being away) does not stop the request.
void ReportShutdown(const ShutdownRecord& r, DWORD eventId) {
  if (!machine::IsThisComputer(r.computer)) return;
  DWORD const saved = GetLastError();
  if (HANDLE log = RegisterEventSource("", "USER32")) {
    std::vector<std::string> strings;
    if (eventId == 1074)
      strings = {r.user, r.computer, r.reboot ? "restart" : "power off", r.message, std::to_string(r.timeout)};
    else
      strings = {r.user, r.computer};
    ReportEvent(log, 4 /* EVENTLOG_INFORMATION_TYPE */, 0, eventId, nullptr, strings);
    DeregisterEventSource(log);
  }
  SetLastError(saved);
}

}  // namespace

// --- Server information ----------------------------------------------------------------------

NET_API_STATUS NetServerGetInfo(std::string_view servername, DWORD level, LPBYTE* bufptr) {
  Computer c;
  if (NET_API_STATUS e = Reach(servername, &c)) return e;
  if (!bufptr) return ERROR_INVALID_PARAMETER;
  SERVER_INFO_102 r = Level102(c);
  switch (level) {
    case 100: *bufptr = Hand(std::vector<SERVER_INFO_100>{{r.sv102_platform_id, r.sv102_name}}); break;
    case 101: *bufptr = Hand(std::vector<SERVER_INFO_101>{Level101(r)}); break;
    case 102: *bufptr = Hand(std::vector<SERVER_INFO_102>{std::move(r)}); break;
    default: return ERROR_INVALID_LEVEL;
  }
  return NERR_Success;
}

NET_API_STATUS NetServerSetInfo(std::string_view servername, DWORD level, const BYTE* buf, DWORD* parm_err) {
  Computer c;
  if (NET_API_STATUS e = Reach(servername, &c)) return e;
  if (!buf) return ERROR_INVALID_PARAMETER;
  if (level != 101 && level != 102) return ERROR_INVALID_LEVEL;
  if (!IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  SERVER_INFO_102 r = Level102(c);
  if (level == 101) {
    r.sv102_comment = reinterpret_cast<const SERVER_INFO_101*>(buf)->sv101_comment;
  } else {
    auto const* in = reinterpret_cast<const SERVER_INFO_102*>(buf);
    r.sv102_comment = in->sv102_comment;
    r.sv102_users = in->sv102_users;
    r.sv102_disc = in->sv102_disc;
    r.sv102_hidden = in->sv102_hidden;
    r.sv102_announce = in->sv102_announce;
    r.sv102_anndelta = in->sv102_anndelta;
    r.sv102_userpath = in->sv102_userpath;
    if (r.sv102_userpath.empty() || Utf8ToUtf16(r.sv102_userpath).size() >= kMaxPath)
      return Refused(SV_USERPATH_PARMNUM, parm_err);
    if (r.sv102_disc < -1) return Refused(SV_DISC_PARMNUM, parm_err);
  }
  if (Utf8ToUtf16(r.sv102_comment).size() > MAXCOMMENTSZ) return Refused(SV_COMMENT_PARMNUM, parm_err);
  return WriteParameters(c.hklm.get(), r, level == 102);
}

// --- The computers of the network ------------------------------------------------------------

NET_API_STATUS NetServerEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                             DWORD* entriesread, DWORD* totalentries, DWORD servertype, std::string_view domain,
                             DWORD* resume_handle) {
  Computer asked;
  if (NET_API_STATUS e = Reach(servername, &asked)) return e;
  if (!bufptr || !entriesread) return ERROR_INVALID_PARAMETER;
  if (level != 100 && level != 101) return ERROR_INVALID_LEVEL;
  *bufptr = nullptr;
  *entriesread = 0;
  if (totalentries) *totalentries = 0;

  // Each computer with the workgroup or domain it is in; this computer first.
  struct Listed {
    SERVER_INFO_101 info;
    std::string group;
  };
  std::vector<Listed> all;
  auto add = [&](std::string_view server) {
    Computer c;
    if (Reach(server, &c)) return;
    std::string group = c.where.local ? machine::JoinedDomain() : c.where.domain;
    group = group.empty() ? std::string(kWorkgroupName) : UpcaseName(group);
    all.push_back({Level101(Level102(c)), group});
  };
  add("");
  for (const auto& c : machine::NetworkComputers()) add(c.name);
  if (all.size() < 2) return ERROR_NO_BROWSER_SERVERS_FOUND;

  std::vector<SERVER_INFO_101> page;
  if (servertype == SV_TYPE_DOMAIN_ENUM) {
    // The workgroups and domains, each once, as a browser names them.
    for (const Listed& l : all) {
      bool seen = false;
      for (const auto& p : page) seen = seen || NamesEqual(p.sv101_name, l.group);
      if (!seen) page.push_back({PLATFORM_ID_NT, l.group, 0, 0, SV_TYPE_DOMAIN_ENUM | SV_TYPE_NT, ""});
    }
  } else {
    for (Listed& l : all) {
      if (!domain.empty() && !NamesEqual(domain, l.group)) continue;
      if (servertype != SV_TYPE_ALL && servertype != 0 && !(l.info.sv101_type & servertype)) continue;
      page.push_back(std::move(l.info));
    }
  }
  if (level == 100) {
    std::vector<SERVER_INFO_100> names;
    for (auto& p : page) names.push_back({p.sv101_platform_id, std::move(p.sv101_name)});
    return PageBy(std::move(names), [](const SERVER_INFO_100& r) { return kField + WireText(r.sv100_name); },
                  bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
  }
  return PageBy(std::move(page),
                [](const SERVER_INFO_101& r) { return 4 * kField + WireText(r.sv101_name) + WireText(r.sv101_comment); },
                bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
}

// --- Time of day -----------------------------------------------------------------------------

NET_API_STATUS NetRemoteTOD(std::string_view UncServerName, LPBYTE* BufferPtr) {
  Computer c;
  if (NET_API_STATUS e = Reach(UncServerName, &c)) return e;
  if (!BufferPtr) return ERROR_INVALID_PARAMETER;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec up{};
  clock_gettime(CLOCK_MONOTONIC, &up);
  {
    std::lock_guard guard(TestClock().lock);
    if (TestClock().now) now = {static_cast<std::time_t>(*TestClock().now), 0};
  }
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  TIME_OF_DAY_INFO t;
  t.tod_elapsedt = static_cast<DWORD>(now.tv_sec);
  t.tod_msecs = static_cast<DWORD>(up.tv_sec * 1000 + up.tv_nsec / 1000000);
  t.tod_hours = static_cast<DWORD>(utc.tm_hour);
  t.tod_mins = static_cast<DWORD>(utc.tm_min);
  t.tod_secs = static_cast<DWORD>(utc.tm_sec);
  t.tod_hunds = static_cast<DWORD>(now.tv_nsec / 10000000);
  // Another computer's zone is its own setting: the bias Windows keeps, minutes west.
  t.tod_timezone = c.where.local
                       ? HostZone(now.tv_sec)
                       : static_cast<LONG>(RegGetDword(c.hklm.get(), kTimeZone, "Bias").value_or(0));
  t.tod_tinterval = 310;  // Windows' clock tick, 15.6 ms rounded as it reports it
  t.tod_day = static_cast<DWORD>(utc.tm_mday);
  t.tod_month = static_cast<DWORD>(utc.tm_mon + 1);
  t.tod_year = static_cast<DWORD>(utc.tm_year + 1900);
  t.tod_weekday = static_cast<DWORD>(utc.tm_wday);
  *BufferPtr = Hand(std::vector<TIME_OF_DAY_INFO>{t});
  return NERR_Success;
}

void SetTimeOfDayForTest(std::optional<std::int64_t> utcSeconds, std::optional<LONG> zoneMinutesWest) {
  std::lock_guard guard(TestClock().lock);
  TestClock().now = utcSeconds;
  TestClock().zone = zoneMinutesWest;
}

// --- Drives ----------------------------------------------------------------------------------

NET_API_STATUS NetServerDiskEnum(std::string_view servername, DWORD level, LPBYTE* bufptr, DWORD prefmaxlen,
                                 DWORD* entriesread, DWORD* totalentries, DWORD* resume_handle) {
  (void)prefmaxlen;
  Computer c;
  if (NET_API_STATUS e = Reach(servername, &c)) return e;
  if (!bufptr || !entriesread) return ERROR_INVALID_PARAMETER;
  if (level != 0) return ERROR_INVALID_LEVEL;
  if (!IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  std::vector<std::string> drives;
  for (const DriveMapping& d : c.where.local ? GetDriveTable() : GetDriveTableOf(c.where.folder))
    drives.push_back(std::string(1, d.letter) + ":");
  if (totalentries) *totalentries = static_cast<DWORD>(drives.size());
  *entriesread = static_cast<DWORD>(drives.size());
  if (resume_handle) *resume_handle = 0;
  *bufptr = Hand(std::move(drives));
  return NERR_Success;
}

// --- Domain membership -----------------------------------------------------------------------

NET_API_STATUS NetJoinDomain(std::string_view lpServer, std::string_view lpDomain, std::string_view lpAccountOU,
                             std::string_view lpAccount, std::string_view lpPassword, DWORD fJoinOptions) {
  (void)lpAccountOU, (void)lpPassword;
  machine::NetworkComputer c;
  if (DWORD e = machine::ComputerForServer(lpServer, &c)) return e;
  if (!IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  if (!c.local) return ERROR_NOT_SUPPORTED;
  if (lpDomain.empty() || lpDomain.size() > 255 || lpDomain.find_first_of("\\/:*?\"<>|") != std::string_view::npos)
    return ERROR_INVALID_PARAMETER;
  if (!(fJoinOptions & NETSETUP_JOIN_DOMAIN)) {
    // A workgroup: the computer leaves any domain it was in.
    return machine::SetJoinedDomain("");
  }
  if (!machine::JoinedDomain().empty()) return NERR_SetupAlreadyJoined;
  // Creating the computer's account in the domain needs someone to do it as.
  if ((fJoinOptions & NETSETUP_ACCT_CREATE) && lpAccount.empty()) return ERROR_INVALID_PARAMETER;
  return machine::SetJoinedDomain(UpcaseName(lpDomain));
}

NET_API_STATUS NetUnjoinDomain(std::string_view lpServer, std::string_view lpAccount, std::string_view lpPassword,
                               DWORD fUnjoinOptions) {
  (void)lpPassword;
  machine::NetworkComputer c;
  if (DWORD e = machine::ComputerForServer(lpServer, &c)) return e;
  if (!IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  if (!c.local) return ERROR_NOT_SUPPORTED;
  if (machine::JoinedDomain().empty()) return NERR_SetupNotJoined;
  if ((fUnjoinOptions & NETSETUP_ACCT_DELETE) && lpAccount.empty()) return ERROR_INVALID_PARAMETER;
  return machine::SetJoinedDomain("");
}

// --- Shutdown requests -----------------------------------------------------------------------

BOOL InitiateSystemShutdownEx(std::string_view machineName, std::string_view message, DWORD timeout,
                              BOOL forceAppsClosed, BOOL rebootAfterShutdown, DWORD reason) {
  ShutdownRecord r;
  if (DWORD e = ShutdownTarget(machineName, &r.computer)) return Fail(e);
  // Windows takes up to ten years of warning and a message of at most 3000 characters (XP).
  if (timeout > 315360000u || Utf8ToUtf16(message).size() > 3000) return Fail(ERROR_INVALID_PARAMETER);
  GetUserName(&r.user);
  r.message = message;
  r.timeout = timeout;
  r.force = forceAppsClosed != 0;
  r.reboot = rebootAfterShutdown != 0;
  r.reason = reason;
  {
    Shutdowns& s = TheShutdowns();
    std::lock_guard guard(s.lock);
    for (const ShutdownRecord& held : s.records)
      if (held.computer == r.computer && !held.aborted) return Fail(ERROR_SHUTDOWN_IN_PROGRESS);
    s.records.push_back(r);
  }
  ReportShutdown(r, 1074);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

BOOL InitiateSystemShutdown(std::string_view machineName, std::string_view message, DWORD timeout,
                            BOOL forceAppsClosed, BOOL rebootAfterShutdown) {
  return InitiateSystemShutdownEx(machineName, message, timeout, forceAppsClosed, rebootAfterShutdown, 0);
}

BOOL AbortSystemShutdown(std::string_view machineName) {
  std::string computer;
  if (DWORD e = ShutdownTarget(machineName, &computer)) return Fail(e);
  ShutdownRecord aborted;
  {
    Shutdowns& s = TheShutdowns();
    std::lock_guard guard(s.lock);
    ShutdownRecord* pending = nullptr;
    for (ShutdownRecord& held : s.records)
      if (held.computer == computer && !held.aborted) pending = &held;
    if (!pending) return Fail(ERROR_NO_SHUTDOWN_IN_PROGRESS);
    pending->aborted = true;
    aborted = *pending;
  }
  GetUserName(&aborted.user);
  ReportShutdown(aborted, 1075);
  SetLastError(ERROR_SUCCESS);
  return 1;
}

std::vector<ShutdownRecord> RecordedShutdowns() {
  Shutdowns& s = TheShutdowns();
  std::lock_guard guard(s.lock);
  return s.records;
}

void ClearShutdownsForTest() {
  Shutdowns& s = TheShutdowns();
  std::lock_guard guard(s.lock);
  s.records.clear();
}

}  // namespace win
