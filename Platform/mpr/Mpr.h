#pragma once
// Network connections of the workstation (mpr's WNet calls).
//
// The machine mounts nothing and keeps no password: a connection is a record that the remote
// resource ("\\server\share", the share on a computer the machine reaches) was asked for, with
// the user name given. A connection made with a local name and CONNECT_UPDATE_PROFILE is
// remembered for the account where Windows remembers it, HKCU\Network\<device>; the others last
// as long as the calling process, as a logon session's do. A remembered connection counts as
// connected, since Windows restores it at logon; cancelled without CONNECT_UPDATE_PROFILE it is
// gone for this process and remembered still.
//
// Each call returns its result and sets it as the last error too, as Windows does.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win {

constexpr DWORD RESOURCE_CONNECTED = 1;
constexpr DWORD RESOURCE_GLOBALNET = 2;
constexpr DWORD RESOURCE_REMEMBERED = 3;
constexpr DWORD RESOURCETYPE_ANY = 0;
constexpr DWORD RESOURCETYPE_DISK = 1;
constexpr DWORD RESOURCETYPE_PRINT = 2;
constexpr DWORD RESOURCEDISPLAYTYPE_GENERIC = 0;
constexpr DWORD RESOURCEDISPLAYTYPE_DOMAIN = 1;
constexpr DWORD RESOURCEDISPLAYTYPE_SERVER = 2;
constexpr DWORD RESOURCEDISPLAYTYPE_SHARE = 3;
constexpr DWORD RESOURCEDISPLAYTYPE_NETWORK = 6;
constexpr DWORD RESOURCEUSAGE_CONNECTABLE = 1;
constexpr DWORD RESOURCEUSAGE_CONTAINER = 2;
constexpr DWORD RESOURCEUSAGE_ATTACHED = 0x10;
constexpr DWORD WNNC_NET_LANMAN = 0x00020000;
constexpr DWORD CONNECT_UPDATE_PROFILE = 0x1;

constexpr DWORD ERROR_BAD_DEV_TYPE = 66;
constexpr DWORD ERROR_ALREADY_ASSIGNED = 85;
constexpr DWORD ERROR_BAD_PROVIDER = 1204;
constexpr DWORD ERROR_NOT_CONTAINER = 1207;

// The one network the machine's workstation knows.
constexpr char kWindowsNetworkProvider[] = "Microsoft Windows Network";

struct NETRESOURCE {
  DWORD dwScope = 0;
  DWORD dwType = RESOURCETYPE_ANY;
  DWORD dwDisplayType = 0;
  DWORD dwUsage = 0;
  std::string lpLocalName;   // "X:" or "LPTn:", empty for none
  std::string lpRemoteName;  // "\\server\share"
  std::string lpComment;
  std::string lpProvider;
};

// ERROR_BAD_NETPATH: a server the machine does not reach; ERROR_BAD_NET_NAME: no such share;
// ERROR_BAD_DEVICE: a local name that is no drive or printer port; ERROR_BAD_DEV_TYPE: a local
// name without a disk or print type; ERROR_ALREADY_ASSIGNED: a drive of the machine or one
// connected already. The password is not looked at after the call and never kept.
DWORD WNetAddConnection2(const NETRESOURCE& resource, std::string_view password, std::string_view userName,
                         DWORD flags);
// `name` is a local name or, for a connection without one, the remote name; ERROR_NOT_CONNECTED
// when nothing matches.
DWORD WNetCancelConnection2(std::string_view name, DWORD flags, bool force);
DWORD WNetGetConnection(std::string_view localName, std::string* remoteName);
// The user a connection was made for (the caller when it named none); empty `name`: the caller.
DWORD WNetGetUser(std::string_view name, std::string* userName);

