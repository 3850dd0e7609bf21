#pragma once
// The machine's own table of modules, through which programs and libraries bind entry points
// by name. A bare file name, or a full path into the machine's system folder, finds only the
// machine's system modules. Any other full path (a Windows drive path or a host path) loads one
// of the project's own shared objects, found by that exact path: its exported `extern "C"`
// symbols are its exports. A relative name with a folder, or a path with a "." or ".."
// component, is refused with ERROR_MOD_NOT_FOUND, so the current folder never decides what is
// loaded. A file that is missing gives ERROR_MOD_NOT_FOUND, one that is not a shared object
// ERROR_BAD_EXE_FORMAT, and one another account could have replaced (owned by neither root nor
// the caller, or writable by others) ERROR_ACCESS_DENIED. A shared object is loaded once per
// file however it is named; FreeLibrary unloads it when its count reaches zero.
//
// A module file that is a Windows image (PE, headers and resources only, as the build makes the
// suite's modules) stands for its companion shared object, the file beside it named as the image
// with ".so" added: an image of the caller's bitness (64-bit for a native program on a 64-bit
// machine, else 32-bit) loads the companion, one of the other bitness or a damaged one fails
// with ERROR_BAD_EXE_FORMAT (193), as Windows refuses an image of the wrong machine.
// A module that links its own copy of the machine's code may export
// `extern "C" void ZelvoModuleAttach(int programIs32Bit, const char* fileName)`: the table calls
// it once after the module's first load with the caller's bitness, so the module sees the
// caller's registry view, and the name it was loaded by (as a DLL learns its own file name).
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

// How often a module is loaded right now (0 when not), for tests of the binding counters. A
// shared object is named by the path it was loaded with.
int LoadCount(std::string_view fileName);

// Test hooks: give a module an export it lacks, or hide one it has (proc = null). A project's
// module is named by its file name alone ("Test32.dll"), wherever it lies.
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
