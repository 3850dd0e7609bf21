#include <gtest/gtest.h>

#include <string>

#include "Platform/core/CodePages.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"

using namespace win;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

// The whole conversion through a size query and a second call, as callers do.
struct Converted {
  std::u16string wide;
  std::string bytes;
  bool usedDefault = false;
  DWORD error = 0;  // 0: succeeded
};

Converted ToWide(UINT page, DWORD flags, const std::string& bytes) {
  Converted r;
  SetLastError(kSentinel);
  int n = MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n == 0) {
    r.error = GetLastError();
    return r;
  }
  r.wide.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(MultiByteToWideChar(page, flags, bytes.data(), static_cast<int>(bytes.size()), r.wide.data(), n), n);
  EXPECT_EQ(GetLastError(), kSentinel);
  return r;
}

Converted ToBytes(UINT page, DWORD flags, const std::u16string& wide, const char* defaultChar = nullptr,
                  bool askUsed = true) {
  Converted r;
  bool* used = askUsed ? &r.usedDefault : nullptr;
  SetLastError(kSentinel);
  int n = WideCharToMultiByte(page, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0, defaultChar, used);
  if (n == 0) {
    r.error = GetLastError();
    return r;
  }
  r.bytes.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(WideCharToMultiByte(page, flags, wide.data(), static_cast<int>(wide.size()), r.bytes.data(), n,
                                defaultChar, used),
            n);
  EXPECT_EQ(GetLastError(), kSentinel);
  return r;
}

}  // namespace

