#pragma once
// The service control manager: the service database, handles with access rights, status,
// controls, and the calls a service program makes to run under the manager.
//
// A service's truth is its key under HKLM\SYSTEM\CurrentControlSet\Services\<name>: a program
// that reads the registry and one that calls QueryServiceConfig see the same thing. Run-time
// state (current state, exit codes, process) is kept in the machine's run folder and shared by
// every process. Failures return FALSE / nullptr and set win::GetLastError() to the number
// Windows gives.
//
// Buffers: where a caller's behaviour depends on Windows' buffer sizes (enumeration with
// resume handles, configuration queries), the call takes the buffer size in bytes and counts
// the bytes each entry would take in Windows' own (UTF-16, 64-bit) layout, so "more data" and
// "bytes needed" come out as they would there. Texts are UTF-8.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/DeviceEvents.h"
#include "Platform/core/WinError.h"
#include "Platform/core/WinTypes.h"

namespace win {

using BOOL = int;
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SC_LOCK__;
using SC_LOCK = SC_LOCK__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
struct HDEVNOTIFY__;
using HDEVNOTIFY = HDEVNOTIFY__*;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
constexpr DWORD SERVICE_ADAPTER = 0x4;
constexpr DWORD SERVICE_RECOGNIZER_DRIVER = 0x8;
constexpr DWORD SERVICE_DRIVER = 0x0B;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_WIN32 = 0x30;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr DWORD SERVICE_TYPE_ALL = 0x13F;

// Start types and error control.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFFu;

// Current states and the state filter of enumerations.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;
constexpr DWORD SERVICE_ACTIVE = 0x1;
constexpr DWORD SERVICE_INACTIVE = 0x2;
constexpr DWORD SERVICE_STATE_ALL = 0x3;

// Controls.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 8;
constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 9;
constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 10;
constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

// Controls accepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x8;
constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x10;
constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x20;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x80;
constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Manager access rights.
constexpr ACCESS_MASK SC_MANAGER_CONNECT = 0x1;
constexpr ACCESS_MASK SC_MANAGER_CREATE_SERVICE = 0x2;
constexpr ACCESS_MASK SC_MANAGER_ENUMERATE_SERVICE = 0x4;
constexpr ACCESS_MASK SC_MANAGER_LOCK = 0x8;
constexpr ACCESS_MASK SC_MANAGER_QUERY_LOCK_STATUS = 0x10;
constexpr ACCESS_MASK SC_MANAGER_MODIFY_BOOT_CONFIG = 0x20;
constexpr ACCESS_MASK SC_MANAGER_ALL_ACCESS = 0xF003F;

// Service access rights.
constexpr ACCESS_MASK SERVICE_QUERY_CONFIG = 0x1;
constexpr ACCESS_MASK SERVICE_CHANGE_CONFIG = 0x2;
constexpr ACCESS_MASK SERVICE_QUERY_STATUS = 0x4;
constexpr ACCESS_MASK SERVICE_ENUMERATE_DEPENDENTS = 0x8;
constexpr ACCESS_MASK SERVICE_START = 0x10;
constexpr ACCESS_MASK SERVICE_STOP = 0x20;
constexpr ACCESS_MASK SERVICE_PAUSE_CONTINUE = 0x40;
constexpr ACCESS_MASK SERVICE_INTERROGATE = 0x80;
constexpr ACCESS_MASK SERVICE_USER_DEFINED_CONTROL = 0x100;
constexpr ACCESS_MASK SERVICE_ALL_ACCESS = 0xF01FF;

// Second-level configuration.
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;
constexpr DWORD SERVICE_CONFIG_DELAYED_AUTO_START_INFO = 3;

constexpr DWORD SC_ACTION_NONE = 0;
constexpr DWORD SC_ACTION_RESTART = 1;
constexpr DWORD SC_ACTION_REBOOT = 2;
constexpr DWORD SC_ACTION_RUN_COMMAND = 3;

constexpr DWORD SC_ENUM_PROCESS_INFO = 0;
constexpr DWORD SC_STATUS_PROCESS_INFO = 0;
constexpr char SC_GROUP_IDENTIFIER = '+';
constexpr DWORD SERVICE_RUNS_IN_SYSTEM_PROCESS = 0x1;

// Power and device events as a handler receives them.
constexpr DWORD PBT_APMQUERYSUSPEND = 0x0;
constexpr DWORD PBT_APMSUSPEND = 0x4;
constexpr DWORD PBT_APMRESUMECRITICAL = 0x6;
constexpr DWORD PBT_APMRESUMESUSPEND = 0x7;
constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x12;
constexpr DWORD DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x1;
constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;
// The volume device-interface class, in registry (braced) form.
inline constexpr std::string_view GUID_DEVINTERFACE_VOLUME = "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}";

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
  DWORD dwProcessId = 0;
  DWORD dwServiceFlags = 0;
};

