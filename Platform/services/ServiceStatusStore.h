#pragma once
// The manager's run-time state of every service, shared by all processes of the machine.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Platform/core/Strings.h"
#include "Platform/services/Services.h"

namespace win::svcstate {

struct Record {
  DWORD state = SERVICE_STOPPED;
  DWORD type = 0;
  DWORD controlsAccepted = 0;
  DWORD win32ExitCode = 0;
  DWORD specificExitCode = 0;
  DWORD checkPoint = 0;
  DWORD waitHint = 0;
  DWORD pid = 0;                 // the service's process, when it really runs
  DWORD monitorPid = 0;          // the process that watches it for the manager
  ULONGLONG monitorStart = 0;    // its start time (clock ticks since boot), against pid reuse
  ULONGLONG since = 0;           // when this state was entered (ms since 1970)
  ULONGLONG pendingUntil = 0;    // emulated services: when the pending state ends (ms since 1970)
  std::string socket;            // the monitor's control socket
  bool processExited = false;
  DWORD processExitCode = 0;     // the host exit status of the service's last process
  bool deviceNotify = false;     // registered for volume notifications
};

using RecordMap = std::map<std::string, Record, NameLess>;

struct Snapshot {
  bool booted = false;  // false: no state yet, every service is as the machine's start left it
  RecordMap records;
  // The database lock (LockServiceDatabase).
  DWORD lockPid = 0;
  ULONGLONG lockSince = 0;
  std::string lockOwner;
  bool bootAccepted = false;
};

// Reads the state as it stands (no lock needed: the file is replaced atomically). Only a state
// file of the run folder's owner is read; anything else counts as no state yet.
Snapshot Read();

// Runs `change` under the machine-wide lock on the latest state and writes the result when it
// returns ERROR_SUCCESS. `boot` fills the state of a machine that has none yet. Only the account
// that owns the run folder writes the state; the lock is private to it, and any other account
// gets ERROR_ACCESS_DENIED at once, without waiting.
DWORD Update(const std::function<DWORD(Snapshot&)>& change, const std::function<void(Snapshot&)>& boot);

// Parser of the state file, bounds-checked (exposed for tests).
std::optional<Snapshot> Parse(std::string_view text);
std::string Format(const Snapshot& snapshot);

ULONGLONG NowMs();
// The start time of a process (field 22 of /proc/<pid>/stat), 0 when it is gone.
ULONGLONG ProcessStartTime(DWORD pid);

}  // namespace win::svcstate
