// BriskoStarter.exe: started by the weekly maintenance task with "/schedulestart". A program
// without a window: its one possible question is shown through Qt only when there is a display
// to show it on; without one the machine logs the box and takes its default button.
#include <cstdlib>
#include <memory>

#include <QApplication>

#include "BriskoStarter/BriskoStarter.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/ui/MessageBox.h"
#include "Units/BRMUtils.h"
#include "Units/ZVAppInit.h"
#include "Units/ZVMessageBox.h"

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return platform && *platform;
}

// The application is made at the first box, so a run that asks nothing never starts Qt.
void ShowBoxesThroughQtWhenThereIsADisplay(int& argc, char** argv) {
  if (!HasDisplay()) return;
  win::SetMessageBoxHandler([&argc, argv](win::HWND owner, const std::string& text, const std::string& caption,
                                          win::UINT type) {
    static std::unique_ptr<QApplication> app;
    if (!app) {
      app = std::make_unique<QApplication>(argc, argv);
      Units::InstallQtMessageBoxHandler();
    }
    return win::MessageBox(owner, text, caption, type);
  });
}

}  // namespace

int main(int argc, char** argv) {
  win::machine::SetProgramIs32Bit(true);  // as the suite's programs are
  ShowBoxesThroughQtWhenThereIsADisplay(argc, argv);
  Units::CheckCompatibilityMode();
  BRMUtils::Initialization();
  BriskoStarter::Run();
  BRMUtils::Finalization();
  return 0;
}
