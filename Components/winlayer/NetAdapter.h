#pragma once
// Network connections: the WNet functions of mpr.dll, bound through the module table, where the
// machine's workstation answers them (it mounts nothing and keeps no password). Tests may
// install a provider that answers the connection calls in its place.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Components/winlayer/LateBinding.h"
#include "Platform/core/WinTypes.h"
#include "Platform/mpr/Mpr.h"

namespace winlayer::net {

using win::CONNECT_UPDATE_PROFILE;
using win::NETRESOURCE;
using win::RESOURCETYPE_ANY;

// The shapes of the machine's exports.
using PWNetAddConnection2 = win::DWORD (*)(const NETRESOURCE&, std::string_view, std::string_view, win::DWORD);
using PWNetCancelConnection2 = win::DWORD (*)(std::string_view, win::DWORD, bool);
using PWNetGetText = win::DWORD (*)(std::string_view, std::string*);
using PWNetOpenEnum = win::DWORD (*)(win::DWORD, win::DWORD, win::DWORD, const NETRESOURCE*, win::HANDLE*);
using PWNetEnumResource = win::DWORD (*)(win::HANDLE, win::DWORD*, std::vector<NETRESOURCE>*, win::DWORD*);
using PWNetCloseEnum = win::DWORD (*)(win::HANDLE);
using PWNetGetLastError = win::DWORD (*)(win::DWORD*, std::string*, std::string*);
using PWNetGetResourceInformation = win::DWORD (*)(const NETRESOURCE&, NETRESOURCE*, win::DWORD*, std::string*);
using PWNetGetResourceParent = win::DWORD (*)(const NETRESOURCE&, NETRESOURCE*, win::DWORD*);
using PWNetGetProviderName = win::DWORD (*)(win::DWORD, std::string*, win::DWORD*);
using PWNetGetNetworkInformation = win::DWORD (*)(std::string_view, win::NETINFOSTRUCT*);
using PMultinetGetConnectionPerformance = win::DWORD (*)(const NETRESOURCE&, win::NETCONNECTINFOSTRUCT*);

// "mpr.dll" and the ANSI names the library calls.
BindingUnit& MprUnit();

// The password is passed by reference only for the length of the call; nothing here keeps it.
win::DWORD WNetAddConnection2(const NETRESOURCE& resource, const std::string& password, const std::string& userName,
                              win::DWORD flags);
win::DWORD WNetCancelConnection2(std::string_view name, win::DWORD flags, bool force);
win::DWORD WNetGetLastError(win::DWORD* error, std::string* errorText, std::string* providerName);
win::DWORD WNetGetUser(std::string_view name, std::string* userName);
win::DWORD WNetOpenEnum(win::DWORD scope, win::DWORD type, win::DWORD usage, const NETRESOURCE* resource,
                        win::HANDLE* handle);
win::DWORD WNetEnumResource(win::HANDLE handle, win::DWORD* count, std::vector<NETRESOURCE>* buffer,
                            win::DWORD* bufferSize);
win::DWORD WNetCloseEnum(win::HANDLE handle);
// The network neighbourhood: a remote name's record, a resource's container, the providers.
win::DWORD WNetGetResourceInformation(const NETRESOURCE& resource, NETRESOURCE* buffer, win::DWORD* bufferSize,
                                      std::string* system);
win::DWORD WNetGetResourceParent(const NETRESOURCE& resource, NETRESOURCE* buffer, win::DWORD* bufferSize);
win::DWORD WNetGetProviderName(win::DWORD netType, std::string* providerName, win::DWORD* bufferSize);
win::DWORD WNetGetNetworkInformation(std::string_view provider, win::NETINFOSTRUCT* info);
win::DWORD MultinetGetConnectionPerformance(const NETRESOURCE& resource, win::NETCONNECTINFOSTRUCT* info);
// The remote name a local device ("Q:") is connected to (ERROR_NOT_CONNECTED when none).
win::DWORD WNetGetConnection(std::string_view localName, std::string* remoteName);

struct Provider {
  std::function<win::DWORD(const NETRESOURCE&, const std::string& password, const std::string& user)> add;
  std::function<win::DWORD(std::string_view name, bool force)> cancel;
  std::function<win::DWORD(win::DWORD*, std::string*, std::string*)> lastError;
  std::function<win::DWORD(std::string_view localName, std::string* remoteName)> getConnection;
};
// Installs a provider for tests; an empty one restores the machine's own behaviour.
void SetProviderForTests(Provider provider);

}  // namespace winlayer::net
