// Tokens as Windows gives them: the process token of LocalSystem, impersonation, elevation of
// administrators, privileges, and a process that has become a standard user.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "Platform/core/WinError.h"
#include "Platform/security/AccessCheck.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/SecurityInternal.h"
#include "Platform/security/Token.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;
HANDLE const kProcess = reinterpret_cast<HANDLE>(-1);
HANDLE const kThread = reinterpret_cast<HANDLE>(-2);
constexpr unsigned kAdminUid = 1;
constexpr unsigned kStandardUid = 65534;

DWORD ReadDword(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD value = kSentinel, length = 0;
  EXPECT_TRUE(GetTokenInformation(token, cls, &value, sizeof value, &length)) << cls;
  EXPECT_EQ(length, sizeof(DWORD));
  return value;
}

bool IsMember(HANDLE token, WELL_KNOWN_SID_TYPE type) {
  bool member = false;
  EXPECT_TRUE(CheckTokenMembership(token, WellKnownSid(type), &member));
  return member;
}

LUID Privilege(const char* name) {
  LUID luid;
  EXPECT_TRUE(LookupPrivilegeValue("", name, &luid)) << name;
  return luid;
}

DWORD PrivilegeAttributes(HANDLE token, const char* name) {
  TOKEN_PRIVILEGES privileges;
  EXPECT_TRUE(GetTokenInformation(token, TokenPrivileges, &privileges));
  for (auto const& p : privileges.Privileges) {
    if (p.Luid == Privilege(name)) return p.Attributes;
  }
  return kSentinel;
}

class TokenTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0 && zelvo::test::ChildRole().empty()) GTEST_SKIP() << "needs root";
    security_detail::SetSudoMembersForTest(std::vector<unsigned>{kAdminUid});
  }
  void TearDown() override {
    RevertToSelf();
    security_detail::SetSudoMembersForTest(std::nullopt);
    MachineTest::TearDown();
  }
};

