// The LAN Manager calls of a workgroup computer, as Windows answers them.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <functional>

#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/netapi/NetApiInternal.h"
#include "Platform/netapi/tests/Paging.h"
#include "Platform/security/SamStore.h"
#include "Platform/security/SecurityInternal.h"
#include "Platform/security/Verifiers.h"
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
  all->push_back(NetMessageNameAdd("", "Guest"));
  all->push_back(NetMessageBufferSend("", "Guest", "", nullptr, 0));
}

TEST_F(NetApiTest, ChangesOutsideTheKeptAccountsAreRefused) {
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

// --- Accounts the computer keeps ----------------------------------------------------------------

NET_API_STATUS AddUser(const std::string& name, const std::string& password) {
  USER_INFO_1 u;
  u.usri1_name = name;
  u.usri1_password = password;
  u.usri1_comment = "made here";
  u.usri1_flags = UF_SCRIPT | UF_DONT_EXPIRE_PASSWD;
  DWORD parm = kSentinel;
  return NetUserAdd("", 1, reinterpret_cast<const BYTE*>(&u), &parm);
}

template <typename T>
T InfoOf(const std::string& user, DWORD level, NET_API_STATUS* status = nullptr) {
  LPBYTE buf = nullptr;
  NET_API_STATUS st = NetUserGetInfo("", user, level, &buf);
  if (status) *status = st;
  else EXPECT_EQ(st, NERR_Success) << user << " level " << level;
  T out{};
  if (st == NERR_Success) out = *reinterpret_cast<T*>(buf);
  NetApiBufferFree(buf);
  return out;
}

std::vector<std::string> MembersOf(const std::string& group) {
  std::vector<LOCALGROUP_MEMBERS_INFO_3> out;
  PageAll<LOCALGROUP_MEMBERS_INFO_3>(
      [&](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) { return NetLocalGroupGetMembers("", group, 3, b, p, r, t, h); },
      MAX_PREFERRED_LENGTH, &out);
  std::vector<std::string> names;
  for (auto& m : out) names.push_back(m.lgrmi3_domainandname);
  return names;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(NetApiTest, AnAdministratorKeepsAccountsOfTheComputersOwn) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(AddUser("alice", "pw-1"), NERR_Success);
  EXPECT_EQ(AddUser("ALICE", "x"), NERR_UserExists);
  EXPECT_EQ(AddUser("Administrators", "x"), NERR_UserExists);
  EXPECT_EQ(AddUser("bad/name", "x"), ERROR_INVALID_PARAMETER);
  const std::string qualified = Computer() + "\\alice";
  EXPECT_TRUE(Has(MembersOf("Users"), qualified));
  Sid sid;
  std::string domain;
  SID_NAME_USE use{};
  ASSERT_TRUE(LookupAccountName("", "alice", &sid, &domain, &use));
  EXPECT_EQ(use, SidTypeUser);

  auto three = InfoOf<USER_INFO_3>("alice", 3);
  EXPECT_EQ(three.usri2_comment, "made here");
  EXPECT_EQ(three.usri2_priv, USER_PRIV_USER);
  EXPECT_EQ(three.usri3_user_id, sid.SubAuthority.back());
  EXPECT_EQ(three.usri2_password, "");
  // Without logon hours every hour is allowed.
  EXPECT_EQ(InfoOf<USER_INFO_11>("alice", 11).usri11_logon_hours, std::vector<BYTE>(21, 0xFF));

  // Each single-field level writes its one field.
  struct Row {
    const char* what;
    DWORD level;
    std::string text;
    DWORD number;
    std::function<bool(const USER_INFO_3&)> holds;
  } const rows[] = {
      {"home dir", 1006, "C:\\Users\\alice", 0, [](auto& r) { return r.usri2_home_dir == "C:\\Users\\alice"; }},
      {"comment", 1007, "a comment", 0, [](auto& r) { return r.usri2_comment == "a comment"; }},
      {"flags", 1008, "", UF_SCRIPT | UF_ACCOUNTDISABLE, [](auto& r) { return (r.usri2_flags & UF_ACCOUNTDISABLE) != 0; }},
      {"script", 1009, "logon.cmd", 0, [](auto& r) { return r.usri2_script_path == "logon.cmd"; }},
      {"full name", 1011, "Alice Liddell", 0, [](auto& r) { return r.usri2_full_name == "Alice Liddell"; }},
      {"workstations", 1014, "PC1,PC2", 0, [](auto& r) { return r.usri2_workstations == "PC1,PC2"; }},
      {"expiry", 1017, "", 2000000000u, [](auto& r) { return r.usri2_acct_expires == 2000000000u; }},
      {"country", 1024, "", 49, [](auto& r) { return r.usri2_country_code == 49; }},
      {"code page", 1025, "", 1252, [](auto& r) { return r.usri2_code_page == 1252; }},
      {"primary group", 1051, "", 513, [](auto& r) { return r.usri3_primary_group_id == 513; }},
      {"profile", 1052, "C:\\Profiles\\alice", 0, [](auto& r) { return r.usri3_profile == "C:\\Profiles\\alice"; }},
      {"home drive", 1053, "H:", 0, [](auto& r) { return r.usri3_home_dir_drive == "H:"; }},
  };
  for (auto const& row : rows) {
    USER_INFO_TEXT text{row.text};
    USER_INFO_NUMBER number{row.number};
    const BYTE* buf = row.text.empty() ? reinterpret_cast<const BYTE*>(&number) : reinterpret_cast<const BYTE*>(&text);
    DWORD parm = 0;
    ASSERT_EQ(NetUserSetInfo("", "alice", row.level, buf, &parm), NERR_Success) << row.what;
    EXPECT_TRUE(row.holds(InfoOf<USER_INFO_3>("alice", 3))) << row.what;
  }
  USER_INFO_1020 hours;
  hours.usri1020_logon_hours.assign(21, 0);
  hours.usri1020_logon_hours[3] = 0x01;  // Monday 00:00
  ASSERT_EQ(NetUserSetInfo("", "alice", 1020, reinterpret_cast<const BYTE*>(&hours), nullptr), NERR_Success);
  EXPECT_EQ(InfoOf<USER_INFO_11>("alice", 11).usri11_logon_hours, hours.usri1020_logon_hours);

  // Renamed, the account keeps its SID; deleted, it leaves no membership behind.
  USER_INFO_0 rename{"alice2"};
  ASSERT_EQ(NetUserSetInfo("", "alice", 0, reinterpret_cast<const BYTE*>(&rename), nullptr), NERR_Success);
  std::string name;
  ASSERT_TRUE(LookupAccountSid("", sid, &name, &domain, &use));
  EXPECT_EQ(name, "alice2");
  LOCALGROUP_MEMBERS_INFO_0 member{sid};
  ASSERT_EQ(NetLocalGroupAddMembers("", "Administrators", 0, reinterpret_cast<const BYTE*>(&member), 1), NERR_Success);
  EXPECT_EQ(NetLocalGroupAddMembers("", "Administrators", 0, reinterpret_cast<const BYTE*>(&member), 1),
            ERROR_MEMBER_IN_ALIAS);
  EXPECT_EQ(InfoOf<USER_INFO_2>("alice2", 2).usri2_priv, USER_PRIV_ADMIN);
  ASSERT_EQ(NetUserDel("", "alice2"), NERR_Success);
  EXPECT_FALSE(Has(MembersOf("Administrators"), Computer() + "\\alice2"));
  EXPECT_FALSE(Has(MembersOf("Users"), Computer() + "\\alice2"));
  EXPECT_EQ(NetUserDel("", "alice2"), NERR_UserNotFound);

  // Built-in accounts stay; host users follow the host and are never made administrators.
  struct Refusal {
    const char* what;
    NET_API_STATUS got, want;
  };
  LOCALGROUP_MEMBERS_INFO_3 hostUser{Computer() + "\\" + NameOf(kStandardUid)};
  USER_INFO_TEXT comment{"x"};
  const Refusal refusals[] = {
      {"delete Administrator", NetUserDel("", "Administrator"), ERROR_SPECIAL_ACCOUNT},
      {"delete Guest", NetUserDel("", "Guest"), ERROR_SPECIAL_ACCOUNT},
      {"delete Users", NetLocalGroupDel("", "Users"), ERROR_SPECIAL_ACCOUNT},
      {"host user to Administrators",
       NetLocalGroupAddMembers("", "Administrators", 3, reinterpret_cast<const BYTE*>(&hostUser), 1),
       ERROR_NOT_SUPPORTED},
      {"host user's comment",
       NetUserSetInfo("", NameOf(kStandardUid), 1007, reinterpret_cast<const BYTE*>(&comment), nullptr),
       ERROR_NOT_SUPPORTED},
      {"delete host user", NetUserDel("", NameOf(kStandardUid)), ERROR_NOT_SUPPORTED},
      {"unknown level", NetUserSetInfo("", "Guest", 1099, reinterpret_cast<const BYTE*>(&comment), nullptr),
       ERROR_INVALID_LEVEL},
  };
  for (auto const& r : refusals) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_FALSE(Has(MembersOf("Administrators"), hostUser.lgrmi3_domainandname));
  // The built-in Guest can be changed and enabled.
  ASSERT_EQ(NetUserSetInfo("", "Guest", 1007, reinterpret_cast<const BYTE*>(&comment), nullptr), NERR_Success);
  EXPECT_EQ(InfoOf<USER_INFO_10>("Guest", 10).usri10_comment, "x");
}

TEST_F(NetApiTest, LocalGroupsTheComputerMakesHoldMembersBySid) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(AddUser("bob", "pw"), NERR_Success);
  LOCALGROUP_INFO_1 team{"Team", "the team"};
  ASSERT_EQ(NetLocalGroupAdd("", 1, reinterpret_cast<const BYTE*>(&team), nullptr), NERR_Success);
  EXPECT_EQ(NetLocalGroupAdd("", 1, reinterpret_cast<const BYTE*>(&team), nullptr), ERROR_ALIAS_EXISTS);
  LOCALGROUP_MEMBERS_INFO_3 members[] = {{"bob"}, {"Everyone"}};
  ASSERT_EQ(NetLocalGroupAddMembers("", "Team", 3, reinterpret_cast<const BYTE*>(members), 2), NERR_Success);
  EXPECT_EQ(MembersOf("Team"), (std::vector<std::string>{Computer() + "\\bob", "Everyone"}));
  LOCALGROUP_MEMBERS_INFO_3 nobody{"no-such-account"};
  EXPECT_EQ(NetLocalGroupAddMembers("", "Team", 3, reinterpret_cast<const BYTE*>(&nobody), 1), ERROR_NO_SUCH_MEMBER);
  ASSERT_EQ(NetLocalGroupDelMembers("", "Team", 3, reinterpret_cast<const BYTE*>(&members[1]), 1), NERR_Success);
  EXPECT_EQ(MembersOf("Team"), (std::vector<std::string>{Computer() + "\\bob"}));
  ASSERT_EQ(NetLocalGroupSetMembers("", "Team", 3, nullptr, 0), NERR_Success);
  EXPECT_TRUE(MembersOf("Team").empty());
  LOCALGROUP_INFO_1002 comment{"renamed team"};
  ASSERT_EQ(NetLocalGroupSetInfo("", "Team", 1002, reinterpret_cast<const BYTE*>(&comment), nullptr), NERR_Success);
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetLocalGroupGetInfo("", "team", 1, &buf), NERR_Success);
  EXPECT_EQ(reinterpret_cast<LOCALGROUP_INFO_1*>(buf)->lgrpi1_comment, "renamed team");
  NetApiBufferFree(buf);
  ASSERT_EQ(NetLocalGroupDel("", "Team"), NERR_Success);
  EXPECT_EQ(NetLocalGroupGetInfo("", "Team", 0, &buf), ERROR_NO_SUCH_ALIAS);
}

