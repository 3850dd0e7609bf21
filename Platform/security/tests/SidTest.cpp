// SIDs as Windows gives them: string forms, aliases, the binary layout and well-known SIDs.
#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/security/Sid.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

// The machine-relative aliases need a machine.
class SidAliasTest : public zelvo::test::MachineTest {};

TEST(SidTest, StringFormsRoundTrip) {
  struct Row {
    const char* in;
    const char* out;
  } const rows[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-1-0", "S-1-1-0"},
      {"S-1-5-32-544", "S-1-5-32-544"},
      {"S-1-5-21-1004336348-1177238915-682003330-1001", "S-1-5-21-1004336348-1177238915-682003330-1001"},
      {"s-1-5-18", "S-1-5-18"},
      {"S-1-5", "S-1-5"},
      {"S-1-0x123456789ABC-7", "S-1-0x123456789ABC-7"},
      {"S-1-4294967295-4294967295", "S-1-4294967295-4294967295"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
  };
  for (auto const& row : rows) {
    Sid sid;
    ASSERT_TRUE(ConvertStringSidToSid(row.in, &sid)) << row.in;
    std::string text;
    ASSERT_TRUE(ConvertSidToStringSid(sid, &text));
    EXPECT_EQ(text, row.out);
  }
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
  for (const char* text : {"", "S", "S-", "S-1", "S-2-5-18", "S-1-5-", "S-1-5--1", "S-1-5-4294967296", "X-1-5-18",
                           "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-0x", "S-1--5",
                           "XX"}) {
    Sid sid;
    SetLastError(kSentinel);
    EXPECT_FALSE(ConvertStringSidToSid(text, &sid)) << '"' << text << '"';
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SID) << text;
  }
}

TEST(SidTest, BinaryLayout) {
  Sid sid;
  ASSERT_TRUE(ConvertStringSidToSid("S-1-5-32-544", &sid));
  std::vector<BYTE> const expected = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
  EXPECT_EQ(sid.ToBytes(), expected);
  EXPECT_EQ(GetLengthSid(sid), 16u);

  std::size_t used = 0;
  auto back = Sid::FromBytes(expected, &used);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sid);
  EXPECT_EQ(used, 16u);

  // Short, wrong revision, too many sub-authorities.
  EXPECT_FALSE(Sid::FromBytes(std::span(expected).first(15)));
  EXPECT_FALSE(Sid::FromBytes(std::span(expected).first(7)));
  auto bad = expected;
  bad[0] = 2;
  EXPECT_FALSE(Sid::FromBytes(bad));
  bad = expected;
  bad[1] = 16;
  bad.resize(8 + 64);
  EXPECT_FALSE(Sid::FromBytes(bad));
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
