#pragma once
// The encrypted statistics database ProgramStatistics.zvdb: opening, keying, repair, schema and
// upgrades, settings, statement execution with busy retry, and the usage aggregation.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Outside/ZVPSAPI/StatisticsFormat.h"
#include "Platform/core/WinTypes.h"

struct sqlite3;

namespace zvprogst {

class CProductCatalog;

inline constexpr int kSchemaVersion = 1005;
// The file's name, folder and key are the format the statistics client shares.
using zvpsapi::BuildDatabaseKey;
using zvpsapi::DatabaseKey;
using zvpsapi::kDatabaseFileName;
using zvpsapi::kDatabaseSubFolder;
using zvpsapi::KeyConnection;

// A value bound to a statement parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
using SqlRow = std::map<std::string, std::string>;
using SqlRows = std::vector<SqlRow>;

// Every local user may read the file, and a reader holds its lock while it reads: a writer
// waits that long before a try counts as busy, and gives up once that long has passed in all,
// so a reader that never lets go cannot hold the service.
inline constexpr int kDefaultBusyTimeoutMs = 5000;

class CStatisticsDatabase {
 public:
  // Where the file lives (the Windows path of the "Program Statistics" folder) and the key it
  // is read with, asked for at every Open; the service's resolver reads the machine's common
  // application data folder and key setting (DatabaseSettings.h). A non-zero result fails Open,
  // with `why` (when filled) as its error text.
  using Resolver = std::function<win::DWORD(std::string& folder, DatabaseKey& key, std::string& why)>;
  struct Location {
    std::string folder;
    DatabaseKey key{};
    Resolver resolver;  // used when set
  };

  explicit CStatisticsDatabase(Location location);
  ~CStatisticsDatabase();
  CStatisticsDatabase(const CStatisticsDatabase&) = delete;
  CStatisticsDatabase& operator=(const CStatisticsDatabase&) = delete;

  // A file that is damaged, empty or not readable with the key is renamed aside with its
  // journals (ProgramStatistics.zvdb.corrupted.<time>) and a new one is made; LastWarning()
  // then says what was set aside and why.
  win::DWORD Open();
  void Close();
  bool IsOpen() const { return db_ != nullptr; }

  // Fixed SQL, possibly several statements.
  bool Execute(std::string_view sql);
  // One statement whose values are all bound parameters (?1, ?2, ...).
  bool Execute(std::string_view sql, const std::vector<SqlValue>& params);
  bool Query(std::string_view sql, SqlRows& rows, const std::vector<SqlValue>& params = {});

  std::string GetConfigValue(std::string_view name, std::string_view defaultValue);
  // No value deletes the setting.
  bool SetConfigValue(const std::optional<std::string>& value, std::string_view name);
  bool UpgradeSchema(int current, int target);

  // Usage aggregation (UsageAggregation.cpp). Every run recorded so far is counted once: a
  // failed aggregation changes nothing and leaves its runs (those still in memory among them)
  // for the next one. ERROR_BUSY when the file stayed locked by another connection (a reader)
  // longer than a write waits; ERROR_INVALID_DATA for any other failure.
  win::DWORD AnalyzeApplications(const CProductCatalog* catalog);
  // `remember` false: the cache of programs (ExeFiles) is read but not written, for paths that
  // come from other accounts' folders, which must not grow the service's file.
  bool LookupProduct(std::string_view exePath, const CProductCatalog* catalog, std::string& productId,
                     bool remember = true);

  // Brings the file's tables to this version. Open tries it, and when another connection holds
  // the file it goes on without (ERROR_BUSY here, a warning there); every write of runs to the
  // file tries it again first.
  win::DWORD EnsureSchema();
  bool SchemaReady() const { return schemaReady_; }

  // Runs kept aside (PendingRuns.cpp). The ended runs in memory go into the file's Applications
  // table, or stay in memory when it fails (ERROR_BUSY while another connection holds the file).
  win::DWORD CommitMemoryRuns();
  // Writes the ended runs still in memory to a file only the service may read or write, beside
  // the database, for the next Open to take back in memory; what the last stop could not write
  // to the database is not lost. The runs are counted once: the write that brings them into the
  // database marks them as taken.
  win::DWORD KeepPendingRuns();
  std::filesystem::path PendingFile() const;

  // Rolls back the open transaction and keeps the last error text of what failed in it.
  void Rollback();

  const std::string& LastError() const { return lastError_; }
  // What the last Open set aside and why; empty when it found nothing to set aside.
  const std::string& LastWarning() const { return lastWarning_; }
  // When the last aggregation was tried (another thread may move it to bring the next one on).
  std::int64_t LastAnalysisTime() const { return lastAnalysisTime_.load(); }
  void SetLastAnalysisTime(std::int64_t t) { lastAnalysisTime_.store(t); }
  // Whether the last statement that failed gave up waiting for another connection's lock.
  bool LastFailureWasBusy() const { return lastBusy_; }
  // For tests, whose readers hold the file until told: how long a write waits for another
  // connection's lock before it gives up (5 seconds otherwise). Taken at the next Open.
  void SetBusyTimeout(int milliseconds) { busyTimeoutMs_ = milliseconds; }

  // The database file's Windows path after a successful Open (empty before).
  const std::string& FilePath() const { return filePath_; }

 private:
  int OpenConnection(bool withKey, const DatabaseKey& key);
  int Check(std::string& detail);
  win::DWORD OpenFile(const DatabaseKey& key, std::string& damage);
  win::DWORD RenameAside(std::string& target);
  std::string LibraryMessage() const;
  win::DWORD FailureCode() const;
  bool Step(std::string_view sql, const std::vector<SqlValue>& params, SqlRows* rows);
  void AddWarning(const std::string& text);
  void FoldPendingRuns();
  // Inside the transaction that writes the runs taken from the pending file to the database.
  bool MarkPendingRunsTaken();
  // After that transaction's commit.
  void PendingRunsCommitted();

  sqlite3* db_ = nullptr;
  std::string lastError_;
  std::string lastWarning_;
  bool lastBusy_ = false;
  int busyTimeoutMs_ = kDefaultBusyTimeoutMs;
  bool lastDamaged_ = false;  // the last failed statement found the file damaged
  bool schemaReady_ = false;
  std::string pendingBatch_;  // the batch taken from the pending file, until it is in the database
  std::atomic<std::int64_t> lastAnalysisTime_;
  Location location_;
  std::string filePath_;
  std::filesystem::path hostFile_;  // the same file for SQLite, which opens its files itself
};

// Creates every level of a host folder path that is missing (mode 0755 whatever the umask),
// ignoring failures.
void CreateDirectoryPath(const std::filesystem::path& folder);

}  // namespace zvprogst