TEST_F(TokenTest, RootRunsAsLocalSystemWithAFullToken) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(kProcess, TOKEN_QUERY, &token));
  TOKEN_USER user;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, &user));
  EXPECT_EQ(SidToString(user.User.Sid), "S-1-5-18");
  EXPECT_EQ(ReadDword(token, TokenType), static_cast<DWORD>(TokenPrimary));
  EXPECT_EQ(ReadDword(token, TokenElevationType), static_cast<DWORD>(TokenElevationTypeFull));
  EXPECT_EQ(ReadDword(token, TokenElevation), 1u);
  TOKEN_OWNER owner;
  ASSERT_TRUE(GetTokenInformation(token, TokenOwner, &owner));
  EXPECT_EQ(SidToString(owner.Owner), "S-1-5-32-544");
  EXPECT_EQ(PrivilegeAttributes(token, SE_DEBUG_NAME), SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT);
  EXPECT_EQ(PrivilegeAttributes(token, SE_BACKUP_NAME), 0u);

  // A null token is the calling thread's; a primary token given explicitly is refused.
  EXPECT_TRUE(IsMember(nullptr, WinLocalSystemSid));
  EXPECT_TRUE(IsMember(nullptr, WinBuiltinAdministratorsSid));
  EXPECT_FALSE(IsMember(nullptr, WinBuiltinUsersSid));
  bool member = true;
  SetLastError(kSentinel);
  EXPECT_FALSE(CheckTokenMembership(token, WellKnownSid(WinWorldSid), &member));
  EXPECT_EQ(GetLastError(), ERROR_NO_IMPERSONATION_TOKEN);

  // Fixed-size classes check the length; structured classes are not read as bytes.
  WORD small = 0;
  DWORD length = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(GetTokenInformation(token, TokenElevationType, &small, sizeof small, &length));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  EXPECT_EQ(length, 4u);
  SetLastError(kSentinel);
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, &small, sizeof small, &length));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(CloseTokenHandle(token));
  SetLastError(kSentinel);
  EXPECT_FALSE(CloseTokenHandle(token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(TokenTest, ImpersonationSetsAndClearsTheThreadToken) {
  HANDLE token = nullptr;
  SetLastError(kSentinel);
  EXPECT_FALSE(OpenThreadToken(kThread, TOKEN_QUERY, false, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

  ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
  ASSERT_TRUE(OpenThreadToken(kThread, TOKEN_QUERY, false, &token));
  EXPECT_EQ(ReadDword(token, TokenType), static_cast<DWORD>(TokenImpersonation));
  EXPECT_EQ(ReadDword(token, TokenImpersonationLevel), static_cast<DWORD>(SecurityImpersonation));
  EXPECT_TRUE(IsMember(token, WinLocalSystemSid));
  CloseTokenHandle(token);

  ASSERT_TRUE(ImpersonateHostUser(kStandardUid));
  std::string name;
  ASSERT_TRUE(GetUserName(&name));
  EXPECT_EQ(name, "nobody");
  EXPECT_FALSE(IsMember(nullptr, WinBuiltinAdministratorsSid));
  EXPECT_TRUE(IsMember(nullptr, WinBuiltinUsersSid));

  // Another thread is not impersonating.
  std::thread([] {
    std::string other;
    ASSERT_TRUE(GetUserName(&other));
    EXPECT_EQ(other, "SYSTEM");
  }).join();

  ASSERT_TRUE(RevertToSelf());
  ASSERT_TRUE(GetUserName(&name));
  EXPECT_EQ(name, "SYSTEM");

  // A duplicated primary token set on the thread.
  HANDLE primary = nullptr, duplicate = nullptr;
  ASSERT_TRUE(OpenProcessToken(kProcess, TOKEN_DUPLICATE | TOKEN_QUERY, &primary));
  SetLastError(kSentinel);
  EXPECT_FALSE(SetThreadToken(nullptr, primary));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // the handle lacks TOKEN_IMPERSONATE
  ASSERT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, SecurityIdentification, TokenImpersonation, &duplicate));
  ASSERT_TRUE(SetThreadToken(nullptr, duplicate));
  EXPECT_EQ(AccessCheckForCurrentThread({}, GENERIC_READ, GENERIC_MAPPING{1, 2, 4, 7}),
            ERROR_BAD_IMPERSONATION_LEVEL);
  ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
  HANDLE raised = nullptr;
  SetLastError(kSentinel);
  EXPECT_FALSE(DuplicateTokenEx(duplicate, 0, SecurityImpersonation, TokenImpersonation, &raised));
  EXPECT_EQ(GetLastError(), ERROR_BAD_IMPERSONATION_LEVEL);
  CloseTokenHandle(primary);
  CloseTokenHandle(duplicate);
}

TEST_F(TokenTest, AdministratorsGetAFilteredTokenAndAnElevatedOne) {
  ASSERT_TRUE(ImpersonateHostUser(kAdminUid));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenThreadToken(kThread, TOKEN_QUERY, false, &token));
  EXPECT_EQ(ReadDword(token, TokenElevationType), static_cast<DWORD>(TokenElevationTypeLimited));
  EXPECT_EQ(ReadDword(token, TokenElevation), 0u);
  EXPECT_FALSE(IsMember(token, WinBuiltinAdministratorsSid));
  TOKEN_GROUPS groups;
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, &groups));
  DWORD adminAttributes = 0;
  for (auto const& g : groups.Groups) {
    if (g.Sid == WellKnownSid(WinBuiltinAdministratorsSid)) adminAttributes = g.Attributes;
  }
  EXPECT_EQ(adminAttributes, SE_GROUP_USE_FOR_DENY_ONLY);
  EXPECT_EQ(PrivilegeAttributes(token, SE_DEBUG_NAME), kSentinel);
  TOKEN_MANDATORY_LABEL label;
  ASSERT_TRUE(GetTokenInformation(token, TokenIntegrityLevel, &label));
  EXPECT_EQ(SidToString(label.Label.Sid), "S-1-16-8192");

  TOKEN_LINKED_TOKEN linked;
  ASSERT_TRUE(GetTokenInformation(token, TokenLinkedToken, &linked));
  EXPECT_EQ(ReadDword(linked.LinkedToken, TokenElevationType), static_cast<DWORD>(TokenElevationTypeFull));
  EXPECT_EQ(ReadDword(linked.LinkedToken, TokenElevation), 1u);
  EXPECT_TRUE(IsMember(linked.LinkedToken, WinBuiltinAdministratorsSid));
  EXPECT_NE(PrivilegeAttributes(linked.LinkedToken, SE_DEBUG_NAME), kSentinel);
  CloseTokenHandle(linked.LinkedToken);
  CloseTokenHandle(token);

  // A standard user has one token and no linked one.
  ASSERT_TRUE(ImpersonateHostUser(kStandardUid));
  ASSERT_TRUE(OpenThreadToken(kThread, TOKEN_QUERY, false, &token));
  EXPECT_EQ(ReadDword(token, TokenElevationType), static_cast<DWORD>(TokenElevationTypeDefault));
  SetLastError(kSentinel);
  EXPECT_FALSE(GetTokenInformation(token, TokenLinkedToken, &linked));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_LOGON_SESSION);
  CloseTokenHandle(token);
}

