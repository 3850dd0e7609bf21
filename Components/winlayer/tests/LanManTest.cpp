// The component base's LAN Manager routines on the machine: a workgroup computer with local
// accounts only, no domain and no browser.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "Components/winlayer/ModuleExports.h"
#include "Components/winlayer/NTCommon.h"
#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/netapi/NetApiInternal.h"
#include "Platform/security/SecurityInternal.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

namespace {

constexpr unsigned kSudoUid = 1;          // daemon, marked as a member of sudo
constexpr unsigned kStandardUid = 65534;  // nobody

std::string HostName(unsigned uid) {
  std::string name, domain;
  win::SID_NAME_USE use;
  EXPECT_TRUE(win::LookupAccountSid("", win::SidOfHostUser(uid), &name, &domain, &use));
  return name;
}

bool Holds(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A component as it is while a form designer shows it.
struct DesignedComponent : TNTPersistent {
  DesignedComponent() { SetDesigning(true); }
};

class LanMan : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win::security_detail::SetSudoMembersForTest(std::vector<unsigned>{kSudoUid});
  }
  void TearDown() override {
    package_.reset();
    modules::ClearExportOverrides();
    win::security_detail::SetSudoMembersForTest(std::nullopt);
    win::netapi_detail::SetLastLogPathForTest(std::nullopt);
    MachineTest::TearDown();
  }
  // Binds the entry points (after any override a test sets).
  void Bind() { package_ = std::make_unique<PackageScope>(); }
  std::string Computer() { return TNTPersistent::GetLocalComputer(); }

  std::unique_ptr<PackageScope> package_;
};

TEST_F(LanMan, AccountsOfTheLocalMachine) {
  Bind();
  TNTPersistent c;
  auto locals = c.GetLocalGroups("");
  EXPECT_TRUE(Holds(locals, "Administrators"));
  EXPECT_TRUE(Holds(locals, "Users"));
  EXPECT_EQ(c.GetGlobalGroups(""), std::vector<std::string>{"None"});
  auto users = c.GetUsers("", 1u << FLT_NORMAL_ACCOUNT);
  for (const std::string& u : {std::string("Administrator"), std::string("Guest"), HostName(kStandardUid)})
    EXPECT_TRUE(Holds(users, u)) << u;
  EXPECT_FALSE(Holds(users, "root"));
  EXPECT_TRUE(c.GetUsers("", 1u << FLT_WORKSTATION_TRUST_ACCOUNT).empty());

  // Kind 2 alone: the workstation's one global group "None" is no account to offer.
  EXPECT_TRUE(c.GetAccounts("", 2).empty());
  auto all = c.GetAccounts("", 1 | 2 | 4 | 8);
  std::vector<std::string> expected = locals;
  expected.insert(expected.end(), users.begin(), users.end());
  auto wellKnown = c.GetAccounts("", 8);
  expected.insert(expected.end(), wellKnown.begin(), wellKnown.end());
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(Holds(wellKnown, "SYSTEM"));
  EXPECT_FALSE(Holds(all, "None"));

  // The members of "None" are the local users.
  EXPECT_EQ(c.GetGlobalGroupMembers("", "None"), c.GetUsers("", 0));
}

// The machine's enumerations, one record per call.
win::NET_API_STATUS UsersOneByOne(std::string_view server, win::DWORD level, win::DWORD filter, win::LPBYTE* buf,
                                  win::DWORD, win::DWORD* read, win::DWORD* total, win::DWORD* resume) {
  return win::NetUserEnum(server, level, filter, buf, 1, read, total, resume);
}
win::NET_API_STATUS MembersOneByOne(std::string_view server, std::string_view group, win::DWORD level,
                                    win::LPBYTE* buf, win::DWORD, win::DWORD* read, win::DWORD* total,
                                    win::DWORD* resume) {
  return win::NetLocalGroupGetMembers(server, group, level, buf, 1, read, total, resume);
}

TEST_F(LanMan, ListsReadPageByPageAreWhole) {
  Bind();
  std::vector<std::string> users, members;
  {
    TNTPersistent c;
    users = c.GetUsers("", 0);
    members = c.GetLocalGroupMembers("", "Users", lgmAll);
  }
  package_.reset();
  modules::SetExportOverride("netapi32.dll", "NetUserEnum", modules::ToProc(&UsersOneByOne));
  modules::SetExportOverride("netapi32.dll", "NetLocalGroupGetMembers", modules::ToProc(&MembersOneByOne));
  Bind();
  TNTPersistent c;
  EXPECT_EQ(c.GetUsers("", 0), users);
  EXPECT_EQ(c.GetLocalGroupMembers("", "Users", lgmAll), members);
  EXPECT_GT(members.size(), 2u);
}