std::vector<std::string> GroupUsersOf(const std::string& group) {
  std::vector<GROUP_USERS_INFO_0> out;
  PageAll<GROUP_USERS_INFO_0>(
      [&](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) { return NetGroupGetUsers("", group, 0, b, p, r, t, h); },
      MAX_PREFERRED_LENGTH, &out);
  std::vector<std::string> names;
  for (auto& m : out) names.push_back(m.grui0_name);
  return names;
}

std::vector<std::string> GroupsOfUser(const std::string& user) {
  LPBYTE buf = nullptr;
  DWORD read = 0, total = 0;
  std::vector<std::string> names;
  EXPECT_EQ(NetUserGetGroups("", user, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total), NERR_Success) << user;
  for (DWORD i = 0; i < read; ++i) names.push_back(reinterpret_cast<GROUP_USERS_INFO_0*>(buf)[i].grui0_name);
  NetApiBufferFree(buf);
  return names;
}

using Names = std::vector<std::string>;

TEST_F(NetApiTest, GlobalGroupsTheComputerMakesHoldItsOwnUsersBySid) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(AddUser("frank", "pw"), NERR_Success);
  ASSERT_EQ(AddUser("grace", "pw"), NERR_Success);
  GROUP_INFO_1 staff{"Staff", "the staff"};
  DWORD parm = kSentinel;
  SetLastError(kSentinel);
  ASSERT_EQ(NetGroupAdd("", 1, reinterpret_cast<const BYTE*>(&staff), &parm), NERR_Success);
  EXPECT_EQ(GetLastError(), kSentinel);
  ASSERT_EQ(NetGroupAddUser("", "staff", "frank"), NERR_Success);
  ASSERT_EQ(NetGroupAddUser("", "Staff", Computer() + "\\Guest"), NERR_Success);
  EXPECT_EQ(GroupUsersOf("Staff"), (Names{"frank", "Guest"}));
  EXPECT_EQ(GroupsOfUser("frank"), (Names{"None", "Staff"}));
  EXPECT_EQ(GroupsOfUser("grace"), (Names{"None"}));

  LPBYTE buf = nullptr;
  ASSERT_EQ(NetGroupGetInfo("", "Staff", 2, &buf), NERR_Success);
  auto const info = *reinterpret_cast<GROUP_INFO_2*>(buf);
  NetApiBufferFree(buf);
  EXPECT_EQ(info.grpi2_comment, "the staff");
  Sid sid;
  std::string domain;
  SID_NAME_USE use{};
  ASSERT_TRUE(LookupAccountName("", "Staff", &sid, &domain, &use));
  EXPECT_EQ(use, SidTypeGroup);
  EXPECT_EQ(info.grpi2_group_id, sid.SubAuthority.back());

  // A renamed member stays a member; the group renamed keeps its members.
  USER_INFO_0 rename{"frank2"};
  ASSERT_EQ(NetUserSetInfo("", "frank", 0, reinterpret_cast<const BYTE*>(&rename), nullptr), NERR_Success);
  GROUP_INFO_0 newName{"Crew"};
  ASSERT_EQ(NetGroupSetInfo("", "Staff", 0, reinterpret_cast<const BYTE*>(&newName), nullptr), NERR_Success);
  GROUP_INFO_1002 comment{"the crew"};
  ASSERT_EQ(NetGroupSetInfo("", "Crew", 1002, reinterpret_cast<const BYTE*>(&comment), nullptr), NERR_Success);
  EXPECT_EQ(GroupUsersOf("Crew"), (Names{"frank2", "Guest"}));
  std::vector<GROUP_INFO_1> groups;
  PageAll<GROUP_INFO_1>([](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) { return NetGroupEnum("", 1, b, p, r, t, h); },
                        MAX_PREFERRED_LENGTH, &groups);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].grpi1_name, "Crew");
  EXPECT_EQ(groups[0].grpi1_comment, "the crew");
  EXPECT_EQ(groups[1].grpi1_name, "None");

  // The whole membership replaced, then emptied.
  GROUP_USERS_INFO_0 both[] = {{"grace"}, {"Administrator"}};
  ASSERT_EQ(NetGroupSetUsers("", "Crew", 0, reinterpret_cast<const BYTE*>(both), 2), NERR_Success);
  EXPECT_EQ(GroupUsersOf("Crew"), (Names{"Administrator", "grace"}));
  ASSERT_EQ(NetGroupDelUser("", "Crew", "grace"), NERR_Success);
  EXPECT_EQ(GroupUsersOf("Crew"), (Names{"Administrator"}));
  ASSERT_EQ(NetGroupSetUsers("", "Crew", 0, nullptr, 0), NERR_Success);
  EXPECT_TRUE(GroupUsersOf("Crew").empty());

  // A deleted user leaves the group; a deleted group leaves the local groups that held it.
  ASSERT_EQ(NetGroupAddUser("", "Crew", "grace"), NERR_Success);
  ASSERT_EQ(NetUserDel("", "grace"), NERR_Success);
  EXPECT_TRUE(GroupUsersOf("Crew").empty());
  LOCALGROUP_MEMBERS_INFO_3 crew{"Crew"};
  ASSERT_EQ(NetLocalGroupAddMembers("", "Guests", 3, reinterpret_cast<const BYTE*>(&crew), 1), NERR_Success);
  EXPECT_TRUE(Has(MembersOf("Guests"), Computer() + "\\Crew"));
  ASSERT_EQ(NetGroupDel("", "Crew"), NERR_Success);
  EXPECT_FALSE(Has(MembersOf("Guests"), Computer() + "\\Crew"));
  EXPECT_EQ(NetGroupGetInfo("", "Crew", 0, &buf), NERR_GroupNotFound);
}

