// zelvo-machine service: the service control manager as the calling account may use it.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Platform/core/WinError.h"
#include "Platform/services/Services.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

namespace {

// Longer than the manager's own start timeout, after which it gives up on a service itself.
constexpr auto kNoProgressLimit = std::chrono::seconds(35);
constexpr auto kPollInterval = std::chrono::milliseconds(50);

class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(win::SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_) win::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  win::SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  win::SC_HANDLE h_ = nullptr;
};

const char* StateName(win::DWORD state) {
  switch (state) {
    case win::SERVICE_STOPPED: return "STOPPED";
    case win::SERVICE_START_PENDING: return "START_PENDING";
    case win::SERVICE_STOP_PENDING: return "STOP_PENDING";
    case win::SERVICE_RUNNING: return "RUNNING";
    case win::SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case win::SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case win::SERVICE_PAUSED: return "PAUSED";
  }
  return "UNKNOWN";
}

std::string TypeName(win::DWORD type) {
  std::string name;
  switch (type & ~win::SERVICE_INTERACTIVE_PROCESS) {
    case win::SERVICE_KERNEL_DRIVER: name = "KERNEL_DRIVER"; break;
    case win::SERVICE_FILE_SYSTEM_DRIVER: name = "FILE_SYSTEM_DRIVER"; break;
    case win::SERVICE_ADAPTER: name = "ADAPTER"; break;
    case win::SERVICE_RECOGNIZER_DRIVER: name = "RECOGNIZER_DRIVER"; break;
    case win::SERVICE_WIN32_OWN_PROCESS: name = "WIN32_OWN_PROCESS"; break;
    case win::SERVICE_WIN32_SHARE_PROCESS: name = "WIN32_SHARE_PROCESS"; break;
    default: name = "UNKNOWN"; break;
  }
  if (type & win::SERVICE_INTERACTIVE_PROCESS) name += " (interactive)";
  return name;
}

const char* StartTypeName(win::DWORD start) {
  switch (start) {
    case win::SERVICE_BOOT_START: return "BOOT_START";
    case win::SERVICE_SYSTEM_START: return "SYSTEM_START";
    case win::SERVICE_AUTO_START: return "AUTO_START";
    case win::SERVICE_DEMAND_START: return "DEMAND_START";
    case win::SERVICE_DISABLED: return "DISABLED";
  }
  return "UNKNOWN";
}

const char* ErrorControlName(win::DWORD control) {
  switch (control) {
    case win::SERVICE_ERROR_IGNORE: return "IGNORE";
    case win::SERVICE_ERROR_NORMAL: return "NORMAL";
    case win::SERVICE_ERROR_SEVERE: return "SEVERE";
    case win::SERVICE_ERROR_CRITICAL: return "CRITICAL";
  }
  return "UNKNOWN";
}

// One "        NAME               : value" line; an empty value leaves no trailing blank.
void Field(const char* name, const std::string& value) {
  std::printf("        %-19s:%s%s\n", name, value.empty() ? "" : " ", value.c_str());
}

std::string Number(win::DWORD n, const char* text) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%-3u ", n);
  return buf + std::string(text);
}

std::string HexNumber(win::DWORD n, const std::string& text) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%-3x ", n);
  return buf + text;
}

std::string ExitCode(win::DWORD n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u  (0x%x)", n, n);
  return buf;
}

std::string Hex(win::DWORD n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", n);
  return buf;
}

ScHandle OpenManager(win::ACCESS_MASK access) { return ScHandle(win::OpenSCManager("", "", access)); }

void PrintStatus(const std::string& name, const std::string& displayName, const win::SERVICE_STATUS_PROCESS& st) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  if (!displayName.empty()) std::printf("DISPLAY_NAME: %s\n", displayName.c_str());
  Field("TYPE", HexNumber(st.dwServiceType, TypeName(st.dwServiceType)));
  Field("STATE", Number(st.dwCurrentState, StateName(st.dwCurrentState)));
  std::printf("                                (%s, %s, %s)\n",
              st.dwControlsAccepted & win::SERVICE_ACCEPT_STOP ? "STOPPABLE" : "NOT_STOPPABLE",
              st.dwControlsAccepted & win::SERVICE_ACCEPT_PAUSE_CONTINUE ? "PAUSABLE" : "NOT_PAUSABLE",
              st.dwControlsAccepted & win::SERVICE_ACCEPT_SHUTDOWN ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  Field("WIN32_EXIT_CODE", ExitCode(st.dwWin32ExitCode));
  Field("SERVICE_EXIT_CODE", ExitCode(st.dwServiceSpecificExitCode));
  Field("CHECKPOINT", Hex(st.dwCheckPoint));
  Field("WAIT_HINT", Hex(st.dwWaitHint));
  Field("PID", std::to_string(st.dwProcessId));
  Field("FLAGS", st.dwServiceFlags & win::SERVICE_RUNS_IN_SYSTEM_PROCESS ? "RUNS_IN_SYSTEM_PROCESS" : "");
}