TEST_F(LanMan, LocalGroupMembersByKind) {
  Bind();
  TNTPersistent c;
  const std::string computer = Computer();
  const std::string sudoMember = computer + "\\" + HostName(kSudoUid);
  const std::string standard = computer + "\\" + HostName(kStandardUid);

  auto adminUsers = c.GetLocalGroupMembers("", "Administrators", lgmUser);
  EXPECT_TRUE(Holds(adminUsers, sudoMember));
  EXPECT_TRUE(Holds(adminUsers, computer + "\\Administrator"));
  EXPECT_FALSE(Holds(adminUsers, standard));
  EXPECT_FALSE(Holds(adminUsers, "NT AUTHORITY\\SYSTEM"));
  EXPECT_EQ(c.GetLocalGroupMembers("", "Administrators", lgmWellKnownGroup),
            std::vector<std::string>{"NT AUTHORITY\\SYSTEM"});
  auto everyone = c.GetLocalGroupMembers("", "Administrators", lgmAll);
  EXPECT_EQ(everyone.size(), adminUsers.size() + 1);
  EXPECT_TRUE(std::is_sorted(everyone.begin(), everyone.end(),
                             [](const std::string& a, const std::string& b) { return win::CompareNames(a, b) < 0; }));

  auto users = c.GetLocalGroupMembers("", "Users", lgmUser);
  EXPECT_TRUE(Holds(users, standard));
  EXPECT_TRUE(Holds(users, sudoMember));
  EXPECT_TRUE(c.GetLocalGroupMembers("", "Users", lgmGroup | lgmAlias).empty());
}

// A local group holding the global group "None" (as a domain member's groups hold domain
// groups): the recursive kind lists the group's users in its place.
win::NET_API_STATUS GroupWithNone(std::string_view, std::string_view, win::DWORD, win::LPBYTE* buf, win::DWORD,
                                  win::DWORD* read, win::DWORD* total, win::DWORD* resume) {
  static win::LOCALGROUP_MEMBERS_INFO_2 members[] = {
      {win::Sid(win::SECURITY_NT_AUTHORITY, {21, 1, 2, 3, 513}), win::SidTypeGroup, "None"},
      {win::WellKnownSid(win::WinInteractiveSid), win::SidTypeWellKnownGroup, "NT AUTHORITY\\INTERACTIVE"},
  };
  *buf = reinterpret_cast<win::LPBYTE>(members);
  *read = *total = 2;
  *resume = 0;
  return win::NERR_Success;
}

TEST_F(LanMan, RecursiveMembersExpandAGlobalGroup) {
  modules::SetExportOverride("netapi32.dll", "NetLocalGroupGetMembers",
                             modules::ToProc(&GroupWithNone));
  Bind();
  TNTPersistent c;
  EXPECT_EQ(c.GetLocalGroupMembers("", "Mixed", lgmGroup), std::vector<std::string>{"None"});
  auto expanded = c.GetLocalGroupMembers("", "Mixed", lgmAll | lgmGroupRecursive);
  EXPECT_FALSE(Holds(expanded, "None"));
  EXPECT_TRUE(Holds(expanded, "Guest"));
  EXPECT_TRUE(Holds(expanded, HostName(kStandardUid)));
  EXPECT_TRUE(Holds(expanded, "NT AUTHORITY\\INTERACTIVE"));
}

TEST_F(LanMan, AFailureRaisesAtRunTimeAndEndsTheListAtDesignTime) {
  Bind();
  TNTPersistent running;
  DesignedComponent designed;
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(TNTPersistent&)> query;
    win::DWORD code;
    const char* text;
  };
  const Case cases[] = {
      {"servers", [](TNTPersistent& c) { return c.GetServers(""); }, win::ERROR_NO_BROWSER_SERVERS_FOUND,
       "6118: The list of servers for this workgroup is not currently available\r\n"},
      {"domains", [](TNTPersistent& c) { return c.GetDomains(""); }, win::ERROR_NO_BROWSER_SERVERS_FOUND, nullptr},
      {"local groups of another computer", [](TNTPersistent& c) { return c.GetLocalGroups("\\\\ELSEWHERE"); },
       win::ERROR_BAD_NETPATH, "53: The network path was not found.\r\n"},
      {"accounts of another computer", [](TNTPersistent& c) { return c.GetAccounts("\\\\ELSEWHERE", 4); },
       win::ERROR_BAD_NETPATH, nullptr},
      {"members of a group that is not there",
       [](TNTPersistent& c) { return c.GetGlobalGroupMembers("", "Domain Admins"); }, win::NERR_GroupNotFound,
       "2220:  The group name could not be found."},
      {"members of a local group that is not there",
       [](TNTPersistent& c) { return c.GetLocalGroupMembers("", "Nobody's", lgmAll); }, win::ERROR_NO_SUCH_ALIAS,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ENTException e = Raised([&] { c.query(running); });
    EXPECT_EQ(e.ErrorCode, c.code);
    if (c.text) {
      EXPECT_EQ(e.Message(), c.text);
    }
    EXPECT_TRUE(c.query(designed).empty());
  }
}

