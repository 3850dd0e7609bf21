// Shared logic: the module table, which system modules the machine has and which exports each offers.
#include "Platform/modules/MachineModules.h"
#include "Platform/modules/Messages.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/modules/PeImage.h"
#include "Platform/modules/SharedObjects.h"
#include "Platform/msi/Msi.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/system/System.h"

namespace win::modules {

namespace {

// Modules every Windows of the time has in its system folder. "radmin32.dll" is an add-on
// of the 9x remote administration kit and is not part of the machine.
const char* const kSystemModules[] = {"advapi32.dll", "netapi32.dll", "kernel32.dll", "user32.dll", "mpr.dll",
                                      "secur32.dll",  "wtsapi32.dll", "apphelp.dll",  "msi.dll",  "security.dll",
                                      "powrprof.dll", "rasapi32.dll", "netshell.dll", "urlmon.dll"};

struct Module {
  std::string name;  // lower-case name of a system module; the path given for a shared object
  int loads = 0;
  void* object = nullptr;  // the loader's handle of a shared object; null for a system module
  host::FileId file;
};

struct Table {
  std::mutex lock;
  std::map<std::string, Module> modules;  // system modules, by lower-case name
  std::vector<std::unique_ptr<Module>> objects;  // loaded shared objects
  std::map<std::pair<std::string, std::string>, std::optional<FARPROC>> overrides;
  std::vector<ExportEntry> exports;
  std::vector<ExportSource> sources;
  std::size_t built = 0;  // sources whose exports are in `exports`
};

// msi.dll: the ANSI and wide names of a call are one entry.
void AddInstallerExports(std::vector<ExportEntry>& out) {
  auto both = [&](const std::string& name, FARPROC proc) {
    out.push_back({"msi.dll", name + "A", proc, 0, false});
    out.push_back({"msi.dll", name + "W", proc, 0, false});
  };
  auto one = [&](const char* name, FARPROC proc) { out.push_back({"msi.dll", name, proc, 0, false}); };
  both("MsiGetProductInfo", ToProc(&win::MsiGetProductInfo));
  both("MsiQueryProductState", ToProc(&win::MsiQueryProductState));
  both("MsiOpenProduct", ToProc(&win::MsiOpenProduct));
  both("MsiConfigureProduct", ToProc(&win::MsiConfigureProduct));
  both("MsiApplyMultiplePatches", ToProc(&win::MsiApplyMultiplePatches));
  both("MsiSetExternalUI", ToProc(&win::MsiSetExternalUI));
  both("MsiFormatRecord", ToProc(&win::MsiFormatRecord));
  both("MsiRecordGetString", ToProc(&win::MsiRecordGetString));
  both("MsiRecordSetString", ToProc(&win::MsiRecordSetString));
  one("MsiSetExternalUIRecord", ToProc(&win::MsiSetExternalUIRecord));
  one("MsiCloseHandle", ToProc(&win::MsiCloseHandle));
  one("MsiSetInternalUI", ToProc(&win::MsiSetInternalUI));
  one("MsiProcessMessage", ToProc(&win::MsiProcessMessage));
  one("MsiCreateRecord", ToProc(&win::MsiCreateRecord));
  one("MsiRecordGetFieldCount", ToProc(&win::MsiRecordGetFieldCount));
  one("MsiRecordSetInteger", ToProc(&win::MsiRecordSetInteger));
  one("MsiRecordGetInteger", ToProc(&win::MsiRecordGetInteger));
  one("MsiRecordIsNull", ToProc(&win::MsiRecordIsNull));
  one("MsiRecordDataSize", ToProc(&win::MsiRecordDataSize));
  one("MsiRecordClearData", ToProc(&win::MsiRecordClearData));
}

void AddSystemExports(std::vector<ExportEntry>& out) {
  // The machine's functions take UTF-8 text; the ANSI and UTF-16 forms are the same entry.
  out.push_back({"kernel32.dll", "GetVersionExA", ToProc(&win::GetVersionEx), 0, false});
  out.push_back({"kernel32.dll", "GetProductInfo", ToProc(&win::GetProductInfo), 6, true});
  out.push_back({"apphelp.dll", "GetPermLayers", ToProc(&win::GetPermLayers), 5, true});
  out.push_back({"apphelp.dll", "SetPermLayers", ToProc(&win::SetPermLayers), 5, true});
  AddInstallerExports(out);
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

// What a name other than a system module's stands for: the host path of a full path, or
// nothing for a relative name or one that climbs or stays put ("." or "..").
std::optional<std::filesystem::path> SharedObjectPath(std::string_view fileName) {
  std::string name(fileName);
  bool hostPath = !name.empty() && name[0] == '/';
  if (!hostPath && GetPathKind(name) != PathKind::DriveAbsolute) return std::nullopt;
  for (auto const& part : SplitString(hostPath ? name : std::string(name.substr(3)), hostPath ? '/' : '\\')) {
    if (part == "." || part == "..") return std::nullopt;
    if (!hostPath && part.find('/') != std::string::npos) {
      for (auto const& sub : SplitString(part, '/'))
        if (sub == "." || sub == "..") return std::nullopt;
    }
  }
  if (hostPath) return std::filesystem::path(name);
  return HostPathFromWinPath(name);
}

bool HasFolder(std::string_view fileName) { return fileName.find_first_of("\\/") != std::string_view::npos; }

Module* FindObject(Table& t, const host::FileId& id) {
  for (auto& m : t.objects)
    if (m->file == id) return m.get();
  return nullptr;
}

// The live module a handle names, or null.
Module* FromHandle(Table& t, HMODULE module) {
  auto* m = reinterpret_cast<Module*>(module);
  for (auto& [name, sys] : t.modules)
    if (&sys == m) return m;
  for (auto& o : t.objects)
    if (o.get() == m) return m;
  return nullptr;
}

bool CallerIs64Bit();

// The optional entry a project's module exports to learn its caller's bitness on its first load.
constexpr const char* kAttachEntry = "ZelvoModuleAttach";
using ModuleAttach = void (*)(int programIs32Bit, const char* fileName);

// A module file that is an image carries headers and resources only: its code is the shared
// object beside it, named as the image with ".so" added. The companion of an image of the
// caller's bitness, the path itself for any other file; ERROR_BAD_EXE_FORMAT for an image of
// the other bitness or a damaged one.
DWORD CodeFileOf(const std::filesystem::path& path, std::filesystem::path& code) {
  code = path;
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<PeSource> source = OpenPeFile(path.string(), &error);
  BYTE magic[2] = {};
  if (!source || !source->Read(0, sizeof magic, magic) || magic[0] != 'M' || magic[1] != 'Z')
    return ERROR_SUCCESS;  // not an image: the loader decides what it is
  PeHeaders headers;
  if (!ReadPeHeaders(*source, headers)) return ERROR_BAD_EXE_FORMAT;
  PeKind const callers = CallerIs64Bit() ? PeKind::Image64 : PeKind::Image32;
  if (headers.kind != callers) return ERROR_BAD_EXE_FORMAT;
  code = path;
  code += ".so";
  return ERROR_SUCCESS;
}

HMODULE LoadSharedObject(std::string_view fileName) {
  auto named = SharedObjectPath(fileName);
  std::filesystem::path codeFile;
  if (DWORD e = named ? CodeFileOf(*named, codeFile) : DWORD(win::ERROR_MOD_NOT_FOUND)) {
    win::SetLastError(e);
    return nullptr;
  }
  auto path = std::optional<std::filesystem::path>(codeFile);
  int fd = -1;
  host::FileId id;
  if (DWORD e = host::OpenForLoading(*path, &fd, &id)) {
    win::SetLastError(e);
    return nullptr;
  }
  Table& t = TheTable();
  {
    std::lock_guard guard(t.lock);
    if (Module* m = FindObject(t, id)) {
      host::CloseFile(fd);
      ++m->loads;
      return reinterpret_cast<HMODULE>(m);
    }
  }
  // The loader runs the object's constructors, which may bind entry points themselves: it is
  // called without the table's lock.
  void* object = nullptr;
  if (DWORD e = host::LoadOpened(fd, &object)) {
    win::SetLastError(e);
    return nullptr;
  }
  std::lock_guard guard(t.lock);
  if (Module* m = FindObject(t, id)) {  // another thread loaded it meanwhile: one entry, one count each
    ++m->loads;
    host::Unload(object);
    return reinterpret_cast<HMODULE>(m);
  }
  auto m = std::make_unique<Module>();
  m->name = std::string(fileName);
  m->loads = 1;
  m->object = object;
  m->file = id;
  // A module carries its own copy of the machine's code, which cannot see the caller's state:
  // the loader tells it the caller's bitness, as Windows maps a DLL into a process of one bitness,
  // and the name it was loaded by.
  if (void* attach = host::FindSymbol(object, kAttachEntry))
    reinterpret_cast<ModuleAttach>(attach)(win::machine::ProgramIs32Bit() ? 1 : 0, m->name.c_str());
  t.objects.push_back(std::move(m));
  return reinterpret_cast<HMODULE>(t.objects.back().get());
}

bool CallerIs64Bit() { return win::machine::Is64BitMachine() && !win::machine::ProgramIs32Bit(); }

// The Windows version as bindings see it. Binding a package's exports asks once per export, so
// the answer is kept until this process changes the registry or the machine changes: Windows'
// version does not change under a running program, and tests that switch it do so in-process.
std::optional<win::machine::OsVersionFacts> RunningOsVersion() {
  struct Kept {
    std::mutex lock;
    bool valid = false;
    std::filesystem::path folder;
    std::uint64_t changes = 0;
    std::optional<win::machine::OsVersionFacts> version;
  };
  static Kept kept;
  std::filesystem::path folder = win::machine::Folder();
  {
    std::lock_guard guard(kept.lock);
    if (kept.valid && kept.folder == folder && kept.changes == win::RegistryChangeCount()) return kept.version;
  }
  // Counted before the read: a change made while reading leaves the kept answer stale at once.
  std::uint64_t changes = win::RegistryChangeCount();
  auto version = win::machine::ReadOsVersion();
  std::lock_guard guard(kept.lock);
  kept.valid = true;
  kept.folder = std::move(folder);
  kept.changes = changes;
  kept.version = version;
  return version;
}

void BuildExports(Table& t) {
  if (t.sources.empty()) t.sources.push_back(&AddSystemExports);
  for (; t.built < t.sources.size(); ++t.built) t.sources[t.built](t.exports);
}

}  // namespace

std::string SystemDirectory() { return "C:\\WINDOWS\\system32"; }

HMODULE LoadLibrary(std::string_view fileName) {
  auto name = SystemModuleName(fileName);
  if (!name && HasFolder(fileName)) return LoadSharedObject(fileName);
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
  if (!name) {
    auto path = SharedObjectPath(fileName);
    std::filesystem::path codeFile;
    if (path && CodeFileOf(*path, codeFile) == ERROR_SUCCESS) path = codeFile;
    host::FileId id;
    std::lock_guard guard(t.lock);
    Module* m = path && host::IdentifyFile(*path, &id) ? FindObject(t, id) : nullptr;
    if (!m) win::SetLastError(win::ERROR_MOD_NOT_FOUND);
    return reinterpret_cast<HMODULE>(m);
  }
  std::lock_guard guard(t.lock);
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
  Table& t = TheTable();
  {
    std::lock_guard guard(t.lock);
    Module* found = FromHandle(t, module);
    if (!found) {
      win::SetLastError(win::ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (found->object) {
      // A project's module is named in the overrides by its file name.
      const std::string lower = Lower(found->name);
      const std::size_t slash = lower.find_last_of("\\/");
      auto ov = t.overrides.find({slash == std::string::npos ? lower : lower.substr(slash + 1), std::string(exportName)});
      if (ov != t.overrides.end()) {
        if (*ov->second) return *ov->second;
        win::SetLastError(win::ERROR_PROC_NOT_FOUND);
        return nullptr;
      }
      void* symbol = host::FindSymbol(found->object, std::string(exportName));
      if (!symbol) {
        win::SetLastError(win::ERROR_PROC_NOT_FOUND);
        return nullptr;
      }
      FARPROC proc = nullptr;
      static_assert(sizeof proc == sizeof symbol);
      std::memcpy(&proc, &symbol, sizeof proc);
      return proc;
    }
  }
  // System modules stay in the table for the life of the process, so the entry is still there
  // after the lock was dropped.
  const Module& m = *reinterpret_cast<const Module*>(module);
  std::optional<ExportEntry> entry;  // a copy: another source may grow the list once unlocked
  {
    std::lock_guard guard(t.lock);
    auto ov = t.overrides.find({m.name, std::string(exportName)});
    if (ov != t.overrides.end()) {
      if (*ov->second) return *ov->second;
      win::SetLastError(win::ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    BuildExports(t);
    for (const ExportEntry& e : t.exports) {
      if (e.module == m.name && e.name == exportName) {
        entry = e;
        break;
      }
    }
  }
  // The version is read without the table lock (it goes through the registry), and only for an
  // export that depends on it.
  if (entry && (entry->ntOnly || entry->minMajor > 0)) {
    auto version = RunningOsVersion();
    bool nt = version && version->platformId == win::VER_PLATFORM_WIN32_NT;
    if ((entry->ntOnly && !nt) || (nt && version->major < entry->minMajor)) entry.reset();
  }
  if (entry) return entry->proc;
  win::SetLastError(win::ERROR_PROC_NOT_FOUND);
  return nullptr;
}

bool FreeLibrary(HMODULE module) {
  if (reinterpret_cast<std::uintptr_t>(module) & 1u) return FreeDataModule(module);
  Table& t = TheTable();
  void* unload = nullptr;
  {
    std::lock_guard guard(t.lock);
    Module* m = FromHandle(t, module);
    if (!m) {
      win::SetLastError(win::ERROR_INVALID_HANDLE);
      return false;
    }
    if (m->loads > 0) --m->loads;
    if (m->object && m->loads == 0) {
      unload = m->object;
      std::erase_if(t.objects, [m](const std::unique_ptr<Module>& o) { return o.get() == m; });
    }
  }
  if (unload) host::Unload(unload);
  return true;
}

int LoadCount(std::string_view fileName) {
  if (!SystemModuleName(fileName) && HasFolder(fileName)) {
    HMODULE h = GetModuleHandle(fileName);
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    Module* m = h ? FromHandle(t, h) : nullptr;
    return m ? m->loads : 0;
  }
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
