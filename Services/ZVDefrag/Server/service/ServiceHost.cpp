// The service host of ZelvoDefragService: entry checks, service main and control handler.
#include "Services/ZVDefrag/Server/service/ServiceHost.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/process/CrashDump.h"
#include "Platform/process/Process.h"
#include "Platform/security/Sid.h"
#include "Platform/security/Token.h"
#include "Services/ZVDefrag/Server/service/PipeServer.h"

namespace zvdefrag {

namespace {

constexpr win::DWORD kErrorClassDoesNotExist = 1411;  // no pipe server could be made

std::mutex g_StatusLock;
win::SERVICE_STATUS g_Status{};
win::SERVICE_STATUS_HANDLE g_StatusHandle = nullptr;
std::function<void(const win::SERVICE_STATUS&)> g_Observer;

// Reports the record as it stands; the caller holds g_StatusLock.
void ReportLocked() {
  if (!g_StatusHandle) return;
  win::SetServiceStatus(g_StatusHandle, &g_Status);
  if (g_Observer) g_Observer(g_Status);
}

void ConsoleLine(const std::string& text) {
  std::string const line = "ZelvoDefragService: " + text + "\n";
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

std::string ErrorText(win::DWORD code) {
  std::string const message = win::FormatSystemMessage(code);
  return "error " + std::to_string(code) + (message.empty() ? "" : " (" + message + ")");
}

int Exit(int code, const std::string& why = {}) {
  if (!why.empty()) ConsoleLine(why);
  win::SetLastError(static_cast<win::DWORD>(code));
  return code;
}

}  // namespace

void SetStatusObserver(std::function<void(const win::SERVICE_STATUS&)> observer) {
  std::lock_guard lock(g_StatusLock);
  g_Observer = std::move(observer);
}

bool IsRunningUnderWow64() {
  bool wow64 = false;
  return win::IsWow64Process(win::GetCurrentProcess(), &wow64) && wow64;
}

bool IsLocalSystem() {
  win::Sid system;
  bool member = false;
  if (!win::AllocateAndInitializeSid(win::SECURITY_NT_AUTHORITY, 1, win::SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0,
                                     0, &system))
    return false;
  return win::CheckTokenMembership(nullptr, system, &member) && member;
}

void ServiceMain(win::DWORD, char**) {
  {
    std::lock_guard lock(g_StatusLock);
    g_Status = {};
    g_Status.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
    g_Status.dwCurrentState = win::SERVICE_START_PENDING;
    g_Status.dwControlsAccepted = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN;
    g_StatusHandle = win::RegisterServiceCtrlHandlerEx(kServiceName, ServiceCtrlHandlerEx, nullptr);
    if (!g_StatusHandle) return;
    ReportLocked();
  }
  win::DEV_BROADCAST_DEVICEINTERFACE filter;
  filter.dbcc_classguid = std::string(win::GUID_DEVINTERFACE_VOLUME);
  win::HDEVNOTIFY notification =
      win::RegisterDeviceNotification(g_StatusHandle, filter, win::DEVICE_NOTIFY_SERVICE_HANDLE);

  win::DWORD exitCode = 0;
  {
    std::shared_ptr<CPipeServer> server = CPipeServer::GetInstance(true);
    if (!server) {
      exitCode = kErrorClassDoesNotExist;
    } else if (server->Start()) {
      {
        std::lock_guard lock(g_StatusLock);
        // A stop asked for while the server started stays asked for.
        if (g_Status.dwCurrentState == win::SERVICE_START_PENDING) {
          g_Status.dwCurrentState = win::SERVICE_RUNNING;
          ReportLocked();
        }
      }
      server->Wait();
      // A server that ended by itself (its listener failed) says why.
      std::lock_guard lock(g_StatusLock);
      if (g_Status.dwCurrentState != win::SERVICE_STOP_PENDING) exitCode = server->GetLastError();
    } else {
      exitCode = server->GetLastError() != 0 ? server->GetLastError() : win::ERROR_SERVICE_NOT_ACTIVE;
    }
  }
  if (notification) win::UnregisterDeviceNotification(notification);
  std::lock_guard lock(g_StatusLock);
  g_Status.dwCurrentState = win::SERVICE_STOPPED;
  if (exitCode != 0) g_Status.dwWin32ExitCode = exitCode;
  ReportLocked();
}

win::DWORD ServiceCtrlHandlerEx(win::DWORD control, win::DWORD, void*, void*) {
  win::DWORD result = 0;
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
    case win::SERVICE_CONTROL_SHUTDOWN: {
      std::shared_ptr<CPipeServer> server = CPipeServer::GetInstance(false);
      if (!server) {
        if (control == win::SERVICE_CONTROL_STOP) {
          std::lock_guard lock(g_StatusLock);
          g_Status.dwWin32ExitCode = win::ERROR_SERVICE_NOT_ACTIVE;
          result = win::ERROR_SERVICE_NOT_ACTIVE;
        }
        break;
      }
      win::DWORD before;
      {
        // Stop pending goes out before the stop, so the service main's "stopped" comes after it.
        std::lock_guard lock(g_StatusLock);
        before = g_Status.dwCurrentState;
        g_Status.dwCurrentState = win::SERVICE_STOP_PENDING;
        g_Status.dwWin32ExitCode = 0;
        ReportLocked();
      }
      bool const stopped = server->Stop();
      if (control == win::SERVICE_CONTROL_STOP && !stopped) {
        std::lock_guard lock(g_StatusLock);
        if (g_Status.dwCurrentState == win::SERVICE_STOP_PENDING) g_Status.dwCurrentState = before;
        g_Status.dwWin32ExitCode = server->GetLastError();
        result = win::ERROR_SERVICE_NOT_ACTIVE;
      }
      break;
    }
    case win::SERVICE_CONTROL_INTERROGATE:
    case win::SERVICE_CONTROL_DEVICEEVENT:  // clients ask for a rescan themselves
      break;
    default:
      return win::ERROR_CALL_NOT_IMPLEMENTED;
  }
  std::lock_guard lock(g_StatusLock);
  ReportLocked();
  return result;
}

int ServiceProgramMain(bool foreground) {
  win::InstallCrashDumpHandler();
  if (IsRunningUnderWow64())
    return Exit(kExitBadEnvironment, "a 32-bit copy of the service cannot run on a 64-bit machine");
  if (!IsLocalSystem())
    return Exit(kExitNotLocalSystem, "the service runs only as LocalSystem (root); this process runs as uid " +
                                         std::to_string(::geteuid()));
  win::SetServiceForegroundMode(foreground);
  std::vector<win::SERVICE_TABLE_ENTRY> const table = {{kServiceName, ServiceMain}};
  if (!win::StartServiceCtrlDispatcher(table))
    return Exit(kExitBadEnvironment, "not started by the service manager (" + ErrorText(win::GetLastError()) +
                                         "): start " + kServiceName +
                                         " through it, or run this program with /foreground from a console");
  if (foreground) {
    win::DWORD code;
    {
      std::lock_guard lock(g_StatusLock);
      code = g_Status.dwWin32ExitCode;
    }
    if (code == win::ERROR_SERVICE_ALREADY_RUNNING)
      return Exit(kExitAlreadyRunning, "another copy of the service serves the pipe: " + ErrorText(code));
    if (code != 0) return Exit(kExitServiceFailed, "the service stopped: " + ErrorText(code));
  }
  return Exit(kExitNormal);
}

}  // namespace zvdefrag
