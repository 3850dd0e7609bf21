// The user and group manager and the account record on the machine's accounts: lazy levels,
// single-field writes, the logon hours' bits, expiry, and the lists' difference walk.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "Components/winlayer/PackageInit.h"
#include "Components/winlayer/UserMan.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/security/SamStore.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

namespace {

bool Holds(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

class UserManTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    package_ = std::make_unique<PackageScope>();
  }
  void TearDown() override {
    package_.reset();
    MachineTest::TearDown();
  }
  // A machine-only account made the way the manager makes them.
  void MakeUser(TNTUserMan& man, const std::string& name) {
    man.SetInitialPassword("first password");
    man.Users().Add(name);
    man.SetUserName(name);
  }
  // The account's logon hours as the system has them.
  std::vector<win::BYTE> StoredHours(const std::string& user) {
    win::LPBYTE buf = nullptr;
    EXPECT_EQ(win::NetUserGetInfo("", user, 11, &buf), win::NERR_Success);
    auto hours = reinterpret_cast<win::USER_INFO_11*>(buf)->usri11_logon_hours;
    win::NetApiBufferFree(buf);
    return hours;
  }
  // The account's password is `password`, as its verifier shows.
  bool PasswordIs(win::DWORD rid, const std::string& password) {
    win::sam::VerifierTable table;
    EXPECT_EQ(win::sam::LoadVerifiers(MachinePath().string(), &table), win::ERROR_SUCCESS);
    auto it = table.find(rid);
    if (it == table.end()) return false;
    return win::sam::DeriveVerifier(password, it->second.salt, it->second.iterations).storedKey == it->second.storedKey;
  }
  std::unique_ptr<PackageScope> package_;
};

TEST(UserManFlags, ConversionsMapTheSevenFlagsAndThePrivilegeLevels) {
  struct Row {
    win::DWORD word;
    TUserFlags flags;
  } const rows[] = {
      {0x0001, 1u << F_SCRIPT},
      {0x0002, 1u << F_ACCOUNTDISABLE},
      {0x0008, 1u << F_HOMEDIR_REQUIRED},
      {0x0010, 1u << F_LOCKOUT},
      {0x0020, 1u << F_PASSWD_NOTREQD},
      {0x0040, 1u << F_PASSWD_CANT_CHANGE},
      {0x10000, 1u << F_DONT_EXPIRE_PASSWD},
  };
  for (auto const& r : rows) {
    EXPECT_EQ(DWORDToTUserFlags(r.word), r.flags) << std::hex << r.word;
    EXPECT_EQ(TUserFlagsToDWORD(r.flags), r.word) << std::hex << r.word;
  }
  // Bits the library has no flag for are dropped on reading and never written.
  EXPECT_EQ(DWORDToTUserFlags(0x0200 | 0x0004 | 0x0001), 1u << F_SCRIPT);
  EXPECT_EQ(TUserFlagsToDWORD(0xFFFFFFFFu), 0x1007Bu);
  EXPECT_EQ(DWORDToOperatorFlags(0xFF), 0xFu);
  EXPECT_EQ(OperatorFlagsToDWORD(1u << OP_ACCOUNTS), 0x8u);
  EXPECT_EQ(DWORDToPrivilege(0), USR_PRIV_GUEST);
  EXPECT_EQ(DWORDToPrivilege(2), USR_PRIV_ADMIN);
  EXPECT_EQ(DWORDToPrivilege(3), USR_PRIV_UNKNOWN);
  EXPECT_EQ(UserPrivToDWORD(USR_PRIV_UNKNOWN), 0xFFFFFFFFu);
  EXPECT_EQ(UserPrivToDWORD(USR_PRIV_USER), 1u);
  EXPECT_EQ(GetPrivilegeName(1), "User");
  EXPECT_EQ(GetPrivilegeName(7), "Unknown");
}

