// Shared logic: durations, task times and the next run time of a task's triggers.
#include <chrono>
#include <charconv>
#include <cstdio>

#include "Platform/taskscheduler/TaskDefinition.h"

namespace win {

namespace {

using namespace std::chrono;

bool Number(std::string_view& text, std::size_t digits, unsigned* out) {
  if (text.size() < digits) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  if (ec != std::errc() || end != text.data() + digits) return false;
  text.remove_prefix(digits);
  *out = value;
  return true;
}

bool Expect(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

sys_days DaysOf(const SYSTEMTIME& st) {
  return sys_days(year_month_day(year(st.wYear), month(st.wMonth), day(st.wDay)));
}

SYSTEMTIME At(sys_days d, unsigned minuteOfDay) {
  const year_month_day ymd(d);
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
  st.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
  st.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
  st.wDayOfWeek = static_cast<WORD>(weekday(d).c_encoding());
  st.wHour = static_cast<WORD>(minuteOfDay / 60);
  st.wMinute = static_cast<WORD>(minuteOfDay % 60);
  return st;
}

// Whether the calendar trigger `t`, begun on `begin`, fires on day `d`.
bool FiresOn(const TaskTriggerData& t, sys_days begin, sys_days d) {
  const year_month_day ymd(d);
  const unsigned dow = weekday(d).c_encoding();
  const unsigned m = static_cast<unsigned>(ymd.month()) - 1;
  const unsigned dom = static_cast<unsigned>(ymd.day());
  const unsigned lastDay = static_cast<unsigned>(year_month_day_last(ymd.year(), month_day_last(ymd.month())).day());
  switch (t.type) {
    case TASK_TRIGGER_TIME: return d == begin;
    case TASK_TRIGGER_DAILY: return (d - begin).count() % (t.daysInterval ? t.daysInterval : 1) == 0;
    case TASK_TRIGGER_WEEKLY: {
      // Weeks count from the Sunday of the week the trigger begins in.
      const sys_days firstSunday = begin - days(weekday(begin).c_encoding());
      const auto week = (d - firstSunday).count() / 7;
      return (t.daysOfWeek & (1u << dow)) && week % (t.weeksInterval ? t.weeksInterval : 1) == 0;
    }
    case TASK_TRIGGER_MONTHLY:
      return (t.monthsOfYear & (1u << m)) &&
             ((t.daysOfMonth & (1u << (dom - 1))) || (t.runOnLastDayOfMonth && dom == lastDay));
    case TASK_TRIGGER_MONTHLYDOW: {
      const unsigned week = (dom - 1) / 7;  // 0 first ... 4 fifth
      const bool inWeek = (week < 4 && (t.weeksOfMonth & (1u << week))) || (t.runOnLastWeekOfMonth && dom + 7 > lastDay);
      return (t.monthsOfYear & (1u << m)) && (t.daysOfWeek & (1u << dow)) && inWeek;
    }
    default: return false;
  }
}

}  // namespace

std::optional<std::uint64_t> ParseTaskDuration(std::string_view text) {
  if (!Expect(text, 'P') || text.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  bool time = false;
  bool any = false;
  while (!text.empty()) {
    if (text.front() == 'T') {
      if (time) return std::nullopt;
      time = true;
      text.remove_prefix(1);
      continue;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + text.size() || value > 100000000) return std::nullopt;
    const char unit = *end;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    if (!time && unit == 'D') seconds += value * 86400;
    else if (time && unit == 'H') seconds += value * 3600;
    else if (time && unit == 'M') seconds += value * 60;
    else if (time && unit == 'S') seconds += value;
    else return std::nullopt;  // years and months have no fixed length
    any = true;
  }
  if (!any) return std::nullopt;
  return seconds;
}

std::string MinutesDuration(std::uint64_t minutes, bool emptyForZero) {
  if (minutes == 0 && emptyForZero) return {};
  return "PT" + std::to_string(minutes) + "M";
}

bool ParseTaskTime(std::string_view text, SYSTEMTIME* out) {
  unsigned y, mo, d, h, mi, s;
  if (!Number(text, 4, &y) || !Expect(text, '-') || !Number(text, 2, &mo) || !Expect(text, '-') ||
      !Number(text, 2, &d) || !Expect(text, 'T') || !Number(text, 2, &h) || !Expect(text, ':') ||
      !Number(text, 2, &mi) || !Expect(text, ':') || !Number(text, 2, &s))
    return false;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') text.remove_prefix(1);
  }
  if (!text.empty() && text != "Z") {
    unsigned zh, zm;
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-')) return false;
    text.remove_prefix(1);
    if (!Number(text, 2, &zh) || !Expect(text, ':') || !Number(text, 2, &zm) || zh > 14 || zm > 59) return false;
  }
  const year_month_day ymd(year(static_cast<int>(y)), month(mo), day(d));
  if (y < 1601 || !ymd.ok() || h > 23 || mi > 59 || s > 59) return false;
  if (out) {
    *out = At(sys_days(ymd), h * 60 + mi);
    out->wSecond = static_cast<WORD>(s);
  }
  return true;
}

std::string FormatTaskTime(const SYSTEMTIME& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return text;
}

std::optional<SYSTEMTIME> NextTaskRunTime(const TaskDefinitionData& task, const SYSTEMTIME& now) {
  if (!task.settings.enabled) return std::nullopt;
  const sys_days today = DaysOf(now);
  const unsigned nowMinute = now.wHour * 60u + now.wMinute + (now.wSecond || now.wMilliseconds ? 1u : 0u);
  std::optional<std::pair<sys_days, unsigned>> best;
  for (const auto& t : task.triggers) {
    if (!t.enabled || t.type == TASK_TRIGGER_EVENT || t.type >= TASK_TRIGGER_IDLE) continue;
    SYSTEMTIME start;
    if (!ParseTaskTime(t.startBoundary, &start)) continue;
    const sys_days begin = DaysOf(start);
    const unsigned startMinute = start.wHour * 60u + start.wMinute + (start.wSecond ? 1u : 0u);
    std::optional<sys_days> end;
    unsigned endMinute = 24 * 60;
    SYSTEMTIME endTime;
    if (!t.endBoundary.empty() && ParseTaskTime(t.endBoundary, &endTime)) {
      end = DaysOf(endTime);
      endMinute = endTime.wHour * 60u + endTime.wMinute;
    }
    const std::uint64_t interval = ParseTaskDuration(t.repetitionInterval).value_or(0) / 60;
    // A repetition without a duration repeats for good; within a day that is to its end.
    const std::uint64_t duration = t.repetitionDuration.empty() ? std::uint64_t{24 * 60}
                                                                : ParseTaskDuration(t.repetitionDuration).value_or(0) / 60;
    // Four years cover every calendar pattern (a 29th of February included).
    for (sys_days d = std::max(begin, today); d <= today + days(4 * 366); d += days(1)) {
      if (best && d > best->first) break;
      if (end && d > *end) break;
      if (!FiresOn(t, begin, d)) continue;
      for (std::uint64_t offset = 0;; offset += interval) {
        const std::uint64_t minute = startMinute + offset;
        if (minute >= 24 * 60) break;  // a repetition running past midnight is not followed
        const bool future = d > today || minute >= nowMinute;
        const bool ended = end && d == *end && minute > endMinute;
        if (future && !ended) {
          const std::pair<sys_days, unsigned> candidate{d, static_cast<unsigned>(minute)};
          if (!best || candidate < *best) best = candidate;
          break;
        }
        if (interval == 0 || offset + interval >= std::max<std::uint64_t>(duration, 1)) break;
      }
      if (best && best->first == d) break;
    }
  }
  if (!best) return std::nullopt;
  return At(best->first, best->second);
}

}  // namespace win
