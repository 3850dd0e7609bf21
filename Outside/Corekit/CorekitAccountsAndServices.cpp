// Corekit's calling account and its service configuration, over the machine's accounts and
// service manager.
#include "Outside/Corekit/Unetapi.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Synch.h"
#include "Platform/security/Accounts.h"
#include "Platform/services/Services.h"

namespace Unetapi {

bool GetCurrentUserAndDomain(std::string& user, std::string& domain) {
  user.clear();
  domain.clear();
  std::string name, referenced;
  win::Sid sid;
  win::SID_NAME_USE use{};
  if (!win::GetUserName(&name) || name.empty() || !win::LookupAccountName("", name, &sid, &referenced, &use) ||
      referenced.empty())
    return false;
  user = name;
  domain = referenced;
  return true;
}

}  // namespace Unetapi

namespace Zvregistry {

bool ConfigureService(const std::string& serviceName, TServiceStartType startType, TServiceAction action, bool wait) {
  using namespace win;
  SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service =
      OpenService(manager, serviceName, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  bool ok = service != nullptr;
  DWORD error = ok ? 0 : GetLastError();
  if (ok && !ChangeServiceConfig(service, SERVICE_NO_CHANGE, static_cast<DWORD>(startType), SERVICE_NO_CHANGE,
                                 std::nullopt, std::nullopt, nullptr, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt)) {
    ok = false;
    error = GetLastError();
  }
  if (ok && action != saNone) {
    SERVICE_STATUS status{};
    const DWORD goal = action == saStart ? SERVICE_RUNNING : SERVICE_STOPPED;
    if (!QueryServiceStatus(service, &status)) {
      ok = false;
    } else if (status.dwCurrentState != goal) {
      ok = action == saStart ? StartService(service) != 0 : ControlService(service, SERVICE_CONTROL_STOP, &status) != 0;
      // An emulated service passes its pending state by time stamps: poll until it is through.
      for (int i = 0; ok && wait && i < 600 && QueryServiceStatus(service, &status) && status.dwCurrentState != goal; ++i)
        Sleep(50);
    }
    if (!ok) error = GetLastError();
  }
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  SetLastError(error);
  return ok;
}

}  // namespace Zvregistry
