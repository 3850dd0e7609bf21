// SIDs as Windows gives them: the conversion calls, aliases and well-known SIDs.
#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/security/Sid.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

// The machine-relative aliases need a machine.
class SidAliasTest : public zelvo::test::MachineTest {};

TEST(SidTest, ConversionCallsUseTheStringForms) {
  Sid sid;
  ASSERT_TRUE(ConvertStringSidToSid("s-1-0x5-32-544", &sid));
  std::string text;
  ASSERT_TRUE(ConvertSidToStringSid(sid, &text));
  EXPECT_EQ(text, "S-1-5-32-544");
  EXPECT_EQ(sid, WellKnownSid(WinBuiltinAdministratorsSid));
}

TEST_F(SidAliasTest, AliasesNameTheWellKnownSids) {
  struct Row {
    const char* alias;
    const char* sid;
  } const rows[] = {
      {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"}, {"SY", "S-1-5-18"},
      {"WD", "S-1-1-0"},      {"AU", "S-1-5-11"},     {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},
      {"IU", "S-1-5-4"},      {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},      {"AN", "S-1-5-7"},
      {"PU", "S-1-5-32-547"}, {"SU", "S-1-5-6"},      {"NU", "S-1-5-2"},      {"ME", "S-1-16-8192"},
  };
  for (auto const& row : rows) {
    Sid sid;
    ASSERT_TRUE(ConvertStringSidToSid(row.alias, &sid)) << row.alias;
    EXPECT_EQ(SidToString(sid), row.sid) << row.alias;
    EXPECT_EQ(SddlAliasForSid(sid), row.alias);
  }
  // LA is this machine's Administrator account: the machine SID plus 500.
  Sid admin;
  ASSERT_TRUE(ConvertStringSidToSid("LA", &admin));
  ASSERT_EQ(admin.SubAuthority.size(), 5u);
  EXPECT_EQ(admin.SubAuthority[0], 21u);
  EXPECT_EQ(admin.SubAuthority[4], 500u);
}

TEST(SidTest, MalformedTextIsRefusedWithInvalidSid) {
  // Two letters that are no alias, and text the string form refuses.
  for (const char* text : {"", "XX", "S-1-5-", "S-2-5-18", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    Sid sid;
    SetLastError(kSentinel);
    EXPECT_FALSE(ConvertStringSidToSid(text, &sid)) << '"' << text << '"';
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID) << text;
  }
}

TEST(SidTest, WellKnownSidsAndEquality) {
  Sid admins, parsed;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, &admins));
  ASSERT_TRUE(ConvertStringSidToSid("BA", &parsed));
  EXPECT_TRUE(EqualSid(admins, parsed));
  EXPECT_TRUE(IsWellKnownSid(parsed, WinBuiltinAdministratorsSid));
  EXPECT_FALSE(IsWellKnownSid(parsed, WinBuiltinUsersSid));

  Sid allocated;
  ASSERT_TRUE(AllocateAndInitializeSid(SECURITY_NT_AUTHORITY, 1, 18, 0, 0, 0, 0, 0, 0, 0, &allocated));
  EXPECT_EQ(SidToString(allocated), "S-1-5-18");

  // Account SIDs need the domain.
  Sid account;
  SetLastError(kSentinel);
  EXPECT_FALSE(CreateWellKnownSid(WinAccountAdministratorSid, nullptr, &account));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  Sid domain;
  ASSERT_TRUE(ConvertStringSidToSid("S-1-5-21-1-2-3", &domain));
  ASSERT_TRUE(CreateWellKnownSid(WinAccountGuestSid, &domain, &account));
  EXPECT_EQ(SidToString(account), "S-1-5-21-1-2-3-501");

  Sid invalid = admins;
  invalid.Revision = 2;
  EXPECT_FALSE(IsValidSid(invalid));
  SetLastError(kSentinel);
  EXPECT_FALSE(EqualSid(invalid, admins));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
}

}  // namespace
}  // namespace win
