#pragma once
// The database folder and files are created by the service's own account with modes that let no
// other user write them, and a link planted in their place is refused: the service runs as
// LocalSystem and must not be steered into writing where a user points it.
#include <filesystem>
#include <string>

#include "Platform/core/WinTypes.h"

namespace zvprogst {

// Checks `folder` and the `levels - 1` folders above it: each must be a real folder (not a
// link), owned by this process's user and not writable by group or others. Returns
// ERROR_ACCESS_DENIED with `why` filled when one is not.
win::DWORD CheckPrivateFolder(const std::filesystem::path& folder, int levels, std::string& why);

// Checks the database file and its journals in a checked folder: any that exists must be a
// regular file (not a link) owned by this process's user that no other user may write. A missing database file is created
// empty with mode 0644 (every local user may read the statistics; only the service writes).
win::DWORD PrepareDatabaseFile(const std::filesystem::path& file, std::string& why);

// The files SQLite keeps beside a database.
inline constexpr const char* kJournalSuffixes[] = {"-journal", "-wal", "-shm"};

}  // namespace zvprogst
