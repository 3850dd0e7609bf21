// zvvolscan's ntfs back end: the volume's master file table through the NTFS scanning library.
// The tool carries the library's stand-in itself, so it runs from the build folder as well as
// from the suite's program folder.
#include "Components/ZVVolumeScanner/MftscanLinked.h"
#include "tools/volscan/Volscan.h"

namespace zvvolscan {

int RunNtfs(const Args& args) {
  ZVVolScan::SetMftscanLibrary(&ZVVolScan::kLinkedMftscan);
  return ListThroughScanner(args, ZVVolScan::vsaNTFS);
}

}  // namespace zvvolscan