std::string DisplayName(win::SC_HANDLE scm, const std::string& name) {
  std::string display;
  win::DWORD cch = 4096;
  if (!win::GetServiceDisplayName(scm, name, &display, &cch)) return {};
  return display;
}

int List() {
  ScHandle scm = OpenManager(win::SC_MANAGER_CONNECT | win::SC_MANAGER_ENUMERATE_SERVICE);
  if (!scm) return Failed("cannot open the service control manager", win::GetLastError());
  std::vector<win::ENUM_SERVICE_STATUS_PROCESS> all;
  win::DWORD resume = 0;
  for (;;) {
    std::vector<win::ENUM_SERVICE_STATUS_PROCESS> page;
    win::DWORD needed = 0, returned = 0;
    bool ok = win::EnumServicesStatusEx(scm.get(), win::SC_ENUM_PROCESS_INFO, win::SERVICE_TYPE_ALL,
                                        win::SERVICE_STATE_ALL, 256 * 1024, &page, &needed, &returned, &resume);
    if (!ok && win::GetLastError() != win::ERROR_MORE_DATA)
      return Failed("cannot list the services", win::GetLastError());
    // A page that returned nothing while more is left could never end.
    if (!ok && page.empty()) return Failed("cannot list the services", win::ERROR_INSUFFICIENT_BUFFER);
    all.insert(all.end(), page.begin(), page.end());
    if (ok) break;
  }
  std::size_t width = 12;
  for (const auto& s : all) width = std::max(width, s.lpServiceName.size());
  std::printf("%-*s  %-16s  %s\n", static_cast<int>(width), "SERVICE_NAME", "STATE", "DISPLAY_NAME");
  for (const auto& s : all)
    std::printf("%-*s  %-16s  %s\n", static_cast<int>(width), s.lpServiceName.c_str(),
                StateName(s.ServiceStatusProcess.dwCurrentState), s.lpDisplayName.c_str());
  return 0;
}

int Query(const std::string& name) {
  ScHandle scm = OpenManager(win::SC_MANAGER_CONNECT);
  if (!scm) return Failed("cannot open the service control manager", win::GetLastError());
  ScHandle svc(win::OpenService(scm.get(), name, win::SERVICE_QUERY_STATUS));
  if (!svc) return Failed("cannot query " + name, win::GetLastError());
  win::SERVICE_STATUS_PROCESS st;
  if (!win::QueryServiceStatusEx(svc.get(), win::SC_STATUS_PROCESS_INFO, &st))
    return Failed("cannot query " + name, win::GetLastError());
  PrintStatus(name, DisplayName(scm.get(), name), st);
  return 0;
}

int Config(const std::string& name) {
  ScHandle scm = OpenManager(win::SC_MANAGER_CONNECT);
  if (!scm) return Failed("cannot open the service control manager", win::GetLastError());
  ScHandle svc(win::OpenService(scm.get(), name, win::SERVICE_QUERY_CONFIG));
  if (!svc) return Failed("cannot query the configuration of " + name, win::GetLastError());
  win::QUERY_SERVICE_CONFIG cfg;
  win::DWORD needed = 0;
  bool ok = win::QueryServiceConfig(svc.get(), &cfg, 8192, &needed);
  if (!ok && win::GetLastError() == win::ERROR_INSUFFICIENT_BUFFER)
    ok = win::QueryServiceConfig(svc.get(), &cfg, needed, &needed);
  if (!ok) return Failed("cannot query the configuration of " + name, win::GetLastError());
  // Only Vista and later know delayed automatic starts; an XP machine answers ERROR_INVALID_LEVEL.
  win::SERVICE_DELAYED_AUTO_START_INFO delayed;
  bool isDelayed = cfg.dwStartType == win::SERVICE_AUTO_START && win::QueryServiceConfig2(svc.get(), &delayed) &&
                   delayed.fDelayedAutostart;

  std::printf("SERVICE_NAME: %s\n", name.c_str());
  Field("TYPE", HexNumber(cfg.dwServiceType, TypeName(cfg.dwServiceType)));
  Field("START_TYPE", Number(cfg.dwStartType, StartTypeName(cfg.dwStartType)) + (isDelayed ? "  (DELAYED)" : ""));
  Field("ERROR_CONTROL", Number(cfg.dwErrorControl, ErrorControlName(cfg.dwErrorControl)));
  Field("BINARY_PATH_NAME", cfg.lpBinaryPathName);
  Field("LOAD_ORDER_GROUP", cfg.lpLoadOrderGroup);
  Field("TAG", std::to_string(cfg.dwTagId));
  Field("DISPLAY_NAME", cfg.lpDisplayName);
  if (cfg.lpDependencies.empty()) Field("DEPENDENCIES", "");
  for (std::size_t i = 0; i < cfg.lpDependencies.size(); ++i) Field(i == 0 ? "DEPENDENCIES" : "", cfg.lpDependencies[i]);
  Field("SERVICE_START_NAME", cfg.lpServiceStartName);
  return 0;
}

