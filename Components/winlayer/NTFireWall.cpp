// The connection sharing and firewall component over the machine's sharing manager.
#include "Components/winlayer/NTFireWall.h"

#include "Components/winlayer/InitComSecurity.h"
#include "Components/winlayer/LateBinding.h"
#include "Components/winlayer/NTException.h"

namespace winlayer {

using namespace win;

namespace {

constexpr DWORD kNotShared = 0xFFFFFFFFu;

BindingUnit& NetShellUnit() {
  static BindingUnit unit([] { return std::string("NetShell.dll"); },
                          {{"NcFreeNetconProperties", "NcFreeNetconProperties"}}, "");
  return unit;
}

void FreeNetconProperties(NETCON_PROPERTIES* props) {
  WINLAYER_CALL(NetShellUnit(), void (*)(NETCON_PROPERTIES*), "NcFreeNetconProperties", props);
}

// One NETCON_PROPERTIES record, released however the reader leaves.
class Properties {
 public:
  explicit Properties(INetConnection* connection) { OleCheck(connection->GetProperties(&props_)); }
  ~Properties() {
    if (props_) FreeNetconProperties(props_);
  }
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;
  const NETCON_PROPERTIES* operator->() const { return props_; }

 private:
  NETCON_PROPERTIES* props_ = nullptr;
};

WORD CheckedPort(int port) {
  if (port < 1 || port > 65535)
    throw ENTException("Port " + std::to_string(port) + " is out of range (1-65535)", 0);
  return static_cast<WORD>(port);
}

// Walks an enumerator of VARIANTs, handing each item as interface T; an item of another kind
// raises.
template <typename T, typename F>
void ForEachItem(IUnknown* newEnum, REFIID iid, F&& f) {
  ComPtr<IEnumVARIANT> e;
  if (!newEnum) OleCheck(E_POINTER);
  OleCheck(newEnum->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(e.put())));
  VARIANT item;
  ULONG fetched = 0;
  while (e->Next(1, &item, &fetched) == S_OK && fetched == 1) {
    ComPtr<T> object;
    const bool held = (item.vt == VT_UNKNOWN || item.vt == VT_DISPATCH) && item.punkVal;
    const HRESULT hr = held ? item.punkVal->QueryInterface(iid, reinterpret_cast<void**>(object.put())) : E_NOINTERFACE;
    VariantClear(&item);
    OleCheck(hr);
    f(std::move(object));
  }
}

}  // namespace

PortMappingPrompt& PortMappingDialogPrompt() {
  static PortMappingPrompt prompt;
  return prompt;
}

std::string ConnectionCharacteristicsToString(DWORD flag) {
  static const char* const kNames[] = {"NCCF_ALL_USERS", "NCCF_ALLOW_DUPLICATION", "NCCF_ALLOW_REMOVAL",
                                       "NCCF_ALLOW_RENAME", "NCCF_SHOW_ICON", "NCCF_INCOMING_ONLY",
                                       "NCCF_OUTGOING_ONLY", "NCCF_BRANDED", "NCCF_SHARED",
                                       "NCCF_BRIDGED", "NCCF_FIREWALLED", "NCCF_DEFAULT"};
  if (flag == 0) return "NCCF_NONE";
  for (int i = 0; i < 12; ++i)
    if (flag == (1u << i)) return kNames[i];
  return std::to_string(flag);
}

std::string MediaTypeToString(DWORD mediaType) {
  static const char* const kNames[] = {"NCM_NONE",   "NCM_DIRECT", "NCM_ISDN",   "NCM_LAN",
                                       "NCM_PHONE",  "NCM_TUNNEL", "NCM_PPPOE",  "NCM_BRIDGE",
                                       "NCM_SHAREDACCESSHOST_LAN", "NCM_SHAREDACCESSHOST_RAS"};
  return mediaType < 10 ? kNames[mediaType] : std::to_string(mediaType);
}

// ---- TNTFirewall ----

TNTFirewall::TNTFirewall(TComponent* owner) : TComponent(owner) {
  DoInitComSecurity();
  connections_ = std::make_unique<TNTNetConnectionList>(this);
}

TNTFirewall::~TNTFirewall() {
  destroying_ = true;
  clearing_ = true;
  connections_.reset();
  manager_.reset();
}

