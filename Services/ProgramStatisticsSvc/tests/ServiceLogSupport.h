#pragma once
// What the service wrote to the machine's Application log, for tests that check it and for
// failure messages that say why a running service stopped answering.
#include <string>
#include <vector>

#include "Platform/core/WinError.h"
#include "Platform/eventlog/EventLog.h"
#include "Services/ProgramStatisticsSvc/ServiceHost.h"

namespace zvprogst::test {

// The records of the service's own source, oldest first. `error` says why the log could not be
// read whole (empty when it was).
inline std::vector<win::EventLogRecord> ServiceLogRecords(std::string* error = nullptr) {
  std::vector<win::EventLogRecord> ours;
  win::HANDLE log = win::OpenEventLog("", kEventSource);
  if (!log) {
    if (error) *error = "OpenEventLog failed with " + std::to_string(win::GetLastError());
    return ours;
  }
  std::vector<win::EventLogRecord> records;
  std::vector<win::BYTE> buffer(64 * 1024);
  win::DWORD read = 0, needed = 0;
  while (win::ReadEventLog(log, win::EVENTLOG_SEQUENTIAL_READ | win::EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                           static_cast<win::DWORD>(buffer.size()), &read, &needed))
    if (win::DWORD rc = win::DecodeEventLogRecords(buffer.data(), read, &records); rc != 0) {
      if (error) *error = "a record block did not decode (" + std::to_string(rc) + ")";
      break;
    }
  win::CloseEventLog(log);
  for (auto& r : records)
    if (r.sourceName == kEventSource) ours.push_back(std::move(r));
  return ours;
}

}  // namespace zvprogst::test
