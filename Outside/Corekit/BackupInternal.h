#pragma once
// Recording hooks that Corekit's units share with the backup session (not for callers).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/registry/Registry.h"

namespace Corekit::detail {

// Each records the present state once per session when a session is recording, and returns a
// Windows error when the record could not be written (the caller then must not change anything).
win::DWORD RecordRegistryValue(win::HKEY root, const std::string& path, const std::string& name, win::REGSAM sam);
// Records that the session made the key `path` (it was not there before).
win::DWORD RecordKeyMade(win::HKEY root, const std::string& path, win::REGSAM sam);
win::DWORD RecordIniValue(const std::string& iniFile, const std::string& section, const std::string& key,
                          const std::optional<std::string>& value);

}  // namespace Corekit::detail

namespace UndoCenter {
struct Record;
}

namespace Zvregistry {
win::DWORD RestoreIniValue(const std::string& iniFile, const std::string& section, const std::string& key,
                           const std::optional<std::string>& value);
}

namespace Corekit::detail {
// Writes one raw value in the default view through Corekit (recorded like every Corekit write).
bool WriteRegistryValue(win::HKEY root, const std::string& path, const std::string& name, win::DWORD type,
                        const std::vector<win::BYTE>& data);

// Bytes as lower-case hexadecimal digits, as records keep binary data.
std::string Hex(const std::vector<win::BYTE>& data);

// Appends `record` to the open, recording session unless `key` is already recorded in it.
win::DWORD RecordOnce(const std::string& key, const UndoCenter::Record& record);
// Takes back the open session's record of `key` when the change it was made for did not happen:
// nothing when the session does not hold `key`, ERROR_INVALID_DATA unless the last RecordOnce
// call added it (one that found `key` recorded already added nothing to take back).
win::DWORD Withdraw(const std::string& key);
// The view a registry record names for a key opened with `sam`: the one asked for, else the
// program's own (KEY_WOW64_32KEY for a 32-bit program on a 64-bit machine), 0 on a 32-bit machine.
win::REGSAM RecordedView(win::REGSAM sam);
// Whether the open session has recorded `key`.
bool Recorded(const std::string& key);
// Takes what the open session recorded under `key` out of it again (the newest record `match`
// accepts, into `removed`); ERROR_NOT_FOUND when it holds nothing under that key.
win::DWORD Withdraw(const std::string& key, const std::function<bool(const UndoCenter::Record&)>& match,
                    UndoCenter::Record& removed);

// File backups (BackupFiles.cpp): the records' check, and putting a file (from the copy of
// `account`) or a removed folder back.
bool BackupRecordValid(const UndoCenter::Record& r);
win::DWORD RestoreFile(const std::vector<std::string>& fields, unsigned account);
// Whether RestoreFile could put the file back: its copy opens, and its folder (when there) takes
// a new file from this process. Changes nothing.
win::DWORD CheckRestoreFile(const std::vector<std::string>& fields, unsigned account);
win::DWORD RestoreFolder(const std::vector<std::string>& fields);

}  // namespace Corekit::detail
