// SIDs as bytes and as text: the forms Windows writes and reads, and what is refused.
#include <gtest/gtest.h>

#include "Platform/security/bytes/SidBytes.h"

namespace win {
namespace {

TEST(SidBytesTest, StringFormsRoundTrip) {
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
      {"S-1-0x5-18", "S-1-5-18"},  // an authority that fits 32 bits is written in decimal
      {"S-1-4294967295-4294967295", "S-1-4294967295-4294967295"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
  };
  for (auto const& row : rows) {
    auto sid = SidFromString(row.in);
    ASSERT_TRUE(sid) << row.in;
    EXPECT_EQ(SidToString(*sid), row.out) << row.in;
  }
}

TEST(SidBytesTest, MalformedTextIsRefused) {
  for (const char* text : {"", "S", "S-", "S-1", "S-2-5-18", "S-1-5-", "S-1-5--1", "S-1-5-4294967296", "X-1-5-18",
                           "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-0x", "S-1--5", "S-1-4294967296-1",
                           "S-1-0x1000000000000-1", "S-1-5-+18", "S-1-5-18 ", "SY"}) {
    EXPECT_FALSE(SidFromString(text)) << '"' << text << '"';
  }
}

TEST(SidBytesTest, BinaryLayout) {
  auto sid = SidFromString("S-1-5-32-544");
  ASSERT_TRUE(sid);
  std::vector<BYTE> const expected = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
  EXPECT_EQ(sid->ToBytes(), expected);
  EXPECT_EQ(GetLengthSid(*sid), 16u);
  // The authority is big-endian, the sub-authorities little-endian.
  EXPECT_EQ(SidFromString("S-1-0x123456789ABC")->ToBytes(),
            (std::vector<BYTE>{1, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));

  std::size_t used = 0;
  std::vector<BYTE> withTail = expected;
  withTail.push_back(0xEE);
  auto back = Sid::FromBytes(withTail, &used);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *sid);
  EXPECT_EQ(used, 16u);

  struct Row {
    const char* what;
    std::vector<BYTE> bytes;
  };
  auto patched = [&](std::size_t at, BYTE value) {
    auto b = expected;
    b[at] = value;
    return b;
  };
  std::vector<BYTE> sixteen = patched(1, 16);
  sixteen.resize(8 + 64);
  Row const refused[] = {
      {"one byte short", std::vector<BYTE>(expected.begin(), expected.end() - 1)},
      {"shorter than the fixed part", std::vector<BYTE>(expected.begin(), expected.begin() + 7)},
      {"revision 2", patched(0, 2)},
      {"16 sub-authorities", sixteen},
  };
  for (auto const& row : refused) EXPECT_FALSE(Sid::FromBytes(row.bytes)) << row.what;
}

}  // namespace
}  // namespace win
