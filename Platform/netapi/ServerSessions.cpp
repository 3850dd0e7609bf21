// Emulated store: the server's sessions and open files. No client ever connects to the machine,
// so they are records that tests add, kept in the calling process.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/core/Strings.h"
#include "Platform/netapi/NetApiInternal.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Token.h"

namespace win {

using namespace netapi_detail;

namespace {

struct OpenFile {
  DWORD id = 0;
  std::string client;
  std::string user;
  std::string path;
  DWORD permissions = 0;
  DWORD locks = 0;
};

struct Server {
  std::vector<ServerSessionForTest> sessions;
  std::vector<OpenFile> files;
};
// Each computer's server by its upper-case name; tests add clients of this computer's only.
struct Servers {
  std::mutex lock;
  std::map<std::string, Server> byComputer;
  DWORD nextFileId = 1;
};
Servers& TheServers() {
  static Servers s;
  return s;
}

// The name of the computer `server` means, for the map above.
NET_API_STATUS Reach(std::string_view server, std::string* key) {
  machine::NetworkComputer computer;
  if (DWORD e = machine::ComputerForServer(server, &computer)) return e;
  std::string name = computer.name;
  if (computer.local) GetComputerName(&name);
  *key = UpcaseName(name);
  return NERR_Success;
}

// "\\name" and "name" are the same client.
std::string_view Bare(std::string_view client) {
  while (!client.empty() && client.front() == '\\') client.remove_prefix(1);
  return client;
}

std::uint64_t Wire(const SESSION_INFO_0& r) { return kField + WireText(r.sesi0_cname); }
std::uint64_t Wire(const SESSION_INFO_10& r) {
  return 4 * kField + WireText(r.sesi10_cname) + WireText(r.sesi10_username);
}
std::uint64_t Wire(const SESSION_INFO_502& r) {
  return 8 * kField + WireText(r.sesi502_cname) + WireText(r.sesi502_username) + WireText(r.sesi502_cltype_name) +
         WireText(r.sesi502_transport);
}
std::uint64_t Wire(const FILE_INFO_2&) { return kField; }
std::uint64_t Wire(const FILE_INFO_3& r) {
  return 5 * kField + WireText(r.fi3_pathname) + WireText(r.fi3_username);
}

template <typename T>
NET_API_STATUS PageRecords(std::vector<T> all, LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread,
                           DWORD* totalentries, DWORD* resume) {
  return PageBy(std::move(all), [](const T& r) { return Wire(r); }, bufptr, prefmaxlen, entriesread, totalentries,
                resume);
}

// Whether `path` is `base` or lies under it.
bool Under(std::string_view path, std::string_view base) {
  while (!base.empty() && base.back() == '\\') base.remove_suffix(1);
  if (base.empty()) return true;
  if (path.size() < base.size() || !NamesEqual(path.substr(0, base.size()), base)) return false;
  return path.size() == base.size() || path[base.size()] == '\\';
}

}  // namespace

NET_API_STATUS NetSessionEnum(std::string_view servername, std::string_view UncClientName, std::string_view username,
                              DWORD level, LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread,
                              DWORD* totalentries, DWORD* resume_handle) {
  std::string computer;
  if (NET_API_STATUS status = Reach(servername, &computer)) return status;
  if (!bufptr || !entriesread) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *entriesread = 0;
  if (level != 0 && level != 10 && level != 502) return ERROR_INVALID_LEVEL;
  if (level == 502 && !IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  std::vector<ServerSessionForTest> sessions;
  std::vector<OpenFile> files;
  {
    Servers& all = TheServers();
    std::lock_guard guard(all.lock);
    Server& s = all.byComputer[computer];
    sessions = s.sessions;
    files = s.files;
  }
  std::vector<ServerSessionForTest> kept;
  bool clientSeen = UncClientName.empty();
  for (const auto& session : sessions) {
    if (!UncClientName.empty() && !NamesEqual(session.client, Bare(UncClientName))) continue;
    clientSeen = true;
    if (!username.empty() && !NamesEqual(session.user, username)) continue;
    kept.push_back(session);
  }
  if (kept.empty() && !clientSeen) return NERR_ClientNameNotFound;
  if (kept.empty() && !username.empty()) return NERR_UserNotFound;
  if (level == 0) {
    std::vector<SESSION_INFO_0> out;
    for (const auto& k : kept) out.push_back({"\\\\" + k.client});
    return PageRecords(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
  }
  if (level == 10) {
    std::vector<SESSION_INFO_10> out;
    for (const auto& k : kept) out.push_back({"\\\\" + k.client, k.user, k.seconds, k.idleSeconds});
    return PageRecords(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
  }
  std::vector<SESSION_INFO_502> out;
  for (const auto& k : kept) {
    DWORD opens = 0;
    for (const OpenFile& f : files) opens += NamesEqual(f.client, k.client) && NamesEqual(f.user, k.user);
    out.push_back({"\\\\" + k.client, k.user, opens, k.seconds, k.idleSeconds, k.userFlags, k.clientType,
                   k.transport});
  }
  return PageRecords(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
}

NET_API_STATUS NetSessionDel(std::string_view servername, std::string_view UncClientName,
                             std::string_view username) {
  std::string computer;
  if (NET_API_STATUS status = Reach(servername, &computer)) return status;
  if (!IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  if (UncClientName.empty() && username.empty()) return ERROR_INVALID_PARAMETER;
  std::string_view client = Bare(UncClientName);
  auto matches = [&](std::string_view c, std::string_view u) {
    return (client.empty() || NamesEqual(c, client)) && (username.empty() || NamesEqual(u, username));
  };
  Servers& all = TheServers();
  std::lock_guard guard(all.lock);
  Server& s = all.byComputer[computer];
  std::size_t before = s.sessions.size();
  std::erase_if(s.sessions, [&](const ServerSessionForTest& x) { return matches(x.client, x.user); });
  if (s.sessions.size() == before) return NERR_ClientNameNotFound;
  // A session's open files go with it.
  std::erase_if(s.files, [&](const OpenFile& f) { return matches(f.client, f.user); });
  return NERR_Success;
}

NET_API_STATUS NetFileEnum(std::string_view servername, std::string_view basepath, std::string_view username,
                           DWORD level, LPBYTE* bufptr, DWORD prefmaxlen, DWORD* entriesread, DWORD* totalentries,
                           DWORD* resume_handle) {
  std::string computer;
  if (NET_API_STATUS status = Reach(servername, &computer)) return status;
  if (!bufptr || !entriesread) return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *entriesread = 0;
  if (level != 2 && level != 3) return ERROR_INVALID_LEVEL;
  if (!IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  std::vector<OpenFile> files;
  {
    Servers& all = TheServers();
    std::lock_guard guard(all.lock);
    files = all.byComputer[computer].files;
  }
  std::erase_if(files, [&](const OpenFile& f) {
    return !Under(f.path, basepath) || (!username.empty() && !NamesEqual(f.user, username));
  });
  if (level == 2) {
    std::vector<FILE_INFO_2> out;
    for (const OpenFile& f : files) out.push_back({f.id});
    return PageRecords(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
  }
  std::vector<FILE_INFO_3> out;
  for (const OpenFile& f : files) out.push_back({f.id, f.permissions, f.locks, f.path, f.user});
  return PageRecords(std::move(out), bufptr, prefmaxlen, entriesread, totalentries, resume_handle);
}

NET_API_STATUS NetFileClose(std::string_view servername, DWORD fileid) {
  std::string computer;
  if (NET_API_STATUS status = Reach(servername, &computer)) return status;
  if (!IsUserAnAdmin()) return ERROR_ACCESS_DENIED;
  Servers& all = TheServers();
  std::lock_guard guard(all.lock);
  if (std::erase_if(all.byComputer[computer].files, [&](const OpenFile& f) { return f.id == fileid; }) == 0) return NERR_FileIdNotFound;
  return NERR_Success;
}

void NetServerAddSessionForTest(const ServerSessionForTest& session) {
  std::string computer;
  Reach("", &computer);
  Servers& all = TheServers();
  std::lock_guard guard(all.lock);
  ServerSessionForTest kept = session;
  kept.client = std::string(Bare(session.client));
  all.byComputer[computer].sessions.push_back(std::move(kept));
}

DWORD NetServerAddOpenFileForTest(std::string_view client, std::string_view user, std::string_view path,
                                  DWORD permissions, DWORD locks) {
  std::string computer;
  Reach("", &computer);
  Servers& all = TheServers();
  std::lock_guard guard(all.lock);
  DWORD id = all.nextFileId++;
  all.byComputer[computer].files.push_back({id, std::string(Bare(client)), std::string(user), std::string(path), permissions, locks});
  return id;
}

void NetServerClearForTest() {
  Servers& all = TheServers();
  std::lock_guard guard(all.lock);
  all.byComputer.clear();
}

}  // namespace win
