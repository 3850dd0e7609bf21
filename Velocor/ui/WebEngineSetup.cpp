#include "Velocor/ui/WebEngineSetup.h"

#include <cstdlib>

#include <unistd.h>

#include "Units/ZVDisplay.h"
#include "Units/ZVPluggableHTTPHandlerQt.h"

void PrepareWebEngineProcess() {
  Units::DrawOffscreenWithoutDisplay();
  if (::geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // The program's pages come from its own scheme, which the engine must know before it starts.
  Units::RegisterZelvoUrlScheme();
}
