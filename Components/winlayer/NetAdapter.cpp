// Stand-in for the machine's network connections: nothing is reachable.
#include "Components/winlayer/NetAdapter.h"

#include <mutex>

#include "Platform/core/WinError.h"

namespace winlayer::net {

namespace {

std::mutex g_lock;
Provider g_provider;

Provider Current() {
  std::lock_guard guard(g_lock);
  return g_provider;
}

}  // namespace

win::DWORD WNetAddConnection2(const NETRESOURCE& resource, const std::string& password, const std::string& userName,
                              win::DWORD /*flags*/) {
  Provider p = Current();
  if (p.add) return p.add(resource, password, userName);
  return win::ERROR_BAD_NETPATH;
}

win::DWORD WNetCancelConnection2(std::string_view name, win::DWORD /*flags*/, bool force) {
  Provider p = Current();
  if (p.cancel) return p.cancel(name, force);
  return win::ERROR_NOT_CONNECTED;
}

win::DWORD WNetGetLastError(win::DWORD* error, std::string* errorText, std::string* providerName) {
  Provider p = Current();
  if (p.lastError) return p.lastError(error, errorText, providerName);
  if (error) *error = 0;
  if (errorText) errorText->clear();
  if (providerName) providerName->clear();
  return win::ERROR_SUCCESS;
}

win::DWORD WNetGetConnection(std::string_view localName, std::string* remoteName) {
  Provider p = Current();
  if (p.getConnection) return p.getConnection(localName, remoteName);
  return win::ERROR_NOT_CONNECTED;
}

void SetProviderForTests(Provider provider) {
  std::lock_guard guard(g_lock);
  g_provider = std::move(provider);
}

}  // namespace winlayer::net
