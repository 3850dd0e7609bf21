// Registry exports of the machine's advapi32.dll.
#include "Components/winlayer/AdvApi32.h"
#include "Components/winlayer/ModuleExports.h"

namespace winlayer::modules {

void AddRegistryExports(std::vector<ExportEntry>& out) {
  using namespace advapi32;
  auto add = [&](const char* name, FARPROC proc) { out.push_back({"advapi32.dll", name, proc, 0, false}); };
  // The machine's functions take UTF-8 text; the ANSI and UTF-16 forms are the same entry.
  add("RegConnectRegistryA", ToProc(static_cast<PRegConnectRegistry>(&win::RegConnectRegistry)));
  add("RegOpenKeyExA", ToProc(static_cast<PRegOpenKeyEx>(&win::RegOpenKeyEx)));
  add("RegCloseKey", ToProc(static_cast<PRegCloseKey>(&win::RegCloseKey)));
  add("RegEnumKeyExA", ToProc(static_cast<PRegEnumKeyEx>(&win::RegEnumKeyEx)));
  add("RegQueryValueExA", ToProc(static_cast<PRegQueryValueEx>(&win::RegQueryValueEx)));
  add("RegEnumValueA", ToProc(static_cast<PRegEnumValue>(&win::RegEnumValue)));
  add("RegQueryInfoKeyA", ToProc(static_cast<PRegQueryInfoKey>(&win::RegQueryInfoKey)));
}

}  // namespace winlayer::modules
