// zelvo-admin: shows the machine's users, groups and rights through the administration
// library's components, and checks a logon.
#include <unistd.h>

#include <iostream>

#include "Components/winlayer/PackageInit.h"
#include "Platform/com/Com.h"
#include "tools/admin/AdminCommands.h"
#include "tools/common/NoEcho.h"

int main(int argc, char** argv) {
  winlayer::PackageScope package;
  win::RunProgramStartHook();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "logon") {
    if (::isatty(STDIN_FILENO)) std::cerr << "Password: " << std::flush;
    zelvo::tools::NoEcho quiet;
    return zelvo::admin::RunAdmin(args, std::cin, std::cout, std::cerr);
  }
  return zelvo::admin::RunAdmin(args, std::cin, std::cout, std::cerr);
}
