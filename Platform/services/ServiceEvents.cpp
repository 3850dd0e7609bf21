// What Windows itself sends to running services.
#include "Platform/services/ServiceEvents.h"

#include "Platform/security/Token.h"
#include "Platform/services/ServiceRuntime.h"

namespace win::machine {

namespace {

// Sends `control` to every running real service that `wants` it.
template <typename Wants>
DWORD Broadcast(DWORD control, DWORD eventType, const std::string& data, Wants wants) {
  if (!IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  svcstate::Snapshot s = svcrt::View();
  for (const auto& [name, r] : s.records) {
    if (!svcrt::IsReal(r) || r.state == SERVICE_STOPPED || r.state == SERVICE_START_PENDING || !wants(r)) continue;
    svcrt::SendControl(r, control, eventType, data, nullptr);
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD BroadcastPowerEvent(DWORD powerEvent) {
  return Broadcast(SERVICE_CONTROL_POWEREVENT, powerEvent, {},
                   [](const svcstate::Record& r) { return (r.controlsAccepted & SERVICE_ACCEPT_POWEREVENT) != 0; });
}

DWORD BroadcastVolumeEvent(DWORD deviceEvent, std::string_view volumeName) {
  return Broadcast(SERVICE_CONTROL_DEVICEEVENT, deviceEvent, std::string(volumeName),
                   [](const svcstate::Record& r) { return r.deviceNotify; });
}

DWORD ShutdownServices() {
  DWORD rc = Broadcast(SERVICE_CONTROL_SHUTDOWN, 0, {},
                       [](const svcstate::Record& r) { return (r.controlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0; });
  if (rc != ERROR_SUCCESS) return rc;
  return svcstate::Update(
      [](svcstate::Snapshot& s) -> DWORD {
        ULONGLONG now = svcstate::NowMs();
        svcrt::Normalize(s, now);
        for (auto& [name, r] : s.records) {
          if (svcrt::IsReal(r) || r.state == SERVICE_STOPPED) continue;
          r.state = SERVICE_STOPPED;
          r.controlsAccepted = r.checkPoint = r.waitHint = 0;
          r.win32ExitCode = ERROR_SUCCESS;
          r.pendingUntil = 0;
          r.since = now;
        }
        return ERROR_SUCCESS;
      },
      svcrt::Boot);
}

}  // namespace win::machine
