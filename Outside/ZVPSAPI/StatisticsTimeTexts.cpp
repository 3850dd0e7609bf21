#include "Outside/ZVPSAPI/StatisticsTimeTexts.h"

#include <cstring>

namespace zvpsapi {

namespace {

// Reads the decimal digits starting at `pos` (none read gives 0).
int NumberAt(const char* text, std::size_t pos) {
  int value = 0;
  for (std::size_t i = pos; text[i] >= '0' && text[i] <= '9' && i < pos + 4; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// mktime with daylight saving decided by the zone for that wall time. Passing the flag of some
// other moment would put a midnight an hour off on the days the clocks change.
std::int64_t LocalToTime(std::tm tm) {
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? -1 : static_cast<std::int64_t>(t);
}

}  // namespace

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t ParseTimeText(std::string_view text) {
  if (text.empty()) return 0;
  if (text.substr(0, 3) == "now") return Now();
  std::size_t len = text.size() > 20 ? 20 : text.size();
  if (len != 19 && len != 10) return -1;
  char buf[] = "0000-00-00 00:00:00";
  std::memcpy(buf, text.data(), len);
  std::tm tm{};
  tm.tm_sec = NumberAt(buf, 17);
  tm.tm_min = NumberAt(buf, 14);
  tm.tm_hour = NumberAt(buf, 11);
  tm.tm_mday = NumberAt(buf, 8);
  tm.tm_mon = NumberAt(buf, 5) - 1;
  tm.tm_year = NumberAt(buf, 0) - 1900;
  static const int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > kDaysInMonth[tm.tm_mon] ||
      tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return -1;
  std::tm checked = tm;
  std::int64_t t = LocalToTime(tm);
  if (t == -1) return -1;
  // 29 February of a common year rolls over into March: not a date.
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm back{};
  if (!localtime_r(&tt, &back) || back.tm_mon != checked.tm_mon || back.tm_mday != checked.tm_mday) return -1;
  return t;
}

bool TruncateTimeOfDay(std::int64_t time, std::uint32_t step, std::tm& brokenDown) {
  if (step == 0) step = 1;
  std::time_t t = static_cast<std::time_t>(time);
  if (!localtime_r(&t, &brokenDown)) return false;
  std::uint32_t secs = static_cast<std::uint32_t>(brokenDown.tm_hour * 3600 + brokenDown.tm_min * 60 + brokenDown.tm_sec);
  secs -= secs % step;
  brokenDown.tm_hour = static_cast<int>(secs / 3600);
  brokenDown.tm_min = static_cast<int>(secs / 60 % 60);
  brokenDown.tm_sec = static_cast<int>(secs % 60);
  return true;
}

std::string FormatTimeText(std::int64_t time, std::uint32_t step, const char* format) {
  std::tm tm{};
  if (!TruncateTimeOfDay(time, step, tm)) return {};
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return n == 0 ? std::string() : std::string(buf, n);
}

std::string FormatTimeText(std::int64_t time, std::uint32_t step) { return FormatTimeText(time, step, kTimeTextFormat); }

std::int64_t DayStart(std::int64_t time) {
  std::tm tm{};
  if (!TruncateTimeOfDay(time, 86400, tm)) return -1;
  return LocalToTime(tm);
}

std::int64_t NextDayStart(std::int64_t dayStart) {
  std::time_t t = static_cast<std::time_t>(dayStart);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return -1;
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return LocalToTime(tm);
}

std::string NowText() { return FormatTimeText(Now(), 1); }

}  // namespace zvpsapi
