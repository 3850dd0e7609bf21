// zelvo-machine computer: further machine folders as the other computers of this machine's
// network, which its LAN Manager, neighbourhood and registry calls then reach by name.
#include <cstdio>
#include <filesystem>
#include <string>

#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

int ComputerCommand(const Args& args) {
  if (args.size() == 1 && args[0] == "list") {
    for (const auto& c : win::machine::NetworkComputers())
      std::printf("%-16s %-12s %s\n", c.name.c_str(), c.domain.empty() ? "WORKGROUP" : c.domain.c_str(),
                  c.folder.c_str());
    return 0;
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "add") {
    std::filesystem::path const folder = std::filesystem::absolute(args[2]);
    std::string const domain = args.size() == 4 ? args[3] : std::string();
    if (win::DWORD e = win::machine::CreateNetworkComputer(args[1], folder, domain))
      return Failed("cannot add the computer " + args[1], e);
    std::printf("%s is the machine in %s.\n", args[1].c_str(), folder.c_str());
    return 0;
  }
  return UsageError("computer takes 'list' or 'add <name> <folder> [<domain>]'");
}

}  // namespace zelvo::machinetool
