// Self-relative descriptors as bytes: reading and rewriting them byte for byte, refusing damaged
// ones with the fault found, and moving the parts a SECURITY_INFORMATION names.
#include <gtest/gtest.h>

#include <functional>

#include "Platform/security/bytes/DescriptorBytes.h"
#include "Platform/security/bytes/tests/StoredDescriptors.h"

namespace win {
namespace {

using secbytes::Fault;
using testdata::kServiceDescriptor;

Sid S(const char* text) { return *SidFromString(text); }

SecurityDescriptor Read(const std::vector<BYTE>& bytes) {
  SecurityDescriptor sd;
  EXPECT_EQ(secbytes::ReadSelfRelative(bytes, &sd), Fault::None);
  return sd;
}

TEST(DescriptorBytesTest, ReadsAndRewritesAServiceDescriptorByteForByte) {
  // Bytes after the last part are not part of the descriptor.
  std::vector<BYTE> withTail = kServiceDescriptor;
  withTail.insert(withTail.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  SecurityDescriptor sd;
  std::size_t end = 0;
  ASSERT_EQ(secbytes::ReadSelfRelative(withTail, &sd, &end), Fault::None);
  EXPECT_EQ(end, kServiceDescriptor.size());
  EXPECT_EQ(sd.Control, SE_DACL_PRESENT | SE_SACL_PRESENT);
  ASSERT_TRUE(sd.Owner && sd.Group && sd.Dacl && sd.Sacl);
  EXPECT_EQ(*sd.Owner, S("S-1-5-18"));
  EXPECT_EQ(*sd.Group, S("S-1-5-18"));
  ASSERT_EQ(sd.Dacl->Aces.size(), 4u);
  EXPECT_EQ(sd.Dacl->Aces[1].Mask, 0xF01FFu);
  EXPECT_EQ(sd.Dacl->Aces[1].Trustee, S("S-1-5-32-544"));
  ASSERT_EQ(sd.Sacl->Aces.size(), 1u);
  EXPECT_EQ(sd.Sacl->Aces[0].AceType, SYSTEM_AUDIT_ACE_TYPE);
  EXPECT_EQ(sd.Sacl->Aces[0].AceFlags, FAILED_ACCESS_ACE_FLAG);
  EXPECT_EQ(sd.Sacl->Aces[0].Trustee, S("S-1-1-0"));

  EXPECT_EQ(secbytes::WriteSelfRelative(sd), kServiceDescriptor);
}

TEST(DescriptorBytesTest, KeepsUnknownEntriesAndFreeAclRoomAsTheyAre) {
  SecurityDescriptor sd = Read(testdata::kUnknownEntriesDescriptor);
  ASSERT_TRUE(sd.Dacl);
  ASSERT_EQ(sd.Dacl->Aces.size(), 2u);
  EXPECT_EQ(sd.Dacl->Aces[0].RawBody.size(), 16u);
  EXPECT_EQ(sd.Dacl->Aces[1].AceType, 0x42);
  EXPECT_EQ(sd.Dacl->Aces[1].AceFlags, 0x13);
  EXPECT_EQ(sd.Dacl->Aces[1].RawBody.size(), 8u);
  EXPECT_EQ(sd.Dacl->AclSize, 0x30u);
  EXPECT_EQ(sd.Dacl->BytesInUse(), 0x28u);
  EXPECT_EQ(secbytes::WriteSelfRelative(sd), testdata::kUnknownEntriesDescriptor);
}

TEST(DescriptorBytesTest, DamagedDescriptorsAreRefusedWithWhatIsWrong) {
  // Owner-only descriptor: header + SID S-1-5-18 at 0x14.
  std::vector<BYTE> const ownerOnly = {0x01, 0x00, 0x00, 0x80, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0x01, 0x01, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0};
  // "D:(A;;GA;;;WD)": DACL at 0x14 of 0x1C bytes.
  std::vector<BYTE> const withDacl = {0x01, 0x00, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0,
                                      0x02, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00,
                                      0x00, 0x00, 0x00, 0x10, 0x01, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(*Read(ownerOnly).Owner, S("S-1-5-18"));
  EXPECT_EQ(Read(withDacl).Dacl->Aces.size(), 1u);

  struct Row {
    const char* what;
    std::vector<BYTE> bytes;
    Fault fault;
  };
  auto patch = [](std::vector<BYTE> b, std::size_t at, std::vector<BYTE> with) {
    for (std::size_t i = 0; i < with.size(); ++i) b[at + i] = with[i];
    return b;
  };
  std::vector<Row> const rows = {
      {"empty", {}, Fault::Descriptor},
      {"short header", std::vector<BYTE>(ownerOnly.begin(), ownerOnly.begin() + 19), Fault::Descriptor},
      {"revision 2", patch(ownerOnly, 0, {2}), Fault::Revision},
      {"not self-relative", patch(ownerOnly, 3, {0x00}), Fault::Descriptor},
      {"owner past the end", patch(ownerOnly, 4, {0x40}), Fault::Descriptor},
      {"owner inside the header", patch(ownerOnly, 4, {0x04}), Fault::Descriptor},
      {"owner offset huge", patch(ownerOnly, 4, {0xFF, 0xFF, 0xFF, 0xFF}), Fault::Descriptor},
      {"group past the end", patch(ownerOnly, 8, {0x20}), Fault::Descriptor},
      {"truncated owner", std::vector<BYTE>(ownerOnly.begin(), ownerOnly.end() - 1), Fault::Sid},
      {"owner with 16 sub-authorities", patch(ownerOnly, 21, {16}), Fault::Sid},
      {"owner revision 0", patch(ownerOnly, 20, {0}), Fault::Sid},
      {"ACL larger than the buffer", patch(withDacl, 22, {0x20}), Fault::Acl},
      {"ACL size below its header", patch(withDacl, 22, {0x04}), Fault::Acl},
      {"ACL size not a multiple of 4", patch(withDacl, 22, {0x1a}), Fault::Acl},
      {"ACL revision 1", patch(withDacl, 20, {1}), Fault::Acl},
      {"ACE count beyond the entries", patch(withDacl, 24, {2}), Fault::Acl},
      {"ACE count 65535", patch(withDacl, 24, {0xFF, 0xFF}), Fault::Acl},
      {"ACE size 0", patch(withDacl, 30, {0x00}), Fault::Acl},
      {"ACE size not a multiple of 4", patch(withDacl, 30, {0x13}), Fault::Acl},
      {"ACE larger than its ACL", patch(withDacl, 30, {0x18}), Fault::Acl},
      {"ACE SID beyond the ACE", patch(withDacl, 37, {2}), Fault::Acl},
      {"ACE too small for mask and SID", patch(patch(withDacl, 30, {0x08}), 22, {0x10}), Fault::Acl},
      {"DACL offset past the end", patch(withDacl, 16, {0x30}), Fault::Descriptor},
  };
  SecurityDescriptor const untouched = Read(ownerOnly);
  for (auto const& row : rows) {
    SecurityDescriptor sd = untouched;
    std::size_t end = 77;
    EXPECT_EQ(secbytes::ReadSelfRelative(row.bytes, &sd, &end), row.fault) << row.what;
    EXPECT_EQ(sd, untouched) << row.what;
    EXPECT_EQ(end, 77u) << row.what;
  }
  // Without SE_DACL_PRESENT the DACL offset is not looked at.
  SecurityDescriptor sd;
  EXPECT_EQ(secbytes::ReadSelfRelative(patch(patch(withDacl, 2, {0x00}), 16, {0xF0}), &sd), Fault::None);
  EXPECT_FALSE(sd.Dacl);
}

TEST(DescriptorBytesTest, CopiesOnlyTheNamedPartsWithTheirControlBits) {
  // The source: the service's descriptor, its owner defaulted, its DACL protected and its SACL
  // auto-inherited.
  SecurityDescriptor from = Read(kServiceDescriptor);
  from.Control |= SE_OWNER_DEFAULTED | SE_DACL_PROTECTED | SE_SACL_AUTO_INHERITED;
  // The target: other owner and group, a NULL DACL, no SACL.
  SecurityDescriptor to;
  to.Owner = S("S-1-5-32-544");
  to.Group = S("S-1-5-32-545");
  to.Control = SE_DACL_PRESENT | SE_GROUP_DEFAULTED | SE_DACL_AUTO_INHERITED;

  struct Row {
    const char* what;
    SECURITY_INFORMATION info;
    bool fromEmpty;  // copy from a descriptor that has no part at all
    std::function<void(SecurityDescriptor&)> expect;  // how `to` changes
  };
  Row const rows[] = {
      {"nothing", 0, false, [](SecurityDescriptor&) {}},
      {"owner", OWNER_SECURITY_INFORMATION, false,
       [&](SecurityDescriptor& sd) {
         sd.Owner = S("S-1-5-18");
         sd.Control |= SE_OWNER_DEFAULTED;
       }},
      {"group", GROUP_SECURITY_INFORMATION, false,
       [&](SecurityDescriptor& sd) {
         sd.Group = S("S-1-5-18");
         sd.Control &= ~SE_GROUP_DEFAULTED;
       }},
      {"DACL", DACL_SECURITY_INFORMATION, false,
       [&](SecurityDescriptor& sd) {
         sd.Dacl = from.Dacl;
         sd.Control = SE_DACL_PRESENT | SE_GROUP_DEFAULTED | SE_DACL_PROTECTED;
       }},
      {"SACL", SACL_SECURITY_INFORMATION, false,
       [&](SecurityDescriptor& sd) {
         sd.Sacl = from.Sacl;
         sd.Control |= SE_SACL_PRESENT | SE_SACL_AUTO_INHERITED;
       }},
      {"everything", 0xF, false, [&](SecurityDescriptor& sd) { sd = from; }},
      {"DACL from a descriptor without one", DACL_SECURITY_INFORMATION, true,
       [&](SecurityDescriptor& sd) { sd.Control = SE_GROUP_DEFAULTED; }},
      {"owner from a descriptor without one", OWNER_SECURITY_INFORMATION, true,
       [&](SecurityDescriptor& sd) { sd.Owner.reset(); }},
  };
  for (auto const& row : rows) {
    SecurityDescriptor got = to, expected = to;
    secbytes::CopyDescriptorParts(row.fromEmpty ? SecurityDescriptor{} : from, row.info, &got);
    row.expect(expected);
    EXPECT_EQ(got, expected) << row.what;
    // What is copied is written as it reads back.
    EXPECT_EQ(Read(secbytes::WriteSelfRelative(got)), got) << row.what;
  }
}

}  // namespace
}  // namespace win
