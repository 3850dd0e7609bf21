#pragma once
// Corekit's reader of password-protected zip archives (AES or the classic zip encryption), as the
// suite ships its protected data files: one archive holds one document.
#include <cstddef>
#include <string>

#include "Platform/core/WinTypes.h"

namespace Zvzip {

// The most an archive or its document may hold; anything larger is refused unread.
constexpr std::size_t kMaxArchiveBytes = std::size_t{16} << 20;

// Reads the first entry of the archive `fileName` (a Windows path) with `password` into `text`.
// Errors: the file's own (ERROR_FILE_NOT_FOUND, ...), ERROR_INVALID_PASSWORD for a wrong or missing
// password, ERROR_BAD_FORMAT for anything that is not a readable archive with one entry at least,
// or larger than kMaxArchiveBytes (packed or unpacked). `text` is empty on any error.
win::DWORD ReadPasswordZipText(const std::string& fileName, const std::string& password, std::string& text);
// The same on the archive's bytes.
win::DWORD ReadPasswordZipBytes(const std::string& archive, const std::string& password, std::string& text);

// The password of the suite's protected data files: the machine-wide product setting
// "DataArchivePassword" of subkey "Pacemoor" (HKLM\SOFTWARE\Zelvo\Utilities\Pacemoor), which the
// build also archives the files with. Empty when it is not set.
std::string DataArchivePassword();

}  // namespace Zvzip
