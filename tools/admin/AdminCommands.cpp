#include "tools/admin/AdminCommands.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <algorithm>
#include <ctime>
#include <istream>
#include <ostream>
#include <sstream>

#include "Components/winlayer/Classes.h"
#include "Components/winlayer/EventLog.h"
#include "Components/winlayer/NTCommon.h"
#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NTLogon.h"
#include "Components/winlayer/NTNetBrowser.h"
#include "Components/winlayer/NTServerInfo.h"
#include "Components/winlayer/NTShare.h"
#include "Components/winlayer/Privileg.h"
#include "Platform/core/Strings.h"
#include "Platform/netapi/NetApi.h"
#include "tools/admin/AdminTasks.h"

namespace zelvo::admin {

namespace {

using winlayer::ENTException;

constexpr const char* kUsage =
    "usage: zelvo-admin [users | groups | rights | shares | sessions | server | network | events [<log>] |\n"
    "                     logon <user> [<domain>]]\n"
    "       zelvo-admin tasks | connections\n"
    "  without a command: users, groups, rights, shares and sessions\n"
    "  logon reads the password from standard input\n"
    "  events lists a log's events with their descriptions (every log without one)\n";

bool Disabled(const std::string& user) {
  win::LPBYTE buffer = nullptr;
  bool disabled = false;
  // Level 20 is everybody's to read, so a standard user sees the same list.
  if (win::NetUserGetInfo("", user, 20, &buffer) == win::NERR_Success && buffer)
    disabled = (reinterpret_cast<const win::USER_INFO_20*>(buffer)->usri20_flags & win::UF_ACCOUNTDISABLE) != 0;
  win::NetApiBufferFree(buffer);
  return disabled;
}

void Users(std::ostream& out) {
  winlayer::TNTPersistent machine;
  out << "Users\n";
  for (const std::string& user : machine.GetUsers("", 1u << winlayer::FLT_NORMAL_ACCOUNT)) {
    out << "  " << user;
    if (Disabled(user)) out << std::string(user.size() < 24 ? 24 - user.size() : 1, ' ') << "disabled";
    out << "\n";
  }
}

void Groups(std::ostream& out) {
  winlayer::TNTPersistent machine;
  out << "Groups\n";
  for (const std::string& group : machine.GetLocalGroups("")) {
    out << "  " << group << "\n";
    for (const std::string& member : machine.GetLocalGroupMembers("", group, winlayer::lgmAll))
      out << "    " << member << "\n";
  }
  out << "Global groups\n";
  for (const std::string& group : machine.GetGlobalGroups("")) {
    out << "  " << group << "\n";
    for (const std::string& member : machine.GetGlobalGroupMembers("", group)) out << "    " << member << "\n";
  }
}

void Rights(std::ostream& out) {
  winlayer::TNTPrivilege rights;
  out << "Rights\n";
  for (const std::string& name : winlayer::TNTPrivilege::GetPrivileges()) {
    rights.SetPrivilege(name);
    out << "  " << name << " (" << rights.DisplayName() << ")\n";
    for (const std::string& account : rights.Accounts().Strings()) out << "    " << account << "\n";
  }
}

void Shares(std::ostream& out) {
  winlayer::TNTShare server;
  out << "Shares\n";
  winlayer::TResourceList* list = server.Resources();
  for (int i = 0; i < list->Count(); ++i) {
    const winlayer::TResourceItem* share = list->Items(i);
    out << "  " << share->ShareName;
    if (!share->Path.empty())
      out << std::string(share->ShareName.size() < 24 ? 24 - share->ShareName.size() : 1, ' ') << share->Path;
    out << "\n";
  }
}

// Listing sessions needs an administrator; a standard user is told so under the heading.
void Sessions(std::ostream& out) {
  winlayer::TNTShare server;
  out << "Sessions\n";
  winlayer::TSessionList* list = server.Sessions();
  for (int i = 0; i < list->Count(); ++i) {
    const winlayer::TSession* session = list->Items(i);
    out << "  " << session->ClientName << "  " << session->UserName << "\n";
  }
}

// A label and its value in the server's listing.
void Fact(std::ostream& out, const std::string& label, const std::string& value) {
  out << "  " << label << std::string(label.size() < 28 ? 28 - label.size() : 1, ' ') << value << "\n";
}

// A fact only an administrator may read says why for anybody else.
void Guarded(std::ostream& out, const std::string& label, const std::function<std::string()>& value) {
  try {
    Fact(out, label, value());
  } catch (const ENTException& e) {
    Fact(out, label, "(" + e.Message() + ")");
  }
}

std::string LocalTime(winlayer::TDateTime t) {
  using namespace std::chrono;
  double const whole = std::floor(t);
  year_month_day const date{sys_days{days{static_cast<int>(whole) - 25569}}};
  auto const seconds = static_cast<int>(std::lround((t - whole) * 86400.0)) % 86400;
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), seconds / 3600,
                seconds / 60 % 60, seconds % 60);
  return text;
}