INetSharingManager* TNTFirewall::GetNetSharingManager() {
  if (!manager_ && !managerAsked_) {
    managerAsked_ = true;
    // A computer without connection sharing has no such class: then there is no manager.
    CoCreateInstance(CLSID_NetSharingManager, nullptr, CLSCTX_INPROC_SERVER, IID_INetSharingManager,
                     reinterpret_cast<void**>(manager_.put()));
  }
  return manager_.get();
}

bool TNTFirewall::GetConnectionSharingInstalled() {
  INetSharingManager* m = GetNetSharingManager();
  if (!m) return false;
  VARIANT_BOOL installed = VARIANT_FALSE;
  OleCheck(m->get_SharingInstalled(&installed));
  return installed != VARIANT_FALSE;
}

ComPtr<IEnumVARIANT> TNTFirewall::GetEveryConnection() {
  INetSharingManager* m = GetNetSharingManager();
  if (!m) return {};
  ComPtr<INetSharingEveryConnectionCollection> every;
  OleCheck(m->get_EnumEveryConnection(OutPtr(every)));
  ComPtr<IUnknown> newEnum;
  OleCheck(every->get__NewEnum(OutPtr(newEnum)));
  if (!newEnum) OleCheck(E_POINTER);
  ComPtr<IEnumVARIANT> e;
  OleCheck(newEnum->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(e.put())));
  return e;
}

TNTNetConnectionList& TNTFirewall::GetConnections() {
  if (connections_->Count() > 0) return *connections_;
  INetSharingManager* m = GetNetSharingManager();
  if (!m) return *connections_;
  ForEachItem<INetConnection>(GetEveryConnection().get(), IID_INetConnection, [&](ComPtr<INetConnection> connection) {
    ComPtr<INetSharingConfiguration> configuration;
    if (FAILED(m->get_INetSharingConfigurationForINetConnection(connection.get(), OutPtr(configuration))))
      configuration.reset();
    new TNTNetConnection(connections_.get(), std::move(connection), std::move(configuration));
  });
  return *connections_;
}

void TNTFirewall::CheckSharedConnectionExists() {
  INetSharingManager* m = GetNetSharingManager();
  if (!m) return;
  ForEachItem<INetConnection>(GetEveryConnection().get(), IID_INetConnection, [&](ComPtr<INetConnection> connection) {
    ComPtr<INetSharingConfiguration> configuration;
    if (FAILED(m->get_INetSharingConfigurationForINetConnection(connection.get(), OutPtr(configuration))) ||
        !configuration)
      return;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    SHARINGCONNECTIONTYPE type = ICSSHARINGTYPE_PRIVATE;
    OleCheck(configuration->get_SharingEnabled(&enabled));
    if (enabled == VARIANT_FALSE) return;
    OleCheck(configuration->get_SharingConnectionType(&type));
    if (type != ICSSHARINGTYPE_PUBLIC) return;
    std::string name;
    {
      Properties props(connection.get());
      name = props->pszwName ? props->pszwName : "";
    }
    throw ENTException("Public shared connection already exists: " + name, 0);
  });
}

std::string TNTFirewall::GetLocalComputer() { return TNTPersistent::GetLocalComputer(); }

void TNTFirewall::ClearConnections() {
  clearing_ = true;
  try {
    connections_->Clear();
  } catch (...) {
    clearing_ = false;
    throw;
  }
  clearing_ = false;
}

// ---- TNTNetConnectionList ----

TNTNetConnectionList::TNTNetConnectionList(TNTFirewall* firewall)
    : TCollection([](TCollection* c) -> TCollectionItem* { return new TNTNetConnection(c, nullptr, nullptr); }),
      firewall_(firewall) {}

TNTNetConnectionList::~TNTNetConnectionList() {
  BeginUpdate();
  Clear();
}

TNTNetConnection* TNTNetConnectionList::GetItem(int index) const {
  return static_cast<TNTNetConnection*>(Items(index));
}

// ---- TNTNetConnection ----

TNTNetConnection::TNTNetConnection(TCollection* collection, ComPtr<INetConnection> connection,
                                   ComPtr<INetSharingConfiguration> configuration)
    : connection_(std::move(connection)), configuration_(std::move(configuration)) {
  mappings_ = std::make_unique<TNTPortMappingList>(this);
  Refresh();
  SetCollection(collection);
}

