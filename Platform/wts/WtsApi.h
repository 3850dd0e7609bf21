#pragma once
// Terminal Services (wtsapi32) of the machine.
//
// Sessions come from the host's login records: on Vista services and LocalSystem live in session
// 0 ("Services", disconnected) and the console user in session 1 ("Console"); on XP the console
// is session 0. Further logins (a terminal that is not the console) are remote sessions
// ("RDP-Tcp#n") numbered after the console. Processes are the host's, each in the session that
// ProcessIdToSessionId gives it. Logoff, disconnect, shutdown and messages change nothing on the
// host: the machine only records them (WTSRecordedActions).
//
// An account's terminal-server settings are kept by the machine per account; reading and
// changing them needs an elevated administrator (ERROR_ACCESS_DENIED otherwise).
//
// Server names: empty, ".", "localhost" or this computer's name (with or without leading
// backslashes) mean this machine; any other name gives ERROR_BAD_NETPATH. Text is UTF-8; a text
// answer is its bytes with the terminating zero, a number answer a DWORD. Buffers the calls hand
// out are released with WTSFreeMemory.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/security/Sid.h"

namespace win {

inline HANDLE const WTS_CURRENT_SERVER_HANDLE = nullptr;
constexpr DWORD WTS_CURRENT_SESSION = 0xFFFFFFFFu;

constexpr DWORD ERROR_CTX_WINSTATION_NOT_FOUND = 7022;

enum WTS_CONNECTSTATE_CLASS : DWORD {
  WTSActive,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit,
};

enum WTS_INFO_CLASS : DWORD {
  WTSInitialProgram = 0,
  WTSApplicationName = 1,
  WTSWorkingDirectory = 2,
  WTSOEMId = 3,
  WTSSessionId = 4,
  WTSUserName = 5,
  WTSWinStationName = 6,
  WTSDomainName = 7,
  WTSConnectState = 8,
  WTSClientBuildNumber = 9,
  WTSClientName = 10,
  WTSClientDirectory = 11,
  WTSClientProductId = 12,
  WTSClientHardwareId = 13,
  WTSClientProtocolType = 16,
};

enum WTS_CONFIG_CLASS : DWORD {
  WTSUserConfigInitialProgram = 0,
  WTSUserConfigWorkingDirectory = 1,
  WTSUserConfigfInheritInitialProgram = 2,
  WTSUserConfigfAllowLogonTerminalServer = 3,
  WTSUserConfigTimeoutSettingsConnections = 4,
  WTSUserConfigTimeoutSettingsDisconnections = 5,
  WTSUserConfigTimeoutSettingsIdle = 6,
  WTSUserConfigfDeviceClientDrives = 7,
  WTSUserConfigfDeviceClientPrinters = 8,
  WTSUserConfigfDeviceClientDefaultPrinter = 9,
  WTSUserConfigBrokenTimeoutSettings = 10,
  WTSUserConfigReconnectSettings = 11,
  WTSUserConfigModemCallbackSettings = 12,
  WTSUserConfigModemCallbackPhoneNumber = 13,
  WTSUserConfigShadowingSettings = 14,
  WTSUserConfigTerminalServerProfilePath = 15,
  WTSUserConfigTerminalServerHomeDir = 16,
  WTSUserConfigTerminalServerHomeDirDrive = 17,
};

// WTSShutdownSystem flags.
constexpr DWORD WTS_WSD_LOGOFF = 0x1;
constexpr DWORD WTS_WSD_SHUTDOWN = 0x2;
constexpr DWORD WTS_WSD_REBOOT = 0x4;
constexpr DWORD WTS_WSD_POWEROFF = 0x8;
constexpr DWORD WTS_WSD_FASTREBOOT = 0x10;

// WTSSendMessage answers besides the box's own.
constexpr DWORD IDTIMEOUT = 32000;
constexpr DWORD IDASYNC = 32001;

struct WTS_SESSION_INFO {
  DWORD SessionId = 0;
  std::string pWinStationName;
  WTS_CONNECTSTATE_CLASS State = WTSDown;
};

struct WTS_PROCESS_INFO {
  DWORD SessionId = 0;
  DWORD ProcessId = 0;
  std::string pProcessName;
  Sid pUserSid;  // empty when the process's owner is not known
};

// A handle for this machine; null with ERROR_BAD_NETPATH for any other.
HANDLE WTSOpenServer(std::string_view serverName);
void WTSCloseServer(HANDLE server);
// Releases what a call handed out; an unknown pointer is left alone.
void WTSFreeMemory(void* memory);

// `version` must be 1 and `reserved` 0 (ERROR_INVALID_PARAMETER).
bool WTSEnumerateSessions(HANDLE server, DWORD reserved, DWORD version, WTS_SESSION_INFO** sessionInfo,
                          DWORD* count);
bool WTSEnumerateProcesses(HANDLE server, DWORD reserved, DWORD version, WTS_PROCESS_INFO** processInfo,
                           DWORD* count);
// ERROR_CTX_WINSTATION_NOT_FOUND for a session that does not exist; ERROR_INVALID_PARAMETER for
// a class the machine does not answer.
bool WTSQuerySessionInformation(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, char** buffer,
                                DWORD* bytesReturned);

// TerminateProcess with its access check: a process the caller may not open for
// PROCESS_TERMINATE fails with ERROR_ACCESS_DENIED.
bool WTSTerminateProcess(HANDLE server, DWORD processId, DWORD exitCode);
// The caller's own session, or any session for an elevated administrator; recorded only.
bool WTSLogoffSession(HANDLE server, DWORD sessionId, bool wait);
bool WTSDisconnectSession(HANDLE server, DWORD sessionId, bool wait);
// An elevated administrator only; recorded only.
bool WTSShutdownSystem(HANDLE server, DWORD shutdownFlag);
// Recorded only. Without `wait` the answer is IDASYNC; with it, IDTIMEOUT when a time-out was
// given, else the box's first button, as an unattended session dismisses it.
bool WTSSendMessage(HANDLE server, DWORD sessionId, std::string_view title, std::string_view message, DWORD style,
                    DWORD timeout, DWORD* response, bool wait);

// One setting of an account's terminal-server settings (the value Windows gives when it was
// never set). NERR_UserNotFound for a name that is no local user.
bool WTSQueryUserConfig(std::string_view serverName, std::string_view userName, WTS_CONFIG_CLASS configClass,
                        char** buffer, DWORD* bytesReturned);
// Text classes take the text with its terminating zero, the others a DWORD (at least 4 bytes).
bool WTSSetUserConfig(std::string_view serverName, std::string_view userName, WTS_CONFIG_CLASS configClass,
                      const char* buffer, DWORD dataLength);

// What the machine recorded of the calls that change nothing on the host, in this process.
struct WtsAction {
  std::string call;     // "WTSLogoffSession", "WTSDisconnectSession", "WTSShutdownSystem", "WTSSendMessage"
  DWORD sessionId = 0;  // the session (the flags for a shutdown)
  std::string text;     // a message's title and text, joined by a line feed
};
std::vector<WtsAction> WTSRecordedActions();
void WTSClearRecordedActions();

}  // namespace win
