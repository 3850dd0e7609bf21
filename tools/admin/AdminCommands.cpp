#include "tools/admin/AdminCommands.h"

#include <algorithm>
#include <ctime>
#include <istream>
#include <ostream>
#include <sstream>

#include "Components/winlayer/EventLog.h"
#include "Components/winlayer/NTCommon.h"
#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NTLogon.h"
#include "Components/winlayer/NTShare.h"
#include "Components/winlayer/Privileg.h"
#include "Platform/core/Strings.h"
#include "Platform/netapi/NetApi.h"

namespace zelvo::admin {

namespace {

using winlayer::ENTException;

constexpr const char* kUsage =
    "usage: zelvo-admin [users | groups | rights | shares | sessions | events [<log>] | logon <user> [<domain>]]\n"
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
  }
}

}  // namespace zelvo::admin