TNTNetConnection::~TNTNetConnection() {
  Leave();
  clearingMappings_ = true;
  mappings_.reset();
}

TNTFirewall* TNTNetConnection::Firewall() const {
  auto* list = dynamic_cast<TNTNetConnectionList*>(Collection());
  return list ? list->GetOwner() : nullptr;
}

void TNTNetConnection::Refresh() {
  if (!connection_) return;
  Properties props(connection_.get());
  guidId_ = GuidToString(props->guidId);
  name_ = props->pszwName ? props->pszwName : "";
  deviceName_ = props->pszwDeviceName ? props->pszwDeviceName : "";
  characteristics_ = props->dwCharacter;
  classId_ = GuidToString(props->clsidThisObject);
  uiClassId_ = GuidToString(props->clsidUiObject);
  mediaType_ = props->MediaType;
  ClearPortMappings();
}

DWORD TNTNetConnection::Status() const {
  if (!connection_) return 0;
  Properties props(connection_.get());
  return props->Status;
}

bool TNTNetConnection::SharingEnabled() const {
  if (!configuration_) return false;
  VARIANT_BOOL v = VARIANT_FALSE;
  OleCheck(configuration_->get_SharingEnabled(&v));
  return v != VARIANT_FALSE;
}

void TNTNetConnection::SetSharingEnabled(bool v) {
  if (v != SharingEnabled()) EnableSharing(v ? ICSSHARINGTYPE_PUBLIC : -1);
}

DWORD TNTNetConnection::SharingConnectionType() const {
  if (!configuration_ || !SharingEnabled()) return kNotShared;
  SHARINGCONNECTIONTYPE type = ICSSHARINGTYPE_PUBLIC;
  OleCheck(configuration_->get_SharingConnectionType(&type));
  return static_cast<DWORD>(type);
}

void TNTNetConnection::SetSharingConnectionType(DWORD v) {
  if (v != SharingConnectionType()) EnableSharing(static_cast<int>(v));
}

void TNTNetConnection::EnableSharing(int sharingType) {
  if (sharingType != -1) CheckConnectionSharable();
  if (!configuration_) return;
  if (sharingType == -1) {
    OleCheck(configuration_->DisableSharing());
  } else if (sharingType == ICSSHARINGTYPE_PUBLIC) {
    CheckSharedConnectionExists();
    OleCheck(configuration_->EnableSharing(ICSSHARINGTYPE_PUBLIC));
  } else {
    OleCheck(configuration_->EnableSharing(static_cast<SHARINGCONNECTIONTYPE>(sharingType)));
  }
}

void TNTNetConnection::CheckConnectionSharable() {
  if (mediaType_ < NCM_DIRECT || mediaType_ > NCM_PPPOE)
    throw ENTException("Connection with media type " + MediaTypeToString(mediaType_) + " cannot be shared", 0);
  if (characteristics_ & NCCF_INCOMING_ONLY)
    throw ENTException("Cannot share connection with " + ConnectionCharacteristicsToString(NCCF_INCOMING_ONLY) + " flag", 0);
}

void TNTNetConnection::CheckSharedConnectionExists() {
  if (TNTFirewall* f = Firewall()) f->CheckSharedConnectionExists();
}

bool TNTNetConnection::FirewallEnabled() const {
  if (!configuration_) return false;
  VARIANT_BOOL v = VARIANT_FALSE;
  OleCheck(configuration_->get_InternetFirewallEnabled(&v));
  return v != VARIANT_FALSE;
}

void TNTNetConnection::SetFirewallEnabled(bool v) {
  if (!configuration_ || v == FirewallEnabled()) return;
  OleCheck(v ? configuration_->EnableInternetFirewall() : configuration_->DisableInternetFirewall());
}

