// Host process side of a service program: the dispatcher, the control handler and status
// reports, over the channel its monitor opened (or signals, in foreground mode).
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Platform/core/Strings.h"
#include "Platform/services/ServiceChannel.h"
#include "Platform/services/Services.h"

namespace win {

struct SERVICE_STATUS_HANDLE__ {
  int unused = 0;
};
struct HDEVNOTIFY__ {
  int unused = 0;
};

namespace {

struct DispatcherState {
  std::mutex mutex;
  bool running = false;        // inside StartServiceCtrlDispatcher
  bool foreground = false;
  int statusFd = -1, controlFd = -1;
  int wake[2] = {-1, -1};      // wakes the dispatcher loop (stopped, or a signal)
  std::string serviceName;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  bool stopped = false;
  SERVICE_STATUS last{};
  std::mutex statusMutex;      // one status report at a time on the channel
};

DispatcherState g_state;
SERVICE_STATUS_HANDLE__ g_statusHandle;
HDEVNOTIFY__ g_devNotify;
std::atomic<bool> g_foregroundRequested{false};
std::atomic<int> g_signalWriteFd{-1};


bool ForegroundInEnvironment() {
  const char* env = std::getenv("ZELVO_SERVICE_FOREGROUND");
  return env && std::strcmp(env, "1") == 0;
}

bool ForegroundWanted() { return g_foregroundRequested || ForegroundInEnvironment(); }

void Wake() {
  if (g_state.wake[1] >= 0) (void)!write(g_state.wake[1], "w", 1);
}

void OnSignal(int) {
  int fd = g_signalWriteFd.load();
  if (fd >= 0) (void)!write(fd, "s", 1);
}

// Sends a message on the status channel and waits for the monitor's answer.
std::optional<svcipc::Message> Ask(const svcipc::Message& m) {
  std::lock_guard lock(g_state.statusMutex);
  if (g_state.statusFd < 0 || !svcipc::Send(g_state.statusFd, m)) return std::nullopt;
  auto reply = svcipc::Receive(g_state.statusFd, 30000);
  if (!reply || reply->type != svcipc::kAck || reply->nums.empty()) return std::nullopt;
  return reply;
}

DWORD CallHandler(DWORD control, DWORD eventType, void* data) {
  LPHANDLER_FUNCTION_EX handler;
  void* context;
  {
    std::lock_guard lock(g_state.mutex);
    handler = g_state.handler;
    context = g_state.context;
  }
  if (!handler) return ERROR_SERVICE_NO_THREAD;
  return handler(control, eventType, data, context);
}

void RunServiceMain(const SERVICE_TABLE_ENTRY& entry, std::vector<std::string> args) {
  std::thread([entry, args = std::move(args)]() mutable {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    entry.lpServiceProc(DWORD(args.size()), argv.data());
  }).detach();
}

BOOL RunUnderManager(const std::vector<SERVICE_TABLE_ENTRY>& table, int statusFd, int controlFd, std::string name) {
  g_state.statusFd = statusFd;
  g_state.controlFd = controlFd;
  g_state.serviceName = name;
  auto ack = Ask(svcipc::Message{svcipc::kConnect, {}, name});
  if (!ack) return FailWith(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // An own-process service runs the entry of its name, or else the first one.
  const SERVICE_TABLE_ENTRY* entry = &table.front();
  for (const SERVICE_TABLE_ENTRY& e : table)
    if (NamesEqual(e.lpServiceName, name)) entry = &e;
  std::vector<std::string> args = {name};
  for (const std::string& line : SplitString(ack->text, '\n'))
    if (!line.empty()) args.push_back(line);
  RunServiceMain(*entry, std::move(args));
  for (;;) {
    pollfd fds[2] = {{controlFd, POLLIN, 0}, {g_state.wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      char b[16];
      (void)!read(g_state.wake[0], b, sizeof(b));
    }
    {
      std::lock_guard lock(g_state.mutex);
      if (g_state.stopped) break;
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    auto m = svcipc::Receive(controlFd, 0);
    if (!m) break;  // the monitor is gone
    if (m->type != svcipc::kControl || m->nums.size() < 2) continue;
    DWORD control = m->nums[0], eventType = m->nums[1];
    DWORD result;
    if (control == SERVICE_CONTROL_DEVICEEVENT) {
      DEV_BROADCAST_DEVICEINTERFACE data;
      data.dbcc_classguid = std::string(GUID_DEVINTERFACE_VOLUME);
      data.dbcc_name = m->text;
      result = CallHandler(control, eventType, &data);
    } else {
      result = CallHandler(control, eventType, nullptr);
    }
    svcipc::Send(controlFd, svcipc::Message{svcipc::kReply, {result}, {}});
    std::lock_guard lock(g_state.mutex);
    if (g_state.stopped) break;
  }
  return TRUE;
}

BOOL RunForeground(const std::vector<SERVICE_TABLE_ENTRY>& table) {
  int sig[2];
  if (pipe2(sig, O_CLOEXEC | O_NONBLOCK) != 0) return FailWith(WinErrorFromErrno(errno));
  g_signalWriteFd = sig[1];
  struct sigaction sa {}, oldTerm{}, oldInt{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, &oldTerm);
  sigaction(SIGINT, &sa, &oldInt);
  g_state.foreground = true;
  g_state.serviceName = table.front().lpServiceName;
  RunServiceMain(table.front(), {table.front().lpServiceName});
  for (;;) {
    pollfd fds[2] = {{sig[0], POLLIN, 0}, {g_state.wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    char b[16];
    if (fds[1].revents & POLLIN) (void)!read(g_state.wake[0], b, sizeof(b));
    {
      std::lock_guard lock(g_state.mutex);
      if (g_state.stopped) break;
    }
    if (fds[0].revents & POLLIN) {
      while (read(sig[0], b, sizeof(b)) > 0) {
      }
      CallHandler(SERVICE_CONTROL_STOP, 0, nullptr);
    }
  }
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  g_signalWriteFd = -1;
  close(sig[0]);
  close(sig[1]);
  return TRUE;
}

}  // namespace

void SetServiceForegroundMode(bool foreground) { g_foregroundRequested = foreground; }

BOOL StartServiceCtrlDispatcher(const std::vector<SERVICE_TABLE_ENTRY>& table) {
  if (table.empty() || !table.front().lpServiceProc) return FailWith(ERROR_INVALID_PARAMETER);
  const char* channel = std::getenv("ZELVO_SERVICE_CHANNEL");
  const char* name = std::getenv("ZELVO_SERVICE_NAME");
  int statusFd = -1, controlFd = -1;
  bool underManager = false;
  if (channel && name && std::sscanf(channel, "%d,%d", &statusFd, &controlFd) == 2 &&
      fcntl(statusFd, F_GETFD) >= 0 && fcntl(controlFd, F_GETFD) >= 0)
    underManager = true;
  if (!underManager && !ForegroundWanted()) return FailWith(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  {
    std::lock_guard lock(g_state.mutex);
    if (g_state.running) return FailWith(ERROR_SERVICE_ALREADY_RUNNING);
    g_state.running = true;
    g_state.stopped = false;
    g_state.handler = nullptr;
  }
  if (pipe2(g_state.wake, O_CLOEXEC | O_NONBLOCK) != 0) return FailWith(WinErrorFromErrno(errno));
  BOOL ok;
  if (underManager) {
    fcntl(statusFd, F_SETFD, FD_CLOEXEC);
    fcntl(controlFd, F_SETFD, FD_CLOEXEC);
    // Children of the service do not inherit the manager's channel.
    unsetenv("ZELVO_SERVICE_CHANNEL");
    ok = RunUnderManager(table, statusFd, controlFd, name);
  } else {
    ok = RunForeground(table);
  }
  std::lock_guard lock(g_state.mutex);
  g_state.running = false;
  return ok;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::string_view /*serviceName*/, LPHANDLER_FUNCTION_EX handler,
                                                   void* context) {
  std::lock_guard lock(g_state.mutex);
  if (!g_state.running) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  g_state.handler = handler;
  g_state.context = context;
  return &g_statusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, const SERVICE_STATUS* status) {
  if (statusHandle != &g_statusHandle) return FailWith(ERROR_INVALID_HANDLE);
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    return FailWith(ERROR_INVALID_DATA);
  if (!g_state.foreground) {
    auto ack = Ask(svcipc::Message{svcipc::kStatus,
                                   {status->dwServiceType, status->dwCurrentState, status->dwControlsAccepted,
                                    status->dwWin32ExitCode, status->dwServiceSpecificExitCode, status->dwCheckPoint,
                                    status->dwWaitHint},
                                   {}});
    if (!ack) return FailWith(ERROR_INVALID_HANDLE);
    if (ack->nums[0] != ERROR_SUCCESS) return FailWith(ack->nums[0]);
  }
  std::lock_guard lock(g_state.mutex);
  g_state.last = *status;
  if (status->dwCurrentState == SERVICE_STOPPED) {
    g_state.stopped = true;
    Wake();
  }
  return TRUE;
}

HDEVNOTIFY RegisterDeviceNotification(SERVICE_STATUS_HANDLE recipient, const DEV_BROADCAST_DEVICEINTERFACE& filter,
                                      DWORD flags) {
  if (!(flags & DEVICE_NOTIFY_SERVICE_HANDLE) || recipient != &g_statusHandle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (filter.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      (!(flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) && !NamesEqual(filter.dbcc_classguid, GUID_DEVINTERFACE_VOLUME))) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  if (!g_state.foreground && !Ask(svcipc::Message{svcipc::kDevNotify, {1}, {}})) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return nullptr;
  }
  return &g_devNotify;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  if (handle != &g_devNotify) return FailWith(ERROR_INVALID_HANDLE);
  if (!g_state.foreground) Ask(svcipc::Message{svcipc::kDevNotify, {0}, {}});
  return TRUE;
}

ServiceCommandLine ParseServiceCommandLine(int argc, char** argv) {
  ServiceCommandLine line;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "/?") == 0) line.help = true;
    if (std::strcmp(argv[i], "/foreground") == 0 || std::strcmp(argv[i], "--foreground") == 0) line.foreground = true;
  }
  line.foreground = line.foreground || ForegroundInEnvironment();
  return line;
}

}  // namespace win