TEST(CodePages, BytesToWide) {
  struct Row {
    const char* name;
    UINT page;
    DWORD flags;
    std::string bytes;
    std::u16string wide;
    DWORD error;
  };
  const Row rows[] = {
      {"ansi euro, quotes, e-acute", CP_ACP, 0, "\x80\x93\xE9", u"\u20AC\u201C\u00E9", 0},
      {"ansi unassigned byte is its C1 control", 1252, MB_ERR_INVALID_CHARS, "\x81\x9D", u"\u0081\u009D", 0},
      {"oem e-acute, box corner, pound", CP_OEMCP, MB_PRECOMPOSED, "\x82\xC9\x9C", u"\u00E9\u2554\u00A3", 0},
      {"850 by number", 850, 0, "\xE1", u"\u00DF", 0},
      {"embedded nul is kept", CP_ACP, 0, std::string("a\0b", 3), std::u16string(u"a\0b", 3), 0},
      {"utf8 invalid byte replaced", CP_UTF8, 0, "a\xFF" "b", u"a\uFFFDb", 0},
      {"utf8 invalid byte refused", CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF" "b", u"", ERROR_NO_UNICODE_TRANSLATION},
      {"utf8 overlong refused", CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\xAF", u"", ERROR_NO_UNICODE_TRANSLATION},
      {"utf8 encoded surrogate refused", CP_UTF8, MB_ERR_INVALID_CHARS, "\xED\xA0\x80", u"", ERROR_NO_UNICODE_TRANSLATION},
      {"utf8 cut sequence refused", CP_UTF8, MB_ERR_INVALID_CHARS, "ok\xE2\x82", u"", ERROR_NO_UNICODE_TRANSLATION},
      {"utf8 astral is a pair", CP_UTF8, MB_ERR_INVALID_CHARS, "\xF0\x9F\x98\x80", u"\U0001F600", 0},
      {"utf8 takes no precomposed flag", CP_UTF8, MB_PRECOMPOSED, "a", u"", ERROR_INVALID_FLAGS},
      {"composite not kept", CP_ACP, MB_COMPOSITE, "a", u"", ERROR_INVALID_FLAGS},
      {"glyph characters not kept", CP_OEMCP, MB_USEGLYPHCHARS, "a", u"", ERROR_INVALID_FLAGS},
      {"unknown page", 932, 0, "a", u"", ERROR_INVALID_PARAMETER},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Converted c = ToWide(r.page, r.flags, r.bytes);
    EXPECT_EQ(c.error, r.error);
    if (r.error == 0) {
      EXPECT_EQ(c.wide, r.wide);
    }
  }
}

TEST(CodePages, WideToBytesAndTheDefaultCharacter) {
  struct Row {
    const char* name;
    UINT page;
    DWORD flags;
    std::u16string wide;
    const char* defaultChar;
    std::string bytes;
    bool usedDefault;
    DWORD error;
  };
  std::u16string lone = u"x";
  lone += static_cast<char16_t>(0xDC00);
  const Row rows[] = {
      {"ansi maps what it has", CP_ACP, 0, u"Gr\u00F6\u00DFe \u20AC", nullptr, "Gr\xF6\xDF" "e \x80", false, 0},
      {"ansi C1 control back to its byte", CP_ACP, 0, u"\u0081\u008D", nullptr, "\x81\x8D", false, 0},
      {"ansi lacks omega", CP_ACP, 0, u"a\u03A9b", nullptr, "a?b", true, 0},
      {"no best fit either way", CP_ACP, WC_NO_BEST_FIT_CHARS, u"\u0100", nullptr, "?", true, 0},
      {"caller's default character", CP_ACP, 0, u"\u65E5\u672C", "#", "##", true, 0},
      {"a surrogate pair is one character", CP_ACP, 0, u"\U0001F600", nullptr, "?", true, 0},
      {"lone surrogate gets the default", CP_ACP, 0, lone, nullptr, "x?", true, 0},
      {"oem box and accent", CP_OEMCP, 0, u"\u00E9\u2554", nullptr, "\x82\xC9", false, 0},
      {"oem lacks the euro", 850, 0, u"\u20AC", nullptr, "?", true, 0},
      {"utf8 lone surrogate replaced", CP_UTF8, 0, lone, nullptr, "x\xEF\xBF\xBD", false, 0},
      {"utf8 lone surrogate refused", CP_UTF8, WC_ERR_INVALID_CHARS, lone, nullptr, "", false,
       ERROR_NO_UNICODE_TRANSLATION},
      {"invalid-chars flag is utf8's alone", CP_ACP, WC_ERR_INVALID_CHARS, u"a", nullptr, "", false, ERROR_INVALID_FLAGS},
      {"composite check not kept", CP_ACP, WC_COMPOSITECHECK | WC_DEFAULTCHAR, u"a", nullptr, "", false,
       ERROR_INVALID_FLAGS},
      {"unknown page", 1251, 0, u"a", nullptr, "", false, ERROR_INVALID_PARAMETER},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Converted c = ToBytes(r.page, r.flags, r.wide, r.defaultChar, r.page != CP_UTF8);
    EXPECT_EQ(c.error, r.error);
    if (r.error != 0) continue;
    EXPECT_EQ(c.bytes, r.bytes);
    EXPECT_EQ(c.usedDefault, r.usedDefault);
  }
  SetLastError(kSentinel);
  bool used = false;
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, "?", nullptr), 0);
}

// Every byte of both single-byte pages comes back unchanged, and no two bytes share a character.
TEST(CodePages, SingleBytePagesRoundTripEveryByte) {
  for (UINT page : {1252u, 850u}) {
    SCOPED_TRACE(page);
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    Converted wide = ToWide(page, MB_ERR_INVALID_CHARS, all);
    ASSERT_EQ(wide.wide.size(), 256u);
    Converted back = ToBytes(page, WC_NO_BEST_FIT_CHARS, wide.wide);
    EXPECT_EQ(back.bytes, all);
    EXPECT_FALSE(back.usedDefault);
  }
}

