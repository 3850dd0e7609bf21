// Aggregation of recorded runs into per-product, per-day start counts and running times.
#include <map>
#include <set>

#include "Platform/core/WinError.h"
#include "Services/ProgramStatisticsSvc/ProductCatalog.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"

namespace zvprogst {

namespace {

constexpr std::int64_t kExeCacheSeconds = 432000;  // five days

struct DayRecord {
  std::set<std::pair<std::int64_t, std::int64_t>> intervals;  // [start, end], both seconds included
  std::int32_t starts = 0;

  void Add(std::int64_t from, std::int64_t to) {
    intervals.insert({from, to});
    if (intervals.size() < 2) return;
    auto cur = intervals.begin();
    for (auto next = std::next(cur); next != intervals.end();) {
      if (next->first <= cur->second + 1) {
        std::pair<std::int64_t, std::int64_t> merged{cur->first, std::max(cur->second, next->second)};
        intervals.erase(next);
        cur = intervals.insert(intervals.erase(cur), merged);
        next = std::next(cur);
      } else {
        cur = next++;
      }
    }
  }

  std::int64_t Seconds() const {
    std::int64_t total = 0;
    for (const auto& [from, to] : intervals) total += to - from + 1;
    return total;
  }
};

}  // namespace

bool CStatisticsDatabase::LookupProduct(std::string_view exePath, const CProductCatalog* catalog,
                                        std::string& productId, bool remember) {
  if (exePath == kSystemPseudoPath) {
    productId = "SYSTEM";
    return true;
  }
  std::string path(exePath);
  if (path.size() > 1 && path[0] != '\\') {
    std::string device;
    if (catalog && catalog->IsInSystemFolder(path)) return false;
    if (!DosPathToDevicePath(path, device, catalog ? catalog->DeviceQuery() : DosDeviceQuery(QueryMachineDosDevice)))
      return false;
    path = device;
  }
  path = LowerAscii(path);
  SqlRows rows;
  if (!Query("SELECT ProductID, AnalyzeTime FROM ExeFiles WHERE Exe=?1", rows, {path})) return false;
  if (!rows.empty() && ParseTimeText(rows.front()["AnalyzeTime"]) >= Now() - kExeCacheSeconds) {
    if (catalog) productId = rows.front()["ProductID"];
    return true;
  }
  if (!catalog) return true;
  std::string found;
  catalog->FindProductForExe(path, found);
  if (remember && !Execute("INSERT OR REPLACE INTO ExeFiles (Exe, ProductID, AnalyzeTime) VALUES (?1, ?2, ?3)",
                           {path, found, NowText()}))
    return false;
  productId = found;
  return true;
}

win::DWORD CStatisticsDatabase::AnalyzeApplications(const CProductCatalog* catalog) {
  const std::int64_t now = Now();
  const std::string nowText = FormatTimeText(now);
  auto failed = [this] {
    Rollback();
    // The next try comes with the next aggregation, not with the next poll.
    lastAnalysisTime_ = Now();
    return lastBusy_ ? win::ERROR_BUSY : win::ERROR_INVALID_DATA;
  };
  // The running ones are cut at now and go on from the next second as resumed runs, so no
  // second is counted twice and no start either. The cut touches memory only, so it never
  // waits for the file and never has to be undone.
  lastBusy_ = false;
  bool cut = Execute("BEGIN TRANSACTION") &&
             Execute("INSERT INTO MemApplications (Exe, Started, Ended, State, Resumed)"
                     " SELECT Exe, Started, ?1, 5, Resumed FROM ActiveApps",
                     {nowText}) &&
             Execute("UPDATE ActiveApps SET Started=?1, Resumed=1", {FormatTimeText(now + 1)}) &&
             Execute("COMMIT TRANSACTION");
  if (!cut) return failed();

  // One transaction from here to the counts: when the file stays locked, or anything else
  // fails, it is undone whole, the runs stay where they were (in memory or in Applications)
  // and are counted by the next aggregation, once.
  if (EnsureSchema() != win::ERROR_SUCCESS || !Execute("BEGIN IMMEDIATE TRANSACTION")) return failed();
  SqlRows runs;
  if (!Execute("INSERT INTO Applications (Exe, Started, Ended, State, Resumed)"
               " SELECT Exe, Started, Ended, State, Resumed FROM MemApplications ORDER BY id") ||
      !Execute("DELETE FROM MemApplications") ||
      !Query("SELECT Exe, Started, Ended, Resumed FROM Applications", runs))
    return failed();

  std::map<std::string, std::map<std::string, DayRecord>> usage;
  for (auto& run : runs) {
    const std::string& exe = run["Exe"];
    if (exe.empty()) continue;
    std::string product;
    if (!LookupProduct(exe, catalog, product) || product.empty() || product == kSystemProductId) continue;
    std::int64_t start = ParseTimeText(run["Started"]);
    std::int64_t end = ParseTimeText(run["Ended"]);
    bool resumed = run["Resumed"] == "1";
    // An unreadable time would walk every day since 1970.
    if (start <= 0 || end <= 0) continue;
    std::int64_t day = DayStart(start);
    if (day < 0) continue;
    if (end < start) {
      // The clock was set back during the run: the start counts, a negative time does not.
      if (!resumed) usage[product][FormatTimeText(day, 86400)].starts += 1;
      continue;
    }
    while (day >= 0 && DayStart(end) >= day) {
      // Calendar days, not 86400-second steps: a 25-hour day would otherwise book its last
      // hour to the next date and count a late start twice.
      std::int64_t next = NextDayStart(day);
      if (next <= day) break;
      DayRecord& record = usage[product][FormatTimeText(day, 86400)];
      std::int64_t from = std::max(day, start);
      record.Add(from, std::min(next - 1, end));
      if (from == start && !resumed) record.starts += 1;
      day = next;
    }
  }

  bool ok = true;
  for (const auto& [product, days] : usage) {
    for (const auto& [dayKey, record] : days) {
      std::int64_t total = record.Seconds();
      if (total <= 0 && record.starts == 0) continue;
      if (total < 0 || record.starts < 0) continue;
      ok = Execute(
          "INSERT OR REPLACE INTO Products (Date, ProductID, StartCounter, RunningTime) VALUES (?1, ?2,"
          " COALESCE((SELECT StartCounter FROM Products WHERE Date=?1 AND ProductID=?2), 0) + ?3,"
          " COALESCE((SELECT RunningTime FROM Products WHERE Date=?1 AND ProductID=?2), 0) + ?4)",
          {dayKey, product, std::int64_t{record.starts}, total});
      if (!ok) break;
    }
    if (!ok) break;
  }
  if (ok) ok = Execute("DELETE FROM Applications");
  lastAnalysisTime_ = Now();
  if (ok) ok = SetConfigValue(FormatTimeText(lastAnalysisTime_), "LastAnalyseTime") && MarkPendingRunsTaken();
  if (ok && Execute("COMMIT TRANSACTION")) {
    PendingRunsCommitted();
    return win::ERROR_SUCCESS;
  }
  return failed();
}

}  // namespace zvprogst
