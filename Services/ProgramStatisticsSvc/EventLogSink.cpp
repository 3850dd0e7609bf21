// The logger's event-log calls through the machine's event log.
#include "Services/ProgramStatisticsSvc/EventLogSink.h"

#include "Platform/eventlog/EventLog.h"

namespace zvprogst {

void* OpenEventSource(std::string_view source) { return win::RegisterEventSource({}, source); }

void ReportToEventSource(void* source, win::WORD type, win::DWORD eventId, const std::string& text) {
  win::ReportEvent(static_cast<win::HANDLE>(source), type, 0, eventId, nullptr, {text});
}

void CloseEventSource(void* source) { win::DeregisterEventSource(static_cast<win::HANDLE>(source)); }

}  // namespace zvprogst
