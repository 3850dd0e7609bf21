// zelvo-admin as an administrator and as a standard user see it, and its logon check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "Components/winlayer/PackageInit.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/SecurityInternal.h"
#include "tools/admin/AdminCommands.h"
#include "tools/testsupport/TestSupport.h"
#include "tools/testsupport/VerifierDouble.h"

namespace {

constexpr unsigned kSudoUid = 1;  // daemon, marked as a member of sudo

struct Result {
  int code = -1;
  std::string out, err;
};

Result Admin(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  Result r;
  r.code = zelvo::admin::RunAdmin(args, in, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AdminTool : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win::security_detail::SetSudoMembersForTest(std::vector<unsigned>{kSudoUid});
  }
  void TearDown() override {
    win::security_detail::SetSudoMembersForTest(std::nullopt);
    MachineTest::TearDown();
  }
  winlayer::PackageScope package_;
  zelvo::test::VerifierStoreReset reset_;
};

// What every account sees: the built-in users, the groups with the host's administrators, and
// who holds which right.
void ExpectListing(const Result& r) {
  EXPECT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  bool administrator = false, guestDisabled = false, inAdministrators = false;
  std::vector<std::string> administrators;
  while (std::getline(lines, line)) {
    // Vista ships its Administrator disabled, XP enabled: listed either way.
    if (line.rfind("  Administrator", 0) == 0 && (line.size() == 15 || line[15] == ' ')) administrator = true;
    if (line.rfind("  Guest ", 0) == 0) guestDisabled = Has(line, "disabled");
    if (line.rfind("  ", 0) == 0 && line[2] != ' ') inAdministrators = line == "  Administrators";
    else if (inAdministrators) administrators.push_back(line.substr(4));
  }
  EXPECT_TRUE(administrator) << r.out;
  EXPECT_TRUE(guestDisabled) << r.out;
  // The host's root is LocalSystem; the host's sudo members are administrators.
  std::string computer;
  ASSERT_TRUE(win::GetComputerName(&computer));
  EXPECT_NE(std::find(administrators.begin(), administrators.end(), "NT AUTHORITY\\SYSTEM"), administrators.end());
  EXPECT_NE(std::find(administrators.begin(), administrators.end(), computer + "\\daemon"), administrators.end());
  EXPECT_TRUE(Has(r.out, "  SeDebugPrivilege (Debug programs)\n    BUILTIN\\Administrators\n")) << r.out;
  // A workgroup computer's one global group holds every user.
  auto const global = r.out.find("Global groups\n  None\n");
  ASSERT_NE(global, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n    Administrator\n", global), std::string::npos) << r.out;
}

TEST_F(AdminTool, ListsUsersGroupsAndRights) { ExpectListing(Admin({})); }

TEST_F(AdminTool, AStandardUserSeesTheSame) {
  if (zelvo::test::ChildRole() == "standard") {
    winlayer::PackageScope package;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(90);
    ExpectListing(Admin({}));
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to a standard user";
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard",
                                        {{"ZELVO_MACHINE", MachinePath().string()}}),
            0);
}

TEST_F(AdminTool, ListsTheGlobalGroupsTheComputerKeeps) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a group";
  win::GROUP_INFO_1 ops{"Ops", "operators"};
  ASSERT_EQ(win::NetGroupAdd("", 1, reinterpret_cast<const win::BYTE*>(&ops), nullptr), win::NERR_Success);
  ASSERT_EQ(win::NetGroupAddUser("", "Ops", "Guest"), win::NERR_Success);
  Result r = Admin({"groups"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Global groups\n  None\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\n  Ops\n    Guest\n")) << r.out;
}

// The administrative shares and a client's session as an administrator sees them; in the whole
// listing a section the caller may not read says why.
TEST_F(AdminTool, ListsSharesAndSessions) {
  win::ServerSessionForTest session;
  session.client = "LAPTOP";
  session.user = "alice";
  win::NetServerAddSessionForTest(session);
  Result r = Admin({});
  win::NetServerClearForTest();
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* share : {"\n  ADMIN$", "\n  C$", "\n  IPC$"}) EXPECT_TRUE(Has(r.out, share)) << share << r.out;
  EXPECT_TRUE(Has(r.out, "Sessions\n  LAPTOP  alice\n")) << r.out;
  EXPECT_EQ(Admin({"sessions", "x"}).code, 2);
}

// The server's facts with its policies, and the network down to a second computer's shares; a
// standard user is told which facts are an administrator's.
TEST_F(AdminTool, ShowsTheServerAndTheNetwork) {
  if (zelvo::test::ChildRole() == "standard") {
    winlayer::PackageScope package;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(90);
    Result r = Admin({"server"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "  Disks                       (5: Access is denied.")) << r.out;
    EXPECT_TRUE(Has(r.out, "  Role                        UAS_ROLE_STANDALONE\n")) << r.out;
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  MakeSecondMachine("SERVER2");
  win::SHARE_INFO_2 share;
  share.shi2_netname = "Public";
  share.shi2_path = "C:\\Users";
  share.shi2_remark = "for everyone";
  ASSERT_EQ(win::NetShareAdd("SERVER2", 2, reinterpret_cast<const win::BYTE*>(&share), nullptr), win::NERR_Success);
  Result r = Admin({"server"});
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* line : {"  Platform                    PLATFORM_ID_NT ", "  Disks                       C: F: N: Z:\n",
                           "Account policy\n", "  Lockout duration (s)        1800\n", "Audit policy\n"})
    EXPECT_TRUE(Has(r.out, line)) << line << r.out;
  r = Admin({"network"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "Network\n  Microsoft Windows Network\n    WORKGROUP\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "      \\\\SERVER2\n        \\\\SERVER2\\Public") && Has(r.out, "for everyone\n")) << r.out;
  if (::geteuid() != 0) return;
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard",
                                        {{"ZELVO_MACHINE", MachinePath().string()}}),
            0);
}

TEST_F(AdminTool, ChecksALogon) {
  auto store = zelvo::test::VerifierDouble::Install(3);
  store->AddUser("alice", "correct horse");
  struct Row { const char* name; const char* input; int code; const char* says; };
  for (Row r : {Row{"right password", "correct horse\n", 0, "Logon of alice accepted."},
                Row{"wrong password", "wrong horse\n", 1, "The logon attempt failed"},
                Row{"no password", "\n", 1, "No credentials are available"}}) {
    Result result = Admin({"logon", "alice"}, r.input);
    EXPECT_EQ(result.code, r.code) << r.name;
    EXPECT_TRUE(Has(result.out + result.err, r.says)) << r.name << ": " << result.out << result.err;
    EXPECT_FALSE(Has(result.out + result.err, "horse")) << r.name << ": the password is never shown";
  }
  EXPECT_EQ(store->Of("alice").failed, 1);
  EXPECT_EQ(Admin({"logon"}).code, 2);
}

TEST_F(AdminTool, ChecksALogonOfAnAccountTheMachineKeeps) {
  if (::geteuid() != 0) GTEST_SKIP() << "adding an account needs an elevated administrator";
  win::USER_INFO_1 carol;
  carol.usri1_name = "carol";
  carol.usri1_password = "Pass word 1";
  ASSERT_EQ(win::NetUserAdd("", 1, reinterpret_cast<const win::BYTE*>(&carol), nullptr), win::NERR_Success);
  Result good = Admin({"logon", "carol"}, "Pass word 1\n");
  EXPECT_EQ(good.code, 0) << good.err;
  Result bad = Admin({"logon", "carol"}, "Pass word 2\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(Has(bad.err, "The logon attempt failed")) << bad.err;
  EXPECT_EQ(Admin({"shares", "x"}).code, 2);
}

// A refusal does not tell a disabled, an unknown and an active account apart; a process that
// cannot read the verifiers (a standard user's) answers for none of them, whichever it names.
TEST_F(AdminTool, ARefusalTellsNoAccountApart) {
  struct Row {
    const char* user;
    const char* input;
    bool rootAccepts;
  } const rows[] = {{"carol", "Pass word 1\n", true},
                    {"carol", "Pass word 2\n", false},
                    {"Guest", "x\n", false},
                    {"nobody-here", "x\n", false}};
  if (zelvo::test::ChildRole() == "standard") {
    winlayer::PackageScope package;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(90);
    for (const Row& row : rows) {
      Result r = Admin({"logon", row.user}, row.input);
      EXPECT_EQ(r.code, 1) << row.user;
      EXPECT_TRUE(Has(r.err, "No authority could be contacted for authentication")) << row.user << ": " << r.err;
    }
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "adding an account needs an elevated administrator";
  win::USER_INFO_1 carol;
  carol.usri1_name = "carol";
  carol.usri1_password = "Pass word 1";
  ASSERT_EQ(win::NetUserAdd("", 1, reinterpret_cast<const win::BYTE*>(&carol), nullptr), win::NERR_Success);
  for (const Row& row : rows) {
    if (row.rootAccepts) continue;
    Result r = Admin({"logon", row.user}, row.input);
    EXPECT_EQ(r.code, 1) << row.user;
    EXPECT_TRUE(Has(r.err, "Logon of " + std::string(row.user) + " refused: The logon attempt failed"))
        << row.user << ": " << r.err;
  }
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard",
                                        {{"ZELVO_MACHINE", MachinePath().string()}}),
            0);
}

// The default machine's start-up events, each with the description its message file gives.
TEST_F(AdminTool, EventsListTheDefaultMachinesLogsWithDescriptions) {
  Result r = Admin({"events", "system"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "System\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Information  Service Control Manager  7036\n    The service Task Scheduler is now running.\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "    The event log service started.\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Error  Service Control Manager  7000\n    The service Zelvo Defragmentation could not start: "
                         "The system cannot find the file specified.\n"))
      << r.out;
  EXPECT_FALSE(Has(r.out, "could not be found")) << r.out;

  Result all = Admin({"events"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_TRUE(Has(all.out, "Application\n")) << all.out;
  EXPECT_TRUE(Has(all.out, "Security\n  (no events)\n")) << all.out;
  EXPECT_TRUE(Has(all.out, "The service Task Scheduler is now running.")) << all.out;

  Result none = Admin({"events", "Nonesuch"});
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(Has(none.err, "no event log named Nonesuch")) << none.err;
}

}  // namespace

namespace {

TEST_F(AdminTool, TasksAndConnectionsOfTheDefaultMachine) {
  const Result tasks = Admin({"tasks"});
  ASSERT_EQ(tasks.code, 0) << tasks.err;
  std::istringstream lines(tasks.out);
  bool consolidator = false, optin = false;
  for (std::string line; std::getline(lines, line);) {
    // "  \...\Consolidator    next run 2026-12-16 19:00": a date and a time.
    if (Has(line, "\\Consolidator ")) consolidator = line.size() > 16 && line[line.size() - 3] == ':' && Has(line, "next run 2");
    if (Has(line, "\\OptinNotification ")) optin = Has(line, "next run at logon");
  }
  EXPECT_TRUE(consolidator) << tasks.out;
  EXPECT_TRUE(optin) << tasks.out;

  const Result connections = Admin({"connections"});
  ASSERT_EQ(connections.code, 0) << connections.err;
  std::istringstream links(zelvo::test::HostCommandOutput("ip -o link"));
  for (std::string line; std::getline(links, line);) {
    std::string name = line.substr(line.find(": ") + 2);
    name.resize(std::min(name.find(": "), name.find('@')));
    EXPECT_TRUE(Has(connections.out, "\n  " + name + "  {")) << name << "\n" << connections.out;
  }
  EXPECT_TRUE(Has(connections.out, "firewall on, sharing off")) << connections.out;
}

}  // namespace