TEST_F(NetApiTest, GlobalGroupChangesAreRefusedAsWindowsRefusesThem) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(AddUser("heidi", "pw"), NERR_Success);
  GROUP_INFO_0 team{"Team"};
  ASSERT_EQ(NetGroupAdd("", 0, reinterpret_cast<const BYTE*>(&team), nullptr), NERR_Success);
  ASSERT_EQ(NetGroupAddUser("", "Team", "heidi"), NERR_Success);
  GROUP_INFO_0 none{"None"}, users{"Users"}, bad{"a/b"}, alsoTeam{"TEAM"};
  GROUP_INFO_1002 comment{"x"};
  GROUP_USERS_INFO_0 hostUser{NameOf(kStandardUid)}, nobody{"no-such-user"}, onlyHeidi{"heidi"};
  DWORD parm = kSentinel;
  struct Refusal {
    const char* what;
    NET_API_STATUS got, want;
  };
  const Refusal refusals[] = {
      {"add a taken group name", NetGroupAdd("", 0, reinterpret_cast<const BYTE*>(&alsoTeam), nullptr), NERR_GroupExists},
      {"add None", NetGroupAdd("", 0, reinterpret_cast<const BYTE*>(&none), nullptr), NERR_GroupExists},
      {"add a local group's name", NetGroupAdd("", 0, reinterpret_cast<const BYTE*>(&users), nullptr), NERR_GroupExists},
      {"add a bad name", NetGroupAdd("", 0, reinterpret_cast<const BYTE*>(&bad), &parm), ERROR_INVALID_PARAMETER},
      {"add level 3", NetGroupAdd("", 3, reinterpret_cast<const BYTE*>(&team), nullptr), ERROR_INVALID_LEVEL},
      {"rename to a taken name", NetGroupSetInfo("", "Team", 0, reinterpret_cast<const BYTE*>(&users), nullptr),
       NERR_GroupExists},
      {"unknown group", NetGroupAddUser("", "Nobody", "heidi"), NERR_GroupNotFound},
      {"group of another computer's name", NetGroupAddUser("", "OTHER\\Team", "heidi"), NERR_GroupNotFound},
      {"unknown user", NetGroupAddUser("", "Team", "no-such-user"), NERR_UserNotFound},
      {"twice", NetGroupAddUser("", "Team", "heidi"), NERR_UserInGroup},
      {"host user", NetGroupAddUser("", "Team", NameOf(kStandardUid)), ERROR_NOT_SUPPORTED},
      {"host user in a set", NetGroupSetUsers("", "Team", 0, reinterpret_cast<const BYTE*>(&hostUser), 1),
       ERROR_NOT_SUPPORTED},
      {"unknown user in a set", NetGroupSetUsers("", "Team", 0, reinterpret_cast<const BYTE*>(&nobody), 1),
       NERR_UserNotFound},
      {"not a member", NetGroupDelUser("", "Team", "Guest"), NERR_UserNotInGroup},
      {"delete None", NetGroupDel("", "None"), NERR_SpeGroupOp},
      {"rename None", NetGroupSetInfo("", "None", 0, reinterpret_cast<const BYTE*>(&team), nullptr), NERR_SpeGroupOp},
      {"None's comment", NetGroupSetInfo("", "None", 1002, reinterpret_cast<const BYTE*>(&comment), nullptr),
       ERROR_NOT_SUPPORTED},
      {"join None", NetGroupAddUser("", "None", "heidi"), NERR_UserInGroup},
      {"leave None", NetGroupDelUser("", "None", "heidi"), ERROR_MEMBERS_PRIMARY_GROUP},
      {"None without the others", NetGroupSetUsers("", "None", 0, reinterpret_cast<const BYTE*>(&onlyHeidi), 1),
       ERROR_MEMBERS_PRIMARY_GROUP},
      {"another computer", NetGroupDel("\\\\NOWHERE", "Team"), ERROR_BAD_NETPATH},
  };
  for (auto const& r : refusals) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_EQ(parm, 1u);
  EXPECT_EQ(GroupUsersOf("Team"), (Names{"heidi"}));
  std::vector<USER_INFO_0> all;
  PageAll<USER_INFO_0>([](LPBYTE* b, DWORD p, DWORD* r, DWORD* t, DWORD* h) { return NetUserEnum("", 0, 0, b, p, r, t, h); },
                       MAX_PREFERRED_LENGTH, &all);
  EXPECT_EQ(GroupUsersOf("None").size(), all.size());
}