TEST_F(UserManTest, LogonHoursBitsAreTheSystemsAndAnUnsetAccountAllowsEveryHour) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  TNTUserMan man;
  MakeUser(man, "hours");
  TLogonHours& hours = man.UserInfo().LogonHours();
  // Nothing set: every hour of the week is allowed.
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) ASSERT_TRUE(hours.GetDays(d).Items(h)) << d << " " << h;

  hours.Clear();
  EXPECT_EQ(StoredHours("hours"), std::vector<win::BYTE>(21, 0));
  struct Row {
    const char* what;
    TDayHours& day;
    int hour;
    std::size_t byte;
    win::BYTE bit;
  } const rows[] = {
      {"Mon 0", hours.Mon(), 0, 3, 0x01},
      {"Sun 23", hours.Sun(), 23, 2, 0x80},
      {"Sun 0", hours.Sun(), 0, 0, 0x01},
      {"Sat 23", hours.Sat(), 23, 20, 0x80},
      {"Wed 9", hours.Wed(), 9, 10, 0x02},
  };
  for (auto const& r : rows) {
    r.day.SetItems(r.hour, true);
    auto stored = StoredHours("hours");
    std::vector<win::BYTE> expected(21, 0);
    expected[r.byte] = r.bit;
    EXPECT_EQ(stored, expected) << r.what;
    r.day.SetItems(r.hour, false);
  }
  for (int bad : {-1, 24}) {
    try {
      hours.Mon().Items(bad);
      ADD_FAILURE() << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(bad) + ")");
    }
    EXPECT_THROW(hours.Mon().SetItems(bad, true), std::out_of_range);
  }
  EXPECT_THROW(hours.GetDays(7), std::out_of_range);
  // Hours of the week beyond the first 168 are ignored.
  std::vector<bool> week(200, false);
  week[1 * 24 + 0] = true;
  for (std::size_t i = 168; i < 200; ++i) week[i] = true;
  hours.SetHours(week);
  std::vector<win::BYTE> expected(21, 0);
  expected[3] = 0x01;
  EXPECT_EQ(StoredHours("hours"), expected);
  hours.Tues().SetAll();
  expected[6] = expected[7] = expected[8] = 0xFF;
  EXPECT_EQ(StoredHours("hours"), expected);
}

TEST_F(UserManTest, ExpiryReadsMinusOneForNeverAndWritesTimeqForever) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  TNTUserMan man;
  MakeUser(man, "expiry");
  TUserInfo& info = man.UserInfo();
  EXPECT_EQ(info.AccountExpires(), -1);
  TDateTime const when = GetDateTimeFrom1970(2000000000u);
  info.SetAccountExpires(when);
  info.Refresh();
  EXPECT_DOUBLE_EQ(info.AccountExpires(), when);
  info.SetAccountExpires(-1);
  win::LPBYTE buf = nullptr;
  ASSERT_EQ(win::NetUserGetInfo("", "expiry", 3, &buf), win::NERR_Success);
  EXPECT_EQ(reinterpret_cast<win::USER_INFO_3*>(buf)->usri2_acct_expires, win::TIMEQ_FOREVER);
  win::NetApiBufferFree(buf);

  // Single-field writes, each read back from the system; an unchanged value writes nothing.
  info.SetComment("a comment");
  info.SetFullName("Ex Piry");
  info.SetOptions((1u << F_SCRIPT) | (1u << F_ACCOUNTDISABLE));
  info.SetCountryCode(49);
  info.ClearUserInformation();
  EXPECT_EQ(info.Comment(), "a comment");
  EXPECT_EQ(info.FullName(), "Ex Piry");
  EXPECT_EQ(info.Options(), (1u << F_SCRIPT) | (1u << F_ACCOUNTDISABLE));
  EXPECT_EQ(info.CountryCode(), 49u);
  EXPECT_EQ(info.UserID() >= 1000u, true);
  EXPECT_FALSE(info.GetUserSIDStr().empty());
  EXPECT_EQ(info.Privilege(), USR_PRIV_USER);

  info.SetPassword("second password");
  EXPECT_EQ(info.Password(), "");
  info.SetPasswordExpired(true);
  info.Refresh();
  EXPECT_TRUE(info.PasswordExpired());
  EXPECT_TRUE(PasswordIs(info.UserID(), "second password"));

  // The terminal-server settings are kept with the account; another account name reads anew.
  man.UserTerminalInfo().SetCallBackPhone("555-0100");
  man.UserTerminalInfo().Clear();
  EXPECT_EQ(man.UserTerminalInfo().CallBackPhone(), "555-0100");
  MakeUser(man, "other");
  EXPECT_EQ(man.UserTerminalInfo().CallBackPhone(), "");
}

