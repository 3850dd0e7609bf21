// The WNet functions of mpr.dll as the library binds them, with a test provider in front.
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

template <typename F, typename... A>
win::DWORD Call(const char* name, A&&... args) {
  return MprUnit().Entry<F>(name)(std::forward<A>(args)...);
}

}  // namespace

BindingUnit& MprUnit() {
  static BindingUnit unit([] { return std::string("mpr.dll"); },
                          {{"WNetAddConnection2A", "WNetAddConnection2A"},
                           {"WNetCancelConnection2A", "WNetCancelConnection2A"},
                           {"WNetGetLastErrorA", "WNetGetLastErrorA"},
                           {"WNetGetUserA", "WNetGetUserA"},
                           {"WNetOpenEnumA", "WNetOpenEnumA"},
                           {"WNetEnumResourceA", "WNetEnumResourceA"},
                           {"WNetCloseEnum", "WNetCloseEnum"},
                           {"WNetGetResourceInformationA", "WNetGetResourceInformationA"},
                           {"WNetGetResourceParentA", "WNetGetResourceParentA"},
                           {"WNetGetProviderNameA", "WNetGetProviderNameA"},
                           {"WNetGetNetworkInformationA", "WNetGetNetworkInformationA"},
                           {"MultinetGetConnectionPerformanceA", "MultinetGetConnectionPerformanceA"}},
                          " or linked libraries");
  return unit;
}

win::DWORD WNetAddConnection2(const NETRESOURCE& resource, const std::string& password, const std::string& userName,
                              win::DWORD flags) {
  Provider p = Current();
  if (p.add) return p.add(resource, password, userName);
  return Call<PWNetAddConnection2>("WNetAddConnection2A", resource, password, userName, flags);
}

win::DWORD WNetCancelConnection2(std::string_view name, win::DWORD flags, bool force) {
  Provider p = Current();
  if (p.cancel) return p.cancel(name, force);
  return Call<PWNetCancelConnection2>("WNetCancelConnection2A", name, flags, force);
}

win::DWORD WNetGetLastError(win::DWORD* error, std::string* errorText, std::string* providerName) {
  Provider p = Current();
  if (p.lastError) return p.lastError(error, errorText, providerName);
  return Call<PWNetGetLastError>("WNetGetLastErrorA", error, errorText, providerName);
}

win::DWORD WNetGetUser(std::string_view name, std::string* userName) {
  return Call<PWNetGetText>("WNetGetUserA", name, userName);
}

win::DWORD WNetOpenEnum(win::DWORD scope, win::DWORD type, win::DWORD usage, const NETRESOURCE* resource,
                        win::HANDLE* handle) {
  return Call<PWNetOpenEnum>("WNetOpenEnumA", scope, type, usage, resource, handle);
}

win::DWORD WNetEnumResource(win::HANDLE handle, win::DWORD* count, std::vector<NETRESOURCE>* buffer,
                            win::DWORD* bufferSize) {
  return Call<PWNetEnumResource>("WNetEnumResourceA", handle, count, buffer, bufferSize);
}

win::DWORD WNetCloseEnum(win::HANDLE handle) { return Call<PWNetCloseEnum>("WNetCloseEnum", handle); }

win::DWORD WNetGetResourceInformation(const NETRESOURCE& resource, NETRESOURCE* buffer, win::DWORD* bufferSize,
                                      std::string* system) {
  return Call<PWNetGetResourceInformation>("WNetGetResourceInformationA", resource, buffer, bufferSize, system);
}

win::DWORD WNetGetResourceParent(const NETRESOURCE& resource, NETRESOURCE* buffer, win::DWORD* bufferSize) {
  return Call<PWNetGetResourceParent>("WNetGetResourceParentA", resource, buffer, bufferSize);
}

win::DWORD WNetGetProviderName(win::DWORD netType, std::string* providerName, win::DWORD* bufferSize) {
  return Call<PWNetGetProviderName>("WNetGetProviderNameA", netType, providerName, bufferSize);
}

win::DWORD WNetGetNetworkInformation(std::string_view provider, win::NETINFOSTRUCT* info) {
  return Call<PWNetGetNetworkInformation>("WNetGetNetworkInformationA", provider, info);
}

win::DWORD MultinetGetConnectionPerformance(const NETRESOURCE& resource, win::NETCONNECTINFOSTRUCT* info) {
  return Call<PMultinetGetConnectionPerformance>("MultinetGetConnectionPerformanceA", resource, info);
}

win::DWORD WNetGetConnection(std::string_view localName, std::string* remoteName) {
  Provider p = Current();
  if (p.getConnection) return p.getConnection(localName, remoteName);
  return Call<PWNetGetText>("WNetGetConnectionA", localName, remoteName);
}

void SetProviderForTests(Provider provider) {
  std::lock_guard guard(g_lock);
  g_provider = std::move(provider);
}

}  // namespace winlayer::net
