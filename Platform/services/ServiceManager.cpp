// The service control manager's calls: handles, access checks, configuration, start and stop.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "Platform/core/Registration.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/security/ObjectSecurity.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/security/Token.h"
#include "Platform/services/ServiceRuntime.h"
#include "Platform/services/ServiceSecurity.h"
#include "Platform/services/Services.h"

namespace win {

using svcdb::ServiceConfig;
using svcstate::Record;
using svcstate::Snapshot;

struct SC_HANDLE__ {
  bool manager = false;
  ACCESS_MASK access = 0;
  std::string service;  // canonical key name
};

struct SC_LOCK__ {
  DWORD pid = 0;
};

namespace {

std::mutex g_mutex;
std::set<SC_HANDLE> g_handles;
std::set<SC_LOCK> g_locks;

// A walk's pages come from the list its first page saw, kept with the manager handle until the
// last page is read or the handle closes: loading every service's configuration again for each
// page would cost the whole database once per page, and a service added between pages cannot
// shift entries into or out of the walk.
struct EnumWalk {
  DWORD serviceType = 0;
  DWORD serviceState = 0;
  std::optional<std::string> group;
  std::vector<ENUM_SERVICE_STATUS_PROCESS> matching;
};
std::map<SC_HANDLE, EnumWalk> g_walks;  // guarded by g_mutex


template <typename T>
T* FailNull(DWORD error) {
  SetLastError(error);
  return nullptr;
}

SC_HANDLE NewHandle(bool manager, ACCESS_MASK access, std::string service) {
  auto* h = new SC_HANDLE__{manager, access, std::move(service)};
  std::lock_guard lock(g_mutex);
  g_handles.insert(h);
  return h;
}

// A copy of the handle's object, or nullopt (ERROR_INVALID_HANDLE set) when it is not one of the kind.
std::optional<SC_HANDLE__> Get(SC_HANDLE h, bool manager) {
  std::lock_guard lock(g_mutex);
  if (!h || !g_handles.count(h) || h->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  return *h;
}

bool HandlesOpenFor(const std::string& service) {
  std::lock_guard lock(g_mutex);
  return std::any_of(g_handles.begin(), g_handles.end(),
                     [&](SC_HANDLE h) { return !h->manager && NamesEqual(h->service, service); });
}

std::vector<std::string> Dependents(const std::vector<ServiceConfig>& all, const ServiceConfig& of) {
  std::vector<std::string> out;
  for (const ServiceConfig& c : all) {
    bool needs = std::any_of(c.dependOnService.begin(), c.dependOnService.end(),
                             [&](const std::string& d) { return NamesEqual(d, of.name); }) ||
                 (!of.group.empty() && std::any_of(c.dependOnGroup.begin(), c.dependOnGroup.end(),
                                                   [&](const std::string& g) { return NamesEqual(g, of.group); }));
    if (needs) out.push_back(c.name);
  }
  return out;
}

// Dependents in stop order: those that depend on a dependent come before it.
std::vector<std::string> DependentsInStopOrder(const std::vector<ServiceConfig>& all, const ServiceConfig& of) {
  std::map<std::string, const ServiceConfig*, NameLess> byName;
  for (const ServiceConfig& c : all) byName[c.name] = &c;
  std::vector<std::string> order;
  std::set<std::string, NameLess> seen{of.name};
  std::function<void(const ServiceConfig&)> visit = [&](const ServiceConfig& c) {
    for (const std::string& d : Dependents(all, c)) {
      if (!seen.insert(d).second) continue;
      visit(*byName[d]);
      order.push_back(d);
    }
  };
  visit(of);
  return order;
}

bool IsXp() { return machine::GetWindowsVersion() == machine::WindowsVersion::XP; }

bool IsLocalMachine(std::string_view machineName) {
  while (!machineName.empty() && machineName.front() == '\\') machineName.remove_prefix(1);
  return machineName.empty() || machineName == "." || NamesEqual(machineName, "localhost") ||
         NamesEqual(machineName, machine::ComputerName());
}

DWORD Utf16Bytes(std::string_view s) { return DWORD((Utf8ToUtf16(s).size() + 1) * 2); }

// Sizes of Windows' own (64-bit, UTF-16) records.
constexpr DWORD kEnumStatusSize = 48;
constexpr DWORD kEnumStatusProcessSize = 56;
constexpr DWORD kQueryConfigSize = 64;
constexpr DWORD kLockStatusSize = 24;

std::vector<std::string> DependencyList(const ServiceConfig& c) {
  std::vector<std::string> out = c.dependOnService;
  for (const std::string& g : c.dependOnGroup) out.push_back(std::string(1, SC_GROUP_IDENTIFIER) + g);
  return out;
}

void SplitDependencies(const std::vector<std::string>& list, ServiceConfig* c) {
  c->dependOnService.clear();
  c->dependOnGroup.clear();
  for (const std::string& d : list) {
    if (d.empty()) continue;
    if (d[0] == SC_GROUP_IDENTIFIER) c->dependOnGroup.push_back(d.substr(1));
    else c->dependOnService.push_back(d);
  }
}

DWORD CheckAccount(ServiceConfig* c, std::string_view account) {
  if (account.empty()) return ERROR_SUCCESS;
  static const std::pair<const char*, const char*> known[] = {
      {"LocalSystem", "LocalSystem"},
      {".\\LocalSystem", "LocalSystem"},
      {"NT AUTHORITY\\LocalService", "NT AUTHORITY\\LocalService"},
      {"NT AUTHORITY\\NetworkService", "NT AUTHORITY\\NetworkService"},
      {"NT AUTHORITY\\SYSTEM", "LocalSystem"},
  };
  for (auto [name, stored] : known)
    if (NamesEqual(account, name)) {
      c->objectName = stored;
      return ERROR_SUCCESS;
    }
  // Other accounts would need a password check this machine cannot make.
  return ERROR_INVALID_SERVICE_ACCOUNT;
}

std::vector<ServiceConfig> OthersThan(const std::vector<ServiceConfig>& all, const std::string& name) {
  std::vector<ServiceConfig> out;
  for (const ServiceConfig& c : all)
    if (!NamesEqual(c.name, name)) out.push_back(c);
  return out;
}

// Loads the configuration of a service handle's service; fails with the error set.
std::optional<ServiceConfig> LoadFor(const SC_HANDLE__& h) {
  ServiceConfig c;
  if (DWORD rc = svcdb::LoadService(h.service, &c); rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return std::nullopt;
  }
  return c;
}

std::optional<ServiceConfig> ServiceWithAccess(SC_HANDLE service, ACCESS_MASK needed) {
  auto h = Get(service, false);
  if (!h) return std::nullopt;
  if ((h->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return LoadFor(*h);
}

std::optional<SC_HANDLE__> ManagerWithAccess(SC_HANDLE manager, ACCESS_MASK needed) {
  auto h = Get(manager, true);
  if (!h) return std::nullopt;
  if ((h->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return h;
}

// Changes a service's configuration: the rules, then only the values that differ.
BOOL WriteConfig(const ServiceConfig& before, const ServiceConfig& after) {
  if (DWORD rc = svcdb::ValidateServiceConfig(after, OthersThan(svcdb::LoadAllServices(), after.name));
      rc != ERROR_SUCCESS)
    return FailWith(rc);
  // The machine's start state is fixed before its configuration changes.
  if (!svcstate::Read().booted) svcstate::Update([](Snapshot&) { return DWORD(ERROR_SUCCESS); }, svcrt::Boot);
  if (DWORD rc = svcdb::SaveService(after, &before); rc != ERROR_SUCCESS) return FailWith(rc);
  return TRUE;
}

bool DatabaseLockedByOther(const Snapshot& s) {
  return s.lockPid != 0 && s.lockPid != DWORD(getpid()) && svcstate::ProcessStartTime(s.lockPid) != 0;
}

// Starts an emulated service and the emulated services it needs, all in one change of state.
DWORD StartEmulated(const ServiceConfig& target, const std::vector<ServiceConfig>& all) {
  std::map<std::string, const ServiceConfig*, NameLess> byName;
  for (const ServiceConfig& c : all) byName[c.name] = &c;
  return svcstate::Update(
      [&](Snapshot& s) -> DWORD {
        ULONGLONG now = svcstate::NowMs();
        svcrt::Normalize(s, now);
        if (IsXp() && DatabaseLockedByOther(s)) return ERROR_SERVICE_DATABASE_LOCKED;
        std::set<std::string, NameLess> visiting;
        // Returns when `c` is (or will be) running, or an error.
        std::function<DWORD(const ServiceConfig&, ULONGLONG*)> start = [&](const ServiceConfig& c,
                                                                           ULONGLONG* readyAt) -> DWORD {
          Record& r = s.records[c.name];
          if (r.state == SERVICE_RUNNING) {
            *readyAt = now;
            return ERROR_SUCCESS;
          }
          if (r.state == SERVICE_START_PENDING) {
            *readyAt = r.pendingUntil ? r.pendingUntil : now + svcrt::kEmulatedPendingMs;
            return ERROR_SUCCESS;
          }
          if (r.state != SERVICE_STOPPED) return ERROR_SERVICE_DEPENDENCY_FAIL;
          if (!visiting.insert(c.name).second) return ERROR_CIRCULAR_DEPENDENCY;
          ULONGLONG depsReady = now;
          for (const std::string& d : c.dependOnService) {
            auto it = byName.find(d);
            if (it == byName.end() || it->second->deleteFlag) return ERROR_SERVICE_DEPENDENCY_DELETED;
            const ServiceConfig& dep = *it->second;
            if (dep.start == SERVICE_DISABLED) return ERROR_SERVICE_DEPENDENCY_FAIL;
            if (svcdb::ClassifyImage(dep) != svcdb::ImageKind::Emulated) {
              // A real dependency is started before this change, and one whose image is missing
              // cannot start; here it must already run.
              auto st = s.records.find(dep.name);
              if (st == s.records.end() || st->second.state != SERVICE_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
              continue;
            }
            ULONGLONG t = 0;
            if (DWORD rc = start(dep, &t); rc != ERROR_SUCCESS)
              return rc == ERROR_CIRCULAR_DEPENDENCY ? rc : ERROR_SERVICE_DEPENDENCY_FAIL;
            depsReady = std::max(depsReady, t);
          }
          for (const std::string& g : c.dependOnGroup) {
            bool satisfied = false;
            for (const ServiceConfig& m : all) {
              if (!NamesEqual(m.group, g) || m.start == SERVICE_DISABLED ||
                  svcdb::ClassifyImage(m) != svcdb::ImageKind::Emulated)
                continue;
              ULONGLONG t = 0;
              if (start(m, &t) == ERROR_SUCCESS) {
                depsReady = std::max(depsReady, t);
                satisfied = true;
                break;
              }
            }
            if (!satisfied) return ERROR_SERVICE_DEPENDENCY_FAIL;
          }
          Record next;
          next.state = SERVICE_START_PENDING;
          next.type = c.type;
          next.since = now;
          next.pendingUntil = depsReady + svcrt::kEmulatedPendingMs;
          next.checkPoint = 1;
          next.waitHint = 2000;
          r = next;
          *readyAt = next.pendingUntil;
          return ERROR_SUCCESS;
        };
        auto it = s.records.find(target.name);
        if (it != s.records.end() && it->second.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
        ULONGLONG t = 0;
        return start(target, &t);
      },
      svcrt::Boot);
}

// Waits until a service runs (or has stopped), for real dependencies.
DWORD WaitRunning(const std::string& name) {
  for (int i = 0; i < svcrt::kServiceTimeoutMs / 20; ++i) {
    Snapshot s = svcrt::View();
    auto it = s.records.find(name);
    if (it != s.records.end()) {
      if (it->second.state == SERVICE_RUNNING) return ERROR_SUCCESS;
      if (it->second.state == SERVICE_STOPPED) return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ERROR_SERVICE_DEPENDENCY_FAIL;
}

DWORD StartByConfig(const ServiceConfig& c, const std::vector<ServiceConfig>& all, const std::vector<std::string>& args,
                    int depth);

// Real services among a service's dependencies start first, each through the manager.
DWORD StartRealDependencies(const ServiceConfig& c, const std::vector<ServiceConfig>& all, int depth) {
  if (depth > 32) return ERROR_CIRCULAR_DEPENDENCY;
  for (const std::string& d : c.dependOnService) {
    auto it = std::find_if(all.begin(), all.end(), [&](const ServiceConfig& o) { return NamesEqual(o.name, d); });
    if (it == all.end()) return ERROR_SERVICE_DEPENDENCY_DELETED;
    if (it->start == SERVICE_DISABLED) return ERROR_SERVICE_DEPENDENCY_FAIL;
    svcdb::ImageKind image = svcdb::ClassifyImage(*it);
    if (image == svcdb::ImageKind::Missing) {
      // Still running from before its image went, it serves; otherwise nothing is started for it.
      Snapshot s = svcrt::View();
      auto st = s.records.find(it->name);
      if (st == s.records.end() || st->second.state != SERVICE_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
      continue;
    }
    if (DWORD rc = StartRealDependencies(*it, all, depth + 1); rc != ERROR_SUCCESS) return rc;
    if (image != svcdb::ImageKind::Real) continue;
    DWORD rc = StartByConfig(*it, all, {}, depth + 1);
    if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
    if (WaitRunning(it->name) != ERROR_SUCCESS) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  return ERROR_SUCCESS;
}

DWORD StartByConfig(const ServiceConfig& c, const std::vector<ServiceConfig>& all, const std::vector<std::string>& args,
                    int depth) {
  if (c.deleteFlag) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (c.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  {
    Snapshot s = svcrt::View();
    auto it = s.records.find(c.name);
    if (it != s.records.end() && it->second.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  }
  // An image that is not there starts nothing, not even what the service needs.
  svcdb::ImageKind image = svcdb::ClassifyImage(c);
  if (image == svcdb::ImageKind::Missing) return ERROR_FILE_NOT_FOUND;
  if (DWORD rc = StartRealDependencies(c, all, depth); rc != ERROR_SUCCESS) return rc;
  if (image == svcdb::ImageKind::Emulated) return StartEmulated(c, all);
  // Emulated services this one needs run before its process starts.
  for (const std::string& d : c.dependOnService) {
    auto dep = std::find_if(all.begin(), all.end(), [&](const ServiceConfig& o) { return NamesEqual(o.name, d); });
    if (dep == all.end() || svcdb::ClassifyImage(*dep) != svcdb::ImageKind::Emulated) continue;
    DWORD rc = StartEmulated(*dep, all);
    if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
    if (WaitRunning(dep->name) != ERROR_SUCCESS) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  ULONGLONG pendingSince = 0;  // names this start's record
  DWORD rc = svcstate::Update(
      [&](Snapshot& s) -> DWORD {
        ULONGLONG now = svcstate::NowMs();
        svcrt::Normalize(s, now);
        if (IsXp() && DatabaseLockedByOther(s)) return ERROR_SERVICE_DATABASE_LOCKED;
        Record& r = s.records[c.name];
        if (r.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
        Record next;
        next.state = SERVICE_START_PENDING;
        next.type = c.type;
        next.since = pendingSince = now;
        next.checkPoint = 1;
        next.waitHint = DWORD(svcrt::kServiceTimeoutMs);
        r = next;
        return ERROR_SUCCESS;
      },
      svcrt::Boot);
  if (rc != ERROR_SUCCESS) return rc;
  rc = svcrt::SpawnMonitor(c.name, args);
  if (rc != ERROR_SUCCESS) {
    // The monitor records its own failures; this covers a monitor that never took the record.
    // Once the monitor has recorded its end, another start may already have made a record of
    // its own, which is not this one's to end.
    svcstate::Update(
        [&](Snapshot& s) -> DWORD {
          Record& r = s.records[c.name];
          if (r.state == SERVICE_START_PENDING && r.monitorPid == 0 && r.since == pendingSince) {
            r = Record{};
            r.type = c.type;
            r.win32ExitCode = rc;
            r.since = svcstate::NowMs();
          }
          return ERROR_SUCCESS;
        },
        svcrt::Boot);
  }
  return rc;
}

void FillEnum(const ServiceConfig& c, const SERVICE_STATUS_PROCESS& st, ENUM_SERVICE_STATUS* e) {
  e->lpServiceName = c.name;
  e->lpDisplayName = c.displayName;
  e->ServiceStatus = svcrt::ToStatus(st);
}

}  // namespace

// --- The manager ---------------------------------------------------------------------------------

SC_HANDLE OpenSCManager(std::string_view machineName, std::string_view databaseName, ACCESS_MASK desiredAccess) {
  if (!IsLocalMachine(machineName)) return FailNull<SC_HANDLE__>(RPC_S_SERVER_UNAVAILABLE);
  if (!databaseName.empty() && !NamesEqual(databaseName, "ServicesActive"))
    return FailNull<SC_HANDLE__>(NamesEqual(databaseName, "ServicesFailed") ? ERROR_ACCESS_DENIED
                                                                            : ERROR_DATABASE_DOES_NOT_EXIST);
  svcdb::EnsureServiceSetForVersion();
  auto granted = svcsec::CheckAccess(svcsec::ManagerDescriptor(), desiredAccess | SC_MANAGER_CONNECT,
                                     svcsec::ManagerMapping());
  if (!granted) return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  return NewHandle(true, *granted, {});
}

SC_HANDLE OpenService(SC_HANDLE scManager, std::string_view serviceName, ACCESS_MASK desiredAccess) {
  if (!Get(scManager, true)) return nullptr;
  if (serviceName.empty() || serviceName.size() > 256 || serviceName.find_first_of("\\/") != std::string_view::npos)
    return FailNull<SC_HANDLE__>(ERROR_INVALID_NAME);
  auto name = svcdb::CanonicalServiceName(serviceName);
  ServiceConfig c;
  if (!name || svcdb::LoadService(*name, &c) != ERROR_SUCCESS) return FailNull<SC_HANDLE__>(ERROR_SERVICE_DOES_NOT_EXIST);
  auto granted = svcsec::CheckAccess(svcsec::ServiceDescriptor(c), desiredAccess, svcsec::ServiceMapping());
  if (!granted) return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  return NewHandle(false, *granted, c.name);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::string service;
  {
    std::lock_guard lock(g_mutex);
    if (!handle || !g_handles.erase(handle)) return FailWith(ERROR_INVALID_HANDLE);
    g_walks.erase(handle);
    service = handle->service;
    delete handle;
  }
  if (!service.empty() && !HandlesOpenFor(service)) svcrt::RemoveIfMarked(service);
  return TRUE;
}

SC_HANDLE CreateService(SC_HANDLE scManager, std::string_view serviceName, std::string_view displayName,
                        ACCESS_MASK desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                        std::string_view binaryPathName, std::string_view loadOrderGroup, DWORD* tagId,
                        const std::vector<std::string>& dependencies, std::string_view serviceStartName,
                        std::string_view /*password: checked by no account this machine runs*/) {
  auto m = ManagerWithAccess(scManager, SC_MANAGER_CREATE_SERVICE);
  if (!m) return nullptr;
  ServiceConfig c;
  c.name = std::string(serviceName);
  c.displayName = displayName.empty() ? c.name : std::string(displayName);
  c.type = serviceType;
  c.start = startType;
  c.errorControl = errorControl;
  c.imagePath = std::string(binaryPathName);
  c.group = std::string(loadOrderGroup);
  SplitDependencies(dependencies, &c);
  if (!(serviceType & SERVICE_DRIVER)) {
    c.objectName = "LocalSystem";
    if (DWORD rc = CheckAccount(&c, serviceStartName); rc != ERROR_SUCCESS) return FailNull<SC_HANDLE__>(rc);
  }
  std::vector<ServiceConfig> all = svcdb::LoadAllServices();
  for (const ServiceConfig& o : all)
    if (NamesEqual(o.name, c.name))
      return FailNull<SC_HANDLE__>(o.deleteFlag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
  if (tagId) {
    if (c.group.empty() || !(serviceType & SERVICE_DRIVER)) return FailNull<SC_HANDLE__>(ERROR_INVALID_PARAMETER);
    DWORD tag = 1;
    for (const ServiceConfig& o : all)
      if (NamesEqual(o.group, c.group) && o.tag) tag = std::max(tag, *o.tag + 1);
    c.tag = tag;
  }
  if (DWORD rc = svcdb::ValidateServiceConfig(c, all); rc != ERROR_SUCCESS) return FailNull<SC_HANDLE__>(rc);
  // Its state first (fixing the machine's start state before the database changes), then its key.
  svcstate::Update(
      [&](Snapshot& s) -> DWORD {
        Record r;
        r.type = c.type;
        r.win32ExitCode = ERROR_SERVICE_NEVER_STARTED;
        r.since = svcstate::NowMs();
        s.records[c.name] = r;
        return ERROR_SUCCESS;
      },
      svcrt::Boot);
  if (DWORD rc = svcdb::SaveService(c, nullptr); rc != ERROR_SUCCESS) return FailNull<SC_HANDLE__>(rc);
  if (tagId) *tagId = *c.tag;
  auto granted = svcsec::CheckAccess(svcsec::ServiceDescriptor(c), desiredAccess, svcsec::ServiceMapping());
  if (!granted) return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  return NewHandle(false, *granted, c.name);
}

BOOL DeleteService(SC_HANDLE service) {
  auto c = ServiceWithAccess(service, DELETE);
  if (!c) return FALSE;
  if (c->deleteFlag) return FailWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  ServiceConfig marked = *c;
  marked.deleteFlag = true;
  if (DWORD rc = svcdb::SaveService(marked, &*c); rc != ERROR_SUCCESS) return FailWith(rc);
  return TRUE;
}

BOOL QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config, DWORD cbBufSize, DWORD* pcbBytesNeeded) {
  auto c = ServiceWithAccess(service, SERVICE_QUERY_CONFIG);
  if (!c) return FALSE;
  QUERY_SERVICE_CONFIG q;
  q.dwServiceType = c->type;
  q.dwStartType = c->start;
  q.dwErrorControl = c->errorControl;
  q.lpBinaryPathName = c->imagePath;
  q.lpLoadOrderGroup = c->group;
  q.dwTagId = c->tag.value_or(0);
  q.lpDependencies = DependencyList(*c);
  q.lpServiceStartName = c->objectName;
  q.lpDisplayName = c->displayName;
  DWORD need = kQueryConfigSize + Utf16Bytes(q.lpBinaryPathName) + Utf16Bytes(q.lpLoadOrderGroup) +
               Utf16Bytes(q.lpServiceStartName) + Utf16Bytes(q.lpDisplayName) + 2;
  for (const std::string& d : q.lpDependencies) need += Utf16Bytes(d);
  if (pcbBytesNeeded) *pcbBytesNeeded = need;
  if (!config || cbBufSize < need) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  *config = std::move(q);
  return TRUE;
}

BOOL ChangeServiceConfig(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const std::optional<std::string>& binaryPathName,
                         const std::optional<std::string>& loadOrderGroup, DWORD* tagId,
                         const std::optional<std::vector<std::string>>& dependencies,
                         const std::optional<std::string>& serviceStartName,
                         const std::optional<std::string>& /*password*/,
                         const std::optional<std::string>& displayName) {
  auto c = ServiceWithAccess(service, SERVICE_CHANGE_CONFIG);
  if (!c) return FALSE;
  if (c->deleteFlag) return FailWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  ServiceConfig next = *c;
  if (serviceType != SERVICE_NO_CHANGE) next.type = serviceType;
  if (startType != SERVICE_NO_CHANGE) next.start = startType;
  if (errorControl != SERVICE_NO_CHANGE) next.errorControl = errorControl;
  if (binaryPathName) next.imagePath = *binaryPathName;
  if (loadOrderGroup) next.group = *loadOrderGroup;
  if (dependencies) SplitDependencies(*dependencies, &next);
  if (serviceStartName)
    if (DWORD rc = CheckAccount(&next, *serviceStartName); rc != ERROR_SUCCESS) return FailWith(rc);
  if (displayName && !displayName->empty()) next.displayName = *displayName;
  if (tagId) {
    if (next.group.empty() || !(next.type & SERVICE_DRIVER)) return FailWith(ERROR_INVALID_PARAMETER);
    if (!next.tag || !NamesEqual(next.group, c->group)) {
      DWORD tag = 1;
      for (const ServiceConfig& o : svcdb::LoadAllServices())
        if (!NamesEqual(o.name, next.name) && NamesEqual(o.group, next.group) && o.tag) tag = std::max(tag, *o.tag + 1);
      next.tag = tag;
    }
  }
  if (!WriteConfig(*c, next)) return FALSE;
  if (tagId) *tagId = *next.tag;
  return TRUE;
}

BOOL QueryServiceConfig2(SC_HANDLE service, SERVICE_DESCRIPTION* info) {
  auto c = ServiceWithAccess(service, SERVICE_QUERY_CONFIG);
  if (!c) return FALSE;
  if (!info) return FailWith(ERROR_INVALID_PARAMETER);
  info->lpDescription = c->description;
  return TRUE;
}

BOOL QueryServiceConfig2(SC_HANDLE service, SERVICE_FAILURE_ACTIONS* info) {
  auto c = ServiceWithAccess(service, SERVICE_QUERY_CONFIG);
  if (!c) return FALSE;
  if (!info) return FailWith(ERROR_INVALID_PARAMETER);
  SERVICE_FAILURE_ACTIONS fa;
  fa.dwResetPeriod = c->failureActions ? c->failureActions->resetPeriod : 0;
  fa.lpRebootMsg = c->rebootMessage;
  fa.lpCommand = c->failureCommand;
  fa.lpsaActions = c->failureActions ? c->failureActions->actions : std::vector<SC_ACTION>{};
  *info = std::move(fa);
  return TRUE;
}

BOOL QueryServiceConfig2(SC_HANDLE service, SERVICE_DELAYED_AUTO_START_INFO* info) {
  auto c = ServiceWithAccess(service, SERVICE_QUERY_CONFIG);
  if (!c) return FALSE;
  if (IsXp()) return FailWith(ERROR_INVALID_LEVEL);
  if (!info) return FailWith(ERROR_INVALID_PARAMETER);
  info->fDelayedAutostart = c->delayedAutostart ? TRUE : FALSE;
  return TRUE;
}

BOOL ChangeServiceConfig2(SC_HANDLE service, const SERVICE_DESCRIPTION& info) {
  auto c = ServiceWithAccess(service, SERVICE_CHANGE_CONFIG);
  if (!c) return FALSE;
  if (c->deleteFlag) return FailWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (!info.lpDescription) return TRUE;
  ServiceConfig next = *c;
  if (info.lpDescription->empty()) next.description.reset();
  else next.description = info.lpDescription;
  return WriteConfig(*c, next);
}

BOOL ChangeServiceConfig2(SC_HANDLE service, const SERVICE_FAILURE_ACTIONS& info) {
  auto h = Get(service, false);
  if (!h) return FALSE;
  auto c = ServiceWithAccess(service, SERVICE_CHANGE_CONFIG);
  if (!c) return FALSE;
  if (c->deleteFlag) return FailWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  ServiceConfig next = *c;
  if (info.lpsaActions) {
    for (const SC_ACTION& a : *info.lpsaActions) {
      if (a.Type > SC_ACTION_RUN_COMMAND) return FailWith(ERROR_INVALID_PARAMETER);
      if (a.Type == SC_ACTION_RESTART && !(h->access & SERVICE_START)) return FailWith(ERROR_ACCESS_DENIED);
    }
    if (info.lpsaActions->empty()) {
      next.failureActions.reset();
    } else {
      svcdb::FailureActions fa;
      fa.resetPeriod = info.dwResetPeriod == SERVICE_NO_CHANGE && c->failureActions ? c->failureActions->resetPeriod
                                                                                    : info.dwResetPeriod;
      fa.actions = *info.lpsaActions;
      next.failureActions = fa;
    }
  }
  if (info.lpCommand) {
    // The command runs under the service's account: only an administrator may name one.
    if (!info.lpCommand->empty() && !IsUserAnAdmin()) return FailWith(ERROR_ACCESS_DENIED);
    if (info.lpCommand->empty()) next.failureCommand.reset();
    else next.failureCommand = info.lpCommand;
  }
  if (info.lpRebootMsg) {
    if (info.lpRebootMsg->empty()) next.rebootMessage.reset();
    else next.rebootMessage = info.lpRebootMsg;
  }
  return WriteConfig(*c, next);
}

BOOL ChangeServiceConfig2(SC_HANDLE service, const SERVICE_DELAYED_AUTO_START_INFO& info) {
  auto c = ServiceWithAccess(service, SERVICE_CHANGE_CONFIG);
  if (!c) return FALSE;
  if (IsXp()) return FailWith(ERROR_INVALID_LEVEL);
  if (c->deleteFlag) return FailWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (c->type & SERVICE_DRIVER) return FailWith(ERROR_INVALID_PARAMETER);
  ServiceConfig next = *c;
  next.delayedAutostart = info.fDelayedAutostart != FALSE;
  return WriteConfig(*c, next);
}

BOOL StartService(SC_HANDLE service, const std::vector<std::string>& args) {
  auto c = ServiceWithAccess(service, SERVICE_START);
  if (!c) return FALSE;
  if (DWORD rc = StartByConfig(*c, svcdb::LoadAllServices(), args, 0); rc != ERROR_SUCCESS) return FailWith(rc);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, SERVICE_STATUS_PROCESS* status) {
  auto h = Get(service, false);
  if (!h) return FALSE;
  if (infoLevel != SC_STATUS_PROCESS_INFO) return FailWith(ERROR_INVALID_LEVEL);
  if (!(h->access & SERVICE_QUERY_STATUS)) return FailWith(ERROR_ACCESS_DENIED);
  if (!status) return FailWith(ERROR_INVALID_PARAMETER);
  Snapshot s = svcrt::View();
  auto it = s.records.find(h->service);
  *status = svcrt::StatusOf(it == s.records.end() ? nullptr : &it->second);
  if (it == s.records.end()) {
    ServiceConfig c;
    if (svcdb::LoadService(h->service, &c) == ERROR_SUCCESS) status->dwServiceType = c.type;
  }
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  SERVICE_STATUS_PROCESS p;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, &p)) return FALSE;
  *status = svcrt::ToStatus(p);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  auto h = Get(service, false);
  if (!h) return FALSE;
  DWORD error = ERROR_SUCCESS;
  ACCESS_MASK right = svcrt::RightForControl(control, &error);
  if (error != ERROR_SUCCESS) return FailWith(error);
  if ((h->access & right) != right) return FailWith(ERROR_ACCESS_DENIED);
  auto c = LoadFor(*h);
  if (!c) return FALSE;
  std::vector<ServiceConfig> all = svcdb::LoadAllServices();
  Snapshot s = svcrt::View();
  auto it = s.records.find(c->name);
  SERVICE_STATUS_PROCESS now = svcrt::StatusOf(it == s.records.end() ? nullptr : &it->second);
  auto failWith = [&](DWORD e) {
    if (status) *status = svcrt::ToStatus(now);
    return FailWith(e);
  };
  if (now.dwCurrentState == SERVICE_STOPPED) return failWith(ERROR_SERVICE_NOT_ACTIVE);
  if (control != SERVICE_CONTROL_INTERROGATE && now.dwCurrentState != SERVICE_RUNNING &&
      now.dwCurrentState != SERVICE_PAUSED)
    return failWith(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  if (control == SERVICE_CONTROL_STOP) {
    if (!(now.dwControlsAccepted & SERVICE_ACCEPT_STOP)) return failWith(ERROR_INVALID_SERVICE_CONTROL);
    for (const std::string& d : Dependents(all, *c)) {
      auto dep = s.records.find(d);
      if (dep != s.records.end() && dep->second.state != SERVICE_STOPPED) return failWith(ERROR_DEPENDENT_SERVICES_RUNNING);
    }
  } else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
    if (!(now.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) return failWith(ERROR_INVALID_SERVICE_CONTROL);
  } else if (control == SERVICE_CONTROL_PARAMCHANGE) {
    if (!(now.dwControlsAccepted & SERVICE_ACCEPT_PARAMCHANGE)) return failWith(ERROR_INVALID_SERVICE_CONTROL);
  } else if (control >= SERVICE_CONTROL_NETBINDADD && control <= SERVICE_CONTROL_NETBINDDISABLE) {
    if (!(now.dwControlsAccepted & SERVICE_ACCEPT_NETBINDCHANGE)) return failWith(ERROR_INVALID_SERVICE_CONTROL);
  }
  if (svcrt::IsReal(it->second)) {
    SERVICE_STATUS_PROCESS after = now;
    DWORD rc = svcrt::SendControl(it->second, control, 0, {}, &after);
    if (status) *status = svcrt::ToStatus(after);
    return rc == ERROR_SUCCESS ? TRUE : FailWith(rc);
  }
  if (control == SERVICE_CONTROL_INTERROGATE) {
    if (status) *status = svcrt::ToStatus(now);
    return TRUE;
  }
  if (control != SERVICE_CONTROL_STOP) return failWith(ERROR_INVALID_SERVICE_CONTROL);
  SERVICE_STATUS_PROCESS after = now;
  const std::optional<ULONGLONG> stopMs = svcrt::EmulatedStopMs(c->name);
  DWORD rc = svcstate::Update(
      [&](Snapshot& st) -> DWORD {
        ULONGLONG t = svcstate::NowMs();
        svcrt::Normalize(st, t);
        Record& r = st.records[c->name];
        if (r.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
        if (r.state != SERVICE_RUNNING && r.state != SERVICE_PAUSED) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        for (const std::string& d : Dependents(all, *c)) {
          auto dep = st.records.find(d);
          if (dep != st.records.end() && dep->second.state != SERVICE_STOPPED) return ERROR_DEPENDENT_SERVICES_RUNNING;
        }
        r.state = SERVICE_STOP_PENDING;
        r.controlsAccepted = 0;
        r.checkPoint = 1;
        r.waitHint = 2000;
        r.since = t;
        // One that never stops stays pending until the machine starts again.
        r.pendingUntil = stopMs ? t + *stopMs : std::numeric_limits<ULONGLONG>::max();
        after = svcrt::StatusOf(&r);
        return ERROR_SUCCESS;
      },
      svcrt::Boot);
  if (rc != ERROR_SUCCESS) return failWith(rc);
  if (status) *status = svcrt::ToStatus(after);
  return TRUE;
}

namespace {


// The services of a type, state and group, in the database's order; false with the error set.
bool MatchingServices(DWORD serviceType, DWORD serviceState, const std::optional<std::string>& groupName,
                      std::vector<ENUM_SERVICE_STATUS_PROCESS>* matching) {
  std::vector<ServiceConfig> all = svcdb::LoadAllServices();
  if (groupName && !groupName->empty() &&
      std::none_of(all.begin(), all.end(), [&](const ServiceConfig& c) { return NamesEqual(c.group, *groupName); })) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
  }
  Snapshot s = svcrt::View();
  for (const ServiceConfig& c : all) {
    if (!(c.type & serviceType)) continue;
    if (groupName && !NamesEqual(c.group, *groupName)) continue;
    auto it = s.records.find(c.name);
    SERVICE_STATUS_PROCESS st = svcrt::StatusOf(it == s.records.end() ? nullptr : &it->second);
    if (it == s.records.end()) st.dwServiceType = c.type;
    bool active = st.dwCurrentState != SERVICE_STOPPED;
    if (!((active && (serviceState & SERVICE_ACTIVE)) || (!active && (serviceState & SERVICE_INACTIVE)))) continue;
    matching->push_back(ENUM_SERVICE_STATUS_PROCESS{c.name, c.displayName, st});
  }
  return true;
}

// The list a page of a walk is cut from: the walk's own when `resume` continues one with the
// same question, else a new one.
bool WalkList(SC_HANDLE scManager, DWORD serviceType, DWORD serviceState, const std::optional<std::string>& groupName,
              DWORD resume, std::vector<ENUM_SERVICE_STATUS_PROCESS>* matching) {
  if (resume != 0) {
    std::lock_guard lock(g_mutex);
    auto it = g_walks.find(scManager);
    if (it != g_walks.end() && it->second.serviceType == serviceType && it->second.serviceState == serviceState &&
        it->second.group == groupName) {
      *matching = it->second.matching;
      return true;
    }
  }
  return MatchingServices(serviceType, serviceState, groupName, matching);
}

// Keeps the walk for its next page, or forgets it once its last page is read.
void KeepWalk(SC_HANDLE scManager, DWORD serviceType, DWORD serviceState, const std::optional<std::string>& groupName,
              bool more, std::vector<ENUM_SERVICE_STATUS_PROCESS>&& matching) {
  std::lock_guard lock(g_mutex);
  if (!more || !g_handles.count(scManager)) {
    g_walks.erase(scManager);
    return;
  }
  g_walks[scManager] = EnumWalk{serviceType, serviceState, groupName, std::move(matching)};
}

// One page of a walk: the entries from `resumeHandle` on that fit `cbBufSize` bytes at `size`
// each, ERROR_MORE_DATA with the bytes the rest need when some do not.
template <class Entry, class Size, class Convert>
BOOL EnumPage(SC_HANDLE scManager, DWORD serviceType, DWORD serviceState, const std::optional<std::string>& groupName,
              DWORD cbBufSize, std::vector<Entry>* services, DWORD* pcbBytesNeeded, DWORD* servicesReturned,
              DWORD* resumeHandle, Size size, Convert convert) {
  const DWORD start = resumeHandle ? *resumeHandle : 0;
  std::vector<ENUM_SERVICE_STATUS_PROCESS> matching;
  if (!WalkList(scManager, serviceType, serviceState, groupName, resumeHandle ? start : 0, &matching)) return FALSE;
  std::vector<Entry> out;
  DWORD used = 0;
  std::size_t i = start;
  for (; i < matching.size(); ++i) {
    if (used + size(matching[i]) > cbBufSize) break;
    used += size(matching[i]);
    out.push_back(convert(matching[i]));
  }
  *servicesReturned = DWORD(out.size());
  if (services) *services = std::move(out);
  const bool more = i < matching.size();
  DWORD need = 0;
  for (std::size_t k = i; k < matching.size(); ++k) need += size(matching[k]);
  if (resumeHandle) KeepWalk(scManager, serviceType, serviceState, groupName, more, std::move(matching));
  if (more) {
    *pcbBytesNeeded = need;
    if (resumeHandle) *resumeHandle = DWORD(i);
    return FailWith(ERROR_MORE_DATA);
  }
  *pcbBytesNeeded = 0;
  if (resumeHandle) *resumeHandle = 0;
  return TRUE;
}

}  // namespace

BOOL EnumServicesStatusEx(SC_HANDLE scManager, DWORD infoLevel, DWORD serviceType, DWORD serviceState,
                          DWORD cbBufSize, std::vector<ENUM_SERVICE_STATUS_PROCESS>* services, DWORD* pcbBytesNeeded,
                          DWORD* servicesReturned, DWORD* resumeHandle, const std::optional<std::string>& groupName) {
  auto m = Get(scManager, true);
  if (!m) return FALSE;
  if (infoLevel != SC_ENUM_PROCESS_INFO) return FailWith(ERROR_INVALID_LEVEL);
  if (!(m->access & SC_MANAGER_ENUMERATE_SERVICE)) return FailWith(ERROR_ACCESS_DENIED);
  if (!serviceType || (serviceType & ~SERVICE_TYPE_ALL) || !(serviceType & (SERVICE_DRIVER | SERVICE_WIN32)) ||
      !serviceState || (serviceState & ~SERVICE_STATE_ALL) || !pcbBytesNeeded || !servicesReturned)
    return FailWith(ERROR_INVALID_PARAMETER);
  return EnumPage(
      scManager, serviceType, serviceState, groupName, cbBufSize, services, pcbBytesNeeded, servicesReturned,
      resumeHandle,
      [](const ENUM_SERVICE_STATUS_PROCESS& e) {
        return kEnumStatusProcessSize + Utf16Bytes(e.lpServiceName) + Utf16Bytes(e.lpDisplayName);
      },
      [](const ENUM_SERVICE_STATUS_PROCESS& e) { return e; });
}

BOOL EnumServicesStatus(SC_HANDLE scManager, DWORD serviceType, DWORD serviceState, DWORD cbBufSize,
                        std::vector<ENUM_SERVICE_STATUS>* services, DWORD* pcbBytesNeeded, DWORD* servicesReturned,
                        DWORD* resumeHandle) {
  // The same walk, with the smaller records of the first level.
  auto m = Get(scManager, true);
  if (!m) return FALSE;
  if (!pcbBytesNeeded || !servicesReturned) return FailWith(ERROR_INVALID_PARAMETER);
  if (!(m->access & SC_MANAGER_ENUMERATE_SERVICE)) return FailWith(ERROR_ACCESS_DENIED);
  if (!serviceType || (serviceType & ~SERVICE_TYPE_ALL) || !(serviceType & (SERVICE_DRIVER | SERVICE_WIN32)) ||
      !serviceState || (serviceState & ~SERVICE_STATE_ALL))
    return FailWith(ERROR_INVALID_PARAMETER);
  return EnumPage(
      scManager, serviceType, serviceState, std::nullopt, cbBufSize, services, pcbBytesNeeded, servicesReturned,
      resumeHandle,
      [](const ENUM_SERVICE_STATUS_PROCESS& e) {
        return kEnumStatusSize + Utf16Bytes(e.lpServiceName) + Utf16Bytes(e.lpDisplayName);
      },
      [](const ENUM_SERVICE_STATUS_PROCESS& e) {
        return ENUM_SERVICE_STATUS{e.lpServiceName, e.lpDisplayName, svcrt::ToStatus(e.ServiceStatusProcess)};
      });
}

BOOL EnumDependentServices(SC_HANDLE service, DWORD serviceState, DWORD cbBufSize,
                           std::vector<ENUM_SERVICE_STATUS>* services, DWORD* pcbBytesNeeded,
                           DWORD* servicesReturned) {
  auto c = ServiceWithAccess(service, SERVICE_ENUMERATE_DEPENDENTS);
  if (!c) return FALSE;
  if (!serviceState || (serviceState & ~SERVICE_STATE_ALL) || !pcbBytesNeeded || !servicesReturned)
    return FailWith(ERROR_INVALID_PARAMETER);
  std::vector<ServiceConfig> all = svcdb::LoadAllServices();
  Snapshot s = svcrt::View();
  std::vector<ENUM_SERVICE_STATUS> matching;
  for (const std::string& name : DependentsInStopOrder(all, *c)) {
    auto cfg = std::find_if(all.begin(), all.end(), [&](const ServiceConfig& o) { return o.name == name; });
    auto it = s.records.find(name);
    SERVICE_STATUS_PROCESS st = svcrt::StatusOf(it == s.records.end() ? nullptr : &it->second);
    if (it == s.records.end()) st.dwServiceType = cfg->type;
    bool active = st.dwCurrentState != SERVICE_STOPPED;
    if (!((active && (serviceState & SERVICE_ACTIVE)) || (!active && (serviceState & SERVICE_INACTIVE)))) continue;
    ENUM_SERVICE_STATUS e;
    FillEnum(*cfg, st, &e);
    matching.push_back(std::move(e));
  }
  DWORD need = 0;
  for (const ENUM_SERVICE_STATUS& e : matching)
    need += kEnumStatusSize + Utf16Bytes(e.lpServiceName) + Utf16Bytes(e.lpDisplayName);
  if (need > cbBufSize) {
    *pcbBytesNeeded = need;
    *servicesReturned = 0;
    if (services) services->clear();
    return FailWith(ERROR_MORE_DATA);
  }
  *pcbBytesNeeded = 0;
  *servicesReturned = DWORD(matching.size());
  if (services) *services = std::move(matching);
  return TRUE;
}

BOOL GetServiceDisplayName(SC_HANDLE scManager, std::string_view serviceName, std::string* displayName,
                           DWORD* cchBuffer) {
  if (!Get(scManager, true)) return FALSE;
  if (!cchBuffer) return FailWith(ERROR_INVALID_PARAMETER);
  auto name = svcdb::CanonicalServiceName(serviceName);
  ServiceConfig c;
  if (!name || svcdb::LoadService(*name, &c) != ERROR_SUCCESS) {
    *cchBuffer = 1;
    return FailWith(ERROR_SERVICE_DOES_NOT_EXIST);
  }
  DWORD chars = DWORD(Utf8ToUtf16(c.displayName).size());
  if (!displayName || *cchBuffer <= chars) {
    *cchBuffer = chars;
    return FailWith(ERROR_INSUFFICIENT_BUFFER);
  }
  *displayName = c.displayName;
  *cchBuffer = chars;
  return TRUE;
}

BOOL GetServiceKeyName(SC_HANDLE scManager, std::string_view displayName, std::string* serviceName,
                       DWORD* cchBuffer) {
  if (!Get(scManager, true)) return FALSE;
  if (!cchBuffer) return FailWith(ERROR_INVALID_PARAMETER);
  for (const ServiceConfig& c : svcdb::LoadAllServices()) {
    if (!NamesEqual(c.displayName, displayName)) continue;
    DWORD chars = DWORD(Utf8ToUtf16(c.name).size());
    if (!serviceName || *cchBuffer <= chars) {
      *cchBuffer = chars;
      return FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    *serviceName = c.name;
    *cchBuffer = chars;
    return TRUE;
  }
  *cchBuffer = 1;
  return FailWith(ERROR_SERVICE_DOES_NOT_EXIST);
}

SC_LOCK LockServiceDatabase(SC_HANDLE scManager) {
  auto m = ManagerWithAccess(scManager, SC_MANAGER_LOCK);
  if (!m) return nullptr;
  std::string owner = svcsec::CallerAccountName();
  DWORD rc = svcstate::Update(
      [&](Snapshot& s) -> DWORD {
        if (s.lockPid != 0 && svcstate::ProcessStartTime(s.lockPid) != 0) return ERROR_SERVICE_DATABASE_LOCKED;
        s.lockPid = DWORD(getpid());
        s.lockSince = svcstate::NowMs();
        s.lockOwner = owner;
        return ERROR_SUCCESS;
      },
      svcrt::Boot);
  if (rc != ERROR_SUCCESS) return FailNull<SC_LOCK__>(rc);
  auto* lock = new SC_LOCK__{DWORD(getpid())};
  std::lock_guard guard(g_mutex);
  g_locks.insert(lock);
  return lock;
}

BOOL UnlockServiceDatabase(SC_LOCK lock) {
  {
    std::lock_guard guard(g_mutex);
    if (!lock || !g_locks.erase(lock)) return FailWith(ERROR_INVALID_SERVICE_LOCK);
    delete lock;
  }
  DWORD rc = svcstate::Update(
      [](Snapshot& s) -> DWORD {
        if (s.lockPid != DWORD(getpid())) return ERROR_INVALID_SERVICE_LOCK;
        s.lockPid = 0;
        s.lockSince = 0;
        s.lockOwner.clear();
        return ERROR_SUCCESS;
      },
      svcrt::Boot);
  return rc == ERROR_SUCCESS ? TRUE : FailWith(rc);
}

BOOL QueryServiceLockStatus(SC_HANDLE scManager, QUERY_SERVICE_LOCK_STATUS* status, DWORD cbBufSize,
                            DWORD* pcbBytesNeeded) {
  auto m = ManagerWithAccess(scManager, SC_MANAGER_QUERY_LOCK_STATUS);
  if (!m) return FALSE;
  Snapshot s = svcstate::Read();
  QUERY_SERVICE_LOCK_STATUS q;
  if (s.lockPid != 0 && svcstate::ProcessStartTime(s.lockPid) != 0) {
    q.fIsLocked = 1;
    q.lpLockOwner = s.lockOwner;
    q.dwLockDuration = DWORD((svcstate::NowMs() - std::min(s.lockSince, svcstate::NowMs())) / 1000);
  }
  DWORD need = kLockStatusSize + Utf16Bytes(q.lpLockOwner);
  if (pcbBytesNeeded) *pcbBytesNeeded = need;
  if (!status || cbBufSize < need) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  *status = std::move(q);
  return TRUE;
}

BOOL NotifyBootConfigStatus(BOOL bootAcceptable) {
  if (!IsUserAnAdmin()) return FailWith(ERROR_ACCESS_DENIED);
  DWORD rc = svcstate::Update(
      [&](Snapshot& s) -> DWORD {
        if (!bootAcceptable) return ERROR_SUCCESS;
        if (s.bootAccepted) return ERROR_BOOT_ALREADY_ACCEPTED;
        s.bootAccepted = true;
        return ERROR_SUCCESS;
      },
      svcrt::Boot);
  return rc == ERROR_SUCCESS ? TRUE : FailWith(rc);
}

BOOL QueryServiceObjectSecurity(SC_HANDLE service, DWORD securityInformation, std::vector<BYTE>* descriptor) {
  auto h = Get(service, false);
  if (!h) return FALSE;
  ACCESS_MASK needed = 0;
  if (securityInformation & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
    needed |= READ_CONTROL;
  if (securityInformation & SACL_SECURITY_INFORMATION) needed |= ACCESS_SYSTEM_SECURITY;
  if ((h->access & needed) != needed) return FailWith(ERROR_ACCESS_DENIED);
  auto c = LoadFor(*h);
  if (!c) return FALSE;
  if (!descriptor) return FailWith(ERROR_INVALID_PARAMETER);
  SecurityDescriptor sd, out;
  if (!MakeAbsoluteSD(svcsec::ServiceDescriptor(*c), &sd)) return FALSE;
  secbytes::CopyDescriptorParts(sd, securityInformation, &out);
  return MakeSelfRelativeSD(out, descriptor) ? TRUE : FALSE;
}

BOOL SetServiceObjectSecurity(SC_HANDLE service, DWORD securityInformation, const std::vector<BYTE>& descriptor) {
  auto h = Get(service, false);
  if (!h) return FALSE;
  if (!securityInformation || (securityInformation & ~DWORD(0xF))) return FailWith(ERROR_INVALID_PARAMETER);
  ACCESS_MASK needed = 0;
  if (securityInformation & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) needed |= WRITE_OWNER;
  if (securityInformation & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
  if (securityInformation & SACL_SECURITY_INFORMATION) needed |= ACCESS_SYSTEM_SECURITY;
  if ((h->access & needed) != needed) return FailWith(ERROR_ACCESS_DENIED);
  SecurityDescriptor given;
  if (!MakeAbsoluteSD(descriptor, &given)) return FailWith(ERROR_INVALID_PARAMETER);
  auto c = LoadFor(*h);
  if (!c) return FALSE;
  if (c->deleteFlag) return FailWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  SecurityDescriptor sd;
  if (!MakeAbsoluteSD(svcsec::ServiceDescriptor(*c), &sd)) return FALSE;
  secbytes::CopyDescriptorParts(given, securityInformation, &sd);
  ServiceConfig next = *c;
  if (!MakeSelfRelativeSD(sd, &next.security)) return FALSE;
  if (DWORD rc = svcdb::SaveService(next, &*c); rc != ERROR_SUCCESS) return FailWith(rc);
  return TRUE;
}

namespace {

// Services by name for GetNamedSecurityInfo and SetNamedSecurityInfo: the service is opened
// with the rights the parts need, as Windows' own by-name path does.
DWORD WithService(std::string_view name, ACCESS_MASK access, const std::function<BOOL(SC_HANDLE)>& use) {
  SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_CONNECT);
  if (!manager) return GetLastError();
  SC_HANDLE service = OpenService(manager, name, access);
  DWORD e = service ? (use(service) ? ERROR_SUCCESS : GetLastError()) : GetLastError();
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return e;
}

DWORD ServiceSecurityByName(std::string_view name, SECURITY_INFORMATION information, std::vector<BYTE>* descriptor) {
  ACCESS_MASK access = 0;
  if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION))
    access |= READ_CONTROL;
  if (information & SACL_SECURITY_INFORMATION) access |= ACCESS_SYSTEM_SECURITY;
  return WithService(name, access,
                     [&](SC_HANDLE service) { return QueryServiceObjectSecurity(service, information, descriptor); });
}

DWORD SetServiceSecurityByName(std::string_view name, SECURITY_INFORMATION information,
                               std::span<const BYTE> descriptor) {
  ACCESS_MASK access = 0;
  if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) access |= WRITE_OWNER;
  if (information & DACL_SECURITY_INFORMATION) access |= WRITE_DAC;
  if (information & SACL_SECURITY_INFORMATION) access |= ACCESS_SYSTEM_SECURITY;
  std::vector<BYTE> bytes(descriptor.begin(), descriptor.end());
  return WithService(name, access,
                     [&](SC_HANDLE service) { return SetServiceObjectSecurity(service, information, bytes); });
}

}  // namespace

ZELVO_REGISTRATION(zelvo_registration_services_security) {
  RegisterObjectSecurity(SE_SERVICE, {&ServiceSecurityByName, &SetServiceSecurityByName});
  return true;
}

}  // namespace win
