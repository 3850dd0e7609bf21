#include "Services/ProgramStatisticsSvc/DataCollector.h"

#include <cstdio>
#include <mutex>

#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/kernel/Threads.h"
#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"

namespace zvprogst {

namespace {

constexpr std::int64_t kAnalysisPeriod = 3600;
constexpr std::int64_t kCatalogLifetime = 60;
constexpr std::size_t kMaxLogChars = 1024;
constexpr win::DWORD kErrorAlreadyWaiting = 1904;  // Run while a worker exists

// The service's main thread makes the instance while the control handler's thread may ask
// for it.
std::mutex g_instanceLock;
std::shared_ptr<CDataCollector>& Instance() {
  static std::shared_ptr<CDataCollector> instance;
  return instance;
}

void CloseAndClear(win::HANDLE& h) {
  if (h) win::CloseHandle(h);
  h = nullptr;
}

}  // namespace

CDataCollector::CDataCollector(CStatisticsDatabase::Location location) : database_(std::move(location)) {}

CDataCollector::~CDataCollector() {
  Stop();
  CloseAndClear(thread_);
  CloseAndClear(wakeEvent_);
  CloseAndClear(stopEvent_);
  CloseAndClear(readyEvent_);
}

std::shared_ptr<CDataCollector> CDataCollector::GetInstance(bool create) {
  std::lock_guard guard(g_instanceLock);
  auto& instance = Instance();
  if (!instance && create) instance = std::make_shared<CDataCollector>(MachineDatabaseLocation());
  return instance;
}

void CDataCollector::SetLogger(IMessageLogger* logger, std::int32_t threshold) {
  WriteLocked guard(lock_);
  logger_ = logger;
  logThreshold_ = threshold;
}

void CDataCollector::Log(std::int32_t level, const char* format, ...) {
  ReadLocked guard(lock_);
  if (level > logThreshold_ || !logger_) return;
  char buf[kMaxLogChars + 1];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  logger_->Log(level, std::string(buf));
}

win::DWORD CDataCollector::Run(IDataCollectorInfo* callback) {
  {
    WriteLocked guard(lock_);
    if (thread_) {
      if (win::WaitForSingleObject(thread_, 0) != win::WAIT_OBJECT_0) return kErrorAlreadyWaiting;
      CloseAndClear(thread_);  // a worker that ended on its own
    }
    // The worker's events exist before the worker does, so a stop or wake right after the
    // start finds them.
    if (!readyEvent_) readyEvent_ = win::CreateEvent(nullptr, true, false);
    if (!wakeEvent_) wakeEvent_ = win::CreateEvent(nullptr, false, false);
    if (!stopEvent_) stopEvent_ = win::CreateEvent(nullptr, true, false);
    if (!readyEvent_ || !wakeEvent_ || !stopEvent_) return win::GetLastError();
    win::ResetEvent(readyEvent_);
    win::ResetEvent(wakeEvent_);
    if (stopRequested_)
      win::SetEvent(stopEvent_);
    else
      win::ResetEvent(stopEvent_);
    stopRequested_ = false;
    workerExitCode_ = 0;
    thread_ = win::CreateThread(nullptr, 0, &CDataCollector::ThreadProc, this, 0, &threadId_);
    if (!thread_) {
      // No worker: nothing will ever set the ready event, so report the failure at once.
      workerExitCode_ = win::GetLastError();
      threadId_ = 0;
      if (callback) callback->OnCollectorStarted(false, workerExitCode_);
      return workerExitCode_;
    }
  }
  win::WaitForSingleObject(readyEvent_, win::INFINITE);
  bool running;
  win::DWORD code;
  {
    // A worker that failed to start published its code together with its end as a worker.
    ReadLocked guard(lock_);
    running = IsRunning();
    code = workerExitCode_;
  }
  if (callback) callback->OnCollectorStarted(running, code);
  if (!running) return code;
  if (win::HANDLE thread = OwnThreadHandle()) {
    win::WaitForSingleObject(thread, win::INFINITE);
    win::CloseHandle(thread);
  }
  // 0 after a stop; a worker that ended on a failure reports it rather than a clean end.
  return WorkerExitCode();
}

win::DWORD CDataCollector::WorkerExitCode() {
  ReadLocked guard(lock_);
  return workerExitCode_;
}

win::HANDLE CDataCollector::OwnThreadHandle() {
  // A waiter holds its own handle, so whoever closes the shared one cannot pull it away.
  ReadLocked guard(lock_);
  win::HANDLE copy = nullptr;
  if (thread_ && !win::DuplicateHandle(win::GetCurrentProcess(), thread_, win::GetCurrentProcess(), &copy, 0, false,
                                       win::DUPLICATE_SAME_ACCESS))
    copy = nullptr;
  return copy;
}

win::DWORD CDataCollector::ThreadProc(void* parameter) {
  win::SetThreadPriority(win::GetCurrentThread(), win::THREAD_PRIORITY_IDLE);
  auto* self = static_cast<CDataCollector*>(parameter);
  if (!self) return win::ERROR_INVALID_ADDRESS;
  return self->WorkerLoop();
}

win::DWORD CDataCollector::Analyze() {
  win::DWORD result = database_.AnalyzeApplications(GetCatalog());
  if (result != win::ERROR_SUCCESS) Log(kLogError, "%s", database_.LastError().c_str());
  if (result == win::ERROR_BUSY) {
    // A reader holds the file: the runs wait in memory for the next aggregation, and the other
    // tables would only wait for the same lock again.
    return result;
  }
  UpdateStartMenuEntries();
  UpdateSecurityProducts();
  return result;
}

win::DWORD CDataCollector::WorkerLoop() {
  if (!readyEvent_ || !wakeEvent_ || !stopEvent_) return win::ERROR_INVALID_DATA;

  win::HANDLE startAnalyze = nullptr;
  win::HANDLE dataReady = nullptr;
  win::DWORD result = win::ERROR_SUCCESS;
  auto failureExit = [&](win::DWORD code, const std::string& why) {
    Log(kLogError, "%s", why.c_str());
    {
      WriteLocked guard(lock_);
      // The handle stays open for Run's waits; only the record that a worker runs goes. The
      // code is published before the ready event, which Run reads it after.
      threadId_ = 0;
      workerExitCode_ = code;
    }
    CloseAndClear(startAnalyze);
    CloseAndClear(dataReady);
    win::SetEvent(readyEvent_);
    return code;
  };

  // Only LocalSystem may create names in Global\, so nobody can hold these names first; a
  // name that exists means another copy of the service runs.
  win::SetLastError(0);
  dataReady = win::CreateSemaphore(nullptr, 0, 1, kAnalyzedDataReadyName);
  const std::string anotherCopy = std::string("Another copy of the service is running: ") + kAnalyzedDataReadyName +
                                  " exists (error 183)";
  if (!dataReady || win::GetLastError() == win::ERROR_ALREADY_EXISTS)
    return failureExit(win::ERROR_ALREADY_EXISTS, anotherCopy);
  win::ObjectSecurity security{kStartAnalyzeSddl, false};
  win::SetLastError(0);
  startAnalyze = win::CreateEvent(&security, false, false, kStartAnalyzeName);
  if (!startAnalyze || win::GetLastError() == win::ERROR_ALREADY_EXISTS) {
    win::DWORD err = win::GetLastError();
    if (err == win::ERROR_INVALID_SECURITY_DESCR)
      return failureExit(win::ERROR_INVALID_DATA, std::string("The access rules of ") + kStartAnalyzeName + " are not valid");
    return failureExit(win::ERROR_ALREADY_EXISTS, anotherCopy);
  }
  {
    WriteLocked guard(lock_);
    result = database_.Open();
  }
  // A file set aside is worth a warning whether or not the new one could be made.
  if (!database_.LastWarning().empty()) Log(kLogWarning, "%s", database_.LastWarning().c_str());
  if (result != win::ERROR_SUCCESS) return failureExit(result, database_.LastError());

  FlushRuns(kLeftOverAtStart);
  if (database_.SchemaReady() && database_.GetConfigValue("FirstRun", "").empty())
    database_.SetConfigValue(NowText(), "FirstRun");

  bool setReady = true;
  for (;;) {
    if (setReady) win::SetEvent(readyEvent_);
    setReady = true;
    bool suspended;
    {
      ReadLocked guard(lock_);
      suspended = suspended_;
    }
    if (!suspended) {
      // Neither a failed poll (a process list the host could not give this once) nor a failed
      // aggregation ends the worker: both are logged, the next poll sees what this one missed,
      // and the next aggregation takes the runs that stayed behind. A worker that ended here
      // would leave the service recording nothing until someone restarted it.
      PollProcesses();
      std::int64_t last = database_.LastAnalysisTime();
      if (last == -1 || Now() >= last + kAnalysisPeriod) Analyze();
    }
    const win::HANDLE handles[3] = {stopEvent_, wakeEvent_, startAnalyze};
    win::DWORD wait = win::WaitForMultipleObjects(3, handles, false, suspended ? win::INFINITE : pollInterval_);
    {
      ReadLocked guard(lock_);
      suspended = suspended_;
    }
    if (wait == win::WAIT_OBJECT_0) break;
    if (wait == win::WAIT_OBJECT_0 + 1) {
      if (suspended) {
        {
          WriteLocked guard(lock_);
          atSuspend_ = current_;
        }
        FlushRuns(kMachineSuspended);
      } else {
        PollProcesses();
        WriteLocked guard(lock_);
        atSuspend_.clear();
      }
      continue;
    }
    if (wait == win::WAIT_OBJECT_0 + 2) {
      Analyze();
      win::ReleaseSemaphore(dataReady, 1, nullptr);
      // Straight on to the poll and the hourly check; the ready event is left alone.
      setReady = false;
      continue;
    }
    if (wait == win::WAIT_TIMEOUT) {
      setReady = false;
      continue;
    }
    // Only a broken handle gets here; it would fail every wait again, so the worker ends, but
    // says why.
    result = win::GetLastError();
    Log(kLogError, "The collector's wait failed (result 0x%X, error %u); collecting ends", wait, result);
    break;
  }

  if (FlushRuns(kServiceStopped) != win::ERROR_SUCCESS) {
    // The database could not take them (another account holds the file): they wait in the
    // service's own file for the next start rather than going with the memory.
    if (database_.KeepPendingRuns() == win::ERROR_SUCCESS)
      Log(kLogWarning, "The runs not yet in the statistics database were kept in %s for the next start",
          database_.PendingFile().c_str());
    else
      Log(kLogError, "%s", database_.LastError().c_str());
  }
  {
    WriteLocked guard(lock_);
    database_.Close();
    threadId_ = 0;
    workerExitCode_ = result;
  }
  CloseAndClear(startAnalyze);
  CloseAndClear(dataReady);
  return result;
}

bool CDataCollector::IsRunning() {
  ReadLocked guard(lock_);
  return thread_ && threadId_ != 0 && win::WaitForSingleObject(thread_, 0) == win::WAIT_TIMEOUT;
}

void CDataCollector::ReleaseInstance() {
  std::shared_ptr<CDataCollector> last;
  {
    std::lock_guard guard(g_instanceLock);
    last.swap(Instance());
  }
}

bool CDataCollector::HasStarted() {
  ReadLocked guard(lock_);
  return thread_ != nullptr;
}

void CDataCollector::Stop() {
  win::HANDLE stop;
  {
    WriteLocked guard(lock_);
    suspended_ = false;
    // No worker yet, or only one that has ended: the stop is for the worker Run is about to
    // start.
    if (!thread_ || win::WaitForSingleObject(thread_, 0) == win::WAIT_OBJECT_0) {
      stopRequested_ = true;
      return;
    }
    stop = stopEvent_;
  }
  win::HANDLE thread = OwnThreadHandle();
  if (!thread) return;
  if (stop) win::SetEvent(stop);
  win::WaitForSingleObject(thread, win::INFINITE);
  win::CloseHandle(thread);
}

bool CDataCollector::Suspend() {
  if (!IsRunning()) return false;
  {
    ReadLocked guard(lock_);
    if (suspended_) return true;
  }
  Log(kLogInformation, "Entering suspend mode");
  if (!wakeEvent_ || !readyEvent_) return false;
  {
    WriteLocked guard(lock_);
    suspended_ = true;
    win::ResetEvent(readyEvent_);
    win::SetEvent(wakeEvent_);
  }
  WaitForWorker();
  return true;
}

void CDataCollector::WaitForWorker() {
  // A worker that ends instead of answering (a wait that failed) must not leave the caller, the
  // service's control handler, waiting for ever.
  win::HANDLE thread = OwnThreadHandle();
  if (!thread) return;
  const win::HANDLE handles[2] = {readyEvent_, thread};
  win::WaitForMultipleObjects(2, handles, false, win::INFINITE);
  win::CloseHandle(thread);
}

void CDataCollector::Resume() {
  if (!IsRunning()) return;
  {
    ReadLocked guard(lock_);
    if (!suspended_) return;
  }
  Log(kLogInformation, "resuming from suspend mode");
  {
    WriteLocked guard(lock_);
    suspended_ = false;
    win::ResetEvent(readyEvent_);
    win::SetEvent(wakeEvent_);
  }
  WaitForWorker();
}

win::DWORD CDataCollector::FlushRuns(int state) {
  {
    WriteLocked guard(lock_);
    current_.clear();
  }
  CStatisticsDatabase& db = database_;
  // The running ones end in memory first, which never waits for the file.
  bool ok = db.Execute("BEGIN TRANSACTION") &&
            db.Execute("INSERT INTO MemApplications (Exe, Started, Ended, State, Resumed)"
                       " SELECT Exe, Started, ?1, ?2, Resumed FROM ActiveApps",
                       {NowText(), std::int64_t{state}}) &&
            db.Execute("DELETE FROM ActiveApps") && db.Execute("COMMIT TRANSACTION");
  if (!ok) {
    db.Rollback();
    Log(kLogError, "%s", db.LastError().c_str());
    return win::ERROR_INVALID_DATA;
  }
  // Then into the file; while a reader holds it they stay in memory for the next aggregation.
  win::DWORD result = db.CommitMemoryRuns();
  if (result != win::ERROR_SUCCESS) Log(kLogError, "%s", db.LastError().c_str());
  return result;
}

CProductCatalog* CDataCollector::GetCatalog() {
  {
    ReadLocked guard(lock_);
    if (threadId_ == 0 || win::GetCurrentThreadId() != threadId_) return nullptr;
  }
  std::int64_t now = Now();
  if (catalog_ && catalogTime_ + kCatalogLifetime < now) catalog_.reset();
  if (!catalog_) {
    catalog_ = sources_.catalog ? sources_.catalog() : std::make_unique<CProductCatalog>();
    catalogTime_ = now;
  }
  return catalog_.get();
}

win::DWORD CDataCollector::PollProcesses() {
  ProcessList fresh;
  win::DWORD err = sources_.processes(fresh);
  fresh.push_back({0, kSystemPseudoPath});
  if (err != win::ERROR_SUCCESS) {
    // Once for a run of failures with one code, not at every poll of a long one.
    if (err != failedPollError_) Log(kLogError, "Error getting process list. Error Code: 0x%X", err);
    failedPollError_ = err;
    return err;
  }
  failedPollError_ = win::ERROR_SUCCESS;
  WriteLocked guard(lock_);
  ProcessList started, ended;
  DiffProcessLists(current_, fresh, started, ended);
  current_ = std::move(fresh);
  if (!started.empty() || !ended.empty()) {
    CStatisticsDatabase& db = database_;
    // The tables in memory only: a transaction that locked the file too would wait for every
    // reader that holds it.
    db.Execute("BEGIN TRANSACTION");
    const std::string now = NowText();
    for (const auto& p : started) {
      std::int64_t resumed = ContainsProcess(atSuspend_, p.processId, p.imagePath) ? 1 : 0;
      db.Execute("INSERT INTO ActiveApps (Started, Exe, ProcID, Resumed) VALUES (?1, ?2, ?3, ?4)",
                 {now, p.imagePath, std::int64_t{p.processId}, resumed});
    }
    for (const auto& p : ended) {
      db.Execute("INSERT INTO MemApplications (Exe, Started, Ended, State, Resumed)"
                 " SELECT Exe, Started, ?1, 0, Resumed FROM ActiveApps WHERE ProcID=?2",
                 {now, std::int64_t{p.processId}});
      db.Execute("DELETE FROM ActiveApps WHERE ProcID=?1", {std::int64_t{p.processId}});
    }
    if (!db.Execute("COMMIT TRANSACTION")) {
      Log(kLogError, "%s", db.LastError().c_str());
      db.Rollback();
    }
  }
  atSuspend_.clear();
  return win::ERROR_SUCCESS;
}

win::DWORD CDataCollector::UpdateStartMenuEntries() {
  std::int64_t now = Now();
  std::vector<std::string> paths;
  // A stop asked for meanwhile ends the walk at once, and nothing of a cut walk is written: the
  // worker is back at its wait, which the stop ends, within the stop's own time.
  auto stopping = [this] { return win::WaitForSingleObject(stopEvent_, 0) == win::WAIT_OBJECT_0; };
  if (sources_.startMenu) sources_.startMenu(paths, stopping);
  if (stopping()) return win::ERROR_OPERATION_ABORTED;
  CProductCatalog* catalog = GetCatalog();
  if (!catalog) return win::ERROR_INVALID_DATA;
  win::DWORD r = WriteStartMenuEntries(database_, *catalog, paths, now);
  if (r != win::ERROR_SUCCESS) Log(kLogError, "%s", database_.LastError().c_str());
  return r;
}

win::DWORD CDataCollector::UpdateSecurityProducts() {
  std::int64_t now = Now();
  std::vector<SecurityCenterEntry> entries;
  if (sources_.securityCenter) sources_.securityCenter(entries);
  CProductCatalog* catalog = GetCatalog();
  if (!catalog) return win::ERROR_INVALID_DATA;
  win::DWORD r = WriteSecurityProducts(database_, FindSecurityProducts(*catalog, entries), now);
  if (r != win::ERROR_SUCCESS) Log(kLogError, "%s", database_.LastError().c_str());
  return r;
}

}  // namespace zvprogst
