#pragma once
// The event log: event sources, reporting, and reading, backing up and clearing a log.
//
// Logs and their sources are registered where Windows keeps them
// (HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>); the records live in the
// machine folder (eventlog/<log>.evt, format in EventLogFile.h), shared by every process.
// Handles are kernel handles of the machine (close them with CloseEventLog or
// DeregisterEventSource). Failures return FALSE / nullptr with win::GetLastError() set.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/core/WinTypes.h"

namespace win {

using BOOL = int;

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

constexpr DWORD EVENTLOG_SEQUENTIAL_READ = 0x1;
constexpr DWORD EVENTLOG_SEEK_READ = 0x2;
constexpr DWORD EVENTLOG_FORWARDS_READ = 0x4;
constexpr DWORD EVENTLOG_BACKWARDS_READ = 0x8;

// One record as ReadEventLog's buffer holds it (Windows' EVENTLOGRECORD, UTF-16), decoded.
struct EventLogRecord {
  DWORD recordNumber = 0;
  DWORD timeGenerated = 0;  // seconds since 1970-01-01 UTC
  DWORD timeWritten = 0;
  DWORD eventId = 0;
  WORD eventType = 0;
  WORD eventCategory = 0;
  std::string sourceName;
  std::string computerName;
  std::vector<BYTE> userSid;  // binary SID, empty when none
  std::vector<std::string> strings;
  std::vector<BYTE> data;
};

// `server` empty or the local machine; another gives RPC_S_SERVER_UNAVAILABLE. A source that
// no log lists writes to the Application log, as on Windows.
HANDLE RegisterEventSource(std::string_view server, std::string_view sourceName);
BOOL DeregisterEventSource(HANDLE eventLog);
// `userSid`: a binary SID or null. Fails with ERROR_LOG_FILE_FULL when the log is full and
// its retention forbids overwriting.
BOOL ReportEvent(HANDLE eventLog, WORD type, WORD category, DWORD eventId, const std::vector<BYTE>* userSid,
                 const std::vector<std::string>& strings, const std::vector<BYTE>& data = {});

// Opens the log named `sourceName`, or the log that holds that source, or else Application.
// `server` may name another computer of the network (Platform/registry/MachineInfo.h): its log
// is read from its machine folder, as its registry names it; it cannot be cleared here
// (ERROR_NOT_SUPPORTED) nor watched (ERROR_INVALID_HANDLE). Any other server gives
// RPC_S_SERVER_UNAVAILABLE.
HANDLE OpenEventLog(std::string_view server, std::string_view sourceName);
// Reads a backup in the classic layout (EventLogFile.h; what BackupEventLog writes) or in this
// machine's own log layout. A backup named by a link (in its last part) or that is no regular
// file (a FIFO, a device, a folder) is refused with ERROR_ACCESS_DENIED, without waiting on it.
HANDLE OpenBackupEventLog(std::string_view server, std::string_view fileName);
BOOL CloseEventLog(HANDLE eventLog);

// Reads whole records into `buffer` in Windows' layout. No record fits: ERROR_INSUFFICIENT_BUFFER
// with `*minNumberOfBytesNeeded` the next record's size; none left: ERROR_HANDLE_EOF; the log
// was cleared since the last read: ERROR_EVENTLOG_FILE_CHANGED (reading starts again).
BOOL ReadEventLog(HANDLE eventLog, DWORD readFlags, DWORD recordOffset, void* buffer, DWORD numberOfBytesToRead,
                  DWORD* bytesRead, DWORD* minNumberOfBytesNeeded);
BOOL GetNumberOfEventLogRecords(HANDLE eventLog, DWORD* numberOfRecords);
BOOL GetOldestEventLogRecord(HANDLE eventLog, DWORD* oldestRecord);
// Writes the classic layout (EventLogFile.h). The file must not exist yet (ERROR_ALREADY_EXISTS).
BOOL BackupEventLog(HANDLE eventLog, std::string_view backupFileName);
// Backs up first when `backupFileName` is not empty; needs an administrator.
BOOL ClearEventLog(HANDLE eventLog, std::string_view backupFileName);
// Sets `event` (a kernel event) whenever a record is written to the log or it is cleared.
BOOL NotifyChangeEventLog(HANDLE eventLog, HANDLE event);

// Decodes the records ReadEventLog put in a buffer. Checks every length and offset; fails
// (ERROR_INVALID_DATA) on anything malformed, keeping the records decoded so far.
DWORD DecodeEventLogRecords(const BYTE* buffer, std::size_t size, std::vector<EventLogRecord>* records);

}  // namespace win
