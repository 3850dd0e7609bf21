// The statistics database on SQLCipher: AES-128 pages with a 16-byte raw key.
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"

#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Services/ProgramStatisticsSvc/SecureFiles.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"

namespace fs = std::filesystem;

namespace zvprogst {

namespace {

// A writer's tries on a file another connection holds (see kDefaultBusyTimeoutMs).
constexpr int kBusyTries = 5;
constexpr auto kBusyPause = std::chrono::milliseconds(100);

class BusyDeadline {
 public:
  explicit BusyDeadline(int milliseconds)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Attached once per connection: a second ATTACH of the same name fails, so it stays out of
// the script that may be retried.
const char* const kAttachMemory = "ATTACH DATABASE ':memory:' AS MemDB;";

// The tables in memory never wait for the file, so they exist whatever another connection holds.
const char* const kMemoryScript =
    "CREATE TABLE IF NOT EXISTS MemDB.MemApplications (id INTEGER PRIMARY KEY AUTOINCREMENT, Exe TEXT,"
    " Started DATE, Ended DATE, State INTEGER, Resumed INTEGER(1));"
    "CREATE TABLE IF NOT EXISTS MemDB.ActiveApps (id INTEGER PRIMARY KEY AUTOINCREMENT, Exe TEXT,"
    " Started DATE, ProcID INTEGER, Resumed INTEGER(1));";

// One transaction, so a retry after a busy file starts from nothing done.
const char* const kSchemaScript =
    "BEGIN IMMEDIATE TRANSACTION;"
    "CREATE TABLE IF NOT EXISTS Config (Name TEXT UNIQUE PRIMARY KEY, Value TEXT);"
    "CREATE TABLE IF NOT EXISTS Applications (id INTEGER PRIMARY KEY AUTOINCREMENT, Exe TEXT,"
    " Started DATE, Ended DATE, State INTEGER, Resumed INTEGER(1));"
    "CREATE TABLE IF NOT EXISTS ExeFiles (Exe TEXT UNIQUE PRIMARY KEY, ProductID TEXT, AnalyzeTime DATE);"
    "CREATE TABLE IF NOT EXISTS Products (Date DATE, ProductID TEXT, StartCounter INTEGER, RunningTime INTEGER,"
    " GUIActivateCount INTEGER, GUIIdleFocusTime INTEGER, GUIVisibleTime INTEGER, GUIAvgScreenCoverage INTEGER);"
    "CREATE UNIQUE INDEX IF NOT EXISTS Product_Date ON Products (Date, ProductID);"
    // Readers ask for one program's days (its starts, its last use): without this, each such
    // question reads a year of every program's rows.
    "CREATE INDEX IF NOT EXISTS Product_ID ON Products (ProductID, Date);"
    "CREATE TABLE IF NOT EXISTS SecurityProducts (ProductID TEXT UNIQUE PRIMARY KEY, AnalyzeTime DATE,"
    " Outdated INTEGER(1));"
    "CREATE TABLE IF NOT EXISTS StartMenuEntries (ProductID TEXT UNIQUE PRIMARY KEY, NrOfEntries INTEGER,"
    " AnalyzeTime DATE, Outdated INTEGER(1));"
    // The version goes in last, so a reader that sees it sees every table too.
    "INSERT OR IGNORE INTO Config (Name, Value) VALUES ('DBVersion', '1005');"
    "COMMIT TRANSACTION;";

struct UpgradeStep {
  int version;
  int from;
  const char* script;
};

const UpgradeStep kUpgradeSteps[] = {
    {1000, 1,
     "BEGIN IMMEDIATE TRANSACTION;"
     "ALTER TABLE ActiveApps ADD COLUMN Resumed INTEGER(1);"
     "ALTER TABLE Applications ADD COLUMN Resumed INTEGER(1);"
     "REPLACE INTO Config (Name, Value) VALUES ('DBVersion', '1000');"
     "COMMIT TRANSACTION;"},
    {1001, 1000,
     "BEGIN IMMEDIATE TRANSACTION;"
     "ALTER TABLE ExeFiles ADD COLUMN CacheTime DATE;"
     "REPLACE INTO Config (Name, Value) VALUES ('DBVersion', '1001');"
     "COMMIT TRANSACTION;"},
    {1002, 1001,
     "BEGIN IMMEDIATE TRANSACTION;"
     "REPLACE INTO Config (Name, Value) VALUES ('DBVersion', '1002');"
     "COMMIT TRANSACTION;"},
    {1003, 1002,
     "BEGIN IMMEDIATE TRANSACTION;"
     "DROP TABLE IF EXISTS ExeFiles;"
     "CREATE TABLE ExeFiles (Exe TEXT UNIQUE PRIMARY KEY, ProductID TEXT, AnalyzeTime DATE);"
     "REPLACE INTO Config (Name, Value) VALUES ('DBVersion', '1003');"
     "COMMIT TRANSACTION;"},
    {1004, 1003,
     "BEGIN IMMEDIATE TRANSACTION;"
     "DROP TABLE IF EXISTS main.ActiveApps;"
     "REPLACE INTO Config (Name, Value) VALUES ('DBVersion', '1004');"
     "COMMIT TRANSACTION;"},
    {1005, 1004,
     "BEGIN IMMEDIATE TRANSACTION;"
     "DELETE FROM Products WHERE ProductID LIKE '%:Windows XP Service Pack';"
     "DELETE FROM ExeFiles WHERE ProductID LIKE '%:Windows XP Service Pack';"
     "DELETE FROM StartMenuEntries WHERE ProductID LIKE '%:Windows XP Service Pack';"
     "REPLACE INTO Config (Name, Value) VALUES ('DBVersion', '1005');"
     "COMMIT TRANSACTION;"},
};

bool IsBusy(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED; }

int ParseDecimal(const std::string& text) {
  long long v = 0;
  std::size_t i = 0;
  bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && v < 100000000; ++i) v = v * 10 + (text[i] - '0');
  return static_cast<int>(negative ? -v : v);
}

}  // namespace

// Host code: the mode every level gets, whatever the umask, is what Windows would give through the
// folders' security descriptors, which the machine's files do not keep; CreateDirectory makes a
// folder with the process's default.
void CreateDirectoryPath(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    // Failures (existing levels among them) are ignored. A level made here gets its mode
    // whatever the umask, so every local user can reach the file they may read.
    if (::mkdir(partial.c_str(), 0755) == 0) ::chmod(partial.c_str(), 0755);
  }
}

