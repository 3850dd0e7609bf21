#include "Services/ProgramStatisticsSvc/TimeTexts.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace zvprogst {
namespace {

// Each test runs in its own process, so the zone can be fixed for the whole test.
class TimeTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};

TEST_F(TimeTexts, ParseAndFormatRoundTrip) {
  std::int64_t t = ParseTimeText("2026-07-14 13:45:07");
  ASSERT_GT(t, 0);
  EXPECT_EQ(t, 1784029507);  // 11:45:07 UTC in summer time
  EXPECT_EQ(FormatTimeText(t), "2026-07-14 13:45:07");
  EXPECT_EQ(FormatTimeText(t, 86400), "2026-07-14 00:00:00");
  EXPECT_EQ(FormatTimeText(t, 60), "2026-07-14 13:45:00");
}

TEST_F(TimeTexts, ParseCases) {
  EXPECT_EQ(ParseTimeText(""), 0);
  EXPECT_EQ(ParseTimeText("2026-07-14"), ParseTimeText("2026-07-14 00:00:00"));
  EXPECT_LE(std::llabs(ParseTimeText("now") - Now()), 1);
  for (const char* bad : {"2026-07-14 1", "2026-13-01", "2026-02-29", "2026-04-31 00:00:00",
                          "2026-07-14 24:00:00", "garbage", "2026-07-14 13:45:07 and more"})
    EXPECT_EQ(ParseTimeText(bad), -1) << bad;
  EXPECT_GT(ParseTimeText("2028-02-29"), 0);  // a leap day
}

TEST_F(TimeTexts, LastSecondOfADayHasThatDaysKey) {
  EXPECT_EQ(FormatTimeText(ParseTimeText("2026-03-01 23:59:59"), 86400), "2026-03-01 00:00:00");
}

// 25 October 2026 has 25 hours in Berlin, 29 March 2026 has 23.
TEST_F(TimeTexts, DayStartsOnClockChangeDays) {
  const std::int64_t autumnMidnight = 1792879200;  // 2026-10-25 00:00 CEST = 22:00 UTC the day before
  const std::int64_t afterAutumn = 1792969200;      // 2026-10-26 00:00 CET
  EXPECT_EQ(afterAutumn - autumnMidnight, 25 * 3600);
  EXPECT_EQ(DayStart(autumnMidnight + 20 * 3600), autumnMidnight);  // an afternoon in winter time
  EXPECT_EQ(DayStart(afterAutumn - 1), autumnMidnight);
  EXPECT_EQ(NextDayStart(autumnMidnight), afterAutumn);
  EXPECT_EQ(FormatTimeText(afterAutumn - 1, 86400), "2026-10-25 00:00:00");

  const std::int64_t springMidnight = 1774738800;  // 2026-03-29 00:00 CET
  EXPECT_EQ(NextDayStart(springMidnight) - springMidnight, 23 * 3600);
  EXPECT_EQ(DayStart(springMidnight + 22 * 3600), springMidnight);
  // The skipped hour does not exist; a text inside it is read as the instant after the gap.
  EXPECT_EQ(ParseTimeText("2026-03-29 02:30:00"), springMidnight + 2 * 3600 + 1800);
}

}  // namespace
}  // namespace zvprogst
