// The statistics client's reads of the service's database (SQLCipher, read-only).
#include "Outside/ZVPSAPI/StatisticsStore.h"

#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "Outside/ZVPSAPI/StatisticsFormat.h"
#include "Outside/ZVPSAPI/StatisticsTimeTexts.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"

namespace zvpsapi {

namespace {

// The service holds the file's write lock while it commits an aggregation; a reader waits as
// long as the service itself waits for a reader.
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kSystemProduct = "SYSTEM";
constexpr double kUnixEpochDay = 25569.0;  // 1970-01-01 as a date-time

// SQLite's URI form of a host path: the characters that end a path in a URI are escaped.
std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '?' || c == '#' || c == '%' || c < 0x20) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?mode=ro";
}

}  // namespace

win::DWORD MachineStoreLocation(StoreLocation& location) {
  // The folder and the key setting (or its default) the service uses too.
  std::string folder, why;
  DatabaseKey key{};
  win::DWORD r = DatabaseLocation(folder, key, why);
  if (r == win::ERROR_SUCCESS) {
    location.file = win::NormalizeWinPath(folder + "\\" + kDatabaseFileName);
    location.key = key;
  }
  explicit_bzero(key.data(), key.size());
  return r;
}

CStatisticsStore::~CStatisticsStore() {
  if (db_) sqlite3_close_v2(db_);
}

win::DWORD CStatisticsStore::Open(const StoreLocation& location) {
  if (db_) return win::ERROR_SUCCESS;
  auto host = win::HostPathFromWinPath(location.file);
  if (!host) {
    lastError_ = "The statistics file " + location.file + " is not on one of the machine's drives";
    return win::ERROR_PATH_NOT_FOUND;
  }
  const win::DWORD attributes = win::GetFileAttributes(location.file);
  if (attributes == win::INVALID_FILE_ATTRIBUTES) {
    lastError_ = "There is no statistics file " + location.file;
    return win::ERROR_FILE_NOT_FOUND;
  }
  if (attributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)) {
    lastError_ = "The statistics file " + location.file + " is not a regular file";
    return win::ERROR_ACCESS_DENIED;
  }
  // Read-only by flags and by URI: neither can create the file, and a read-only connection
  // writes no journal of its own.
  int rc = sqlite3_open_v2(FileUri(host->string()).c_str(), &db_,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    rc = KeyConnection(db_, location.key);
  }
  // The first read shows whether the key fits.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    lastError_ = "The statistics file " + location.file + " cannot be read: " +
                 (db_ ? sqlite3_errmsg(db_) : "out of memory");
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    return rc == SQLITE_BUSY ? win::ERROR_BUSY : win::ERROR_INVALID_DATA;
  }
  return win::ERROR_SUCCESS;
}

bool CStatisticsStore::Query(const char* sql, const std::vector<SqlValue>& params, std::vector<Row>& rows) {
  rows.clear();
  if (!db_) {
    lastError_ = "The statistics file is not open";
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  for (std::size_t i = 0; rc == SQLITE_OK && i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    if (const auto* v = std::get_if<std::int64_t>(&params[i]))
      rc = sqlite3_bind_int64(stmt, index, *v);
    else if (const auto* s = std::get_if<std::string>(&params[i]))
      rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else
      rc = sqlite3_bind_null(stmt, index);
  }
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) lastError_ = std::string("SQL Error: ") + sqlite3_errmsg(db_) + "; when executing SQL: " + sql;
  sqlite3_finalize(stmt);
  return rc == SQLITE_OK;
}

std::optional<TDateTime> CStatisticsStore::FirstDate() {
  std::vector<Row> rows;
  if (!Query("SELECT Value FROM Config WHERE Name='FirstRun'", {}, rows) || rows.empty()) return std::nullopt;
  return DateTimeFromText(rows.front()[0]);
}

std::optional<std::int32_t> CStatisticsStore::CountUsageDays(TDateTime from, TDateTime to) {
  const std::string first = DayKeyFromDateTime(from), last = DayKeyFromDateTime(to);
  if (first.empty() || last.empty()) return std::nullopt;
  std::vector<Row> rows;
  if (!Query("SELECT COUNT(DISTINCT Date) FROM Products WHERE ProductID=?1 AND Date>=?2 AND Date<=?3",
             {std::string(kSystemProduct), first, last}, rows) ||
      rows.empty())
    return std::nullopt;
  return static_cast<std::int32_t>(std::strtol(rows.front()[0].c_str(), nullptr, 10));
}

std::optional<ProgramStartStatistics> CStatisticsStore::StartStatistics(const std::string& productId) {
  std::vector<Row> rows;
  if (!Query("SELECT IFNULL(SUM(StartCounter), 0), IFNULL(MAX(CASE WHEN StartCounter>0 THEN Date END), ''),"
             " COUNT(CASE WHEN StartCounter>0 THEN 1 END) FROM Products WHERE ProductID=?1",
             {productId}, rows) ||
      rows.empty())
    return std::nullopt;
  ProgramStartStatistics result;
  const long long sum = std::strtoll(rows.front()[0].c_str(), nullptr, 10);
  result.startCount = static_cast<std::uint32_t>(std::clamp<long long>(sum, 0, 0xFFFFFFFFLL));
  result.daysStarted = static_cast<std::uint32_t>(std::strtoul(rows.front()[2].c_str(), nullptr, 10));
  if (!rows.front()[1].empty()) {
    const std::int64_t midnight = ParseTimeText(rows.front()[1]);
    if (midnight > 0) result.lastStart = win::FileTimeFromUnixSeconds(midnight);
  }
  return result;
}

