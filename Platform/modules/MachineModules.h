#pragma once
// The machine's own table of system modules, through which programs and libraries bind
// Windows entry points by name. Modules are found only in the machine's system folder: a bare
// file name or a full path into that folder; anything else (the program's folder, the current
// folder, any other path) is refused with ERROR_MOD_NOT_FOUND, so nothing a user controls is
// ever loaded.
//
// Which exports a module has follows the machine's own Windows (not what a program's
// compatibility layers make it say): kernel32's GetProductInfo only from Windows Vista on,
// second-level service configuration only from Windows 2000 on. The machine's areas list the
// exports of kernel32 and apphelp here; a library above the machine that serves further exports
// over the machine's areas adds them with AddExportSource before it binds.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::modules {

using FARPROC = void (*)();
struct ModuleTag;
using HMODULE = ModuleTag*;

// The machine's system folder, as Windows paths give it.
std::string SystemDirectory();

// Increments the module's load count; null with the last error set when refused or absent.
HMODULE LoadLibrary(std::string_view fileName);
// A module that is loaded already (no load, no count); null when it is not.
HMODULE GetModuleHandle(std::string_view fileName);
FARPROC GetProcAddress(HMODULE module, std::string_view exportName);
bool FreeLibrary(HMODULE module);

// How often a module is loaded right now (0 when not), for tests of the binding counters.
int LoadCount(std::string_view fileName);

// Test hooks: give a module an export it lacks, or hide one it has (proc = null).
void SetExportOverride(std::string_view fileName, std::string_view exportName, FARPROC proc);
void ClearExportOverrides();

template <typename F>
FARPROC ToProc(F* fn) {
  return reinterpret_cast<FARPROC>(fn);
}

struct ExportEntry {
  std::string module;    // lower-case file name
  std::string name;      // export name as bound
  FARPROC proc;
  DWORD minMajor;        // Windows NT major version the export first appears in (0: always)
  bool ntOnly;           // absent on the Windows 9x platform
};

// Adds a list of exports; each source is asked once, the first time an export is looked up
// after it was added. Adding the same source again changes nothing.
using ExportSource = void (*)(std::vector<ExportEntry>& out);
void AddExportSource(ExportSource source);

}  // namespace win::modules
