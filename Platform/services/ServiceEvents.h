#pragma once
// What Windows itself sends to running services: power events, volume arrival and removal,
// and the shutdown of the system. Only LocalSystem (root) may send them; the calls return a
// Windows error and wait until every service that accepts the event has answered.
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace win::machine {

// SERVICE_CONTROL_POWEREVENT with `powerEvent` (PBT_APMSUSPEND, PBT_APMRESUMESUSPEND, ...) to
// every running service that accepts SERVICE_ACCEPT_POWEREVENT.
DWORD BroadcastPowerEvent(DWORD powerEvent);

// SERVICE_CONTROL_DEVICEEVENT (DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE) for a volume
// interface to every running service that registered for volume notifications.
DWORD BroadcastVolumeEvent(DWORD deviceEvent, std::string_view volumeName);

// SERVICE_CONTROL_SHUTDOWN to every running service that accepts it; emulated services stop.
DWORD ShutdownServices();

}  // namespace win::machine
