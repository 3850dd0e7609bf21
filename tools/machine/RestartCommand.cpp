// zelvo-machine restart: what a Windows start does before any program runs.
#include <cstdio>

#include "Platform/files/MachineRestart.h"
#include "Platform/registry/MachineInfo.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

int RestartCommand(const Args& args) {
  if (!args.empty()) return UsageError("restart takes no arguments");
  if (win::DWORD e = win::machine::Ensure()) return Failed("cannot create the machine", e);
  if (win::DWORD e = win::machine::RestartMachine()) return Failed("restart", e);
  std::printf("The machine has restarted; operations it could not carry out are in the System log.\n");
  return 0;
}

}  // namespace zelvo::machinetool
