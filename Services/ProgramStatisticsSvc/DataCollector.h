#pragma once
// The collector: one worker thread that polls the process list every 5 seconds, records starts
// and ends, aggregates hourly and on request from another process, refreshes the Start menu
// and security-product tables, and follows the machine into suspend and back.
//
// Requests from outside go through two named objects: an outside program sets the event
// Global\ZVProgStSvc_StartAnalyze and waits on the semaphore Global\ZVProgStSvc_AnalyzedDataReady,
// which is released once after each requested aggregation.
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/core/WinTypes.h"
#include "Services/ProgramStatisticsSvc/ProcessSnapshot.h"
#include "Services/ProgramStatisticsSvc/ProductCatalog.h"
#include "Services/ProgramStatisticsSvc/ReadWriteLock.h"
#include "Services/ProgramStatisticsSvc/ServiceInterfaces.h"
#include "Services/ProgramStatisticsSvc/StartMenuEntries.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"

namespace zvprogst {

// The named objects are the format the statistics client shares.
using zvpsapi::kAnalyzedDataReadyName;
using zvpsapi::kStartAnalyzeName;
inline constexpr const char* kStartAnalyzeSddl = "D:(A;OICI;GA;;;BA)";
inline constexpr win::DWORD kDefaultPollInterval = 5000;  // milliseconds

// The State column of a run written by a flush.
enum FlushState : int {
  kEndedProcess = 0,
  kServiceStopped = 1,
  kLeftOverAtStart = 2,
  kMachineSuspended = 3,
  kRunningAtAnalysis = 5,
};

class CDataCollector {
 public:
  // Seams for the machine: where the process list and the catalogue come from.
  struct Sources {
    std::function<win::DWORD(ProcessList&)> processes = GetProcessList;
    std::function<std::unique_ptr<CProductCatalog>()> catalog;  // default: the machine's catalogue
    // The Start menu walk, asked before each entry whether the service stops.
    std::function<void(std::vector<std::string>&, const StopCheck&)> startMenu = CollectStartMenuExecutables;
    std::function<win::DWORD(std::vector<SecurityCenterEntry>&)> securityCenter = GetSecurityCenterProducts;
  };

  explicit CDataCollector(CStatisticsDatabase::Location location);
  ~CDataCollector();
  CDataCollector(const CDataCollector&) = delete;
  CDataCollector& operator=(const CDataCollector&) = delete;

  // The one instance of the process, made on demand with the machine's database location.
  static std::shared_ptr<CDataCollector> GetInstance(bool create);
  // Lets the instance go, so it ends while the service still runs and not among the process's
  // exit-time clean-up, where the machine objects it closes may be gone already.
  static void ReleaseInstance();

  win::DWORD Run(IDataCollectorInfo* callback);
  bool IsRunning();
  // Whether Run has started a worker (running or not).
  bool HasStarted();
  // Ends the worker and waits for it. Asked while no worker runs, it makes the next Run stop
  // as soon as its worker is up (a stop during start-up is not lost).
  void Stop();
  bool Suspend();
  void Resume();

  void SetLogger(IMessageLogger* logger, std::int32_t threshold);
  void Log(std::int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // 0, or the error of the process list (logged); the worker goes on either way and the next
  // poll sees what this one missed.
  win::DWORD PollProcesses();
  win::DWORD FlushRuns(int state);
  CProductCatalog* GetCatalog();
  win::DWORD UpdateStartMenuEntries();
  win::DWORD UpdateSecurityProducts();

  CStatisticsDatabase& Database() { return database_; }
  // What the last worker ended with (0 while one runs).
  win::DWORD WorkerExitCode();
  // For tests: a shorter poll interval than the service's 5 seconds. Set before Run.
  void SetPollInterval(win::DWORD milliseconds) { pollInterval_ = milliseconds; }
  Sources& SourcesForTest() { return sources_; }

 private:
  static win::DWORD ThreadProc(void* collector);
  win::DWORD WorkerLoop();
  // One aggregation with the Start menu and security tables; ERROR_BUSY leaves everything for
  // the next one.
  win::DWORD Analyze();
  win::HANDLE OwnThreadHandle();
  // Waits until the worker answered a wake, or ended.
  void WaitForWorker();

  win::HANDLE thread_ = nullptr;
  win::DWORD threadId_ = 0;
  win::HANDLE readyEvent_ = nullptr;
  win::HANDLE stopEvent_ = nullptr;
  win::HANDLE wakeEvent_ = nullptr;
  bool suspended_ = false;
  bool stopRequested_ = false;  // a stop that came before any worker
  win::DWORD workerExitCode_ = 0;  // under lock_: written by the worker while Run waits
  IMessageLogger* logger_ = nullptr;
  std::int32_t logThreshold_ = kLogError;
  CStatisticsDatabase database_;
  std::unique_ptr<CProductCatalog> catalog_;
  std::int64_t catalogTime_ = -1;
  CReadWriteLock lock_;
  ProcessList current_;
  ProcessList atSuspend_;
  win::DWORD pollInterval_ = kDefaultPollInterval;
  win::DWORD failedPollError_ = 0;  // the worker's own: the code of the last poll, if it failed
  Sources sources_;
};

}  // namespace zvprogst