// Waits while the service is in `pending`, as long as it keeps within its wait hints or moves
// its checkpoint on. False with the last error set when the status cannot be read or the
// service makes no progress.
bool WaitWhilePending(win::SC_HANDLE svc, win::DWORD pending, win::SERVICE_STATUS_PROCESS* st) {
  auto lastProgress = std::chrono::steady_clock::now();
  win::DWORD checkPoint = 0;
  for (;;) {
    if (!win::QueryServiceStatusEx(svc, win::SC_STATUS_PROCESS_INFO, st)) return false;
    if (st->dwCurrentState != pending) return true;
    auto now = std::chrono::steady_clock::now();
    if (st->dwCheckPoint != checkPoint) {
      checkPoint = st->dwCheckPoint;
      lastProgress = now;
    }
    auto hint = std::chrono::milliseconds(st->dwWaitHint);
    if (now - lastProgress > std::max<std::chrono::steady_clock::duration>(hint, kNoProgressLimit)) {
      win::SetLastError(win::ERROR_SERVICE_REQUEST_TIMEOUT);
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The error a service that stopped reported about itself.
win::DWORD ExitError(const win::SERVICE_STATUS_PROCESS& st) {
  if (st.dwWin32ExitCode == win::ERROR_SERVICE_SPECIFIC_ERROR) return st.dwServiceSpecificExitCode;
  return st.dwWin32ExitCode;
}

// What a start came to: `failed` says which step did not, with its error.
win::DWORD StartAndWait(const std::string& name, const std::vector<std::string>& serviceArgs, std::string* failed,
                        win::SERVICE_STATUS_PROCESS* st, std::string* displayName = nullptr) {
  ScHandle scm = OpenManager(win::SC_MANAGER_CONNECT);
  *failed = "cannot open the service control manager";
  if (!scm) return win::GetLastError();
  ScHandle svc(win::OpenService(scm.get(), name, win::SERVICE_START | win::SERVICE_QUERY_STATUS));
  *failed = "cannot start " + name;
  if (!svc || !win::StartService(svc.get(), serviceArgs)) return win::GetLastError();
  *failed = name + " did not finish starting";
  if (!WaitWhilePending(svc.get(), win::SERVICE_START_PENDING, st)) return win::GetLastError();
  *failed = name + " stopped while starting";
  if (st->dwCurrentState == win::SERVICE_STOPPED) return ExitError(*st) ? ExitError(*st) : win::ERROR_SERVICE_NOT_ACTIVE;
  if (displayName) *displayName = DisplayName(scm.get(), name);
  return win::ERROR_SUCCESS;
}

int Start(const std::string& name, const std::vector<std::string>& serviceArgs) {
  std::string failed, display;
  win::SERVICE_STATUS_PROCESS st;
  if (win::DWORD e = StartAndWait(name, serviceArgs, &failed, &st, &display)) return Failed(failed, e);
  PrintStatus(name, display, st);
  return 0;
}

int Stop(const std::string& name) {
  ScHandle scm = OpenManager(win::SC_MANAGER_CONNECT);
  if (!scm) return Failed("cannot open the service control manager", win::GetLastError());
  ScHandle svc(win::OpenService(scm.get(), name, win::SERVICE_STOP | win::SERVICE_QUERY_STATUS));
  win::SERVICE_STATUS control;
  if (!svc || !win::ControlService(svc.get(), win::SERVICE_CONTROL_STOP, &control))
    return Failed("cannot stop " + name + (win::GetLastError() == win::ERROR_BUSY ? ": the service is busy" : ""),
                  win::GetLastError());
  win::SERVICE_STATUS_PROCESS st;
  if (!WaitWhilePending(svc.get(), win::SERVICE_STOP_PENDING, &st))
    return Failed(name + " did not finish stopping", win::GetLastError());
  PrintStatus(name, DisplayName(scm.get(), name), st);
  return 0;
}

}  // namespace

win::DWORD StartServiceAndWait(const std::string& name, const std::vector<std::string>& serviceArgs) {
  std::string failed;
  win::SERVICE_STATUS_PROCESS st;
  return StartAndWait(name, serviceArgs, &failed, &st);
}

int ServiceCommand(const Args& args) {
  const std::string sub = args.empty() ? "" : args[0];
  if (sub == "list" && args.size() == 1) return List();
  if (sub == "query" && args.size() == 2) return Query(args[1]);
  if (sub == "config" && args.size() == 2) return Config(args[1]);
  if (sub == "start" && args.size() >= 2) return Start(args[1], Args(args.begin() + 2, args.end()));
  if (sub == "stop" && args.size() == 2) return Stop(args[1]);
  return UsageError("usage: zelvo-machine service list | query <name> | config <name> | start <name> [args...] | stop <name>");
}

}  // namespace zelvo::machinetool
