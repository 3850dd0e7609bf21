#include "Outside/Corekit/CorekitTypes.h"

#include <cstdio>
#include <mutex>

#include "Platform/core/Time.h"

namespace Corekit {

namespace {
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
LogSink& Sink() {
  static LogSink s;
  return s;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // 1899-12-30 is 25569 days before 1970-01-01.
  date = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + 25569);
  return true;
}

TDateTime SystemTimeToDateTime(const win::SYSTEMTIME& st) {
  TDateTime days = 0;
  if (!TryEncodeDate(st.wYear, st.wMonth, st.wDay, days)) return 0;
  const double secs = st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond + st.wMilliseconds / 1000.0;
  return days + secs / 86400.0;
}

TDateTime Now() {
  win::SYSTEMTIME st;
  win::GetLocalTime(st);
  return SystemTimeToDateTime(st);
}

void Log(std::string_view text) {
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    Sink()(std::string(text));
    return;
  }
  std::fprintf(stderr, "[corekit] %.*s\n", static_cast<int>(text.size()), text.data());
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(LogMutex());
  LogSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

}  // namespace Corekit
