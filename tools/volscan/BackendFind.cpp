// zvvolscan's find back end: the walk through FindFirstFile/FindNextFile, for any volume.
#include "tools/volscan/Volscan.h"

namespace zvvolscan {

int RunFind(const Args& args) { return ListThroughScanner(args, ZVVolScan::vsaFind); }

}  // namespace zvvolscan
