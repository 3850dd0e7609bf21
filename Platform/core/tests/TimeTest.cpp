#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;

namespace {
SYSTEMTIME St(int y, int mo, int d, int h, int mi, int s = 0) {
  SYSTEMTIME st;
  st.wYear = WORD(y); st.wMonth = WORD(mo); st.wDay = WORD(d);
  st.wHour = WORD(h); st.wMinute = WORD(mi); st.wSecond = WORD(s);
  return st;
}
struct ScopedTz {
  explicit ScopedTz(const char* tz) { setenv("TZ", tz, 1); tzset(); }
  ~ScopedTz() { unsetenv("TZ"); tzset(); }
};
}  // namespace

TEST(Time, FileTimeAndSystemTimeAgree) {
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(St(1970, 1, 1, 0, 0), ft));
  EXPECT_EQ(FileTimeToUInt64(ft), kFileTimeUnixEpoch);
  SYSTEMTIME st;
  ASSERT_TRUE(FileTimeToSystemTime(UInt64ToFileTime(0), st));
  EXPECT_EQ(st.wYear, 1601); EXPECT_EQ(st.wDayOfWeek, 1);  // a Monday
  ASSERT_TRUE(SystemTimeToFileTime(St(2024, 2, 29, 23, 59, 59), ft));
  ASSERT_TRUE(FileTimeToSystemTime(ft, st));
  EXPECT_EQ(st.wMonth, 2); EXPECT_EQ(st.wDay, 29); EXPECT_EQ(st.wDayOfWeek, 4);
  SetLastError(0);
  EXPECT_FALSE(SystemTimeToFileTime(St(2023, 2, 29, 0, 0), ft));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Time, LocalTimeFollowsTheZoneAtThatInstant) {
  ScopedTz tz("Europe/Berlin");
  SYSTEMTIME local;
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(St(2026, 7, 1, 12, 0), local));
  EXPECT_EQ(local.wHour, 14);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(St(2026, 12, 1, 12, 0), local));
  EXPECT_EQ(local.wHour, 13);
  // The repeated autumn hour (2026-10-25 02:30 local) resolves to its first instance.
  SYSTEMTIME utc;
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(St(2026, 10, 25, 2, 30), utc));
  EXPECT_EQ(utc.wHour, 0); EXPECT_EQ(utc.wMinute, 30);
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(St(2026, 10, 25, 5, 0), utc));
  EXPECT_EQ(utc.wHour, 4);
}

TEST(Time, TickCountIsMonotonic) {
  ULONGLONG a = GetTickCount64();
  ULONGLONG b = GetTickCount64();
  EXPECT_LE(a, b);
  EXPECT_EQ(static_cast<DWORD>(b), GetTickCount() - (GetTickCount() - static_cast<DWORD>(b)));
}

// A process on a moved clock (as the Task Scheduler starts a task's program on its own clock)
// sees the machine's time that far on, local time and its conversions included; a value that is
// no whole number of seconds, or one past a century, moves nothing.
TEST(Time, AProcessClockMovesByItsOffset) {
  const std::string role = zelvo::test::ChildRole();
  if (!role.empty()) {
    timespec host{};
    clock_gettime(CLOCK_REALTIME, &host);
    const std::int64_t moved = UnixSecondsFromFileTime(GetSystemTimeAsFileTime()) - host.tv_sec;
    SYSTEMTIME local, utc;
    GetLocalTime(local);
    FILETIME ft;
    if (!SystemTimeToFileTime(local, ft) || !TzSpecificLocalTimeToSystemTime(local, utc) || !SystemTimeToFileTime(utc, ft))
      std::exit(3);
    const std::int64_t localMoved = UnixSecondsFromFileTime(ft) - host.tv_sec;
    const std::int64_t want = role == "moved" ? 86400 * 3 + 5 : 0;
    const bool near = moved >= want && moved <= want + 2 && localMoved >= want - 1 && localMoved <= want + 2;
    std::exit(near && ClockOffsetSeconds() == want ? 0 : 4);
  }
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "moved", {{"ZELVO_CLOCK_OFFSET", "259205"}}), 0);
  for (const char* ignored : {"3 days", "99999999999", "-99999999999", ""})
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "not moved", {{"ZELVO_CLOCK_OFFSET", ignored}}), 0)
        << ignored;
}