// The one answer to "may this caller do an administrator's thing", on the caller's token.
TEST_F(TokenTest, IsUserAnAdminFollowsTheCallersToken) {
  HANDLE filtered = nullptr;
  ASSERT_TRUE(OpenTokenForHostUser(kAdminUid, &filtered));
  TOKEN_LINKED_TOKEN linked;
  ASSERT_TRUE(GetTokenInformation(filtered, TokenLinkedToken, &linked));
  // The elevated half is handed out only to be inspected.
  HANDLE elevated = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, SecurityIdentification, TokenImpersonation,
                               &elevated));
  struct Row {
    const char* who;
    std::function<bool()> become;
    bool admin;
  } const rows[] = {
      {"LocalSystem", [] { return RevertToSelf(); }, true},
      {"a sudo member's filtered token", [] { return ImpersonateHostUser(kAdminUid); }, false},
      {"a sudo member's elevated token, to identify it", [&] { return SetThreadToken(nullptr, elevated); }, false},
      {"a standard user", [] { return ImpersonateHostUser(kStandardUid); }, false},
      {"LocalSystem held only to identify it", [] { return ImpersonateHostUser(0, SecurityIdentification); }, false},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(r.become()) << r.who;
    SetLastError(kSentinel);
    EXPECT_EQ(IsUserAnAdmin(), r.admin) << r.who;
    EXPECT_EQ(GetLastError(), kSentinel) << r.who;
  }
  CloseTokenHandle(elevated);
  CloseTokenHandle(linked.LinkedToken);
  CloseTokenHandle(filtered);
}

