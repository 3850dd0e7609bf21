#pragma once
// Connection sharing and the connection firewall (hnetcfg.dll): NetSharingManager and the
// objects it hands out, in Windows' slot order.
//
// The class is one of the machine's own; it answers REGDB_E_CLASSNOTREG while its
// HKEY_CLASSES_ROOT\CLSID key is missing, so such a machine has no connection sharing. The
// connections are the host's real network interfaces (their names, devices, states and link
// types); each has a GUID that stays the same for its name on this computer. Sharing, the
// firewall and port mappings are the computer's settings, kept under
// HKLM\SOFTWARE\Zelvo\Machine\ConnectionSharing, so only administrators change them
// (E_ACCESSDENIED for anyone else). Nothing here touches the host's network or firewall:
// Connect, Disconnect and Rename change the stored settings only.
//
// Strings are UTF-8: the BSTRs and wide strings of Windows' interfaces are std::string here,
// and NETCON_PROPERTIES's texts are blocks of the COM task allocator, freed with
// NcFreeNetconProperties.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/com/Com.h"

namespace win {

extern const CLSID CLSID_NetSharingManager;                  // {5C63C1AD-3956-4FF8-8486-40034758315B}
extern const IID IID_INetSharingManager;                     // {C08956B7-1CD3-11D1-B1C5-00805FC1270E}
extern const IID IID_INetSharingEveryConnectionCollection;   // {33C4643C-7811-46FA-A89A-768597BD7223}
extern const IID IID_INetConnection;                         // {C08956A1-1CD3-11D1-B1C5-00805FC1270E}
extern const IID IID_INetSharingConfiguration;               // {C08956B6-1CD3-11D1-B1C5-00805FC1270E}
extern const IID IID_INetSharingPortMappingCollection;       // {02E4A2DE-DA20-4E34-89C8-AC22275A010B}
extern const IID IID_INetSharingPortMapping;                 // {C08956B1-1CD3-11D1-B1C5-00805FC1270E}
extern const IID IID_INetSharingPortMappingProps;            // {24B7E9B5-E38F-4685-851B-00892CF5F940}

using VARIANT_BOOL = short;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum NETCON_STATUS : DWORD {
  NCS_DISCONNECTED = 0,
  NCS_CONNECTING = 1,
  NCS_CONNECTED = 2,
  NCS_DISCONNECTING = 3,
  NCS_HARDWARE_NOT_PRESENT = 4,
  NCS_HARDWARE_DISABLED = 5,
  NCS_HARDWARE_MALFUNCTION = 6,
  NCS_MEDIA_DISCONNECTED = 7,
};

enum NETCON_MEDIATYPE : DWORD {
  NCM_NONE = 0,
  NCM_DIRECT = 1,
  NCM_ISDN = 2,
  NCM_LAN = 3,
  NCM_PHONE = 4,
  NCM_TUNNEL = 5,
  NCM_PPPOE = 6,
  NCM_BRIDGE = 7,
  NCM_SHAREDACCESSHOST_LAN = 8,
  NCM_SHAREDACCESSHOST_RAS = 9,
};

constexpr DWORD NCCF_NONE = 0x0;
constexpr DWORD NCCF_ALL_USERS = 0x1;
constexpr DWORD NCCF_ALLOW_DUPLICATION = 0x2;
constexpr DWORD NCCF_ALLOW_REMOVAL = 0x4;
constexpr DWORD NCCF_ALLOW_RENAME = 0x8;
constexpr DWORD NCCF_SHOW_ICON = 0x10;
constexpr DWORD NCCF_INCOMING_ONLY = 0x20;
constexpr DWORD NCCF_OUTGOING_ONLY = 0x40;
constexpr DWORD NCCF_BRANDED = 0x80;
constexpr DWORD NCCF_SHARED = 0x100;
constexpr DWORD NCCF_BRIDGED = 0x200;
constexpr DWORD NCCF_FIREWALLED = 0x400;
constexpr DWORD NCCF_DEFAULT = 0x800;

enum SHARINGCONNECTIONTYPE : LONG { ICSSHARINGTYPE_PUBLIC = 0, ICSSHARINGTYPE_PRIVATE = 1 };
enum SHARINGCONNECTION_ENUM_FLAGS : LONG { ICSSC_DEFAULT = 0, ICSSC_ENABLED = 1 };
enum ICS_TARGETTYPE : LONG { ICSTT_NAME = 0, ICSTT_IPADDRESS = 1 };

constexpr BYTE NAT_PROTOCOL_TCP = 6;
constexpr BYTE NAT_PROTOCOL_UDP = 17;

struct NETCON_PROPERTIES {
  GUID guidId;
  char* pszwName;
  char* pszwDeviceName;
  NETCON_STATUS Status;
  NETCON_MEDIATYPE MediaType;
  DWORD dwCharacter;
  CLSID clsidThisObject;
  CLSID clsidUiObject;
};

// Frees a record GetProperties gave, its texts with it (netshell.dll's export).
void NcFreeNetconProperties(NETCON_PROPERTIES* props);

// The machine's objects answer IDispatch's late-binding calls with E_NOTIMPL.
class INetConnection : public IUnknown {
 public:
  virtual HRESULT Connect() = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT Delete() = 0;
  virtual HRESULT Duplicate(std::string_view name, INetConnection** copy) = 0;
  virtual HRESULT GetProperties(NETCON_PROPERTIES** props) = 0;
  virtual HRESULT GetUiObjectClassId(CLSID* clsid) = 0;
  virtual HRESULT Rename(std::string_view name) = 0;