CStatisticsDatabase::CStatisticsDatabase(Location location)
    : lastAnalysisTime_(Now()), location_(std::move(location)) {}

CStatisticsDatabase::~CStatisticsDatabase() { Close(); }

void CStatisticsDatabase::Close() {
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  schemaReady_ = false;
  pendingBatch_.clear();
}

std::string CStatisticsDatabase::LibraryMessage() const {
  return db_ ? std::string(sqlite3_errmsg(db_)) : std::string("out of memory");
}

win::DWORD CStatisticsDatabase::FailureCode() const {
  int err = db_ ? sqlite3_system_errno(db_) : 0;
  win::DWORD code = err ? win::WinErrorFromErrno(err) : 0;
  return code ? code : win::ERROR_INVALID_ACCESS;
}

int CStatisticsDatabase::OpenConnection(bool withKey, const DatabaseKey& key) {
  Close();
  int rc = sqlite3_open_v2(hostFile_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_busy_timeout(db_, busyTimeoutMs_);
  if (!withKey) return rc;
  return KeyConnection(db_, key);
}

int CStatisticsDatabase::Check(std::string& detail) {
  // The whole file is read once, so damage anywhere shows now and not in the middle of the
  // service's work, where it could only stop it.
  int rc = SQLITE_OK;
  for (int attempt = 1; attempt <= kBusyTries; ++attempt) {
    detail.clear();
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        std::string answer = text ? reinterpret_cast<const char*>(text) : "";
        if (answer == "ok") {
          rc = SQLITE_OK;
        } else {
          rc = SQLITE_CORRUPT;
          const std::string header = "*** in database main ***\n";
          if (answer.rfind(header, 0) == 0) answer.erase(0, header.size());
          for (char c : answer) detail += c == '\n' ? ' ' : c;
        }
      }
    }
    if (rc != SQLITE_OK && detail.empty()) detail = LibraryMessage();
    sqlite3_finalize(stmt);
    if (!IsBusy(rc) || attempt == kBusyTries) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  return rc & 0xff;
}

