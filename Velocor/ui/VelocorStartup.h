#pragma once
// Velocor's start: the command-line switches, the COM registration switches, the first-run
// questionnaire, the main window and the pumping until its tab strip has loaded.
#include <functional>
#include <string>
#include <vector>

#include "Velocor/ui/ufrmMain.h"

class TZVQuestionnaire;

struct TVelocorStartup {
  // Shows the questionnaire dialog filled from the model, modally; True when it ended with OK
  // (the dialog has then written the answers). Empty: the questionnaire dialog.
  std::function<bool(TZVQuestionnaire&)> ShowQuestionnaire;
  // The main window's options; the first argument is the command line's.
  TfrmMainOptions Window;
  // Called with the main window once it exists, before it is shown.
  std::function<void(TfrmMain&)> OnMainWindow;
};

// The whole start after the process has chosen its platform: makes the application object and
// returns the exit code. `args` are the arguments after the program's name.
int VelocorMain(int argc, char** argv, const TVelocorStartup& startup = {});

// "/regserver" or "/unregserver" (after a slash or a hyphen, any case) anywhere on the command
// line: 1 register, -1 unregister, 0 neither.
int ComRegistrationSwitch(const std::vector<std::string>& args);
// Writes (or removes) HKEY_CLASSES_ROOT\CLSID\{...} of the zelvo:// protocol handler's class,
// served by `programPath` (a Windows path). Removing ignores registry errors.
bool RegisterComServer(const std::string& programPath);
void UnregisterComServer();

// Pumps the application's events until the window's tab strip reports loaded: at most 2001
// passes, each testing the flag first, else running what is pending and sleeping 1 ms. Returns
// the passes made.
int PumpUntilTabBarLoaded(const TfrmMain& window);
