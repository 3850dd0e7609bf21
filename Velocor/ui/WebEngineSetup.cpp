#include "Velocor/ui/WebEngineSetup.h"

#include <cstdlib>

#include <unistd.h>

#include "Units/ZVPluggableHTTPHandlerQt.h"

namespace {
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}
}  // namespace

void PrepareWebEngineProcess() {
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (::geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // The program's pages come from its own scheme, which the engine must know before it starts.
  Units::RegisterZelvoUrlScheme();
}
