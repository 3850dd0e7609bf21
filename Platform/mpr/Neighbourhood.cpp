// Shared logic: the network neighbourhood as the one provider shows it, built on the LAN
// Manager's own answers (the computers NetServerEnum lists, the shares NetShareEnum gives).
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/mpr/MprInternal.h"
#include "Platform/netapi/NetApi.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Lsa.h"

namespace win {

namespace {

DWORD Answer(DWORD error) {
  SetLastError(error);
  return error;
}

NETRESOURCE Container(DWORD displayType, std::string remote, std::string comment = {}) {
  return {RESOURCE_GLOBALNET, RESOURCETYPE_ANY, displayType, RESOURCEUSAGE_CONTAINER, "", std::move(remote),
          std::move(comment), kWindowsNetworkProvider};
}

NETRESOURCE Provider() { return Container(RESOURCEDISPLAYTYPE_NETWORK, kWindowsNetworkProvider); }

// What a remote name names.
enum class Kind { Root, Provider, Group, Server, Share };
struct Parsed {
  Kind kind = Kind::Root;
  std::string group;   // Group
  std::string server;  // Server, Share
  std::string share;   // Share
  std::string rest;    // Share: what follows the share, with its leading backslash
};

std::optional<Parsed> Parse(std::string_view name) {
  Parsed p;
  if (name.empty()) return p;
  if (NamesEqual(name, kWindowsNetworkProvider)) {
    p.kind = Kind::Provider;
    return p;
  }
  if (name.substr(0, 2) != "\\\\") {
    if (name.find_first_of("\\/") != std::string_view::npos) return std::nullopt;
    p.kind = Kind::Group;
    p.group = UpcaseName(name);
    return p;
  }
  std::string_view rest = name.substr(2);
  auto slash = rest.find('\\');
  p.server = std::string(rest.substr(0, slash));
  if (p.server.empty()) return std::nullopt;
  if (slash == std::string_view::npos || slash + 1 == rest.size()) {
    p.kind = Kind::Server;
    return p;
  }
  rest = rest.substr(slash + 1);
  slash = rest.find('\\');
  p.kind = Kind::Share;
  p.share = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) p.rest = std::string(rest.substr(slash));
  return p.share.empty() ? std::nullopt : std::optional<Parsed>(p);
}

// The workgroup or domain a computer is in, upper case.
std::string GroupOf(const machine::NetworkComputer& c) {
  std::string group = c.local ? machine::JoinedDomain() : c.domain;
  return group.empty() ? std::string(kWorkgroupName) : UpcaseName(group);
}

// Every computer the machine reaches, with its workgroup or domain and comment; this one first.
struct Listed {
  std::string name;
  std::string group;
  std::string comment;
};
std::vector<Listed> Computers() {
  std::vector<Listed> out;
  auto add = [&](const machine::NetworkComputer& c, const std::string& server) {
    LPBYTE buf = nullptr;
    std::string comment, name = c.name;
    if (NetServerGetInfo(server, 101, &buf) == NERR_Success && buf) {
      comment = reinterpret_cast<SERVER_INFO_101*>(buf)->sv101_comment;
      name = reinterpret_cast<SERVER_INFO_101*>(buf)->sv101_name;
    }
    NetApiBufferFree(buf);
    out.push_back({UpcaseName(name), GroupOf(c), comment});
  };
  machine::NetworkComputer self;
  if (machine::ComputerForServer("", &self) == ERROR_SUCCESS) add(self, "");
  for (const auto& c : machine::NetworkComputers()) add(c, c.name);
  return out;
}

std::vector<std::string> Groups(const std::vector<Listed>& computers) {
  std::vector<std::string> groups;
  for (const Listed& c : computers) {
    bool seen = false;
    for (const std::string& g : groups) seen = seen || NamesEqual(g, c.group);
    if (!seen) groups.push_back(c.group);
  }
  return groups;
}

// A computer the machine reaches by `server`, as the neighbourhood names it.
std::optional<Listed> FindComputer(const std::string& server) {
  machine::NetworkComputer c;
  if (machine::ComputerForServer(server, &c) != ERROR_SUCCESS) return std::nullopt;
  std::string name = c.name;
  if (c.local) GetComputerName(&name);
  for (Listed& l : Computers())
    if (NamesEqual(l.name, name)) return std::move(l);
  return std::nullopt;
}

// The shares a browser shows: disk and print shares, not the administrative ones.
DWORD Shares(const Listed& computer, std::vector<NETRESOURCE>* out) {
  LPBYTE buf = nullptr;
  DWORD read = 0, total = 0;
  NET_API_STATUS status = NetShareEnum(computer.name, 1, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr);
  if (status != NERR_Success) {
    NetApiBufferFree(buf);
    return status == ERROR_BAD_NETPATH ? ERROR_BAD_NETPATH : ERROR_NO_NETWORK;
  }
  auto const* shares = reinterpret_cast<SHARE_INFO_1*>(buf);
  for (DWORD i = 0; i < read; ++i) {
    const SHARE_INFO_1& s = shares[i];
    DWORD const base = s.shi1_type & ~(STYPE_SPECIAL | STYPE_TEMPORARY);
    if ((s.shi1_type & STYPE_SPECIAL) || (!s.shi1_netname.empty() && s.shi1_netname.back() == '$')) continue;
    if (base != STYPE_DISKTREE && base != STYPE_PRINTQ) continue;
    out->push_back({RESOURCE_GLOBALNET, base == STYPE_PRINTQ ? RESOURCETYPE_PRINT : RESOURCETYPE_DISK,
                    RESOURCEDISPLAYTYPE_SHARE, RESOURCEUSAGE_CONNECTABLE, "",
                    "\\\\" + computer.name + "\\" + s.shi1_netname, s.shi1_remark, kWindowsNetworkProvider});
  }
  NetApiBufferFree(buf);
  return ERROR_SUCCESS;
}

// The record the neighbourhood has for a parsed name.
DWORD RecordOf(const Parsed& p, NETRESOURCE* out) {
  switch (p.kind) {
    case Kind::Root: *out = NETRESOURCE{}; return ERROR_SUCCESS;
    case Kind::Provider: *out = Provider(); return ERROR_SUCCESS;
    case Kind::Group:
      for (const std::string& g : Groups(Computers()))
        if (NamesEqual(g, p.group)) {
          *out = Container(RESOURCEDISPLAYTYPE_DOMAIN, g);
          return ERROR_SUCCESS;
        }
      return ERROR_BAD_NET_NAME;
    case Kind::Server: {
      auto c = FindComputer(p.server);
      if (!c) return ERROR_BAD_NETPATH;
      *out = Container(RESOURCEDISPLAYTYPE_SERVER, "\\\\" + c->name, c->comment);
      return ERROR_SUCCESS;
    }
    case Kind::Share: {
      auto c = FindComputer(p.server);
      if (!c) return ERROR_BAD_NETPATH;
      std::vector<NETRESOURCE> shares;
      if (DWORD bad = Shares(*c, &shares)) return bad;
      for (NETRESOURCE& s : shares)
        if (NamesEqual(s.lpRemoteName, "\\\\" + c->name + "\\" + p.share)) {
          *out = std::move(s);
          return ERROR_SUCCESS;
        }
      return ERROR_BAD_NET_NAME;
    }
  }
  return ERROR_BAD_NET_NAME;
}

// Hands a record over when it fits the caller's size, else says the size it needs.
DWORD HandOver(NETRESOURCE record, NETRESOURCE* buffer, DWORD* bufferSize, DWORD extra = 0) {
  DWORD const needed = mpr_detail::ResourceSize(record) + extra;
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return Answer(ERROR_MORE_DATA);
  }
  *buffer = std::move(record);
  return Answer(NO_ERROR);
}

}  // namespace