void Server(std::ostream& out) {
  winlayer::TNTServerInfo server;
  out << "Server\n";
  Fact(out, "Name", winlayer::TNTPersistent::GetLocalComputer());
  Fact(out, "Platform", winlayer::PlatformIDToString(static_cast<win::DWORD>(server.PlatformID())) + " " +
                            std::to_string(server.VersionMajor()) + "." + std::to_string(server.VersionMinor()));
  std::string types;
  for (int bit = 0; bit < 32; ++bit)
    if (server.ServerType() & (1u << bit)) types += (types.empty() ? "" : " ") + winlayer::ServerTypeToString(1u << bit);
  Fact(out, "Type", types);
  Fact(out, "Comment", server.Comment());
  Fact(out, "Users allowed", std::to_string(server.UsersAllowed()));
  Fact(out, "Disconnect after (minutes)", std::to_string(server.DisconnectTime()));
  Fact(out, "Hidden", server.Hidden() ? "yes" : "no");
  Fact(out, "Logged-on users", std::to_string(server.LoggedOnUsers()));
  winlayer::TTimeOfDayInfo& tod = server.TimeOfDayInfo();
  Fact(out, "Time", LocalTime(tod.DateTime()) + " (" + std::to_string(tod.TimeZone()) + " minutes west)");
  Guarded(out, "Disks", [&] {
    std::string disks;
    for (const std::string& d : server.Disks()) disks += (disks.empty() ? "" : " ") + d;
    return disks;
  });
  winlayer::TUserModals& policy = server.UserModals();
  out << "Account policy\n";
  Fact(out, "Minimum password length", std::to_string(policy.MinPasswordLen()));
  Fact(out, "Maximum password age (s)", std::to_string(policy.MaxPasswordAge()));
  Fact(out, "Minimum password age (s)", std::to_string(policy.MinPasswordAge()));
  Fact(out, "Password history", std::to_string(policy.PasswordHistoryLen()));
  Fact(out, "Lockout threshold", std::to_string(policy.LockoutThreshold()));
  Fact(out, "Lockout duration (s)", std::to_string(policy.LockoutDuration()));
  Fact(out, "Role", winlayer::ServerRoleToString(policy.Role()));
  Fact(out, "Account domain", policy.SAM_Domain() + " " + policy.SAM_DomainSID_Str());
  out << "Audit policy\n";
  static const char* const kCategories[] = {"System", "Logon", "Object access", "Privilege use", "Detailed tracking",
                                            "Policy change", "Account management", "Directory service access",
                                            "Account logon"};
  Guarded(out, "Auditing", [&] { return std::string(server.AuditEnabled() ? "on" : "off"); });
  for (int i = 0; i < 9; ++i)
    Guarded(out, kCategories[i], [&] {
      win::DWORD const option = server.AuditCategory().Option(i);
      std::string text;
      if (option & win::POLICY_AUDIT_EVENT_SUCCESS) text = "success";
      if (option & win::POLICY_AUDIT_EVENT_FAILURE) text += text.empty() ? "failure" : " and failure";
      return text.empty() ? std::string("no auditing") : text;
    });
}

// The neighbourhood to its shares: provider, workgroups and domains, computers, shares.
void NetworkLevel(winlayer::TNTNetBrowser& browser, const winlayer::TNTNetResource* container, int depth,
                  std::ostream& out) {
  if (container) browser.SetCurrentResource(*container);
  winlayer::TNetResourceList children;
  browser.GetSubResources(children);
  for (int i = 0; i < children.Count(); ++i) {
    winlayer::TNTNetResource* r = children.GetItems(i);
    std::string line = std::string(2 * depth + 2, ' ') + r->RemoteName();
    if (!r->Comment().empty()) line += std::string(line.size() < 40 ? 40 - line.size() : 1, ' ') + r->Comment();
    out << line << "\n";
    if (r->DisplayType() != win::RESOURCEDISPLAYTYPE_SHARE && depth < 3) NetworkLevel(browser, r, depth + 1, out);
  }
}

