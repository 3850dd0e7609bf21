#pragma once
// In-process COM objects made straight from a library file, without any registry entry, and the
// package's list of the libraries loaded that way (kept until they can be unloaded).
//
// Libraries are loaded by their full path in the program folder only: a bare name is taken from
// there, a path elsewhere is refused, so no search order decides which file is loaded.
// The list is locked: the tuning engine's scan thread and the collector thread both make objects.
#include <string>

#include "Platform/com/Com.h"
#include "Platform/modules/MachineModules.h"

namespace zvapps {

// The folder the package loads its outside libraries from: the running program's folder unless
// the host set another (SetProgramFolder, before the first load).
std::string ProgramFolder();
void SetProgramFolder(std::string folder);
// `fileName`'s full path in `folder`: a bare name, or a path naming a file right in the folder
// (any case); "" for anything else.
std::string LibraryPathInFolder(const std::string& folder, const std::string& fileName);

// Where the package loads the outside library `fileName` from: the program folder; when the host
// set none and the running program's folder lacks the file (a program run from outside the
// suite's folder, as the build's tools are), the suite's installed program folder
// (<Program Files>\Zelvo Software\Zelvo Utilities, where setup puts ZVPSAPI.DLL). "" as
// LibraryPathInFolder gives it.
std::string OutsideLibraryPath(const std::string& fileName);

// Upper-cases the letters a to z only, as the list compares names.
std::string UpperCaseFileName(const std::string& fileName);

// Obj is null whenever anything fails; the library is then released again when this call
// loaded it. Never raises.
void ZVCoCreateObject(const std::string& fileName, const win::CLSID& clsid, win::ComPtr<win::IUnknown>& obj);

// Releases the first listed library of that name (any letter case) when its DllCanUnloadNow
// answers S_OK; False when not listed or not ready.
bool ZVTryToUnloadDLL(const std::string& fileName);

// The package's end: every listed library is offered for unloading (released only when it says
// it can be) and the list is emptied.
void ZVComHelperEnd();

// How many entries the list holds for that name (tests).
int DLLListCount(const std::string& fileName);

}  // namespace zvapps
