// The service database: service keys in the machine's registry, and the rules on them.
#include "Platform/services/ServiceDatabase.h"

#include "Platform/process/CommandLine.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/core/HostIds.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/MachineProgram.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/files/SystemEnvironment.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/registry/RegistryInternal.h"
#include "Platform/security/SecurityInternal.h"

#ifndef ZELVO_TASK_SCHEDULER_PATH
#define ZELVO_TASK_SCHEDULER_PATH ""
#endif

namespace win::svcdb {

namespace {

constexpr std::size_t kMaxNameLength = 256;

std::string ServiceKey(std::string_view name) { return std::string(kServicesKey) + "\\" + std::string(name); }

std::optional<DWORD> DwordOf(const std::vector<BYTE>& d) {
  if (d.size() < 4) return std::nullopt;
  return ReadLe32(d.data());
}

std::vector<BYTE> DwordData(DWORD v) {
  std::vector<BYTE> out;
  AppendLe32(out, v);
  return out;
}

bool IsDriver(DWORD type) { return (type & SERVICE_DRIVER) != 0; }

}  // namespace

std::vector<std::string> ListServiceNames() {
  // The list is kept while the services key shows the same last write time and subkey count in
  // the same machine: adding or deleting a service's key writes its parent's time, whichever
  // process does it, so the list read once serves every open until a service comes or goes.
  struct Cache {
    std::filesystem::path folder;
    FILETIME written{};
    DWORD subKeys = 0;
    std::vector<std::string> names;
    bool valid = false;
  };
  static std::mutex mutex;
  static Cache cache;
  std::vector<std::string> names;
  RegKey key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return names;
  RegKeyInfo info;
  const bool stamped = RegQueryInfoKey(key.get(), &info) == ERROR_SUCCESS;
  const std::filesystem::path folder = machine::Folder();
  auto same = [&](const Cache& c) {
    return c.valid && c.folder == folder && c.subKeys == info.subKeys &&
           c.written.dwLowDateTime == info.lastWriteTime.dwLowDateTime &&
           c.written.dwHighDateTime == info.lastWriteTime.dwHighDateTime;
  };
  if (stamped) {
    std::lock_guard lock(mutex);
    if (same(cache)) return cache.names;
  }
  std::string name;
  for (DWORD i = 0; RegEnumKeyEx(key.get(), i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  std::sort(names.begin(), names.end(), NameLess{});
  if (stamped) {
    // Read after the stamp: a key added meanwhile only makes the next call read the list again.
    std::lock_guard lock(mutex);
    cache = Cache{folder, info.lastWriteTime, info.subKeys, names, true};
  }
  return names;
}

std::optional<std::string> CanonicalServiceName(std::string_view name) {
  for (std::string& n : ListServiceNames())
    if (NamesEqual(n, name)) return std::move(n);
  return std::nullopt;
}

namespace {

// A service's configuration from its key below `parent` (the services key, or the machine's root
// with the key's whole path).
DWORD LoadServiceBelow(HKEY parent, std::string_view subKey, std::string_view name, ServiceConfig* config) {
  if (name.empty() || name.size() > kMaxNameLength || name.find_first_of("\\/") != std::string_view::npos)
    return ERROR_SERVICE_DOES_NOT_EXIST;
  RegKey key;
  if (RegOpenKeyEx(parent, subKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  ServiceConfig c;
  c.name = std::string(name);
  bool hasType = false;
  bool hasObjectName = false;
  // The key's values in one read, not one lookup of the key for each of them.
  std::vector<reg::ValueEntry> values;
  if (reg::EnumValues(key.get(), &values) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  for (const reg::ValueEntry& value : values) {
    const DWORD type = value.type;
    const std::vector<BYTE>& data = value.data;
    std::string v = UpcaseName(value.name);
    auto text = [&] { return RegDataToString(data).value_or(""); };
    auto multi = [&] { return RegDataToMultiString(data).value_or(std::vector<std::string>{}); };
    if (v == "TYPE" && type == REG_DWORD && DwordOf(data)) { c.type = *DwordOf(data); hasType = true; }
    else if (v == "START" && type == REG_DWORD && DwordOf(data)) c.start = *DwordOf(data);
    else if (v == "ERRORCONTROL" && type == REG_DWORD && DwordOf(data)) c.errorControl = *DwordOf(data);
    else if (v == "IMAGEPATH") c.imagePath = text();
    else if (v == "DISPLAYNAME") c.displayName = text();
    else if (v == "DESCRIPTION") c.description = text();
    else if (v == "OBJECTNAME") { c.objectName = text(); hasObjectName = true; }
    else if (v == "GROUP") c.group = text();
    else if (v == "DEPENDONSERVICE") c.dependOnService = multi();
    else if (v == "DEPENDONGROUP") c.dependOnGroup = multi();
    else if (v == "TAG" && type == REG_DWORD) c.tag = DwordOf(data);
    else if (v == "DELAYEDAUTOSTART" && type == REG_DWORD) c.delayedAutostart = DwordOf(data).value_or(0) == 1;
    else if (v == "FAILUREACTIONS" && type == REG_BINARY) c.failureActions = DecodeFailureActions(data);
    else if (v == "FAILURECOMMAND") c.failureCommand = text();
    else if (v == "REBOOTMESSAGE") c.rebootMessage = text();
    else if (v == "DELETEFLAG" && type == REG_DWORD) c.deleteFlag = DwordOf(data).value_or(0) != 0;
  }
  if (!hasType) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (!hasObjectName && !IsDriver(c.type)) c.objectName = "LocalSystem";
  if (c.displayName.empty()) c.displayName = c.name;
  RegKey sec;
  if (RegOpenKeyEx(key.get(), "Security", 0, KEY_READ, sec.put()) == ERROR_SUCCESS) {
    DWORD type = 0;
    std::vector<BYTE> sd;
    if (RegQueryValueEx(sec.get(), "Security", &type, &sd) == ERROR_SUCCESS && type == REG_BINARY) c.security = sd;
  }
  *config = std::move(c);
  return ERROR_SUCCESS;
}

}  // namespace

namespace {

// Every configuration read once is kept while the SYSTEM hive shows no commit since, by this
// process or any other, for the same account: a service manager's every call, and each scan of a
// program that looks at services, would otherwise read every service's key anew. The stamp is
// taken before the keys are read, so a commit that lands while they are read only makes the next
// call read them again. A thread that impersonates reads with its own rights and keeps nothing.
struct KeptServices {
  std::uint64_t stamp = 0;
  unsigned account = 0;
  std::vector<ServiceConfig> all;
  bool valid = false;
};
std::mutex g_keptMutex;
KeptServices g_kept;

// The stamp under which what is read below `services` now may be kept; false when nothing may.
bool KeepStamp(HKEY services, std::uint64_t* stamp, unsigned* account) {
  *account = host::EffectiveUid();
  return !security_detail::ThreadImpersonationToken() && reg::HiveStamp(services, stamp) == ERROR_SUCCESS;
}

}  // namespace

std::vector<ServiceConfig> LoadAllServices() {
  std::vector<ServiceConfig> all;
  // Each service's key opened below the services key, which is found once, not path by path.
  RegKey services;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, services.put()) != ERROR_SUCCESS) return all;
  std::uint64_t stamp = 0;
  unsigned account = 0;
  const bool stamped = KeepStamp(services.get(), &stamp, &account);
  if (stamped) {
    std::lock_guard lock(g_keptMutex);
    if (g_kept.valid && g_kept.stamp == stamp && g_kept.account == account) return g_kept.all;
  }
  for (const std::string& n : ListServiceNames()) {
    ServiceConfig c;
    if (LoadServiceBelow(services.get(), n, n, &c) == ERROR_SUCCESS) all.push_back(std::move(c));
  }
  if (stamped) {
    std::lock_guard lock(g_keptMutex);
    g_kept = KeptServices{stamp, account, all, true};
  }
  return all;
}

DWORD LoadService(std::string_view name, ServiceConfig* config) {
  // One service from the kept configurations while they still hold, in the spelling asked for;
  // its own key otherwise.
  RegKey services;
  std::uint64_t stamp = 0;
  unsigned account = 0;
  if (!name.empty() && name.size() <= kMaxNameLength && name.find_first_of("\\/") == std::string_view::npos &&
      RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, services.put()) == ERROR_SUCCESS &&
      KeepStamp(services.get(), &stamp, &account)) {
    std::lock_guard lock(g_keptMutex);
    if (g_kept.valid && g_kept.stamp == stamp && g_kept.account == account) {
      for (const ServiceConfig& c : g_kept.all) {
        if (!NamesEqual(c.name, name)) continue;
        *config = c;
        config->name = std::string(name);
        return ERROR_SUCCESS;
      }
    }
  }
  return LoadServiceBelow(HKEY_LOCAL_MACHINE, ServiceKey(name), name, config);
}

DWORD SaveService(const ServiceConfig& c, const ServiceConfig* old) {
  RegKey key;
  if (LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, ServiceKey(c.name), 0, KEY_ALL_ACCESS, key.put()); rc != ERROR_SUCCESS)
    return DWORD(rc);
  DWORD result = ERROR_SUCCESS;
  auto keep = [&](LONG rc) {
    if (rc != ERROR_SUCCESS && result == ERROR_SUCCESS) result = DWORD(rc);
  };
  auto setRaw = [&](const char* value, DWORD type, const std::vector<BYTE>& data) {
    keep(RegSetValueEx(key.get(), value, type, data.data(), DWORD(data.size())));
  };
  auto dword = [&](const char* value, DWORD now, std::optional<DWORD> before) {
    if (!before || *before != now) setRaw(value, REG_DWORD, DwordData(now));
  };
  auto text = [&](const char* value, const std::optional<std::string>& now, const std::optional<std::string>& before,
                  DWORD type = REG_SZ) {
    if (old && now == before) return;
    if (now) setRaw(value, type, RegStringData(*now));
    else if (old) RegDeleteValue(key.get(), value);
  };
  auto multi = [&](const char* value, const std::vector<std::string>& now, const std::vector<std::string>* before) {
    if (before && *before == now) return;
    if (now.empty() && !before) return;
    setRaw(value, REG_MULTI_SZ, RegMultiStringData(now));
  };
  dword("Type", c.type, old ? std::optional(old->type) : std::nullopt);
  dword("Start", c.start, old ? std::optional(old->start) : std::nullopt);
  dword("ErrorControl", c.errorControl, old ? std::optional(old->errorControl) : std::nullopt);
  text("ImagePath", c.imagePath, old ? std::optional(old->imagePath) : std::nullopt, REG_EXPAND_SZ);
  text("DisplayName", c.displayName, old ? std::optional(old->displayName) : std::nullopt);
  text("Description", c.description, old ? old->description : std::nullopt);
  if (!c.objectName.empty()) text("ObjectName", c.objectName, old ? std::optional(old->objectName) : std::nullopt);
  if (!c.group.empty() || (old && !old->group.empty()))
    text("Group", c.group, old ? std::optional(old->group) : std::nullopt);
  multi("DependOnService", c.dependOnService, old ? &old->dependOnService : nullptr);
  multi("DependOnGroup", c.dependOnGroup, old ? &old->dependOnGroup : nullptr);
  if (c.tag && (!old || old->tag != c.tag)) dword("Tag", *c.tag, std::nullopt);
  if (!old ? c.delayedAutostart : old->delayedAutostart != c.delayedAutostart)
    dword("DelayedAutostart", c.delayedAutostart ? 1 : 0, std::nullopt);
  if (!old || !old->failureActions != !c.failureActions ||
      (c.failureActions && EncodeFailureActions(*c.failureActions) != EncodeFailureActions(*old->failureActions))) {
    if (c.failureActions) setRaw("FailureActions", REG_BINARY, EncodeFailureActions(*c.failureActions));
    else if (old) RegDeleteValue(key.get(), "FailureActions");
  }
  text("FailureCommand", c.failureCommand, old ? old->failureCommand : std::nullopt);
  text("RebootMessage", c.rebootMessage, old ? old->rebootMessage : std::nullopt);
  if (c.deleteFlag && (!old || !old->deleteFlag)) dword("DeleteFlag", 1, std::nullopt);
  if (!c.security.empty() && (!old || old->security != c.security)) {
    RegKey sec;
    if (LONG rc = RegCreateKeyEx(key.get(), "Security", 0, KEY_ALL_ACCESS, sec.put()); rc != ERROR_SUCCESS) keep(rc);
    else keep(RegSetValueEx(sec.get(), "Security", REG_BINARY, c.security.data(), DWORD(c.security.size())));
  }
  return result;
}

DWORD DeleteServiceKey(std::string_view name) {
  return DWORD(RegDeleteTree(HKEY_LOCAL_MACHINE, ServiceKey(name)));
}

DWORD ValidateServiceConfig(const ServiceConfig& c, const std::vector<ServiceConfig>& others) {
  if (c.name.empty() || c.name.size() > kMaxNameLength || c.name.find_first_of("\\/") != std::string::npos)
    return ERROR_INVALID_NAME;
  if (c.displayName.size() > kMaxNameLength) return ERROR_INVALID_NAME;
  DWORD base = c.type & ~SERVICE_INTERACTIVE_PROCESS;
  bool win32 = base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
  bool driver = c.type == SERVICE_KERNEL_DRIVER || c.type == SERVICE_FILE_SYSTEM_DRIVER;
  if (!win32 && !driver) return ERROR_INVALID_PARAMETER;
  if ((c.type & SERVICE_INTERACTIVE_PROCESS) && !NamesEqual(c.objectName, "LocalSystem"))
    return ERROR_INVALID_PARAMETER;
  if (c.start > SERVICE_DISABLED) return ERROR_INVALID_PARAMETER;
  if (win32 && c.start < SERVICE_AUTO_START) return ERROR_INVALID_PARAMETER;
  if (c.errorControl > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
  if (win32 && c.imagePath.empty()) return ERROR_INVALID_PARAMETER;
  if (c.failureActions)
    for (const SC_ACTION& a : c.failureActions->actions)
      if (a.Type > SC_ACTION_RUN_COMMAND) return ERROR_INVALID_PARAMETER;
  for (const ServiceConfig& o : others) {
    if (NamesEqual(o.name, c.name)) continue;
    if (NamesEqual(o.displayName, c.displayName) || NamesEqual(o.name, c.displayName) ||
        NamesEqual(o.displayName, c.name))
      return ERROR_DUPLICATE_SERVICE_NAME;
  }
  // Dependency cycles: nothing this service needs may need it back.
  std::set<std::string, NameLess> seen;
  std::function<bool(const std::string&)> reaches = [&](const std::string& dep) {
    if (NamesEqual(dep, c.name)) return true;
    if (!seen.insert(dep).second) return false;
    for (const ServiceConfig& o : others)
      if (NamesEqual(o.name, dep))
        return std::any_of(o.dependOnService.begin(), o.dependOnService.end(), reaches);
    return false;
  };
  if (std::any_of(c.dependOnService.begin(), c.dependOnService.end(), reaches)) return ERROR_CIRCULAR_DEPENDENCY;
  return ERROR_SUCCESS;
}

std::vector<BYTE> EncodeFailureActions(const FailureActions& fa) {
  std::vector<BYTE> out;
  AppendLe32(out, fa.resetPeriod);
  AppendLe32(out, 0);  // reboot message: kept in its own value
  AppendLe32(out, 0);  // command: kept in its own value
  AppendLe32(out, DWORD(fa.actions.size()));
  AppendLe32(out, fa.actions.empty() ? 0 : 0x14);  // where the actions follow
  for (const SC_ACTION& a : fa.actions) {
    AppendLe32(out, a.Type);
    AppendLe32(out, a.Delay);
  }
  return out;
}

std::optional<FailureActions> DecodeFailureActions(const std::vector<BYTE>& data) {
  if (data.size() < 20) return std::nullopt;
  FailureActions fa;
  fa.resetPeriod = ReadLe32(data.data());
  DWORD count = ReadLe32(data.data() + 12);
  if (count > (data.size() - 20) / 8) return std::nullopt;
  for (DWORD i = 0; i < count; ++i)
    fa.actions.push_back(SC_ACTION{ReadLe32(data.data() + 20 + 8 * i), ReadLe32(data.data() + 24 + 8 * i)});
  return fa;
}

std::vector<std::string> SplitCommandLine(std::string_view s) { return CommandLineToArgv(s); }

namespace {

// Folders of Windows' own programs in Program Files; like the Windows folder, the machine never
// holds their binaries.
constexpr std::string_view kWindowsProgramFolders[] = {
    "Internet Explorer", "Movie Maker", "Windows Calendar", "Windows Collaboration", "Windows Defender",
    "Windows Journal", "Windows Mail", "Windows Media Player", "Windows NT", "Windows Photo Gallery",
    "Windows Sidebar"};

bool IsUnder(std::string_view upPath, std::string_view folder) {
  std::string upFolder = UpcaseName(folder);
  return upPath.size() > upFolder.size() && upPath.substr(0, upFolder.size()) == upFolder &&
         upPath[upFolder.size()] == '\\';
}

bool InWindowsFolders(std::string_view normalizedPath) {
  std::string up = UpcaseName(normalizedPath);
  if (IsUnder(up, "C:\\Windows")) return true;
  for (std::string_view programFiles : {"C:\\Program Files", "C:\\Program Files (x86)"})
    for (std::string_view folder : kWindowsProgramFolders)
      if (IsUnder(up, std::string(programFiles) + "\\" + std::string(folder))) return true;
  return false;
}

bool IsRunnableElf(const std::filesystem::path& host) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(host, ec) || access(host.c_str(), X_OK) != 0) return false;
  std::ifstream in(host, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string_view(magic, 4) == "\x7f" "ELF";
}

struct Image {
  ImageKind kind = ImageKind::Emulated;
  std::string host;
  std::vector<std::string> args;
};

// Windows' own services that the machine runs with a program of its own, found as the machine's
// programs are (MachineProgram.h), in place of the Windows image their key names.
struct MachineService {
  const char* name;
  const char* program;
  const char* variable;
  const char* built;
};
constexpr MachineService kMachineServices[] = {
    {"Schedule", "zelvo-task-scheduler", "ZELVO_TASK_SCHEDULER", ZELVO_TASK_SCHEDULER_PATH},
};

const MachineService* MachineServiceNamed(std::string_view name) {
  for (const MachineService& s : kMachineServices)
    if (NamesEqual(name, s.name)) return &s;
  return nullptr;
}

// The machine's own program for a Windows service, unless its settings keep it emulated. Such a
// service runs as LocalSystem, which only root is: a machine of another account's own keeps it
// emulated, as it was.
std::optional<std::string> MachineServiceProgram(const ServiceConfig& config) {
  const MachineService* service = MachineServiceNamed(config.name);
  if (!service) return std::nullopt;
  struct stat st {};
  if (::stat(machine::Folder().c_str(), &st) != 0 || st.st_uid != 0) return std::nullopt;
  const std::string key = std::string(kMachineServiceSettings) + "\\" + service->name;
  if (RegGetDword(HKEY_LOCAL_MACHINE, key, "Emulated", KEY_WOW64_64KEY).value_or(0) != 0) return std::nullopt;
  const std::string program = machine::MachineProgramPath(service->program, service->variable, service->built);
  if (program.empty() || !IsRunnableElf(program)) return std::nullopt;
  return program;
}

Image LookUpImage(const ServiceConfig& config) {
  Image image;
  if (config.type & SERVICE_DRIVER) return image;
  // An empty command line would name the calling program itself.
  std::vector<std::string> parts;
  if (!config.imagePath.empty()) parts = SplitCommandLine(machine::ExpandSystemEnvironmentStrings(config.imagePath));
  if (parts.empty() || parts[0].empty()) {
    image.kind = ImageKind::Missing;
    return image;
  }
  // Windows' own image (svchost.exe with its group): the machine's program, where it has one.
  auto own = [&]() {
    if (auto program = MachineServiceProgram(config)) {
      image.kind = ImageKind::Real;
      image.host = *program;
    }
    return image;
  };
  std::string path = parts[0];
  switch (GetPathKind(path)) {
    case PathKind::Relative:  // found through the manager's search path: System32 and the Windows folder
      return own();
    case PathKind::Rooted:
      if (NamesEqual(path.substr(0, std::min<std::size_t>(path.size(), 12)), "\\SystemRoot\\")) return own();
      path = "C:" + path;
      break;
    default:
      break;
  }
  std::string normalized = NormalizeWinPath(StripLongPathPrefix(path));
  bool windows = InWindowsFolders(normalized);
  if (windows && MachineServiceNamed(config.name)) return own();
  auto host = HostPathFromWinPath(normalized);
  if (host && IsRunnableElf(*host)) {
    image.kind = ImageKind::Real;
    image.host = host->string();
    image.args.assign(parts.begin() + 1, parts.end());
    return image;
  }
  if (windows) return image;
  std::error_code ec;
  if (!host || !std::filesystem::is_regular_file(*host, ec)) image.kind = ImageKind::Missing;
  return image;
}

}  // namespace

ImageKind ClassifyImage(const ServiceConfig& config) { return LookUpImage(config).kind; }

bool IsMachineRunService(std::string_view name) { return MachineServiceNamed(name) != nullptr; }

std::optional<std::string> RunnableImage(const ServiceConfig& config, std::vector<std::string>* args) {
  Image image = LookUpImage(config);
  if (image.kind != ImageKind::Real) return std::nullopt;
  if (args) *args = std::move(image.args);
  return image.host;
}

}  // namespace win::svcdb