// RESOURCE_CONNECTED and RESOURCE_REMEMBERED list the connections. RESOURCE_GLOBALNET browses
// the network neighbourhood (Neighbourhood.cpp): without a container, the one provider
// "Microsoft Windows Network"; in it, the workgroups and domains of the computers the machine
// reaches (NetServerEnum), or this computer's own when it is alone; in a workgroup or domain
// ("WORKGROUP"), its computers ("\\NAME"); in a computer, its shares ("\\NAME\share",
// administrative ones left out). A share is no container (ERROR_NOT_CONTAINER); a computer not
// reached, ERROR_BAD_NETPATH. `type` keeps the shares of that type; `usage` RESOURCEUSAGE_CONTAINER
// or _CONNECTABLE alone keeps only containers or only shares. The listing is taken when the
// enumeration opens.
DWORD WNetOpenEnum(DWORD scope, DWORD type, DWORD usage, const NETRESOURCE* resource, HANDLE* handle);
// Up to `*count` records (0xFFFFFFFF: as many as fit) that fit `*bufferSize` bytes as a 32-bit
// program's NETRESOURCEA and its texts take them. ERROR_MORE_DATA with the size the next record
// needs when not even one fits; ERROR_NO_MORE_ITEMS at the end.
DWORD WNetEnumResource(HANDLE handle, DWORD* count, std::vector<NETRESOURCE>* buffer, DWORD* bufferSize);
DWORD WNetCloseEnum(HANDLE handle);

// The system's record of a remote name (`resource.lpRemoteName`, `dwType` narrowing a share's
// type): the neighbourhood's own record of it, and in `*system` what follows the share in the
// name ("\\PC\Data\docs\a.txt" gives "\\docs\\a.txt"). ERROR_MORE_DATA with the size needed in
// `*bufferSize` when the record and its texts do not fit (sizes as WNetEnumResource counts).
// ERROR_BAD_NETPATH for a computer or workgroup not reached, ERROR_BAD_NET_NAME for no such share.
DWORD WNetGetResourceInformation(const NETRESOURCE& resource, NETRESOURCE* buffer, DWORD* bufferSize,
                                 std::string* system);
// The container of a resource: a share's computer, a computer's workgroup or domain, a
// workgroup's provider; the provider's parent is the network's root (an empty record).
DWORD WNetGetResourceParent(const NETRESOURCE& resource, NETRESOURCE* buffer, DWORD* bufferSize);
// The provider of a network type (WNNC_NET_*): "Microsoft Windows Network" for WNNC_NET_LANMAN,
// else ERROR_NO_NETWORK. `*bufferSize` counts characters with the terminator; ERROR_MORE_DATA
// with the size needed.
DWORD WNetGetProviderName(DWORD netType, std::string* providerName, DWORD* bufferSize);

struct NETINFOSTRUCT {
  DWORD cbStructure = 32;
  DWORD dwProviderVersion = 0;
  DWORD dwStatus = 0;
  DWORD dwCharacteristics = 0;
  std::uintptr_t dwHandle = 0;
  WORD wNetType = 0;
  DWORD dwPrinters = 0;
  DWORD dwDrives = 0;
};
// The provider's facts; ERROR_BAD_PROVIDER for another name, ERROR_INVALID_PARAMETER for a
// structure size under 32.
DWORD WNetGetNetworkInformation(std::string_view provider, NETINFOSTRUCT* info);

constexpr DWORD WNCON_FORNETCARD = 1;
constexpr DWORD WNCON_NOTROUTED = 2;
constexpr DWORD WNCON_SLOWLINK = 4;
constexpr DWORD WNCON_DYNAMIC = 8;
struct NETCONNECTINFOSTRUCT {
  DWORD cbStructure = 20;
  DWORD dwFlags = 0;
  DWORD dwSpeed = 0;  // in 100 bit/s
  DWORD dwDelay = 0;  // milliseconds
  DWORD dwOptDataSize = 0;
};
// A connection's performance, for a share reached by its remote name or a connected local
// name. Nothing travels, so the figures are fixed: a local network card, 100 Mbit/s, no
// delay, 64 KiB per request. ERROR_NOT_CONNECTED for a local name not connected,
// ERROR_BAD_NETPATH and ERROR_BAD_NET_NAME as for a connection.
DWORD MultinetGetConnectionPerformance(const NETRESOURCE& resource, NETCONNECTINFOSTRUCT* info);

// The provider's own error after ERROR_EXTENDED_ERROR; the machine's provider reports none.
DWORD WNetGetLastError(DWORD* error, std::string* errorText, std::string* providerName);

// Forgets this process's connections that were not remembered (tests).
void WNetClearSessionForTest();

}  // namespace win
