#pragma once
// Run-time rules shared by the manager's calls and the monitor of a running service: how a
// stored state is seen now, how the machine's start leaves services, and how a real service
// process is started and controlled.
#include <optional>
#include <string>
#include <vector>

#include "Platform/services/ServiceDatabase.h"
#include "Platform/services/ServiceStatusStore.h"

namespace win::svcrt {

// How long an emulated service stays in a pending state.
constexpr ULONGLONG kEmulatedPendingMs = 100;
// How long an emulated service takes to stop: kEmulatedPendingMs, unless the machine's settings
// say otherwise (HKLM\SOFTWARE\Zelvo\Machine\Services\<name> "StopTimeMs", milliseconds;
// 0xFFFFFFFF: it never stops). nullopt for never.
std::optional<ULONGLONG> EmulatedStopMs(const std::string& name);
// How long the manager waits for a service process to connect or to answer a control.
constexpr int kServiceTimeoutMs = 30000;

// Brings every record to what it is now: emulated pending states that have run their time are
// over; a real service whose monitor is gone counts as stopped (ERROR_PROCESS_ABORTED).
void Normalize(svcstate::Snapshot& s, ULONGLONG now);
// The machine's start: automatic emulated services (and what they need) run. Our own programs
// run only when started, and a service whose image is missing never runs, so neither reads as
// running with no process; everything else has never been started.
void Boot(svcstate::Snapshot& s);
// The state as every process sees it now (booted and normalized in memory).
svcstate::Snapshot View();

bool IsReal(const svcstate::Record& r);
DWORD EmulatedAccepted(const std::string& name, DWORD type);
SERVICE_STATUS_PROCESS StatusOf(const svcstate::Record* r);
SERVICE_STATUS ToStatus(const SERVICE_STATUS_PROCESS& p);

// The right a control needs; 0 with ERROR_INVALID_PARAMETER in `*error` for one a caller may
// not send. Machine-sent controls (shutdown, power, device events) need LocalSystem.
ACCESS_MASK RightForControl(DWORD control, DWORD* error);

// Starts the monitor that runs the service process; returns when the service has connected
// (ERROR_SUCCESS) or failed. The record must already be START_PENDING.
DWORD SpawnMonitor(const std::string& name, const std::vector<std::string>& args);

// Sends a control to a running service's monitor and waits for its answer.
DWORD SendControl(const svcstate::Record& r, DWORD control, DWORD eventType, const std::string& data,
                  SERVICE_STATUS_PROCESS* status);

// Removes a service marked for deletion once it is stopped. Returns true when it went.
bool RemoveIfMarked(const std::string& name);

}  // namespace win::svcrt
