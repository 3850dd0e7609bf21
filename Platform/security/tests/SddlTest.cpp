// SDDL text both ways: exact binary layouts, round trips, normal forms and refusals.
#include <gtest/gtest.h>

#include "Platform/core/WinError.h"
#include "Platform/security/SecurityDescriptor.h"

namespace win {
namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;
constexpr SECURITY_INFORMATION kAll = 0xF;

std::vector<BYTE> FromText(std::string_view text) {
  std::vector<BYTE> bytes;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptor(text, SDDL_REVISION_1, &bytes)) << text;
  return bytes;
}

std::string ToText(const std::vector<BYTE>& bytes, SECURITY_INFORMATION info = kAll) {
  std::string text;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptor(bytes, SDDL_REVISION_1, info, &text));
  return text;
}

TEST(SddlTest, KnownDescriptorsHaveWindowsLayout) {
  struct Row {
    const char* text;
    std::vector<BYTE> bytes;
  } const rows[] = {
      {"D:(A;OICI;GA;;;BA)",
       {0x01, 0x00, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0,
        0x02, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x03, 0x18, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01, 0x02, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0}},
      {"O:BAG:SYD:(D;;GA;;;AN)(A;;GR;;;WD)S:(AU;SAFA;GA;;;WD)",
       {0x01, 0x00, 0x14, 0x80, 0x60, 0, 0, 0, 0x70, 0, 0, 0, 0x14, 0, 0, 0, 0x30, 0, 0, 0,
        // SACL
        0x02, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x02, 0xc0, 0x14, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
        // DACL
        0x02, 0x00, 0x30, 0x00, 0x02, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01, 0x01, 0, 0, 0, 0, 0, 5, 0x07, 0, 0, 0,
        0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
        // owner, group
        0x01, 0x02, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
        0x01, 0x01, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0}},
      {"O:SY", {0x01, 0x00, 0x00, 0x80, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                0x01, 0x01, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0}},
      {"D:NO_ACCESS_CONTROL", {0x01, 0x00, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"D:", {0x01, 0x00, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0,
              0x02, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"", {0x01, 0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FromText(row.text), row.bytes);
    EXPECT_EQ(ToText(row.bytes), row.text);
  }
}

TEST(SddlTest, TextRoundTrips) {
  for (const char* text : {
           "D:P(A;;FA;;;SY)",
           "D:PAI(A;OICIID;FA;;;SY)(A;OICIIO;GA;;;CO)",
           "D:AR(A;CINP;KR;;;BU)",
           "D:(A;;0x1200a9;;;BU)",
           "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)",
           "O:S-1-5-21-1-2-3-1000G:S-1-5-21-1-2-3-513D:(A;;GA;;;S-1-5-21-1-2-3-1000)",
           "D:(OA;CI;CR;bf967aba-0de6-11d0-a285-00aa003049e2;4828cc14-1437-45bc-9b07-ad6f015e5f28;AU)(OD;;WP;;;WD)",
           "S:(ML;;NW;;;LW)",
           "S:PAI(AU;OICISA;FA;;;WD)(AL;FA;GA;;;BA)",
           "D:(A;;;;;WD)",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ToText(FromText(text)), text);
  }
  // Object entries make the ACL revision 4.
  auto bytes = FromText("D:(OA;;CR;bf967aba-0de6-11d0-a285-00aa003049e2;;AU)");
  EXPECT_EQ(bytes[20], ACL_REVISION_DS);
  // Data1..Data3 of the GUID are stored little-endian.
  EXPECT_EQ(bytes[20 + 8 + 12], 0xba);
  EXPECT_EQ(bytes[20 + 8 + 12 + 3], 0xbf);
}

TEST(SddlTest, WritesTheNormalForm) {
  struct Row {
    const char* in;
    const char* out;
  } const rows[] = {
      {"D:(A;;0x10000000;;;S-1-5-32-544)", "D:(A;;GA;;;BA)"},
      {"D:(A;;KX;;;BU)", "D:(A;;KR;;;BU)"},
      {"D:(A;;0x1F01FF;;;SY)", "D:(A;;FA;;;SY)"},
      {"D:(A;;983103;;;SY)", "D:(A;;KA;;;SY)"},
      {"D:(A;;RCSD;;;SY)", "D:(A;;SDRC;;;SY)"},
      {"D:(A;CIOI;GA;;;BA)", "D:(A;OICI;GA;;;BA)"},
      {"S:(AU;FASA;GA;;;WD)D:(A;;GA;;;WD)G:SYO:BA", "O:BAG:SYD:(A;;GA;;;WD)S:(AU;SAFA;GA;;;WD)"},
      {" D:( A ; OICI ; GA ; ; ; BA ) ", "D:(A;OICI;GA;;;BA)"},
      {"D:AIP(A;;GA;;;WD)", "D:PAI(A;;GA;;;WD)"},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(ToText(FromText(row.in)), row.out);
  }
}

TEST(SddlTest, RefusesMalformedText) {
  struct Row {
    const char* text;
    DWORD error;
  } const rows[] = {
      {"X:(A;;GA;;;WD)", ERROR_INVALID_PARAMETER},
      {"D(A;;GA;;;WD)", ERROR_INVALID_PARAMETER},
      {"O:BAO:SY", ERROR_INVALID_PARAMETER},
      {"O:XX", ERROR_INVALID_SID},
      {"G:S-1-", ERROR_INVALID_SID},
      {"O:", ERROR_INVALID_SID},
      {"D:(A;;GA;;;WD", ERROR_INVALID_ACL},
      {"D:(Q;;GA;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;ROB;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;GA;;;XX)", ERROR_INVALID_ACL},
      {"D:(A;;GA;;;Everyone)", ERROR_INVALID_ACL},
      {"D:(A;ZZ;GA;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;GA;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;GA;;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;0x100000000;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;GA;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)", ERROR_INVALID_ACL},
      {"D:(OA;;GA;bf967aba-0de6-11d0-a285;;WD)", ERROR_INVALID_ACL},
      {"D:Q(A;;GA;;;WD)", ERROR_INVALID_ACL},
      {"D:(A;;GA;;;WD)x", ERROR_INVALID_ACL},
      {"D:NO_ACCESS_CONTROL(A;;GA;;;WD)", ERROR_INVALID_ACL},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<BYTE> bytes;
    SetLastError(kSentinel);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptor(row.text, SDDL_REVISION_1, &bytes));
    EXPECT_EQ(GetLastError(), row.error);
  }
  std::vector<BYTE> bytes;
  SetLastError(kSentinel);
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;;GA;;;WD)", 2, &bytes));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
}

TEST(SddlTest, WritesOnlyTheRequestedParts) {
  auto bytes = FromText("O:BAG:SYD:(A;;GA;;;WD)S:(AU;FA;GA;;;WD)");
  EXPECT_EQ(ToText(bytes, 0x4), "D:(A;;GA;;;WD)");
  EXPECT_EQ(ToText(bytes, 0x1 | 0x2), "O:BAG:SY");
  EXPECT_EQ(ToText(bytes, 0x8), "S:(AU;FA;GA;;;WD)");
  EXPECT_EQ(ToText(bytes, 0), "");
}

}  // namespace
}  // namespace win
