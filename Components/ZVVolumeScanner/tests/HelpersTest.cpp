// The raw-disk units' text helpers, with the edges where their bytes and lengths end.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Components/ZVVolumeScanner/Helpers.h"
#include "Platform/storage/Storage.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace ZVVolScan;

TEST(DiskTextHelpersTest, NumbersDatesAndBitsAsText) {
  EXPECT_EQ(fsTimeDate2Str(0x5A2B, 0x3915), "21.08.2008 11:17");
  EXPECT_EQ(fsDate2Str(0x3915), "21.08.2008");
  EXPECT_EQ(fsTimeDate2Str(0, 0), "00.00.1980 00:00");
  EXPECT_EQ(LongWordToStr(4294967295u), "4294967295");
  EXPECT_EQ(Byte2Hex(0x0A), "0A");
  EXPECT_EQ(Word2Hex(0xBEEF), "BEEF");
  EXPECT_EQ(Word2Bin(2), "0000000000000010");
  EXPECT_EQ(Byte2Bin(0x81), "10000001");
  EXPECT_EQ(Bin2Word("01"), 2);  // the first character is bit 0
  EXPECT_EQ(Bin2Word(std::string(20, '1')), 0xFFFF);  // only 16 count
  EXPECT_EQ(Bin2Word("1x1"), 5);
  const char16_t wide[] = {u'A', u'\x0142', u'C', 0, u'D'};
  EXPECT_EQ(Unicode2ASCII(wide, 255), "A\x42" "C");
  EXPECT_EQ(Unicode2ASCII(wide, 2), "A\x42");
  EXPECT_EQ(ConvertFmtString("a\\nb\\\\c\\xd\\"), "a\rb\\cd");
}

TEST(DiskTextHelpersTest, HexAndDataStayInsideTheirSpans) {
  const std::uint8_t two[] = {0x34, 0x12};
  EXPECT_EQ(Data2Hex(two), "1234");
  EXPECT_EQ(Data2Hex({}), "");
  std::vector<std::uint8_t> big(200, 0xAB);
  EXPECT_EQ(Data2Hex(big).size(), 254u);  // a short text holds 127 bytes

  // The destination's size bounds the write: guard bytes after it stay.
  std::array<std::uint8_t, 4> out = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(Hex2Data("1234", std::span(out).first(2)), 2u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0x34, 0x12, 0xEE, 0xEE}));
  out.fill(0xEE);
  EXPECT_EQ(Hex2Data("AABBCCDDEEFF", std::span(out).first(2)), 2u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0xFF, 0xEE, 0xEE, 0xEE}));
  out.fill(0xEE);
  EXPECT_EQ(Hex2Data("5zz12", out), 2u);  // odd: the first character is left over; "zz" gives 0
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0x12, 0x00, 0xEE, 0xEE}));

  const std::uint8_t text[] = {'N', 'T', 'F', 'S'};
  EXPECT_TRUE(IsDataEqual(text, "NTFS"));
  EXPECT_TRUE(IsDataEqual(text, "NT"));
  EXPECT_FALSE(IsDataEqual(std::span(text).first(2), "NTFS"));
  const std::uint8_t other[] = {'N', 'X', 'F', 'Y'};
  EXPECT_EQ(BytesEqual(text, other, 4), 2u);
  EXPECT_EQ(BytesEqual(text, other, 0), 0u);
  EXPECT_EQ(BytesEqual(text, std::span(other).first(2), 100), 1u);
}

TEST(DiskTextHelpersTest, TextLinesKeepEveryCharacterWhateverTheirEnding) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } const rows[] = {
      {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
      {"a lone CR keeps the next character", "one\rtwo\rx", {"one", "two", "x"}},
      {"a lone LF", "one\ntwo", {"one", "two"}},
      {"an empty line", "a\r\n\r\nb", {"a", "", "b"}},
      {"a CR at the very end", "a\r", {"a"}},
  };
  for (const Row& row : rows) {
    const char* cursor = row.text.data();
    const char* const end = row.text.data() + row.text.size();
    std::vector<std::string> lines;
    for (int guard = 0; cursor < end && guard < 10; ++guard) lines.push_back(GetNextTextLine(cursor, end));
    EXPECT_EQ(lines, row.lines) << row.name;
    EXPECT_EQ(cursor, end) << row.name;
  }
  std::string const longLine(300, 'x');
  const char* cursor = longLine.data();
  EXPECT_EQ(GetNextTextLine(cursor, longLine.data() + longLine.size()).size(), 255u);
  EXPECT_EQ(cursor, longLine.data() + 255);
}

