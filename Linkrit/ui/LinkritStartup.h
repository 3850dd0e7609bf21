#pragma once
// Linkrit's start: the suite's start-up checks, the ignore list, the plug-ins, the wizard (which
// scans by itself) and the review dialog beside it, and the message loop until the wizard closes.
// It takes no command-line switches of its own.
//
// ZELVO_SNAPSHOT=<file.png>: once the list is filled (or the summary shown, when nothing was
// found) the window is saved there and the program ends with 0 (1 when it cannot be saved).
#include <functional>

namespace Linkrit {

class TfrmLKWizard;

// The whole start after the process has chosen its platform; returns the exit code.
// `onWizard`, when given, sees the wizard before it is shown.
int LinkritMain(int argc, char** argv, const std::function<void(TfrmLKWizard&)>& onWizard = {});

}  // namespace Linkrit
