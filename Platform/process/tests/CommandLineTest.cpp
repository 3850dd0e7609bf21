// Windows command lines, split and built.
#include <gtest/gtest.h>

#include "Platform/process/CommandLine.h"

using namespace win;

TEST(CommandLineTest, SplitsAsWindowsDoes) {
  struct Case {
    const char* line;
    std::vector<std::string> argv;
  } const cases[] = {
      {R"(prog a b)", {"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" "a b"  c)", {R"(C:\Program Files\x.exe)", "a b", "c"}},
      {R"("C:\dir\" b)", {R"(C:\dir\)", "b"}},  // no escapes in the program name
      {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},  // 2n+1 backslashes: n and a literal quote
      {R"(prog "a\\" b)", {"prog", R"(a\)", "b"}},  // 2n backslashes: n, and the quote closes
      {R"(prog a\\b c\)", {"prog", R"(a\\b)", R"(c\)"}},  // backslashes elsewhere are literal
      {R"(prog "a""b")", {"prog", R"(a"b)"}},  // two quotes inside quotes give one
      {R"(prog "" x)", {"prog", "", "x"}},
      {"prog \t ", {"prog"}},
      {R"(prog a"b c"d)", {"prog", "ab cd"}},
      {R"(prog "open ended)", {"prog", "open ended"}},
      {R"( lead)", {"", "lead"}},
  };
  for (auto const& c : cases) EXPECT_EQ(CommandLineToArgv(c.line), c.argv) << c.line;
}

TEST(CommandLineTest, BuiltLinesSplitBackIntoTheSameArguments) {
  std::vector<std::string> argv = {R"(C:\Program Files\Zelvo\tool.exe)", "", "plain", "with blank", R"(trail\)",
                                   R"(trail two\\)", R"(q"uote)", R"(\")", "tab\there", R"(x\\y)", R"("quoted")"};
  std::string line = BuildCommandLine(argv);
  EXPECT_EQ(CommandLineToArgv(line), argv) << line;
  EXPECT_EQ(QuoteArgument("simple"), "simple");
  EXPECT_EQ(QuoteArgument(R"(dir\)"), R"(dir\)");  // nothing to protect: left alone
  EXPECT_EQ(QuoteArgument(R"(my dir\)"), R"("my dir\\")");
  EXPECT_EQ(QuoteArgument(""), R"("")");
}

TEST(CommandLineTest, AnyArgumentsSurviveARoundTrip) {
  // Arguments drawn from the characters the rules treat specially.
  const char alphabet[] = {'a', ' ', '\t', '\\', '"', 'b'};
  unsigned seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> argv = {"prog"};
    for (unsigned n = next() % 4 + 1; n > 0; --n) {
      std::string arg;
      for (unsigned len = next() % 8; len > 0; --len) arg += alphabet[next() % sizeof alphabet];
      argv.push_back(arg);
    }
    std::string line = BuildCommandLine(argv);
    ASSERT_EQ(CommandLineToArgv(line), argv) << line;
  }
}