TEST_F(TokenTest, AdjustTokenPrivilegesReportsWhatWasNotAssigned) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(kProcess, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
  TOKEN_PRIVILEGES enable{{{Privilege(SE_BACKUP_NAME), SE_PRIVILEGE_ENABLED}}};
  TOKEN_PRIVILEGES previous;
  SetLastError(kSentinel);
  ASSERT_TRUE(AdjustTokenPrivileges(token, false, &enable, &previous));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(PrivilegeAttributes(token, SE_BACKUP_NAME), SE_PRIVILEGE_ENABLED);
  ASSERT_EQ(previous.Privileges.size(), 1u);
  EXPECT_EQ(previous.Privileges[0].Attributes, 0u);

  // Another handle on the process token sees the change.
  HANDLE other = nullptr;
  ASSERT_TRUE(OpenProcessToken(kProcess, TOKEN_QUERY, &other));
  EXPECT_EQ(PrivilegeAttributes(other, SE_BACKUP_NAME), SE_PRIVILEGE_ENABLED);

  // Passing the previous state back restores it.
  ASSERT_TRUE(AdjustTokenPrivileges(token, false, &previous, nullptr));
  EXPECT_EQ(PrivilegeAttributes(other, SE_BACKUP_NAME), 0u);

  // A privilege the token does not hold: success, but 1300; the held one is still changed.
  TOKEN_PRIVILEGES mixed{{{Privilege(SE_CREATE_TOKEN_NAME), SE_PRIVILEGE_ENABLED},
                          {Privilege(SE_RESTORE_NAME), SE_PRIVILEGE_ENABLED}}};
  SetLastError(kSentinel);
  ASSERT_TRUE(AdjustTokenPrivileges(token, false, &mixed, &previous));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_EQ(PrivilegeAttributes(other, SE_RESTORE_NAME), SE_PRIVILEGE_ENABLED);
  ASSERT_TRUE(AdjustTokenPrivileges(token, false, &previous, nullptr));

  // The handle must carry the right to adjust.
  SetLastError(kSentinel);
  EXPECT_FALSE(AdjustTokenPrivileges(other, false, &enable, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // Disabling all returns what was enabled.
  ASSERT_TRUE(AdjustTokenPrivileges(token, true, nullptr, &previous));
  EXPECT_EQ(PrivilegeAttributes(other, SE_DEBUG_NAME), SE_PRIVILEGE_ENABLED_BY_DEFAULT);
  EXPECT_FALSE(previous.Privileges.empty());
  ASSERT_TRUE(AdjustTokenPrivileges(token, false, &previous, nullptr));
  EXPECT_EQ(PrivilegeAttributes(other, SE_DEBUG_NAME), SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT);
  CloseTokenHandle(token);
  CloseTokenHandle(other);
}

TEST_F(TokenTest, PrivilegeNamesAndDisplayNames) {
  struct Row {
    const char* name;
    DWORD luid;
    const char* display;
  } const rows[] = {
      {SE_DEBUG_NAME, 20, "Debug programs"},
      {SE_BACKUP_NAME, 17, "Back up files and directories"},
      {SE_SHUTDOWN_NAME, 19, "Shut down the system"},
      {SE_SECURITY_NAME, 8, "Manage auditing and security log"},
      {SE_TAKE_OWNERSHIP_NAME, 9, "Take ownership of files or other objects"},
      {SE_SYSTEMTIME_NAME, 12, "Change the system time"},
      {SE_CHANGE_NOTIFY_NAME, 23, "Bypass traverse checking"},
  };
  for (auto const& row : rows) {
    LUID luid;
    ASSERT_TRUE(LookupPrivilegeValue("", row.name, &luid)) << row.name;
    EXPECT_EQ(luid.LowPart, row.luid);
    std::string name, display;
    ASSERT_TRUE(LookupPrivilegeName(".", luid, &name));
    EXPECT_EQ(name, row.name);
    DWORD language = 0;
    ASSERT_TRUE(LookupPrivilegeDisplayName("", row.name, &display, &language));
    EXPECT_EQ(display, row.display);
  }
  LUID luid;
  ASSERT_TRUE(LookupPrivilegeValue("", "sedebugprivilege", &luid));
  EXPECT_EQ(luid.LowPart, 20u);
  SetLastError(kSentinel);
  EXPECT_FALSE(LookupPrivilegeValue("", "SeServiceLogonRight", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  SetLastError(kSentinel);
  EXPECT_FALSE(LookupPrivilegeValue("\\\\ELSEWHERE", SE_DEBUG_NAME, &luid));
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

// XP has no elevation: the classes are missing and tokens carry no integrity label.
class XpTokenTest : public zelvo::test::MachineTest {
 public:
  XpTokenTest() : MachineTest({win::machine::WindowsVersion::XP, false}) {}
};

TEST_F(XpTokenTest, HasNoElevationClassesNorVistaPrivileges) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(kProcess, TOKEN_QUERY, &token));
  DWORD value = 0, length = 0;
  for (auto cls : {TokenElevationType, TokenElevation}) {
    SetLastError(kSentinel);
    EXPECT_FALSE(GetTokenInformation(token, cls, &value, sizeof value, &length));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  TOKEN_GROUPS groups;
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, &groups));
  for (auto const& g : groups.Groups) EXPECT_EQ(g.Attributes & SE_GROUP_INTEGRITY, 0u);
  LUID luid;
  SetLastError(kSentinel);
  EXPECT_FALSE(LookupPrivilegeValue("", SE_TIME_ZONE_NAME, &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_TRUE(LookupPrivilegeValue("", SE_IMPERSONATE_NAME, &luid));
  CloseTokenHandle(token);
}

// A token settles what depends on the Windows version only when asked: until then it must
// answer everything else as a token built with the version known, and afterwards everything.
struct VersionRow {
  const char* name;
  win::machine::WindowsVersion version;
  unsigned uid;
};

class LazyTokenTest : public zelvo::test::MachineTest, public ::testing::WithParamInterface<VersionRow> {
 public:
  LazyTokenTest() : MachineTest({GetParam().version, false}) {}
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0) GTEST_SKIP() << "needs root to log on other users";
    security_detail::SetSudoMembersForTest(std::vector<unsigned>{kAdminUid});
  }
  void TearDown() override {
    security_detail::SetSudoMembersForTest(std::nullopt);
    MachineTest::TearDown();
  }
};

struct TokenAnswers {
  std::vector<std::pair<DWORD, DWORD>> privileges;
  std::vector<std::pair<std::string, DWORD>> groups;
  DWORD session = kSentinel;
  bool symbolicLinksAssigned = false;
  bool operator==(const TokenAnswers&) const = default;
};

TokenAnswers Answers(HANDLE token) {
  TokenAnswers a;
  // A later version's privilege first: on XP the token must not hold it.
  TOKEN_PRIVILEGES links{{{LUID{35, 0}, SE_PRIVILEGE_ENABLED}}};
  SetLastError(kSentinel);
  EXPECT_TRUE(AdjustTokenPrivileges(token, false, &links, nullptr));
  a.symbolicLinksAssigned = GetLastError() == ERROR_SUCCESS;
  TOKEN_PRIVILEGES privileges;
  EXPECT_TRUE(GetTokenInformation(token, TokenPrivileges, &privileges));
  for (auto const& p : privileges.Privileges) a.privileges.emplace_back(p.Luid.LowPart, p.Attributes);
  TOKEN_GROUPS groups;
  EXPECT_TRUE(GetTokenInformation(token, TokenGroups, &groups));
  for (auto const& g : groups.Groups) a.groups.emplace_back(SidToString(g.Sid), g.Attributes);
  DWORD length = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenSessionId, &a.session, sizeof a.session, &length));
  return a;
}

