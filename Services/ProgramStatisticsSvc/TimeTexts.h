#pragma once
// The statistics database's time texts under the service's names; the format is the statistics
// client's too, so it lives with the client (Outside/ZVPSAPI).
#include "Outside/ZVPSAPI/StatisticsTimeTexts.h"

namespace zvprogst {

using zvpsapi::DayStart;
using zvpsapi::FormatTimeText;
using zvpsapi::kTimeTextFormat;
using zvpsapi::NextDayStart;
using zvpsapi::Now;
using zvpsapi::NowText;
using zvpsapi::ParseTimeText;
using zvpsapi::TruncateTimeOfDay;

}  // namespace zvprogst
