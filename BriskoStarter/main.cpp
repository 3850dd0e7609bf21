// BriskoStarter.exe: started by the weekly maintenance task with "/schedulestart". A program
// without a window: its one possible question is shown through Qt only when there is a display
// to show it on; without one nobody would see it, so it is not asked and a changed schedule stays.
#include "BriskoStarter/BriskoStarter.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/ui/MessageBox.h"
#include "Units/BRMUtils.h"
#include "Units/ZVAppInit.h"
#include "Units/ZVMessageBox.h"

int main(int argc, char** argv) {
  win::machine::SetProgramIs32Bit(true);  // as the suite's programs are
  Units::ShowBoxesThroughQtWhenThereIsADisplay(argc, argv);
  Units::CheckCompatibilityMode();
  BRMUtils::Initialization();
  BriskoStarter::Run();
  BRMUtils::Finalization();
  return 0;
}