TEST_P(LazyTokenTest, AnswersAsATokenBuiltWithTheVersionKnown) {
  VersionRow const row = GetParam();
  bool const xp = row.version == win::machine::WindowsVersion::XP;
  HANDLE settled = nullptr, lazy = nullptr;
  ASSERT_TRUE(OpenTokenForHostUser(row.uid, &settled)) << row.name;
  ASSERT_TRUE(OpenTokenForHostUser(row.uid, &lazy)) << row.name;
  ASSERT_TRUE(security_detail::TokenFromHandle(settled, TOKEN_QUERY)->IsXp() == xp) << row.name;

  // What every version has: asked of both, and the lazy one stays unsettled.
  TOKEN_PRIVILEGES change{{{Privilege(SE_CHANGE_NOTIFY_NAME), 0}, {Privilege(SE_SHUTDOWN_NAME), SE_PRIVILEGE_ENABLED}}};
  for (HANDLE token : {settled, lazy}) {
    TOKEN_PRIVILEGES previous;
    ASSERT_TRUE(AdjustTokenPrivileges(token, false, &change, &previous)) << row.name;
    EXPECT_EQ(previous.Privileges.size(), 2u) << row.name;
  }
  auto const token = security_detail::TokenFromHandle(lazy, TOKEN_QUERY);
  EXPECT_FALSE(token->PrivilegeEnabled(23)) << row.name;
  EXPECT_TRUE(token->PrivilegeEnabled(19)) << row.name;
  bool member = false;
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(lazy, TOKEN_ALL_ACCESS, SecurityImpersonation, TokenImpersonation, &impersonation));
  EXPECT_TRUE(CheckTokenMembership(impersonation, WellKnownSid(WinWorldSid), &member) && member) << row.name;
  {
    std::lock_guard lock(token->mu);
    EXPECT_FALSE(token->xp.has_value()) << row.name;
  }

  // The version-dependent parts, asked of the copy first and then of the original.
  TokenAnswers const expected = Answers(settled);
  EXPECT_EQ(Answers(impersonation), expected) << row.name;
  EXPECT_EQ(Answers(lazy), expected) << row.name;

  // And they are what the version gives.
  bool labelled = false, laterPrivilege = false;
  for (auto const& [sid, attributes] : expected.groups) labelled |= (attributes & SE_GROUP_INTEGRITY) != 0;
  for (auto const& [luid, attributes] : expected.privileges) laterPrivilege |= luid >= 31;
  EXPECT_EQ(labelled, !xp) << row.name;
  EXPECT_EQ(laterPrivilege, !xp) << row.name;
  EXPECT_EQ(expected.session, xp || row.uid == 0 ? 0u : 1u) << row.name;
  EXPECT_EQ(expected.symbolicLinksAssigned, !xp && row.uid == 0) << row.name;  // a filtered token lacks it
  for (HANDLE h : {settled, lazy, impersonation}) CloseTokenHandle(h);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, LazyTokenTest,
    ::testing::Values(VersionRow{"xp-system", win::machine::WindowsVersion::XP, 0},
                      VersionRow{"xp-admin", win::machine::WindowsVersion::XP, kAdminUid},
                      VersionRow{"xp-standard", win::machine::WindowsVersion::XP, kStandardUid},
                      VersionRow{"vista-system", win::machine::WindowsVersion::Vista, 0},
                      VersionRow{"vista-admin", win::machine::WindowsVersion::Vista, kAdminUid},
                      VersionRow{"vista-standard", win::machine::WindowsVersion::Vista, kStandardUid}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The child drops to nobody, as a standard user's process, and looks at itself.
TEST(TokenChildTest, AProcessThatBecameAStandardUserHasAStandardToken) {
  if (zelvo::test::ChildRole() == "standard-user") {
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(kProcess, TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_USER user;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, &user));
    EXPECT_EQ(user.User.Sid, SidOfHostUser(65534));
    EXPECT_EQ(ReadDword(token, TokenElevationType), static_cast<DWORD>(TokenElevationTypeDefault));
    EXPECT_EQ(ReadDword(token, TokenElevation), 0u);
    EXPECT_FALSE(IsMember(nullptr, WinBuiltinAdministratorsSid));
    EXPECT_FALSE(IsUserAnAdmin());
    EXPECT_FALSE(IsMember(nullptr, WinLocalSystemSid));
    EXPECT_TRUE(IsMember(nullptr, WinBuiltinUsersSid));
    std::string name;
    ASSERT_TRUE(GetUserName(&name));
    EXPECT_EQ(name, "nobody");

    TOKEN_PRIVILEGES debug{{{Privilege(SE_DEBUG_NAME), SE_PRIVILEGE_ENABLED}}};
    SetLastError(kSentinel);
    ASSERT_TRUE(AdjustTokenPrivileges(token, false, &debug, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);

    std::vector<BYTE> sd;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;OICI;GA;;;BA)", SDDL_REVISION_1, &sd));
    EXPECT_EQ(AccessCheckForCurrentThread(sd, GENERIC_ALL, GENERIC_MAPPING{1, 2, 4, 7}), ERROR_ACCESS_DENIED);

    // Without SeImpersonatePrivilege it can identify LocalSystem but not act as it, nor log it on.
    ASSERT_TRUE(ImpersonateHostUser(0));
    EXPECT_EQ(AccessCheckForCurrentThread(sd, GENERIC_ALL, GENERIC_MAPPING{1, 2, 4, 7}),
              ERROR_BAD_IMPERSONATION_LEVEL);
    EXPECT_FALSE(IsUserAnAdmin());
    RevertToSelf();
    HANDLE system = nullptr;
    SetLastError(kSentinel);
    EXPECT_FALSE(OpenTokenForHostUser(0, &system));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    CloseTokenHandle(token);
    return;
  }
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to a standard user";
  zelvo::test::FreshMachine machine;  // the child inherits it through $ZELVO_MACHINE
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
}

}  // namespace
}  // namespace win
