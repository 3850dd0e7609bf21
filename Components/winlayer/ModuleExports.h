#pragma once
// Internal: how each machine area contributes its exports to the module table.
#include <string>
#include <vector>

#include "Components/winlayer/MachineModules.h"

namespace winlayer::modules {

struct ExportEntry {
  std::string module;    // lower-case file name
  std::string name;      // export name as bound
  FARPROC proc;
  win::DWORD minMajor;   // Windows NT major version the export first appears in (0: always)
  bool ntOnly;           // absent on the Windows 9x platform
};

// Each returns the exports of one machine area.
void AddRegistryExports(std::vector<ExportEntry>& out);
void AddSecurityExports(std::vector<ExportEntry>& out);
void AddServiceExports(std::vector<ExportEntry>& out);
void AddNetApiExports(std::vector<ExportEntry>& out);
// The exports of the machine's security area (SIDs, descriptors, tokens).
void AddSecurityAreaExports(std::vector<ExportEntry>& out);

}  // namespace winlayer::modules
