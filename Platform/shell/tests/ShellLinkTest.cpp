// The shortcut reader: shortcuts of several shapes read as lnkinfo reads them, and bad bytes.
#include "Platform/shell/ShellLink.h"

#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "Platform/core/Strings.h"
#include "tools/testsupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace win {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes Ansi(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
// A counted string of the string-data section, in UTF-16.
Bytes Counted(std::string_view s) {
  Bytes wide = Utf8ToUtf16LEBytes(s, false);
  Bytes b = {static_cast<std::uint8_t>(wide.size() / 2), static_cast<std::uint8_t>(wide.size() / 512)};
  Append(b, wide);
  return b;
}

// The header of a shortcut with the given link flags.
Bytes Header(std::uint32_t flags) {
  Bytes b = MakeShellLink("C:\\x");
  b.resize(0x4C);
  Put32(b, 20, flags);
  return b;
}

// An empty item-ID list, then link info in its oldest form (ANSI only, 0x1C header) whose path
// is a base and a common suffix.
Bytes AnsiLinkInfoAfterIdList(std::string_view base, std::string_view suffix) {
  Bytes b = Header(0x01 | 0x02);
  Append(b, {2, 0, 0, 0});
  const Bytes volume = {0x11, 0, 0, 0, 3, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x10, 0, 0, 0, 0};
  Bytes info(0x1C, 0);
  Append(info, volume);
  const std::size_t baseAt = info.size();
  Append(info, Ansi(base));
  const std::size_t suffixAt = info.size();
  Append(info, Ansi(suffix));
  Put32(info, 0x00, static_cast<std::uint32_t>(info.size()));
  Put32(info, 0x04, 0x1C);
  Put32(info, 0x08, 1);
  Put32(info, 0x0C, 0x1C);
  Put32(info, 0x10, static_cast<std::uint32_t>(baseAt));
  Put32(info, 0x18, static_cast<std::uint32_t>(suffixAt));
  Append(b, info);
  Append(b, {0, 0, 0, 0});
  return b;
}

// No link info: a name and a relative path in UTF-16.
Bytes RelativeOnly(std::string_view name, std::string_view relative) {
  Bytes b = Header(0x04 | 0x08 | 0x80);
  Append(b, Counted(name));
  Append(b, Counted(relative));
  Append(b, {0, 0, 0, 0});
  return b;
}

// What lnkinfo prints for `field` ("Local path", "Relative path"); empty when it refuses the file.
std::string LnkInfo(const Bytes& bytes, const std::string& field, const std::filesystem::path& folder) {
  const auto file = folder / "fixture.lnk";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return zelvo::test::LnkInfoField(file, field);
}

TEST(ShellLink, AgreesWithLnkinfo) {
  zelvo::test::TempDir dir;
  const Bytes made = MakeShellLink("D:\\Ünïcode\\ツール.exe");
  struct Row {
    const char* name;
    Bytes bytes;
    const char* field;       // lnkinfo's line for the target
    const char* ourPrefix;   // what our reader puts before it (the link's own folder)
  } rows[] = {
      {"Unicode link info, as the machine writes it", made, "Local path", ""},
      {"ANSI link info after an item-ID list, base and suffix", AnsiLinkInfoAfterIdList("C:\\Tools\\", "app.exe"),
       "Local path", ""},
      {"no link info: the relative path from the link's folder", RelativeOnly("Tool", "..\\Tool\\tool.exe"),
       "Relative path", "C:\\Links\\"},
  };
  for (const Row& r : rows) {
    const std::string expected = LnkInfo(r.bytes, r.field, dir.path());
    ASSERT_FALSE(expected.empty()) << r.name << ": lnkinfo read no target";
    const ShellLinkResult ours = ReadShellLinkTarget(r.bytes.data(), r.bytes.size(), "C:\\Links");
    ASSERT_TRUE(ours.target) << r.name << ": " << ours.error;
    EXPECT_EQ(*ours.target, r.ourPrefix + expected) << r.name;
  }

  // Cut inside its link info: lnkinfo cannot open it and the reader says why.
  const Bytes cut(made.begin(), made.begin() + 0x4C + 0x30);
  EXPECT_EQ(LnkInfo(cut, "Local path", dir.path()), "");
  const ShellLinkResult refused = ReadShellLinkTarget(cut.data(), cut.size(), "C:\\Links");
  EXPECT_FALSE(refused.target);
  EXPECT_EQ(refused.error, "The link info size is out of range.");
}

TEST(ShellLink, BadInputGetsAClearError) {
  auto good = MakeShellLink("C:\\Program Files\\Tool\\tool.exe");
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t patchAt;
    std::uint8_t value;
    const char* error;
  } cases[] = {
      {"empty", 0, 0, 0, "The file is shorter than a shortcut header."},
      {"short header", 40, 0, 0, "The file is shorter than a shortcut header."},
      {"header size", good.size(), 0, 0x4D, "The header size is not 76 bytes."},
      {"class id", good.size(), 5, 0x00, "The file is not a shell link."},
      {"link info cut", 0x4C + 0x10, 0, 0x4C, "The link info header runs beyond the end of the file."},
      {"link info size", good.size(), 0x4C + 1, 0x7F, "The link info size is out of range."},
      {"header size inside info", good.size(), 0x4C + 4, 0xFF, "The link info header size is out of range."},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    bytes.resize(c.size);
    if (c.patchAt < bytes.size()) bytes[c.patchAt] = c.value;
    auto r = ReadShellLinkTarget(bytes.data(), bytes.size());
    EXPECT_FALSE(r.target) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  // A relative path counted past the end of the file.
  Bytes rel = RelativeOnly("Tool", "tool.exe");
  rel.resize(rel.size() - 8);
  EXPECT_EQ(ReadShellLinkTarget(rel.data(), rel.size(), "C:\\Links").error, "A string runs beyond the end of the file.");
}

// Every cut and many random changes of valid shortcuts of each shape: never a crash or a read out
// of bounds (the sanitizers of the CI build watch).
TEST(ShellLink, SurvivesCutsAndMutations) {
  const Bytes seeds[] = {MakeShellLink("C:\\Program Files\\Tool\\tool.exe"),
                         AnsiLinkInfoAfterIdList("C:\\Tools\\", "app.exe"), RelativeOnly("Tool", "..\\tool.exe")};
  std::mt19937 rng(1234);
  for (const Bytes& good : seeds) {
    for (std::size_t n = 0; n < good.size(); ++n) LLVMFuzzerTestOneInput(good.data(), n);
    for (int i = 0; i < 10000; ++i) {
      auto bytes = good;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
  }
}

}  // namespace
}  // namespace win
