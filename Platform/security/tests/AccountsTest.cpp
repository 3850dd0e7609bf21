// Account lookups as Windows answers them, for well-known accounts, this machine's accounts
// and host users.
#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/security/Accounts.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

class AccountsTest : public zelvo::test::MachineTest {};

TEST_F(AccountsTest, NamesAndSidsRoundTrip) {
  std::string computer;
  ASSERT_TRUE(GetComputerName(&computer));
  ASSERT_FALSE(computer.empty());
  std::string const nobodySid = SidToString(SidOfHostUser(65534));

  struct Row {
    std::string name;
    std::string sid;
    std::string canonicalName;
    std::string domain;
    SID_NAME_USE use;
  } const rows[] = {
      {"Administrators", "S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
      {"BUILTIN\\Administrators", "S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
      {"builtin\\USERS", "S-1-5-32-545", "Users", "BUILTIN", SidTypeAlias},
      {"Guests", "S-1-5-32-546", "Guests", "BUILTIN", SidTypeAlias},
      {"SYSTEM", "S-1-5-18", "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"NT AUTHORITY\\SYSTEM", "S-1-5-18", "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"LOCAL SERVICE", "S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"NETWORK SERVICE", "S-1-5-20", "NETWORK SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"Authenticated Users", "S-1-5-11", "Authenticated Users", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"INTERACTIVE", "S-1-5-4", "INTERACTIVE", "NT AUTHORITY", SidTypeWellKnownGroup},
      {"Everyone", "S-1-1-0", "Everyone", "", SidTypeWellKnownGroup},
      {"everyone", "S-1-1-0", "Everyone", "", SidTypeWellKnownGroup},
      {"CREATOR OWNER", "S-1-3-0", "CREATOR OWNER", "", SidTypeWellKnownGroup},
      {"nobody", nobodySid, "nobody", computer, SidTypeUser},
      {computer + "\\NOBODY", nobodySid, "nobody", computer, SidTypeUser},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    Sid sid;
    std::string domain, name;
    SID_NAME_USE use{};
    ASSERT_TRUE(LookupAccountName("", row.name, &sid, &domain, &use));
    EXPECT_EQ(SidToString(sid), row.sid);
    EXPECT_EQ(domain, row.domain);
    EXPECT_EQ(use, row.use);
    ASSERT_TRUE(LookupAccountSid("", sid, &name, &domain, &use));
    EXPECT_EQ(name, row.canonicalName);
    EXPECT_EQ(domain, row.domain);
    EXPECT_EQ(use, row.use);
  }
  // The host user's RID is 1000 + uid under the machine SID.
  Sid nobody = SidOfHostUser(65534);
  ASSERT_EQ(nobody.SubAuthority.size(), 5u);
  EXPECT_EQ(nobody.SubAuthority[4], 66534u);
  EXPECT_EQ(SidToString(SidOfHostUser(0)), "S-1-5-18");
}

TEST_F(AccountsTest, UnknownNamesAndSidsAreNotMapped) {
  Sid sid;
  std::string name, domain;
  SID_NAME_USE use{};
  for (const char* unknown : {"no-such-account-here", "NT AUTHORITY\\Administrators", "OTHERPC\\nobody", "",
                              "S-1-5-18", "root"}) {
    SetLastError(kSentinel);
    EXPECT_FALSE(LookupAccountName("", unknown, &sid, &domain, &use)) << unknown;
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED) << unknown;
  }
  for (const char* unknown : {"S-1-5-21-9-9-9-1000", "S-1-5-99", "S-1-9-1"}) {
    ASSERT_TRUE(ConvertStringSidToSid(unknown, &sid));
    SetLastError(kSentinel);
    EXPECT_FALSE(LookupAccountSid("", sid, &name, &domain, &use)) << unknown;
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  }
  SetLastError(kSentinel);
  EXPECT_FALSE(LookupAccountName("\\\\ELSEWHERE", "Administrators", &sid, &domain, &use));
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

// A computer of the network answers for its own accounts under its own SID; our host users
// are not its accounts.
TEST_F(AccountsTest, AnotherComputerAnswersForItsOwnAccounts) {
  MakeSecondMachine("SECOND");
  Sid here, there;
  std::string domain, name;
  SID_NAME_USE use{};
  ASSERT_TRUE(LookupAccountName("", "Administrator", &here, &domain, &use));
  ASSERT_TRUE(LookupAccountName("\\\\SECOND", "Administrator", &there, &domain, &use));
  EXPECT_EQ(domain, "SECOND");
  EXPECT_NE(here, there);
  EXPECT_EQ(there.SubAuthority.back(), 500u);
  ASSERT_TRUE(LookupAccountSid("SECOND", there, &name, &domain, &use));
  EXPECT_EQ(name + "@" + domain, "Administrator@SECOND");
  // Our Administrator is no account of the other computer, nor is a host user.
  SetLastError(kSentinel);
  EXPECT_FALSE(LookupAccountSid("\\\\SECOND", here, &name, &domain, &use));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  EXPECT_FALSE(LookupAccountName("\\\\SECOND", "nobody", &there, &domain, &use));
  EXPECT_TRUE(LookupAccountName("\\\\SECOND", "SECOND\\Guest", &there, &domain, &use));
  // Well-known accounts are the same everywhere.
  ASSERT_TRUE(LookupAccountName("\\\\SECOND", "Administrators", &there, &domain, &use));
  EXPECT_EQ(SidToString(there), "S-1-5-32-544");
}

}  // namespace
}  // namespace win
