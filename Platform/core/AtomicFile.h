#pragma once
// The one way the machine and the system rewrite a file.
//
// ReplaceFileAtomically writes a temporary file of its own beside the target (a new, unique
// name, so two writers never share one), flushes it, renames it over the target and syncs the
// folder. After a crash at any point the target holds either its old content or the whole new
// content, never a mix; a stray temporary file may remain. Its host calls go through the write
// path's table (HostCalls.h).
#include <filesystem>
#include <functional>
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace win {

// Returns ERROR_SUCCESS or a Windows error; `mode` is the new file's host permission bits.
DWORD ReplaceFileAtomically(const std::filesystem::path& target, std::string_view content, unsigned mode = 0644);

// The same, for content made piece by piece (too large to hold at once, or read from a file
// that must stay open). `produce` hands each piece to the sink it is given, which answers
// ERROR_SUCCESS or the error that ends the replace; `produce` returns ERROR_SUCCESS or its own
// error, and any error leaves the target as it was. With `flush` false nothing waits for the
// disk: the target is still never a mix when a process dies, but a host crash may leave it
// empty. Only stores that have chosen that trade (a throwaway test machine) pass false.
using ContentSink = std::function<DWORD(std::string_view piece)>;
DWORD ReplaceFileAtomically(const std::filesystem::path& target,
                            const std::function<DWORD(const ContentSink& sink)>& produce, unsigned mode,
                            bool flush = true);

}  // namespace win
