// Terminal Services of the machine: sessions from the login records, processes from the host,
// recorded session actions and the accounts' terminal-server settings.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/SamStore.h"
#include "Platform/security/Accounts.h"
#include "Platform/wts/WtsApi.h"
#include "Platform/wts/WtsInternal.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

struct LoginLine {
  const char* user;
  const char* line;
  const char* host;
};

class WtsApiTest : public zelvo::test::MachineTest {
 protected:
  void TearDown() override {
    wts_detail::SetLoginRecordsForTest(std::nullopt);
    WTSClearRecordedActions();
    MachineTest::TearDown();
  }
  // Login records as the host's login program writes them; a dead entry must be skipped.
  void UseLogins(const std::vector<LoginLine>& logins) {
    std::string path = (MachinePath() / "utmp").string();
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    utmpx dead{};
    dead.ut_type = DEAD_PROCESS;
    std::strncpy(dead.ut_user, "gone", sizeof dead.ut_user);
    std::fwrite(&dead, sizeof dead, 1, f);
    for (const LoginLine& l : logins) {
      utmpx u{};
      u.ut_type = USER_PROCESS;
      std::strncpy(u.ut_user, l.user, sizeof u.ut_user);
      std::strncpy(u.ut_line, l.line, sizeof u.ut_line);
      std::strncpy(u.ut_host, l.host, sizeof u.ut_host);
      std::fwrite(&u, sizeof u, 1, f);
    }
    std::fclose(f);
    wts_detail::SetLoginRecordsForTest(path);
  }
  std::string Text(DWORD session, WTS_INFO_CLASS c) {
    char* buf = nullptr;
    DWORD bytes = 0;
    EXPECT_TRUE(WTSQuerySessionInformation(WTS_CURRENT_SERVER_HANDLE, session, c, &buf, &bytes));
    if (!buf) return "<none>";
    std::string out(buf);
    EXPECT_EQ(bytes, out.size() + 1);
    WTSFreeMemory(buf);
    return out;
  }
  DWORD Number(DWORD session, WTS_INFO_CLASS c) {
    char* buf = nullptr;
    DWORD bytes = 0;
    EXPECT_TRUE(WTSQuerySessionInformation(WTS_CURRENT_SERVER_HANDLE, session, c, &buf, &bytes));
    if (!buf || bytes != 4) return kSentinel;
    DWORD v;
    std::memcpy(&v, buf, 4);
    WTSFreeMemory(buf);
    return v;
  }
};

std::string Describe(const std::vector<WTS_SESSION_INFO>& sessions) {
  std::string out;
  for (const auto& s : sessions)
    out += std::to_string(s.SessionId) + ":" + s.pWinStationName + ":" + std::to_string(s.State) + " ";
  return out;
}

