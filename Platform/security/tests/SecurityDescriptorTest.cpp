// The self-relative binary form: layout, round trips, damaged input, and the ACL calls.
#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/security/SecurityDescriptor.h"

namespace win {
namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

// A service's default descriptor: O:SYG:SY, a DACL of four entries and a SACL auditing
// failures by Everyone; SACL, DACL, owner and group follow the header in that order.
const std::vector<BYTE> kServiceDescriptor = {
    0x01, 0x00, 0x14, 0x80, 0x8c, 0x00, 0x00, 0x00, 0x98, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x30, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x80, 0x14, 0x00, 0xff, 0x01, 0x0f, 0x00,
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x5c, 0x00, 0x04, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0xfd, 0x01, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
    0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0xff, 0x01, 0x0f, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x8d, 0x01, 0x02, 0x00,
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x8d, 0x01,
    0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x06, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00,
    0x00, 0x00};

TEST(SecurityDescriptorTest, ReadsAndRewritesAServiceDescriptorByteForByte) {
  SecurityDescriptor sd;
  ASSERT_TRUE(MakeAbsoluteSD(kServiceDescriptor, &sd));
  EXPECT_EQ(sd.Control, SE_DACL_PRESENT | SE_SACL_PRESENT);
  ASSERT_TRUE(sd.Owner && sd.Group && sd.Dacl && sd.Sacl);
  EXPECT_EQ(SidToString(*sd.Owner), "S-1-5-18");
  ASSERT_EQ(sd.Dacl->Aces.size(), 4u);
  EXPECT_EQ(sd.Dacl->Aces[1].Mask, 0xF01FFu);
  EXPECT_EQ(SidToString(sd.Dacl->Aces[1].Trustee), "S-1-5-32-544");
  EXPECT_EQ(sd.Sacl->Aces[0].AceType, SYSTEM_AUDIT_ACE_TYPE);
  EXPECT_EQ(sd.Sacl->Aces[0].AceFlags, FAILED_ACCESS_ACE_FLAG);
  EXPECT_EQ(GetSecurityDescriptorLength(kServiceDescriptor), kServiceDescriptor.size());

  std::vector<BYTE> again;
  ASSERT_TRUE(MakeSelfRelativeSD(sd, &again));
  EXPECT_EQ(again, kServiceDescriptor);

  std::string text;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(kServiceDescriptor, SDDL_REVISION_1, 0xF, &text));
  EXPECT_EQ(text,
            "O:SYG:SYD:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
            "(A;;CCLCSWLOCRRC;;;SU)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)");
  std::vector<BYTE> fromText;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(text, SDDL_REVISION_1, &fromText));
  EXPECT_EQ(fromText, kServiceDescriptor);
}

TEST(SecurityDescriptorTest, KeepsUnknownEntriesAndFreeAclRoomAsTheyAre) {
  // A DACL of 0x30 bytes: a compound entry (type 4, not interpreted), an entry of an unknown
  // type 0x42, and 8 free bytes.
  std::vector<BYTE> const bytes = {
      0x01, 0x00, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0,  // header
      0x02, 0x00, 0x30, 0x00, 0x02, 0x00, 0x00, 0x00,                              // ACL header
      0x04, 0x00, 0x14, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  // compound
      0x42, 0x13, 0x0c, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22,        // unknown
      0, 0, 0, 0, 0, 0, 0, 0};                                                      // free room
  SecurityDescriptor sd;
  ASSERT_TRUE(MakeAbsoluteSD(bytes, &sd));
  ASSERT_EQ(sd.Dacl->Aces.size(), 2u);
  EXPECT_EQ(sd.Dacl->Aces[1].AceType, 0x42);
  EXPECT_EQ(sd.Dacl->Aces[1].RawBody.size(), 8u);
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(*sd.Dacl, &info));
  EXPECT_EQ(info.AceCount, 2u);
  EXPECT_EQ(info.AclBytesInUse, 0x28u);
  EXPECT_EQ(info.AclBytesFree, 8u);
  std::vector<BYTE> again;
  ASSERT_TRUE(MakeSelfRelativeSD(sd, &again));
  EXPECT_EQ(again, bytes);
  // Text cannot carry such entries.
  std::string text;
  SetLastError(kSentinel);
  EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptor(bytes, SDDL_REVISION_1, 0x4, &text));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ACL);
}

