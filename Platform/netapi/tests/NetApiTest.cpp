// The LAN Manager calls of a workgroup computer, as Windows answers them.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <functional>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/netapi/NetApiInternal.h"
#include "Platform/netapi/tests/Paging.h"
#include "Platform/security/SecurityInternal.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

constexpr unsigned kSudoUid = 1;          // daemon, marked as a member of sudo
constexpr unsigned kStandardUid = 65534;  // nobody
constexpr DWORD kSentinel = 0xDEADBEEF;

std::string Computer() {
  std::string name;
  GetComputerName(&name);
  return name;
}

class NetApiTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    security_detail::SetSudoMembersForTest(std::vector<unsigned>{kSudoUid});
  }
  void TearDown() override {
    security_detail::SetSudoMembersForTest(std::nullopt);
    netapi_detail::SetLastLogPathForTest(std::nullopt);
    MachineTest::TearDown();
  }
  std::string NameOf(unsigned uid) {
    std::string name, domain;
    SID_NAME_USE use;
    EXPECT_TRUE(LookupAccountSid("", SidOfHostUser(uid), &name, &domain, &use));
    return name;
  }
};

// The names an enumeration gives, page by page.
struct Paged {
  std::vector<std::string> names;
  std::vector<NET_API_STATUS> statuses;
  std::vector<DWORD> totals;
};
using Pager = std::function<Paged(DWORD prefmaxlen)>;

template <typename T>
Pager NamesOf(EnumCall call, std::string T::*field) {
  return [=](DWORD prefmaxlen) {
    Paged r;
    std::vector<T> records;
    r.statuses = PageAll(call, prefmaxlen, &records, &r.totals);
    for (const T& x : records) r.names.push_back(x.*field);
    return r;
  };
}

