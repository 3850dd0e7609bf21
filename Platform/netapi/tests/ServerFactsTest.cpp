// The server's facts of each computer: its settings, clock, drives, account policy, audit policy,
// domain membership and shutdown requests, as Windows answers them.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Lsa.h"
#include "Platform/security/Token.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

constexpr unsigned kStandardUid = 65534;  // nobody

template <typename T>
T Take(LPBYTE buf) {
  T out = buf ? *reinterpret_cast<T*>(buf) : T{};
  NetApiBufferFree(buf);
  return out;
}

SERVER_INFO_102 Server102(std::string_view server) {
  LPBYTE buf = nullptr;
  EXPECT_EQ(NetServerGetInfo(server, 102, &buf), NERR_Success) << server;
  return Take<SERVER_INFO_102>(buf);
}

// Switches a privilege of the process token on or off.
bool SetPrivilege(const char* name, bool enabled) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(reinterpret_cast<HANDLE>(-1), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  LUID luid;
  bool ok = LookupPrivilegeValue("", name, &luid);
  TOKEN_PRIVILEGES state;
  state.Privileges.push_back({luid, enabled ? SE_PRIVILEGE_ENABLED : 0u});
  ok = ok && AdjustTokenPrivileges(token, false, &state, nullptr) && GetLastError() == ERROR_SUCCESS;
  CloseTokenHandle(token);
  return ok;
}

class ServerFactsTest : public zelvo::test::MachineTest {
 protected:
  void TearDown() override {
    SetTimeOfDayForTest(std::nullopt, std::nullopt);
    ClearShutdownsForTest();
    MachineTest::TearDown();
  }
};

TEST_F(ServerFactsTest, AWorkstationDescribesItselfAndKeepsWhatAnAdministratorSets) {
  SERVER_INFO_102 r = Server102("");
  std::string name;
  GetComputerName(&name);
  EXPECT_EQ(r.sv102_name, name);
  EXPECT_EQ(r.sv102_platform_id, PLATFORM_ID_NT);
  bool const vista = machine::GetWindowsVersion() == machine::WindowsVersion::Vista;
  EXPECT_EQ(r.sv102_version_major, vista ? 6u : 5u);
  EXPECT_EQ(r.sv102_type & (SV_TYPE_WORKSTATION | SV_TYPE_SERVER | SV_TYPE_NT),
            SV_TYPE_WORKSTATION | SV_TYPE_SERVER | SV_TYPE_NT);
  EXPECT_EQ(r.sv102_type & SV_TYPE_DOMAIN_CTRL, 0u);
  EXPECT_EQ(r.sv102_disc, 15);
  EXPECT_EQ(r.sv102_announce, 240u);

  r.sv102_comment = "Accounts office";
  r.sv102_disc = 30;
  r.sv102_hidden = 1;
  ASSERT_EQ(NetServerSetInfo("", 102, reinterpret_cast<const BYTE*>(&r), nullptr), NERR_Success);
  SERVER_INFO_102 back = Server102("");
  EXPECT_EQ(back.sv102_comment, "Accounts office");
  EXPECT_EQ(back.sv102_disc, 30);
  EXPECT_EQ(back.sv102_hidden, 1);
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetServerGetInfo("", 101, &buf), NERR_Success);
  EXPECT_EQ(Take<SERVER_INFO_101>(buf).sv101_comment, "Accounts office");

  // Refused values name their field and change nothing.
  struct Row {
    const char* name;
    std::function<void(SERVER_INFO_102&)> change;
    DWORD parm;
  };
  const Row rows[] = {
      {"comment", [](SERVER_INFO_102& x) { x.sv102_comment = std::string(MAXCOMMENTSZ + 1, 'c'); }, SV_COMMENT_PARMNUM},
      {"user path", [](SERVER_INFO_102& x) { x.sv102_userpath = ""; }, SV_USERPATH_PARMNUM},
      {"disconnection", [](SERVER_INFO_102& x) { x.sv102_disc = -2; }, SV_DISC_PARMNUM},
  };
  for (const Row& row : rows) {
    SERVER_INFO_102 bad = back;
    bad.sv102_users = 3;
    row.change(bad);
    DWORD parm = 0;
    EXPECT_EQ(NetServerSetInfo("", 102, reinterpret_cast<const BYTE*>(&bad), &parm), ERROR_INVALID_PARAMETER)
        << row.name;
    EXPECT_EQ(parm, row.parm) << row.name;
  }
  EXPECT_EQ(Server102("").sv102_users, back.sv102_users);
  EXPECT_EQ(NetServerGetInfo("", 103, &buf), ERROR_INVALID_LEVEL);
  EXPECT_EQ(NetServerGetInfo("\\\\NOWHERE", 101, &buf), ERROR_BAD_NETPATH);
}

