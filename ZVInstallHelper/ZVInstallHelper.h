#pragma once
// The install helper's sequence: at installation the suite's machine-wide keys are opened to
// every user, the modules registered (with "-setup-install"; a failure rolls back the rows before
// it) and the foreign user-agent tokens removed; at removal ("-setup-uninstall", which wins) the
// modules are unregistered from the last row back, Taskaro's task-manager replacement removed,
// Ramzeno asked to close, the maintenance task deleted and an older version's task given back.
// The result is the exit code: 0, or the Windows error of the first module that failed.
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace ZVInstallHelper {

// The machine-wide keys made accessible at installation, in this order.
extern const char* const kAccessibleKeys[6];

// The Image File Execution Options key of the task manager, read in the native view.
inline constexpr const char* kTaskManagerKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\taskmgr.exe";
inline constexpr const char* kLauncher = "TaskaroLauncher.exe";

win::DWORD Run();

// The removal's task-manager step: starts the launcher from the program folder, elevated and
// hidden, when the task manager's "Debugger" names it. True when it was started.
bool RemoveTaskManagerReplacement();

}  // namespace ZVInstallHelper
