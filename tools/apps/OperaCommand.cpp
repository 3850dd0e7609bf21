// zelvo-apps opera: the Opera browser's settings as the package finds them.
#include "tools/apps/Commands.h"

namespace zelvo::appstool {

int OperaCommand(const Args&) { return UsageError("opera: the Opera package is not part of this build yet"); }

}  // namespace zelvo::appstool
