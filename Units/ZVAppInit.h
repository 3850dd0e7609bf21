#pragma once
// The start-up sequence every desktop program of the suite runs first in main, before its
// main window exists: out of a compatibility mode it was started in (restarting itself,
// elevated when the layers are the machine's and the user is limited), the program password
// once per running program and account, and the reminder of a due update check.
//
// Exit codes chosen here: 10 (the user declined to run in compatibility mode), 1237 (restarted
// without the compatibility layers), 0 (password not given, or the update program asked the
// program to end).
#include <string>
#include <string_view>
#include <vector>

namespace Units {

// The switch an elevated restart adds, so the new process removes the layers without asking.
inline constexpr const char* kRestartMarker = "-appcompat-fix-restarted-as-admin";

// The whole sequence. The password mutex it takes is held until ZVAppFinalize or the end of the
// process.
void ZVAppInitialize();
void ZVAppFinalize();

// A program file's name as the suite's lists compare it: lower case, without ".exe", so the
// installed "Velocor.exe" and a build's "Velocor" are one program.
std::string ProgramName(std::string_view programFile);

// Whether the program (its file name) takes part in the password gate and the update reminder:
// named in the suite's tool list and not in its helper list (Corekit's suite setting).
bool TakesPart(std::string_view programFile);

// Unattended starts of the suite's background programs, by program file and arguments
// (IsUnattendedStart: the own ones).
bool IsUnattendedStartOf(std::string_view programFile, const std::vector<std::string>& arguments);
bool IsUnattendedStart();

void CheckCompatibilityMode();
// Starts the program's own module again with its arguments (the marker dropped, and added once
// when elevated), quoted so they arrive unchanged. True when the new process was started.
bool RestartSelf(bool elevated);

void ShowUpdateReminder();
// days: whole days since the last update check, -1 when there was none or it lies in the
// future. Due then, or after more than 20 days.
bool IsUpdateCheckDue(int& days);

// The password mutex: in the calling account's own namespace (Local\), so only a process of the
// same account that passed the gate can have made it.
std::string PasswordMutexName();

// The program's own file name and its arguments (after the program), as Windows splits its
// command line.
std::string OwnProgramFile();
std::vector<std::string> OwnArguments();

}  // namespace Units
