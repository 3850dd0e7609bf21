// ZVInstallHelper.exe: run by the suite's set-up at installation and removal. A program without
// a window: its boxes are shown through Qt only when there is a display; without one the machine
// logs each box and takes its default button. Its exit code is its result, and ExitProcess lets
// no failure reach a shell as 0.
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/ui/MessageBox.h"
#include "Units/BRMUtils.h"
#include "Units/ZVAppInit.h"
#include "Units/ZVMessageBox.h"
#include "ZVInstallHelper/BRMTask.h"
#include "ZVInstallHelper/ZVInstallHelper.h"

int main(int argc, char** argv) {
  win::machine::SetProgramIs32Bit(true);  // as the suite's programs are
  Units::ShowBoxesThroughQtWhenThereIsADisplay(argc, argv);
  Units::CheckCompatibilityMode();
  BRMUtils::Initialization();
  const win::DWORD exitCode = ZVInstallHelper::Run();
  BRMTask::Finalization();
  BRMUtils::Finalization();
  win::ExitProcess(exitCode);
}
