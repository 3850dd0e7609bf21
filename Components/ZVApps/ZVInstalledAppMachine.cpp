// The identifier parser for this program on this machine.
#include "Components/ZVApps/ZVInstalledApp.h"
#include "Platform/registry/MachineInfo.h"

namespace zvapps {

bool GetRegKeyFromZVID(std::string_view id, win::HKEY& rootKey, std::string& keyPath, bool& use64BitView) {
  bool wow64 = win::machine::ProgramIs32Bit() && win::machine::Is64BitMachine();
  return GetRegKeyFromZVID(id, rootKey, keyPath, use64BitView, wow64);
}

}  // namespace zvapps
