// Run-time rules of the service manager, shared by its calls and by the monitor.
#include "Platform/services/ServiceRuntime.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "Platform/core/MachineFolder.h"
#include "Platform/registry/RegistryHelpers.h"

namespace win::svcrt {

using svcdb::ServiceConfig;
using svcstate::Record;
using svcstate::Snapshot;

namespace {

// Services Windows does not let anyone stop.
bool Unstoppable(const std::string& name) {
  static const std::set<std::string, NameLess> names = {"RpcSs", "DcomLaunch", "RpcEptMapper", "SamSs",
                                                        "PlugPlay", "Power"};
  return names.count(name) != 0;
}

}  // namespace

std::optional<ULONGLONG> EmulatedStopMs(const std::string& name) {
  const auto ms = RegGetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Machine\\Services\\" + name, "StopTimeMs",
                              KEY_WOW64_64KEY);
  if (!ms) return kEmulatedPendingMs;
  if (*ms == 0xFFFFFFFFu) return std::nullopt;
  return *ms;
}

bool IsReal(const Record& r) {
  return r.monitorPid != 0 || (r.state == SERVICE_START_PENDING && r.pendingUntil == 0);
}

DWORD EmulatedAccepted(const std::string& name, DWORD type) {
  if (type & SERVICE_DRIVER) return SERVICE_ACCEPT_STOP;
  return Unstoppable(name) ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
}

void Normalize(Snapshot& s, ULONGLONG now) {
  for (auto& [name, r] : s.records) {
    if (r.state == SERVICE_STOPPED) continue;
    if (!IsReal(r)) {
      if (r.pendingUntil == 0 || now < r.pendingUntil) continue;
      if (r.state == SERVICE_START_PENDING) {
        r.state = SERVICE_RUNNING;
        r.controlsAccepted = EmulatedAccepted(name, r.type);
      } else if (r.state == SERVICE_STOP_PENDING) {
        r.state = SERVICE_STOPPED;
        r.controlsAccepted = 0;
        r.win32ExitCode = ERROR_SUCCESS;
      }
      r.since = r.pendingUntil;
      r.pendingUntil = 0;
      r.checkPoint = 0;
      r.waitHint = 0;
      continue;
    }
    bool gone = r.monitorPid != 0 ? svcstate::ProcessStartTime(r.monitorPid) != r.monitorStart
                                   : now > r.since + ULONGLONG(kServiceTimeoutMs) + 10000;
    if (gone) {
      r.state = SERVICE_STOPPED;
      r.controlsAccepted = 0;
      r.win32ExitCode = r.monitorPid != 0 ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_REQUEST_TIMEOUT;
      r.specificExitCode = 0;
      r.checkPoint = r.waitHint = 0;
      r.pid = r.monitorPid = 0;
      r.monitorStart = 0;
      r.socket.clear();
      r.since = now;
    }
  }
}

