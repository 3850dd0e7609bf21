#pragma once
// The service database: each service's configuration as its registry key holds it, and the one
// function that decides whether a configuration is valid.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/services/Services.h"

namespace win::svcdb {

inline constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

struct FailureActions {
  DWORD resetPeriod = 0;
  std::vector<SC_ACTION> actions;
};

struct ServiceConfig {
  std::string name;  // the key's name as stored
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::string imagePath;
  std::string displayName;
  std::optional<std::string> description;
  std::string objectName;
  std::string group;
  std::vector<std::string> dependOnService;
  std::vector<std::string> dependOnGroup;
  std::optional<DWORD> tag;
  bool delayedAutostart = false;
  std::optional<FailureActions> failureActions;
  std::optional<std::string> failureCommand;
  std::optional<std::string> rebootMessage;
  std::vector<BYTE> security;  // self-relative; empty: the default descriptor applies
  bool deleteFlag = false;
};

// Key names of every service (case-insensitive order).
std::vector<std::string> ListServiceNames();

// The key's own spelling of a service name given in any letter case.
std::optional<std::string> CanonicalServiceName(std::string_view name);
std::vector<ServiceConfig> LoadAllServices();

// `name` is used as the key's spelling. ERROR_SERVICE_DOES_NOT_EXIST when there is no such key or it is no service (no Type value).
DWORD LoadService(std::string_view name, ServiceConfig* config);

// Writes every value of `config` that differs from `old` (all of them when `old` is null), and
// deletes values that went away. Returns a Windows error.
DWORD SaveService(const ServiceConfig& config, const ServiceConfig* old);
DWORD DeleteServiceKey(std::string_view name);

// The rules on a configuration, in one place. `others` are every other service (for display
// name clashes and dependency cycles). Returns ERROR_SUCCESS or the error Windows gives.
DWORD ValidateServiceConfig(const ServiceConfig& config, const std::vector<ServiceConfig>& others);

// FailureActions value bytes (Windows' layout: reset period, two placeholders, count, one
// placeholder, then type/delay pairs). Decoding checks every length.
std::vector<BYTE> EncodeFailureActions(const FailureActions& fa);
std::optional<FailureActions> DecodeFailureActions(const std::vector<BYTE>& data);

// What a service's ImagePath names on this machine. Windows' own programs (drivers, and images
// in the Windows folder or in Windows' own folders under Program Files) are never there as
// binaries, so such services are emulated. Any other image must exist: an ELF file that may be
// run is one of the project's own programs and really runs; another existing file is emulated;
// a missing one cannot start (ERROR_FILE_NOT_FOUND), as on Windows.
//
// Some of Windows' own services the machine runs for real, with a program of its own in place of
// the Windows image their key names (the Task Scheduler, "Schedule": zelvo-task-scheduler, found
// through $ZELVO_TASK_SCHEDULER, beside the running program, or where the build made it). Such a
// service is emulated all the same where that program is not there, on a machine of an account's
// own (only root is LocalSystem, as which it runs), or where the machine's settings keep it so
// (HKLM\SOFTWARE\Zelvo\Machine\Services\<name> "Emulated" = 1, as the tests' machines do, where
// nothing is to run by itself).
enum class ImageKind { Emulated, Real, Missing };
ImageKind ClassifyImage(const ServiceConfig& config);
bool IsMachineRunService(std::string_view name);
inline constexpr std::string_view kMachineServiceSettings = "SOFTWARE\\Zelvo\\Machine\\Services";

// The executable's host path when the image is Real: such a service really runs.
std::optional<std::string> RunnableImage(const ServiceConfig& config, std::vector<std::string>* args = nullptr);

// Swaps the default service set for the XP one (or back) when the machine's Windows version
// changed since the machine was made. Only LocalSystem writes; others see what is there.
void EnsureServiceSetForVersion();
// The first key or value of the service set in place that is not as the default machine has it
// ("HKEY_LOCAL_MACHINE\...\Start differs"), or "" when none: a swap would lose such a change.
std::string ServiceSetDifference();

// Splits a Windows command line as CommandLineToArgvW does.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace win::svcdb