void Network(std::ostream& out) {
  winlayer::TNTNetBrowser browser;
  out << "Network\n";
  NetworkLevel(browser, nullptr, 0, out);
}

// In the whole listing a section the caller may not read says why and the rest still shows.
void Section(void (*list)(std::ostream&), std::ostream& out) {
  std::ostringstream section;
  try {
    list(section);
    out << section.str();
  } catch (const ENTException& e) {
    std::string const heading = section.str().substr(0, section.str().find('\n') + 1);
    out << heading << "  (" << e.Message() << ")\n";
  }
}

const char* TypeName(winlayer::TEventType type) {
  switch (type) {
    case winlayer::EVT_ERROR: return "Error";
    case winlayer::EVT_WARNING: return "Warning";
    case winlayer::EVT_INFORMATION: return "Information";
    case winlayer::EVT_AUDIT_SUCCESS: return "Audit Success";
    case winlayer::EVT_AUDIT_FAILURE: return "Audit Failure";
    case winlayer::EVT_SUCCESS: break;
  }
  return "Success";
}

// Each event of the log, oldest first: its local time, type, source and event number, then its
// description indented below it.
void LogEvents(const std::string& name, std::ostream& out) {
  winlayer::TNTEventLog log;
  log.SourceName = name;
  log.SetActive(true);
  out << name << "\n";
  int const count = log.Count();
  if (count == 0) out << "  (no events)\n";
  for (int i = 0; i < count; ++i) {
    winlayer::TEventItem* item = log.GetObjects(i);
    std::time_t const when = static_cast<std::time_t>(winlayer::GetSecondsFrom1970(item->TimeGenerated));
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    out << "  " << stamp << "  " << TypeName(item->EventType) << "  " << item->SourceName << "  "
        << (item->EventID & 0xFFFFu) << "\n";
    std::string text = log.GetItems(i);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out << "    " << line << "\n";
    }
  }
}

int Events(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  winlayer::TNTEventLog machine;
  std::vector<std::string> logs;
  machine.GetEventLogs(logs);
  if (args.size() == 2) {
    auto it = std::find_if(logs.begin(), logs.end(), [&](const std::string& l) { return win::NamesEqual(l, args[1]); });
    if (it == logs.end()) {
      err << "zelvo-admin: the machine has no event log named " << args[1] << "\n";
      return 2;
    }
    logs = {*it};
  }
  for (const std::string& log : logs) LogEvents(log, out);
  return 0;
}

int Logon(const std::string& user, const std::string& domain, std::istream& in, std::ostream& out,
          std::ostream& err) {
  std::string password;
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  winlayer::TNTVerifyLogon check;
  check.SetSecurityPackage("Negotiate");
  int code = 1;
  try {
    bool const ok = check.ValidateLogon(domain, user, password);
    out << "Logon of " << user << (ok ? " accepted.\n" : " refused.\n");
    code = ok ? 0 : 1;
  } catch (const ENTException& e) {
    err << "Logon of " << user << " refused: " << e.Message() << "\n";
  }
  winlayer::WipeText(password);
  return code;
}

}  // namespace

int RunAdmin(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty()) {
      Users(out);
      Groups(out);
      Rights(out);
      Section(&Shares, out);
      Section(&Sessions, out);
      return 0;
    }
    const std::string& command = args[0];
    if (command == "users" && args.size() == 1) Users(out);
    else if (command == "groups" && args.size() == 1) Groups(out);
    else if (command == "rights" && args.size() == 1) Rights(out);
    else if (command == "shares" && args.size() == 1) Shares(out);
    else if (command == "sessions" && args.size() == 1) Sessions(out);
    else if (command == "tasks" && args.size() == 1) Tasks(out);
    else if (command == "connections" && args.size() == 1) Connections(out);
    else if (command == "server" && args.size() == 1) Server(out);
    else if (command == "network" && args.size() == 1) Network(out);
    else if (command == "events" && (args.size() == 1 || args.size() == 2))
      return Events(args, out, err);
    else if (command == "logon" && (args.size() == 2 || args.size() == 3))
      return Logon(args[1], args.size() == 3 ? args[2] : std::string(), in, out, err);
    else {
      err << kUsage;
      return 2;
    }
    return 0;
  } catch (const ENTException& e) {
    err << "zelvo-admin: " << e.Message() << "\n";
    return 2;
  } catch (const winlayer::EOleSysError& e) {
    err << "zelvo-admin: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace zelvo::admin