win::DWORD CStatisticsDatabase::RenameAside(std::string& target) {
  target = filePath_ + ".corrupted." + FormatTimeText(Now(), 1, "%Y%m%d%H%M%S");
  if (win::GetFileAttributes(target) != win::INVALID_FILE_ATTRIBUTES) return win::ERROR_ALREADY_EXISTS;
  // The journals go first and with the file: a hot journal left behind would be played into the
  // new database on its first open.
  for (const char* suffix : kJournalSuffixes) {
    const std::string from = filePath_ + suffix;
    if (win::GetFileAttributes(from) == win::INVALID_FILE_ATTRIBUTES) continue;
    if (!win::MoveFileEx(from, target + suffix, win::MOVEFILE_WRITE_THROUGH)) return win::GetLastError();
  }
  return win::MoveFileEx(filePath_, target, win::MOVEFILE_WRITE_THROUGH) ? win::ERROR_SUCCESS : win::GetLastError();
}

namespace {

// A file of another key reads as noise from its first byte, and SQLite writes whole pages; a
// file that is neither holds something else, or its first page is damaged.
bool LooksEncrypted(const std::string& file) {
  constexpr std::size_t kSample = 512;
  win::HANDLE h = win::CreateFile(file, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                  win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  unsigned char head[kSample];
  win::LONGLONG size = 0;
  win::DWORD got = 0;
  const bool whole = win::GetFileSizeEx(h, &size) && size >= static_cast<win::LONGLONG>(kSample) &&
                     size % kSample == 0 && win::ReadFile(h, head, kSample, &got) && got == kSample;
  win::CloseHandle(h);
  if (!whole || std::memcmp(head, "SQLite format 3", 16) == 0) return false;
  bool seen[256] = {};
  int distinct = 0;
  for (unsigned char b : head) {
    if (!seen[b]) ++distinct;
    seen[b] = true;
  }
  return distinct >= 160;  // 512 random bytes show about 220 values
}

std::string DamagedText(const std::string& detail) {
  static const std::string kMalformed = "database disk image is malformed";
  return "it is damaged (" + (detail.find(kMalformed) != std::string::npos ? detail : kMalformed + ": " + detail) + ")";
}

}  // namespace

win::DWORD CStatisticsDatabase::OpenFile(const DatabaseKey& key, std::string& damage) {
  damage.clear();
  std::string detail;
  int status = OpenConnection(true, key);
  int check = status == SQLITE_OK ? Check(detail) : status;
  if (check == SQLITE_NOTADB) {
    // An older unencrypted file is used as it is.
    status = OpenConnection(false, key);
    check = status == SQLITE_OK ? Check(detail) : status;
    if (check == SQLITE_NOTADB) {
      damage = LooksEncrypted(filePath_) ? "it cannot be read with the database key: it was most likely made with another key"
                                         : "it is not a database, or its first page is damaged";
      return win::ERROR_SUCCESS;
    }
  }
  if (check == SQLITE_CORRUPT) {
    damage = DamagedText(detail);
    return win::ERROR_SUCCESS;
  }
  if (check != SQLITE_OK) {
    lastError_ = "SQLite Error: " + (detail.empty() ? LibraryMessage() : detail);
    return FailureCode();
  }

  lastDamaged_ = false;
  schemaReady_ = false;
  const int stored = ParseDecimal(GetConfigValue("DBVersion", std::to_string(kSchemaVersion)));
  if (stored >= kSchemaVersion / 1000 * 1000 + 2000) {
    lastError_ = "Database version is newer then expected!";
    return win::ERROR_INVALID_DATA;
  }
  if (!(Execute(kAttachMemory) && Execute(kMemoryScript))) return FailureCode();
  win::DWORD result = EnsureSchema();
  if (result == win::ERROR_BUSY) {
    // Another account holds the file: its tables are brought up to date before the first write
    // to it, and the service goes on meanwhile.
    AddWarning("The statistics database " + filePath_ +
               " is locked by another program; its tables are brought up to date at the next write to it.");
    result = win::ERROR_SUCCESS;
  }
  if (result != win::ERROR_SUCCESS && lastDamaged_) {
    damage = DamagedText(lastError_);
    return win::ERROR_SUCCESS;
  }
  if (result == win::ERROR_SUCCESS) FoldPendingRuns();
  return result;
}

win::DWORD CStatisticsDatabase::EnsureSchema() {
  if (schemaReady_) return win::ERROR_SUCCESS;
  if (!db_) {
    lastError_ = "Database not opened";
    return win::ERROR_INVALID_DATA;
  }
  lastBusy_ = false;
  const int stored = ParseDecimal(GetConfigValue("DBVersion", std::to_string(kSchemaVersion)));
  if (stored < kSchemaVersion && !UpgradeSchema(stored, kSchemaVersion)) {
    if (lastBusy_) return win::ERROR_BUSY;
    lastError_ = "Database can not be upgraded to new version! - Error : " + lastError_;
    return win::ERROR_INVALID_DATA;
  }
  if (!Execute(kSchemaScript)) return lastBusy_ ? win::ERROR_BUSY : FailureCode();
  schemaReady_ = true;
  return win::ERROR_SUCCESS;
}

void CStatisticsDatabase::AddWarning(const std::string& text) {
  lastWarning_ += (lastWarning_.empty() ? "" : " ") + text;
}

win::DWORD CStatisticsDatabase::Open() {
  if (db_) return win::ERROR_SUCCESS;
  lastWarning_.clear();
  std::string folder = location_.folder;
  DatabaseKey key = location_.key;
  struct Wipe {
    DatabaseKey& key;
    ~Wipe() { explicit_bzero(key.data(), key.size()); }
  } wipe{key};
  std::string why;
  if (location_.resolver) {
    if (win::DWORD r = location_.resolver(folder, key, why)) {
      lastError_ = why.empty() ? "The database folder or key is not available. Error code " + std::to_string(r) : why;
      return r;
    }
  }
  // SQLite opens its files itself, and the checks of the folder's and file's owners and modes
  // are host code (SecureFiles.h): both get the host name of the folder.
  auto hostFolder = win::HostPathFromWinPath(folder);
  if (!hostFolder) {
    lastError_ = "The database folder " + folder + " is not on one of the machine's drives";
    return win::GetLastError();
  }
  const win::DWORD attributes = win::GetFileAttributes(folder);
  if (attributes == win::INVALID_FILE_ATTRIBUTES || !(attributes & win::FILE_ATTRIBUTE_DIRECTORY))
    CreateDirectoryPath(*hostFolder);
  // The three levels below the common application data folder are the service's own.
  if (win::DWORD r = CheckPrivateFolder(*hostFolder, 3, why)) {
    lastError_ = why;
    return r;
  }
  filePath_ = win::NormalizeWinPath(folder + "\\" + kDatabaseFileName);
  hostFile_ = *hostFolder / kDatabaseFileName;
  // An empty file holds nothing to read, but a journal beside it would be deleted by the
  // library, which takes it for one of nothing: both go aside like a damaged file.
  std::string damage;
  win::WIN32_FILE_ATTRIBUTE_DATA data;
  if (win::GetFileAttributesEx(filePath_, win::GetFileExInfoStandard, &data) &&
      !(data.dwFileAttributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)) &&
      data.nFileSizeHigh == 0 && data.nFileSizeLow == 0)
    damage = "it is empty (zero length)";
  if (win::DWORD r = PrepareDatabaseFile(hostFile_, why)) {
    lastError_ = why;
    return r;
  }

