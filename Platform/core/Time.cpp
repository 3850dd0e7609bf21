// Time conversions: host clock and TZ database (localtime_r, timegm, mktime).
#include "Platform/core/Time.h"

#include <time.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "Platform/core/WinError.h"

namespace win {

namespace {

bool ValidSystemTime(const SYSTEMTIME& st) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12) return false;
  bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
  int dim = days[st.wMonth - 1] + ((st.wMonth == 2 && leap) ? 1 : 0);
  return st.wDay >= 1 && st.wDay <= dim && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
         st.wMilliseconds < 1000;
}

// Days since 1970-01-01 for a civil date (proleptic Gregorian), and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Offset of local time from UTC, in seconds, at a given UTC instant.
long OffsetAt(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

std::int64_t ReadClockOffset() {
  const char* text = std::getenv(kClockOffsetVariable);
  if (!text || !*text) return 0;
  const std::string_view digits(text);
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  constexpr std::int64_t kCentury = 100LL * 366 * 86400;
  if (ec != std::errc() || end != digits.data() + digits.size() || seconds > kCentury || seconds < -kCentury) return 0;
  return seconds;
}

std::int64_t UnixSecondsNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec + ClockOffsetSeconds();
}

}  // namespace

FILETIME FileTimeFromUnixSeconds(std::int64_t seconds, std::uint32_t nanoseconds) {
  std::int64_t ticks = seconds * static_cast<std::int64_t>(kFileTimeTicksPerSecond) + nanoseconds / 100 +
                       static_cast<std::int64_t>(kFileTimeUnixEpoch);
  return UInt64ToFileTime(ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks));
}

std::int64_t UnixSecondsFromFileTime(const FILETIME& ft) {
  auto v = static_cast<std::int64_t>(FileTimeToUInt64(ft));
  std::int64_t delta = v - static_cast<std::int64_t>(kFileTimeUnixEpoch);
  // floor division so times before 1970 round down
  std::int64_t tps = static_cast<std::int64_t>(kFileTimeTicksPerSecond);
  return delta >= 0 ? delta / tps : -((-delta + tps - 1) / tps);
}

std::int64_t ClockOffsetSeconds() {
  static const std::int64_t offset = ReadClockOffset();
  return offset;
}

FILETIME GetSystemTimeAsFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnixSeconds(ts.tv_sec + ClockOffsetSeconds(), static_cast<std::uint32_t>(ts.tv_nsec));
}

bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st) {
  std::uint64_t v = FileTimeToUInt64(ft);
  if (v >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::uint64_t totalMs = v / 10000;
  std::uint64_t ms = totalMs % 1000;
  std::uint64_t totalSec = totalMs / 1000;
  std::int64_t days = static_cast<std::int64_t>(totalSec / 86400);
  std::uint64_t secOfDay = totalSec % 86400;
  // 1601-01-01 is 134774 days before 1970-01-01.
  std::int64_t unixDays = days - 134774;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(unixDays, y, m, d);
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(secOfDay / 3600);
  st.wMinute = static_cast<WORD>((secOfDay / 60) % 60);
  st.wSecond = static_cast<WORD>(secOfDay % 60);
  st.wMilliseconds = static_cast<WORD>(ms);
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft) {
  if (!ValidSystemTime(st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + 134774;
  std::uint64_t sec = static_cast<std::uint64_t>(days) * 86400 + st.wHour * 3600ULL + st.wMinute * 60ULL + st.wSecond;
  ft = UInt64ToFileTime(sec * kFileTimeTicksPerSecond + st.wMilliseconds * 10000ULL);
  return true;
}

bool DosDateTimeToFileTime(WORD fatDate, WORD fatTime, FILETIME& ft) {
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(1980 + (fatDate >> 9));
  st.wMonth = static_cast<WORD>((fatDate >> 5) & 0x0F);
  st.wDay = static_cast<WORD>(fatDate & 0x1F);
  st.wHour = static_cast<WORD>(fatTime >> 11);
  st.wMinute = static_cast<WORD>((fatTime >> 5) & 0x3F);
  st.wSecond = static_cast<WORD>((fatTime & 0x1F) * 2);
  return SystemTimeToFileTime(st, ft);
}

bool FileTimeToDosDateTime(const FILETIME& ft, WORD& fatDate, WORD& fatTime) {
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(ft, st)) return false;
  if (st.wYear < 1980 || st.wYear > 2107) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  fatDate = static_cast<WORD>(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
  fatTime = static_cast<WORD>((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
  return true;
}

void GetLocalTime(SYSTEMTIME& st) {
  SYSTEMTIME utc;
  FileTimeToSystemTime(GetSystemTimeAsFileTime(), utc);
  SystemTimeToTzSpecificLocalTime(utc, st);
}

bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local) {
  std::int64_t bias = static_cast<std::int64_t>(OffsetAt(UnixSecondsNow())) * static_cast<std::int64_t>(kFileTimeTicksPerSecond);
  std::int64_t v = static_cast<std::int64_t>(FileTimeToUInt64(utc)) + bias;
  local = UInt64ToFileTime(static_cast<std::uint64_t>(v < 0 ? 0 : v));
  return true;
}

bool LocalFileTimeToFileTime(const FILETIME& local, FILETIME& utc) {
  std::int64_t bias = static_cast<std::int64_t>(OffsetAt(UnixSecondsNow())) * static_cast<std::int64_t>(kFileTimeTicksPerSecond);
  std::int64_t v = static_cast<std::int64_t>(FileTimeToUInt64(local)) - bias;
  utc = UInt64ToFileTime(static_cast<std::uint64_t>(v < 0 ? 0 : v));
  return true;
}

bool SystemTimeToTzSpecificLocalTime(const SYSTEMTIME& utc, SYSTEMTIME& local) {
  FILETIME ft;
  if (!SystemTimeToFileTime(utc, ft)) return false;
  std::int64_t secs = UnixSecondsFromFileTime(ft);
  std::int64_t v = static_cast<std::int64_t>(FileTimeToUInt64(ft)) +
                   static_cast<std::int64_t>(OffsetAt(secs)) * static_cast<std::int64_t>(kFileTimeTicksPerSecond);
  return FileTimeToSystemTime(UInt64ToFileTime(static_cast<std::uint64_t>(v < 0 ? 0 : v)), local);
}

bool TzSpecificLocalTimeToSystemTime(const SYSTEMTIME& local, SYSTEMTIME& utc) {
  FILETIME ft;
  if (!SystemTimeToFileTime(local, ft)) return false;
  std::int64_t localSecs = UnixSecondsFromFileTime(ft);
  // Try the offsets in force a day either side; the earliest instant that maps back wins.
  std::int64_t best = 0;
  bool found = false;
  for (std::int64_t probe : {localSecs - 86400, localSecs + 86400}) {
    long off = OffsetAt(probe);
    std::int64_t candidate = localSecs - off;
    if (OffsetAt(candidate) == off && (!found || candidate < best)) {
      best = candidate;
      found = true;
    }
  }
  if (!found) {
    // In a spring gap: the wall time does not exist; use the offset from before the gap.
    best = localSecs - OffsetAt(localSecs - 86400);
  }
  std::int64_t ms = local.wMilliseconds;
  return FileTimeToSystemTime(FileTimeFromUnixSeconds(best, static_cast<std::uint32_t>(ms * 1000000)), utc);
}

ULONGLONG GetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ULL;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

}  // namespace win