// Another computer answers with its own settings, clock zone and drives.
TEST_F(ServerFactsTest, AComputerOfTheNetworkKeepsItsOwnFacts) {
  auto folder = MakeSecondMachine("SERVER2");
  SERVER_INFO_101 r;
  r.sv101_comment = "the second one";
  ASSERT_EQ(NetServerSetInfo("\\\\SERVER2", 101, reinterpret_cast<const BYTE*>(&r), nullptr), NERR_Success);
  EXPECT_EQ(Server102("SERVER2").sv102_comment, "the second one");
  EXPECT_EQ(Server102("SERVER2").sv102_name, "SERVER2");
  EXPECT_EQ(Server102("").sv102_comment, "") << "not this computer's";

  // Its zone is its own setting; this computer's is the host's.
  HKEY hklm = nullptr;
  ASSERT_EQ(RegConnectRegistry("SERVER2", HKEY_LOCAL_MACHINE, &hklm), 0);
  ASSERT_EQ(RegSetDword(hklm, "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation", "Bias",
                        static_cast<DWORD>(-330)),
            0);
  RegCloseKey(hklm);
  SetTimeOfDayForTest(1700000000, 60);
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetRemoteTOD("\\\\SERVER2", &buf), NERR_Success);
  EXPECT_EQ(Take<TIME_OF_DAY_INFO>(buf).tod_timezone, -330);
  ASSERT_EQ(NetRemoteTOD("", &buf), NERR_Success);
  EXPECT_EQ(Take<TIME_OF_DAY_INFO>(buf).tod_timezone, 60);

  // Its drives are its drive table's.
  std::ofstream(folder / "drives.tsv") << "D\t5\t/nonexistent\n";
  DWORD read = 0, total = 0, resume = 7;
  ASSERT_EQ(NetServerDiskEnum("SERVER2", 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume), NERR_Success);
  auto const* drives = reinterpret_cast<std::string*>(buf);
  EXPECT_EQ(std::vector<std::string>(drives, drives + read), (std::vector<std::string>{"C:", "D:", "Z:"}));
  EXPECT_EQ(resume, 0u);
  NetApiBufferFree(buf);
}

TEST_F(ServerFactsTest, TheTimeOfDayIsTheHostClockInUtc) {
  // 2023-11-14 22:13:20 UTC, a Tuesday.
  SetTimeOfDayForTest(1700000000, -120);
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetRemoteTOD("", &buf), NERR_Success);
  TIME_OF_DAY_INFO t = Take<TIME_OF_DAY_INFO>(buf);
  EXPECT_EQ(t.tod_elapsedt, 1700000000u);
  EXPECT_EQ(t.tod_year, 2023u);
  EXPECT_EQ(t.tod_month, 11u);
  EXPECT_EQ(t.tod_day, 14u);
  EXPECT_EQ(t.tod_hours, 22u);
  EXPECT_EQ(t.tod_mins, 13u);
  EXPECT_EQ(t.tod_secs, 20u);
  EXPECT_EQ(t.tod_weekday, 2u);
  EXPECT_EQ(t.tod_timezone, -120);
}

