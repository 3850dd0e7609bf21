#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "Platform/core/Paths.h"
#include "Services/ProgramStatisticsSvc/ProductCatalog.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"
#include "Services/ProgramStatisticsSvc/tests/DbTestSupport.h"
#include "tools/testsupport/TestSupport.h"

namespace zvprogst {
namespace {

std::optional<std::string> FakeDevices(std::string_view drive) {
  if (drive == "c:" || drive == "C:") return std::string("\\Device\\HarddiskVolume1");
  return std::nullopt;
}

constexpr const char* kToolExe = "\\device\\harddiskvolume1\\program files\\tool\\tool.exe";
constexpr const char* kToolHelper = "\\device\\harddiskvolume1\\program files\\tool\\helper.exe";
constexpr const char* kNotepad = "\\device\\harddiskvolume1\\windows\\notepad.exe";
constexpr const char* kStray = "\\device\\harddiskvolume1\\stray\\x.exe";

class UsageAggregation : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    ASSERT_EQ(db_.Open(), 0u) << db_.LastError();
  }

  void Run(const char* exe, const char* started, const char* ended, int resumed = 0) {
    ASSERT_TRUE(db_.Execute("INSERT INTO Applications (Exe, Started, Ended, State, Resumed) VALUES (?1, ?2, ?3, 0, ?4)",
                            {std::string(exe), std::string(started), std::string(ended), std::int64_t{resumed}}))
        << db_.LastError();
  }

  // "day: starts/seconds" for every Products row of a product, in day order.
  std::string Usage(const std::string& product) {
    SqlRows rows;
    EXPECT_TRUE(db_.Query("SELECT Date, StartCounter, RunningTime FROM Products WHERE ProductID=?1 ORDER BY Date", rows,
                          {product}));
    std::string out;
    for (auto& r : rows) out += r["Date"].substr(0, 10) + ": " + r["StartCounter"] + "/" + r["RunningTime"] + " ";
    return out;
  }

  zelvo::test::TempDir tmp_;
  CStatisticsDatabase db_{{win::WinPathFromHostPath(tmp_.path() / "a" / "b" / "c"), test::DefaultKey(), {}}};
  CProductCatalog catalog_{"C:\\Windows", {{"", "Tool", "", "C:\\Program Files\\Tool", "", "M32:Tool"}}, FakeDevices};
};

TEST_F(UsageAggregation, RunsBecomeStartsAndSecondsPerDay) {
  Run(kToolExe, "2026-06-01 23:59:50", "2026-06-02 00:00:09");  // across midnight
  Run(kToolExe, "2026-06-03 10:00:00", "2026-06-03 10:00:59");  // two at once: 60 s, not 120
  Run(kToolHelper, "2026-06-03 10:00:00", "2026-06-03 10:00:59");
  Run(kToolExe, "2026-06-04 08:00:00", "2026-06-04 08:00:09");  // touching runs: one stretch, two starts
  Run(kToolExe, "2026-06-04 08:00:10", "2026-06-04 08:00:19");
  Run(kToolExe, "2026-06-05 08:00:00", "2026-06-05 08:00:09", /*resumed=*/1);
  Run(kToolExe, "2026-06-06 08:00:00", "2026-06-06 07:00:00");  // clock set back: no negative time
  Run(kNotepad, "2026-06-01 10:00:00", "2026-06-01 11:00:00");
  Run(kStray, "2026-06-01 10:00:00", "2026-06-01 11:00:00");
  Run(kSystemPseudoPath, "2026-06-01 10:00:00", "2026-06-01 10:59:59");
  Run(kToolExe, "garbage", "2026-06-07 08:00:00");
  ASSERT_EQ(db_.AnalyzeApplications(&catalog_), 0u) << db_.LastError();
  EXPECT_EQ(Usage("M32:Tool"),
            "2026-06-01: 1/10 2026-06-02: 0/10 2026-06-03: 2/60 2026-06-04: 2/20 2026-06-05: 0/10 2026-06-06: 1/0 ");
  EXPECT_EQ(Usage("SYSTEM"), "2026-06-01: 1/3600 ");
  EXPECT_EQ(Usage("__SYSTEM__"), "");
  SqlRows rows;
  ASSERT_TRUE(db_.Query("SELECT COUNT(*) AS n FROM Products", rows));
  EXPECT_EQ(rows[0]["n"], "7");
  ASSERT_TRUE(db_.Query("SELECT COUNT(*) AS n FROM Applications", rows));
  EXPECT_EQ(rows[0]["n"], "0");
  EXPECT_FALSE(db_.GetConfigValue("LastAnalyseTime", "").empty());

  // Figures add up across aggregations.
  Run(kToolExe, "2026-06-01 12:00:00", "2026-06-01 12:00:04");
  ASSERT_EQ(db_.AnalyzeApplications(&catalog_), 0u);
  EXPECT_EQ(Usage("M32:Tool").substr(0, 20), "2026-06-01: 2/15 202");
}

