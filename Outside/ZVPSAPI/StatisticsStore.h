#pragma once
// The statistics client's view of the service's database: the file opened read-only with the
// machine's key setting, and the answers the client gives from it.
//
// The file is never created, changed or renamed by a reader: it is opened read-only by a URI
// that cannot create, with no journal of the reader's own, so a standard user's reads leave its
// bytes and times as they were. A missing or unreadable file is simply no statistics.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Outside/ZVPSAPI/StatisticsFormat.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinTypes.h"

struct sqlite3;

namespace zvpsapi {

// A value bound to a statement parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// Days since 1899-12-30 00:00 local time; the fraction is the time of day.
using TDateTime = double;

// Where the statistics file lives and the key it is read with, as the service has them.
struct StoreLocation {
  std::string file;  // Windows path
  DatabaseKey key{};
};
// 0, or the reason there is no location (no common application data folder, a damaged key
// setting).
win::DWORD MachineStoreLocation(StoreLocation& location);

// What the client answers for kind 7: the starts summed over every day, and the local midnight
// of the last day with a start as a FILETIME (UTC).
struct ProgramStartStatistics {
  std::uint32_t startCount = 0;
  win::FILETIME lastStart{};
  std::uint32_t daysStarted = 0;
};

class CStatisticsStore {
 public:
  CStatisticsStore() = default;
  ~CStatisticsStore();
  CStatisticsStore(const CStatisticsStore&) = delete;
  CStatisticsStore& operator=(const CStatisticsStore&) = delete;

  // ERROR_FILE_NOT_FOUND when there is no file (nothing is made), else 0 or the reason the file
  // cannot be read with the key.
  win::DWORD Open(const StoreLocation& location);
  bool IsOpen() const { return db_ != nullptr; }

  // The Config value "FirstRun" as a date-time; nullopt when missing or unreadable.
  std::optional<TDateTime> FirstDate();
  // Usage days (days with a SYSTEM row) whose calendar day lies from From's day to To's day,
  // both included.
  std::optional<std::int32_t> CountUsageDays(TDateTime from, TDateTime to);
  // Kind 7. A product never recorded answers a count of 0 and no last start.
  std::optional<ProgramStartStatistics> StartStatistics(const std::string& productId);
  // Products with Start menu entries that are not security products and were not started on
  // any of the last `dayLimit` usage days, in ProductID order.
  std::optional<std::vector<std::string>> UnusedPrograms(std::int32_t dayLimit);
  // How many of the last `days` usage days the product was used on (started or running).
  std::optional<std::int32_t> UsageValue(const std::string& productId, std::int32_t days);
  // The last usage day; nullopt when there is none.
  std::optional<TDateTime> LastUsageDate();
  // Every product the statistics know of, in ProductID order.
  std::optional<std::vector<std::string>> KnownPrograms();

  const std::string& LastError() const { return lastError_; }

 private:
  using Row = std::vector<std::string>;
  bool Query(const char* sql, const std::vector<SqlValue>& params, std::vector<Row>& rows);
  // The day key of the earliest of the last `count` usage days ("" when there are none).
  std::optional<std::string> UsageWindowStart(std::int32_t count);

  sqlite3* db_ = nullptr;
  std::string lastError_;
};

// The oldest file in the Windows folder's Prefetch folder (its last write time), or nullopt.
std::optional<win::FILETIME> OldestPrefetchFile();

// Asks the running service for a fresh aggregation when the caller may (administrators may
// signal its request event) and waits for its answer at most `timeoutMs`. False when the
// caller may not, no service runs, or no answer came in time: the last aggregation stands.
bool RequestFreshAnalysis(win::DWORD timeoutMs);

// Date-times and the database's day keys ("YYYY-MM-DD 00:00:00", local midnight).
std::optional<TDateTime> DateTimeFromText(const std::string& text);
std::string DayKeyFromDateTime(TDateTime value);
// A FILETIME (UTC) as a local date-time, to the second.
std::optional<TDateTime> DateTimeFromFileTime(const win::FILETIME& fileTime);

}  // namespace zvpsapi