// The global groups of one computer are its own: a second computer neither sees nor changes them.
TEST_F(NetApiTest, AnotherComputerKeepsItsOwnGlobalGroups) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  MakeSecondMachine("DC1", "CONTOSO");
  GROUP_INFO_0 ops{"Ops"};
  ASSERT_EQ(NetGroupAdd("\\\\DC1", 0, reinterpret_cast<const BYTE*>(&ops), nullptr), NERR_Success);
  ASSERT_EQ(NetGroupAddUser("DC1", "Ops", "DC1\\Administrator"), NERR_Success);
  LPBYTE buf = nullptr;
  EXPECT_EQ(NetGroupGetInfo("", "Ops", 0, &buf), NERR_GroupNotFound);
  DWORD read = 0, total = 0, resume = 0;
  ASSERT_EQ(NetGroupGetUsers("\\\\DC1", "Ops", 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume), NERR_Success);
  ASSERT_EQ(read, 1u);
  EXPECT_EQ(reinterpret_cast<GROUP_USERS_INFO_0*>(buf)->grui0_name, "Administrator");
  NetApiBufferFree(buf);
}

TEST_F(NetApiTest, LockoutAtThePolicysThresholdShowsAndAnAdministratorUnlocks) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(AddUser("carol", "right"), NERR_Success);
  USER_MODALS_INFO_3 policy{600, 300, 2};
  ASSERT_EQ(NetUserModalsSet("", 3, reinterpret_cast<const BYTE*>(&policy), nullptr), NERR_Success);
  LPBYTE buf = nullptr;
  ASSERT_EQ(NetUserModalsGet("", 3, &buf), NERR_Success);
  EXPECT_EQ(reinterpret_cast<USER_MODALS_INFO_3*>(buf)->usrmod3_lockout_threshold, 2u);
  NetApiBufferFree(buf);
  USER_MODALS_INFO_3 windowTooLong{60, 300, 2};
  EXPECT_EQ(NetUserModalsSet("", 3, reinterpret_cast<const BYTE*>(&windowTooLong), nullptr), ERROR_INVALID_PARAMETER);

  ASSERT_EQ(RecordLogonAttempt("", "carol", false), ERROR_SUCCESS);
  EXPECT_EQ(InfoOf<USER_INFO_2>("carol", 2).usri2_flags & UF_LOCKOUT, 0u);
  ASSERT_EQ(RecordLogonAttempt("", "carol", false), ERROR_SUCCESS);
  auto locked = InfoOf<USER_INFO_2>("carol", 2);
  EXPECT_NE(locked.usri2_flags & UF_LOCKOUT, 0u);
  EXPECT_EQ(locked.usri2_bad_pw_count, 2u);
  ACCOUNT_VERIFIER v;
  EXPECT_EQ(GetAccountVerifier("", "carol", &v), ERROR_ACCOUNT_LOCKED_OUT);
  USER_INFO_NUMBER flags{locked.usri2_flags & ~UF_LOCKOUT};
  ASSERT_EQ(NetUserSetInfo("", "carol", 1008, reinterpret_cast<const BYTE*>(&flags), nullptr), NERR_Success);
  EXPECT_EQ(GetAccountVerifier("", "carol", &v), ERROR_SUCCESS);

  // A user changing a password proves the old one.
  EXPECT_EQ(NetUserChangePassword("", "carol", "wrong", "new"), ERROR_INVALID_PASSWORD);
  ASSERT_EQ(NetUserChangePassword("", "carol", "right", "new"), NERR_Success);
  ASSERT_EQ(GetAccountVerifier("", "carol", &v), ERROR_SUCCESS);
  EXPECT_EQ(sam::DeriveVerifier("new", v.salt, v.iterations).storedKey, v.storedKey);
}