TEST_F(NetApiTest, EnumerationsPageWithAResumeHandleAndAddUpToTheFirstTotal) {
  struct Case {
    const char* what;
    Pager pager;
  };
  const Case cases[] = {
      {"users", NamesOf<USER_INFO_0>([](LPBYTE* b, DWORD p, DWORD* r, DWORD* t,
                                        DWORD* h) { return NetUserEnum("", 0, 0, b, p, r, t, h); },
                                     &USER_INFO_0::usri0_name)},
      {"local groups", NamesOf<LOCALGROUP_INFO_0>([](LPBYTE* b, DWORD p, DWORD* r, DWORD* t,
                                                     DWORD* h) { return NetLocalGroupEnum("", 0, b, p, r, t, h); },
                                                  &LOCALGROUP_INFO_0::lgrpi0_name)},
      {"members of None",
       NamesOf<GROUP_USERS_INFO_0>([](LPBYTE* b, DWORD p, DWORD* r, DWORD* t,
                                      DWORD* h) { return NetGroupGetUsers("", "None", 0, b, p, r, t, h); },
                                   &GROUP_USERS_INFO_0::grui0_name)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Paged whole = c.pager(MAX_PREFERRED_LENGTH);
    ASSERT_EQ(whole.statuses, std::vector<NET_API_STATUS>{NERR_Success});
    ASSERT_GE(whole.names.size(), 3u);
    // A preferred length below one record still gives one record per call.
    Paged paged = c.pager(1);
    ASSERT_EQ(paged.statuses.size(), whole.names.size());
    for (std::size_t i = 0; i + 1 < paged.statuses.size(); ++i) EXPECT_EQ(paged.statuses[i], ERROR_MORE_DATA);
    EXPECT_EQ(paged.statuses.back(), NERR_Success);
    EXPECT_EQ(paged.names, whole.names);
    // The total counts from the resume position on.
    EXPECT_EQ(paged.totals.front(), whole.names.size());
    EXPECT_EQ(paged.totals.back(), 1u);
  }
}

TEST_F(NetApiTest, UsersAreTheBuiltInAccountsAndTheHostUsersButNotRoot) {
  std::vector<USER_INFO_2> users;
  std::vector<DWORD> totals;
  // Level 2 records are larger: 300 bytes hold one or two of them.
  auto statuses = PageAll<USER_INFO_2>(
      [](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) { return NetUserEnum(".", 2, FILTER_NORMAL_ACCOUNT, b, p, r, t, h); },
      300, &users, &totals);
  EXPECT_GT(statuses.size(), 1u);
  std::map<std::string, USER_INFO_2> byName;
  for (auto& u : users) byName[u.usri2_name] = u;
  EXPECT_EQ(byName.size(), users.size());
  ASSERT_TRUE(byName.count("Administrator"));
  ASSERT_TRUE(byName.count("Guest"));
  EXPECT_FALSE(byName.count("root"));
  EXPECT_EQ(byName["Administrator"].usri2_priv, USER_PRIV_ADMIN);
  EXPECT_EQ(byName["Guest"].usri2_priv, USER_PRIV_GUEST);
  EXPECT_NE(byName["Guest"].usri2_flags & UF_ACCOUNTDISABLE, 0u);
  EXPECT_EQ(byName[NameOf(kSudoUid)].usri2_priv, USER_PRIV_ADMIN);
  EXPECT_EQ(byName[NameOf(kStandardUid)].usri2_priv, USER_PRIV_USER);

  // No trust or duplicate accounts on a workstation.
  LPBYTE buf = nullptr;
  DWORD read = kSentinel, total = kSentinel, resume = 0;
  EXPECT_EQ(NetUserEnum("", 0, FILTER_WORKSTATION_TRUST_ACCOUNT, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume),
            NERR_Success);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(total, 0u);
  NetApiBufferFree(buf);
  EXPECT_EQ(NetUserEnum("", 3, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume), ERROR_INVALID_LEVEL);
  EXPECT_EQ(NetUserGetInfo("", "root", 0, &buf), NERR_UserNotFound);
  EXPECT_EQ(NetUserGetInfo("", "no-such-user", 2, &buf), NERR_UserNotFound);
}

TEST_F(NetApiTest, AdministratorsHoldRootAndSudoMembersAndUsersHoldEveryHostUser) {
  auto members = [](const char* group) {
    std::vector<LOCALGROUP_MEMBERS_INFO_2> out;
    auto statuses = PageAll<LOCALGROUP_MEMBERS_INFO_2>(
        [group](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) {
          return NetLocalGroupGetMembers("", group, 2, b, p, r, t, h);
        },
        8192, &out);
    EXPECT_EQ(statuses.back(), NERR_Success) << group;
    std::map<std::string, LOCALGROUP_MEMBERS_INFO_2> byName;
    for (auto& m : out) byName[m.lgrmi2_domainandname] = m;
    return byName;
  };
  const std::string computer = Computer();
  const std::string sudoMember = computer + "\\" + NameOf(kSudoUid);
  const std::string standard = computer + "\\" + NameOf(kStandardUid);

  auto admins = members("Administrators");
  ASSERT_TRUE(admins.count("NT AUTHORITY\\SYSTEM"));
  EXPECT_EQ(admins["NT AUTHORITY\\SYSTEM"].lgrmi2_sid, WellKnownSid(WinLocalSystemSid));
  EXPECT_EQ(admins["NT AUTHORITY\\SYSTEM"].lgrmi2_sidusage, SidTypeWellKnownGroup);
  ASSERT_TRUE(admins.count(sudoMember));
  EXPECT_EQ(admins[sudoMember].lgrmi2_sid, SidOfHostUser(kSudoUid));
  EXPECT_EQ(admins[sudoMember].lgrmi2_sidusage, SidTypeUser);
  EXPECT_TRUE(admins.count(computer + "\\Administrator"));
  EXPECT_FALSE(admins.count(standard));

  auto users = members("BUILTIN\\users");
  EXPECT_TRUE(users.count(sudoMember));
  ASSERT_TRUE(users.count(standard));
  EXPECT_EQ(users[standard].lgrmi2_sid, SidOfHostUser(kStandardUid));
  EXPECT_TRUE(users.count("NT AUTHORITY\\INTERACTIVE"));
  EXPECT_FALSE(users.count("NT AUTHORITY\\SYSTEM"));

  // The same memberships seen from the user's side.
  LPBYTE buf = nullptr;
  DWORD read = 0, total = 0;
  ASSERT_EQ(NetUserGetLocalGroups("", NameOf(kSudoUid), 0, LG_INCLUDE_INDIRECT, &buf, MAX_PREFERRED_LENGTH, &read,
                                  &total),
            NERR_Success);
  auto* groups = reinterpret_cast<LOCALGROUP_USERS_INFO_0*>(buf);
  ASSERT_EQ(read, 2u);
  EXPECT_EQ(groups[0].lgrui0_name, "Administrators");
  EXPECT_EQ(groups[1].lgrui0_name, "Users");
  NetApiBufferFree(buf);

  EXPECT_EQ(NetLocalGroupGetMembers("", "No Such Group", 2, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
            ERROR_NO_SUCH_ALIAS);
}

TEST_F(NetApiTest, AWorkgroupComputerHasNoneAsItsOnlyGlobalGroup) {
  LPBYTE buf = nullptr;
  DWORD read = 0, total = 0, resume = 0;
  ASSERT_EQ(NetGroupEnum("", 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume), NERR_Success);
  ASSERT_EQ(read, 1u);
  EXPECT_EQ(reinterpret_cast<GROUP_INFO_0*>(buf)->grpi0_name, "None");
  NetApiBufferFree(buf);
  ASSERT_EQ(NetUserGetGroups("", "Guest", 0, &buf, MAX_PREFERRED_LENGTH, &read, &total), NERR_Success);
  ASSERT_EQ(read, 1u);
  EXPECT_EQ(reinterpret_cast<GROUP_USERS_INFO_0*>(buf)->grui0_name, "None");
  NetApiBufferFree(buf);
  EXPECT_EQ(NetGroupGetUsers("", "Domain Users", 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume),
            NERR_GroupNotFound);
  // Machine accounts exist only on a domain controller.
  void* display = reinterpret_cast<void*>(1);
  EXPECT_EQ(NetQueryDisplayInformation("", 2, 0, 100, MAX_PREFERRED_LENGTH, &read, &display), NERR_Success);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(display, nullptr);
}

TEST_F(NetApiTest, NoDomainNoBrowserAndTheUserLoggedOnHere) {
  LPBYTE buf = nullptr;
  DWORD read = kSentinel, total = kSentinel, resume = 0;
  EXPECT_EQ(NetServerEnum("", 100, &buf, MAX_PREFERRED_LENGTH, &read, &total, SV_TYPE_ALL, "", &resume),
            ERROR_NO_BROWSER_SERVERS_FOUND);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(NetGetDCName("", "", &buf), NERR_DCNotFound);
  EXPECT_EQ(NetGetAnyDCName("", "", &buf), ERROR_NO_SUCH_DOMAIN);
  EXPECT_EQ(FormatSystemMessage(ERROR_NO_BROWSER_SERVERS_FOUND),
            "The list of servers for this workgroup is not currently available");

  ASSERT_EQ(NetWkstaUserGetInfo("", 1, &buf), NERR_Success);
  auto* who = reinterpret_cast<WKSTA_USER_INFO_1*>(buf);
  std::string user;
  ASSERT_TRUE(GetUserName(&user));
  EXPECT_EQ(who->wkui1_username, user);
  EXPECT_EQ(who->wkui1_logon_domain, Computer());
  EXPECT_EQ(who->wkui1_logon_server, Computer());
  NetApiBufferFree(buf);
  ASSERT_EQ(NetWkstaGetInfo("", 100, &buf), NERR_Success);
  EXPECT_EQ(reinterpret_cast<WKSTA_INFO_100*>(buf)->wki100_langroup, "WORKGROUP");
  EXPECT_EQ(reinterpret_cast<WKSTA_INFO_100*>(buf)->wki100_ver_major, 6u);  // the fixture's machine is Vista
  NetApiBufferFree(buf);
}

TEST_F(NetApiTest, OnlyThisComputerAnswersAnyOtherServerIsUnreachable) {
  const std::string computer = Computer();
  LPBYTE buf = nullptr;
  for (std::string server : {std::string(), std::string("."), computer, "\\\\" + computer}) {
    SCOPED_TRACE(server);
    EXPECT_EQ(NetUserGetInfo(server, "Administrator", 0, &buf), NERR_Success);
    NetApiBufferFree(buf);
  }
  DWORD read = 0, total = 0, resume = 0;
  const std::string other = "\\\\ELSEWHERE";
  EXPECT_EQ(NetUserGetInfo(other, "Administrator", 0, &buf), ERROR_BAD_NETPATH);
  EXPECT_EQ(NetUserEnum(other, 0, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume), ERROR_BAD_NETPATH);
  EXPECT_EQ(NetLocalGroupGetMembers(other, "Users", 2, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume),
            ERROR_BAD_NETPATH);
  EXPECT_EQ(NetGetDCName(other, "", &buf), ERROR_BAD_NETPATH);
  EXPECT_EQ(NetUserDel(other, "Guest"), ERROR_BAD_NETPATH);
}

TEST_F(NetApiTest, LastLogonComesFromTheHostsRecordAndIsZeroWhenUnknown) {
  zelvo::test::TempDir dir;
  auto path = dir.path() / "lastlog";
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> record(292 * (kSudoUid + 1), 0);
    std::int32_t when = 1700000000;
    std::memcpy(record.data() + 292 * kSudoUid, &when, sizeof when);
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  netapi_detail::SetLastLogPathForTest(path.string());
  auto lastLogon = [](const std::string& name) {
    LPBYTE buf = nullptr;
    EXPECT_EQ(NetUserGetInfo("", name, 2, &buf), NERR_Success);
    DWORD when = reinterpret_cast<USER_INFO_2*>(buf)->usri2_last_logon;
    NetApiBufferFree(buf);
    return when;
  };
  EXPECT_EQ(lastLogon(NameOf(kSudoUid)), 1700000000u);
  EXPECT_EQ(lastLogon(NameOf(kStandardUid)), 0u);  // past the end of the record
  EXPECT_EQ(lastLogon("Administrator"), 0u);
}

TEST_F(NetApiTest, ABufferIsFreedOnceAndOnlyWhenTheCallGaveIt) {
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetUserGetInfo("", "Guest", 0, &buf), NERR_Success);
  EXPECT_EQ(NetApiBufferFree(buf), NERR_Success);
  EXPECT_EQ(NetApiBufferFree(buf), ERROR_INVALID_PARAMETER);
  int local = 0;
  EXPECT_EQ(NetApiBufferFree(&local), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(NetApiBufferFree(nullptr), NERR_Success);
}

// Changes: refused for a standard user as for any caller without the right; an elevated
// administrator is told the machine does not do it. Nothing is written either way.
void TryChanges(std::vector<NET_API_STATUS>* all) {
  all->push_back(NetUserAdd("", 1, nullptr, nullptr));
  all->push_back(NetUserDel("", "Guest"));
  all->push_back(NetLocalGroupAddMembers("", "Administrators", 3, nullptr, 1));
  all->push_back(NetGroupAddUser("", "None", "Guest"));
  all->push_back(NetJoinDomain("", "CORP", "", "", "", 0));
  all->push_back(NetMessageBufferSend("", "Guest", "", nullptr, 0));
}

TEST_F(NetApiTest, ChangesAreRefused) {
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(kStandardUid, kStandardUid, kStandardUid), 0);
    ASSERT_EQ(setresuid(kStandardUid, kStandardUid, kStandardUid), 0);
    std::vector<NET_API_STATUS> statuses;
    TryChanges(&statuses);
    for (NET_API_STATUS s : statuses) EXPECT_EQ(s, ERROR_ACCESS_DENIED);
    return;
  }
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  std::vector<NET_API_STATUS> statuses;
  SetLastError(kSentinel);
  TryChanges(&statuses);
  EXPECT_EQ(GetLastError(), kSentinel);
  for (NET_API_STATUS s : statuses) EXPECT_EQ(s, ERROR_NOT_SUPPORTED);
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  // Guest is still there.
  LPBYTE buf = nullptr;
  EXPECT_EQ(NetUserGetInfo("", "Guest", 0, &buf), NERR_Success);
  NetApiBufferFree(buf);
}

