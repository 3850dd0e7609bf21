// Emulated store: the workstation's connections, remembered per account under HKCU\Network and
// kept for the process otherwise; nothing is mounted and no password is kept.
#include "Platform/mpr/Mpr.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/mpr/MprInternal.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Accounts.h"

namespace win {

namespace {

constexpr char kNetwork[] = "Network";
constexpr DWORD kWindowsNetworkType = 0x20000;  // WNNC_NET_LANMAN

struct Connection {
  std::string local;  // "X:", "LPT1:" or empty
  std::string remote;
  std::string user;   // as given; empty for the caller
  DWORD type = RESOURCETYPE_DISK;
  bool remembered = false;
};

struct Enumeration {
  std::vector<NETRESOURCE> items;
  std::size_t next = 0;
};

struct State {
  std::mutex lock;
  std::vector<Connection> session;
  std::vector<std::string> forgotten;  // remembered devices cancelled for this process
  std::map<std::uintptr_t, Enumeration> enums;
  std::uintptr_t nextEnum = 1;
};
State& TheState() {
  static State s;
  return s;
}

DWORD Result(DWORD error) {
  SetLastError(error);
  return error;
}

// "X:" for a drive, "LPTn:" for a printer port, upper case; nothing for any other name.
std::optional<std::string> Device(std::string_view name, DWORD* type) {
  std::string up = UpcaseName(name);
  if (up.size() == 2 && up[0] >= 'A' && up[0] <= 'Z' && up[1] == ':') {
    *type = RESOURCETYPE_DISK;
    return up;
  }
  if (up.size() >= 4 && up.size() <= 5 && up.rfind("LPT", 0) == 0 && up[3] >= '1' && up[3] <= '9' &&
      (up.size() == 4 || up[4] == ':')) {
    *type = RESOURCETYPE_PRINT;
    return up.substr(0, 4) + ":";
  }
  return std::nullopt;
}

// A device's key under HKCU\Network: the letter of a drive, the port of a printer.
std::string KeyOf(const std::string& device) {
  return std::string(kNetwork) + "\\" + (device.size() == 2 ? device.substr(0, 1) : device.substr(0, 4));
}

std::vector<Connection> Remembered() {
  std::vector<Connection> out;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, kNetwork, 0, KEY_READ, &key) != 0) return out;
  RegKey hold(key);
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == 0 && i < 1024; ++i) {
    DWORD type = 0;
    auto device = Device(name.size() == 1 ? name + ":" : name, &type);
    auto remote = RegGetString(key, name, "RemotePath");
    if (!device || !remote) continue;  // a key edited by hand into something else is left out
    auto kind = RegGetDword(key, name, "ConnectionType");
    out.push_back({*device, *remote, RegGetString(key, name, "UserName").value_or(""),
                   kind && *kind == RESOURCETYPE_PRINT ? RESOURCETYPE_PRINT : RESOURCETYPE_DISK, true});
  }
  return out;
}

