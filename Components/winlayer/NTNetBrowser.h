#pragma once
// The network neighbourhood through the WNet functions (TNTNetBrowser): the children of a
// current resource, a resource found by name, a resource's parent, the domains and servers,
// connecting and disconnecting, provider information and connection performance. Unit
// functions turn the WNet constants into their names and back.
//
// Listings, provider information and performance stay silent while the browser is designed or
// loaded; connections, resource information, parents and the list walks always raise. A
// listing grows its buffer to the size the system asks for when one record does not fit, and
// the walk for a display type goes no deeper than kMaxWalkDepth containers.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Components/winlayer/NTCommon.h"
#include "Components/winlayer/ObjList.h"
#include "Platform/mpr/Mpr.h"

namespace winlayer {

using TNameValueList = std::vector<std::pair<std::string, win::DWORD>>;

// Names and numbers; the name-to-number functions compare in upper case and take a decimal
// number too; anything else raises EConvertError.
std::string NetworkTypeToString(win::DWORD type);
win::DWORD StringToNetworkType(const std::string& name);
std::string NetworkStatusToString(win::DWORD status);
win::DWORD StringToNetworkStatus(const std::string& name);
std::string ResourceDisplayTypeToString(win::DWORD type);
win::DWORD StringToResourceDisplayType(const std::string& name);
std::string ResourceScopeToString(win::DWORD scope);
win::DWORD StringToResourceScope(const std::string& name);
std::string ResourceUsageToString(win::DWORD usage);
std::string ResourceTypeToString(win::DWORD type);
std::string ResourcePerformanceFlagsToString(win::DWORD flags);
void GetResourceDisplayTypes(TNameValueList& strings);
void GetResourceScopes(TNameValueList& strings);

class TNTNetBrowser;
class TNTNetResource;

// A connection's performance, fetched on first read.
class TNTResourcePerformance {
 public:
  explicit TNTResourcePerformance(TNTNetResource* resource) : resource_(resource) {}
  win::DWORD Flags();
  win::DWORD Speed();
  win::DWORD Delay();
  win::DWORD OptDataSize();
  void Refresh();
  void Clear();
  bool IsRunTime() const;
  bool Fetched() const { return fetched_; }

 private:
  TNTNetResource* resource_;
  win::NETCONNECTINFOSTRUCT info_{};
  bool fetched_ = false;
};

// One NETRESOURCE record. Every setter that changes a value forgets the performance and calls
// the change handler.
class TNTNetResource {
 public:
  explicit TNTNetResource(TNTNetBrowser* browser = nullptr);

  win::DWORD Scope() const { return r_.dwScope; }
  void SetScope(win::DWORD v);
  win::DWORD ResourceType() const { return r_.dwType; }
  void SetResourceType(win::DWORD v);
  win::DWORD DisplayType() const { return r_.dwDisplayType; }
  void SetDisplayType(win::DWORD v);
  win::DWORD Usage() const { return r_.dwUsage; }
  void SetUsage(win::DWORD v);
  const std::string& LocalName() const { return r_.lpLocalName; }
  void SetLocalName(const std::string& v);
  const std::string& RemoteName() const { return r_.lpRemoteName; }
  void SetRemoteName(const std::string& v);
  const std::string& Comment() const { return r_.lpComment; }
  void SetComment(const std::string& v);
  const std::string& Provider() const { return r_.lpProvider; }
  void SetProvider(const std::string& v);
  TNTResourcePerformance& Performance() { return performance_; }

  TNTNetBrowser* Browser() const { return browser_; }
  std::function<void(TNTNetResource*)> OnChange;

  void Assign(const TNTNetResource& source);
  void Clear();
  void GetRecord(win::NETRESOURCE& record) const { record = r_; }
  void SetRecord(const win::NETRESOURCE& record) { r_ = record; }
  bool IsEmpty() const;
  bool IsEqual(const TNTNetResource& other) const;
  void Connect(const std::string& localName);
  void ConnectEx(const std::string& localName, const std::string& userName, const std::string& password,
                 bool updateProfile);
  void Disconnect();
  void DisconnectEx(bool force, bool updateProfile);
  void FireOnChangeEvent();

 private:
  template <typename T>
  void Change(T& field, const T& value);

