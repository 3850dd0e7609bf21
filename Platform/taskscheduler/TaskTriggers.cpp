// Shared logic: 1.0's 48-byte triggers as 2.0 triggers, and their wording.
#include <chrono>
#include <cstdio>

#include "Platform/taskscheduler/MsTask.h"

namespace win {

namespace {

using namespace std::chrono;

bool ValidDate(WORD y, WORD m, WORD d) {
  return y >= 1601 && y <= 9999 && year_month_day(year(y), month(m), day(d)).ok();
}

std::string Date(WORD y, WORD m, WORD d, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME st;
  st.wYear = y;
  st.wMonth = m;
  st.wDay = d;
  st.wHour = hour;
  st.wMinute = minute;
  st.wSecond = second;
  return FormatTaskTime(st);
}

DWORD Minutes(const std::string& duration) {
  return static_cast<DWORD>(std::min<std::uint64_t>(ParseTaskDuration(duration).value_or(0) / 60, 0xFFFFFFFFu));
}

// "10:00 AM", "5:15 PM", "12:00 AM".
std::string Clock(WORD hour, WORD minute) {
  char text[16];
  std::snprintf(text, sizeof text, "%u:%02u %s", hour % 12 == 0 ? 12u : hour % 12u, minute, hour < 12 ? "AM" : "PM");
  return text;
}

std::string ShortDate(WORD y, WORD m, WORD d) { return std::to_string(m) + "/" + std::to_string(d) + "/" + std::to_string(y); }

std::string Days(WORD days) {
  static constexpr const char* kNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string out;
  for (int i = 0; i < 7; ++i)
    if (days & (1u << i)) out += (out.empty() ? "" : ", ") + std::string(kNames[i]);
  return out;
}

std::string Months(WORD months) {
  static constexpr const char* kNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if ((months & 0xFFF) == 0xFFF) return "every month";
  std::string out;
  for (int i = 0; i < 12; ++i)
    if (months & (1u << i)) out += (out.empty() ? "" : ", ") + std::string(kNames[i]);
  return out;
}

std::string Span(DWORD minutes) {
  if (minutes % 60 == 0) return std::to_string(minutes / 60) + " hour(s)";
  return std::to_string(minutes) + " minute(s)";
}

}  // namespace

HRESULT TriggerToV1(const TaskTriggerData& t, TASK_TRIGGER* out) {
  TASK_TRIGGER r{};
  r.cbTriggerSize = sizeof(TASK_TRIGGER);
  switch (t.type) {
    case TASK_TRIGGER_TIME: r.TriggerType = TASK_TIME_TRIGGER_ONCE; break;
    case TASK_TRIGGER_DAILY:
      r.TriggerType = TASK_TIME_TRIGGER_DAILY;
      r.Type.Daily.DaysInterval = t.daysInterval;
      break;
    case TASK_TRIGGER_WEEKLY:
      r.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
      r.Type.Weekly.WeeksInterval = t.weeksInterval;
      r.Type.Weekly.rgfDaysOfTheWeek = t.daysOfWeek;
      break;
    case TASK_TRIGGER_MONTHLY:
      r.TriggerType = TASK_TIME_TRIGGER_MONTHLYDATE;
      r.Type.MonthlyDate.rgfDays = t.daysOfMonth;
      r.Type.MonthlyDate.rgfMonths = t.monthsOfYear;
      break;
    case TASK_TRIGGER_MONTHLYDOW: {
      r.TriggerType = TASK_TIME_TRIGGER_MONTHLYDOW;
      WORD week = t.runOnLastWeekOfMonth ? TASK_LAST_WEEK : 0;
      for (WORD i = 0; i < 4 && !week; ++i)
        if (t.weeksOfMonth & (1u << i)) week = static_cast<WORD>(i + 1);
      r.Type.MonthlyDOW.wWhichWeek = week;
      r.Type.MonthlyDOW.rgfDaysOfTheWeek = t.daysOfWeek;
      r.Type.MonthlyDOW.rgfMonths = t.monthsOfYear;
      break;
    }
    case TASK_TRIGGER_IDLE: r.TriggerType = TASK_EVENT_TRIGGER_ON_IDLE; break;
    case TASK_TRIGGER_BOOT: r.TriggerType = TASK_EVENT_TRIGGER_AT_SYSTEMSTART; break;
    case TASK_TRIGGER_LOGON: r.TriggerType = TASK_EVENT_TRIGGER_AT_LOGON; break;
    default: return SCHED_E_TASK_NOT_V1_COMPAT;
  }
  SYSTEMTIME st;
  if (ParseTaskTime(t.startBoundary, &st)) {
    r.wBeginYear = st.wYear;
    r.wBeginMonth = st.wMonth;
    r.wBeginDay = st.wDay;
    r.wStartHour = st.wHour;
    r.wStartMinute = st.wMinute;
  }
  if (!t.endBoundary.empty() && ParseTaskTime(t.endBoundary, &st)) {
    r.wEndYear = st.wYear;
    r.wEndMonth = st.wMonth;
    r.wEndDay = st.wDay;
    r.rgFlags |= TASK_TRIGGER_FLAG_HAS_END_DATE;
  }
  r.MinutesInterval = Minutes(t.repetitionInterval);
  r.MinutesDuration = Minutes(t.repetitionDuration);
  if (t.stopAtDurationEnd) r.rgFlags |= TASK_TRIGGER_FLAG_KILL_AT_DURATION_END;
  if (!t.enabled) r.rgFlags |= TASK_TRIGGER_FLAG_DISABLED;
  r.wRandomMinutesInterval = static_cast<WORD>(std::min<DWORD>(Minutes(t.randomDelay), 0xFFFF));
  *out = r;
  return S_OK;
}

HRESULT TriggerFromV1(const TASK_TRIGGER& r, TaskTriggerData* out) {
  if (r.cbTriggerSize != sizeof(TASK_TRIGGER)) return E_INVALIDARG;
  if (!ValidDate(r.wBeginYear, r.wBeginMonth, r.wBeginDay) || r.wStartHour > 23 || r.wStartMinute > 59) return E_INVALIDARG;
  const DWORD knownFlags = TASK_TRIGGER_FLAG_HAS_END_DATE | TASK_TRIGGER_FLAG_KILL_AT_DURATION_END | TASK_TRIGGER_FLAG_DISABLED;
  if (r.rgFlags & ~knownFlags) return E_INVALIDARG;
  const bool hasEnd = r.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE;
  if (hasEnd && !ValidDate(r.wEndYear, r.wEndMonth, r.wEndDay)) return E_INVALIDARG;
  // A repetition must fit in its duration.
  if (r.MinutesInterval && r.MinutesInterval >= r.MinutesDuration) return E_INVALIDARG;
  TaskTriggerData t;
  switch (r.TriggerType) {
    case TASK_TIME_TRIGGER_ONCE: t.type = TASK_TRIGGER_TIME; break;
    case TASK_TIME_TRIGGER_DAILY:
      if (r.Type.Daily.DaysInterval == 0) return E_INVALIDARG;
      t.type = TASK_TRIGGER_DAILY;
      t.daysInterval = r.Type.Daily.DaysInterval;
      break;
    case TASK_TIME_TRIGGER_WEEKLY:
      if (r.Type.Weekly.WeeksInterval == 0 || r.Type.Weekly.rgfDaysOfTheWeek == 0 || r.Type.Weekly.rgfDaysOfTheWeek > 0x7F)
        return E_INVALIDARG;
      t.type = TASK_TRIGGER_WEEKLY;
      t.weeksInterval = r.Type.Weekly.WeeksInterval;
      t.daysOfWeek = r.Type.Weekly.rgfDaysOfTheWeek;
      break;
    case TASK_TIME_TRIGGER_MONTHLYDATE:
      if (r.Type.MonthlyDate.rgfDays == 0 || r.Type.MonthlyDate.rgfDays > 0x7FFFFFFF ||
          r.Type.MonthlyDate.rgfMonths == 0 || r.Type.MonthlyDate.rgfMonths > 0xFFF)
        return E_INVALIDARG;
      t.type = TASK_TRIGGER_MONTHLY;
      t.daysOfMonth = r.Type.MonthlyDate.rgfDays;
      t.monthsOfYear = r.Type.MonthlyDate.rgfMonths;
      break;
    case TASK_TIME_TRIGGER_MONTHLYDOW: {
      const auto& m = r.Type.MonthlyDOW;
      if (m.wWhichWeek < TASK_FIRST_WEEK || m.wWhichWeek > TASK_LAST_WEEK || m.rgfDaysOfTheWeek == 0 ||
          m.rgfDaysOfTheWeek > 0x7F || m.rgfMonths == 0 || m.rgfMonths > 0xFFF)
        return E_INVALIDARG;
      t.type = TASK_TRIGGER_MONTHLYDOW;
      if (m.wWhichWeek == TASK_LAST_WEEK) t.runOnLastWeekOfMonth = true;
      else t.weeksOfMonth = static_cast<WORD>(1u << (m.wWhichWeek - 1));
      t.daysOfWeek = m.rgfDaysOfTheWeek;
      t.monthsOfYear = m.rgfMonths;
      break;
    }
    case TASK_EVENT_TRIGGER_ON_IDLE: t.type = TASK_TRIGGER_IDLE; break;
    case TASK_EVENT_TRIGGER_AT_SYSTEMSTART: t.type = TASK_TRIGGER_BOOT; break;
    case TASK_EVENT_TRIGGER_AT_LOGON: t.type = TASK_TRIGGER_LOGON; break;
    default: return E_INVALIDARG;
  }
  t.startBoundary = Date(r.wBeginYear, r.wBeginMonth, r.wBeginDay, r.wStartHour, r.wStartMinute, 0);
  if (hasEnd) t.endBoundary = Date(r.wEndYear, r.wEndMonth, r.wEndDay, 23, 59, 59);
  t.repetitionInterval = MinutesDuration(r.MinutesInterval);
  t.repetitionDuration = MinutesDuration(r.MinutesDuration);
  t.stopAtDurationEnd = r.rgFlags & TASK_TRIGGER_FLAG_KILL_AT_DURATION_END;
  t.enabled = !(r.rgFlags & TASK_TRIGGER_FLAG_DISABLED);
  t.randomDelay = MinutesDuration(r.wRandomMinutesInterval);
  *out = std::move(t);
  return S_OK;
}

std::string TriggerString(const TASK_TRIGGER& r) {
  switch (r.TriggerType) {
    case TASK_EVENT_TRIGGER_ON_IDLE: return "When the computer is idle";
    case TASK_EVENT_TRIGGER_AT_SYSTEMSTART: return "At system startup";
    case TASK_EVENT_TRIGGER_AT_LOGON: return "At logon";
    default: break;
  }
  std::string text = r.MinutesInterval ? "Every " + Span(r.MinutesInterval) + " from " + Clock(r.wStartHour, r.wStartMinute) +
                                             " for " + Span(r.MinutesDuration)
                                       : "At " + Clock(r.wStartHour, r.wStartMinute);
  const std::string starting = ", starting " + ShortDate(r.wBeginYear, r.wBeginMonth, r.wBeginDay);
  static constexpr const char* kWeeks[5] = {"first", "second", "third", "fourth", "last"};
  switch (r.TriggerType) {
    case TASK_TIME_TRIGGER_ONCE: text += " on " + ShortDate(r.wBeginYear, r.wBeginMonth, r.wBeginDay); break;
    case TASK_TIME_TRIGGER_DAILY:
      text += r.Type.Daily.DaysInterval <= 1 ? " every day" : " every " + std::to_string(r.Type.Daily.DaysInterval) + " days";
      text += starting;
      break;
    case TASK_TIME_TRIGGER_WEEKLY:
      text += " every " + Days(r.Type.Weekly.rgfDaysOfTheWeek) + " of every " +
              (r.Type.Weekly.WeeksInterval <= 1 ? std::string("week") : std::to_string(r.Type.Weekly.WeeksInterval) + " weeks");
      text += starting;
      break;
    case TASK_TIME_TRIGGER_MONTHLYDATE: {
      std::string days;
      for (int i = 0; i < 31; ++i)
        if (r.Type.MonthlyDate.rgfDays & (1u << i)) days += (days.empty() ? "" : ", ") + std::to_string(i + 1);
      text += " on day " + days + " of " + Months(r.Type.MonthlyDate.rgfMonths) + starting;
      break;
    }
    case TASK_TIME_TRIGGER_MONTHLYDOW: {
      const WORD week = r.Type.MonthlyDOW.wWhichWeek;
      text += std::string(" on the ") + (week >= 1 && week <= 5 ? kWeeks[week - 1] : "first") + " " +
              Days(r.Type.MonthlyDOW.rgfDaysOfTheWeek) + " of " + Months(r.Type.MonthlyDOW.rgfMonths) + starting;
      break;
    }
    default: break;
  }
  if (r.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE) text += ", ending " + ShortDate(r.wEndYear, r.wEndMonth, r.wEndDay);
  return text;
}

}  // namespace win
