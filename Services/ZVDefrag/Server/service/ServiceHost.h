#pragma once
// ZelvoDefragService's host: the program's checks at start, the service main and the control
// handler of the service "Zelvo.Defrag". The service main runs the pipe server until it stops;
// STOP and SHUTDOWN stop the server. The status record is shared by the service main and the
// handler and reported under one lock: the handler reports SERVICE_STOP_PENDING before it stops
// the server, so SERVICE_STOPPED, which the service main reports once the server's wait
// returns, is always the last report.
#include <functional>

#include "Platform/services/Services.h"

namespace zvdefrag {

inline constexpr const char* kServiceName = "Zelvo.Defrag";

// Exit codes of the program.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitNotLocalSystem = 5;
inline constexpr int kExitBadEnvironment = 10;  // a 32-bit copy on 64-bit Windows, or not started by the manager
// Foreground mode only (a console sees why it ended): another process serves the pipe (1056),
// or the service stopped with another error.
inline constexpr int kExitAlreadyRunning = 11;
inline constexpr int kExitServiceFailed = 12;

// The program: the checks, then the dispatcher until the service has stopped. The result is
// also left as the thread's last error.
int ServiceProgramMain(bool foreground);

bool IsRunningUnderWow64();
bool IsLocalSystem();

void ServiceMain(win::DWORD argc, char** argv);
win::DWORD ServiceCtrlHandlerEx(win::DWORD control, win::DWORD eventType, void* eventData, void* context);

// Every status the host reports, as it reports it (tests watch the order).
void SetStatusObserver(std::function<void(const win::SERVICE_STATUS&)> observer);

}  // namespace zvdefrag
