// Runs the database could not take when the service stopped (another account held the file) are
// kept in a file of the service's own beside it, and taken back at the next start. Host code for
// the file's checks and its atomic replacement: the owners and modes are what Windows keeps in
// security descriptors, which the machine's files do not model.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "Platform/core/WinError.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"

namespace fs = std::filesystem;

namespace zvprogst {

namespace {

// The Config setting naming the last batch of kept runs the database took.
constexpr const char* kTakenBatchSetting = "PendingRunsTaken";
constexpr const char* kRunColumns = "Exe, Started, Ended, State, Resumed";

std::string NewBatchId() {
  std::random_device random;
  char text[33];
  std::snprintf(text, sizeof text, "%08x%08x%08x%08x", random(), random(), random(), random());
  return text;
}

// The folder's entry reaches the disk too, or a crash could leave the old name.
void SyncFolder(const fs::path& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

fs::path CStatisticsDatabase::PendingFile() const { return hostFile_.string() + ".pending"; }

bool CStatisticsDatabase::MarkPendingRunsTaken() {
  return pendingBatch_.empty() || SetConfigValue(pendingBatch_, kTakenBatchSetting);
}

void CStatisticsDatabase::PendingRunsCommitted() {
  if (pendingBatch_.empty()) return;
  // Should the file outlive this (a crash), the next start finds its batch marked as taken.
  ::unlink(PendingFile().c_str());
  pendingBatch_.clear();
}

void CStatisticsDatabase::FoldPendingRuns() {
  const fs::path file = PendingFile();
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    AddWarning("Refusing to use " + file.string() + ": not a private file of the service.");
    return;
  }
  if (!Execute("ATTACH DATABASE ?1 AS Pending", {file.string()})) {
    AddWarning("The runs kept in " + file.string() + " could not be read: " + lastError_);
    return;
  }
  SqlRows rows;
  bool ok = Query("SELECT Id FROM Pending.Batch", rows) && rows.size() == 1;
  const std::string batch = ok ? rows.front()["Id"] : std::string();
  const bool taken = ok && batch == GetConfigValue(kTakenBatchSetting, "");
  // One statement: the runs come back whole or not at all.
  if (ok && !taken)
    ok = Execute(std::string("INSERT INTO MemApplications (") + kRunColumns + ") SELECT " + kRunColumns +
                 " FROM Pending.Runs ORDER BY rowid");
  const std::string why = lastError_;
  Execute("DETACH DATABASE Pending");
  if (!ok) {
    AddWarning("The runs kept in " + file.string() + " could not be read: " + why);
    return;
  }
  if (taken)
    ::unlink(file.c_str());
  else
    pendingBatch_ = batch;
}

win::DWORD CStatisticsDatabase::CommitMemoryRuns() {
  SqlRows rows;
  if (!Query("SELECT COUNT(*) AS n FROM MemApplications", rows) || rows.empty()) return win::ERROR_INVALID_DATA;
  if (rows.front()["n"] == "0") return win::ERROR_SUCCESS;  // nothing that would wait for the file
  if (win::DWORD r = EnsureSchema()) return r == win::ERROR_BUSY ? r : win::ERROR_INVALID_DATA;
  lastBusy_ = false;
  const bool ok = Execute("BEGIN IMMEDIATE TRANSACTION") &&
                  Execute(std::string("INSERT INTO Applications (") + kRunColumns + ") SELECT " + kRunColumns +
                          " FROM MemApplications ORDER BY id") &&
                  Execute("DELETE FROM MemApplications") && MarkPendingRunsTaken() &&
                  Execute("COMMIT TRANSACTION");
  if (ok) {
    PendingRunsCommitted();
    return win::ERROR_SUCCESS;
  }
  Rollback();
  return lastBusy_ ? win::ERROR_BUSY : win::ERROR_INVALID_DATA;
}

win::DWORD CStatisticsDatabase::KeepPendingRuns() {
  SqlRows rows;
  if (!Query("SELECT COUNT(*) AS n FROM MemApplications", rows) || rows.empty()) return win::ERROR_INVALID_DATA;
  if (rows.front()["n"] == "0") return win::ERROR_SUCCESS;
  // Written whole under another name and put in place in one step: a stop cut short leaves the
  // last complete file. The folder is the service's own (checked at Open), so names in it are
  // not another account's to plant.
  const fs::path target = PendingFile();
  const fs::path fresh = target.string() + ".new";
  for (const fs::path& f : {fresh, fs::path(fresh.string() + "-journal")}) ::unlink(f.c_str());
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    lastError_ = "Cannot create " + fresh.string();
    return win::WinErrorFromErrno(errno);
  }
  fchmod(fd, 0600);  // whatever the umask
  close(fd);
  if (!Execute("ATTACH DATABASE ?1 AS Pending", {fresh.string()})) {
    ::unlink(fresh.c_str());
    return win::ERROR_INVALID_DATA;
  }
  const std::string batch = NewBatchId();
  bool ok = Execute("BEGIN TRANSACTION") &&
            Execute("CREATE TABLE Pending.Batch (Id TEXT);"
                    "CREATE TABLE Pending.Runs (Exe TEXT, Started DATE, Ended DATE, State INTEGER, Resumed INTEGER(1));") &&
            Execute("INSERT INTO Pending.Batch (Id) VALUES (?1)", {batch}) &&
            Execute(std::string("INSERT INTO Pending.Runs (") + kRunColumns + ") SELECT " + kRunColumns +
                    " FROM MemApplications ORDER BY id") &&
            Execute("COMMIT TRANSACTION");
  if (!ok) Rollback();
  const std::string why = lastError_;
  Execute("DETACH DATABASE Pending");
  lastError_ = why;
  if (ok && ::rename(fresh.c_str(), target.c_str()) != 0) {
    lastError_ = "Cannot replace " + target.string();
    ok = false;
  }
  if (!ok) {
    ::unlink(fresh.c_str());
    return win::ERROR_INVALID_DATA;
  }
  SyncFolder(target.parent_path());
  // The runs in memory are this batch now: the batch taken at start is replaced with it.
  pendingBatch_ = batch;
  return win::ERROR_SUCCESS;
}

}  // namespace zvprogst