TNTPortMappingList& TNTNetConnection::GetPortMappings() {
  if (mappings_->Count() > 0 || !configuration_ || !FirewallEnabled()) return *mappings_;
  ComPtr<INetSharingPortMappingCollection> collection;
  OleCheck(configuration_->get_EnumPortMappings(ICSSC_DEFAULT, OutPtr(collection)));
  ComPtr<IUnknown> newEnum;
  OleCheck(collection->get__NewEnum(OutPtr(newEnum)));
  ForEachItem<INetSharingPortMapping>(newEnum.get(), IID_INetSharingPortMapping,
                                      [&](ComPtr<INetSharingPortMapping> mapping) {
                                        new TNTPortMapping(mappings_.get(), std::move(mapping), true);
                                      });
  return *mappings_;
}

void TNTNetConnection::Connect() {
  if (connection_) OleCheck(connection_->Connect());
}

void TNTNetConnection::Disconnect() {
  if (connection_) OleCheck(connection_->Disconnect());
}

TNTNetConnection* TNTNetConnection::Duplicate(const std::string& newName) {
  if (!connection_) return nullptr;
  ComPtr<INetConnection> copy;
  OleCheck(connection_->Duplicate(newName, OutPtr(copy)));
  if (!copy) return nullptr;
  ComPtr<INetSharingConfiguration> configuration;
  if (INetSharingManager* m = GetNetSharingManager())
    if (FAILED(m->get_INetSharingConfigurationForINetConnection(copy.get(), OutPtr(configuration)))) configuration.reset();
  return new TNTNetConnection(Collection(), std::move(copy), std::move(configuration));
}

void TNTNetConnection::Delete() {
  if (connection_) OleCheck(connection_->Delete());
  delete this;
}

void TNTNetConnection::Rename(const std::string& newName) {
  if (connection_) OleCheck(connection_->Rename(newName));
}

INetSharingManager* TNTNetConnection::GetNetSharingManager() {
  TNTFirewall* f = Firewall();
  return f ? f->GetNetSharingManager() : nullptr;
}

void TNTNetConnection::ClearPortMappings() {
  clearingMappings_ = true;
  try {
    mappings_->Clear();
  } catch (...) {
    clearingMappings_ = false;
    throw;
  }
  clearingMappings_ = false;
}

bool TNTNetConnection::IfDoNotPerformApi() const {
  TNTFirewall* f = Firewall();
  return clearingMappings_ || (f && f->Clearing());
}
bool TNTNetConnection::IsDesignTime() const {
  TNTFirewall* f = Firewall();
  return f && f->IsDesignTime();
}
bool TNTNetConnection::IsDestroying() const {
  TNTFirewall* f = Firewall();
  return !f || f->IsDestroying();
}

// ---- TNTPortMappingList ----

TNTPortMappingList::TNTPortMappingList(TNTNetConnection* connection)
    : TCollection([](TCollection* c) -> TCollectionItem* { return new TNTPortMapping(c, nullptr, false); }),
      connection_(connection) {}

TNTPortMappingList::~TNTPortMappingList() {
  BeginUpdate();
  Clear();
}

TNTPortMapping* TNTPortMappingList::GetItem(int index) const { return static_cast<TNTPortMapping*>(Items(index)); }

bool TNTPortMappingList::IfDoNotPerformApi() const { return connection_->IfDoNotPerformApi(); }

TNTPortMapping* TNTPortMappingList::Add(const std::string& name, BYTE ipProtocol, int port) {
  return Add(name, ipProtocol, port, port, 0, TNTFirewall::GetLocalComputer(), ICSTT_NAME);
}

TNTPortMapping* TNTPortMappingList::Add(const std::string& name, BYTE ipProtocol, int externalPort, int internalPort,
                                        int options, const std::string& targetNameOrAddress, ICS_TARGETTYPE targetType) {
  INetSharingConfiguration* configuration = GetSharingConfiguration();
  if (!configuration) return nullptr;
  const WORD external = CheckedPort(externalPort);
  const WORD internal = CheckedPort(internalPort);
  ComPtr<INetSharingPortMapping> mapping;
  OleCheck(configuration->AddPortMapping(name, ipProtocol, external, internal, static_cast<DWORD>(options),
                                         targetNameOrAddress, targetType, OutPtr(mapping)));
  return new TNTPortMapping(this, std::move(mapping), true);
}

TNTPortMapping* TNTPortMappingList::Add() { return static_cast<TNTPortMapping*>(TCollection::Add()); }

void TNTPortMappingList::Delete(int index) {
  GetItem(index)->Remove();
  TCollection::Delete(index);
}

