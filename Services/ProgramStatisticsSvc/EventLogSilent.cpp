// Stand-in while the machine has no event log: no source, so nothing is logged.
#include "Services/ProgramStatisticsSvc/EventLogSink.h"

namespace zvprogst {

void* OpenEventSource(std::string_view) { return nullptr; }
void ReportToEventSource(void*, win::WORD, win::DWORD, const std::string&) {}
void CloseEventSource(void*) {}

}  // namespace zvprogst