// The logged-on users are those the host's login record holds, as `who` counts them.
TEST_F(ServerFactsTest, LoggedOnUsersAreCountedAsWhoCountsThem) {
  FILE* who = popen("who | wc -l", "r");
  ASSERT_NE(who, nullptr);
  unsigned expected = 0;
  ASSERT_EQ(fscanf(who, "%u", &expected), 1);
  pclose(who);
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetWkstaGetInfo("", 102, &buf), NERR_Success);
  WKSTA_INFO_102 w = Take<WKSTA_INFO_102>(buf);
  EXPECT_EQ(w.wki102_logged_on_users, expected);
  EXPECT_EQ(w.wki102_langroup, "WORKGROUP");
  MakeSecondMachine("SERVER2");
  ASSERT_EQ(NetWkstaGetInfo("SERVER2", 102, &buf), NERR_Success);
  EXPECT_EQ(Take<WKSTA_INFO_102>(buf).wki102_logged_on_users, 0u) << "nobody logs on to another computer";
}

TEST_F(ServerFactsTest, SingleFieldPolicyLevelsChangeTheirFieldOnly) {
  struct Row {
    DWORD level;
    DWORD value;
    DWORD USER_MODALS_INFO_0::*field;
  };
  const Row rows[] = {
      {1001, 8, &USER_MODALS_INFO_0::usrmod0_min_passwd_len},
      {1002, 30 * 86400, &USER_MODALS_INFO_0::usrmod0_max_passwd_age},
      {1003, 86400, &USER_MODALS_INFO_0::usrmod0_min_passwd_age},
      {1004, 3600, &USER_MODALS_INFO_0::usrmod0_force_logoff},
      {1005, 5, &USER_MODALS_INFO_0::usrmod0_password_hist_len},
  };
  for (const Row& row : rows) {
    LPBYTE buf = nullptr;
    ASSERT_EQ(NetUserModalsGet("", 0, &buf), NERR_Success);
    USER_MODALS_INFO_0 before = Take<USER_MODALS_INFO_0>(buf);
    ASSERT_EQ(NetUserModalsSet("", row.level, reinterpret_cast<const BYTE*>(&row.value), nullptr), NERR_Success)
        << row.level;
    ASSERT_EQ(NetUserModalsGet("", 0, &buf), NERR_Success);
    USER_MODALS_INFO_0 after = Take<USER_MODALS_INFO_0>(buf);
    before.*row.field = row.value;
    EXPECT_EQ(std::tie(after.usrmod0_min_passwd_len, after.usrmod0_max_passwd_age, after.usrmod0_min_passwd_age,
                       after.usrmod0_force_logoff, after.usrmod0_password_hist_len),
              std::tie(before.usrmod0_min_passwd_len, before.usrmod0_max_passwd_age, before.usrmod0_min_passwd_age,
                       before.usrmod0_force_logoff, before.usrmod0_password_hist_len))
        << row.level;
    ASSERT_EQ(NetUserModalsGet("", row.level, &buf), NERR_Success);
    EXPECT_EQ(*reinterpret_cast<DWORD*>(buf), row.value) << row.level;
    NetApiBufferFree(buf);
  }
  DWORD parm = 0, tooLong = 15, tooMany = 25;
  EXPECT_EQ(NetUserModalsSet("", 1001, reinterpret_cast<const BYTE*>(&tooLong), &parm), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(parm, MODALS_MIN_PASSWD_LEN_PARMNUM);
  EXPECT_EQ(NetUserModalsSet("", 1005, reinterpret_cast<const BYTE*>(&tooMany), &parm), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(parm, MODALS_PASSWD_HIST_LEN_PARMNUM);

  // Role and account domain follow the computer: a workgroup computer stands alone, its SAM is
  // its own, named by the machine SID; neither is changed here.
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetUserModalsGet("", 1, &buf), NERR_Success);
  EXPECT_EQ(Take<USER_MODALS_INFO_1>(buf).usrmod1_role, UAS_ROLE_STANDALONE);
  ASSERT_EQ(NetUserModalsGet("", 2, &buf), NERR_Success);
  USER_MODALS_INFO_2 two = Take<USER_MODALS_INFO_2>(buf);
  std::string name;
  GetComputerName(&name);
  EXPECT_EQ(two.usrmod2_domain_name, name);
  EXPECT_EQ(SidToString(two.usrmod2_domain_id), machine::MachineSid());
  USER_MODALS_INFO_1 role{UAS_ROLE_PRIMARY, ""};
  EXPECT_EQ(NetUserModalsSet("", 1, reinterpret_cast<const BYTE*>(&role), nullptr), ERROR_NOT_SUPPORTED);
  MakeSecondMachine("DC1", "CONTOSO");
  ASSERT_EQ(NetUserModalsGet("DC1", 1, &buf), NERR_Success);
  EXPECT_EQ(Take<USER_MODALS_INFO_1>(buf).usrmod1_role, UAS_ROLE_PRIMARY);
}

// Each call of the audit policy: UNCHANGED leaves a category, NONE clears it first, the
// success and failure bits add; the mode is set as given; bad buffers change nothing.
TEST_F(ServerFactsTest, AuditPolicyWritesFollowTheOptionBits) {
  LSA_HANDLE policy = nullptr;
  ASSERT_EQ(LsaOpenPolicy("", POLICY_VIEW_AUDIT_INFORMATION | POLICY_SET_AUDIT_REQUIREMENTS, &policy), STATUS_SUCCESS);
  auto read = [&] {
    void* buffer = nullptr;
    EXPECT_EQ(LsaQueryInformationPolicy(policy, PolicyAuditEventsInformation, &buffer), STATUS_SUCCESS);
    POLICY_AUDIT_EVENTS_INFO out = *static_cast<POLICY_AUDIT_EVENTS_INFO*>(buffer);
    LsaFreeMemory(buffer);
    return out;
  };
  // Windows' defaults: nothing on XP; on Vista, successes of five categories.
  POLICY_AUDIT_EVENTS_INFO start = read();
  ASSERT_EQ(start.MaximumAuditEventCount, kAuditCategoryCount);
  bool const vista = machine::GetWindowsVersion() == machine::WindowsVersion::Vista;
  EXPECT_EQ(start.AuditingMode, vista);
  EXPECT_EQ(start.EventAuditingOptions[AuditCategoryLogon], vista ? POLICY_AUDIT_EVENT_SUCCESS : 0u);
  EXPECT_EQ(start.EventAuditingOptions[AuditCategoryObjectAccess], 0u);

  struct Row {
    const char* name;
    DWORD before, written, after;
  };
  const Row rows[] = {
      {"unchanged keeps", 3, POLICY_AUDIT_EVENT_UNCHANGED, 3},
      {"success adds", 2, POLICY_AUDIT_EVENT_SUCCESS, 3},
      {"none clears", 3, POLICY_AUDIT_EVENT_NONE, 0},
      {"none with success replaces", 3, POLICY_AUDIT_EVENT_NONE | POLICY_AUDIT_EVENT_SUCCESS, 1},
  };
  for (const Row& row : rows) {
    POLICY_AUDIT_EVENTS_INFO in{true, std::vector<DWORD>(kAuditCategoryCount, 0), kAuditCategoryCount};
    in.EventAuditingOptions[AuditCategoryPrivilegeUse] = POLICY_AUDIT_EVENT_NONE | row.before;
    ASSERT_EQ(LsaSetInformationPolicy(policy, PolicyAuditEventsInformation, &in), STATUS_SUCCESS) << row.name;
    in.EventAuditingOptions[AuditCategoryPrivilegeUse] = row.written;
    ASSERT_EQ(LsaSetInformationPolicy(policy, PolicyAuditEventsInformation, &in), STATUS_SUCCESS) << row.name;
    POLICY_AUDIT_EVENTS_INFO now = read();
    EXPECT_EQ(now.EventAuditingOptions[AuditCategoryPrivilegeUse], row.after) << row.name;
    EXPECT_EQ(now.EventAuditingOptions[AuditCategoryLogon], start.EventAuditingOptions[AuditCategoryLogon])
        << row.name << ": other categories stay";
    EXPECT_TRUE(now.AuditingMode) << row.name;
  }
  POLICY_AUDIT_EVENTS_INFO tooMany{false, std::vector<DWORD>(10, 0), 10};
  POLICY_AUDIT_EVENTS_INFO badBits{false, std::vector<DWORD>(kAuditCategoryCount, 8), kAuditCategoryCount};
  for (auto* bad : {&tooMany, &badBits})
    EXPECT_EQ(LsaSetInformationPolicy(policy, PolicyAuditEventsInformation, bad), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(read().AuditingMode) << "a refused write changes nothing";
  LsaClose(policy);

  // A handle opened to look cannot change it.
  ASSERT_EQ(LsaOpenPolicy("", POLICY_VIEW_AUDIT_INFORMATION, &policy), STATUS_SUCCESS);
  EXPECT_EQ(LsaSetInformationPolicy(policy, PolicyAuditEventsInformation, &start), STATUS_ACCESS_DENIED);
  LsaClose(policy);
}

TEST_F(ServerFactsTest, JoiningSetsTheDomainAndKeepsNoPassword) {
  EXPECT_EQ(NetUnjoinDomain("", "", "", 0), NERR_SetupNotJoined);
  ASSERT_EQ(NetJoinDomain("", "contoso", "", "CONTOSO\\admin", "secret", NETSETUP_JOIN_DOMAIN | NETSETUP_ACCT_CREATE),
            NERR_Success);
  EXPECT_EQ(machine::JoinedDomain(), "CONTOSO");
  EXPECT_NE(Server102("").sv102_type & SV_TYPE_DOMAIN_MEMBER, 0u);
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetUserModalsGet("", 1, &buf), NERR_Success);
  EXPECT_EQ(Take<USER_MODALS_INFO_1>(buf).usrmod1_role, UAS_ROLE_MEMBER);
  EXPECT_EQ(NetJoinDomain("", "fabrikam", "", "", "", NETSETUP_JOIN_DOMAIN), NERR_SetupAlreadyJoined);
  // The password is nowhere in the machine's settings.
  std::string settings;
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, machine::kMachineSettings, 0, KEY_READ | KEY_WOW64_64KEY, &key), 0);
  std::string value;
  DWORD type = 0;
  std::vector<BYTE> data;
  for (DWORD i = 0; RegEnumValue(key, i, &value, &type, &data) == 0; ++i)
    settings += std::string(data.begin(), data.end());
  RegCloseKey(key);
  EXPECT_EQ(settings.find("secret"), std::string::npos);

  ASSERT_EQ(NetUnjoinDomain("", "CONTOSO\\admin", "secret", NETSETUP_ACCT_DELETE), NERR_Success);
  EXPECT_EQ(machine::JoinedDomain(), "");
  MakeSecondMachine("SERVER2");
  EXPECT_EQ(NetJoinDomain("SERVER2", "contoso", "", "", "", NETSETUP_JOIN_DOMAIN), ERROR_NOT_SUPPORTED);
}

