#include "Services/ProgramStatisticsSvc/ServiceHost.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/process/CrashDump.h"
#include "Platform/process/Process.h"
#include "Platform/security/Sid.h"
#include "Platform/security/Token.h"
#include "Platform/services/Services.h"
#include "Services/ProgramStatisticsSvc/DataCollector.h"
#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"
#include "Services/ProgramStatisticsSvc/EventLogSink.h"

namespace zvprogst {

namespace {

constexpr win::DWORD kAcceptedControls = win::SERVICE_ACCEPT_STOP | win::SERVICE_ACCEPT_SHUTDOWN |
                                         win::SERVICE_ACCEPT_POWEREVENT;  // 0x45

// Shared by the service main thread and the dispatcher's thread. Changes and reports happen
// under one lock, so a report never carries a state older than one already reported: the
// handler's report after a stop would otherwise be able to follow the final SERVICE_STOPPED
// with a stale SERVICE_STOP_PENDING, and the manager would take the end for a crash.
std::mutex g_statusLock;
win::SERVICE_STATUS g_status{};
win::SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
bool g_hasRun = false;       // the collector reported running once
bool g_foreground = false;   // set before the dispatcher starts ServiceMain

void ReportStatus() {
  std::lock_guard guard(g_statusLock);
  if (g_statusHandle) win::SetServiceStatus(g_statusHandle, &g_status);
}

// Sets the state (and, when given, the exit code) and reports at once.
void SetAndReport(win::DWORD state, std::optional<win::DWORD> exitCode = std::nullopt) {
  std::lock_guard guard(g_statusLock);
  g_status.dwCurrentState = state;
  if (exitCode) g_status.dwWin32ExitCode = *exitCode;
  if (g_statusHandle) win::SetServiceStatus(g_statusHandle, &g_status);
}

}  // namespace

// The ids look swapped, and are not to be mended: 0x8... carries a warning's severity bits and
// 0xC... an error's, so an error goes out with a warning's id and a warning with an error's.
// They are the ids the service has always written and the records already stored in the
// Application log carry, so one message keeps one id across versions; the event type beside
// each id says what the message is.
EventMapping EventForLevel(std::int32_t level) {
  if (level < kLogWarning) return {kEventError, 0x80020300u};
  if (level < kLogInformation) return {kEventWarning, 0xC0020200u};
  if (level < kLogSuccess) return {kEventInformation, 0x40020100u};
  return {kEventSuccess, 0x40020100u};
}

void ConsoleLine(const std::string& text) {
  std::string line = "ZVProgSt: ";
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  // Console output, not a file: the machine has no console calls, so the line goes to the host's
  // standard error. One write, so lines from several threads never interleave.
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

CEventMessageLogger::CEventMessageLogger(bool console) : handle_(OpenEventSource(kEventSource)), console_(console) {}

CEventMessageLogger::~CEventMessageLogger() { Close(); }

void CEventMessageLogger::Close() {
  if (handle_) CloseEventSource(handle_);
  handle_ = nullptr;
}

void CEventMessageLogger::Log(std::int32_t level, const std::string& text) {
  EventMapping e = EventForLevel(level);
  if (console_) {
    const char* kind = e.type == kEventError     ? "error: "
                       : e.type == kEventWarning ? "warning: "
                                                 : "";
    ConsoleLine(kind + text);
  }
  if (handle_) ReportToEventSource(handle_, e.type, e.id, text);
}

void CServiceCallback::OnCollectorStarted(bool running, std::uint32_t exitCode) {
  {
    // A stop asked for during the start stays asked for: no "running" after "stop pending".
    std::lock_guard guard(g_statusLock);
    if (running) g_hasRun = true;
    if (running && g_status.dwCurrentState == win::SERVICE_STOP_PENDING) return;
  }
  if (running) {
    SetAndReport(win::SERVICE_RUNNING);
    if (logger_) logger_->Log(kNoteLevel, kStartedText);
    return;
  }
  // A failed start is reported as "stopped" by ServiceMain once the collector is gone: on that
  // report the process may end at once (the foreground dispatcher returns and the program
  // exits with the exit code it finds), so it must come last and carry the reason.
  std::lock_guard guard(g_statusLock);
  g_status.dwWin32ExitCode = exitCode;
}

bool IsLocalSystem() {
  win::Sid system;
  bool member = false;
  if (!win::ConvertStringSidToSid("S-1-5-18", &system)) return false;
  if (!win::CheckTokenMembership(nullptr, system, &member)) return false;
  return member;
}

win::DWORD PollIntervalFromStartParameters(win::DWORD argc, char** argv, std::string* why) {
  constexpr std::string_view kPrefix = "/pollms:";
  win::DWORD interval = 0;
  // The first one is the service's name.
  for (win::DWORD i = 1; i < argc && argv[i]; ++i) {
    const std::string_view parameter = argv[i];
    if (!parameter.starts_with(kPrefix)) continue;
    const std::string_view digits = parameter.substr(kPrefix.size());
    unsigned long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value < kShortestPollInterval || value > kDefaultPollInterval) {
      if (why) *why = "The start parameter " + std::string(parameter) + " is not used: it takes " +
                      std::to_string(kShortestPollInterval) + " to " + std::to_string(kDefaultPollInterval) +
                      " milliseconds";
      continue;
    }
    interval = static_cast<win::DWORD>(value);
  }
  return interval;
}

void ServiceMain(win::DWORD argc, char** argv) {
  {
    std::lock_guard guard(g_statusLock);
    g_status = {};
    g_status.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = win::SERVICE_START_PENDING;
    g_status.dwControlsAccepted = kAcceptedControls;
    g_statusHandle = win::RegisterServiceCtrlHandlerEx(kServiceName, ServiceControlHandler, nullptr);
    if (!g_statusHandle) return;
  }
  ReportStatus();
  win::DWORD result;
  {
    auto collector = CDataCollector::GetInstance(true);
    EnsureSettingsKey();
    CEventMessageLogger logger(g_foreground);
    collector->SetLogger(&logger, kServiceLogThreshold);
    std::string why;
    if (win::DWORD interval = PollIntervalFromStartParameters(argc, argv, &why)) collector->SetPollInterval(interval);
    if (!why.empty()) logger.Log(kLogWarning, why);
    CServiceCallback callback(&logger);
    result = collector->Run(&callback);
    bool ran;
    {
      std::lock_guard guard(g_statusLock);
      ran = g_hasRun;
    }
    if (ran && result == win::ERROR_SUCCESS) logger.Log(kNoteLevel, kStoppedText);
    // The logger goes with this frame: the collector must not keep it.
    collector->SetLogger(nullptr, kServiceLogThreshold);
  }
  // Once "stopped" is reported the process may end at any moment, so nothing of the service
  // may be left to clean up after it, on this thread or in the exit-time clean-up.
  CDataCollector::ReleaseInstance();
  SetAndReport(win::SERVICE_STOPPED, result);
}

win::DWORD ServiceControlHandler(win::DWORD control, win::DWORD eventType, void*, void*) {
  const bool stopping = control == win::SERVICE_CONTROL_STOP || control == win::SERVICE_CONTROL_SHUTDOWN;
  bool starting;
  {
    std::lock_guard guard(g_statusLock);
    starting = g_status.dwCurrentState == win::SERVICE_START_PENDING;
  }
  // A stop may come while the service is still starting (Ctrl+C in foreground mode): the
  // instance is made here if need be, so the stop is kept for the worker about to start.
  auto collector = CDataCollector::GetInstance(stopping && starting);
  bool running = collector && collector->IsRunning();
  win::DWORD result = win::ERROR_SUCCESS;
  switch (control) {
    case win::SERVICE_CONTROL_STOP:
    case win::SERVICE_CONTROL_SHUTDOWN:
      // A worker that has not started yet is stopped as soon as it is up.
      if (running || (collector && !collector->HasStarted())) {
        SetAndReport(win::SERVICE_STOP_PENDING, 0);
        collector->Stop();
      } else if (control == win::SERVICE_CONTROL_STOP) {
        std::lock_guard guard(g_statusLock);
        g_status.dwWin32ExitCode = win::ERROR_SERVICE_NOT_ACTIVE;
        result = win::ERROR_SERVICE_NOT_ACTIVE;
      }
      break;
    case win::SERVICE_CONTROL_INTERROGATE:
      break;
    case win::SERVICE_CONTROL_POWEREVENT:
      if (running && eventType == win::PBT_APMSUSPEND) collector->Suspend();
      if (running && eventType == win::PBT_APMRESUMESUSPEND) collector->Resume();
      break;
    default:
      return win::ERROR_CALL_NOT_IMPLEMENTED;
  }
  ReportStatus();
  return result;
}

namespace {

int Refuse(int exitCode, win::DWORD error, const std::string& why) {
  ConsoleLine(why);
  win::SetLastError(error);
  return exitCode;
}

std::string ErrorText(win::DWORD code) {
  std::string text = "error " + std::to_string(code);
  std::string message = win::FormatSystemMessage(code);
  return message.empty() ? text : text + " (" + message + ")";
}

}  // namespace

int ServiceProgramMain(bool foreground) {
  // A fault writes a dump beside the program (its name with the UTC time and ".dmp"); the dump
  // holds no memory contents, so no key can be in it.
  win::InstallCrashDumpHandler();
  bool wow64 = false;
  if (win::IsWow64Process(win::GetCurrentProcess(), &wow64) && wow64)
    return Refuse(kExitBadEnvironment, win::ERROR_BAD_ENVIRONMENT,
                  "a 32-bit copy of the service cannot run on a 64-bit machine");
  if (!IsLocalSystem())
    return Refuse(kExitNotLocalSystem, win::ERROR_ACCESS_DENIED,
                  "the service runs only as LocalSystem (root); this process runs as uid " +
                      std::to_string(::geteuid()) + " (error 5)");
  g_foreground = foreground;
  win::SetServiceForegroundMode(foreground);
  std::vector<win::SERVICE_TABLE_ENTRY> table = {{kServiceName, ServiceMain}};
  if (!win::StartServiceCtrlDispatcher(table)) {
    win::DWORD err = win::GetLastError();
    if (err == win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      return Refuse(kExitBadEnvironment, win::ERROR_BAD_ENVIRONMENT,
                    std::string("not started by the service manager (error 1063): start ") + kServiceName +
                        " through it, or run this program with /foreground from a console");
    return Refuse(kExitBadEnvironment, win::ERROR_BAD_ENVIRONMENT, "the service dispatcher failed: " + ErrorText(err));
  }
  if (foreground) {
    win::DWORD code;
    bool hasRun;
    {
      std::lock_guard guard(g_statusLock);
      code = g_status.dwWin32ExitCode;
      hasRun = g_hasRun;
    }
    if (code != win::ERROR_SUCCESS)
      return Refuse(code == win::ERROR_ALREADY_EXISTS ? kExitAlreadyRunning : kExitServiceFailed, code,
                    (hasRun ? "the service stopped on a failure: " : "the service could not start: ") + ErrorText(code));
  }
  win::SetLastError(0);
  return kExitNormal;
}

}  // namespace zvprogst
