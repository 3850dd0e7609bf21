#include "Components/winlayer/NTNetBrowser.h"

#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NTServiceMan.h"
#include "Components/winlayer/NetAdapter.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

namespace winlayer {

namespace {

using win::DWORD;

// The largest single record a listing grows its buffer for; a system asking for more is not
// followed.
constexpr DWORD kMaxEnumBufferSize = 1u << 20;
// The buffer resource information and parents start with.
constexpr DWORD kInfoBufferSize = 255;

struct WNetName {
  DWORD value;
  const char* name;
};

// The network types of the WNet headers (the type number in the high word).
const WNetName kNetworkTypes[] = {
    {0x01, "WNNC_NET_MSNET"},      {0x02, "WNNC_NET_LANMAN"},      {0x03, "WNNC_NET_NETWARE"},
    {0x04, "WNNC_NET_VINES"},      {0x05, "WNNC_NET_10NET"},       {0x06, "WNNC_NET_LOCUS"},
    {0x07, "WNNC_NET_SUN_PC_NFS"}, {0x08, "WNNC_NET_LANSTEP"},     {0x09, "WNNC_NET_9TILES"},
    {0x0A, "WNNC_NET_LANTASTIC"},  {0x0B, "WNNC_NET_AS400"},       {0x0C, "WNNC_NET_FTP_NFS"},
    {0x0D, "WNNC_NET_PATHWORKS"},  {0x0E, "WNNC_NET_LIFENET"},     {0x0F, "WNNC_NET_POWERLAN"},
    {0x10, "WNNC_NET_BWNFS"},      {0x11, "WNNC_NET_COGENT"},      {0x12, "WNNC_NET_FARALLON"},
    {0x13, "WNNC_NET_APPLETALK"},  {0x14, "WNNC_NET_INTERGRAPH"},  {0x15, "WNNC_NET_SYMFONET"},
    {0x16, "WNNC_NET_CLEARCASE"},  {0x17, "WNNC_NET_FRONTIER"},    {0x18, "WNNC_NET_BMC"},
    {0x19, "WNNC_NET_DCE"},        {0x1A, "WNNC_NET_AVID"},        {0x1B, "WNNC_NET_DOCUSPACE"},
    {0x1C, "WNNC_NET_MANGOSOFT"},  {0x1D, "WNNC_NET_SERNET"},      {0x20, "WNNC_NET_DECORB"},
    {0x21, "WNNC_NET_PROTSTOR"},   {0x22, "WNNC_NET_FJ_REDIR"},    {0x23, "WNNC_NET_DISTINCT"},
    {0x24, "WNNC_NET_TWINS"},      {0x25, "WNNC_NET_RDR2SAMPLE"},  {0x26, "WNNC_NET_CSC"},
    {0x27, "WNNC_NET_3IN1"},       {0x29, "WNNC_NET_EXTENDNET"},   {0x30, "WNNC_NET_OBJECT_DIRE"},
    {0x31, "WNNC_NET_MASFAX"},     {0x32, "WNNC_NET_HOB_NFS"},     {0x33, "WNNC_NET_SHIVA"},
    {0x34, "WNNC_NET_IBMAL"},
};
const WNetName kStatuses[] = {{0, "NO_ERROR"}, {170, "ERROR_BUSY"}, {1222, "ERROR_NO_NETWORK"}};
const WNetName kDisplayTypes[] = {
    {0, "RESOURCEDISPLAYTYPE_GENERIC"},    {1, "RESOURCEDISPLAYTYPE_DOMAIN"},    {2, "RESOURCEDISPLAYTYPE_SERVER"},
    {3, "RESOURCEDISPLAYTYPE_SHARE"},      {4, "RESOURCEDISPLAYTYPE_FILE"},      {5, "RESOURCEDISPLAYTYPE_GROUP"},
    {6, "RESOURCEDISPLAYTYPE_NETWORK"},    {7, "RESOURCEDISPLAYTYPE_ROOT"},      {8, "RESOURCEDISPLAYTYPE_SHAREADMIN"},
    {9, "RESOURCEDISPLAYTYPE_DIRECTORY"},  {10, "RESOURCEDISPLAYTYPE_TREE"},     {11, "RESOURCEDISPLAYTYPE_NDSCONTAINER"},
};
const WNetName kScopes[] = {
    {1, "RESOURCE_CONNECTED"}, {2, "RESOURCE_GLOBALNET"}, {3, "RESOURCE_REMEMBERED"}, {5, "RESOURCE_CONTEXT"}};
const WNetName kUsages[] = {{1, "RESOURCEUSAGE_CONNECTABLE"}, {2, "RESOURCEUSAGE_CONTAINER"}, {16, "RESOURCEUSAGE_ATTACHED"}};
const WNetName kTypes[] = {{0, "RESOURCETYPE_ANY"}, {1, "RESOURCETYPE_DISK"}, {2, "RESOURCETYPE_PRINT"}};
const WNetName kPerformanceFlags[] = {
    {1, "WNCON_FORNETCARD"}, {2, "WNCON_NOTROUTED"}, {4, "WNCON_SLOWLINK"}, {8, "WNCON_DYNAMIC"}};

template <std::size_t N>
std::string NameOf(const WNetName (&table)[N], DWORD value, DWORD shift = 0) {
  for (const WNetName& n : table)
    if ((n.value << shift) == value) return n.name;
  return std::to_string(value);
}

template <std::size_t N>
DWORD ValueOf(const WNetName (&table)[N], const std::string& name, DWORD shift = 0) {
  std::string const upper = win::UpcaseName(name);
  for (const WNetName& n : table)
    if (upper == n.name) return n.value << shift;
  return StrToDWORD(name);
}

// The depth of a display type in the neighbourhood.
int Rank(DWORD displayType) {
  static const int kRanks[] = {100, 700, 800, 900, 1200, 600, 300, 200, 1000, 1100, 400, 500};
  return displayType < std::size(kRanks) ? kRanks[displayType] : 0;
}

bool RunTimeOf(const TNTNetBrowser* browser) { return !browser || browser->IsRunTime(); }

}  // namespace

std::string NetworkTypeToString(DWORD type) { return NameOf(kNetworkTypes, type, 16); }
DWORD StringToNetworkType(const std::string& name) { return ValueOf(kNetworkTypes, name, 16); }
std::string NetworkStatusToString(DWORD status) { return NameOf(kStatuses, status); }
DWORD StringToNetworkStatus(const std::string& name) { return ValueOf(kStatuses, name); }
std::string ResourceDisplayTypeToString(DWORD type) { return NameOf(kDisplayTypes, type); }
DWORD StringToResourceDisplayType(const std::string& name) { return ValueOf(kDisplayTypes, name); }
std::string ResourceScopeToString(DWORD scope) { return NameOf(kScopes, scope); }
DWORD StringToResourceScope(const std::string& name) { return ValueOf(kScopes, name); }
std::string ResourceUsageToString(DWORD usage) { return NameOf(kUsages, usage); }
std::string ResourceTypeToString(DWORD type) { return NameOf(kTypes, type); }
std::string ResourcePerformanceFlagsToString(DWORD flags) { return NameOf(kPerformanceFlags, flags); }

void GetResourceDisplayTypes(TNameValueList& strings) {
  for (const WNetName& n : kDisplayTypes) strings.emplace_back(n.name, n.value);
}
void GetResourceScopes(TNameValueList& strings) {
  for (const WNetName& n : kScopes) strings.emplace_back(n.name, n.value);
}

// --- TNTResourcePerformance --------------------------------------------------------------------

bool TNTResourcePerformance::IsRunTime() const { return RunTimeOf(resource_ ? resource_->Browser() : nullptr); }

void TNTResourcePerformance::Clear() {
  info_ = {};
  fetched_ = false;
}

void TNTResourcePerformance::Refresh() {
  Clear();
  // Only what can be connected to has a connection to measure.
  if (!resource_ || !(resource_->Usage() & win::RESOURCEUSAGE_CONNECTABLE)) return;
  win::NETRESOURCE record;
  resource_->GetRecord(record);
  win::NETCONNECTINFOSTRUCT info;
  info.cbStructure = 20;
  DWORD const result = net::MultinetGetConnectionPerformance(record, &info);
  if (result != win::NO_ERROR) {
    if (IsRunTime()) CreateWNetException(result);
    return;
  }
  info_ = info;
  fetched_ = true;
}

DWORD TNTResourcePerformance::Flags() {
  if (!fetched_) Refresh();
  return info_.dwFlags;
}
DWORD TNTResourcePerformance::Speed() {
  if (!fetched_) Refresh();
  return info_.dwSpeed;
}
DWORD TNTResourcePerformance::Delay() {
  if (!fetched_) Refresh();
  return info_.dwDelay;
}
DWORD TNTResourcePerformance::OptDataSize() {
  if (!fetched_) Refresh();
  return info_.dwOptDataSize;
}

// --- TNTNetResource --------------------------------------------------------------------------------

TNTNetResource::TNTNetResource(TNTNetBrowser* browser) : browser_(browser), performance_(this) {}

template <typename T>
void TNTNetResource::Change(T& field, const T& value) {
  if (field == value) return;
  field = value;
  FireOnChangeEvent();
}

void TNTNetResource::SetScope(DWORD v) { Change(r_.dwScope, v); }
void TNTNetResource::SetResourceType(DWORD v) { Change(r_.dwType, v); }
void TNTNetResource::SetDisplayType(DWORD v) { Change(r_.dwDisplayType, v); }
void TNTNetResource::SetUsage(DWORD v) { Change(r_.dwUsage, v); }
void TNTNetResource::SetLocalName(const std::string& v) { Change(r_.lpLocalName, v); }
void TNTNetResource::SetRemoteName(const std::string& v) { Change(r_.lpRemoteName, v); }
void TNTNetResource::SetComment(const std::string& v) { Change(r_.lpComment, v); }
void TNTNetResource::SetProvider(const std::string& v) { Change(r_.lpProvider, v); }

void TNTNetResource::FireOnChangeEvent() {
  performance_.Clear();
  if (OnChange) OnChange(this);
}

void TNTNetResource::Assign(const TNTNetResource& source) {
  r_ = source.r_;
  FireOnChangeEvent();
}

void TNTNetResource::Clear() {
  r_ = win::NETRESOURCE{};
  FireOnChangeEvent();
}

bool TNTNetResource::IsEmpty() const {
  return r_.dwScope == 0 && r_.dwType == 0 && r_.dwDisplayType == 0 && r_.dwUsage == 0 && r_.lpLocalName.empty() &&
         r_.lpRemoteName.empty() && r_.lpComment.empty() && r_.lpProvider.empty();
}

bool TNTNetResource::IsEqual(const TNTNetResource& o) const {
  return r_.dwScope == o.r_.dwScope && r_.dwType == o.r_.dwType && r_.dwDisplayType == o.r_.dwDisplayType &&
         r_.dwUsage == o.r_.dwUsage && r_.lpLocalName == o.r_.lpLocalName && r_.lpRemoteName == o.r_.lpRemoteName &&
         r_.lpComment == o.r_.lpComment && r_.lpProvider == o.r_.lpProvider;
}

void TNTNetResource::ConnectEx(const std::string& localName, const std::string& userName,
                               const std::string& password, bool updateProfile) {
  win::NETRESOURCE record = r_;
  record.lpLocalName = localName;
  CreateWNetException(
      net::WNetAddConnection2(record, password, userName, updateProfile ? win::CONNECT_UPDATE_PROFILE : 0));
}

void TNTNetResource::Connect(const std::string& localName) { ConnectEx(localName, "", "", true); }

void TNTNetResource::DisconnectEx(bool force, bool updateProfile) {
  std::string const& name = r_.lpLocalName.empty() ? r_.lpRemoteName : r_.lpLocalName;
  CreateWNetException(net::WNetCancelConnection2(name, updateProfile ? win::CONNECT_UPDATE_PROFILE : 0, force));
}

void TNTNetResource::Disconnect() { DisconnectEx(true, true); }

// --- TNTNetProviderInfo ----------------------------------------------------------------------------

bool TNTNetProviderInfo::IsRunTime() const { return RunTimeOf(browser_); }

void TNTNetProviderInfo::Refresh(const std::string& providerName) {
  Clear();
  if (providerName.empty()) return;
  win::NETINFOSTRUCT info;
  info.cbStructure = 32;
  DWORD const result = net::WNetGetNetworkInformation(providerName, &info);
  if (result != win::NO_ERROR) {
    if (IsRunTime()) CreateWNetException(result);
    return;
  }
  status_ = info.dwStatus;
  version_ = info.dwProviderVersion;
  netType_ = static_cast<DWORD>(info.wNetType) << 16;
}

// --- TBrowseProperties -----------------------------------------------------------------------------

void TBrowseProperties::FireOnChangeEvent() {
  if (OnChange) OnChange(this);
}
void TBrowseProperties::SetScope(DWORD v) {
  if (v == scope_) return;
  scope_ = v;
  FireOnChangeEvent();
}
void TBrowseProperties::SetResourceType(DWORD v) {
  if (v == type_) return;
  type_ = v;
  FireOnChangeEvent();
}
void TBrowseProperties::SetUsage(DWORD v) {
  if (v == usage_) return;
  usage_ = v;
  FireOnChangeEvent();
}
void TBrowseProperties::Assign(const TBrowseProperties& source) {
  scope_ = source.scope_;
  type_ = source.type_;
  usage_ = source.usage_;
}

// --- TNTNetBrowser ---------------------------------------------------------------------------------

TNTNetBrowser::TNTNetBrowser(TComponent* owner)
    : TComponent(owner),
      current_(std::make_unique<TNTNetResource>(this)),
      parent_(std::make_unique<TNTNetResource>(this)),
      providerInfo_(std::make_unique<TNTNetProviderInfo>(this)),
      whatToBrowse_(std::make_unique<TBrowseProperties>()) {
  current_->OnChange = [this](TNTNetResource* r) { OnCurrentResourceChange(r); };
  whatToBrowse_->OnChange = [this](TBrowseProperties* p) { OnCurrentResourceChange(p); };
}

TNTNetBrowser::~TNTNetBrowser() {
  if (handle_) net::WNetCloseEnum(handle_);
}

void TNTNetBrowser::OnCurrentResourceChange(void*) { subResources_.reset(); }

void TNTNetBrowser::SetCurrentResource(const TNTNetResource& value) {
  if (value.IsEqual(*current_)) return;
  win::NETRESOURCE record;
  value.GetRecord(record);
  current_->SetRecord(record);
  current_->FireOnChangeEvent();
}

void TNTNetBrowser::SetProviderName(const std::string& value) {
  if (value == providerName_) return;
  providerName_ = value;
  providerInfo_->Refresh(value);
}

bool TNTNetBrowser::OpenResource() {
  DWORD const scope = whatToBrowse_->Scope();
  bool const noContainer =
      current_->IsEmpty() || scope == win::RESOURCE_REMEMBERED || scope == win::RESOURCE_CONNECTED;
  win::NETRESOURCE container;
  current_->GetRecord(container);
  if (handle_) CloseResource();
  DWORD const result = net::WNetOpenEnum(scope, whatToBrowse_->ResourceType(), whatToBrowse_->Usage(),
                                         noContainer ? nullptr : &container, &handle_);
  if (result != win::NO_ERROR) {
    handle_ = nullptr;
    if (IsRunTime()) CreateWNetException(result);
    return false;
  }
  return true;
}

bool TNTNetBrowser::CloseResource() {
  if (!handle_) return false;
  DWORD const result = net::WNetCloseEnum(handle_);
  handle_ = nullptr;
  return result == win::NO_ERROR;
}

DWORD TNTNetBrowser::ReadAll(win::HANDLE handle, const std::function<void(const win::NETRESOURCE&)>& each) {
  DWORD bufferSize = kEnumBufferSize;
  for (;;) {
    DWORD count = 0xFFFFFFFFu, size = bufferSize;
    std::vector<win::NETRESOURCE> page;
    DWORD const result = net::WNetEnumResource(handle, &count, &page, &size);
    if (result != win::NO_ERROR && result != win::ERROR_MORE_DATA && result != win::ERROR_NO_MORE_ITEMS)
      return result;
    for (const win::NETRESOURCE& r : page) each(r);
    if (result == win::ERROR_NO_MORE_ITEMS) return win::NO_ERROR;
    if (result == win::ERROR_MORE_DATA && page.empty()) {
      // One record does not fit: the buffer grows to the size the system asks for. A system
      // that asks for no more than there is, or for too much, is not asked again.
      if (size <= bufferSize || size > kMaxEnumBufferSize) return win::ERROR_MORE_DATA;
      bufferSize = size;
    }
  }
}

void TNTNetBrowser::GetSubResources(TNetResourceList& list) {
  if (!OpenResource()) return;
  struct Closer {
    TNTNetBrowser* b;
    ~Closer() { b->CloseResource(); }
  } closer{this};
  DWORD const result = ReadAll(handle_, [&](const win::NETRESOURCE& r) {
    auto resource = std::make_unique<TNTNetResource>(this);
    resource->SetRecord(r);
    list.Add(resource.release());
  });
  if (result != win::NO_ERROR && IsRunTime()) CreateWNetException(result);
}

TNetResourceList& TNTNetBrowser::_GetSubResources() {
  if (!subResources_) {
    auto list = std::make_unique<TNetResourceList>();
    GetSubResources(*list);
    subResources_ = std::move(list);
  }
  return *subResources_;
}

std::unique_ptr<TNTNetResource> TNTNetBrowser::FindNetworkResource(const std::string& name) {
  return FindNetworkResourceEx(name, 0);
}

std::unique_ptr<TNTNetResource> TNTNetBrowser::FindNetworkResourceEx(const std::string& name, DWORD resourceType) {
  win::NETRESOURCE in;
  in.dwType = resourceType;
  in.lpRemoteName = name;
  win::NETRESOURCE out;
  std::string system;
  DWORD size = kInfoBufferSize;
  DWORD result = net::WNetGetResourceInformation(in, &out, &size, &system);
  if (result == win::ERROR_MORE_DATA) result = net::WNetGetResourceInformation(in, &out, &size, &system);
  CreateWNetException(result);
  auto resource = std::make_unique<TNTNetResource>(this);
  resource->SetRecord(out);
  return resource;
}

TNTNetResource& TNTNetBrowser::GetParentResource() {
  parent_->Clear();
  win::NETRESOURCE in, out;
  current_->GetRecord(in);
  DWORD size = kInfoBufferSize;
  DWORD result = net::WNetGetResourceParent(in, &out, &size);
  if (result == win::ERROR_MORE_DATA) result = net::WNetGetResourceParent(in, &out, &size);
  CreateWNetException(result);
  parent_->SetRecord(out);
  return *parent_;
}

void TNTNetBrowser::GetProviderNames(std::vector<std::string>& strings) {
  DWORD bufferSize = kInfoBufferSize;
  for (DWORD type = 0x01; type <= 0x34; ++type) {
    std::string name;
    DWORD size = bufferSize;
    DWORD result = net::WNetGetProviderName(type << 16, &name, &size);
    if (result == win::ERROR_MORE_DATA) {
      bufferSize = size;  // kept for the types that follow
      result = net::WNetGetProviderName(type << 16, &name, &size);
    }
    if (result == win::NO_ERROR) strings.push_back(name);
  }
}

std::unique_ptr<TNTNetProviderInfo> TNTNetBrowser::GetProviderInfo(const std::string& name) {
  auto info = std::make_unique<TNTNetProviderInfo>(this);
  info->Refresh(name);
  return info;
}

void TNTNetBrowser::Walk(const win::NETRESOURCE& container, std::vector<std::string>& strings, DWORD wanted,
                         int depth) {
  if (Rank(wanted) < Rank(container.dwDisplayType)) return;
  // A neighbourhood deeper than any real one is not followed further.
  if (depth > kMaxWalkDepth) return;
  TNTNetResource probe;
  probe.SetRecord(container);
  win::HANDLE handle = nullptr;
  CreateWNetException(net::WNetOpenEnum(win::RESOURCE_GLOBALNET, win::RESOURCETYPE_ANY,
                                        win::RESOURCEUSAGE_CONNECTABLE | win::RESOURCEUSAGE_CONTAINER |
                                            win::RESOURCEUSAGE_ATTACHED,
                                        probe.IsEmpty() ? nullptr : &container, &handle));
  std::vector<win::NETRESOURCE> children;
  DWORD const read = ReadAll(handle, [&](const win::NETRESOURCE& r) { children.push_back(r); });
  DWORD const closed = net::WNetCloseEnum(handle);
  CreateWNetException(read);
  CreateWNetException(closed);
  for (const win::NETRESOURCE& child : children) {
    if (child.dwDisplayType == wanted) strings.push_back(child.lpRemoteName);
    else Walk(child, strings, wanted, depth + 1);
  }
}

void TNTNetBrowser::ListSubResources(const win::NETRESOURCE& container, std::vector<std::string>& strings,
                                     DWORD displayType) {
  Walk(container, strings, displayType, 0);
}

void TNTNetBrowser::ListDomains(std::vector<std::string>& strings) {
  ListSubResources(win::NETRESOURCE{}, strings, win::RESOURCEDISPLAYTYPE_DOMAIN);
}

void TNTNetBrowser::ListServers(std::vector<std::string>& strings) {
  ListSubResources(win::NETRESOURCE{}, strings, win::RESOURCEDISPLAYTYPE_SERVER);
}

void TNTNetBrowser::ListServersInDomain(std::vector<std::string>& strings, const std::string& domain) {
  auto resource = FindNetworkResource(domain);
  win::NETRESOURCE container;
  resource->GetRecord(container);
  ListSubResources(container, strings, win::RESOURCEDISPLAYTYPE_SERVER);
}

}  // namespace winlayer
