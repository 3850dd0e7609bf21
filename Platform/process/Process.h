#pragma once
// Processes: the process list and image paths (from /proc), starting programs with Windows
// command lines, waiting for them, their exit codes and times, and the running program's own
// path and command line. A process handle is signalled when the process ends.
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/core/Time.h"
#include "Platform/core/WinTypes.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Threads.h"  // STILL_ACTIVE

namespace win {

constexpr ACCESS_MASK PROCESS_TERMINATE = 0x0001;
constexpr ACCESS_MASK PROCESS_VM_READ = 0x0010;
constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
constexpr ACCESS_MASK PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x001FFFFF;

constexpr DWORD PROCESS_NAME_NATIVE = 0x1;

// Ids of the running processes (Linux process ids), ascending.
bool EnumProcesses(std::vector<DWORD>& processIds);

// Id 0 or an id with no process fails with ERROR_INVALID_PARAMETER. A process of another user
// opens only for PROCESS_QUERY_LIMITED_INFORMATION and SYNCHRONIZE unless the caller is
// LocalSystem; more fails with ERROR_ACCESS_DENIED.
HANDLE OpenProcess(ACCESS_MASK desiredAccess, bool inheritHandle, DWORD processId);

// `\Device\HarddiskVolumeN\...`: the volume device of the drive that holds the image. Returns
// the length, or 0 with the last error set (ERROR_ACCESS_DENIED when the host does not show
// that process's image to the caller).
DWORD GetProcessImageFileName(HANDLE process, std::string& imageFileName);
// Drive-letter form (`C:\...`; a host path outside every drive is on Z:), or with
// PROCESS_NAME_NATIVE the device form above.
bool QueryFullProcessImageName(HANDLE process, DWORD flags, std::string& exeName);
// The device name a drive's volume has (`\Device\HarddiskVolume1` for C:), or empty.
std::string VolumeDeviceNameForDrive(char driveLetter);

bool GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime);

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr WORD SW_HIDE = 0;
constexpr WORD SW_SHOWNORMAL = 1;
constexpr WORD SW_SHOW = 5;
constexpr WORD SW_SHOWDEFAULT = 10;

struct STARTUPINFO {
  DWORD dwFlags = 0;
  WORD wShowWindow = SW_SHOWDEFAULT;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess = nullptr;
  HANDLE hThread = nullptr;  // the machine has no handles to another process's threads: null
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;
};

// Starts a program. The program is `applicationName`, or else the first argument of
// `commandLine`; a Windows path goes through the drive table, a bare name is looked for beside
// the running program, in the current folder, in the machine's System32 and Windows folders and
// on the host's PATH, and `name.exe` also finds `name` (host programs have no extension) and the
// other way round. The new program's
// arguments are CommandLineToArgv(commandLine) after the first, and its GetCommandLine() is
// `commandLine` itself. `environment` (entries "NAME=value") replaces the inherited one when
// given. Handles are never inherited (the machine's handles are not host descriptors).
// Failures: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED (not executable), ERROR_DIRECTORY (bad
// current folder).
bool CreateProcess(const std::string& applicationName, const std::string& commandLine,
                   const void* processAttributes, const void* threadAttributes, bool inheritHandles,
                   DWORD creationFlags, const std::vector<std::string>* environment,
                   const std::string& currentDirectory, const STARTUPINFO* startupInfo,
                   PROCESS_INFORMATION* processInformation);

// CreateProcess for another host account (CreateProcessAsUser with that account's logon; the
// machine's own services start programs so: a scheduled task runs as its principal). Only root
// may start a program as another account (ERROR_PRIVILEGE_NOT_HELD). The program runs with the
// account's ids and groups, keeps no privilege and can gain none, gets no descriptor of the
// caller's but the standard output and error (its input is empty) and exactly `environment`,
// and enters its folder as the account (ERROR_DIRECTORY when it may not). The process is the
// caller's child in every other way: its handle, exit code and TerminateProcess.
bool CreateProcessAsAccount(unsigned uid, const std::string& applicationName, const std::string& commandLine,
                            const std::vector<std::string>& environment, const std::string& currentDirectory,
                            const STARTUPINFO* startupInfo, PROCESS_INFORMATION* processInformation);

// ShellExecuteEx for programs: `lpFile` and `lpParameters` make the command line. The verb
// "runas" asks for elevation: a process that is already LocalSystem starts the program as it
// is; anybody else is refused with ERROR_CANCELLED, as when a user declines the consent prompt
// (the machine has no way to ask). A file that is not a program fails with
// ERROR_NO_ASSOCIATION. hInstApp is above 32 on success, as on Windows.
constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr DWORD SEE_MASK_FLAG_NO_UI = 0x00000400;

struct SHELLEXECUTEINFO {
  DWORD fMask = 0;
  std::string lpVerb;
  std::string lpFile;
  std::string lpParameters;
  std::string lpDirectory;
  int nShow = SW_SHOWNORMAL;
  std::intptr_t hInstApp = 0;
  HANDLE hProcess = nullptr;  // with SEE_MASK_NOCLOSEPROCESS
};
bool ShellExecuteEx(SHELLEXECUTEINFO* info);
// Above 32 on success; else a small error number (2 file not found, 5 access denied, 31 no
// association).
std::intptr_t ShellExecute(const std::string& verb, const std::string& file, const std::string& parameters,
                           const std::string& directory, int showCommand);

// The full 32-bit code when the process is a program of this system started by this process
// and ended through ExitProcess (or returned a code below 256 from main); a process ended by a
// signal gives the code of the matching Windows exception (0xC0000005 for a segmentation fault),
// one ended by TerminateProcess the code given there. STILL_ACTIVE (259) while it runs.
bool GetExitCodeProcess(HANDLE process, DWORD* exitCode);
bool TerminateProcess(HANDLE process, unsigned exitCode);

// Ends the calling process at once with the 32-bit code; the process that started it sees that
// code in GetExitCodeProcess, everybody else the host's 8-bit status: the code's low byte, or
// 255 for a non-zero code whose low byte is 0 (256, 0x80070400), so that no failure reaches a
// shell as success.
[[noreturn]] void ExitProcess(unsigned exitCode);

// The running program's path in drive-letter form (module must be null: only the program
// itself is a module here). Returns the length, or 0 with the last error set.
DWORD GetModuleFileName(std::nullptr_t module, std::string& fileName);
// What the starting process passed in CreateProcess's STARTUPINFO (ShellExecute passes its show
// command with STARTF_USESHOWWINDOW); without one, no flags and SW_SHOWDEFAULT.
void GetStartupInfo(STARTUPINFO* startupInfo);

// The verb ShellExecuteEx started this program with (as the caller gave it, "" for none); empty
// for a program started by CreateProcess or from outside the machine.
std::string GetShellVerb();

// The command line the program was started with (see CreateProcess); for a program started
// otherwise, one built from its arguments.
std::string GetCommandLine();

// Adds how this program was started (command line, shell verb, show command, its account and the
// time) to the machine's record of outside calls; the stand-ins of outside programs call it first.
// Returns a Windows error.
DWORD RecordThisCall();

// The Terminal Services session of a process: services and LocalSystem run in session 0; users
// in session 1 on Vista (session 0 isolation) and in session 0 on XP. A process id with no
// process fails with ERROR_INVALID_PARAMETER.
bool ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

// WOW64: a 32-bit program (the machine's ProgramIs32Bit) on a 64-bit machine.
bool IsWow64Process(HANDLE process, bool* wow64Process);

}  // namespace win