DWORD mpr_detail::NeighbourhoodChildren(const NETRESOURCE* container, DWORD type, DWORD usage,
                                        std::vector<NETRESOURCE>* out) {
  auto parsed = Parse(container ? container->lpRemoteName : std::string());
  if (!parsed) return ERROR_BAD_NET_NAME;
  bool const containers = usage == 0 || (usage & RESOURCEUSAGE_CONTAINER) || !(usage & RESOURCEUSAGE_CONNECTABLE);
  bool const connectables = usage == 0 || (usage & RESOURCEUSAGE_CONNECTABLE) || !(usage & RESOURCEUSAGE_CONTAINER);
  std::vector<NETRESOURCE> all;
  switch (parsed->kind) {
    case Kind::Root: all.push_back(Provider()); break;
    case Kind::Provider:
      for (const std::string& g : Groups(Computers())) all.push_back(Container(RESOURCEDISPLAYTYPE_DOMAIN, g));
      break;
    case Kind::Group: {
      auto computers = Computers();
      bool known = false;
      for (const Listed& c : computers) {
        if (!NamesEqual(c.group, parsed->group)) continue;
        known = true;
        all.push_back(Container(RESOURCEDISPLAYTYPE_SERVER, "\\\\" + c.name, c.comment));
      }
      if (!known) return ERROR_BAD_NET_NAME;
      break;
    }
    case Kind::Server: {
      auto c = FindComputer(parsed->server);
      if (!c) return ERROR_BAD_NETPATH;
      if (DWORD bad = Shares(*c, &all)) return bad;
      break;
    }
    case Kind::Share: return ERROR_NOT_CONTAINER;
  }
  for (NETRESOURCE& r : all) {
    bool const isShare = r.dwDisplayType == RESOURCEDISPLAYTYPE_SHARE;
    if (isShare ? !connectables : !containers) continue;
    if (isShare && type != RESOURCETYPE_ANY && r.dwType != type) continue;
    out->push_back(std::move(r));
  }
  return ERROR_SUCCESS;
}