 protected:
  ~INetConnection() = default;
};

class INetSharingPortMappingProps : public IDispatch {
 public:
  virtual HRESULT get_Name(std::string* name) = 0;
  virtual HRESULT get_IPProtocol(BYTE* protocol) = 0;
  virtual HRESULT get_ExternalPort(LONG* port) = 0;
  virtual HRESULT get_InternalPort(LONG* port) = 0;
  virtual HRESULT get_Options(LONG* options) = 0;
  virtual HRESULT get_TargetName(std::string* name) = 0;
  virtual HRESULT get_TargetIPAddress(std::string* address) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;

 protected:
  ~INetSharingPortMappingProps() = default;
};

class INetSharingPortMapping : public IDispatch {
 public:
  virtual HRESULT Disable() = 0;
  virtual HRESULT Enable() = 0;
  virtual HRESULT get_Properties(INetSharingPortMappingProps** props) = 0;
  virtual HRESULT Delete() = 0;

 protected:
  ~INetSharingPortMapping() = default;
};

// A collection's _NewEnum answers an IEnumVARIANT (as its IUnknown) whose items are VT_DISPATCH
// or VT_UNKNOWN VARIANTs holding the collection's objects.
class INetSharingPortMappingCollection : public IDispatch {
 public:
  virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;
  virtual HRESULT get_Count(LONG* count) = 0;

 protected:
  ~INetSharingPortMappingCollection() = default;
};

class INetSharingEveryConnectionCollection : public IDispatch {
 public:
  virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;
  virtual HRESULT get_Count(LONG* count) = 0;

 protected:
  ~INetSharingEveryConnectionCollection() = default;
};

class INetSharingConfiguration : public IDispatch {
 public:
  virtual HRESULT get_SharingEnabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT get_SharingConnectionType(SHARINGCONNECTIONTYPE* type) = 0;
  virtual HRESULT DisableSharing() = 0;
  virtual HRESULT EnableSharing(SHARINGCONNECTIONTYPE type) = 0;
  virtual HRESULT get_InternetFirewallEnabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT DisableInternetFirewall() = 0;
  virtual HRESULT EnableInternetFirewall() = 0;
  virtual HRESULT get_EnumPortMappings(SHARINGCONNECTION_ENUM_FLAGS flags, INetSharingPortMappingCollection** out) = 0;
  // E_INVALIDARG for a protocol other than TCP or UDP, a port 0, an empty name or target, an
  // unknown target type, or an ICSTT_IPADDRESS target that is not a dotted IPv4 address;
  // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) when the protocol's external port is mapped already.
  virtual HRESULT AddPortMapping(std::string_view name, BYTE protocol, WORD externalPort, WORD internalPort,
                                 DWORD options, std::string_view target, ICS_TARGETTYPE targetType,
                                 INetSharingPortMapping** mapping) = 0;
  virtual HRESULT RemovePortMapping(INetSharingPortMapping* mapping) = 0;

 protected:
  ~INetSharingConfiguration() = default;
};

class INetSharingManager : public IDispatch {
 public:
  virtual HRESULT get_SharingInstalled(VARIANT_BOOL* installed) = 0;
  virtual HRESULT get_EnumPublicConnections(SHARINGCONNECTION_ENUM_FLAGS flags, IUnknown** out) = 0;
  virtual HRESULT get_EnumPrivateConnections(SHARINGCONNECTION_ENUM_FLAGS flags, IUnknown** out) = 0;
  virtual HRESULT get_INetSharingConfigurationForINetConnection(INetConnection* connection,
                                                                 INetSharingConfiguration** out) = 0;
  virtual HRESULT get_EnumEveryConnection(INetSharingEveryConnectionCollection** out) = 0;
  virtual HRESULT get_NetConnectionProps(INetConnection* connection, IUnknown** out) = 0;

 protected:
  ~INetSharingManager() = default;
};

namespace hnetcfg {

// One of the host's interfaces as the machine sees it.
struct HostInterface {
  std::string name;        // the kernel's name (eth0, lo, ...)
  std::string device;      // the driver, or the kind of virtual link
  std::string operstate;   // as /sys/class/net/<name>/operstate says
  DWORD linkType = 0;      // ARPHRD_* from /sys/class/net/<name>/type
  bool bridge = false;
  bool up = false;         // IFF_UP
};

// The host's interfaces in the kernel's index order (host code), or the list a test put in
// their place.
std::vector<HostInterface> HostInterfaces();
// Tests: a fixed list of interfaces instead of the host's (a null source puts the host back).
// The host's own network cannot be changed for a test, so links of every kind come from here.
using InterfaceSource = std::vector<HostInterface> (*)();
void SetInterfaceSource(InterfaceSource source);

// What the machine makes of them (shared logic).
NETCON_STATUS StatusFromOperState(std::string_view operstate, bool up);
NETCON_MEDIATYPE MediaTypeFromLink(DWORD linkType, bool bridge);
// The connection's GUID on the computer named `computer`: the same for the same name.
GUID ConnectionGuid(std::string_view computer, std::string_view interfaceName);
// True for a dotted IPv4 address of four decimal parts 0-255.
bool IsIPv4Address(std::string_view text);

}  // namespace hnetcfg

}  // namespace win
