// The SSPI provider's export, InitSecurityInterface, of the machine's security.dll (NT) and
// secur32.dll.
#include "Components/winlayer/ModuleExports.h"
#include "Platform/sspi/Sspi.h"

namespace winlayer::modules {

void AddSspiExports(std::vector<ExportEntry>& out) {
  FARPROC const entry = ToProc(&win::InitSecurityInterface);
  out.push_back({"security.dll", "InitSecurityInterfaceW", entry, 0, true});
  out.push_back({"secur32.dll", "InitSecurityInterfaceW", entry, 0, false});
  out.push_back({"secur32.dll", "InitSecurityInterfaceA", entry, 0, false});
}

}  // namespace winlayer::modules