// A computer of the network lists its own built-in accounts and no host user; a domain's
// controller is in its domain.
TEST_F(NetApiTest, AnotherComputerListsItsOwnAccounts) {
  MakeSecondMachine("DC1", "CONTOSO");
  std::vector<USER_INFO_0> users;
  PageAll<USER_INFO_0>([](LPBYTE* b, DWORD p, DWORD* r, DWORD* t,
                          DWORD* h) { return NetUserEnum("\\\\DC1", 0, 0, b, p, r, t, h); },
                       MAX_PREFERRED_LENGTH, &users);
  std::vector<std::string> names;
  for (auto& u : users) names.push_back(u.usri0_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Administrator", "Guest"}));
  std::vector<LOCALGROUP_MEMBERS_INFO_2> admins;
  PageAll<LOCALGROUP_MEMBERS_INFO_2>([](LPBYTE* b, DWORD p, DWORD* r, DWORD* t,
                                        DWORD* h) { return NetLocalGroupGetMembers("DC1", "Administrators", 2, b, p, r, t, h); },
                                     MAX_PREFERRED_LENGTH, &admins);
  ASSERT_FALSE(admins.empty());
  EXPECT_EQ(admins[0].lgrmi2_domainandname, "DC1\\Administrator");
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetWkstaGetInfo("\\\\DC1", 100, &buf), NERR_Success);
  auto* info = reinterpret_cast<WKSTA_INFO_100*>(buf);
  EXPECT_EQ(info->wki100_computername, "DC1");
  EXPECT_EQ(info->wki100_langroup, "CONTOSO");
  NetApiBufferFree(buf);
  EXPECT_EQ(NetUserGetInfo("\\\\DC1", NameOf(kStandardUid), 0, &buf), NERR_UserNotFound);
}

}  // namespace
}  // namespace win