// An administrator's unlock at any level that carries the flags clears the bad-password count
// with the lockout: one wrong password after it does not lock the account again. Only an unlock
// does: a write of the flags of an account that is not locked out keeps its bad passwords counting
// towards the threshold.
TEST_F(NetApiTest, AFlagsWriteResetsTheBadPasswordCountOnlyWhenItUnlocks) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  USER_MODALS_INFO_3 policy{600, 300, 2};
  ASSERT_EQ(NetUserModalsSet("", 3, reinterpret_cast<const BYTE*>(&policy), nullptr), NERR_Success);
  for (bool lockedOut : {true, false})
    for (DWORD level : {2u, 3u, 1008u}) {
      SCOPED_TRACE(std::string(lockedOut ? "unlock" : "keep") + " at level " + std::to_string(level));
      const std::string user = (lockedOut ? "unlock" : "keep") + std::to_string(level);
      ASSERT_EQ(AddUser(user, "right"), NERR_Success);
      for (int i = 0; i < (lockedOut ? 2 : 1); ++i) ASSERT_EQ(RecordLogonAttempt("", user, false), ERROR_SUCCESS);
      auto info = InfoOf<USER_INFO_3>(user, 3);
      ASSERT_EQ((info.usri2_flags & UF_LOCKOUT) != 0, lockedOut);
      info.usri2_flags = (info.usri2_flags & ~UF_LOCKOUT) | UF_DONT_EXPIRE_PASSWD;
      USER_INFO_2 two = info;
      USER_INFO_NUMBER flags{info.usri2_flags};
      const BYTE* buf = level == 2   ? reinterpret_cast<const BYTE*>(&two)
                        : level == 3 ? reinterpret_cast<const BYTE*>(&info)
                                     : reinterpret_cast<const BYTE*>(&flags);
      ASSERT_EQ(NetUserSetInfo("", user, level, buf, nullptr), NERR_Success);
      auto after = InfoOf<USER_INFO_2>(user, 2);
      EXPECT_EQ(after.usri2_flags & UF_LOCKOUT, 0u);
      EXPECT_NE(after.usri2_flags & UF_DONT_EXPIRE_PASSWD, 0u);
      EXPECT_EQ(after.usri2_bad_pw_count, lockedOut ? 0u : 1u);
      // One more wrong password: a fresh count stays below the threshold, a kept one reaches it.
      ASSERT_EQ(RecordLogonAttempt("", user, false), ERROR_SUCCESS);
      ACCOUNT_VERIFIER v;
      EXPECT_EQ(GetAccountVerifier("", user, &v), lockedOut ? ERROR_SUCCESS : ERROR_ACCOUNT_LOCKED_OUT);
    }
}