TEST(SecurityDescriptorTest, DamagedDescriptorsAreRefused) {
  // Owner-only descriptor: header + SID S-1-5-18 at 0x14.
  std::vector<BYTE> const ownerOnly = {0x01, 0x00, 0x00, 0x80, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0x01, 0x01, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
  // "D:(A;;GA;;;WD)": DACL at 0x14 of 0x1C bytes.
  std::vector<BYTE> const withDacl = {0x01, 0x00, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0,
                                      0x02, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00,
                                      0x00, 0x00, 0x00, 0x10, 0x01, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  SecurityDescriptor sd;
  ASSERT_TRUE(MakeAbsoluteSD(ownerOnly, &sd));
  ASSERT_TRUE(MakeAbsoluteSD(withDacl, &sd));

  struct Row {
    const char* what;
    std::vector<BYTE> bytes;
    DWORD error;
  };
  auto patch = [](std::vector<BYTE> b, std::size_t at, std::vector<BYTE> with) {
    for (std::size_t i = 0; i < with.size(); ++i) b[at + i] = with[i];
    return b;
  };
  std::vector<Row> const rows = {
      {"empty", {}, ERROR_INVALID_SECURITY_DESCR},
      {"short header", std::vector<BYTE>(ownerOnly.begin(), ownerOnly.begin() + 19), ERROR_INVALID_SECURITY_DESCR},
      {"revision 2", patch(ownerOnly, 0, {2}), ERROR_UNKNOWN_REVISION},
      {"not self-relative", patch(ownerOnly, 3, {0x00}), ERROR_INVALID_SECURITY_DESCR},
      {"owner past the end", patch(ownerOnly, 4, {0x40}), ERROR_INVALID_SECURITY_DESCR},
      {"owner inside the header", patch(ownerOnly, 4, {0x04}), ERROR_INVALID_SECURITY_DESCR},
      {"owner offset huge", patch(ownerOnly, 4, {0xFF, 0xFF, 0xFF, 0xFF}), ERROR_INVALID_SECURITY_DESCR},
      {"truncated owner", std::vector<BYTE>(ownerOnly.begin(), ownerOnly.end() - 1), ERROR_INVALID_SID},
      {"owner with 16 sub-authorities", patch(ownerOnly, 21, {16}), ERROR_INVALID_SID},
      {"owner revision 0", patch(ownerOnly, 20, {0}), ERROR_INVALID_SID},
      {"ACL larger than the buffer", patch(withDacl, 22, {0x20}), ERROR_INVALID_ACL},
      {"ACL size below its header", patch(withDacl, 22, {0x04}), ERROR_INVALID_ACL},
      {"ACL revision 1", patch(withDacl, 20, {1}), ERROR_INVALID_ACL},
      {"ACE count beyond the entries", patch(withDacl, 24, {2}), ERROR_INVALID_ACL},
      {"ACE count 65535", patch(withDacl, 24, {0xFF, 0xFF}), ERROR_INVALID_ACL},
      {"ACE size 0", patch(withDacl, 30, {0x00}), ERROR_INVALID_ACL},
      {"ACE size not a multiple of 4", patch(withDacl, 30, {0x13}), ERROR_INVALID_ACL},
      {"ACE larger than its ACL", patch(withDacl, 30, {0x18}), ERROR_INVALID_ACL},
      {"ACE SID beyond the ACE", patch(withDacl, 37, {2}), ERROR_INVALID_ACL},
      {"ACE too small for mask and SID", patch(patch(withDacl, 30, {0x08}), 22, {0x10}), ERROR_INVALID_ACL},
      {"DACL offset past the end", patch(withDacl, 16, {0x30}), ERROR_INVALID_SECURITY_DESCR},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    SetLastError(kSentinel);
    EXPECT_FALSE(MakeAbsoluteSD(row.bytes, &sd));
    EXPECT_EQ(GetLastError(), row.error);
    SetLastError(kSentinel);
    EXPECT_FALSE(IsValidSecurityDescriptor(row.bytes));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
    EXPECT_EQ(GetSecurityDescriptorLength(row.bytes), 0u);
  }
  // Without SE_DACL_PRESENT the DACL offset is not looked at.
  EXPECT_TRUE(MakeAbsoluteSD(patch(patch(withDacl, 2, {0x00}), 16, {0xF0}), &sd));
  EXPECT_FALSE(sd.Dacl);
}

TEST(SecurityDescriptorTest, BuildsDescriptorsWithTheAclCalls) {
  Sid everyone = WellKnownSid(WinWorldSid), admins = WellKnownSid(WinBuiltinAdministratorsSid);
  Acl acl;
  ASSERT_TRUE(InitializeAcl(&acl, 8 + 20 + 24 + 2, ACL_REVISION));  // rounded down to 52
  EXPECT_EQ(acl.AclSize, 52u);
  ASSERT_TRUE(AddAccessDeniedAce(&acl, ACL_REVISION, GENERIC_WRITE, everyone));
  ASSERT_TRUE(AddAccessAllowedAceEx(&acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL, admins));
  SetLastError(kSentinel);
  EXPECT_FALSE(AddAccessAllowedAce(&acl, ACL_REVISION, GENERIC_READ, everyone));
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  SetLastError(kSentinel);
  EXPECT_FALSE(AddAccessAllowedAceEx(&acl, ACL_REVISION, 0x40, GENERIC_READ, everyone));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  SetLastError(kSentinel);
  EXPECT_FALSE(InitializeAcl(&acl, 4, ACL_REVISION));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  Acl audit;
  ASSERT_TRUE(InitializeAcl(&audit, 64, ACL_REVISION));
  ASSERT_TRUE(AddAuditAccessAce(&audit, ACL_REVISION, GENERIC_ALL, everyone, true, true));
  EXPECT_EQ(audit.Aces[0].AceFlags, SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG);

  SecurityDescriptor sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, &admins, false));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, true, &acl, false));
  ASSERT_TRUE(SetSecurityDescriptorSacl(&sd, true, &audit, true));
  ASSERT_TRUE(SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  SetLastError(kSentinel);
  EXPECT_FALSE(SetSecurityDescriptorControl(&sd, SE_DACL_PRESENT, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  std::vector<BYTE> bytes;
  ASSERT_TRUE(MakeSelfRelativeSD(sd, &bytes));
  std::string text;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(bytes, SDDL_REVISION_1, 0xF, &text));
  EXPECT_EQ(text, "O:BAD:P(D;;GW;;;WD)(A;OICI;GA;;;BA)S:(AU;SAFA;GA;;;WD)");

  SecurityDescriptor back;
  ASSERT_TRUE(MakeAbsoluteSD(bytes, &back));
  EXPECT_EQ(back, sd);
  bool present = false, defaulted = false;
  const Acl* sacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorSacl(back, &present, &sacl, &defaulted));
  EXPECT_TRUE(present && defaulted && sacl);

  // A NULL DACL: present, no ACL.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, true, nullptr, false));
  ASSERT_TRUE(MakeSelfRelativeSD(sd, &bytes));
  const Acl* dacl = &acl;
  ASSERT_TRUE(MakeAbsoluteSD(bytes, &back));
  ASSERT_TRUE(GetSecurityDescriptorDacl(back, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(dacl, nullptr);

  ASSERT_TRUE(DeleteAce(&acl, 0));
  const Ace* first = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &first));
  EXPECT_EQ(first->AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_FALSE(GetAce(acl, 1, &first));
}

}  // namespace
}  // namespace win
