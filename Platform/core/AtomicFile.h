#pragma once
// The one way the machine and the system rewrite a file.
//
// ReplaceFileAtomically writes a temporary file beside the target, flushes it, renames it over
// the target and syncs the folder. After a crash at any point the target holds either its old
// content or the whole new content, never a mix; a stray temporary file may remain.
#include <filesystem>
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace win {

// Returns ERROR_SUCCESS or a Windows error; `mode` is the new file's host permission bits.
DWORD ReplaceFileAtomically(const std::filesystem::path& target, std::string_view content, unsigned mode = 0644);

}  // namespace win
