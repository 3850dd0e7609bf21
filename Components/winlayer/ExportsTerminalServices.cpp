// Terminal Services exports of the machine's wtsapi32.dll, the session calls of kernel32.dll and
// user32.dll the library's session utilities bind, and the workstation's connections of mpr.dll.
#include "Components/winlayer/ModuleExports.h"
#include "Components/winlayer/NetAdapter.h"
#include "Components/winlayer/ZVSysUtils.h"
#include "Components/winlayer/wtsapi32.h"
#include "Platform/process/Process.h"
#include "Platform/ui/WindowMessages.h"

namespace winlayer::modules {

namespace {

// user32's SendMessage as the library's handle type gives it.
LRESULT SendMessageThunk(HWND window, win::DWORD message, WPARAM wParam, LPARAM lParam) {
  return win::SendMessage(reinterpret_cast<win::HWND>(window), message, wParam, lParam);
}

}  // namespace

void AddTerminalServicesExports(std::vector<ExportEntry>& out) {
  using namespace wtsapi;
  // Terminal Services came with Windows 2000 on the NT line only.
  auto add = [&](const char* module, const char* name, FARPROC proc) { out.push_back({module, name, proc, 5, true}); };
  const char* wts = "wtsapi32.dll";
  add(wts, "WTSOpenServerW", ToProc(static_cast<PWTSOpenServer>(&win::WTSOpenServer)));
  add(wts, "WTSCloseServer", ToProc(static_cast<PWTSCloseServer>(&win::WTSCloseServer)));
  add(wts, "WTSFreeMemory", ToProc(static_cast<PWTSFreeMemory>(&win::WTSFreeMemory)));
  add(wts, "WTSEnumerateSessionsW", ToProc(static_cast<PWTSEnumerateSessions>(&win::WTSEnumerateSessions)));
  add(wts, "WTSEnumerateProcessesW", ToProc(static_cast<PWTSEnumerateProcesses>(&win::WTSEnumerateProcesses)));
  add(wts, "WTSDisconnectSession", ToProc(static_cast<PWTSSessionAction>(&win::WTSDisconnectSession)));
  add(wts, "WTSLogoffSession", ToProc(static_cast<PWTSSessionAction>(&win::WTSLogoffSession)));
  add(wts, "WTSQuerySessionInformationW",
      ToProc(static_cast<PWTSQuerySessionInformation>(&win::WTSQuerySessionInformation)));
  add(wts, "WTSQueryUserConfigW", ToProc(static_cast<PWTSQueryUserConfig>(&win::WTSQueryUserConfig)));
  add(wts, "WTSSetUserConfigW", ToProc(static_cast<PWTSSetUserConfig>(&win::WTSSetUserConfig)));
  add(wts, "WTSSendMessageW", ToProc(static_cast<PWTSSendMessage>(&win::WTSSendMessage)));
  add(wts, "WTSShutdownSystem", ToProc(static_cast<PWTSShutdownSystem>(&win::WTSShutdownSystem)));
  add(wts, "WTSTerminateProcess", ToProc(static_cast<PWTSTerminateProcess>(&win::WTSTerminateProcess)));
  add("kernel32.dll", "ProcessIdToSessionId",
      ToProc(static_cast<wtsapi::PProcessIdToSessionId>(&win::ProcessIdToSessionId)));
  out.push_back({"user32.dll", "SendMessageA", ToProc(static_cast<PSendMessage>(&SendMessageThunk)), 0, false});

  using namespace net;
  auto mpr = [&](const char* name, FARPROC proc) { out.push_back({"mpr.dll", name, proc, 0, false}); };
  mpr("WNetAddConnection2A", ToProc(static_cast<PWNetAddConnection2>(&win::WNetAddConnection2)));
  mpr("WNetCancelConnection2A", ToProc(static_cast<PWNetCancelConnection2>(&win::WNetCancelConnection2)));
  mpr("WNetGetLastErrorA", ToProc(static_cast<PWNetGetLastError>(&win::WNetGetLastError)));
  mpr("WNetGetUserA", ToProc(static_cast<PWNetGetText>(&win::WNetGetUser)));
  mpr("WNetGetConnectionA", ToProc(static_cast<PWNetGetText>(&win::WNetGetConnection)));
  mpr("WNetOpenEnumA", ToProc(static_cast<PWNetOpenEnum>(&win::WNetOpenEnum)));
  mpr("WNetEnumResourceA", ToProc(static_cast<PWNetEnumResource>(&win::WNetEnumResource)));
  mpr("WNetCloseEnum", ToProc(static_cast<PWNetCloseEnum>(&win::WNetCloseEnum)));
  mpr("WNetGetResourceInformationA", ToProc(static_cast<PWNetGetResourceInformation>(&win::WNetGetResourceInformation)));
  mpr("WNetGetResourceParentA", ToProc(static_cast<PWNetGetResourceParent>(&win::WNetGetResourceParent)));
  mpr("WNetGetProviderNameA", ToProc(static_cast<PWNetGetProviderName>(&win::WNetGetProviderName)));
  mpr("WNetGetNetworkInformationA", ToProc(static_cast<PWNetGetNetworkInformation>(&win::WNetGetNetworkInformation)));
  mpr("MultinetGetConnectionPerformanceA",
      ToProc(static_cast<PMultinetGetConnectionPerformance>(&win::MultinetGetConnectionPerformance)));
}

}  // namespace winlayer::modules
