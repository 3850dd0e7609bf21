#pragma once
// Shared types of the Corekit package: the date-time of the product settings and the log.
#include <functional>
#include <string>
#include <string_view>

#include "Platform/core/Time.h"

namespace Corekit {

// Days since 1899-12-30 00:00, local time; the fraction is the time of day.
using TDateTime = double;

// A calendar date as a date-time (midnight); False for a date that does not exist.
bool TryEncodeDate(int year, int month, int day, TDateTime& date);
// A SYSTEMTIME as a date-time (0 for a date that does not exist).
TDateTime SystemTimeToDateTime(const win::SYSTEMTIME& st);

// The present local time.
TDateTime Now();
// One second as a date-time difference.
constexpr TDateTime kOneSecond = 1.0 / 86400.0;

// Corekit's diagnostic log. Lines go to standard error unless a sink is installed (tests do).
void Log(std::string_view text);
using LogSink = std::function<void(const std::string&)>;
// Installs a sink (or the default with an empty one); returns the previous sink.
LogSink SetLogSink(LogSink sink);

}  // namespace Corekit