struct ENUM_SERVICE_STATUS {
  std::string lpServiceName;
  std::string lpDisplayName;
  SERVICE_STATUS ServiceStatus;
};

struct ENUM_SERVICE_STATUS_PROCESS {
  std::string lpServiceName;
  std::string lpDisplayName;
  SERVICE_STATUS_PROCESS ServiceStatusProcess;
};

// Dependencies: key names of services, and group names prefixed with SC_GROUP_IDENTIFIER.
struct QUERY_SERVICE_CONFIG {
  DWORD dwServiceType = 0;
  DWORD dwStartType = 0;
  DWORD dwErrorControl = 0;
  std::string lpBinaryPathName;
  std::string lpLoadOrderGroup;
  DWORD dwTagId = 0;
  std::vector<std::string> lpDependencies;
  std::string lpServiceStartName;
  std::string lpDisplayName;
};

struct SERVICE_DESCRIPTION {
  // nullopt: on query, the service has none; on change, leave it as it is.
  std::optional<std::string> lpDescription;
};

struct SC_ACTION {
  DWORD Type = SC_ACTION_NONE;
  DWORD Delay = 0;  // milliseconds
};

struct SERVICE_FAILURE_ACTIONS {
  DWORD dwResetPeriod = 0;  // seconds; SERVICE_NO_CHANGE (INFINITE) on change leaves it
  std::optional<std::string> lpRebootMsg;  // nullopt: no change; empty: delete
  std::optional<std::string> lpCommand;    // nullopt: no change; empty: delete
  // nullopt: no change to the actions (or reset period); an empty list removes every action.
  std::optional<std::vector<SC_ACTION>> lpsaActions;
};

struct SERVICE_DELAYED_AUTO_START_INFO {
  BOOL fDelayedAutostart = FALSE;
};

struct QUERY_SERVICE_LOCK_STATUS {
  DWORD fIsLocked = 0;
  std::string lpLockOwner;  // "domain\user" of the holder
  DWORD dwLockDuration = 0;  // seconds
};

// --- The manager -------------------------------------------------------------------------------

// `machineName` empty, "." or this computer's name (with or without leading backslashes):
// the local machine; any other machine gives RPC_S_SERVER_UNAVAILABLE. `databaseName` empty or
// "ServicesActive"; another name gives ERROR_DATABASE_DOES_NOT_EXIST (ERROR_ACCESS_DENIED for
// "ServicesFailed", which only Windows itself opens).
SC_HANDLE OpenSCManager(std::string_view machineName, std::string_view databaseName, ACCESS_MASK desiredAccess);
SC_HANDLE OpenService(SC_HANDLE scManager, std::string_view serviceName, ACCESS_MASK desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);

SC_HANDLE CreateService(SC_HANDLE scManager, std::string_view serviceName, std::string_view displayName,
                        ACCESS_MASK desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                        std::string_view binaryPathName, std::string_view loadOrderGroup = {},
                        DWORD* tagId = nullptr, const std::vector<std::string>& dependencies = {},
                        std::string_view serviceStartName = {}, std::string_view password = {});
BOOL DeleteService(SC_HANDLE service);

// `cbBufSize` counts Windows' bytes; too small gives ERROR_INSUFFICIENT_BUFFER with
// `*pcbBytesNeeded` set.
BOOL QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config, DWORD cbBufSize, DWORD* pcbBytesNeeded);

// Every SERVICE_NO_CHANGE and every nullopt leaves that part as it is. An empty display name
// also means no change, as a null one does.
BOOL ChangeServiceConfig(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const std::optional<std::string>& binaryPathName,
                         const std::optional<std::string>& loadOrderGroup, DWORD* tagId,
                         const std::optional<std::vector<std::string>>& dependencies,
                         const std::optional<std::string>& serviceStartName,
                         const std::optional<std::string>& password,
                         const std::optional<std::string>& displayName);

// Second-level configuration. The delayed auto-start level exists from Vista on; on an XP
// machine it gives ERROR_INVALID_LEVEL.
BOOL QueryServiceConfig2(SC_HANDLE service, SERVICE_DESCRIPTION* info);
BOOL QueryServiceConfig2(SC_HANDLE service, SERVICE_FAILURE_ACTIONS* info);
BOOL QueryServiceConfig2(SC_HANDLE service, SERVICE_DELAYED_AUTO_START_INFO* info);
BOOL ChangeServiceConfig2(SC_HANDLE service, const SERVICE_DESCRIPTION& info);
// A restart action needs SERVICE_START on the handle; a failure command runs as the service's
// account, so storing one needs an administrator or LocalSystem caller.
BOOL ChangeServiceConfig2(SC_HANDLE service, const SERVICE_FAILURE_ACTIONS& info);
BOOL ChangeServiceConfig2(SC_HANDLE service, const SERVICE_DELAYED_AUTO_START_INFO& info);

