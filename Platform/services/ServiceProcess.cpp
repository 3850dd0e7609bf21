// Host processes: starting a service's monitor and talking to it over its control socket.
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "Platform/core/MachineProgram.h"
#include "Platform/services/ServiceChannel.h"
#include "Platform/services/ServiceRuntime.h"

#ifndef ZELVO_SERVICE_MONITOR_PATH
#define ZELVO_SERVICE_MONITOR_PATH ""
#endif

namespace win::svcrt {

namespace {

std::string MonitorPath() {
  return machine::MachineProgramPath("zelvo-service-monitor", "ZELVO_SERVICE_MONITOR", ZELVO_SERVICE_MONITOR_PATH);
}

}  // namespace

DWORD SpawnMonitor(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {MonitorPath(), name, "3"};
  argv.insert(argv.end(), args.begin(), args.end());
  return machine::StartMachineProgram(argv, kServiceTimeoutMs + 10000);
}

DWORD SendControl(const svcstate::Record& r, DWORD control, DWORD eventType, const std::string& data,
                  SERVICE_STATUS_PROCESS* status) {
  int fd = svcipc::Connect(r.socket);
  if (fd < 0) return ERROR_SERVICE_NOT_ACTIVE;
  DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
  // A monitor that turns this account away ("busy") answers at once and closes, perhaps before
  // the control is sent: its answer is read either way.
  bool const sent = svcipc::Send(fd, svcipc::Message{svcipc::kControl, {control, eventType}, data});
  {
    bool timedOut = false;
    auto reply = svcipc::Receive(fd, sent ? kServiceTimeoutMs + 5000 : 0, &timedOut);
    if (reply && reply->type == svcipc::kResult && reply->nums.size() == 8) {
      result = reply->nums[0];
      if (status) {
        status->dwServiceType = reply->nums[1];
        status->dwCurrentState = reply->nums[2];
        status->dwControlsAccepted = reply->nums[3];
        status->dwWin32ExitCode = reply->nums[4];
        status->dwServiceSpecificExitCode = reply->nums[5];
        status->dwCheckPoint = reply->nums[6];
        status->dwWaitHint = reply->nums[7];
        status->dwProcessId = r.pid;
      }
    } else if (!timedOut) {
      result = ERROR_SERVICE_NOT_ACTIVE;
    }
  }
  close(fd);
  return result;
}

}  // namespace win::svcrt