  win::DWORD result = damage.empty() ? OpenFile(key, damage) : win::ERROR_SUCCESS;
  if (result == win::ERROR_SUCCESS && !damage.empty()) {
    Close();
    std::string aside;
    if (win::DWORD moved = RenameAside(aside)) {
      lastError_ = "The statistics database " + filePath_ + " cannot be used (" + damage +
                   ") and could not be renamed aside: " + win::FormatSystemMessage(moved);
      result = moved;
    } else {
      lastWarning_ = "The statistics database " + filePath_ + " cannot be used: " + damage +
                     ". It was renamed to " + aside + " and a new one was made.";
      if (win::DWORD r = PrepareDatabaseFile(hostFile_, why)) {
        lastError_ = why;
        result = r;
      } else {
        std::string again;
        result = OpenFile(key, again);
        if (result == win::ERROR_SUCCESS && !again.empty()) {
          lastError_ = "The new statistics database " + filePath_ + " cannot be used: " + again;
          result = win::ERROR_INVALID_DATA;
        }
      }
    }
  }
  if (result != win::ERROR_SUCCESS) Close();
  return result;
}

bool CStatisticsDatabase::UpgradeSchema(int current, int target) {
  for (const auto& step : kUpgradeSteps) {
    if (current != step.from || target < step.version) continue;
    if (!Execute(step.script)) {
      Rollback();
      return false;
    }
    current = step.version;
  }
  return true;
}

void CStatisticsDatabase::Rollback() {
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
}

