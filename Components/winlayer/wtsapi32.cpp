#include "Components/winlayer/wtsapi32.h"

#include "Components/winlayer/NTException.h"

namespace winlayer {

namespace {

const char* const kNames[] = {
    "WTSOpenServerW",        "WTSCloseServer",           "WTSFreeMemory",
    "WTSEnumerateSessionsW", "WTSEnumerateProcessesW",   "WTSDisconnectSession",
    "WTSLogoffSession",      "WTSQuerySessionInformationW", "WTSQueryUserConfigW",
    "WTSSetUserConfigW",     "WTSSendMessageW",          "WTSShutdownSystem",
    "WTSTerminateProcess",   "WTSWaitSystemEvent",
};

template <typename F, typename... A>
auto Call(const char* name, A&&... args) {
  return WtsApi32Unit().Entry<F>(name)(std::forward<A>(args)...);
}

}  // namespace

BindingUnit& WtsApi32Unit() {
  static BindingUnit unit([] { return std::string("wtsapi32.dll"); },
                          [] {
                            std::vector<std::pair<std::string, std::string>> names;
                            for (const char* n : kNames) names.emplace_back(n, n);
                            return names;
                          }(),
                          " or linked libraries");
  return unit;
}

BindingUnit& WtsKernel32Unit() {
  static BindingUnit unit([] { return std::string("kernel32.dll"); }, {{"ProcessIdToSessionId", "ProcessIdToSessionId"}},
                          " or linked libraries");
  return unit;
}

using namespace wtsapi;

win::HANDLE WTSOpenServerW(std::string_view serverName) { return Call<PWTSOpenServer>("WTSOpenServerW", serverName); }
void WTSCloseServer(win::HANDLE server) { Call<PWTSCloseServer>("WTSCloseServer", server); }
void WTSFreeMemory(void* memory) { Call<PWTSFreeMemory>("WTSFreeMemory", memory); }
bool WTSEnumerateSessionsW(win::HANDLE server, win::DWORD reserved, win::DWORD version,
                           win::WTS_SESSION_INFO** sessionInfo, win::DWORD* count) {
  return Call<PWTSEnumerateSessions>("WTSEnumerateSessionsW", server, reserved, version, sessionInfo, count);
}
bool WTSEnumerateProcessesW(win::HANDLE server, win::DWORD reserved, win::DWORD version,
                            win::WTS_PROCESS_INFO** processInfo, win::DWORD* count) {
  return Call<PWTSEnumerateProcesses>("WTSEnumerateProcessesW", server, reserved, version, processInfo, count);
}
bool WTSDisconnectSession(win::HANDLE server, win::DWORD sessionId, bool wait) {
  return Call<PWTSSessionAction>("WTSDisconnectSession", server, sessionId, wait);
}
bool WTSLogoffSession(win::HANDLE server, win::DWORD sessionId, bool wait) {
  return Call<PWTSSessionAction>("WTSLogoffSession", server, sessionId, wait);
}
bool WTSQuerySessionInformationW(win::HANDLE server, win::DWORD sessionId, win::WTS_INFO_CLASS infoClass,
                                 char** buffer, win::DWORD* bytesReturned) {
  return Call<PWTSQuerySessionInformation>("WTSQuerySessionInformationW", server, sessionId, infoClass, buffer,
                                           bytesReturned);
}
bool WTSQueryUserConfigW(std::string_view serverName, std::string_view userName, win::WTS_CONFIG_CLASS configClass,
                         char** buffer, win::DWORD* bytesReturned) {
  return Call<PWTSQueryUserConfig>("WTSQueryUserConfigW", serverName, userName, configClass, buffer, bytesReturned);
}
bool WTSSetUserConfigW(std::string_view serverName, std::string_view userName, win::WTS_CONFIG_CLASS configClass,
                       const char* buffer, win::DWORD dataLength) {
  return Call<PWTSSetUserConfig>("WTSSetUserConfigW", serverName, userName, configClass, buffer, dataLength);
}
bool WTSSendMessageW(win::HANDLE server, win::DWORD sessionId, std::string_view title, std::string_view message,
                     win::DWORD style, win::DWORD timeout, win::DWORD* response, bool wait) {
  return Call<PWTSSendMessage>("WTSSendMessageW", server, sessionId, title, message, style, timeout, response, wait);
}
bool WTSShutdownSystem(win::HANDLE server, win::DWORD shutdownFlag) {
  return Call<PWTSShutdownSystem>("WTSShutdownSystem", server, shutdownFlag);
}
bool WTSTerminateProcess(win::HANDLE server, win::DWORD processId, win::DWORD exitCode) {
  return Call<PWTSTerminateProcess>("WTSTerminateProcess", server, processId, exitCode);
}
bool WTSWaitSystemEvent(win::HANDLE server, win::DWORD eventMask, win::DWORD* eventFlags) {
  return Call<PWTSWaitSystemEvent>("WTSWaitSystemEvent", server, eventMask, eventFlags);
}

bool wtsapi::ProcessIdToSessionId(win::DWORD processId, win::DWORD* sessionId) {
  // The system exports it from kernel32, not wtsapi32; a system without it fails like any
  // other missing Terminal Services entry.
  if (!WtsKernel32Unit().Has("ProcessIdToSessionId"))
    RaiseException("Cannot load library \"wtsapi32.dll\" or linked libraries", 0);
  return WtsKernel32Unit().Entry<PProcessIdToSessionId>("ProcessIdToSessionId")(processId, sessionId);
}

}  // namespace winlayer