BOOL StartService(SC_HANDLE service, const std::vector<std::string>& args = {});
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, SERVICE_STATUS_PROCESS* status);

// Entries in the manager's order (key names, case-insensitively). On ERROR_MORE_DATA the
// entries that fit are returned, `*resumeHandle` names the next one and `*pcbBytesNeeded` the
// bytes the rest needs. `groupName`: nullopt for every service, empty for services in no group.
BOOL EnumServicesStatus(SC_HANDLE scManager, DWORD serviceType, DWORD serviceState, DWORD cbBufSize,
                        std::vector<ENUM_SERVICE_STATUS>* services, DWORD* pcbBytesNeeded,
                        DWORD* servicesReturned, DWORD* resumeHandle);
BOOL EnumServicesStatusEx(SC_HANDLE scManager, DWORD infoLevel, DWORD serviceType, DWORD serviceState,
                          DWORD cbBufSize, std::vector<ENUM_SERVICE_STATUS_PROCESS>* services,
                          DWORD* pcbBytesNeeded, DWORD* servicesReturned, DWORD* resumeHandle,
                          const std::optional<std::string>& groupName = std::nullopt);
// Dependents in the order they must be stopped (the reverse of their start order).
BOOL EnumDependentServices(SC_HANDLE service, DWORD serviceState, DWORD cbBufSize,
                           std::vector<ENUM_SERVICE_STATUS>* services, DWORD* pcbBytesNeeded,
                           DWORD* servicesReturned);

// `*cchBuffer` in characters without the terminator on return; a buffer of fewer characters
// than the name plus its terminator gives ERROR_INSUFFICIENT_BUFFER.
BOOL GetServiceDisplayName(SC_HANDLE scManager, std::string_view serviceName, std::string* displayName,
                           DWORD* cchBuffer);
BOOL GetServiceKeyName(SC_HANDLE scManager, std::string_view displayName, std::string* serviceName,
                       DWORD* cchBuffer);

SC_LOCK LockServiceDatabase(SC_HANDLE scManager);
BOOL UnlockServiceDatabase(SC_LOCK lock);
BOOL QueryServiceLockStatus(SC_HANDLE scManager, QUERY_SERVICE_LOCK_STATUS* status, DWORD cbBufSize,
                            DWORD* pcbBytesNeeded);
BOOL NotifyBootConfigStatus(BOOL bootAcceptable);

// Self-relative security descriptors.
BOOL QueryServiceObjectSecurity(SC_HANDLE service, DWORD securityInformation, std::vector<BYTE>* descriptor);
BOOL SetServiceObjectSecurity(SC_HANDLE service, DWORD securityInformation, const std::vector<BYTE>& descriptor);

// --- A service program -------------------------------------------------------------------------

using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);

struct SERVICE_TABLE_ENTRY {
  std::string lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc = nullptr;
};

// Event data of SERVICE_CONTROL_DEVICEEVENT (a C++ form of the broadcast header).
struct DEV_BROADCAST_DEVICEINTERFACE {
  DWORD dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  std::string dbcc_classguid;  // braced form
  std::string dbcc_name;       // the device interface's symbolic name
};

// Connects the process to the manager and runs each service's main function on a thread of
// its own; returns when every service of the process has reported SERVICE_STOPPED. A program
// that the manager did not start gets ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, unless it runs
// in foreground mode, where SIGTERM and SIGINT arrive at the handler as SERVICE_CONTROL_STOP.
BOOL StartServiceCtrlDispatcher(const std::vector<SERVICE_TABLE_ENTRY>& table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::string_view serviceName, LPHANDLER_FUNCTION_EX handler,
                                                   void* context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, const SERVICE_STATUS* status);
// Volume arrival and removal reach the handler as SERVICE_CONTROL_DEVICEEVENT.
HDEVNOTIFY RegisterDeviceNotification(SERVICE_STATUS_HANDLE recipient, const DEV_BROADCAST_DEVICEINTERFACE& filter,
                                      DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

// Foreground mode: a service program run from a console by hand (design: a program's own
// switch, or ZELVO_SERVICE_FOREGROUND=1 in its environment).
void SetServiceForegroundMode(bool foreground);

// A service program's own command line: help ("--help" or "/?"), and foreground mode
// ("/foreground", "--foreground", or ZELVO_SERVICE_FOREGROUND=1 in the environment).
struct ServiceCommandLine {
  bool help = false;
  bool foreground = false;
};
ServiceCommandLine ParseServiceCommandLine(int argc, char** argv);

}  // namespace win
