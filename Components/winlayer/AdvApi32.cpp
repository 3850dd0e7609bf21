#include "Components/winlayer/AdvApi32.h"

#include "Components/winlayer/DetectWinOS.h"

namespace winlayer {

BindingUnit& AdvApi32Unit() {
  static BindingUnit unit([] { return std::string(IsWindowsNt() ? "advapi32.dll" : "radmin32.dll"); },
                          {
                              {"ChangeServiceConfig", "ChangeServiceConfigA"},
                              {"ChangeServiceConfig2W", "ChangeServiceConfig2W"},
                              {"CloseServiceHandle", "CloseServiceHandle"},
                              {"ControlService", "ControlService"},
                              {"CreateService", "CreateServiceA"},
                              {"DeleteService", "DeleteService"},
                              {"EnumDependentServices", "EnumDependentServicesA"},
                              {"EnumServicesStatus", "EnumServicesStatusA"},
                              {"GetServiceDisplayName", "GetServiceDisplayNameA"},
                              {"GetServiceKeyName", "GetServiceKeyNameA"},
                              {"LockServiceDatabase", "LockServiceDatabase"},
                              {"NotifyBootConfigStatus", "NotifyBootConfigStatus"},
                              {"OpenSCManager", "OpenSCManagerA"},
                              {"OpenService", "OpenServiceA"},
                              {"QueryServiceConfig", "QueryServiceConfigA"},
                              {"QueryServiceConfig2", "QueryServiceConfig2W"},
                              {"QueryServiceLockStatus", "QueryServiceLockStatusA"},
                              {"QueryServiceStatus", "QueryServiceStatus"},
                              {"StartService", "StartServiceA"},
                              {"QueryServiceObjectSecurity", "QueryServiceObjectSecurity"},
                              {"SetServiceObjectSecurity", "SetServiceObjectSecurity"},
                              {"UnlockServiceDatabase", "UnlockServiceDatabase"},
                              {"RegConnectRegistry", "RegConnectRegistryA"},
                              {"RegOpenKeyEx", "RegOpenKeyExA"},
                              {"RegCloseKey", "RegCloseKey"},
                              {"RegEnumKeyEx", "RegEnumKeyExA"},
                              {"RegQueryValueEx", "RegQueryValueExA"},
                              {"InitiateSystemShutdownEx", "InitiateSystemShutdownExA"},
                              {"InitiateSystemShutdown", "InitiateSystemShutdownA"},
                              {"AbortSystemShutdown", "AbortSystemShutdownA"},
                              {"RegEnumValue", "RegEnumValueA"},
                              {"RegQueryInfoKey", "RegQueryInfoKeyA"},
                              {"CredEnumerate", "CredEnumerateW"},
                          },
                          " or linked libraries");
  return unit;
}

}  // namespace winlayer
