#pragma once
// The work of the machine's Task Scheduler service ("Schedule", as LocalSystem): which tasks of
// the store fall due and when, as whom each runs, the runs themselves and what the task's document
// and the event log then say. The service program (TaskSchedulerProgram.cpp) runs one Scheduler
// on a loop and serves the views' requests to run and end tasks; tests drive one with a clock of
// their own.
//
// What falls due: every enabled time trigger of an enabled task (once, daily, weekly, monthly,
// with their repetition, begin and end) whose start lies between the last look and this one (the
// first look: from the clock's start on, so a service started exactly at a task's time runs it);
// a run missed while the service was not running is made up at its first look only when the task
// asks for it (StartWhenAvailable); and each logon trigger whose account (or any account, when it
// names none) starts a session on the machine (the host's login records, as Terminal Services
// reads them) after the first look. Nothing else starts a task but a request (RunNow).
//
// As whom: a task runs as its registrant, the account that owns its file, unless root or the
// store's owner registered it, when it runs as its principal (LocalSystem when it names none). A
// task whose registrant may not name its principal, whose principal no account of the machine
// stands behind, or whose program cannot be started does not run: its run record says why (the
// HRESULT in StartError) and the event log says so too. A task that runs only while its account
// is logged on waits for a session of it (LocalSystem always has one).
//
// The settings kept: a task already running is left alone, queued behind, stopped first or run
// beside (MultipleInstancesPolicy); a run past its execution time limit is ended. An ended run's
// exit code is SCHED_S_TASK_TERMINATED. Times are the clock's, in local time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/core/Time.h"
#include "Platform/core/WinTypes.h"
#include "Platform/taskscheduler/TaskDefinition.h"
#include "Platform/taskscheduler/TaskStore.h"

namespace win::schedsvc {

// Task Scheduler 2.0's codes for what the service refuses.
constexpr HRESULT SCHED_E_SERVICE_TOO_BUSY = static_cast<HRESULT>(0x80041323);
constexpr HRESULT SCHED_E_START_ON_DEMAND = static_cast<HRESULT>(0x80041328);

// The time the service runs by, UTC.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual FILETIME Now() const = 0;
};

// The machine's time, moved on by `offsetTicks` (100 ns; the service's start parameter /clock:).
class MachineClock final : public Clock {
 public:
  explicit MachineClock(std::int64_t offsetTicks = 0) : offset_(offsetTicks) {}
  FILETIME Now() const override;

 private:
  std::int64_t offset_;
};

// The most runs the service keeps at once; more are refused (SCHED_E_SERVICE_TOO_BUSY). One
// thread waits for all of them, with its wake-up beside them in one wait.
constexpr std::size_t kMaxRuns = 63;
// How many changed task files of one account (other than root and the store's owner) the service
// reads at one look.
constexpr std::size_t kMaxReadsPerLook = 32;
// How often the service looks at its store and the sessions when no trigger is due sooner.
constexpr std::chrono::milliseconds kDefaultLookInterval{60000};

struct SchedulerOptions {
  taskstore::Store store;  // this computer's store, as its owner (or root) opened it
  const Clock* clock = nullptr;
  // The environment the tasks' programs start from (the service's own); each gets its account's
  // HOME, USER and LOGNAME, and the service's clock ($ZELVO_CLOCK_OFFSET, the total offset).
  std::vector<std::string> environment;
  std::int64_t programClockOffset = 0;
  std::chrono::milliseconds lookInterval = kDefaultLookInterval;
  // Where the first look's time starts (the time the service's clock was set to): without it, the
  // clock's time when the Scheduler is made.
  std::optional<FILETIME> since;
  // Whether it writes the event log's records (Vista's Task Scheduler log, where the machine has it).
  bool events = true;
};

class Scheduler {
 public:
  explicit Scheduler(SchedulerOptions options);
  // Ends every run, as the service's stop does.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // One look (see above). Returns when the next one is due, by the clock: the next trigger's time,
  // the next run's time limit, or the look interval, whichever comes first.
  FILETIME Look();
  // A client's requests, the client named by its account: the task at `path` as that account
  // sees the store. Only the store's administrators run or end another account's task
  // (E_ACCESSDENIED). RunNow answers S_OK once the run has started or its failure is recorded;
  // End once every run of the task has ended and been recorded (SCHED_E_TASK_NOT_RUNNING when
  // none ran).
  HRESULT RunNow(std::string_view path, unsigned client);
  HRESULT End(std::string_view path, unsigned client);
  // Ends every run and waits for their records.
  void EndAll();
  std::size_t Running() const;
  // Waits until a run has ended since `endedBefore` (a count from RunsEnded) or `limit` passed.
  bool WaitForEnd(std::size_t endedBefore, std::chrono::milliseconds limit);
  std::size_t RunsEnded() const;
  // Whether the machine folder it was started on is still there (the service ends with it).
  bool MachineStillThere() const;

 private:
  struct Known;
  struct Run;
  struct Account;
  using Key = std::pair<std::string, unsigned>;  // path in upper case, registrant

  // The task at `path` as `client` sees the store, when the client may run or end it.
  HRESULT ClientsTask(std::string_view path, unsigned client, taskstore::StoredTask* stored) const;
  void Rescan();
  void LookAtSessions(std::vector<std::string>* started);
  enum class Trigger { Schedule, Logon, Request };
  // `who`: the account whose session started, or that asked.
  void Fire(Known& task, Trigger trigger, const std::string& who);
  void Start(Known& task, const Account& account, const std::string& instance);
  HRESULT AccountFor(const Known& task, Account* out) const;
  bool LoggedOn(const Account& account) const;
  void Record(const Known& task, const TaskRunRecordData& record);
  void RecordFailure(Known& task, HRESULT error, const std::string& user);
  std::string RegistrantText(const Known& task) const;
  void Ended(std::uint64_t id, DWORD exitCode);
  void WaitForRuns();
  void Terminate(Run& run);
  void Report(WORD type, DWORD id, const std::vector<std::string>& strings);
  std::vector<std::string> ProgramEnvironment(const Account& account) const;
  bool RunningOf(const Known& task) const;
  SYSTEMTIME LocalNow(FILETIME* utc = nullptr) const;

  SchedulerOptions options_;
  taskstore::Store every_;
  FILETIME started_{};
  std::optional<FILETIME> lastLook_;
  std::uint64_t machineInode_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<Key, std::unique_ptr<Known>> tasks_;
  std::map<std::uint64_t, std::unique_ptr<Run>> runs_;
  std::uint64_t nextRun_ = 1;
  std::size_t runsEnded_ = 0;
  std::set<std::pair<std::string, std::string>> sessions_;  // user, station
  bool sessionsSeen_ = false;
  HANDLE eventSource_ = nullptr;
  bool stopping_ = false;
  HANDLE wake_ = nullptr;  // tells the waiting thread the runs changed
  std::thread waiter_;
};

}  // namespace win::schedsvc