// A standard user reads what levels 10 and 11 give but nothing more, and changes nothing.
TEST_F(NetApiTest, AStandardUserReadsLevelsTenAndElevenOnly) {
  if (zelvo::test::ChildRole() != "standard-user") {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(AddUser("dave", "pw"), NERR_Success);
    USER_INFO_TEXT full{"Dave D."};
    ASSERT_EQ(NetUserSetInfo("", "dave", 1011, reinterpret_cast<const BYTE*>(&full), nullptr), NERR_Success);
    GROUP_INFO_0 staff{"Staff"};
    ASSERT_EQ(NetGroupAdd("", 0, reinterpret_cast<const BYTE*>(&staff), nullptr), NERR_Success);
    ASSERT_EQ(NetGroupAddUser("", "Staff", "dave"), NERR_Success);
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
    EXPECT_EQ(InfoOf<USER_INFO_10>("dave", 10).usri10_full_name, "Dave D.");
    EXPECT_EQ(GroupUsersOf("Staff"), (Names{"dave"}));
    return;
  }
  ASSERT_EQ(setresgid(kStandardUid, kStandardUid, kStandardUid), 0);
  ASSERT_EQ(setresuid(kStandardUid, kStandardUid, kStandardUid), 0);
  EXPECT_EQ(InfoOf<USER_INFO_10>("dave", 10).usri10_full_name, "Dave D.");
  EXPECT_EQ(InfoOf<USER_INFO_11>("dave", 11).usri11_logon_hours.size(), 21u);
  EXPECT_EQ(InfoOf<USER_INFO_10>("Administrator", 10).usri10_name, "Administrator");
  EXPECT_EQ(GroupsOfUser("dave"), (Names{"None", "Staff"}));
  NET_API_STATUS status = 0;
  for (DWORD level : {1u, 2u, 3u, 4u}) {
    InfoOf<USER_INFO_0>("dave", level, &status);
    EXPECT_EQ(status, ERROR_ACCESS_DENIED) << "level " << level;
  }
  USER_INFO_TEXT comment{"mine"};
  USER_INFO_1 user{"eve", "pw", 0, USER_PRIV_USER, "", "", UF_SCRIPT, ""};
  LOCALGROUP_INFO_0 group{"Mine"};
  USER_MODALS_INFO_3 policy{0, 0, 0};
  LOCALGROUP_MEMBERS_INFO_3 dave{"dave"};
  GROUP_INFO_0 global{"Mine"};
  const NET_API_STATUS changes[] = {
      NetUserSetInfo("", "dave", 1007, reinterpret_cast<const BYTE*>(&comment), nullptr),
      NetUserAdd("", 1, reinterpret_cast<const BYTE*>(&user), nullptr),
      NetUserDel("", "dave"),
      NetLocalGroupAdd("", 0, reinterpret_cast<const BYTE*>(&group), nullptr),
      NetLocalGroupAddMembers("", "Administrators", 3, reinterpret_cast<const BYTE*>(&dave), 1),
      NetUserModalsSet("", 3, reinterpret_cast<const BYTE*>(&policy), nullptr),
      NetGroupAdd("", 0, reinterpret_cast<const BYTE*>(&global), nullptr),
      NetGroupAddUser("", "Staff", "dave"),
      NetGroupSetUsers("", "Staff", 0, nullptr, 0),
      NetGroupDel("", "Staff"),
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) EXPECT_EQ(changes[i], ERROR_ACCESS_DENIED) << "change " << i;
  // The account store is readable; its verifiers are not.
  EXPECT_EQ(access((MachinePath() / "security" / "SamAccounts").c_str(), R_OK), 0);
  EXPECT_NE(access((MachinePath() / "security" / "SamVerifiers").c_str(), R_OK), 0);
}

