#include <gtest/gtest.h>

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

TEST(Strings, Utf16LEBytes) {
  auto bytes = Utf8ToUtf16LEBytes("Aé", true);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'A', 0, 0xE9, 0, 0, 0}));
  EXPECT_EQ(Utf16LEBytesToUtf8(bytes.data(), 4).value(), "Aé");
  EXPECT_FALSE(Utf16LEBytesToUtf8(bytes.data(), 3).has_value());
}

TEST(Strings, WindowsNamesCompareWithoutCase) {
  struct Row { const char* a; const char* b; bool equal; };
  for (auto r : {Row{"Software", "SOFTWARE", true}, Row{"straße", "STRAßE", true}, Row{"Ärger", "äRGER", true},
                 Row{"Москва", "МОСКВА", true}, Row{"a", "b", false}, Row{"ab", "a", false}}) {
    EXPECT_EQ(NamesEqual(r.a, r.b), r.equal) << r.a << " vs " << r.b;
  }
  EXPECT_LT(CompareNames("alpha", "BETA"), 0);
  EXPECT_EQ(UpcaseName("wow6432node"), "WOW6432NODE");
}
