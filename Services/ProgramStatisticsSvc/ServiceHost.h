#pragma once
// The host of the service Zelvo.ProgramStatisticsSvc: process entry with its environment
// checks, the service main routine, the control handler, the event-log logger and the crash
// dump. All recording work is the collector's.
#include <cstdint>
#include <string>

#include "Platform/core/WinTypes.h"
#include "Services/ProgramStatisticsSvc/ServiceInterfaces.h"

namespace zvprogst {

inline constexpr const char* kServiceName = "Zelvo.ProgramStatisticsSvc";
inline constexpr const char* kEventSource = "Zelvo Program Statistics";
inline constexpr std::int32_t kServiceLogThreshold = kLogWarning;  // errors and warnings

// Process exit codes. Each failure also leaves one line on stderr saying why.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitNotLocalSystem = 5;
inline constexpr int kExitBadEnvironment = 10;  // 32-bit on 64-bit, or neither the manager's nor foreground
// Foreground mode only; under the manager the service's exit code goes to the manager.
inline constexpr int kExitAlreadyRunning = 11;  // another copy holds the service's names (183)
inline constexpr int kExitServiceFailed = 12;   // could not start (key setting, database, ...) or ended on a failure

struct EventMapping {
  win::WORD type;
  win::DWORD id;
};
// The event log type and event id a message of that level is recorded with (see kLogError ...).
EventMapping EventForLevel(std::int32_t level);

// Logs to the event log under the service's source; with `console` (foreground mode) also one
// line per message on stderr.
class CEventMessageLogger : public IMessageLogger {
 public:
  explicit CEventMessageLogger(bool console = false);
  ~CEventMessageLogger() override;
  CEventMessageLogger(const CEventMessageLogger&) = delete;
  CEventMessageLogger& operator=(const CEventMessageLogger&) = delete;
  void Log(std::int32_t level, const std::string& text) override;
  void Close();

 private:
  void* handle_ = nullptr;
  bool console_ = false;
};

// What an administrator reads in the Application log when the service starts and stops.
inline constexpr const char* kStartedText = "The Zelvo Program Statistics service has started.";
inline constexpr const char* kStoppedText = "The Zelvo Program Statistics service has stopped.";
inline constexpr std::int32_t kNoteLevel = kLogInformation;  // logged whatever the threshold

class CServiceCallback : public IDataCollectorInfo {
 public:
  explicit CServiceCallback(IMessageLogger* logger = nullptr) : logger_(logger) {}
  void OnCollectorStarted(bool running, std::uint32_t exitCode) override;

 private:
  IMessageLogger* logger_;
};

// WinMain: returns one of the kExit codes and leaves the Windows error behind it as the last
// error. `foreground` runs the service from a console (SIGTERM and SIGINT stop it), where what
// it logs and why it ends on a failure go to stderr.
int ServiceProgramMain(bool foreground);

// One line on stderr, "ZVProgSt: <text>", written whole.
void ConsoleLine(const std::string& text);

// The start parameter "/pollms:<n>" (for tests, which cannot wait for 5-second polls) reads the
// process list every n milliseconds, 100 to 5000: never less often than the service does
// without it. Gives the interval the parameters ask for, 0 for none; `why` says what was wrong
// with a parameter that is not used.
win::DWORD PollIntervalFromStartParameters(win::DWORD argc, char** argv, std::string* why);
inline constexpr win::DWORD kShortestPollInterval = 100;

void ServiceMain(win::DWORD argc, char** argv);
win::DWORD ServiceControlHandler(win::DWORD control, win::DWORD eventType, void* eventData, void* context);

bool IsLocalSystem();

}  // namespace zvprogst
