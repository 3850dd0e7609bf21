#pragma once
// The late-bound service control manager entry points in the machine's shapes (unit
// AdvApi32). The second-level configuration is one entry point that takes the level and the
// record of that level, as on Windows.
#include <string>
#include <string_view>
#include <vector>

#include "Components/winlayer/AdvApi32.h"
#include "Platform/services/Services.h"

namespace winlayer {
namespace svcapi {

using PCloseServiceHandle = win::BOOL (*)(win::SC_HANDLE);
using POpenSCManager = win::SC_HANDLE (*)(std::string_view, std::string_view, win::ACCESS_MASK);
using POpenService = win::SC_HANDLE (*)(win::SC_HANDLE, std::string_view, win::ACCESS_MASK);
using PCreateService = win::SC_HANDLE (*)(win::SC_HANDLE, std::string_view, std::string_view, win::ACCESS_MASK,
                                          win::DWORD, win::DWORD, win::DWORD, std::string_view, std::string_view,
                                          win::DWORD*, const std::vector<std::string>&, std::string_view,
                                          std::string_view);
using PDeleteService = win::BOOL (*)(win::SC_HANDLE);
using PQueryServiceConfig = win::BOOL (*)(win::SC_HANDLE, win::QUERY_SERVICE_CONFIG*, win::DWORD, win::DWORD*);
using PChangeServiceConfig = win::BOOL (*)(win::SC_HANDLE, win::DWORD, win::DWORD, win::DWORD,
                                           const std::optional<std::string>&, const std::optional<std::string>&,
                                           win::DWORD*, const std::optional<std::vector<std::string>>&,
                                           const std::optional<std::string>&, const std::optional<std::string>&,
                                           const std::optional<std::string>&);
// Level 1 SERVICE_DESCRIPTION, 2 SERVICE_FAILURE_ACTIONS, 3 SERVICE_DELAYED_AUTO_START_INFO.
using PQueryServiceConfig2 = win::BOOL (*)(win::SC_HANDLE, win::DWORD, void*);
using PChangeServiceConfig2 = win::BOOL (*)(win::SC_HANDLE, win::DWORD, const void*);
using PStartService = win::BOOL (*)(win::SC_HANDLE, const std::vector<std::string>&);
using PControlService = win::BOOL (*)(win::SC_HANDLE, win::DWORD, win::SERVICE_STATUS*);
using PQueryServiceStatus = win::BOOL (*)(win::SC_HANDLE, win::SERVICE_STATUS*);
using PEnumServicesStatus = win::BOOL (*)(win::SC_HANDLE, win::DWORD, win::DWORD, win::DWORD,
                                          std::vector<win::ENUM_SERVICE_STATUS>*, win::DWORD*, win::DWORD*,
                                          win::DWORD*);
using PEnumDependentServices = win::BOOL (*)(win::SC_HANDLE, win::DWORD, win::DWORD,
                                             std::vector<win::ENUM_SERVICE_STATUS>*, win::DWORD*, win::DWORD*);
using PGetServiceName = win::BOOL (*)(win::SC_HANDLE, std::string_view, std::string*, win::DWORD*);
using PLockServiceDatabase = win::SC_LOCK (*)(win::SC_HANDLE);
using PUnlockServiceDatabase = win::BOOL (*)(win::SC_LOCK);
using PQueryServiceLockStatus = win::BOOL (*)(win::SC_HANDLE, win::QUERY_SERVICE_LOCK_STATUS*, win::DWORD,
                                              win::DWORD*);
using PNotifyBootConfigStatus = win::BOOL (*)(win::BOOL);
using PQueryServiceObjectSecurity = win::BOOL (*)(win::SC_HANDLE, win::DWORD, std::vector<win::BYTE>*);
using PSetServiceObjectSecurity = win::BOOL (*)(win::SC_HANDLE, win::DWORD, const std::vector<win::BYTE>&);

template <typename F, typename... A>
auto Call(const char* name, A&&... args) {
  return AdvApi32Unit().Entry<F>(name)(std::forward<A>(args)...);
}

}  // namespace svcapi
}  // namespace winlayer
