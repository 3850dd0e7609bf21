// Host processes: starting a service's monitor and talking to it over its control socket.
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/services/ServiceChannel.h"
#include "Platform/services/ServiceRuntime.h"

#ifndef ZELVO_SERVICE_MONITOR_PATH
#define ZELVO_SERVICE_MONITOR_PATH ""
#endif

extern char** environ;

namespace win::svcrt {

namespace {

std::string MonitorPath() {
  if (const char* p = std::getenv("ZELVO_SERVICE_MONITOR"); p && *p) return p;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && std::filesystem::exists(exe.parent_path() / "zelvo-service-monitor", ec))
    return (exe.parent_path() / "zelvo-service-monitor").string();
  return ZELVO_SERVICE_MONITOR_PATH;
}

}  // namespace

DWORD SpawnMonitor(const std::string& name, const std::vector<std::string>& args) {
  std::string monitor = MonitorPath();
  if (monitor.empty() || access(monitor.c_str(), X_OK) != 0) return ERROR_FILE_NOT_FOUND;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return WinErrorFromErrno(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end reaches the monitor as fd 3 (dup2 clears close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  // A service has no console, as on Windows: the monitor and its service outlive the caller, and
  // holding the caller's output open would keep a pipe from its reader for the service's life.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argStrings = {monitor, name, "3"};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, monitor.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ready[1]);
  if (rc != 0) {
    close(ready[0]);
    return WinErrorFromErrno(rc);
  }
  // The monitor detaches at once (its first process exits), so nothing here waits for it later.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
  pollfd p{ready[0], POLLIN, 0};
  if (poll(&p, 1, kServiceTimeoutMs + 10000) > 0) {
    BYTE b[4];
    ssize_t n = read(ready[0], b, 4);
    result = n == 4 ? ReadLe32(b) : ERROR_PROCESS_ABORTED;
  }
  close(ready[0]);
  return result;
}

DWORD SendControl(const svcstate::Record& r, DWORD control, DWORD eventType, const std::string& data,
                  SERVICE_STATUS_PROCESS* status) {
  int fd = svcipc::Connect(r.socket);
  if (fd < 0) return ERROR_SERVICE_NOT_ACTIVE;
  DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
  if (svcipc::Send(fd, svcipc::Message{svcipc::kControl, {control, eventType}, data})) {
    bool timedOut = false;
    auto reply = svcipc::Receive(fd, kServiceTimeoutMs + 5000, &timedOut);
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
