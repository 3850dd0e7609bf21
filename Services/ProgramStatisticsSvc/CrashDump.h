#pragma once
// The crash-dump filter: on a fault the program writes a dump beside its program file, named
// after it with the UTC time ("ZVProgSt_20261214-091500.dmp"), then ends as it would without
// the filter. The dump holds the fault and the threads' call stacks; the database key is wiped
// from memory after each use, so it is not in there.
#include <string>

namespace zvprogst {

void InstallCrashDumpFilter();

// The dump file name for a program path at a UTC time (year, month, ... second): the extension
// of the file name is replaced, a name without one gets the suffix appended.
std::string CrashDumpName(const std::string& programPath, int year, int month, int day, int hour, int minute,
                          int second);

// Whether this is a 32-bit program on 64-bit Windows.
bool IsRunningUnderWow64();

}  // namespace zvprogst
