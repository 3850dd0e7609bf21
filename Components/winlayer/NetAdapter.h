#pragma once
// Network connections (the WNet functions of mpr.dll). The machine has no network area yet,
// so this adapter stands in for it: the machine reaches no other computer, and a connection
// to a remote resource fails with ERROR_BAD_NETPATH as Windows does for an unreachable
// server. Tests may install a provider that answers in their place.
#include <functional>
#include <string>
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace winlayer::net {

constexpr win::DWORD RESOURCETYPE_ANY = 0;
constexpr win::DWORD CONNECT_UPDATE_PROFILE = 0x1;

struct NETRESOURCE {
  win::DWORD dwType = RESOURCETYPE_ANY;
  std::string lpLocalName;
  std::string lpRemoteName;
};

// The password is passed by reference only for the length of the call; the adapter keeps
// no copy.
win::DWORD WNetAddConnection2(const NETRESOURCE& resource, const std::string& password, const std::string& userName,
                              win::DWORD flags);
win::DWORD WNetCancelConnection2(std::string_view name, win::DWORD flags, bool force);
win::DWORD WNetGetLastError(win::DWORD* error, std::string* errorText, std::string* providerName);
// The remote name a local device ("Q:") is connected to; ERROR_NOT_CONNECTED for every device
// while the machine makes no connections.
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
