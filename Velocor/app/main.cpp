// Velocor: the optimizer. Shows the main window on the machine until it is closed.
#include "Velocor/ui/VelocorStartup.h"
#include "Velocor/ui/WebEngineSetup.h"

int main(int argc, char** argv) {
  PrepareWebEngineProcess();
  return VelocorMain(argc, argv);
}