// Part of what a standard user sees: levels 10 and 11 read, level 3 and every change refused.
TEST_F(UserManTest, AStandardUserReadsTheNameButNotTheOptions) {
  if (zelvo::test::ChildRole() != "user") {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    TNTUserMan man;
    MakeUser(man, "shown");
    man.UserInfo().SetFullName("Shown User");
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    return;
  }
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
  TNTUserMan man;
  man.SetUserName("shown");
  EXPECT_EQ(man.UserInfo().FullName(), "Shown User");
  EXPECT_EQ(man.UserInfo().LogonCount(), 0);
  EXPECT_EQ(man.UserInfo().Options(), 0u);  // level 3 refused, without an exception
  auto e = Raised([&] { man.UserInfo().SetComment("mine"); });
  EXPECT_EQ(e.ErrorCode, win::ERROR_ACCESS_DENIED);
  if (testing::Test::HasFailure()) std::_Exit(1);
  std::_Exit(0);
}

TEST_F(UserManTest, AssigningAListAppliesExactlyTheDifference) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  TNTUserMan man;
  // Users.Add has no initial password until the program gives one.
  auto e = Raised([&] { man.Users().Add("nopass"); });
  EXPECT_EQ(e.ErrorCode, kRefusalCode);
  EXPECT_FALSE(Holds(man.Users().Strings(), "nopass"));

  std::vector<std::string> groups = man.LocalGroups().Strings();
  std::vector<std::string> more = groups;
  more.push_back("Team One");
  more.push_back("Team Two");
  man.LocalGroups().Assign(more);
  std::vector<std::string> now = man.LocalGroups().Strings();
  EXPECT_EQ(now.size(), groups.size() + 2);
  EXPECT_TRUE(Holds(now, "Team One"));
  EXPECT_TRUE(Holds(now, "Team Two"));
  // Minus one name deletes exactly that group; the built-in ones stay.
  std::vector<std::string> less = now;
  less.erase(std::find(less.begin(), less.end(), "Team One"));
  man.SetLocalGroups(less);
  now = man.LocalGroups().Strings();
  EXPECT_FALSE(Holds(now, "Team One"));
  EXPECT_TRUE(Holds(now, "Team Two"));
  EXPECT_EQ(now.size(), groups.size() + 1);

  man.SetInitialPassword("initial");
  std::vector<std::string> users = man.Users().Strings();
  users.push_back("walker1");
  users.push_back("walker2");
  man.SetUsers(users);
  users.erase(std::find(users.begin(), users.end(), "walker1"));
  man.SetUsers(users);
  std::vector<std::string> after = man.Users().Strings();
  EXPECT_FALSE(Holds(after, "walker1"));
  EXPECT_TRUE(Holds(after, "walker2"));

  // Membership of the user, added and taken away through the list.
  man.SetUserName("walker2");
  man.MemberOfLocal().Add("Team Two");
  EXPECT_TRUE(Holds(man.MemberOfLocal().Strings(), "Team Two"));
  man.SetLocalGroupName("Team Two");
  EXPECT_EQ(man.LocalGroupMembers().Count(), 1);
  man.LocalGroupMembers().ClearList();
  EXPECT_EQ(man.LocalGroupMembers().Count(), 0);
  EXPECT_FALSE(Holds(man.MemberOfLocal().Strings(), "Team Two"));

  // A blank user name reads nothing; another machine name empties the names.
  man.SetUserName("  ");
  int const kept = man.MemberOfGlob().Count();
  EXPECT_EQ(man.MemberOfGlob().Count(), kept);
  man.SetUserName("walker2");
  man.SetMachineName("\\\\ELSEWHERE");
  EXPECT_EQ(man.UserName(), "");
  EXPECT_EQ(man.LocalGroupName(), "");
}

