// Shared logic: the module table, which system modules the machine has and which exports each offers.
#include "Platform/modules/MachineModules.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/system/System.h"

namespace win::modules {

namespace {

// Modules every Windows of the time has in its system folder. "radmin32.dll" is an add-on
// of the 9x remote administration kit and is not part of the machine.
const char* const kSystemModules[] = {"advapi32.dll", "netapi32.dll", "kernel32.dll", "user32.dll",
                                      "mpr.dll",      "secur32.dll",  "wtsapi32.dll", "apphelp.dll",
                                      "security.dll"};

struct Module {
  std::string name;
  int loads = 0;
};

struct Table {
  std::mutex lock;
  std::map<std::string, Module> modules;  // by lower-case name
  std::map<std::pair<std::string, std::string>, std::optional<FARPROC>> overrides;
  std::vector<ExportEntry> exports;
  std::vector<ExportSource> sources;
  std::size_t built = 0;  // sources whose exports are in `exports`
};

void AddSystemExports(std::vector<ExportEntry>& out) {
  // The machine's functions take UTF-8 text; the ANSI and UTF-16 forms are the same entry.
  out.push_back({"kernel32.dll", "GetVersionExA", ToProc(&win::GetVersionEx), 0, false});
  out.push_back({"kernel32.dll", "GetProductInfo", ToProc(&win::GetProductInfo), 6, true});
  out.push_back({"apphelp.dll", "GetPermLayers", ToProc(&win::GetPermLayers), 5, true});
  out.push_back({"apphelp.dll", "SetPermLayers", ToProc(&win::SetPermLayers), 5, true});
}

Table& TheTable() {
  static Table t;
  return t;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A bare name, or a full path whose folder is the system folder; null otherwise.
std::optional<std::string> SystemModuleName(std::string_view fileName) {
  auto slash = fileName.find_last_of("\\/");
  if (slash == std::string_view::npos) return Lower(fileName);
  std::string folder(fileName.substr(0, slash));
  for (char& c : folder)
    if (c == '/') c = '\\';
  if (!win::NamesEqual(folder, SystemDirectory())) return std::nullopt;
  return Lower(fileName.substr(slash + 1));
}

void BuildExports(Table& t) {
  if (t.sources.empty()) t.sources.push_back(&AddSystemExports);
  for (; t.built < t.sources.size(); ++t.built) t.sources[t.built](t.exports);
}

}  // namespace

std::string SystemDirectory() { return "C:\\WINDOWS\\system32"; }

HMODULE LoadLibrary(std::string_view fileName) {
  auto name = SystemModuleName(fileName);
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  bool known = false;
  if (name)
    for (const char* m : kSystemModules) known = known || *name == m;
  if (!known) {
    win::SetLastError(win::ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Module& m = t.modules[*name];
  m.name = *name;
  ++m.loads;
  return reinterpret_cast<HMODULE>(&m);
}

HMODULE GetModuleHandle(std::string_view fileName) {
  auto name = SystemModuleName(fileName);
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  if (!name) return nullptr;
  auto it = t.modules.find(*name);
  if (it == t.modules.end() || it->second.loads == 0) {
    win::SetLastError(win::ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(&it->second);
}

FARPROC GetProcAddress(HMODULE module, std::string_view exportName) {
  if (!module) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const Module& m = *reinterpret_cast<const Module*>(module);
  // The version is read before taking the table lock: it goes through the registry.
  auto version = win::machine::ReadOsVersion();
  bool nt = version && version->platformId == win::VER_PLATFORM_WIN32_NT;
  win::DWORD major = nt ? version->major : 0;
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  auto ov = t.overrides.find({m.name, std::string(exportName)});
  if (ov != t.overrides.end()) {
    if (*ov->second) return *ov->second;
    win::SetLastError(win::ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  BuildExports(t);
  for (const ExportEntry& e : t.exports) {
    if (e.module != m.name || e.name != exportName) continue;
    if ((e.ntOnly && !nt) || (nt && major < e.minMajor)) break;
    return e.proc;
  }
  win::SetLastError(win::ERROR_PROC_NOT_FOUND);
  return nullptr;
}

bool FreeLibrary(HMODULE module) {
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  if (!module) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return false;
  }
  Module& m = *reinterpret_cast<Module*>(module);
  if (m.loads > 0) --m.loads;
  return true;
}

int LoadCount(std::string_view fileName) {
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  auto it = t.modules.find(Lower(fileName));
  return it == t.modules.end() ? 0 : it->second.loads;
}

void SetExportOverride(std::string_view fileName, std::string_view exportName, FARPROC proc) {
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  t.overrides[{Lower(fileName), std::string(exportName)}] = proc ? std::optional<FARPROC>(proc)
                                                                 : std::optional<FARPROC>(FARPROC{nullptr});
}

void ClearExportOverrides() {
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  t.overrides.clear();
}

void AddExportSource(ExportSource source) {
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  if (t.sources.empty()) t.sources.push_back(&AddSystemExports);
  for (ExportSource s : t.sources)
    if (s == source) return;
  t.sources.push_back(source);
}

}  // namespace win::modules
