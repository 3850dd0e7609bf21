// The Windows calls on descriptors: both forms, their error numbers, and the ACL calls.
#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/bytes/tests/StoredDescriptors.h"

namespace win {
namespace {

using testdata::kServiceDescriptor;
using testdata::kUnknownEntriesDescriptor;

constexpr DWORD kSentinel = 0xDEADBEEF;

TEST(SecurityDescriptorTest, ReadsAndRewritesAServiceDescriptorByteForByte) {
  SecurityDescriptor sd;
  ASSERT_TRUE(MakeAbsoluteSD(kServiceDescriptor, &sd));
  EXPECT_EQ(sd.Control, SE_DACL_PRESENT | SE_SACL_PRESENT);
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
  std::vector<BYTE> const& bytes = kUnknownEntriesDescriptor;
  SecurityDescriptor sd;
  ASSERT_TRUE(MakeAbsoluteSD(bytes, &sd));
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

TEST(SecurityDescriptorTest, DamagedDescriptorsAreRefusedWithWindowsErrors) {
  // One damage of each kind the reader tells apart; the byte library's tests cover the rest.
  auto damaged = [](std::size_t at, BYTE value) {
    std::vector<BYTE> b = kServiceDescriptor;
    b[at] = value;
    return b;
  };
  struct Row {
    const char* what;
    std::vector<BYTE> bytes;
    DWORD error;
  };
  std::vector<Row> const rows = {
      {"short header", std::vector<BYTE>(kServiceDescriptor.begin(), kServiceDescriptor.begin() + 19),
       ERROR_INVALID_SECURITY_DESCR},
      {"revision 2", damaged(0, 2), ERROR_UNKNOWN_REVISION},
      {"owner revision 0", damaged(0x8c, 0), ERROR_INVALID_SID},
      {"DACL revision 1", damaged(0x30, 1), ERROR_INVALID_ACL},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.what);
    SecurityDescriptor sd;
    SetLastError(kSentinel);
    EXPECT_FALSE(MakeAbsoluteSD(row.bytes, &sd));
    EXPECT_EQ(GetLastError(), row.error);
    SetLastError(kSentinel);
    EXPECT_FALSE(IsValidSecurityDescriptor(row.bytes));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
    EXPECT_EQ(GetSecurityDescriptorLength(row.bytes), 0u);
  }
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
