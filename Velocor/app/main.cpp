// Velocor: the optimizer. Shows the main window on the machine until it is closed.
#include <cstdlib>

#include <QApplication>

#include "Platform/registry/MachineInfo.h"
#include "Units/ZVMessageBox.h"
#include "Velocor/ui/VelocorSnapshot.h"
#include "Velocor/ui/WebEngineSetup.h"
#include "Velocor/ui/ufrmMain.h"

int main(int argc, char** argv) {
  PrepareWebEngineProcess();
  win::machine::SetProgramIs32Bit(true);  // as the suite's desktop programs are
  QApplication app(argc, argv);
  QApplication::setApplicationName("Zelvo Velocor");
  Units::InstallQtMessageBoxHandler();

  TfrmMainOptions options;
  if (argc > 1) options.FirstArgument = argv[1];
  TfrmMain window(options);
  if (const char* snapshot = std::getenv("ZELVO_SNAPSHOT"); snapshot && *snapshot) ArmSnapshot(window, snapshot);
  window.show();
  return QApplication::exec();
}