bool TNTPortMappingList::isIPAddress(const std::string& text) {
  int dots = 0;
  for (char c : text) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') break;
  }
  return dots == 3;
}

void TNTPortMappingList::CreatePortMappingWithPrompt(TNTPortMapping* item) {
  PortMappingAnswer answer;
  auto& prompt = PortMappingDialogPrompt();
  if (!prompt || !prompt(answer)) return;  // Cancel: the item stays without mapping
  INetSharingConfiguration* configuration = GetSharingConfiguration();
  if (!configuration) return;
  const BYTE protocol = answer.udp ? NAT_PROTOCOL_UDP : NAT_PROTOCOL_TCP;
  const WORD external = CheckedPort(StrToInt(answer.externalPort));
  const WORD internal = CheckedPort(StrToInt(answer.internalPort));
  ComPtr<INetSharingPortMapping> mapping;
  OleCheck(configuration->AddPortMapping(answer.name, protocol, external, internal, 0, answer.address,
                                         isIPAddress(answer.address) ? ICSTT_IPADDRESS : ICSTT_NAME, OutPtr(mapping)));
  item->mapping_ = std::move(mapping);
  item->created_ = true;
  item->Refresh();
}

void TNTPortMappingList::Notify(TCollectionItem* item, TCollectionNotification action) {
  auto* mapping = dynamic_cast<TNTPortMapping*>(item);
  if (!mapping) return;
  if (action == cnAdded) {
    if (!mapping->created_) CreatePortMappingWithPrompt(mapping);
    return;
  }
  if (action != cnExtracting || !mapping->mapping_) return;
  if (!IsDesignTime() || IsDestroying() || IfDoNotPerformApi()) return;
  if (INetSharingConfiguration* configuration = GetSharingConfiguration())
    configuration->RemovePortMapping(mapping->mapping_.get());  // from a destructor: nothing to raise to
  mapping->mapping_.reset();
}

// ---- TNTPortMapping ----

TNTPortMapping::TNTPortMapping(TCollection* collection, ComPtr<INetSharingPortMapping> mapping, bool createdByComponent)
    : mapping_(std::move(mapping)), created_(createdByComponent) {
  if (mapping_) Refresh();
  SetCollection(collection);
}

TNTPortMapping::~TNTPortMapping() { Leave(); }

INetSharingConfiguration* TNTPortMapping::GetSharingConfiguration() const {
  auto* list = dynamic_cast<TNTPortMappingList*>(Collection());
  return list ? list->GetSharingConfiguration() : nullptr;
}

void TNTPortMapping::Refresh() {
  if (!mapping_) return;
  ComPtr<INetSharingPortMappingProps> props;
  OleCheck(mapping_->get_Properties(OutPtr(props)));
  LONG external = 0, internal = 0, options = 0;
  OleCheck(props->get_Name(&name_));
  OleCheck(props->get_IPProtocol(&ipProtocol_));
  OleCheck(props->get_TargetName(&targetName_));
  OleCheck(props->get_TargetIPAddress(&targetIPAddress_));
  OleCheck(props->get_InternalPort(&internal));
  OleCheck(props->get_ExternalPort(&external));
  OleCheck(props->get_Options(&options));
  internalPort_ = internal;
  externalPort_ = external;
  options_ = options;
}

bool TNTPortMapping::Enabled() const {
  if (!mapping_) return false;
  ComPtr<INetSharingPortMappingProps> props;
  OleCheck(mapping_->get_Properties(OutPtr(props)));
  VARIANT_BOOL v = VARIANT_FALSE;
  OleCheck(props->get_Enabled(&v));
  return v != VARIANT_FALSE;
}

void TNTPortMapping::SetEnabled(bool v) {
  if (!mapping_ || v == Enabled()) return;
  OleCheck(v ? mapping_->Enable() : mapping_->Disable());
}

void TNTPortMapping::Remove() {
  INetSharingConfiguration* configuration = GetSharingConfiguration();
  if (!configuration || !mapping_) return;
  OleCheck(configuration->RemovePortMapping(mapping_.get()));
  mapping_.reset();
}

void TNTPortMapping::Delete() {
  Remove();
  delete this;
}

}  // namespace winlayer