DWORD WNetGetResourceInformation(const NETRESOURCE& resource, NETRESOURCE* buffer, DWORD* bufferSize,
                                 std::string* system) {
  if (!buffer || !bufferSize) return Answer(ERROR_INVALID_PARAMETER);
  auto parsed = Parse(resource.lpRemoteName);
  if (!parsed || parsed->kind == Kind::Root) return Answer(ERROR_BAD_NET_NAME);
  NETRESOURCE record;
  if (DWORD bad = RecordOf(*parsed, &record)) return Answer(bad);
  if (resource.dwType != RESOURCETYPE_ANY && record.dwDisplayType == RESOURCEDISPLAYTYPE_SHARE &&
      record.dwType != resource.dwType)
    return Answer(ERROR_BAD_DEV_TYPE);
  std::string const rest = parsed->rest;
  DWORD const extra = rest.empty() ? 0 : static_cast<DWORD>(rest.size() + 1);
  DWORD const status = HandOver(std::move(record), buffer, bufferSize, extra);
  if (status == NO_ERROR && system) *system = rest;
  return status;
}

DWORD WNetGetResourceParent(const NETRESOURCE& resource, NETRESOURCE* buffer, DWORD* bufferSize) {
  if (!buffer || !bufferSize) return Answer(ERROR_INVALID_PARAMETER);
  auto parsed = Parse(resource.lpRemoteName);
  if (!parsed || parsed->kind == Kind::Root) return Answer(ERROR_BAD_NET_NAME);
  NETRESOURCE self;
  if (DWORD bad = RecordOf(*parsed, &self)) return Answer(bad);
  Parsed up;
  switch (parsed->kind) {
    case Kind::Provider: return HandOver(NETRESOURCE{}, buffer, bufferSize);
    case Kind::Group: up.kind = Kind::Provider; break;
    case Kind::Server: {
      auto c = FindComputer(parsed->server);
      up.kind = Kind::Group;
      up.group = c ? c->group : std::string(kWorkgroupName);
      break;
    }
    default:
      up.kind = Kind::Server;
      up.server = parsed->server;
      break;
  }
  NETRESOURCE parent;
  if (DWORD bad = RecordOf(up, &parent)) return Answer(bad);
  return HandOver(std::move(parent), buffer, bufferSize);
}

DWORD WNetGetProviderName(DWORD netType, std::string* providerName, DWORD* bufferSize) {
  if (!providerName || !bufferSize) return Answer(ERROR_INVALID_PARAMETER);
  if ((netType & 0xFFFF0000u) != WNNC_NET_LANMAN) return Answer(ERROR_NO_NETWORK);
  DWORD const needed = static_cast<DWORD>(std::string_view(kWindowsNetworkProvider).size() + 1);
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return Answer(ERROR_MORE_DATA);
  }
  *providerName = kWindowsNetworkProvider;
  return Answer(NO_ERROR);
}

DWORD WNetGetNetworkInformation(std::string_view provider, NETINFOSTRUCT* info) {
  if (!info || info->cbStructure < 32) return Answer(ERROR_INVALID_PARAMETER);
  if (!NamesEqual(provider, kWindowsNetworkProvider)) return Answer(ERROR_BAD_PROVIDER);
  info->dwProviderVersion = 0x00050001;
  info->dwStatus = NO_ERROR;
  info->dwCharacteristics = 0;
  info->dwHandle = 0;
  info->wNetType = static_cast<WORD>(WNNC_NET_LANMAN >> 16);
  info->dwPrinters = 0xFFFFFFFFu;
  info->dwDrives = 0xFFFFFFFFu;
  return Answer(NO_ERROR);
}

}  // namespace win
