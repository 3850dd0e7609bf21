// Service control manager exports of the machine's advapi32.dll.
#include "Components/winlayer/ModuleExports.h"
#include "Components/winlayer/ServiceApi.h"
#include "Platform/core/WinError.h"

namespace winlayer::modules {

namespace {

using namespace win;

BOOL QueryServiceConfig2W(SC_HANDLE h, DWORD level, void* info) {
  switch (level) {
    case SERVICE_CONFIG_DESCRIPTION: return QueryServiceConfig2(h, static_cast<SERVICE_DESCRIPTION*>(info));
    case SERVICE_CONFIG_FAILURE_ACTIONS: return QueryServiceConfig2(h, static_cast<SERVICE_FAILURE_ACTIONS*>(info));
    case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
      return QueryServiceConfig2(h, static_cast<SERVICE_DELAYED_AUTO_START_INFO*>(info));
    default: SetLastError(ERROR_INVALID_LEVEL); return FALSE;
  }
}

BOOL ChangeServiceConfig2W(SC_HANDLE h, DWORD level, const void* info) {
  switch (level) {
    case SERVICE_CONFIG_DESCRIPTION: return ChangeServiceConfig2(h, *static_cast<const SERVICE_DESCRIPTION*>(info));
    case SERVICE_CONFIG_FAILURE_ACTIONS:
      return ChangeServiceConfig2(h, *static_cast<const SERVICE_FAILURE_ACTIONS*>(info));
    case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
      return ChangeServiceConfig2(h, *static_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(info));
    default: SetLastError(ERROR_INVALID_LEVEL); return FALSE;
  }
}

}  // namespace

void AddServiceExports(std::vector<ExportEntry>& out) {
  using namespace svcapi;
  auto add = [&](const char* name, FARPROC proc, DWORD minMajor = 0) {
    out.push_back({"advapi32.dll", name, proc, minMajor, true});
  };
  add("CloseServiceHandle", ToProc(static_cast<PCloseServiceHandle>(&CloseServiceHandle)));
  add("OpenSCManagerA", ToProc(static_cast<POpenSCManager>(&OpenSCManager)));
  add("OpenServiceA", ToProc(static_cast<POpenService>(&OpenService)));
  add("CreateServiceA", ToProc(static_cast<PCreateService>(&CreateService)));
  add("DeleteService", ToProc(static_cast<PDeleteService>(&DeleteService)));
  add("QueryServiceConfigA", ToProc(static_cast<PQueryServiceConfig>(&QueryServiceConfig)));
  add("ChangeServiceConfigA", ToProc(static_cast<PChangeServiceConfig>(&ChangeServiceConfig)));
  add("QueryServiceConfig2W", ToProc(static_cast<PQueryServiceConfig2>(&QueryServiceConfig2W)), 5);
  add("ChangeServiceConfig2W", ToProc(static_cast<PChangeServiceConfig2>(&ChangeServiceConfig2W)), 5);
  add("StartServiceA", ToProc(static_cast<PStartService>(&StartService)));
  add("ControlService", ToProc(static_cast<PControlService>(&ControlService)));
  add("QueryServiceStatus", ToProc(static_cast<PQueryServiceStatus>(&QueryServiceStatus)));
  add("EnumServicesStatusA", ToProc(static_cast<PEnumServicesStatus>(&EnumServicesStatus)));
  add("EnumDependentServicesA", ToProc(static_cast<PEnumDependentServices>(&EnumDependentServices)));
  add("GetServiceDisplayNameA", ToProc(static_cast<PGetServiceName>(&GetServiceDisplayName)));
  add("GetServiceKeyNameA", ToProc(static_cast<PGetServiceName>(&GetServiceKeyName)));
  add("LockServiceDatabase", ToProc(static_cast<PLockServiceDatabase>(&LockServiceDatabase)));
  add("UnlockServiceDatabase", ToProc(static_cast<PUnlockServiceDatabase>(&UnlockServiceDatabase)));
  add("QueryServiceLockStatusA", ToProc(static_cast<PQueryServiceLockStatus>(&QueryServiceLockStatus)));
  add("NotifyBootConfigStatus", ToProc(static_cast<PNotifyBootConfigStatus>(&NotifyBootConfigStatus)));
  add("QueryServiceObjectSecurity", ToProc(static_cast<PQueryServiceObjectSecurity>(&QueryServiceObjectSecurity)));
  add("SetServiceObjectSecurity", ToProc(static_cast<PSetServiceObjectSecurity>(&SetServiceObjectSecurity)));
}

}  // namespace winlayer::modules