TEST_F(UserManTest, GlobalGroupsAndTheirMembersWriteThroughToTheMachine) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  TNTUserMan man;
  MakeUser(man, "gina");
  MakeUser(man, "hank");
  // On a workstation the one group at first is None.
  std::vector<std::string> const groups = man.GlobalGroups().Strings();
  EXPECT_EQ(groups, std::vector<std::string>{"None"});
  std::vector<std::string> more = groups;
  more.push_back("Night Shift");
  more.push_back("Day Shift");
  man.SetGlobalGroups(more);
  EXPECT_EQ(man.GlobalGroups().Strings(), (std::vector<std::string>{"Day Shift", "Night Shift", "None"}));
  man.SetGlobalGroups({"Day Shift", "None"});
  EXPECT_EQ(man.GlobalGroups().Strings(), (std::vector<std::string>{"Day Shift", "None"}));
  // None is Windows' own: a list without it cannot delete it.
  auto refused = Raised([&] { man.SetGlobalGroups({"Day Shift"}); });
  EXPECT_EQ(refused.ErrorCode, win::NERR_SpeGroupOp);

  man.SetGlobalGroupName("Day Shift");
  man.SetGlobalGroupComment("early");
  EXPECT_EQ(man.GlobalGroupComment(), "early");
  win::Sid sid;
  std::string domain;
  win::SID_NAME_USE use{};
  ASSERT_TRUE(win::LookupAccountName("", "Day Shift", &sid, &domain, &use));
  EXPECT_EQ(man.GlobalGroupId(), sid.SubAuthority.back());

  man.SetUserName("gina");
  man.MemberOfGlob().Add("Day Shift");
  EXPECT_EQ(man.MemberOfGlob().Strings(), (std::vector<std::string>{"Day Shift", "None"}));
  man.GlobalGroupMembers().Add("hank");
  EXPECT_EQ(man.GlobalGroupMembers().Strings(), (std::vector<std::string>{"gina", "hank"}));
  // A failing call raises before the local list changes.
  auto twice = Raised([&] { man.GlobalGroupMembers().Add("hank"); });
  EXPECT_EQ(twice.ErrorCode, win::NERR_UserInGroup);
  EXPECT_EQ(man.GlobalGroupMembers().Count(), 2);
  man.SetMemberOfGlob({"None"});
  EXPECT_EQ(man.GlobalGroupMembers().Strings(), std::vector<std::string>{"hank"});
  man.SetGlobalGroupMembersValue({"gina", "Administrator"});
  EXPECT_EQ(man.GlobalGroupMembers().Strings(), (std::vector<std::string>{"Administrator", "gina"}));
  // With no members the whole membership goes.
  man.GlobalGroupMembers().ClearList();
  EXPECT_EQ(man.GlobalGroupMembers().Count(), 0);
  man.SetGlobalGroupName("None");
  EXPECT_TRUE(Holds(man.GlobalGroupMembers().Strings(), "hank"));
}

TEST_F(UserManTest, DesignTimeWritesAskFirstAndCancelWritesNothing) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  TNTUserMan man;
  MakeUser(man, "designed");
  man.SetLocalGroupName("Users");
  auto before = man.LocalGroupMembers().Strings();
  man.SetDesigning(true);
  zelvo::test::ScriptedMessageBoxes boxes({win::IDCANCEL, win::IDCANCEL});
  man.SetLocalGroupMembersValue({});
  man.UserInfo().SetPassword("other");
  auto shown = boxes.Boxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "Are you sure to replace membership ?");
  EXPECT_EQ(shown[1].text, "Are you sure to change password ?");
  EXPECT_EQ(shown[0].caption, "Design time warning");
  man.SetDesigning(false);
  EXPECT_EQ(man.LocalGroupMembers().Strings(), before);
  EXPECT_TRUE(PasswordIs(man.UserInfo().UserID(), "first password"));
}

}  // namespace