// What counts as connected now: this process's connections, then the remembered ones not
// cancelled here (one per device).
std::vector<Connection> Connected(State& s) {
  std::vector<Connection> out = s.session;
  for (Connection& r : Remembered()) {
    bool shadowed = false;
    for (const Connection& c : out) shadowed = shadowed || NamesEqual(c.local, r.local);
    for (const std::string& f : s.forgotten) shadowed = shadowed || NamesEqual(f, r.local);
    if (!shadowed) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// "\\server\share[\...]": the server must be reachable and the share one of its own.
DWORD mpr_detail::CheckRemote(std::string_view remote) {
  if (remote.size() < 3 || remote.substr(0, 2) != "\\\\") return ERROR_BAD_NET_NAME;
  std::string_view rest = remote.substr(2);
  auto slash = rest.find('\\');
  if (slash == 0) return ERROR_BAD_NET_NAME;
  std::string_view server = rest.substr(0, slash);
  machine::NetworkComputer computer;
  if (machine::ComputerForServer(server, &computer) != ERROR_SUCCESS) return ERROR_BAD_NETPATH;
  if (slash == std::string_view::npos) return ERROR_BAD_NET_NAME;
  std::string_view share = rest.substr(slash + 1);
  share = share.substr(0, share.find('\\'));
  LPBYTE buf = nullptr;
  NET_API_STATUS status = NetShareGetInfo(server, share, 0, &buf);
  NetApiBufferFree(buf);
  return status == NERR_Success ? ERROR_SUCCESS : ERROR_BAD_NET_NAME;
}

namespace {

using mpr_detail::CheckRemote;

NETRESOURCE Record(const Connection& c, DWORD scope) {
  return {scope, c.type, RESOURCEDISPLAYTYPE_SHARE, RESOURCEUSAGE_CONNECTABLE, c.local, c.remote, "",
          kWindowsNetworkProvider};
}

}  // namespace

DWORD mpr_detail::ResourceSize(const NETRESOURCE& r) {
  auto text = [](const std::string& s) { return s.empty() ? 0u : static_cast<DWORD>(Utf8ToAnsi(s).value_or(s).size() + 1); };
  return 32 + text(r.lpLocalName) + text(r.lpRemoteName) + text(r.lpComment) + text(r.lpProvider);
}

namespace {

DWORD Size(const NETRESOURCE& r) { return mpr_detail::ResourceSize(r); }

HANDLE ToHandle(std::uintptr_t id) { return reinterpret_cast<HANDLE>(id << 4); }
std::uintptr_t FromHandle(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h) >> 4; }

}  // namespace

DWORD WNetAddConnection2(const NETRESOURCE& resource, std::string_view, std::string_view userName, DWORD flags) {
  DWORD type = resource.dwType;
  std::optional<std::string> device;
  if (!resource.lpLocalName.empty()) {
    DWORD deviceType = 0;
    device = Device(resource.lpLocalName, &deviceType);
    if (!device) return Result(ERROR_BAD_DEVICE);
    if (type != deviceType) return Result(ERROR_BAD_DEV_TYPE);
  } else if (type != RESOURCETYPE_ANY && type != RESOURCETYPE_DISK && type != RESOURCETYPE_PRINT) {
    return Result(ERROR_BAD_DEV_TYPE);
  }
  if (DWORD bad = CheckRemote(resource.lpRemoteName)) return Result(bad);
  State& s = TheState();
  std::lock_guard guard(s.lock);
  if (device) {
    for (const DriveMapping& d : GetDriveTable())
      if (device->size() == 2 && std::toupper(static_cast<unsigned char>(d.letter)) == (*device)[0])
        return Result(ERROR_ALREADY_ASSIGNED);
    for (const Connection& c : Connected(s))
      if (NamesEqual(c.local, *device)) return Result(ERROR_ALREADY_ASSIGNED);
  }
  Connection c{device.value_or(""), resource.lpRemoteName, std::string(userName),
               type == RESOURCETYPE_PRINT ? RESOURCETYPE_PRINT : RESOURCETYPE_DISK, false};
  if (device && (flags & CONNECT_UPDATE_PROFILE)) {
    std::string key = KeyOf(*device);
    LONG status = RegSetString(HKEY_CURRENT_USER, key, "RemotePath", c.remote);
    if (!status) status = RegSetString(HKEY_CURRENT_USER, key, "UserName", c.user);
    if (!status) status = RegSetString(HKEY_CURRENT_USER, key, "ProviderName", kWindowsNetworkProvider);
    if (!status) status = RegSetDword(HKEY_CURRENT_USER, key, "ProviderType", kWindowsNetworkType);
    if (!status) status = RegSetDword(HKEY_CURRENT_USER, key, "ConnectionType", c.type);
    if (status) return Result(static_cast<DWORD>(status));
    std::erase_if(s.forgotten, [&](const std::string& f) { return NamesEqual(f, *device); });
    return Result(NO_ERROR);
  }
  s.session.push_back(std::move(c));
  return Result(NO_ERROR);
}

DWORD WNetCancelConnection2(std::string_view name, DWORD flags, bool) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  DWORD deviceType = 0;
  auto device = Device(name, &deviceType);
  auto matches = [&](const Connection& c) {
    return device ? NamesEqual(c.local, *device) : (c.local.empty() && NamesEqual(c.remote, name));
  };
  bool found = false;
  for (const Connection& c : Connected(s)) found = found || matches(c);
  if (!found) return Result(ERROR_NOT_CONNECTED);
  std::erase_if(s.session, matches);
  if (device) {
    bool remembered = false;
    for (const Connection& r : Remembered()) remembered = remembered || NamesEqual(r.local, *device);
    if (remembered && (flags & CONNECT_UPDATE_PROFILE)) {
      HKEY key = nullptr;
      if (LONG status = RegOpenKeyEx(HKEY_CURRENT_USER, kNetwork, 0, KEY_ALL_ACCESS, &key))
        return Result(static_cast<DWORD>(status));
      LONG status = RegDeleteTree(key, KeyOf(*device).substr(sizeof kNetwork));
      RegCloseKey(key);
      if (status) return Result(static_cast<DWORD>(status));
    } else if (remembered) {
      s.forgotten.push_back(*device);
    }
  }
  return Result(NO_ERROR);
}

DWORD WNetGetConnection(std::string_view localName, std::string* remoteName) {
  DWORD type = 0;
  auto device = Device(localName, &type);
  if (!device) return Result(ERROR_BAD_DEVICE);
  State& s = TheState();
  std::lock_guard guard(s.lock);
  for (const Connection& c : Connected(s))
    if (NamesEqual(c.local, *device)) {
      if (remoteName) *remoteName = c.remote;
      return Result(NO_ERROR);
    }
  return Result(ERROR_NOT_CONNECTED);
}

