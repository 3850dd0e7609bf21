// Access checks as Windows makes them: rows of descriptor, client and desired access.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/core/WinError.h"
#include "Platform/security/AccessCheck.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/SecurityInternal.h"
#include "tools/testsupport/TestSupport.h"

namespace win {
namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;
constexpr unsigned kAdminUid = 1;         // made a sudo member for these tests
constexpr unsigned kStandardUid = 65534;  // nobody
// An event-like object: read = query state, write = modify state, all = every right.
constexpr GENERIC_MAPPING kMapping = {0x20001, 0x20002, 0x100000, 0x1F0003};

enum class Client { System, Administrator, ElevatedAdministrator, Standard };

class AccessCheckTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    security_detail::SetSudoMembersForTest(std::vector<unsigned>{kAdminUid});
  }
  void TearDown() override {
    RevertToSelf();
    security_detail::SetSudoMembersForTest(std::nullopt);
    MachineTest::TearDown();
  }

  // An impersonation token for the client, opened for query.
  HANDLE TokenFor(Client client) {
    unsigned const uid = client == Client::System ? 0 : client == Client::Standard ? kStandardUid : kAdminUid;
    EXPECT_TRUE(ImpersonateHostUser(uid));
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenThreadToken(reinterpret_cast<HANDLE>(-2), TOKEN_QUERY, false, &token));
    RevertToSelf();
    if (client == Client::ElevatedAdministrator) {
      TOKEN_LINKED_TOKEN linked;
      EXPECT_TRUE(GetTokenInformation(token, TokenLinkedToken, &linked));
      CloseTokenHandle(token);
      token = linked.LinkedToken;
    }
    handles_.push_back(token);
    return token;
  }

  static std::vector<BYTE> Descriptor(std::string_view sddl) {
    std::vector<BYTE> sd;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(sddl, SDDL_REVISION_1, &sd)) << sddl;
    return sd;
  }

  ~AccessCheckTest() override {
    for (HANDLE h : handles_) CloseTokenHandle(h);
  }

  std::vector<HANDLE> handles_;
};

std::string Owned(std::string_view rest) { return "O:BAG:SY" + std::string(rest); }

