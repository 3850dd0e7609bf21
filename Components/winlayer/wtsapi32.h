#pragma once
// Late-bound Terminal Services entry points (unit wtsapi32), so the library runs where the
// system has no Terminal Services: each wrapper calls its bound entry and raises ENTException
// (code 0) "Cannot load library "wtsapi32.dll" or linked libraries" when it is missing.
// ProcessIdToSessionId is kernel32's own export and is bound from there.
#include <string_view>

#include "Components/winlayer/LateBinding.h"
#include "Platform/wts/WtsApi.h"

namespace winlayer {

namespace wtsapi {

using win::DWORD;
using win::HANDLE;
using win::WTS_CONFIG_CLASS;
using win::WTS_INFO_CLASS;
using win::WTS_PROCESS_INFO;
using win::WTS_SESSION_INFO;

// The shapes of the machine's exports.
using PWTSOpenServer = HANDLE (*)(std::string_view);
using PWTSCloseServer = void (*)(HANDLE);
using PWTSFreeMemory = void (*)(void*);
using PWTSEnumerateSessions = bool (*)(HANDLE, DWORD, DWORD, WTS_SESSION_INFO**, DWORD*);
using PWTSEnumerateProcesses = bool (*)(HANDLE, DWORD, DWORD, WTS_PROCESS_INFO**, DWORD*);
using PWTSSessionAction = bool (*)(HANDLE, DWORD, bool);
using PWTSQuerySessionInformation = bool (*)(HANDLE, DWORD, WTS_INFO_CLASS, char**, DWORD*);
using PWTSQueryUserConfig = bool (*)(std::string_view, std::string_view, WTS_CONFIG_CLASS, char**, DWORD*);
using PWTSSetUserConfig = bool (*)(std::string_view, std::string_view, WTS_CONFIG_CLASS, const char*, DWORD);
using PWTSSendMessage = bool (*)(HANDLE, DWORD, std::string_view, std::string_view, DWORD, DWORD, DWORD*, bool);
using PWTSShutdownSystem = bool (*)(HANDLE, DWORD);
using PWTSTerminateProcess = bool (*)(HANDLE, DWORD, DWORD);
using PWTSWaitSystemEvent = bool (*)(HANDLE, DWORD, DWORD*);
using PProcessIdToSessionId = bool (*)(DWORD, DWORD*);

}  // namespace wtsapi

// The unit's binding: "wtsapi32.dll" with its fourteen names.
BindingUnit& WtsApi32Unit();
// kernel32, for ProcessIdToSessionId; started and finished with the unit above.
BindingUnit& WtsKernel32Unit();

win::HANDLE WTSOpenServerW(std::string_view serverName);
void WTSCloseServer(win::HANDLE server);
void WTSFreeMemory(void* memory);
bool WTSEnumerateSessionsW(win::HANDLE server, win::DWORD reserved, win::DWORD version,
                           win::WTS_SESSION_INFO** sessionInfo, win::DWORD* count);
bool WTSEnumerateProcessesW(win::HANDLE server, win::DWORD reserved, win::DWORD version,
                            win::WTS_PROCESS_INFO** processInfo, win::DWORD* count);
bool WTSDisconnectSession(win::HANDLE server, win::DWORD sessionId, bool wait);
bool WTSLogoffSession(win::HANDLE server, win::DWORD sessionId, bool wait);
bool WTSQuerySessionInformationW(win::HANDLE server, win::DWORD sessionId, win::WTS_INFO_CLASS infoClass,
                                 char** buffer, win::DWORD* bytesReturned);
bool WTSQueryUserConfigW(std::string_view serverName, std::string_view userName, win::WTS_CONFIG_CLASS configClass,
                         char** buffer, win::DWORD* bytesReturned);
bool WTSSetUserConfigW(std::string_view serverName, std::string_view userName, win::WTS_CONFIG_CLASS configClass,
                       const char* buffer, win::DWORD dataLength);
bool WTSSendMessageW(win::HANDLE server, win::DWORD sessionId, std::string_view title, std::string_view message,
                     win::DWORD style, win::DWORD timeout, win::DWORD* response, bool wait);
bool WTSShutdownSystem(win::HANDLE server, win::DWORD shutdownFlag);
bool WTSTerminateProcess(win::HANDLE server, win::DWORD processId, win::DWORD exitCode);
bool WTSWaitSystemEvent(win::HANDLE server, win::DWORD eventMask, win::DWORD* eventFlags);
namespace wtsapi {
bool ProcessIdToSessionId(win::DWORD processId, win::DWORD* sessionId);
}  // namespace wtsapi

}  // namespace winlayer