void Boot(Snapshot& s) {
  svcdb::EnsureServiceSetForVersion();
  std::vector<ServiceConfig> all = svcdb::LoadAllServices();
  std::map<std::string, const ServiceConfig*, NameLess> byName;
  for (const ServiceConfig& c : all) byName[c.name] = &c;
  std::map<std::string, bool, NameLess> canRun;
  // Most services share a handful of images (svchost.exe with another group): each image is
  // looked up once, not once per service, so the first start of a machine stays quick.
  std::map<std::pair<bool, std::string>, svcdb::ImageKind> kinds;
  auto kindOf = [&](const ServiceConfig& c) {
    // A Windows service the machine runs itself is what its own name makes it.
    if (svcdb::IsMachineRunService(c.name)) return svcdb::ClassifyImage(c);
    auto key = std::make_pair((c.type & SERVICE_DRIVER) != 0, c.imagePath);
    auto known = kinds.find(key);
    if (known == kinds.end()) known = kinds.emplace(key, svcdb::ClassifyImage(c)).first;
    return known->second;
  };
  std::function<bool(const std::string&, int)> runs = [&](const std::string& name, int depth) -> bool {
    auto it = byName.find(name);
    if (it == byName.end() || depth > 64) return false;
    if (auto known = canRun.find(name); known != canRun.end()) return known->second;
    const ServiceConfig& c = *it->second;
    canRun[name] = false;  // a cycle never runs
    bool ok = c.start != SERVICE_DISABLED && !c.deleteFlag && kindOf(c) == svcdb::ImageKind::Emulated;
    for (const std::string& d : c.dependOnService) ok = ok && runs(d, depth + 1);
    canRun[name] = ok;
    return ok;
  };
  std::set<std::string, NameLess> running;
  std::function<void(const std::string&)> mark = [&](const std::string& name) {
    if (!running.insert(name).second) return;
    for (const std::string& d : byName[name]->dependOnService) mark(byName.find(d)->second->name);
  };
  for (const ServiceConfig& c : all) {
    bool automatic = (c.type & SERVICE_DRIVER) ? c.start <= SERVICE_AUTO_START : c.start == SERVICE_AUTO_START;
    if (automatic && runs(c.name, 0)) mark(c.name);
  }
  ULONGLONG now = svcstate::NowMs();
  for (const ServiceConfig& c : all) {
    Record r;
    r.type = c.type;
    r.since = now;
    if (running.count(c.name)) {
      r.state = SERVICE_RUNNING;
      r.controlsAccepted = EmulatedAccepted(c.name, c.type);
    } else {
      r.win32ExitCode = ERROR_SERVICE_NEVER_STARTED;
    }
    s.records[c.name] = r;
  }
}

Snapshot View() {
  Snapshot s = svcstate::Read();
  if (!s.booted) {
    // Until a writer fixes the machine's start state, every view derives it the same way; one
    // derivation per process and machine serves them all.
    static std::mutex mutex;
    static std::map<std::string, Snapshot> booted;
    std::lock_guard lock(mutex);
    std::string folder = machine::Folder().string();
    auto it = booted.find(folder);
    if (it == booted.end()) {
      Snapshot b;
      Boot(b);
      b.booted = true;
      it = booted.emplace(folder, std::move(b)).first;
    }
    s = it->second;
  }
  Normalize(s, svcstate::NowMs());
  return s;
}

SERVICE_STATUS_PROCESS StatusOf(const Record* r) {
  SERVICE_STATUS_PROCESS p;
  if (!r) {
    p.dwCurrentState = SERVICE_STOPPED;
    p.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
    return p;
  }
  p.dwServiceType = r->type;
  p.dwCurrentState = r->state;
  p.dwControlsAccepted = r->controlsAccepted;
  p.dwWin32ExitCode = r->win32ExitCode;
  p.dwServiceSpecificExitCode = r->specificExitCode;
  p.dwCheckPoint = r->checkPoint;
  p.dwWaitHint = r->waitHint;
  p.dwProcessId = r->state == SERVICE_STOPPED ? 0 : r->pid;
  return p;
}

SERVICE_STATUS ToStatus(const SERVICE_STATUS_PROCESS& p) {
  return SERVICE_STATUS{p.dwServiceType, p.dwCurrentState, p.dwControlsAccepted, p.dwWin32ExitCode,
                        p.dwServiceSpecificExitCode, p.dwCheckPoint, p.dwWaitHint};
}

ACCESS_MASK RightForControl(DWORD control, DWORD* error) {
  *error = ERROR_SUCCESS;
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    default:
      if (control >= 128 && control <= 255) return SERVICE_USER_DEFINED_CONTROL;
      *error = ERROR_INVALID_PARAMETER;
      return 0;
  }
}

bool RemoveIfMarked(const std::string& name) {
  ServiceConfig c;
  if (svcdb::LoadService(name, &c) != ERROR_SUCCESS || !c.deleteFlag) return false;
  bool removed = false;
  svcstate::Update(
      [&](Snapshot& s) -> DWORD {
        Normalize(s, svcstate::NowMs());
        auto it = s.records.find(name);
        if (it != s.records.end() && it->second.state != SERVICE_STOPPED) return ERROR_SERVICE_MARKED_FOR_DELETE;
        if (svcdb::DeleteServiceKey(c.name) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
        if (it != s.records.end()) s.records.erase(it);
        removed = true;
        return ERROR_SUCCESS;
      },
      Boot);
  return removed;
}

}  // namespace win::svcrt
