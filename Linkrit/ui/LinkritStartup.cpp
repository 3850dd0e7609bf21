#include "Linkrit/ui/LinkritStartup.h"

#include <cstdlib>
#include <exception>
#include <string>

#include <QApplication>
#include <QTimer>

#include "Linkrit/LK_Common.h"
#include "Linkrit/ui/ufrmLKResult.h"
#include "Linkrit/ui/ufrmLKWizard.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/ui/MessageBox.h"
#include "Units/ZVAppInit.h"
#include "Units/ZVDisplay.h"
#include "Units/ZVExceptionHandler.h"
#include "Units/ZVMessageBox.h"

namespace Linkrit {

namespace {

constexpr const char* kTitle = "Zelvo Linkrit";

int RunProgramBlock(const std::function<void(TfrmLKWizard&)>& onWizard) {
  QApplication::setApplicationName(kTitle);
  QApplication::setApplicationDisplayName(kTitle);
  LoadIgnoredProblems();
  TfrmLKWizard wizard;
  // Made beside the wizard, as the program always has; nothing in the program opens it
  // (zelvo-dialogs review shows it over a scan).
  TfrmLKResult review(wizard.Engine(), &wizard);
  int snapshotResult = -1;
  if (const char* snapshot = std::getenv("ZELVO_SNAPSHOT"); snapshot && *snapshot) {
    const std::string file = snapshot;
    wizard.OnPageShown = [&wizard, &snapshotResult, file] {
      if (snapshotResult >= 0) return;
      // Saved once the page has been laid out and drawn.
      QTimer::singleShot(0, &wizard, [&wizard, &snapshotResult, file] {
        snapshotResult = Units::SaveWindowSnapshot(wizard, file, "Linkrit") ? 0 : 1;
        wizard.close();
      });
    };
  }
  if (onWizard) onWizard(wizard);
  wizard.show();
  const int code = QApplication::exec();
  Units::ZVAppFinalize();
  return snapshotResult >= 0 ? snapshotResult : code;
}

}  // namespace

int LinkritMain(int argc, char** argv, const std::function<void(TfrmLKWizard&)>& onWizard) {
  Units::DrawOffscreenWithoutDisplay();
  win::machine::SetProgramIs32Bit(true);  // as the suite's desktop programs are
  Units::InstallExceptionPolicy();
  Units::TZVApplication app(argc, argv);
  Units::InstallQtMessageBoxHandler();
  Units::ZVAppInitialize();
  try {
    return RunProgramBlock(onWizard);
  } catch (const std::exception& e) {
    win::MessageBox(nullptr, e.what(), kTitle, win::MB_OK | win::MB_ICONERROR);
  } catch (...) {
    win::MessageBox(nullptr, "Zelvo Linkrit ended after an unknown error.", kTitle, win::MB_OK | win::MB_ICONERROR);
  }
  Units::ZVAppFinalize();
  return 1;
}

}  // namespace Linkrit