TEST(CodePages, CountsTerminatorsAndSmallBuffers) {
  char16_t wide[8] = {};
  SetLastError(kSentinel);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);  // the terminator counts
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 8), 4);
  EXPECT_EQ(std::u16string(wide), u"abc");
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 3), 3);  // no terminator asked, none counted
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  char bytes[8] = {};
  SetLastError(kSentinel);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, nullptr, 0, nullptr, nullptr), 3);
  EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, u"\u00E9", -1, bytes, 8, nullptr, nullptr), 2);
  EXPECT_EQ(std::string(bytes), "\x82");
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, bytes, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  struct Row {
    const char* name;
    const char* source;
    int sourceCount;
    char16_t* out;
    int outCount;
  };
  const Row bad[] = {
      {"no source", nullptr, 3, wide, 8},
      {"empty source", "abc", 0, wide, 8},
      {"count below -1", "abc", -2, wide, 8},
      {"negative room", "abc", 3, wide, -1},
      {"room without a buffer", "abc", 3, nullptr, 8},
  };
  for (const Row& r : bad) {
    SCOPED_TRACE(r.name);
    SetLastError(kSentinel);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, r.source, r.sourceCount, r.out, r.outCount), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  SetLastError(kSentinel);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 0, bytes, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(DosDateTime, ConvertsBothWaysAndRefusesWhatDosCannotHold) {
  auto fileTime = [](int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    SYSTEMTIME st;
    st.wYear = WORD(y); st.wMonth = WORD(mo); st.wDay = WORD(d);
    st.wHour = WORD(h); st.wMinute = WORD(mi); st.wSecond = WORD(s); st.wMilliseconds = WORD(ms);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(st, ft));
    return FileTimeToUInt64(ft);
  };
  struct Row {
    const char* name;
    WORD date, time;
    std::uint64_t fileTime;  // 0: refused
  };
  const Row rows[] = {
      {"first day", 0x0021, 0x0000, fileTime(1980, 1, 1, 0, 0, 0)},
      {"last moment", WORD((127 << 9) | (12 << 5) | 31), WORD((23 << 11) | (59 << 5) | 29),
       fileTime(2107, 12, 31, 23, 59, 58)},
      {"leap day", WORD((44 << 9) | (2 << 5) | 29), WORD((13 << 11) | (45 << 5) | 29), fileTime(2024, 2, 29, 13, 45, 58)},
      {"day 0", WORD((44 << 9) | (2 << 5) | 0), 0, 0},
      {"month 13", WORD((44 << 9) | (13 << 5) | 1), 0, 0},
      {"29 February of a common year", WORD((21 << 9) | (2 << 5) | 29), 0, 0},
      {"hour 24", 0x0021, WORD(24 << 11), 0},
      {"minute 60", 0x0021, WORD(60 << 5), 0},
      {"second 60", 0x0021, WORD(30), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FILETIME ft;
    SetLastError(kSentinel);
    bool ok = DosDateTimeToFileTime(r.date, r.time, ft);
    EXPECT_EQ(ok, r.fileTime != 0);
    if (!ok) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
      continue;
    }
    EXPECT_EQ(FileTimeToUInt64(ft), r.fileTime);
    WORD date = 0, time = 0;
    ASSERT_TRUE(FileTimeToDosDateTime(ft, date, time));
    EXPECT_EQ(date, r.date);
    EXPECT_EQ(time, r.time);
  }

  WORD date = 0, time = 0;
  ASSERT_TRUE(FileTimeToDosDateTime(UInt64ToFileTime(fileTime(2024, 2, 29, 13, 45, 59, 999)), date, time));
  EXPECT_EQ(time, WORD((13 << 11) | (45 << 5) | 29));  // the odd second and the fraction go
  for (auto [name, year] : {std::pair{"before 1980", 1979}, std::pair{"after 2107", 2108}}) {
    SCOPED_TRACE(name);
    SetLastError(kSentinel);
    EXPECT_FALSE(FileTimeToDosDateTime(UInt64ToFileTime(fileTime(year, 6, 1, 0, 0, 0)), date, time));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}