TEST_F(UsageAggregation, PseudoProcessIsItsOwnStartOncePerRun) {
  Run(kSystemPseudoPath, "2026-06-01 10:00:00", "2026-06-01 10:00:09");
  ASSERT_EQ(db_.AnalyzeApplications(&catalog_), 0u);
  EXPECT_EQ(Usage("SYSTEM"), "2026-06-01: 1/10 ");
}

// The autumn day 2026-10-25 has 25 hours in Berlin; the spring day 2026-03-29 has 23.
TEST_F(UsageAggregation, DaysAcrossClockChangesKeepTheirDates) {
  Run(kToolExe, "2026-10-25 00:00:00", "2026-10-25 23:59:59");  // the whole long day
  Run(kToolExe, "2026-10-25 23:30:00", "2026-10-26 00:29:59");  // a late start on it
  Run(kToolExe, "2026-10-26 23:00:00", "2026-10-27 00:59:59");
  ASSERT_EQ(db_.AnalyzeApplications(&catalog_), 0u) << db_.LastError();
  EXPECT_EQ(Usage("M32:Tool"), "2026-10-25: 2/90000 2026-10-26: 1/5400 2026-10-27: 0/3600 ");

  ASSERT_TRUE(db_.Execute("DELETE FROM Products"));
  Run(kToolExe, "2026-03-28 23:00:00", "2026-03-29 23:59:59");
  Run(kToolExe, "2026-03-29 01:00:00", "2026-03-29 03:30:00");  // inside the short day
  Run(kToolExe, "2026-03-29 22:00:00", "2026-03-30 01:00:00");
  ASSERT_EQ(db_.AnalyzeApplications(&catalog_), 0u);
  EXPECT_EQ(Usage("M32:Tool"), "2026-03-28: 1/3600 2026-03-29: 2/82800 2026-03-30: 0/3601 ");
}

TEST_F(UsageAggregation, RunningProcessesAreCutAndGoOnAsResumed) {
  ASSERT_TRUE(db_.Execute("INSERT INTO ActiveApps (Exe, Started, ProcID, Resumed) VALUES (?1, ?2, 42, 0)",
                          {std::string(kToolExe), FormatTimeText(Now() - 30)}));
  ASSERT_EQ(db_.AnalyzeApplications(&catalog_), 0u);
  SqlRows rows;
  ASSERT_TRUE(db_.Query("SELECT Started, Resumed FROM ActiveApps", rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["Resumed"], "1");
  EXPECT_GT(ParseTimeText(rows[0]["Started"]), Now() - 5);
  std::string today = FormatTimeText(Now(), 86400);
  ASSERT_TRUE(db_.Query("SELECT StartCounter, RunningTime FROM Products WHERE ProductID='M32:Tool'", rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["StartCounter"], "1");
  EXPECT_GE(std::stoi(rows[0]["RunningTime"]), 30);

  // The continuation is not a new start.
  ASSERT_TRUE(db_.Execute("INSERT INTO Applications (Exe, Started, Ended, State, Resumed)"
                          " SELECT Exe, Started, Started, 1, Resumed FROM ActiveApps"));
  ASSERT_TRUE(db_.Execute("DELETE FROM ActiveApps"));
  ASSERT_EQ(db_.AnalyzeApplications(&catalog_), 0u);
  ASSERT_TRUE(db_.Query("SELECT StartCounter FROM Products WHERE ProductID='M32:Tool'", rows));
  EXPECT_EQ(rows[0]["StartCounter"], "1");
}

TEST_F(UsageAggregation, LookupIsCachedForFiveDays) {
  std::string product;
  ASSERT_TRUE(db_.LookupProduct(kToolExe, &catalog_, product));
  EXPECT_EQ(product, "M32:Tool");
  CProductCatalog empty("C:\\Windows", {}, FakeDevices);
  product.clear();
  ASSERT_TRUE(db_.LookupProduct("C:\\Program Files\\TOOL\\Tool.exe", &empty, product));
  EXPECT_EQ(product, "M32:Tool");  // from the cache, by its canonical form
  ASSERT_TRUE(db_.Execute("UPDATE ExeFiles SET AnalyzeTime=?1", {FormatTimeText(Now() - 432001)}));
  product = "unchanged";
  ASSERT_TRUE(db_.LookupProduct(kToolExe, nullptr, product));
  EXPECT_EQ(product, "unchanged");  // stale and nobody to ask
  ASSERT_TRUE(db_.LookupProduct(kToolExe, &empty, product));
  EXPECT_EQ(product, "");
  EXPECT_FALSE(db_.LookupProduct("C:\\Windows\\notepad.exe", &catalog_, product));
  ASSERT_TRUE(db_.LookupProduct(kSystemPseudoPath, nullptr, product));
  EXPECT_EQ(product, "SYSTEM");
}

}  // namespace
}  // namespace zvprogst