  win::NETRESOURCE r_;
  TNTNetBrowser* browser_;
  TNTResourcePerformance performance_;
};

// A provider's version, status and network type.
class TNTNetProviderInfo {
 public:
  explicit TNTNetProviderInfo(TNTNetBrowser* browser = nullptr) : browser_(browser) {}
  win::DWORD Version() const { return version_; }
  win::DWORD Status() const { return status_; }
  win::DWORD NetType() const { return netType_; }
  void Refresh(const std::string& providerName);
  void Clear() { version_ = status_ = netType_ = 0; }
  bool IsRunTime() const;

 private:
  TNTNetBrowser* browser_;
  win::DWORD version_ = 0, status_ = 0, netType_ = 0;
};

// What a listing asks for.
class TBrowseProperties {
 public:
  win::DWORD Scope() const { return scope_; }
  void SetScope(win::DWORD v);
  win::DWORD ResourceType() const { return type_; }
  void SetResourceType(win::DWORD v);
  win::DWORD Usage() const { return usage_; }
  void SetUsage(win::DWORD v);
  void Assign(const TBrowseProperties& source);
  void FireOnChangeEvent();
  std::function<void(TBrowseProperties*)> OnChange;

 private:
  win::DWORD scope_ = win::RESOURCE_GLOBALNET;
  win::DWORD type_ = win::RESOURCETYPE_ANY;
  win::DWORD usage_ = win::RESOURCEUSAGE_CONNECTABLE | win::RESOURCEUSAGE_CONTAINER | win::RESOURCEUSAGE_ATTACHED;
};

class TNetResourceList : public TObjectList<TNTNetResource> {
 public:
  TNetResourceList() : TObjectList<TNTNetResource>(nullptr, true) {}
  int Add(TNTNetResource* resource) {
    Insert(Count(), resource);
    return Count() - 1;
  }
  TNTNetResource* GetItems(int index) const { return Items(index); }
};

class TNTNetBrowser : public TComponent {
 public:
  // The deepest the walk for a display type goes below its starting container.
  static constexpr int kMaxWalkDepth = 16;
  // The enumeration buffer a listing starts with.
  static constexpr win::DWORD kEnumBufferSize = 16384;

  explicit TNTNetBrowser(TComponent* owner = nullptr);
  ~TNTNetBrowser() override;

  TNTNetResource& CurrentResource() { return *current_; }
  void SetCurrentResource(const TNTNetResource& value);
  TNetResourceList& SubResources() { return _GetSubResources(); }
  const std::string& ProviderName() const { return providerName_; }
  void SetProviderName(const std::string& value);
  TNTNetProviderInfo& ProviderInfo() { return *providerInfo_; }
  TBrowseProperties& WhatToBrowse() { return *whatToBrowse_; }

  bool OpenResource();
  bool CloseResource();
  void GetSubResources(TNetResourceList& list);
  TNetResourceList& _GetSubResources();
  TNTNetResource& GetParentResource();
  std::unique_ptr<TNTNetResource> FindNetworkResource(const std::string& name);
  std::unique_ptr<TNTNetResource> FindNetworkResourceEx(const std::string& name, win::DWORD resourceType);
  void GetProviderNames(std::vector<std::string>& strings);
  std::unique_ptr<TNTNetProviderInfo> GetProviderInfo(const std::string& name);
  void ListDomains(std::vector<std::string>& strings);
  void ListServers(std::vector<std::string>& strings);
  void ListServersInDomain(std::vector<std::string>& strings, const std::string& domain);
  void ListSubResources(const win::NETRESOURCE& container, std::vector<std::string>& strings,
                        win::DWORD displayType);
  bool IsRunTime() const { return (ComponentState() & (csDesigning | csLoading)) == 0; }
  void OnCurrentResourceChange(void* sender);

 private:
  // Reads every record of an open enumeration into `each`; a code other than the three a
  // listing expects is returned.
  win::DWORD ReadAll(win::HANDLE handle, const std::function<void(const win::NETRESOURCE&)>& each);
  void Walk(const win::NETRESOURCE& container, std::vector<std::string>& strings, win::DWORD wanted, int depth);

  std::unique_ptr<TNTNetResource> current_;
  std::unique_ptr<TNTNetResource> parent_;
  std::unique_ptr<TNTNetProviderInfo> providerInfo_;
  std::unique_ptr<TBrowseProperties> whatToBrowse_;
  std::unique_ptr<TNetResourceList> subResources_;
  std::string providerName_;
  win::HANDLE handle_ = nullptr;
};

}  // namespace winlayer