// A standard user reads the server's facts and changes none of them.
TEST_F(ServerFactsTest, AStandardUserChangesNothing) {
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(kStandardUid, kStandardUid, kStandardUid), 0);
    ASSERT_EQ(setresuid(kStandardUid, kStandardUid, kStandardUid), 0);
    SERVER_INFO_102 r = Server102("");
    r.sv102_comment = "mine";
    DWORD value = 1;
    LPBYTE buf = nullptr;
    DWORD read = 0, total = 0;
    LSA_HANDLE policy = nullptr;
    EXPECT_EQ(NetServerSetInfo("", 102, reinterpret_cast<const BYTE*>(&r), nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(NetUserModalsSet("", 1001, reinterpret_cast<const BYTE*>(&value), nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(NetJoinDomain("", "contoso", "", "", "", NETSETUP_JOIN_DOMAIN), ERROR_ACCESS_DENIED);
    EXPECT_EQ(NetServerDiskEnum("", 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(LsaOpenPolicy("", POLICY_SET_AUDIT_REQUIREMENTS, &policy), STATUS_ACCESS_DENIED);
    // Not holding the remote privilege, a shutdown of another computer is refused.
    EXPECT_FALSE(InitiateSystemShutdown("\\\\SERVER2", "", 0, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a standard-user child";
  MakeSecondMachine("SERVER2");
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  EXPECT_EQ(Server102("").sv102_comment, "");
  EXPECT_EQ(machine::JoinedDomain(), "");
  EXPECT_TRUE(RecordedShutdowns().empty());
}

// A shutdown needs its privilege enabled; it is recorded, one at a time, and aborted once.
TEST_F(ServerFactsTest, ShutdownRequestsAreCheckedAndRecordedOnly) {
  ASSERT_TRUE(SetPrivilege(SE_SHUTDOWN_NAME, false));
  EXPECT_FALSE(InitiateSystemShutdownEx("", "going down", 30, 1, 1, 0x80020002));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_TRUE(RecordedShutdowns().empty());

  ASSERT_TRUE(SetPrivilege(SE_SHUTDOWN_NAME, true));
  EXPECT_FALSE(AbortSystemShutdown(""));
  EXPECT_EQ(GetLastError(), ERROR_NO_SHUTDOWN_IN_PROGRESS);
  ASSERT_TRUE(InitiateSystemShutdownEx("", "going down", 30, 1, 1, 0x80020002));
  EXPECT_FALSE(InitiateSystemShutdown("", "again", 0, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_SHUTDOWN_IN_PROGRESS);
  ASSERT_TRUE(AbortSystemShutdown("."));
  auto recorded = RecordedShutdowns();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].message, "going down");
  EXPECT_EQ(recorded[0].reason, 0x80020002u);
  EXPECT_TRUE(recorded[0].reboot);
  EXPECT_TRUE(recorded[0].aborted);
  // This process is still here, and so is the host: nothing was carried out.
  EXPECT_EQ(getppid() != 0, true);
  SetPrivilege(SE_SHUTDOWN_NAME, false);
}

TEST_F(ServerFactsTest, TheNetworkListsItsComputersAndGroups) {
  SERVER_INFO_100* list = nullptr;
  DWORD read = 0, total = 0;
  EXPECT_EQ(NetServerEnum("", 100, reinterpret_cast<LPBYTE*>(&list), MAX_PREFERRED_LENGTH, &read, &total,
                          SV_TYPE_ALL, "", nullptr),
            ERROR_NO_BROWSER_SERVERS_FOUND)
      << "alone in its workgroup";
  MakeSecondMachine("SERVER2");
  MakeSecondMachine("DC1", "CONTOSO");
  auto names = [&](DWORD type, std::string_view domain) {
    LPBYTE buf = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(NetServerEnum("", 101, &buf, MAX_PREFERRED_LENGTH, &read, &total, type, domain, nullptr),
              NERR_Success);
    for (DWORD i = 0; i < read; ++i) out.push_back(reinterpret_cast<SERVER_INFO_101*>(buf)[i].sv101_name);
    NetApiBufferFree(buf);
    return out;
  };
  std::string me;
  GetComputerName(&me);
  EXPECT_EQ(names(SV_TYPE_ALL, ""), (std::vector<std::string>{me, "DC1", "SERVER2"}));
  EXPECT_EQ(names(SV_TYPE_ALL, "WORKGROUP"), (std::vector<std::string>{me, "SERVER2"}));
  EXPECT_EQ(names(SV_TYPE_DOMAIN_CTRL, ""), (std::vector<std::string>{"DC1"}));
  EXPECT_EQ(names(SV_TYPE_DOMAIN_ENUM, ""), (std::vector<std::string>{"WORKGROUP", "CONTOSO"}));
}

}  // namespace
}  // namespace win
