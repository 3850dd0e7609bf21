#pragma once
// The command groups of zelvo-machine. Each takes the words after its group name and returns
// the process's exit code: 0 done, 1 the machine refused or failed (one line on stderr), 2 the
// command line was wrong.
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace zelvo::machinetool {

using Args = std::vector<std::string>;

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Prints "zelvo-machine: <what>: <Windows text> (error N)" and returns kFailed.
int Failed(const std::string& what, win::DWORD error);
// Prints "zelvo-machine: <what>" and returns kUsage.
int UsageError(const std::string& what);

int ServiceCommand(const Args& args);
// Starts a service and waits while it starts; ERROR_SUCCESS once it runs, else the error.
win::DWORD StartServiceAndWait(const std::string& name, const std::vector<std::string>& serviceArgs);
int EventLogCommand(const Args& args);
int VolumeCommand(const Args& args);
int RegCommand(const Args& args);
int ImportCommand(const Args& args);
int ExportCommand(const Args& args);
int InfoCommand();
int CreateCommand(const Args& args);
int InstallCommand(const Args& args);
int TasksCommand(const Args& args);
int RestartCommand(const Args& args);
int ProtectionCommand(const Args& args);
int VersionCommand(const Args& args);
int WindowsCommand(const Args& args);
int MessageCommand(const Args& args);
int UserCommand(const Args& args);
int ComputerCommand(const Args& args);
int ImageCommand(const Args& args);
int ShortcutCommand(const Args& args);

}  // namespace zelvo::machinetool
