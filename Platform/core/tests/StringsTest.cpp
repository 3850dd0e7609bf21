#include <gtest/gtest.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

using namespace win;

TEST(Strings, Utf8AndUtf16RoundTrip) {
  for (std::string s : {"", "plain", "Größe", "日本語", "emoji \xF0\x9F\x98\x80 end"}) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  }
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);  // one surrogate pair
}

TEST(Strings, InvalidInputIsReplacedNotDropped) {
  EXPECT_FALSE(IsValidUtf8("a\xC3"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));      // overlong
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  std::u16string lone = u"x";
  lone += static_cast<char16_t>(0xD800);
  EXPECT_EQ(Utf16ToUtf8(lone), "x\xEF\xBF\xBD");
}

TEST(Strings, AnsiIsWindows1252WithQuestionMarks) {
  EXPECT_EQ(Utf8ToAnsi("Secret").value(), "Secret");
  EXPECT_EQ(Utf8ToAnsi("Größe €5 — ok").value(), "Gr\xF6\xDF" "e \x80" "5 \x97 ok");
  EXPECT_EQ(Utf8ToAnsi("\xC2\x81\xC2\x8D").value(), "\x81\x8D");  // the undefined bytes round-trip
  EXPECT_EQ(Utf8ToAnsi("日本\xF0\x9F\x98\x80\xC2\x80").value(), "????");
  EXPECT_FALSE(Utf8ToAnsi("a\xC3").has_value());
}

TEST(Strings, AnsiReadsAsWindows1252) {
  EXPECT_EQ(AnsiToUtf8("Ann\x92s CV \x96 2024"), "Ann\u2019s CV \u2013 2024");
  EXPECT_EQ(AnsiToUtf8("\x80\x85\x93\x94\x97 \xE9\xFF"), "\u20ac\u2026\u201c\u201d\u2014 \u00e9\u00ff");
  EXPECT_EQ(AnsiToUtf8("\x81\x8D"), "\xC2\x81\xC2\x8D");  // the undefined bytes are the C1 controls
  for (int b = 1; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(one)).value(), one) << b;
  }
}

TEST(Strings, Utf16LEBytes) {
  auto bytes = Utf8ToUtf16LEBytes("Aé", true);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'A', 0, 0xE9, 0, 0, 0}));
  EXPECT_EQ(Utf16LEBytesToUtf8(bytes.data(), 4).value(), "Aé");
  EXPECT_FALSE(Utf16LEBytesToUtf8(bytes.data(), 3).has_value());
}

TEST(Strings, TrimDropsOnlyItsSetFromBothEnds) {
  struct Case {
    std::string_view text, set, want;
  } const cases[] = {
      {" \t a b \r\n", kWhitespace, "a b"},
      {"\r\n", kWhitespace, ""},
      {"", kWhitespace, ""},
      {"x", kWhitespace, "x"},
      {"\t x\r", kBlanks, "x\r"},  // a carriage return inside a line is content
      {"\tx ", " ", "\tx"},
      {"   ", " ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text, c.set), c.want) << '"' << c.text << '"';
  EXPECT_EQ(Trim("  a  "), "a") << "the default is whitespace";
}

// High bytes set everywhere, at an odd offset: a sign extension or a cast in place shows here.
TEST(LittleEndian, ReadsAndWritesEveryWidth) {
  const std::vector<BYTE> bytes{0x00, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
  EXPECT_EQ(ReadLe16(bytes.data() + 1), 0xF2F1u);
  EXPECT_EQ(ReadLe32(bytes.data() + 1), 0xF4F3F2F1u);
  EXPECT_EQ(ReadLe64(bytes.data() + 1), 0xF8F7F6F5F4F3F2F1ull);

  std::vector<BYTE> out;
  AppendLe16(out, 0xF2F1);
  AppendLe32(out, 0xF4F3F2F1u);
  AppendLe64(out, 0xF8F7F6F5F4F3F2F1ull);
  EXPECT_EQ(out, (std::vector<BYTE>{0xF1, 0xF2, 0xF1, 0xF2, 0xF3, 0xF4, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8}));
  std::vector<BYTE> laid(11, 0);
  WriteLe16(laid, 0, 0xF2F1);
  WriteLe64(laid, 2, 0xF8F7F6F5F4F3F2F1ull);
  WriteLe32(laid, 7, 0xA4A3A2A1u);  // overwrites the top of the 64-bit field
  EXPECT_EQ(ReadLe16(laid.data()), 0xF2F1u);
  EXPECT_EQ(ReadLe64(laid.data() + 2), 0xA3A2A1F5F4F3F2F1ull);
  EXPECT_EQ(ReadLe32(laid.data() + 7), 0xA4A3A2A1u);
}

TEST(Strings, WindowsNamesCompareWithoutCase) {
  struct Row { const char* a; const char* b; bool equal; };
  for (auto r : {Row{"Software", "SOFTWARE", true}, Row{"straße", "STRAßE", true}, Row{"Ärger", "äRGER", true},
                 Row{"Москва", "МОСКВА", true}, Row{"a", "b", false}, Row{"ab", "a", false}}) {
    EXPECT_EQ(NamesEqual(r.a, r.b), r.equal) << r.a << " vs " << r.b;
  }
  EXPECT_LT(CompareNames("alpha", "BETA"), 0);
  // The order is of upper-cased characters, ASCII or not, with a name's end before any character.
  struct Order {
    const char *a, *b;
    int sign;
  };
  for (const Order& o : {Order{"abc", "ABD", -1}, Order{"a", "ab", -1}, Order{"ab", "A", 1}, Order{"_", "a", 1},
                         Order{"z\u00e9", "Z\u00c9", 0}, Order{"x\u00e4", "XB", 1}, Order{"x\xff", "X\xff", 0},
                         Order{"", "", 0}}) {
    int const got = CompareNames(o.a, o.b);
    EXPECT_EQ((got > 0) - (got < 0), o.sign) << o.a << " vs " << o.b;
    EXPECT_EQ(CompareNames(o.b, o.a) > 0, o.sign < 0) << o.b << " vs " << o.a;
  }
  EXPECT_EQ(UpcaseName("wow6432node"), "WOW6432NODE");
}