DWORD WNetGetUser(std::string_view name, std::string* userName) {
  std::string me;
  GetUserName(&me);
  if (name.empty()) {
    if (userName) *userName = me;
    return Result(NO_ERROR);
  }
  DWORD type = 0;
  auto device = Device(name, &type);
  State& s = TheState();
  std::lock_guard guard(s.lock);
  for (const Connection& c : Connected(s))
    if (device ? NamesEqual(c.local, *device) : NamesEqual(c.remote, name)) {
      if (userName) *userName = c.user.empty() ? me : c.user;
      return Result(NO_ERROR);
    }
  return Result(ERROR_NOT_CONNECTED);
}

DWORD WNetOpenEnum(DWORD scope, DWORD type, DWORD usage, const NETRESOURCE* resource, HANDLE* handle) {
  if (!handle) return Result(ERROR_INVALID_PARAMETER);
  if (scope != RESOURCE_CONNECTED && scope != RESOURCE_REMEMBERED && scope != RESOURCE_GLOBALNET)
    return Result(ERROR_INVALID_PARAMETER);
  if (type != RESOURCETYPE_ANY && type != RESOURCETYPE_DISK && type != RESOURCETYPE_PRINT)
    return Result(ERROR_INVALID_PARAMETER);
  Enumeration e;
  if (scope == RESOURCE_GLOBALNET) {
    // Listed before the lock: the neighbourhood asks the servers, not this state.
    if (DWORD bad = mpr_detail::NeighbourhoodChildren(resource, type, usage, &e.items)) return Result(bad);
  }
  State& s = TheState();
  std::lock_guard guard(s.lock);
  if (scope != RESOURCE_GLOBALNET)
    for (const Connection& c : scope == RESOURCE_CONNECTED ? Connected(s) : Remembered())
      if (type == RESOURCETYPE_ANY || c.type == type) e.items.push_back(Record(c, scope));
  std::uintptr_t id = s.nextEnum++;
  s.enums[id] = std::move(e);
  *handle = ToHandle(id);
  return Result(NO_ERROR);
}

DWORD WNetEnumResource(HANDLE handle, DWORD* count, std::vector<NETRESOURCE>* buffer, DWORD* bufferSize) {
  if (!count || !buffer || !bufferSize) return Result(ERROR_INVALID_PARAMETER);
  State& s = TheState();
  std::lock_guard guard(s.lock);
  auto it = s.enums.find(FromHandle(handle));
  if (!handle || it == s.enums.end()) return Result(ERROR_INVALID_HANDLE);
  Enumeration& e = it->second;
  buffer->clear();
  if (e.next >= e.items.size()) {
    *count = 0;
    return Result(ERROR_NO_MORE_ITEMS);
  }
  DWORD used = 0;
  while (e.next < e.items.size() && buffer->size() < *count) {
    DWORD size = Size(e.items[e.next]);
    if (used + size > *bufferSize) break;
    used += size;
    buffer->push_back(e.items[e.next++]);
  }
  if (buffer->empty()) {
    *bufferSize = Size(e.items[e.next]);
    return Result(ERROR_MORE_DATA);
  }
  *count = static_cast<DWORD>(buffer->size());
  return Result(NO_ERROR);
}

DWORD WNetCloseEnum(HANDLE handle) {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  if (s.enums.erase(FromHandle(handle)) == 0) return Result(ERROR_INVALID_HANDLE);
  return Result(NO_ERROR);
}

DWORD MultinetGetConnectionPerformance(const NETRESOURCE& resource, NETCONNECTINFOSTRUCT* info) {
  if (!info || info->cbStructure < sizeof(DWORD) * 5) return Result(ERROR_INVALID_PARAMETER);
  std::string remote = resource.lpRemoteName;
  if (!resource.lpLocalName.empty()) {
    DWORD type = 0;
    auto device = Device(resource.lpLocalName, &type);
    if (!device) return Result(ERROR_BAD_DEVICE);
    State& s = TheState();
    std::lock_guard guard(s.lock);
    remote.clear();
    for (const Connection& c : Connected(s))
      if (NamesEqual(c.local, *device)) remote = c.remote;
    if (remote.empty()) return Result(ERROR_NOT_CONNECTED);
  }
  if (DWORD bad = CheckRemote(remote)) return Result(bad);
  info->dwFlags = WNCON_FORNETCARD;
  info->dwSpeed = 1000000;  // 100 Mbit/s in units of 100 bit/s
  info->dwDelay = 0;
  info->dwOptDataSize = 65536;
  return Result(NO_ERROR);
}

DWORD WNetGetLastError(DWORD* error, std::string* errorText, std::string* providerName) {
  if (error) *error = 0;
  if (errorText) errorText->clear();
  if (providerName) *providerName = kWindowsNetworkProvider;
  return NO_ERROR;
}

void WNetClearSessionForTest() {
  State& s = TheState();
  std::lock_guard guard(s.lock);
  s.session.clear();
  s.forgotten.clear();
  s.enums.clear();
}

}  // namespace win