std::vector<WTS_SESSION_INFO> EnumerateSessions() {
  WTS_SESSION_INFO* info = nullptr;
  DWORD count = kSentinel;
  EXPECT_TRUE(WTSEnumerateSessions(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  std::vector<WTS_SESSION_INFO> out(info, info + count);
  WTSFreeMemory(info);
  return out;
}

TEST_F(WtsApiTest, SessionsFollowTheLoginsAndTheWindowsVersion) {
  struct Row {
    const char* name;
    machine::WindowsVersion version;
    std::vector<LoginLine> logins;
    std::string sessions;      // id:station:state ...
    DWORD consoleId;
    std::string consoleUser;
  };
  const Row rows[] = {
      {"vista, nobody logged on", machine::WindowsVersion::Vista, {}, "0:Services:4 1:Console:1 ", 1, ""},
      {"vista, console and a remote login", machine::WindowsVersion::Vista,
       {{"alice", "pts/4", "10.0.0.7"}, {"bob", "tty1", ""}},
       "0:Services:4 1:Console:0 2:RDP-Tcp#2:0 ", 1, "bob"},
      {"xp, console on the display", machine::WindowsVersion::XP, {{"carol", ":0", ""}}, "0:Console:0 ", 0,
       "carol"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    machine::SetWindowsVersion(row.version, row.version == machine::WindowsVersion::XP ? 3 : 2, false);
    UseLogins(row.logins);
    EXPECT_EQ(Describe(EnumerateSessions()), row.sessions);
    EXPECT_EQ(Text(row.consoleId, WTSUserName), row.consoleUser);
    EXPECT_EQ(Text(row.consoleId, WTSWinStationName), "Console");
    EXPECT_EQ(Number(row.consoleId, WTSSessionId), row.consoleId);
  }
  // The remote session tells where its client is.
  machine::SetWindowsVersion(machine::WindowsVersion::Vista, 2, true);
  UseLogins({{"alice", "pts/4", "10.0.0.7"}});
  EXPECT_EQ(Text(2, WTSUserName), "alice");
  EXPECT_EQ(Text(2, WTSClientName), "10.0.0.7");
  std::string computer;
  GetComputerName(&computer);
  EXPECT_EQ(Text(2, WTSDomainName), computer);
  EXPECT_EQ(Text(0, WTSDomainName), "") << "the services' session has no user";
}

TEST_F(WtsApiTest, QueriesOutsideWhatTheMachineKnowsFail) {
  UseLogins({});
  char* buf = nullptr;
  DWORD bytes = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(WTSQuerySessionInformation(WTS_CURRENT_SERVER_HANDLE, 7, WTSUserName, &buf, &bytes));
  EXPECT_EQ(GetLastError(), ERROR_CTX_WINSTATION_NOT_FOUND);
  EXPECT_FALSE(WTSQuerySessionInformation(WTS_CURRENT_SERVER_HANDLE, 1, static_cast<WTS_INFO_CLASS>(99), &buf,
                                          &bytes));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(buf, nullptr);
  // Root's own process runs among the services.
  EXPECT_EQ(Number(WTS_CURRENT_SESSION, WTSSessionId), 0u);
  WTS_SESSION_INFO* info = nullptr;
  DWORD count = 0;
  EXPECT_FALSE(WTSEnumerateSessions(WTS_CURRENT_SERVER_HANDLE, 0, 2, &info, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(kSentinel);
  EXPECT_EQ(WTSOpenServer("\\\\ELSEWHERE"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  HANDLE local = WTSOpenServer(".");
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(WTSEnumerateSessions(local, 0, 1, &info, &count));
  WTSFreeMemory(info);
  WTSCloseServer(local);
}

TEST_F(WtsApiTest, ProcessesComeFromTheHostWithTheirSessionAndUser) {
  WTS_PROCESS_INFO* info = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateProcesses(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  bool found = false;
  for (DWORD i = 0; i < count; ++i) {
    if (info[i].ProcessId != static_cast<DWORD>(getpid())) continue;
    found = true;
    EXPECT_EQ(info[i].SessionId, 0u);
    EXPECT_EQ(SidToString(info[i].pUserSid), "S-1-5-18");
    EXPECT_FALSE(info[i].pProcessName.empty());
  }
  EXPECT_TRUE(found);
  WTSFreeMemory(info);
}

// A standard user may end none of root's processes, end no session but its own, shut nothing
// down and read or change no account's terminal-server settings; root may.
TEST_F(WtsApiTest, StandardUserIsRefusedWhatRootMayDo) {
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    DWORD victim = static_cast<DWORD>(std::stoul(std::getenv("WTS_VICTIM")));
    struct Row {
      const char* name;
      std::function<bool()> call;
    };
    char* buf = nullptr;
    DWORD bytes = 0;
    const Row rows[] = {
        {"terminate", [&] { return WTSTerminateProcess(WTS_CURRENT_SERVER_HANDLE, victim, 1); }},
        {"logoff console", [&] { return WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 1, false); }},
        {"shutdown", [&] { return WTSShutdownSystem(WTS_CURRENT_SERVER_HANDLE, WTS_WSD_REBOOT); }},
        {"query config",
         [&] { return WTSQueryUserConfig("", "Administrator", WTSUserConfigInitialProgram, &buf, &bytes); }},
        {"set config",
         [&] { return WTSSetUserConfig("", "Administrator", WTSUserConfigTimeoutSettingsIdle, "\x01\0\0\0", 4); }},
    };
    for (const Row& row : rows) {
      SetLastError(kSentinel);
      EXPECT_FALSE(row.call()) << row.name;
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << row.name;
    }
    EXPECT_TRUE(WTSRecordedActions().empty());
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  UseLogins({{"bob", "tty1", ""}});
  pid_t victim = fork();
  ASSERT_GE(victim, 0);
  if (victim == 0) {
    pause();
    _exit(0);
  }
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user",
                                        {{"WTS_VICTIM", std::to_string(victim)}}),
            0);
  int status = 0;
  EXPECT_EQ(waitpid(victim, &status, WNOHANG), 0) << "the refused terminate left it running";
  ASSERT_TRUE(WTSTerminateProcess(WTS_CURRENT_SERVER_HANDLE, static_cast<DWORD>(victim), 7));
  ASSERT_EQ(waitpid(victim, &status, 0), victim);
  EXPECT_TRUE(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, 1, true));
  EXPECT_TRUE(WTSShutdownSystem(WTS_CURRENT_SERVER_HANDLE, WTS_WSD_REBOOT));
  SetLastError(kSentinel);
  EXPECT_FALSE(WTSShutdownSystem(WTS_CURRENT_SERVER_HANDLE, 0x100));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  auto actions = WTSRecordedActions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].call, "WTSLogoffSession");
  EXPECT_EQ(actions[0].sessionId, 1u);
  EXPECT_EQ(actions[1].call, "WTSShutdownSystem");
  EXPECT_EQ(actions[1].sessionId, WTS_WSD_REBOOT);
}

TEST_F(WtsApiTest, MessagesAreRecordedAndAnsweredAsAnUnattendedSession) {
  UseLogins({{"bob", "tty1", ""}});
  struct Row {
    const char* name;
    DWORD style, timeout;
    bool wait;
    DWORD response;
  };
  const Row rows[] = {
      {"no wait", 0x4 /*MB_YESNO*/, 0, false, IDASYNC},
      {"wait with a time-out", 0x0, 30, true, IDTIMEOUT},
      {"wait for yes or no", 0x4, 0, true, 6 /*IDYES*/},
      {"wait for ok", 0x0, 0, true, 1 /*IDOK*/},
  };
  for (const Row& row : rows) {
    DWORD response = kSentinel;
    EXPECT_TRUE(WTSSendMessage(WTS_CURRENT_SERVER_HANDLE, 1, "Title", "Body", row.style, row.timeout, &response,
                               row.wait))
        << row.name;
    EXPECT_EQ(response, row.response) << row.name;
  }
  ASSERT_EQ(WTSRecordedActions().size(), std::size(rows));
  EXPECT_EQ(WTSRecordedActions()[0].text, "Title\nBody");
  DWORD response = kSentinel;
  SetLastError(kSentinel);
  EXPECT_FALSE(WTSSendMessage(WTS_CURRENT_SERVER_HANDLE, 9, "T", "B", 0, 0, &response, false));
  EXPECT_EQ(GetLastError(), ERROR_CTX_WINSTATION_NOT_FOUND);
}

TEST_F(WtsApiTest, UserSettingsStartAtWindowsDefaultsAndKeepWhatIsSet) {
  auto query = [](WTS_CONFIG_CLASS c, std::string* text, DWORD* number) {
    char* buf = nullptr;
    DWORD bytes = 0;
    if (!WTSQueryUserConfig("", "Administrator", c, &buf, &bytes)) return false;
    if (text) *text = std::string(buf, bytes ? bytes - 1 : 0);
    if (number && bytes >= 4) std::memcpy(number, buf, 4);
    WTSFreeMemory(buf);
    return true;
  };
  DWORD number = kSentinel;
  std::string text = "x";
  ASSERT_TRUE(query(WTSUserConfigfAllowLogonTerminalServer, nullptr, &number));
  EXPECT_EQ(number, 1u);
  ASSERT_TRUE(query(WTSUserConfigTimeoutSettingsIdle, nullptr, &number));
  EXPECT_EQ(number, 0u);
  ASSERT_TRUE(query(WTSUserConfigTerminalServerHomeDir, &text, nullptr));
  EXPECT_EQ(text, "");

  const char home[] = "\\\\files\\home";
  ASSERT_TRUE(WTSSetUserConfig("", "administrator", WTSUserConfigTerminalServerHomeDir, home, sizeof home));
  const char idle[] = {0x10, 0x27, 0, 0};  // 10000 ms
  ASSERT_TRUE(WTSSetUserConfig("", "Administrator", WTSUserConfigTimeoutSettingsIdle, idle, 4));
  ASSERT_TRUE(query(WTSUserConfigTerminalServerHomeDir, &text, nullptr));
  EXPECT_EQ(text, "\\\\files\\home");
  ASSERT_TRUE(query(WTSUserConfigTimeoutSettingsIdle, nullptr, &number));
  EXPECT_EQ(number, 10000u);

  struct Bad {
    const char* name;
    std::string server, user;
    DWORD cls;
    std::vector<char> data;
    DWORD error;
  };
  const Bad bad[] = {
      {"text without its zero", "", "Administrator", WTSUserConfigInitialProgram, {'a', 'b'}, ERROR_INVALID_PARAMETER},
      {"text with a zero inside", "", "Administrator", WTSUserConfigInitialProgram, {'a', 0, 'b', 0},
       ERROR_INVALID_PARAMETER},
      {"short number", "", "Administrator", WTSUserConfigTimeoutSettingsIdle, {1, 0}, ERROR_INVALID_PARAMETER},
      {"text of 257 characters", "", "Administrator", WTSUserConfigInitialProgram, [] {
         std::vector<char> v(257, 'a');
         v.push_back(0);
         return v;
       }(), ERROR_INVALID_PARAMETER},
      {"unknown class", "", "Administrator", 18, {1, 0, 0, 0}, ERROR_INVALID_PARAMETER},
      {"unknown user", "", "nosuchuser", WTSUserConfigTimeoutSettingsIdle, {1, 0, 0, 0}, NERR_UserNotFound},
      {"a group", "", "Administrators", WTSUserConfigTimeoutSettingsIdle, {1, 0, 0, 0}, NERR_UserNotFound},
      {"another computer", "\\\\ELSEWHERE", "Administrator", WTSUserConfigTimeoutSettingsIdle, {1, 0, 0, 0},
       ERROR_BAD_NETPATH},
  };
  for (const Bad& row : bad) {
    SetLastError(kSentinel);
    EXPECT_FALSE(WTSSetUserConfig(row.server, row.user, static_cast<WTS_CONFIG_CLASS>(row.cls), row.data.data(),
                                  static_cast<DWORD>(row.data.size())))
        << row.name;
    EXPECT_EQ(GetLastError(), row.error) << row.name;
  }
  ASSERT_TRUE(query(WTSUserConfigTimeoutSettingsIdle, nullptr, &number));
  EXPECT_EQ(number, 10000u) << "refused writes changed nothing";
}

// The settings of an account the computer keeps are on its account record, so they follow the
// account the LAN Manager calls show; a host user has no record there and keeps the key. What a
// machine from before kept in the key for a kept account is moved onto the record once.
TEST_F(WtsApiTest, UserSettingsLiveOnTheAccountRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "adding accounts needs an elevated administrator";
  constexpr char kOldStore[] = "SAM\\SAM\\Domains\\Account\\TerminalServer\\";
  auto sidOf = [](const char* name) {
    Sid sid;
    std::string domain;
    SID_NAME_USE use;
    EXPECT_TRUE(LookupAccountName("", name, &sid, &domain, &use)) << name;
    return SidToString(sid);
  };
  auto query = [](const char* user, WTS_CONFIG_CLASS c) {
    char* buf = nullptr;
    DWORD bytes = 0;
    if (!WTSQueryUserConfig("", user, c, &buf, &bytes)) return std::string("error ") + std::to_string(GetLastError());
    std::string out = wts_detail::IsTextSetting(c) ? std::string(buf, bytes ? bytes - 1 : 0)
                                       : std::to_string(static_cast<unsigned char>(buf[0]) | (static_cast<unsigned char>(buf[1]) << 8));
    WTSFreeMemory(buf);
    return out;
  };
  auto record = [&](const char* name) {
    sam::Database db;
    EXPECT_EQ(sam::LoadDatabase(MachinePath().string(), &db), ERROR_SUCCESS);
    for (auto const& u : sam::KeptUsers(db, machine::GetWindowsVersion() == machine::WindowsVersion::Vista))
      if (u.name == name) return u.terminal;
    return std::map<DWORD, std::string>{};
  };
  auto setText = [](const char* user, WTS_CONFIG_CLASS c, const std::string& text) {
    return WTSSetUserConfig("", user, c, text.c_str(), static_cast<DWORD>(text.size() + 1));
  };

  USER_INFO_1 dora;
  dora.usri1_name = "dora";
  dora.usri1_password = "Pass word 1";
  ASSERT_EQ(NetUserAdd("", 1, reinterpret_cast<const BYTE*>(&dora), nullptr), NERR_Success);
  std::string const doraSid = sidOf("dora");
  ASSERT_TRUE(setText("dora", WTSUserConfigInitialProgram, "C:\\app.exe"));
  const char idle[] = {static_cast<char>(0x88), 0x13, 0, 0};  // 5000 ms
  ASSERT_TRUE(WTSSetUserConfig("", "dora", WTSUserConfigTimeoutSettingsIdle, idle, 4));
  EXPECT_EQ(record("dora"), (std::map<DWORD, std::string>{{0, "C:\\app.exe"}, {6, "5000"}}));
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kOldStore + doraSid));

  // Renamed, the account keeps them; deleted, they go with it.
  USER_INFO_0 rename{"dorothy"};
  ASSERT_EQ(NetUserSetInfo("", "dora", 0, reinterpret_cast<const BYTE*>(&rename), nullptr), NERR_Success);
  EXPECT_EQ(query("dorothy", WTSUserConfigInitialProgram), "C:\\app.exe");
  EXPECT_EQ(query("dorothy", WTSUserConfigTimeoutSettingsIdle), "5000");
  ASSERT_EQ(NetUserDel("", "dorothy"), NERR_Success);
  sam::Database db;
  ASSERT_EQ(sam::LoadDatabase(MachinePath().string(), &db), ERROR_SUCCESS);
  EXPECT_EQ(sam::FormatDatabase(db).find("app.exe"), std::string::npos);

  // A host user's settings stay in the key.
  ASSERT_TRUE(setText("nobody", WTSUserConfigWorkingDirectory, "/srv"));
  EXPECT_EQ(RegGetString(HKEY_LOCAL_MACHINE, kOldStore + sidOf("nobody"), "1"), "/srv");
  EXPECT_EQ(query("nobody", WTSUserConfigWorkingDirectory), "/srv");

  // Administrator, with one setting on the record and more in the key from before: the record's
  // wins, the key's others move onto it, and the key goes.
  ASSERT_TRUE(setText("Administrator", WTSUserConfigWorkingDirectory, "C:\\now"));
  std::string const oldKey = kOldStore + sidOf("Administrator");
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, oldKey, "1", "C:\\stale"), 0);
  ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, oldKey, "0", "old.exe"), 0);
  ASSERT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, oldKey, "6", 777), 0);
  EXPECT_EQ(query("Administrator", WTSUserConfigWorkingDirectory), "C:\\now");
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, oldKey)) << "the record had this one: nothing to move yet";
  EXPECT_EQ(query("Administrator", WTSUserConfigInitialProgram), "old.exe");
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, oldKey));
  EXPECT_EQ(record("Administrator"), (std::map<DWORD, std::string>{{0, "old.exe"}, {1, "C:\\now"}, {6, "777"}}));
  EXPECT_EQ(query("Administrator", WTSUserConfigTimeoutSettingsIdle), "777");
}

}  // namespace
}  // namespace win
