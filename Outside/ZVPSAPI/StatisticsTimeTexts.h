#pragma once
// Times (64-bit seconds since 1970) and the local-time texts the statistics database stores:
// "%Y-%m-%d %H:%M:%S"; a day key is the text of a local midnight. Part of the database's format,
// which the service writes and the client reads.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace zvpsapi {

inline constexpr const char* kTimeTextFormat = "%Y-%m-%d %H:%M:%S";

// 0 for no text, the current time for a text beginning with "now", -1 for an unreadable text.
std::int64_t ParseTimeText(std::string_view text);

// The local broken-down time of `time` with its seconds of the day rounded down to a multiple
// of `step` (0 counts as 1).
bool TruncateTimeOfDay(std::int64_t time, std::uint32_t step, std::tm& brokenDown);

// Empty on failure. Step 1 gives the full time, step 86400 the day key.
std::string FormatTimeText(std::int64_t time, std::uint32_t step = 1);
std::string FormatTimeText(std::int64_t time, std::uint32_t step, const char* format);

// The local midnight that begins the calendar day of `time`, or -1.
std::int64_t DayStart(std::int64_t time);

// The local midnight that begins the calendar day after the one beginning at `dayStart`, or -1.
// Days are 23, 24 or 25 hours long, so this is not dayStart + 86400.
std::int64_t NextDayStart(std::int64_t dayStart);

std::int64_t Now();
std::string NowText();

}  // namespace zvpsapi