TEST_F(AccessCheckTest, DecidesAsWindowsDoes) {
  struct Row {
    const char* what;
    std::string sddl;
    Client client;
    ACCESS_MASK desired;
    bool allowed;
    ACCESS_MASK granted;
  };
  std::string const nobody = SidToString(SidOfHostUser(kStandardUid));
  std::vector<Row> const rows = {
      {"administrators only: LocalSystem", Owned("D:(A;OICI;GA;;;BA)"), Client::System, 0x1F0003, true, 0x1F0003},
      {"administrators only: elevated administrator", Owned("D:(A;OICI;GA;;;BA)"), Client::ElevatedAdministrator,
       0x100000, true, 0x100000},
      {"administrators only: filtered administrator", Owned("D:(A;OICI;GA;;;BA)"), Client::Administrator, 0x100000,
       false, 0},
      {"administrators only: standard user", Owned("D:(A;OICI;GA;;;BA)"), Client::Standard, 0x100000, false, 0},
      {"deny before allow", Owned("D:(D;;GA;;;WD)(A;;GA;;;BA)"), Client::System, 0x20001, false, 0},
      {"stored order wins over canonical order", Owned("D:(A;;GA;;;BA)(D;;GA;;;WD)"), Client::System, 0x20001, true,
       0x20001},
      {"partial deny", Owned("D:(D;;0x2;;;WD)(A;;GA;;;WD)"), Client::Standard, 0x20003, false, 0},
      {"rest of partial deny", Owned("D:(D;;0x2;;;WD)(A;;GA;;;WD)"), Client::Standard, 0x20001, true, 0x20001},
      {"deny-only group meets deny entries", Owned("D:(D;;GA;;;BA)(A;;GA;;;WD)"), Client::Administrator, 0x20001,
       false, 0},
      {"generic read granted by name", Owned("D:(A;;GR;;;WD)"), Client::Standard, 0x20001, true, 0x20001},
      {"generic read is not write", Owned("D:(A;;GR;;;WD)"), Client::Standard, 0x20002, false, 0},
      {"allows add up", Owned("D:(A;;0x1;;;WD)(A;;0x20002;;;BU)"), Client::Standard, 0x20003, true, 0x20003},
      {"inherit-only entries do not apply", Owned("D:(A;IO;GA;;;WD)"), Client::Standard, 0x1, false, 0},
      {"empty DACL grants nothing", Owned("D:"), Client::System, 0x1, false, 0},
      {"NULL DACL grants everything", Owned("D:NO_ACCESS_CONTROL"), Client::Standard, 0x1F0003, true, 0x1F0003},
      {"no DACL grants everything", Owned(""), Client::Standard, DELETE, true, DELETE},
      {"owner may read and change the DACL", "O:" + nobody + "G:SYD:(D;;GA;;;WD)", Client::Standard,
       READ_CONTROL | WRITE_DAC, true, READ_CONTROL | WRITE_DAC},
      {"owner gets nothing more", "O:" + nobody + "G:SYD:", Client::Standard, DELETE, false, 0},
      {"OWNER RIGHTS replaces the owner's implicit rights", "O:" + nobody + "G:SYD:(A;;RC;;;OW)", Client::Standard,
       WRITE_DAC, false, 0},
      {"OWNER RIGHTS grants the owner", "O:" + nobody + "G:SYD:(A;;RC;;;OW)", Client::Standard, READ_CONTROL, true,
       READ_CONTROL},
      {"maximum allowed", Owned("D:(A;;0x20001;;;WD)(A;;GA;;;BA)"), Client::Standard, MAXIMUM_ALLOWED, true,
       0x20001},
      {"maximum allowed for an administrator", Owned("D:(A;;0x20001;;;WD)(A;;GA;;;BA)"), Client::System,
       MAXIMUM_ALLOWED, true, 0x1F0003},
      {"maximum allowed with nothing granted", Owned("D:(A;;GA;;;BA)"), Client::Standard, MAXIMUM_ALLOWED, false, 0},
      {"maximum allowed plus a right not granted", Owned("D:(A;;0x1;;;WD)"), Client::Standard,
       MAXIMUM_ALLOWED | 0x2, false, 0},
      {"nothing asked is refused", Owned("D:(A;;GA;;;WD)"), Client::Standard, 0, false, 0},
      {"object entries without a type act as plain ones",
       Owned("D:(OA;;0x1;;;WD)(OA;;0x2;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)"), Client::Standard, 0x1, true, 0x1},
      {"object entries with a type are passed over",
       Owned("D:(OA;;0x2;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)"), Client::Standard, 0x2, false, 0},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    auto sd = Descriptor(row.sddl);
    HANDLE token = TokenFor(row.client);
    ACCESS_MASK granted = kSentinel;
    bool status = !row.allowed;
    SetLastError(kSentinel);
    ASSERT_TRUE(AccessCheck(sd, token, row.desired, kMapping, &granted, &status));
    EXPECT_EQ(status, row.allowed);
    EXPECT_EQ(granted, row.granted);
    EXPECT_EQ(GetLastError(), row.allowed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
  }
}

TEST_F(AccessCheckTest, RefusesWhatWindowsRefuses) {
  auto const sd = Descriptor(Owned("D:(A;;GA;;;WD)"));
  HANDLE token = TokenFor(Client::Standard);
  ACCESS_MASK granted = 0;
  bool status = false;

  SetLastError(kSentinel);
  EXPECT_FALSE(AccessCheck(sd, token, GENERIC_READ, kMapping, &granted, &status));
  EXPECT_EQ(GetLastError(), ERROR_GENERIC_NOT_MAPPED);

  SetLastError(kSentinel);
  EXPECT_FALSE(AccessCheck(Descriptor("D:(A;;GA;;;WD)"), token, 0x1, kMapping, &granted, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);

  std::vector<BYTE> damaged = sd;
  damaged.resize(damaged.size() - 3);
  SetLastError(kSentinel);
  EXPECT_FALSE(AccessCheck(damaged, token, 0x1, kMapping, &granted, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);

  HANDLE primary = nullptr;
  ASSERT_TRUE(OpenProcessToken(reinterpret_cast<HANDLE>(-1), TOKEN_QUERY, &primary));
  SetLastError(kSentinel);
  EXPECT_FALSE(AccessCheck(sd, primary, 0x1, kMapping, &granted, &status));
  EXPECT_EQ(GetLastError(), ERROR_NO_IMPERSONATION_TOKEN);
  CloseTokenHandle(primary);

  // ACCESS_SYSTEM_SECURITY needs SeSecurityPrivilege enabled.
  SetLastError(kSentinel);
  ASSERT_TRUE(AccessCheck(sd, TokenFor(Client::System), ACCESS_SYSTEM_SECURITY, kMapping, &granted, &status));
  EXPECT_FALSE(status);
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
}

TEST_F(AccessCheckTest, CurrentThreadCheckFollowsImpersonation) {
  auto const sd = Descriptor("D:(A;OICI;GA;;;BA)");
  ACCESS_MASK granted = 0;
  EXPECT_EQ(AccessCheckForCurrentThread(sd, GENERIC_ALL, kMapping, &granted), ERROR_SUCCESS);
  EXPECT_EQ(granted, 0x1F0003u);

  ASSERT_TRUE(ImpersonateHostUser(kStandardUid));
  EXPECT_EQ(AccessCheckForCurrentThread(sd, GENERIC_READ, kMapping, &granted), ERROR_ACCESS_DENIED);
  EXPECT_EQ(granted, 0u);
  EXPECT_EQ(AccessCheckForCurrentThread({}, GENERIC_ALL, kMapping), ERROR_SUCCESS);
  // An identification-level token can be looked at but not acted with.
  ASSERT_TRUE(ImpersonateHostUser(0, SecurityIdentification));
  EXPECT_EQ(AccessCheckForCurrentThread(sd, GENERIC_READ, kMapping), ERROR_BAD_IMPERSONATION_LEVEL);
  ASSERT_TRUE(RevertToSelf());
  EXPECT_EQ(AccessCheckForCurrentThread(sd, GENERIC_READ, kMapping), ERROR_SUCCESS);

  std::vector<BYTE> damaged = sd;
  damaged[22] = 0xFF;  // ACL size beyond the buffer
  SetLastError(kSentinel);
  EXPECT_EQ(AccessCheckForCurrentThread(damaged, GENERIC_READ, kMapping), ERROR_INVALID_ACL);
  EXPECT_EQ(GetLastError(), kSentinel);
}

TEST_F(AccessCheckTest, HostUserCheckUsesTheTokenALogonGives) {
  // Administrators may write, but are refused the first write bit: an administrator's filtered
  // token is refused it (deny-only still denies) and gets nothing from the allow.
  auto const sd = Descriptor("D:(A;;GA;;;SY)(D;;0x2;;;BA)(A;;GR;;;IU)(A;;GW;;;BA)");
  struct Row {
    unsigned uid;
    ACCESS_MASK desired;
    DWORD verdict;
    ACCESS_MASK granted;
  } const rows[] = {
      {0, GENERIC_ALL, ERROR_SUCCESS, 0x1F0003},
      {0, MAXIMUM_ALLOWED, ERROR_SUCCESS, 0x1F0003},
      {kAdminUid, GENERIC_READ, ERROR_SUCCESS, 0x20001},
      {kAdminUid, 0x2, ERROR_ACCESS_DENIED, 0},
      {kAdminUid, MAXIMUM_ALLOWED, ERROR_SUCCESS, 0x20001},
      {kStandardUid, GENERIC_READ, ERROR_SUCCESS, 0x20001},
      {kStandardUid, GENERIC_WRITE, ERROR_ACCESS_DENIED, 0},
  };
  ASSERT_TRUE(ImpersonateHostUser(kStandardUid));
  for (auto const& r : rows) {
    ACCESS_MASK granted = 0xFFFF;
    SetLastError(kSentinel);
    EXPECT_EQ(AccessCheckForHostUser(r.uid, sd, r.desired, kMapping, &granted), r.verdict) << r.uid << " " << r.desired;
    EXPECT_EQ(granted, r.granted) << r.uid << " " << r.desired;
    EXPECT_EQ(GetLastError(), kSentinel);
  }
  // The caller's own identity is untouched: it is still the standard user.
  EXPECT_EQ(AccessCheckForCurrentThread(sd, GENERIC_WRITE, kMapping), ERROR_ACCESS_DENIED);
  std::vector<BYTE> damaged = sd;
  damaged[22] = 0xFF;
  EXPECT_EQ(AccessCheckForHostUser(0, damaged, GENERIC_READ, kMapping), ERROR_INVALID_ACL);
}

TEST_F(AccessCheckTest, NewObjectsGetOwnerAndInheritedEntries) {
  std::vector<BYTE> created;
  // No descriptors: the creator's defaults.
  ASSERT_TRUE(CreatePrivateObjectSecurity({}, {}, &created, false, nullptr, kMapping));
  std::string text;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(created, SDDL_REVISION_1, 0xF, &text));
  EXPECT_EQ(text, "O:BAG:SYD:(A;;0x1f0003;;;SY)(A;;0x120001;;;BA)");

  // A creator DACL is kept, its generic rights mapped; owner and group come from the creator.
  ASSERT_TRUE(CreatePrivateObjectSecurity({}, Descriptor("D:(A;OICI;GA;;;BA)"), &created, false, nullptr, kMapping));
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(created, SDDL_REVISION_1, 0xF, &text));
  EXPECT_EQ(text, "O:BAG:SYD:(A;OICI;0x1f0003;;;BA)");

  // Inheritance from a container to a container and to an object.
  auto const parent = Descriptor("O:BAG:SYD:(A;OICI;GA;;;CO)(A;CI;GR;;;BU)(A;OI;0x1;;;WD)(A;;GA;;;AU)(A;CINP;0x2;;;IU)");
  ASSERT_TRUE(CreatePrivateObjectSecurity(parent, {}, &created, true, nullptr, kMapping));
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(created, SDDL_REVISION_1, 0x4, &text));
  EXPECT_EQ(text,
            "D:(A;ID;0x1f0003;;;BA)(A;OICIIOID;GA;;;CO)(A;ID;CCRC;;;BU)(A;CIIOID;GR;;;BU)(A;OIIOID;CC;;;WD)"
            "(A;ID;DC;;;IU)");
  ASSERT_TRUE(CreatePrivateObjectSecurity(parent, {}, &created, false, nullptr, kMapping));
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(created, SDDL_REVISION_1, 0x4, &text));
  EXPECT_EQ(text, "D:(A;ID;0x1f0003;;;BA)(A;ID;CC;;;WD)");

  // Nobody can hand a new object to an owner it may not assign.
  ASSERT_TRUE(ImpersonateHostUser(kStandardUid));
  SetLastError(kSentinel);
  EXPECT_FALSE(CreatePrivateObjectSecurity({}, Descriptor("O:BA"), &created, false, nullptr, kMapping));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_OWNER);
}

}  // namespace
}  // namespace win
