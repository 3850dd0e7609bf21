#pragma once
// The permanent compatibility layers Windows keeps for the running program's own executable
// (per user and per machine), read and removed through apphelp's GetPermLayers and
// SetPermLayers. apphelp is loaded once, from the system folder only, and its two functions
// are bound by name, so a program also starts where they are missing: every call then fails
// with ERROR_CALL_NOT_IMPLEMENTED.
#include <string>
#include <string_view>

#include "Platform/core/WinTypes.h"
#include "Platform/modules/MachineModules.h"

namespace Units {

using win::DWORD;

constexpr DWORD GPLK_USER = 1;
constexpr DWORD GPLK_MACHINE = 2;

// The apphelp module, loaded on the first call and kept (null, also kept, when it failed).
win::modules::HMODULE LoadAppHelp();
// Forgets the module and its functions, so the next call loads them again (a test that changes
// the module table within one process).
void ForgetAppHelp();

// The bound functions (see Platform/system/System.h for the sizes and scopes).
bool ZVGetPermLayers(std::string_view path, std::string* layers, DWORD& bytes, DWORD flags);
bool ZVSetPermLayers(std::string_view path, std::string_view layers, bool machine);

// The program's own path (Windows form, under 260 characters); empty and false when it cannot
// be found.
bool GetOwnExePath(std::string& path);
bool GetOwnPermLayers(std::string* layers, DWORD& bytes, DWORD flags);
void SetOwnPermLayers(std::string_view layers, bool machine);

// Whether the own executable has layers in the scope: a size query that succeeds with more than
// the terminating zero.
bool HasOwnPermLayers(DWORD flags);

}  // namespace Units