std::optional<std::string> CStatisticsStore::UsageWindowStart(std::int32_t count) {
  if (count <= 0) return std::nullopt;
  std::vector<Row> rows;
  if (!Query("SELECT IFNULL(MIN(Date), '') FROM (SELECT DISTINCT Date FROM Products WHERE ProductID=?1"
             " ORDER BY Date DESC LIMIT ?2)",
             {std::string(kSystemProduct), std::int64_t{count}}, rows) ||
      rows.empty())
    return std::nullopt;
  return rows.front()[0];
}

std::optional<std::vector<std::string>> CStatisticsStore::UnusedPrograms(std::int32_t dayLimit) {
  auto since = UsageWindowStart(dayLimit);
  if (!since) return std::nullopt;
  std::vector<Row> rows;
  if (!Query("SELECT ProductID FROM StartMenuEntries WHERE IFNULL(Outdated, 0)=0 AND NrOfEntries>0"
             " AND ProductID NOT IN (SELECT ProductID FROM SecurityProducts WHERE IFNULL(Outdated, 0)=0)"
             " AND ProductID NOT IN (SELECT ProductID FROM Products WHERE StartCounter>0 AND Date>=?1)"
             " ORDER BY ProductID",
             {*since}, rows))
    return std::nullopt;
  std::vector<std::string> ids;
  for (auto& row : rows) ids.push_back(std::move(row[0]));
  return ids;
}

std::optional<std::int32_t> CStatisticsStore::UsageValue(const std::string& productId, std::int32_t days) {
  auto since = UsageWindowStart(days);
  if (!since) return std::nullopt;
  std::vector<Row> rows;
  if (!Query("SELECT COUNT(DISTINCT Date) FROM Products WHERE ProductID=?1 AND Date>=?2"
             " AND (StartCounter>0 OR RunningTime>0)"
             " AND Date IN (SELECT Date FROM Products WHERE ProductID=?3)",
             {productId, *since, std::string(kSystemProduct)}, rows) ||
      rows.empty())
    return std::nullopt;
  return static_cast<std::int32_t>(std::strtol(rows.front()[0].c_str(), nullptr, 10));
}

std::optional<TDateTime> CStatisticsStore::LastUsageDate() {
  auto last = UsageWindowStart(1);
  if (!last || last->empty()) return std::nullopt;
  return DateTimeFromText(*last);
}

std::optional<std::vector<std::string>> CStatisticsStore::KnownPrograms() {
  std::vector<Row> rows;
  if (!Query("SELECT DISTINCT ProductID FROM Products WHERE ProductID<>?1 UNION"
             " SELECT ProductID FROM StartMenuEntries WHERE IFNULL(Outdated, 0)=0 ORDER BY 1",
             {std::string(kSystemProduct)}, rows))
    return std::nullopt;
  std::vector<std::string> ids;
  for (auto& row : rows) ids.push_back(std::move(row[0]));
  return ids;
}

std::optional<win::FILETIME> OldestPrefetchFile() {
  auto windows = WindowsFolder();
  if (!windows || windows->empty()) return std::nullopt;
  win::WIN32_FIND_DATA data;
  win::HANDLE find = win::FindFirstFile(*windows + "\\Prefetch\\*", &data);
  if (find == win::INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::uint64_t> oldest;
  // Links and folders are not Prefetch files; the listing itself follows none.
  constexpr win::DWORD kNotAFile = win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT;
  do {
    if (data.dwFileAttributes & kNotAFile) continue;
    const std::uint64_t written = win::FileTimeToUInt64(data.ftLastWriteTime);
    if (written && (!oldest || written < *oldest)) oldest = written;
  } while (win::FindNextFile(find, &data));
  win::FindClose(find);
  if (!oldest) return std::nullopt;
  return win::UInt64ToFileTime(*oldest);
}

bool RequestFreshAnalysis(win::DWORD timeoutMs) {
  // The event's access rules let administrators signal it; anyone else is refused here and
  // reads what the last aggregation wrote.
  win::HANDLE request = win::OpenEvent(win::EVENT_MODIFY_STATE, false, kStartAnalyzeName);
  if (!request) return false;
  win::HANDLE ready = win::OpenSemaphore(win::SYNCHRONIZE, false, kAnalyzedDataReadyName);
  const bool done = ready && win::SetEvent(request) && win::WaitForSingleObject(ready, timeoutMs) == win::WAIT_OBJECT_0;
  if (ready) win::CloseHandle(ready);
  win::CloseHandle(request);
  return done;
}

std::optional<TDateTime> DateTimeFromText(const std::string& text) {
  // The stored texts are local times; read as if UTC they give local seconds since 1970.
  std::tm tm{};
  const char* end = strptime(text.c_str(), kTimeTextFormat, &tm);
  if (!end || *end) {
    tm = {};
    end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    if (!end || *end) return std::nullopt;
  }
  const std::time_t local = timegm(&tm);
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(local) / 86400.0 + kUnixEpochDay;
}

std::string DayKeyFromDateTime(TDateTime value) {
  if (!std::isfinite(value) || value < 0 || value > 2958465.0) return {};  // up to 9999-12-31
  const std::time_t local = static_cast<std::time_t>((std::floor(value) - kUnixEpochDay) * 86400.0);
  std::tm tm{};
  if (!gmtime_r(&local, &tm)) return {};
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d 00:00:00", &tm) == 0) return {};
  return text;
}

std::optional<TDateTime> DateTimeFromFileTime(const win::FILETIME& fileTime) {
  const std::string text = FormatTimeText(win::UnixSecondsFromFileTime(fileTime));
  if (text.empty()) return std::nullopt;
  return DateTimeFromText(text);
}

}  // namespace zvpsapi
