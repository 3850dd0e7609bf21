#pragma once
// The event-log calls the logger makes (RegisterEventSource, ReportEvent, DeregisterEventSource),
// in one place, served from the machine's event log.
#include <string>
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace zvprogst {

// Event types as ReportEvent takes them.
inline constexpr win::WORD kEventSuccess = 0;
inline constexpr win::WORD kEventError = 1;
inline constexpr win::WORD kEventWarning = 2;
inline constexpr win::WORD kEventInformation = 4;

void* OpenEventSource(std::string_view source);
void ReportToEventSource(void* source, win::WORD type, win::DWORD eventId, const std::string& text);
void CloseEventSource(void* source);

}  // namespace zvprogst
