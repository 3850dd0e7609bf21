#pragma once
// The machine's own table of system modules, through which the library binds its Windows
// entry points by name. Modules are found only in the machine's system folder: a bare file
// name or a full path into that folder; anything else (the program's folder, the current
// folder, any other path) is refused with ERROR_MOD_NOT_FOUND, so nothing a user controls is
// ever loaded.
//
// Which modules and exports exist follows the machine: its Windows version decides which
// exports a module has (second-level service configuration only from Windows 2000 on).
#include <string>
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace winlayer::modules {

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

}  // namespace winlayer::modules
