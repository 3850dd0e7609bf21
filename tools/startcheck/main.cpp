// zelvo-startcheck: a desktop program's start through the suite's start-up sequence, for trying
// the checks before the desktop programs run them themselves. It runs the whole sequence
// (compatibility mode, program password, update reminder), says that it started and ends.
// With ZELVO_STARTCHECK_BASELINE=1 it starts the same way without the sequence (the
// benchmark's baseline).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>

#include "Platform/registry/MachineInfo.h"
#include "Units/ZVAppInit.h"
#include "Units/ZVDisplay.h"
#include "Units/ZVMessageBox.h"

int main(int argc, char** argv) {
  win::machine::SetProgramIs32Bit(true);  // as the suite's desktop programs are
  Units::DrawOffscreenWithoutDisplay();
  QApplication app(argc, argv);
  Units::InstallQtMessageBoxHandler();
  const char* baseline = std::getenv("ZELVO_STARTCHECK_BASELINE");
  if (!baseline || std::strcmp(baseline, "1") != 0) Units::ZVAppInitialize();
  std::printf("Zelvo Utilities started.\n");
  Units::ZVAppFinalize();
  return 0;
}
