#pragma once
// The logs' files and who may change them (inside the event log area; not for callers).
//
// Every log file belongs to the machine's owner, the account that owns the machine folder (root
// for a system-wide machine): `eventlog/` is 0755 and each `<log>.evt` 0644 of that account,
// and the owner's processes append under `<log>.writelock`, a lock file only that account can open.
// Another account never opens a log for writing: its records and clears go to the writer, a
// process of the owner (EventLogWriter.h), which stamps the sender's SID itself.
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/eventlog/EventLog.h"

namespace win::evlog {

// The account that owns the machine folder, or the current account when there is none yet.
unsigned LogOwner();
bool IsLogOwner();
// `eventlog/` of the machine folder.
std::filesystem::path LogFolder();
// Makes or checks `eventlog/` (0755, the owner's). Only the owner makes it.
DWORD EnsureLogFolder();

// The log a source writes to (or a log of that name), else Application.
std::string LogNameForSource(std::string_view source);
// Whether any account may report to `log` (only the Application log).
bool IsOpenToEveryone(const std::string& log);

// The owner's own writes, under the log's private lock. `record` gets its number here.
DWORD AppendRecord(const std::string& log, EventLogRecord record);
DWORD ClearLog(const std::string& log);

// Sends even the owner's records through the writer (measurements and tests).
void SetReportThroughWriter(bool on);
bool ReportThroughWriter();

}  // namespace win::evlog
