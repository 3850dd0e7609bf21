// Shell folders from the machine's registry.
#include "Services/ProgramStatisticsSvc/MachineFolders.h"

namespace zvprogst {

std::optional<std::string> CommonStartMenuFolder() { return zvpsapi::MachineShellFolder("Common Start Menu"); }
std::optional<std::string> CommonDesktopFolder() { return zvpsapi::MachineShellFolder("Common Desktop"); }

}  // namespace zvprogst
