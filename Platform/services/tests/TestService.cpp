// A service program of ours for the manager's tests. It logs every call it gets, one line each,
// to the file after --log; --exit N reports N as its service-specific exit code on stop;
// --linger FILE keeps the process after it has reported stopped until FILE exists, as a program
// that cleans up after its service has stopped does.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "Platform/services/Services.h"

namespace {

std::string g_log;
std::string g_linger;
win::DWORD g_exitCode = 0;
std::mutex g_mutex;
std::condition_variable g_stop;
bool g_stopping = false;
win::SERVICE_STATUS_HANDLE g_handle = nullptr;
win::SERVICE_STATUS g_status{win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_START_PENDING, 0, 0, 0, 0, 0};

void Log(const std::string& line) {
  if (g_log.empty()) return;
  std::lock_guard lock(g_mutex);
  std::ofstream(g_log, std::ios::app) << line << "\n" << std::flush;
}

void Report(win::DWORD state) {
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = state == win::SERVICE_RUNNING ? win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN |
                                                                      win::SERVICE_ACCEPT_POWEREVENT
                                                                : 0;
  if (state == win::SERVICE_STOPPED && g_exitCode != 0) {
    g_status.dwWin32ExitCode = win::ERROR_SERVICE_SPECIFIC_ERROR;
    g_status.dwServiceSpecificExitCode = g_exitCode;
  }
  if (!win::SetServiceStatus(g_handle, &g_status)) Log("status-failed " + std::to_string(win::GetLastError()));
}

win::DWORD Handler(win::DWORD control, win::DWORD eventType, void* data, void*) {
  std::string line = "control " + std::to_string(control) + " " + std::to_string(eventType);
  if (control == win::SERVICE_CONTROL_DEVICEEVENT && data)
    line += " " + static_cast<win::DEV_BROADCAST_DEVICEINTERFACE*>(data)->dbcc_name;
  Log(line);
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
    case win::SERVICE_CONTROL_SHUTDOWN: {
      Report(win::SERVICE_STOP_PENDING);
      std::lock_guard lock(g_mutex);
      g_stopping = true;
      g_stop.notify_all();
      return win::NO_ERROR;
    }
    case win::SERVICE_CONTROL_INTERROGATE:
    case win::SERVICE_CONTROL_POWEREVENT:
    case win::SERVICE_CONTROL_DEVICEEVENT: return win::NO_ERROR;
    default: return win::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ServiceMain(win::DWORD argc, char** argv) {
  std::string line = "main";
  for (win::DWORD i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
  Log(line);
  g_handle = win::RegisterServiceCtrlHandlerEx("ZelvoTestService", Handler, nullptr);
  if (!g_handle) return;
  Report(win::SERVICE_START_PENDING);
  win::DEV_BROADCAST_DEVICEINTERFACE filter;
  filter.dbcc_classguid = std::string(win::GUID_DEVINTERFACE_VOLUME);
  win::HDEVNOTIFY notify = win::RegisterDeviceNotification(g_handle, filter, win::DEVICE_NOTIFY_SERVICE_HANDLE);
  Report(win::SERVICE_RUNNING);
  Log("running");
  {
    std::unique_lock lock(g_mutex);
    g_stop.wait(lock, [] { return g_stopping; });
  }
  if (notify) win::UnregisterDeviceNotification(notify);
  Report(win::SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--log") && i + 1 < argc) g_log = argv[++i];
    else if (!std::strcmp(argv[i], "--exit") && i + 1 < argc) g_exitCode = win::DWORD(std::strtoul(argv[++i], nullptr, 10));
    else if (!std::strcmp(argv[i], "--linger") && i + 1 < argc) g_linger = argv[++i];
    else if (!std::strcmp(argv[i], "--foreground")) win::SetServiceForegroundMode(true);
  }
  if (!win::StartServiceCtrlDispatcher({{"ZelvoTestService", ServiceMain}})) {
    Log("dispatcher-failed " + std::to_string(win::GetLastError()));
    return 10;
  }
  Log("dispatcher-returned");
  if (!g_linger.empty()) {
    Log("lingering");
    // Bounded, so a test that fails before releasing it leaves nothing behind for long.
    for (int i = 0; i < 12000 && access(g_linger.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