TEST_F(LanMan, NoDomainControllerAnywhere) {
  Bind();
  TNTPersistent c;
  c.SetDomainName("WORKGROUP");
  for (auto call : std::vector<std::function<void()>>{[] { GetPrimaryDomainServerName(); },
                                                      [] { TNTPersistent::GetPDCForDomain("WORKGROUP"); },
                                                      [&] { c.GetServerAccounts(); }}) {
    ENTException e = Raised(call);
    EXPECT_EQ(e.ErrorCode, win::NERR_DCNotFound);
    EXPECT_EQ(e.Message(), "2453:  Could not find domain controller for this domain.");
  }
  EXPECT_EQ(Raised([] { TNTPersistent::GetServerNameForDomain("WORKGROUP"); }).ErrorCode,
            win::ERROR_NO_SUCH_DOMAIN);
  // The cached server list swallows the failure and is empty.
  EXPECT_TRUE(c._GetServers().empty());
}

// A domain controller that answers with this computer's name, and machine accounts, one
// of them without the "$" a machine account normally ends in.
win::NET_API_STATUS ThisComputerIsTheController(std::string_view, std::string_view, win::LPBYTE* buf) {
  static std::string name;
  win::GetComputerName(&name);
  name = "\\\\" + name;
  *buf = reinterpret_cast<win::LPBYTE>(&name);
  return win::NERR_Success;
}
win::NET_API_STATUS TwoMachineAccounts(std::string_view, win::DWORD level, win::DWORD index, win::DWORD,
                                       win::DWORD, win::DWORD* count, void** buf) {
  static win::NET_DISPLAY_MACHINE machines[] = {{"WS1$", "", 0x1000, 1001, 1}, {"SRV", "", 0x2000, 1002, 2}};
  EXPECT_EQ(level, 2u);
  *count = index == 0 ? 2 : 0;
  *buf = index == 0 ? machines : nullptr;
  return win::NERR_Success;
}

TEST_F(LanMan, ServerAccountsAreMachineAccountsAsServerNames) {
  modules::SetExportOverride("netapi32.dll", "NetGetDCName", modules::ToProc(&ThisComputerIsTheController));
  Bind();
  TNTPersistent c;
  // The workstation itself keeps no machine accounts.
  EXPECT_TRUE(c.GetServerAccounts().empty());
  package_.reset();
  modules::SetExportOverride("netapi32.dll", "NetQueryDisplayInformation", modules::ToProc(&TwoMachineAccounts));
  Bind();
  EXPECT_EQ(c.GetServerAccounts(), (std::vector<std::string>{"\\\\WS1", "\\\\SRV"}));
}

TEST_F(LanMan, LogonServerAndLastLogin) {
  Bind();
  TNTPersistent c;
  EXPECT_EQ(c.GetValidatingServer(), Computer());
  EXPECT_EQ(c.GetLogonServerNT(), "\\\\" + Computer());
  EXPECT_EQ(c.GetLogonServer(), "\\\\" + Computer());

  zelvo::test::TempDir dir;
  auto path = dir.path() / "lastlog";
  {
    std::vector<char> records(292 * (kSudoUid + 1), 0);
    std::int32_t when = 1600000000;
    std::memcpy(records.data() + 292 * kSudoUid, &when, sizeof when);
    std::ofstream(path, std::ios::binary).write(records.data(), static_cast<std::streamsize>(records.size()));
  }
  win::netapi_detail::SetLastLogPathForTest(path.string());
  EXPECT_EQ(c.GetLastLogin("", HostName(kSudoUid)), 1600000000u);
  EXPECT_EQ(c.GetLastLogin("", "Guest"), 0u);
  EXPECT_EQ(c.GetLastLogin("", "no-such-user"), 0u);
  EXPECT_EQ(c.GetLastLogin("\\\\ELSEWHERE", HostName(kSudoUid)), 0u);
}

TEST_F(LanMan, OnWindows9xLocalGroupsAreEmptyAndTheLanManagerIsMissing) {
  winlayer::test::MakeWindows9x();
  Bind();
  TNTPersistent c;
  EXPECT_TRUE(c.GetLocalGroups("").empty());
  ENTException e = Raised([&] { c.GetGlobalGroups(""); });
  EXPECT_EQ(e.ErrorCode, 0u);
  EXPECT_EQ(e.Message(), "Cannot load library \"radmin32.dll\" or linked libraries");
  EXPECT_EQ(Raised([&] { c.GetLogonServer(); }).ErrorCode, 0u);
}

// A target list whose edits are recorded, as a descendant's system calls would be.
struct RecordingList : TApiList {
  RecordingList() : TApiList(nullptr) {}
  std::vector<std::string> calls;
  int Add(const std::string& s) override {
    calls.push_back("add " + s);
    return TApiList::Add(s);
  }
  void Delete(int index) override {
    calls.push_back("delete " + (*this)[index]);
    TApiList::Delete(index);
  }
};

TEST(LanManLists, SetStringsValueDeletesWhatGoesAndAddsWhatComes) {
  TNTPersistent c;
  RecordingList target;
  const std::vector<std::string> current = {"a", "b", "c", "d"};
  for (const auto& s : current) target.TApiList::Add(s);
  c.SetStringsValue(current, {"B", "d", "e"}, target);
  EXPECT_EQ(target.calls, (std::vector<std::string>{"delete a", "delete c", "add e"}));
  EXPECT_EQ(target.Strings(), (std::vector<std::string>{"b", "d", "e"}));
}

}  // namespace
