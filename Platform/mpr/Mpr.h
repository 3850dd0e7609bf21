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
constexpr DWORD RESOURCEDISPLAYTYPE_SHARE = 3;
constexpr DWORD RESOURCEUSAGE_CONNECTABLE = 1;
constexpr DWORD CONNECT_UPDATE_PROFILE = 0x1;

constexpr DWORD ERROR_BAD_DEV_TYPE = 66;
constexpr DWORD ERROR_ALREADY_ASSIGNED = 85;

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

// RESOURCE_CONNECTED and RESOURCE_REMEMBERED; the machine browses no network
// (RESOURCE_GLOBALNET: ERROR_NO_NETWORK). The listing is taken when the enumeration opens.
DWORD WNetOpenEnum(DWORD scope, DWORD type, DWORD usage, const NETRESOURCE* resource, HANDLE* handle);
// Up to `*count` records (0xFFFFFFFF: as many as fit) that fit `*bufferSize` bytes as a 32-bit
// program's NETRESOURCEA and its texts take them. ERROR_MORE_DATA with the size the next record
// needs when not even one fits; ERROR_NO_MORE_ITEMS at the end.
DWORD WNetEnumResource(HANDLE handle, DWORD* count, std::vector<NETRESOURCE>* buffer, DWORD* bufferSize);
DWORD WNetCloseEnum(HANDLE handle);

// The provider's own error after ERROR_EXTENDED_ERROR; the machine's provider reports none.
DWORD WNetGetLastError(DWORD* error, std::string* errorText, std::string* providerName);

// Forgets this process's connections that were not remembered (tests).
void WNetClearSessionForTest();

}  // namespace win
