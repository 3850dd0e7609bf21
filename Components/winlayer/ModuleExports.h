#pragma once
// Internal: the exports of the machine's advapi32.dll and netapi32.dll that this library serves
// over the machine's areas, added to the machine's module table before the library binds.
#include <vector>

#include "Platform/modules/MachineModules.h"

namespace winlayer::modules {

using namespace win::modules;

// Each returns the exports of one machine area.
void AddRegistryExports(std::vector<ExportEntry>& out);
void AddSecurityExports(std::vector<ExportEntry>& out);
void AddServiceExports(std::vector<ExportEntry>& out);
void AddNetApiExports(std::vector<ExportEntry>& out);
void AddTerminalServicesExports(std::vector<ExportEntry>& out);
// The exports of the machine's security area (SIDs, descriptors, tokens).
void AddSecurityAreaExports(std::vector<ExportEntry>& out);
// The LSA account-rights calls and privilege display names.
void AddLsaExports(std::vector<ExportEntry>& out);
// The SSPI provider's InitSecurityInterface.
void AddSspiExports(std::vector<ExportEntry>& out);

// Adds the lists above to the module table (once per process).
void AddLibraryExports();

}  // namespace winlayer::modules