bool CStatisticsDatabase::Execute(std::string_view sql) {
  if (!db_) {
    lastError_ = "Database not opened";
    return false;
  }
  std::string text(sql);
  int rc = SQLITE_OK;
  std::string message;
  const bool ownsTransaction = sqlite3_get_autocommit(db_) != 0;
  const BusyDeadline deadline(busyTimeoutMs_);
  for (int attempt = 1; attempt <= kBusyTries; ++attempt) {
    rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) message = LibraryMessage();  // before a rollback replaces it
    // A script that began a transaction and then failed is undone whole, so a retry starts
    // from nothing done; its BEGIN would otherwise fail inside its own open transaction.
    if (ownsTransaction && !sqlite3_get_autocommit(db_) && rc != SQLITE_OK) Rollback();
    if (!IsBusy(rc) || attempt == kBusyTries || deadline.Passed()) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  if (rc == SQLITE_OK) return true;
  lastBusy_ = IsBusy(rc);
  lastDamaged_ = (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
  lastError_ = "SQL Error: " + message + "; when executing SQL: " + text;
  return false;
}

bool CStatisticsDatabase::Execute(std::string_view sql, const std::vector<SqlValue>& params) {
  return Step(sql, params, nullptr);
}

bool CStatisticsDatabase::Query(std::string_view sql, SqlRows& rows, const std::vector<SqlValue>& params) {
  rows.clear();
  return Step(sql, params, &rows);
}

bool CStatisticsDatabase::Step(std::string_view sql, const std::vector<SqlValue>& params, SqlRows* rows) {
  if (!db_) {
    lastError_ = "Database not opened";
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = SQLITE_OK;
  auto fail = [&] {
    lastError_ = "SQL Error: " + LibraryMessage() + "; when executing SQL: " + std::string(sql);
    lastBusy_ = IsBusy(rc);
    lastDamaged_ = (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
    return false;
  };
  const BusyDeadline deadline(busyTimeoutMs_);
  for (int attempt = 1; attempt <= kBusyTries; ++attempt) {
    rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (!IsBusy(rc) || attempt == kBusyTries || deadline.Passed()) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  if (rc != SQLITE_OK || !stmt) {
    sqlite3_finalize(stmt);
    return fail();
  }
  for (std::size_t i = 0; i < params.size() && rc == SQLITE_OK; ++i) {
    int index = static_cast<int>(i + 1);
    const SqlValue& v = params[i];
    if (std::holds_alternative<std::int64_t>(v))
      rc = sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(v));
    else if (std::holds_alternative<std::string>(v))
      rc = sqlite3_bind_text(stmt, index, std::get<std::string>(v).data(),
                             static_cast<int>(std::get<std::string>(v).size()), SQLITE_TRANSIENT);
    else
      rc = sqlite3_bind_null(stmt, index);
  }
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail();
  }
  for (int attempt = 1;; ++attempt) {
    if (rows) rows->clear();
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!rows) continue;
      SqlRow row;
      int columns = sqlite3_column_count(stmt);
      for (int c = 0; c < columns; ++c) {
        const char* name = sqlite3_column_name(stmt, c);
        if (!name) {
          rc = SQLITE_ABORT;
          break;
        }
        const unsigned char* text = sqlite3_column_text(stmt, c);
        row[name] = text ? reinterpret_cast<const char*>(text) : "";
      }
      if (rc == SQLITE_ABORT) break;
      rows->push_back(std::move(row));
    }
    if (!IsBusy(rc) || attempt == kBusyTries || deadline.Passed()) break;
    sqlite3_reset(stmt);
    std::this_thread::sleep_for(kBusyPause);
  }
  bool ok = rc == SQLITE_DONE;
  if (!ok) fail();
  sqlite3_finalize(stmt);
  return ok;
}

std::string CStatisticsDatabase::GetConfigValue(std::string_view name, std::string_view defaultValue) {
  if (name.empty()) return std::string(defaultValue);
  SqlRows rows;
  if (!Query("SELECT Value FROM Config WHERE Name=?1", rows, {std::string(name)}) || rows.empty())
    return std::string(defaultValue);
  if (rows.size() > 1) lastError_ = "Double settings in Config table";
  return rows.front()["Value"];
}

bool CStatisticsDatabase::SetConfigValue(const std::optional<std::string>& value, std::string_view name) {
  if (name.empty()) return false;
  if (value) return Execute("INSERT OR REPLACE INTO Config (Name, Value) VALUES (?1, ?2)", {std::string(name), *value});
  return Execute("DELETE FROM Config WHERE Name=?1", {std::string(name)});
}

}  // namespace zvprogst
