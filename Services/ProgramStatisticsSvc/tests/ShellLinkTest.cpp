#include "Services/ProgramStatisticsSvc/ShellLink.h"

#include <random>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zvprogst {
namespace {

TEST(ShellLink, MadeLinksReadBack) {
  for (const char* target : {"C:\\Program Files\\Tool\\tool.exe", "D:\\Ünïcode\\ツール.exe", "C:\\"}) {
    auto bytes = MakeShellLink(target);
    auto r = ReadShellLinkTarget(bytes.data(), bytes.size());
    ASSERT_TRUE(r.target) << r.error;
    EXPECT_EQ(*r.target, target);
  }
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
      {"no terminator", good.size(), 0x4C + 0x1C, 0x00, nullptr},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    bytes.resize(c.size);
    if (c.patchAt < bytes.size()) bytes[c.patchAt] = c.value;
    auto r = ReadShellLinkTarget(bytes.data(), bytes.size());
    if (c.error) {
      EXPECT_FALSE(r.target) << c.name;
      EXPECT_EQ(r.error, c.error) << c.name;
    }
  }
}

// Every cut and many random changes of a valid shortcut: never a crash or a read out of bounds
// (the sanitizers of the CI build watch), and a cut file never yields a target it does not hold.
TEST(ShellLink, SurvivesCutsAndMutations) {
  auto good = MakeShellLink("C:\\Program Files\\Tool\\tool.exe");
  for (std::size_t n = 0; n < good.size(); ++n) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    LLVMFuzzerTestOneInput(cut.data(), cut.size());
  }
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    auto bytes = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
}

}  // namespace
}  // namespace zvprogst
