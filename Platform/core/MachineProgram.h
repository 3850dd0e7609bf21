#pragma once
// Host programs: the one posix_spawn set-up of the machine (CreateProcess, the machine's own
// programs, the host tools it runs), and the programs of the machine itself (the service monitor,
// the event log writer): where they are, and how one is started so that it outlives the process
// that asked for it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/core/AccountProcess.h"
#include "Platform/core/WinTypes.h"

namespace win {

struct SpawnRequest {
  std::string program;  // searched in PATH when `searchPath` and it has no slash
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> environment;  // "NAME=value" entries; none: this process's
  std::vector<std::pair<int, int>> descriptors;         // {ours, theirs}: ours becomes theirs in the program
  bool nullInput = false;                               // descriptor 0 reads /dev/null
  bool nullOutput = false;                              // descriptors 1 and 2 write to /dev/null
  std::string folder;                                   // the program's working folder; empty: ours
  bool emptySignalMask = false;                         // the program blocks no signal, whatever we block
  bool searchPath = false;
  // Root only: the program runs as this account (BecomeHostAccount), with no descriptor of ours
  // but the three standard ones and those handed over; the folder is entered as the account.
  std::optional<HostAccount> account;
};

// Starts the program; 0 with its process id, or the error number posix_spawn (or, for another
// account, the failing step: ENOTDIR for a folder it may not enter) gave. Descriptors are handed over first, then /dev/null, then the
// folder is entered.
int SpawnProgram(const SpawnRequest& request, int* processId);

}  // namespace win

namespace win::machine {

// `$<envVar>` when set; else `name` beside the running program (an installed layout); else
// `builtPath`, where the build left it.
std::string MachineProgramPath(const char* name, const char* envVar, const char* builtPath);

// Starts `argv[0]` with `argv`, with no console (its standard streams are /dev/null, as a
// Windows service has none: holding the caller's output open would keep a pipe from its reader
// for the program's whole life) and the write end of a start pipe as descriptor 3. The program
// detaches at once (its first process ends), then reports its start as a four-byte
// little-endian Windows error on descriptor 3. Returns that error; ERROR_FILE_NOT_FOUND for a
// program that is not there; ERROR_SERVICE_REQUEST_TIMEOUT when nothing came within
// `timeoutMs`; ERROR_PROCESS_ABORTED when it ended without a report.
DWORD StartMachineProgram(const std::vector<std::string>& argv, int timeoutMs);

}  // namespace win::machine