TEST_F(NetApiTest, LevelOneUsersAndTheJoinState) {
  LPBYTE buf = nullptr;
  DWORD read = kSentinel, total = kSentinel, resume = 0;
  ASSERT_EQ(NetUserEnum("", 2, FILTER_NORMAL_ACCOUNT, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume), NERR_Success);
  std::vector<USER_INFO_2> two(reinterpret_cast<USER_INFO_2*>(buf), reinterpret_cast<USER_INFO_2*>(buf) + read);
  NetApiBufferFree(buf);
  ASSERT_EQ(NetUserEnum("", 1, FILTER_NORMAL_ACCOUNT, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume), NERR_Success);
  ASSERT_EQ(read, two.size());
  auto* one = reinterpret_cast<USER_INFO_1*>(buf);
  for (DWORD i = 0; i < read; ++i) {
    EXPECT_EQ(one[i].usri1_name, two[i].usri2_name);
    EXPECT_EQ(one[i].usri1_priv, two[i].usri2_priv) << one[i].usri1_name;
    EXPECT_EQ(one[i].usri1_flags, two[i].usri2_flags) << one[i].usri1_name;
    EXPECT_EQ(one[i].usri1_password, "");
  }
  NetApiBufferFree(buf);

  // The seam puts other host users in place of the host's.
  SetHostUsersForTest(std::vector<std::pair<unsigned, std::string>>{{4242, "alice"}});
  ASSERT_EQ(NetUserEnum("", 1, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, &resume), NERR_Success);
  std::set<std::string> names;
  for (DWORD i = 0; i < read; ++i) names.insert(reinterpret_cast<USER_INFO_1*>(buf)[i].usri1_name);
  NetApiBufferFree(buf);
  EXPECT_EQ(names, (std::set<std::string>{"Administrator", "Guest", "alice"}));
  SetHostUsersForTest(std::nullopt);

  std::string name;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  ASSERT_EQ(NetGetJoinInformation("", &name, &status), NERR_Success);
  EXPECT_EQ(name, "WORKGROUP");
  EXPECT_EQ(status, NetSetupWorkgroupName);
  ASSERT_EQ(machine::SetJoinedDomain("corp"), 0u);
  ASSERT_EQ(NetGetJoinInformation(".", &name, &status), NERR_Success);
  EXPECT_EQ(name, "CORP");
  EXPECT_EQ(status, NetSetupDomainName);
  EXPECT_EQ(NetGetJoinInformation("\\\\elsewhere", &name, &status), ERROR_BAD_NETPATH);
  EXPECT_EQ(NetGetJoinInformation("", nullptr, &status), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace win
