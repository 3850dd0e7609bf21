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
inline constexpr std::int32_t kServiceLogThreshold = 8;

// Process exit codes.
inline constexpr int kExitNormal = 0;
inline constexpr int kExitNotLocalSystem = 5;
inline constexpr int kExitBadEnvironment = 10;

struct EventMapping {
  win::WORD type;
  win::DWORD id;
};
// Levels below 8 are errors, 8 to 11 warnings, 12 to 15 information, 16 and above success.
EventMapping EventForLevel(std::int32_t level);

class CEventMessageLogger : public IMessageLogger {
 public:
  CEventMessageLogger();
  ~CEventMessageLogger() override;
  CEventMessageLogger(const CEventMessageLogger&) = delete;
  CEventMessageLogger& operator=(const CEventMessageLogger&) = delete;
  void Log(std::int32_t level, const std::string& text) override;
  void Close();

 private:
  void* handle_ = nullptr;
};

class CServiceCallback : public IDataCollectorInfo {
 public:
  void OnCollectorStarted(bool running, std::uint32_t exitCode) override;
};

// WinMain: returns 0, 5 or 10 and leaves the same value as the last error. `foreground` runs the
// service from a console (SIGTERM and SIGINT stop it).
int ServiceProgramMain(bool foreground);

void ServiceMain(win::DWORD argc, char** argv);
win::DWORD ServiceControlHandler(win::DWORD control, win::DWORD eventType, void* eventData, void* context);

bool IsLocalSystem();

}  // namespace zvprogst
