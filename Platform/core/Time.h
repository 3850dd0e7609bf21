#pragma once
// FILETIME, SYSTEMTIME, local time and tick counts. Time zones are the host's (TZ database).
#include <chrono>
#include <cstdint>
#include <ctime>

#include "Platform/core/WinTypes.h"

namespace win {

struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};

struct SYSTEMTIME {
  WORD wYear = 0;
  WORD wMonth = 0;
  WORD wDayOfWeek = 0;
  WORD wDay = 0;
  WORD wHour = 0;
  WORD wMinute = 0;
  WORD wSecond = 0;
  WORD wMilliseconds = 0;
};

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
constexpr std::uint64_t kFileTimeTicksPerSecond = 10000000ULL;

inline std::uint64_t FileTimeToUInt64(const FILETIME& ft) {
  return (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME UInt64ToFileTime(std::uint64_t v) {
  return FILETIME{static_cast<DWORD>(v & 0xFFFFFFFFu), static_cast<DWORD>(v >> 32)};
}

FILETIME GetSystemTimeAsFileTime();
void GetLocalTime(SYSTEMTIME& st);

// A process may run on a moved clock, so that what happens at a time of day (a scheduled task's
// program deciding whether its weekly run is due) can be tried now: `$ZELVO_CLOCK_OFFSET` (seconds,
// may be negative, at most a hundred years either way) is added to the host's time in every call
// above and in local time's conversions. The variable is read once per process; another value is
// ignored. The Task Scheduler service started with a moved clock hands its programs the same one.
inline constexpr const char* kClockOffsetVariable = "ZELVO_CLOCK_OFFSET";
std::int64_t ClockOffsetSeconds();

// Fail with ERROR_INVALID_PARAMETER for out-of-range input, as Windows does.
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st);
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft);

// Windows semantics: these two apply the bias in force *now*, not the one at the given time.
bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local);
bool LocalFileTimeToFileTime(const FILETIME& local, FILETIME& utc);

// Correct across daylight-saving changes: the zone's offset at that instant
// (SystemTimeToTzSpecificLocalTime and TzSpecificLocalTimeToSystemTime for the current zone).
bool SystemTimeToTzSpecificLocalTime(const SYSTEMTIME& utc, SYSTEMTIME& local);
// An ambiguous local time (the repeated autumn hour) resolves to the earlier instant; a
// skipped one (the spring gap) moves forward by the gap.
bool TzSpecificLocalTimeToSystemTime(const SYSTEMTIME& local, SYSTEMTIME& utc);

// MS-DOS date and time, as FAT keeps them: a date from 1980 to 2107 and a time in two-second
// steps, both in local time (no zone is applied either way). A field out of range fails with
// ERROR_INVALID_PARAMETER; FileTimeToDosDateTime drops the odd second and the fraction.
bool DosDateTimeToFileTime(WORD fatDate, WORD fatTime, FILETIME& ft);
bool FileTimeToDosDateTime(const FILETIME& ft, WORD& fatDate, WORD& fatTime);

// Conversions to host time.
FILETIME FileTimeFromUnixSeconds(std::int64_t seconds, std::uint32_t nanoseconds = 0);
std::int64_t UnixSecondsFromFileTime(const FILETIME& ft);

// Milliseconds since the machine started (monotonic). GetTickCount wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

}  // namespace win
