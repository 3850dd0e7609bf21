// Emulated store: connection sharing, the firewall and port mappings as the computer's settings
// in its registry, over the host's real interfaces; and the COM objects that show them.
#include "Platform/hnetcfg/HNetCfg.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "Platform/core/Registration.h"
#include "Platform/core/WinError.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"

namespace win {

const CLSID CLSID_NetSharingManager = {0x5C63C1AD, 0x3956, 0x4FF8, {0x84, 0x86, 0x40, 0x03, 0x47, 0x58, 0x31, 0x5B}};
const IID IID_INetSharingManager = {0xC08956B7, 0x1CD3, 0x11D1, {0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetSharingEveryConnectionCollection = {0x33C4643C, 0x7811, 0x46FA,
                                                       {0xA8, 0x9A, 0x76, 0x85, 0x97, 0xBD, 0x72, 0x23}};
const IID IID_INetConnection = {0xC08956A1, 0x1CD3, 0x11D1, {0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetSharingConfiguration = {0xC08956B6, 0x1CD3, 0x11D1, {0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetSharingPortMappingCollection = {0x02E4A2DE, 0xDA20, 0x4E34,
                                                   {0x89, 0xC8, 0xAC, 0x22, 0x27, 0x5A, 0x01, 0x0B}};
const IID IID_INetSharingPortMapping = {0xC08956B1, 0x1CD3, 0x11D1, {0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetSharingPortMappingProps = {0x24B7E9B5, 0xE38F, 0x4685, {0x85, 0x1B, 0x00, 0x89, 0x2C, 0xF5, 0xF9, 0x40}};

namespace {

// The LAN connection's class and its user interface's class.
constexpr CLSID kLanConnectionClass = {0xBA126AD1, 0x2166, 0x11D1, {0xB1, 0xD0, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
constexpr CLSID kLanConnectionUiClass = {0x7007ACC5, 0x3202, 0x11D1, {0xAA, 0xD2, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};

constexpr const char* kStore = "SOFTWARE\\Zelvo\\Machine\\ConnectionSharing";

std::string ConnectionKey(const GUID& guid) { return std::string(kStore) + "\\Connections\\" + GuidToString(guid); }
std::string MappingsKey(const GUID& guid) { return ConnectionKey(guid) + "\\PortMappings"; }

HRESULT FromRegistry(LONG status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

char* TaskString(const std::string& text) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (p) std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

// IDispatch's late-binding calls, which the machine's objects do not serve.
template <typename I>
class NoLateBinding : public I {
 public:
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, DWORD, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const char* const*, UINT, DWORD, LONG*) override { return E_NOTIMPL; }
  HRESULT Invoke(LONG, REFIID, DWORD, WORD, void*, VARIANT*, void*, UINT*) override { return E_NOTIMPL; }

 protected:
  ~NoLateBinding() = default;
};

// A walk over VARIANTs, each holding one of the collection's objects.
class VariantEnum final : public ComObject<IEnumVARIANT, IID_IEnumVARIANT> {
 public:
  VariantEnum(std::vector<ComPtr<IUnknown>> items, VARTYPE vt, std::size_t next = 0)
      : items_(std::move(items)), vt_(vt), next_(next) {}
  HRESULT Next(ULONG count, VARIANT* out, ULONG* fetched) override {
    if (!out && count) return E_POINTER;
    ULONG given = 0;
    for (; given < count && next_ < items_.size(); ++given, ++next_) {
      out[given] = VARIANT{};
      out[given].vt = vt_;
      out[given].punkVal = items_[next_].get();
      out[given].punkVal->AddRef();
    }
    if (fetched) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    const std::size_t left = items_.size() - next_;
    next_ += std::min<std::size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumVARIANT** copy) override {
    if (!copy) return E_POINTER;
    *copy = new VariantEnum(items_, vt_, next_);
    return S_OK;
  }

 private:
  ~VariantEnum() override = default;
  std::vector<ComPtr<IUnknown>> items_;
  VARTYPE vt_;
  std::size_t next_;
};

template <typename Collection, const IID& iid>
class ObjectCollection final : public ComObject<NoLateBinding<Collection>, IID_IDispatch, iid> {
 public:
  ObjectCollection(std::vector<ComPtr<IUnknown>> items, VARTYPE vt) : items_(std::move(items)), vt_(vt) {}
  HRESULT get__NewEnum(IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = new VariantEnum(items_, vt_);
    return S_OK;
  }
  HRESULT get_Count(LONG* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<LONG>(items_.size());
    return S_OK;
  }

 private:
  ~ObjectCollection() override = default;
  std::vector<ComPtr<IUnknown>> items_;
  VARTYPE vt_;
};

// ---- Port mappings ----

struct MappingRecord {
  std::string name, targetName, targetAddress;
  BYTE protocol = 0;
  LONG externalPort = 0, internalPort = 0, options = 0;
  bool enabled = false;
};

std::optional<MappingRecord> ReadMapping(const std::string& key) {
  if (!RegKeyExists(HKEY_LOCAL_MACHINE, key)) return std::nullopt;
  MappingRecord m;
  auto dword = [&](const char* value) { return RegGetDword(HKEY_LOCAL_MACHINE, key, value).value_or(0); };
  auto text = [&](const char* value) { return RegGetString(HKEY_LOCAL_MACHINE, key, value).value_or(""); };
  m.name = text("Name");
  m.targetName = text("TargetName");
  m.targetAddress = text("TargetIPAddress");
  m.protocol = static_cast<BYTE>(dword("Protocol"));
  m.externalPort = static_cast<LONG>(dword("ExternalPort"));
  m.internalPort = static_cast<LONG>(dword("InternalPort"));
  m.options = static_cast<LONG>(dword("Options"));
  m.enabled = dword("Enabled") != 0;
  return m;
}

class MappingProps final : public ComObject<NoLateBinding<INetSharingPortMappingProps>, IID_IDispatch,
                                            IID_INetSharingPortMappingProps> {
 public:
  explicit MappingProps(MappingRecord r) : r_(std::move(r)) {}
  HRESULT get_Name(std::string* v) override { return Give(r_.name, v); }
  HRESULT get_IPProtocol(BYTE* v) override { return Give(r_.protocol, v); }
  HRESULT get_ExternalPort(LONG* v) override { return Give(r_.externalPort, v); }
  HRESULT get_InternalPort(LONG* v) override { return Give(r_.internalPort, v); }
  HRESULT get_Options(LONG* v) override { return Give(r_.options, v); }
  HRESULT get_TargetName(std::string* v) override { return Give(r_.targetName, v); }
  HRESULT get_TargetIPAddress(std::string* v) override { return Give(r_.targetAddress, v); }
  HRESULT get_Enabled(VARIANT_BOOL* v) override { return Give<VARIANT_BOOL>(r_.enabled ? VARIANT_TRUE : VARIANT_FALSE, v); }

 private:
  ~MappingProps() override = default;
  template <typename T>
  static HRESULT Give(const T& value, T* out) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }
  MappingRecord r_;
};

class PortMapping final
    : public ComObject<NoLateBinding<INetSharingPortMapping>, IID_IDispatch, IID_INetSharingPortMapping> {
 public:
  explicit PortMapping(std::string key) : key_(std::move(key)) {}
  const std::string& Key() const { return key_; }
  HRESULT Disable() override { return SetEnabled(false); }
  HRESULT Enable() override { return SetEnabled(true); }
  HRESULT get_Properties(INetSharingPortMappingProps** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto record = ReadMapping(key_);
    if (!record) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    *out = new MappingProps(std::move(*record));
    return S_OK;
  }
  HRESULT Delete() override {
    if (!RegKeyExists(HKEY_LOCAL_MACHINE, key_)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return FromRegistry(RegDeleteTree(HKEY_LOCAL_MACHINE, key_));
  }

 private:
  ~PortMapping() override = default;
  HRESULT SetEnabled(bool on) {
    if (!RegKeyExists(HKEY_LOCAL_MACHINE, key_)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return FromRegistry(RegSetDword(HKEY_LOCAL_MACHINE, key_, "Enabled", on ? 1 : 0));
  }
  std::string key_;
};

// The names of the subkeys under `key`, in the registry's order.
std::vector<std::string> SubKeys(const std::string& key) {
  std::vector<std::string> names;
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return names;
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(h, i, &name) == ERROR_SUCCESS && i < 65536; ++i) names.push_back(name);
  RegCloseKey(h);
  return names;
}

// ---- Connections and their configuration ----

bool FirewallOn(const GUID& guid) {
  if (auto own = RegGetDword(HKEY_LOCAL_MACHINE, ConnectionKey(guid), "Firewall")) return *own != 0;
  return RegGetDword(HKEY_LOCAL_MACHINE, kStore, "FirewallDefault").value_or(0) != 0;
}

std::optional<DWORD> SharingType(const GUID& guid) {
  return RegGetDword(HKEY_LOCAL_MACHINE, ConnectionKey(guid), "SharingType");
}

class Configuration final
    : public ComObject<NoLateBinding<INetSharingConfiguration>, IID_IDispatch, IID_INetSharingConfiguration> {
 public:
  explicit Configuration(const GUID& guid) : guid_(guid) {}
  HRESULT get_SharingEnabled(VARIANT_BOOL* v) override {
    if (!v) return E_POINTER;
    *v = SharingType(guid_) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_SharingConnectionType(SHARINGCONNECTIONTYPE* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<SHARINGCONNECTIONTYPE>(SharingType(guid_).value_or(ICSSHARINGTYPE_PUBLIC));
    return S_OK;
  }
  HRESULT DisableSharing() override {
    if (!SharingType(guid_)) return S_OK;
    HKEY h = nullptr;
    LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, ConnectionKey(guid_), 0, KEY_SET_VALUE, &h);
    if (rc != ERROR_SUCCESS) return FromRegistry(rc);
    rc = RegDeleteValue(h, "SharingType");
    RegCloseKey(h);
    return FromRegistry(rc);
  }
  HRESULT EnableSharing(SHARINGCONNECTIONTYPE type) override {
    if (type != ICSSHARINGTYPE_PUBLIC && type != ICSSHARINGTYPE_PRIVATE) return E_INVALIDARG;
    return FromRegistry(RegSetDword(HKEY_LOCAL_MACHINE, ConnectionKey(guid_), "SharingType", static_cast<DWORD>(type)));
  }
  HRESULT get_InternetFirewallEnabled(VARIANT_BOOL* v) override {
    if (!v) return E_POINTER;
    *v = FirewallOn(guid_) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT DisableInternetFirewall() override {
    return FromRegistry(RegSetDword(HKEY_LOCAL_MACHINE, ConnectionKey(guid_), "Firewall", 0));
  }
  HRESULT EnableInternetFirewall() override {
    return FromRegistry(RegSetDword(HKEY_LOCAL_MACHINE, ConnectionKey(guid_), "Firewall", 1));
  }
  HRESULT get_EnumPortMappings(SHARINGCONNECTION_ENUM_FLAGS flags, INetSharingPortMappingCollection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::vector<ComPtr<IUnknown>> items;
    for (const auto& id : SubKeys(MappingsKey(guid_))) {
      const std::string key = MappingsKey(guid_) + "\\" + id;
      if ((flags & ICSSC_ENABLED) && !ReadMapping(key).value_or(MappingRecord{}).enabled) continue;
      items.push_back(ComPtr<IUnknown>::Attach(static_cast<INetSharingPortMapping*>(new PortMapping(key))));
    }
    *out = new ObjectCollection<INetSharingPortMappingCollection, IID_INetSharingPortMappingCollection>(
        std::move(items), VT_DISPATCH);
    return S_OK;
  }
  HRESULT AddPortMapping(std::string_view name, BYTE protocol, WORD externalPort, WORD internalPort, DWORD options,
                         std::string_view target, ICS_TARGETTYPE targetType, INetSharingPortMapping** mapping) override {
    if (!mapping) return E_POINTER;
    *mapping = nullptr;
    if (protocol != NAT_PROTOCOL_TCP && protocol != NAT_PROTOCOL_UDP) return E_INVALIDARG;
    if (externalPort == 0 || internalPort == 0 || name.empty() || target.empty()) return E_INVALIDARG;
    if (targetType != ICSTT_NAME && targetType != ICSTT_IPADDRESS) return E_INVALIDARG;
    if (targetType == ICSTT_IPADDRESS && !hnetcfg::IsIPv4Address(target)) return E_INVALIDARG;
    for (const auto& id : SubKeys(MappingsKey(guid_))) {
      auto other = ReadMapping(MappingsKey(guid_) + "\\" + id);
      if (other && other->protocol == protocol && other->externalPort == externalPort)
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    const DWORD id = RegGetDword(HKEY_LOCAL_MACHINE, ConnectionKey(guid_), "NextMapping").value_or(1);
    if (HRESULT hr = FromRegistry(RegSetDword(HKEY_LOCAL_MACHINE, ConnectionKey(guid_), "NextMapping", id + 1)); FAILED(hr))
      return hr;
    const std::string key = MappingsKey(guid_) + "\\" + std::to_string(id);
    LONG rc = ERROR_SUCCESS;
    auto text = [&](const char* value, std::string_view data) {
      if (rc == ERROR_SUCCESS) rc = RegSetString(HKEY_LOCAL_MACHINE, key, value, data);
    };
    auto dword = [&](const char* value, DWORD data) {
      if (rc == ERROR_SUCCESS) rc = RegSetDword(HKEY_LOCAL_MACHINE, key, value, data);
    };
    text("Name", name);
    dword("Protocol", protocol);
    dword("ExternalPort", externalPort);
    dword("InternalPort", internalPort);
    dword("Options", options);
    text("TargetName", targetType == ICSTT_NAME ? target : std::string_view());
    text("TargetIPAddress", targetType == ICSTT_IPADDRESS ? target : std::string_view());
    dword("Enabled", 1);
    if (rc != ERROR_SUCCESS) {
      RegDeleteTree(HKEY_LOCAL_MACHINE, key);  // no half-written mapping stays
      return FromRegistry(rc);
    }
    *mapping = new PortMapping(key);
    return S_OK;
  }
  HRESULT RemovePortMapping(INetSharingPortMapping* mapping) override {
    if (!mapping) return E_INVALIDARG;
    return mapping->Delete();
  }

 private:
  ~Configuration() override = default;
  GUID guid_;
};

class Connection final : public ComObject<INetConnection, IID_INetConnection> {
 public:
  Connection(hnetcfg::HostInterface host, const GUID& guid) : host_(std::move(host)), guid_(guid) {}
  const GUID& Guid() const { return guid_; }

  HRESULT Connect() override { return SetDisconnected(false); }
  HRESULT Disconnect() override { return SetDisconnected(true); }
  // A LAN connection can be neither removed nor duplicated (it has neither NCCF_ALLOW_REMOVAL
  // nor NCCF_ALLOW_DUPLICATION).
  HRESULT Delete() override { return E_NOTIMPL; }
  HRESULT Duplicate(std::string_view, INetConnection** copy) override {
    if (copy) *copy = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetProperties(NETCON_PROPERTIES** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* p = static_cast<NETCON_PROPERTIES*>(CoTaskMemAlloc(sizeof(NETCON_PROPERTIES)));
    if (!p) return E_OUTOFMEMORY;
    p->guidId = guid_;
    p->pszwName = TaskString(RegGetString(HKEY_LOCAL_MACHINE, ConnectionKey(guid_), "Name").value_or(host_.name));
    p->pszwDeviceName = TaskString(host_.device);
    p->Status = CurrentStatus();
    p->MediaType = hnetcfg::MediaTypeFromLink(host_.linkType, host_.bridge);
    p->dwCharacter = NCCF_ALL_USERS | NCCF_ALLOW_RENAME;
    if (SharingType(guid_)) p->dwCharacter |= NCCF_SHARED;
    if (FirewallOn(guid_)) p->dwCharacter |= NCCF_FIREWALLED;
    p->clsidThisObject = kLanConnectionClass;
    p->clsidUiObject = kLanConnectionUiClass;
    if (!p->pszwName || !p->pszwDeviceName) {
      NcFreeNetconProperties(p);
      return E_OUTOFMEMORY;
    }
    *out = p;
    return S_OK;
  }
  HRESULT GetUiObjectClassId(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = kLanConnectionUiClass;
    return S_OK;
  }
  HRESULT Rename(std::string_view name) override {
    if (name.empty() || name.size() > 255) return E_INVALIDARG;
    return FromRegistry(RegSetString(HKEY_LOCAL_MACHINE, ConnectionKey(guid_), "Name", name));
  }

 private:
  ~Connection() override = default;
  NETCON_STATUS CurrentStatus() const {
    if (RegGetDword(HKEY_LOCAL_MACHINE, ConnectionKey(guid_), "Disconnected").value_or(0)) return NCS_DISCONNECTED;
    // The state as it is now, not as it was when the list was made.
    for (const auto& now : hnetcfg::HostInterfaces())
      if (now.name == host_.name) return hnetcfg::StatusFromOperState(now.operstate, now.up);
    return NCS_HARDWARE_NOT_PRESENT;
  }
  HRESULT SetDisconnected(bool disconnected) {
    return FromRegistry(RegSetDword(HKEY_LOCAL_MACHINE, ConnectionKey(guid_), "Disconnected", disconnected ? 1 : 0));
  }
  hnetcfg::HostInterface host_;
  GUID guid_;
};

class SharingManager final
    : public ComObject<NoLateBinding<INetSharingManager>, IID_IDispatch, IID_INetSharingManager> {
 public:
  HRESULT get_SharingInstalled(VARIANT_BOOL* installed) override {
    if (!installed) return E_POINTER;
    *installed = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT get_EnumPublicConnections(SHARINGCONNECTION_ENUM_FLAGS, IUnknown** out) override { return NotServed(out); }
  HRESULT get_EnumPrivateConnections(SHARINGCONNECTION_ENUM_FLAGS, IUnknown** out) override { return NotServed(out); }
  HRESULT get_INetSharingConfigurationForINetConnection(INetConnection* connection,
                                                         INetSharingConfiguration** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!connection) return E_INVALIDARG;
    NETCON_PROPERTIES* props = nullptr;
    if (HRESULT hr = connection->GetProperties(&props); FAILED(hr)) return hr;
    const GUID guid = props->guidId;
    NcFreeNetconProperties(props);
    *out = new Configuration(guid);
    return S_OK;
  }
  HRESULT get_EnumEveryConnection(INetSharingEveryConnectionCollection** out) override {
    if (!out) return E_POINTER;
    const std::string computer = machine::ComputerName();
    std::vector<ComPtr<IUnknown>> items;
    for (auto& host : hnetcfg::HostInterfaces()) {
      const GUID guid = hnetcfg::ConnectionGuid(computer, host.name);
      items.push_back(ComPtr<IUnknown>::Attach(static_cast<INetConnection*>(new Connection(std::move(host), guid))));
    }
    *out = new ObjectCollection<INetSharingEveryConnectionCollection, IID_INetSharingEveryConnectionCollection>(
        std::move(items), VT_UNKNOWN);
    return S_OK;
  }
  HRESULT get_NetConnectionProps(INetConnection*, IUnknown** out) override { return NotServed(out); }

 private:
  ~SharingManager() override = default;
  static HRESULT NotServed(IUnknown** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
};

HRESULT SharingClassObject(REFCLSID clsid, REFIID riid, void** object) {
  static ClassFactory<SharingManager> managers;
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_NetSharingManager) return CLASS_E_CLASSNOTAVAILABLE;
  // Sharing is there only while the class is registered.
  if (!RegKeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(CLSID_NetSharingManager))) return REGDB_E_CLASSNOTREG;
  return managers.QueryInterface(riid, object);
}

void NetShellExports(std::vector<modules::ExportEntry>& out) {
  out.push_back({"netshell.dll", "NcFreeNetconProperties", modules::ToProc(&NcFreeNetconProperties), 5, true});
}

}  // namespace

ZELVO_REGISTRATION(zelvo_registration_net_sharing) {
  CoRegisterMachineClass(CLSID_NetSharingManager, &SharingClassObject);
  modules::AddExportSource(&NetShellExports);
  return true;
}

void NcFreeNetconProperties(NETCON_PROPERTIES* props) {
  if (!props) return;
  CoTaskMemFree(props->pszwName);
  CoTaskMemFree(props->pszwDeviceName);
  CoTaskMemFree(props);
}

namespace hnetcfg {

NETCON_STATUS StatusFromOperState(std::string_view operstate, bool up) {
  if (operstate == "up") return NCS_CONNECTED;
  if (operstate == "dormant" || operstate == "lowerlayerdown") return NCS_MEDIA_DISCONNECTED;
  if (operstate == "notpresent") return NCS_HARDWARE_NOT_PRESENT;
  if (operstate == "down") return up ? NCS_MEDIA_DISCONNECTED : NCS_HARDWARE_DISABLED;
  // "unknown" (loopback and many virtual links report no state): the administrative flag decides.
  return up ? NCS_CONNECTED : NCS_HARDWARE_DISABLED;
}

NETCON_MEDIATYPE MediaTypeFromLink(DWORD linkType, bool bridge) {
  switch (linkType) {
    case 1:  // Ethernet
    case 6:  // IEEE 802
      return bridge ? NCM_BRIDGE : NCM_LAN;
    case 512:  // PPP
      return NCM_PHONE;
    case 768: case 769: case 776: case 778: case 823: case 65534:  // IP-in-IP, SIT, GRE, tun
      return NCM_TUNNEL;
    default:
      return NCM_NONE;  // loopback and links Windows has no connection for
  }
}

GUID ConnectionGuid(std::string_view computer, std::string_view interfaceName) {
  auto fnv = [](std::uint64_t h, std::string_view text) {
    for (unsigned char c : text) {
      h ^= static_cast<std::uint64_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
      h *= 0x100000001B3ull;
    }
    return h;
  };
  const std::string key = std::string(computer) + '\\';
  // Mixed so that names one letter apart give GUIDs apart in every digit.
  auto mix = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  const std::uint64_t a = mix(fnv(fnv(0xCBF29CE484222325ull, key), interfaceName));
  const std::uint64_t b = mix(fnv(fnv(0x84222325CBF29CE4ull, interfaceName), key) ^ a);
  GUID g;
  g.Data1 = static_cast<std::uint32_t>(a >> 32);
  g.Data2 = static_cast<std::uint16_t>(a >> 16);
  g.Data3 = static_cast<std::uint16_t>((a & 0x0FFF) | 0x5000);  // a name-based GUID
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

bool IsIPv4Address(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

}  // namespace hnetcfg

}  // namespace win