TEST(DiskTextHelpersTest, PathsAreShortenedOnlyWhenTheyDoNotFit) {
  struct Row {
    const char* name;
    const char* path;
    std::size_t max;
    const char* expected;
  } const rows[] = {
      {"fits exactly", "C:\\a\\b\\c.txt", 12, "C:\\a\\b\\c.txt"},
      {"fits with room", "C:\\a\\b\\c.txt", 40, "C:\\a\\b\\c.txt"},
      {"the longest tail that fits", "C:\\Folder\\Sub\\Deep\\file.txt", 22, "C:\\...\\Deep\\file.txt"},
      {"no tail fits: the shortest", "C:\\Folder\\Sub\\Deep\\file.txt", 5, "C:\\...\\file.txt"},
      {"one backslash only", "C:\\averyveryverylongname.txt", 10, "C:\\averyveryverylongname.txt"},
      {"lengths count characters", "C:\\Ünï\\Ünï\\x", 12, "C:\\Ünï\\Ünï\\x"},
  };
  for (const Row& row : rows) EXPECT_EQ(AbbreviatePath(row.path, row.max), row.expected) << row.name;
  EXPECT_EQ(replace("a\x05" "b\x05", '\x05', '\xE5'), "a\xE5" "b\xE5");
  EXPECT_EQ(GetRootPath("d:\\x\\y"), "d:\\");
  EXPECT_EQ(GetRootPath(""), "");
  EXPECT_EQ(ExtractFileNameFaster("C:\\Ordner\\Datei.txt"), "Datei.txt");
  EXPECT_EQ(ExtractFileNameFaster("Datei.txt"), "Datei.txt");
}

class DiskQueriesTest : public zelvo::test::MachineTest {};

TEST_F(DiskQueriesTest, FreeBytesAndTheWindowsFamily) {
  ASSERT_TRUE(win::EnsureVolumeTable());
  win::ULONGLONG available = 0, total = 0, free = 0;
  ASSERT_TRUE(win::GetDiskFreeSpaceEx("D:\\", &available, &total, &free));
  EXPECT_EQ(NewDiskFree("D:\\"), free);
  EXPECT_EQ(NewDiskFree("Q:\\"), 0u);
  EXPECT_TRUE(IsWinNT());
}

// The shell routines take names that need not exist, as files or folders by their attributes.
TEST_F(DiskQueriesTest, ShellTypeNamesAndIconIndicesOfNamesFromDisk) {
  win::HIMAGELIST const large = ShellGetSystemImageList(true);
  ASSERT_NE(large, nullptr);
  EXPECT_NE(ShellGetSystemImageList(false), large);
  std::string typeName;
  int const text = ShellGetFileInfo("Recovered\\Letter.txt", 0x20, typeName);
  EXPECT_EQ(typeName, "Text Document");
  EXPECT_EQ(text, ShellGetIconIndex("another.TXT", 0x20));
  EXPECT_GT(text, 4);  // past the shell's own five: the class's DefaultIcon
  EXPECT_LT(text, win::ImageList_GetImageCount(large));
  EXPECT_EQ(ShellGetFileInfo("Recovered", 0x10, typeName), 3);
  EXPECT_EQ(typeName, "File Folder");
  ASSERT_TRUE(ShellGetFileType("FOUND.000\\FILE0001.CHK", 0x20, typeName));
  EXPECT_EQ(typeName, "CHK File");
  EXPECT_EQ(ShellGetIconIndex("FILE0001.CHK", 0x20), 0);
}

}  // namespace
