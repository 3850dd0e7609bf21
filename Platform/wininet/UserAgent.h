#pragma once
// urlmon's user-agent string, built as the browser builds it from the registry: under
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Internet Settings", the "5.0\User Agent" key's
// default value (the product, "Mozilla/4.0"), "Compatible" ("compatible"), "Version" ("MSIE"
// and the major.minor file version of the installed IEXPLORE.EXE) and "Platform" ("Windows NT"
// and the machine's version), the current user's value before the machine's; then the tokens,
// which are the value names of "User Agent\Pre Platform" and "5.0\User Agent\Pre Platform" (and
// the same for "Post Platform"), the machine's before the user's, each once:
//
//   <product> (<compatible>; <version>; <pre tokens>; <platform>[; WOW64]; <post tokens>)
//
// "WOW64" stands for a 32-bit program on a 64-bit machine. Every key is read in the caller's
// registry view. urlmon.dll in the module table exports ObtainUserAgentString.
#include <string>
#include <vector>

#include "Platform/com/Com.h"
#include "Platform/modules/MachineModules.h"

namespace win {

// The string and its terminator into `buffer` (`*size` bytes). A null buffer, or one too small,
// gives E_OUTOFMEMORY with the size the string needs in `*size`; a null size E_INVALIDARG.
// `option` 0 is the browser's own string (no other option is served: E_INVALIDARG).
HRESULT ObtainUserAgentString(DWORD option, char* buffer, DWORD* size);

// The string as ObtainUserAgentString gives it, for the machine's own tools.
std::string BuildUserAgentString();

// Tokens the browser leaves out of its string although the registry lists them (compared
// without regard to case), as a browser that ignores a token does; an empty list restores the
// whole string. For tests.
void SetIgnoredUserAgentTokens(std::vector<std::string> tokens);

// urlmon's exports for the module table (modules::AddExportSource).
void AddUrlmonExports(std::vector<modules::ExportEntry>& out);

}  // namespace win
