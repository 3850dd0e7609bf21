#pragma once
// The machine's one record of calls to outside programs: every stand-in program that only
// records (the Recorder, installed under each Windows name the machine has) adds one row saying
// how it was called.
//
// `<machine>/Outside/calls.tsv` belongs to the machine's owner (0644 in a 0755 folder) and only
// the owner's processes write it, under a lock only the owner can open. Any other account's
// call goes into a file of its own in `Outside/incoming/` (sticky, writable by all, readable by
// none but the owner), which the owner folds into calls.tsv at its next append. A row's user is
// taken from the owner of the file that holds it, never from its text, so no account can forge,
// rewrite or remove another's row.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win::machine {

struct OutsideCall {
  std::string commandLine;
  std::string verb;       // the shell's verb; empty when started by CreateProcess
  int showCommand = 0;    // STARTUPINFO's wShowWindow
  std::string user;       // the caller's SID
  std::string time;       // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

// `<machine>/Outside`, `calls.tsv`, `incoming/`.
std::filesystem::path OutsideFolder();

// Makes the record's folders and empty file with their modes (machine creation, as the owner).
DWORD CreateOutsideRecord(const std::filesystem::path& machineFolder);

// Adds `call` (its user is this process's account, whatever it says) to the record. Returns a
// Windows error.
DWORD AppendOutsideCall(const OutsideCall& call);

// Every row of the record: calls.tsv's, then those still waiting in incoming/ (when this account
// may list them), oldest first. Rows that do not parse are skipped.
std::vector<OutsideCall> ReadOutsideCalls();

// The exit code the Recorder gives under a Windows name ("MsiExec.exe"), from the machine's
// settings; 0 unless set.
DWORD OutsideExitCode(std::string_view windowsName);
DWORD SetOutsideExitCode(std::string_view windowsName, DWORD exitCode);

// One row's text (without its line end) and back; a tab, line end or backslash inside a field
// is escaped, so no argument can forge a field or a row.
std::string FormatOutsideCallRow(const OutsideCall& call);
bool ParseOutsideCallRow(std::string_view row, OutsideCall* call);

}  // namespace win::machine
