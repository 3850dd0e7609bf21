// Service control manager exports of the machine's advapi32.dll.
#include "Components/winlayer/ModuleExports.h"

namespace winlayer::modules {

void AddServiceExports([[maybe_unused]] std::vector<ExportEntry>& out) {}

}  // namespace winlayer::modules
