// zelvo-apps: shows what the information packages find on the machine (installed programs, the
// Opera browser's settings), as the account that runs it, through the packages' own classes.
#include <cstdio>
#include <string>

#include "Platform/registry/MachineInfo.h"
#include "tools/apps/Commands.h"

namespace zelvo::appstool {

namespace {

struct Subcommand {
  const char* name;
  const char* usage;  // the line of the usage text, after the name
  int (*run)(const Args& args);
};

// One line per subcommand; its code lives in its own source file.
constexpr Subcommand kSubcommands[] = {
    {"opera", "                  the Opera browser: version, profile, settings, speed dial, search engines, cache",
     OperaCommand},
    {"list", " [--slow]        the installed applications; with --slow also icon, size and usage", ListCommand},
};

void PrintUsage(std::FILE* to) {
  std::fputs("usage: zelvo-apps <command> ...\n", to);
  for (const Subcommand& s : kSubcommands) std::fprintf(to, "  %s%s\n", s.name, s.usage);
  std::fputs("The machine folder is $ZELVO_MACHINE, else the system machine, else the account's own.\n", to);
}

}  // namespace

int UsageError(const std::string& what) {
  std::fprintf(stderr, "zelvo-apps: %s (zelvo-apps --help lists the commands)\n", what.c_str());
  return kUsage;
}

}  // namespace zelvo::appstool

int main(int argc, char** argv) {
  using namespace zelvo::appstool;
  if (argc < 2) {
    PrintUsage(stderr);
    return kUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "/?" || name == "help") {
    PrintUsage(stdout);
    return 0;
  }
  // The packages run inside the suite's desktop programs, which are 32-bit programs.
  win::machine::SetProgramIs32Bit(true);
  for (const Subcommand& s : kSubcommands)
    if (name == s.name) return s.run(Args(argv + 2, argv + argc));
  return UsageError("unknown command: " + name);
}
