// Shared logic: the Task Scheduler service's schedule, runs and their record (host calls only
// for the machine folder's identity).
#include "Platform/taskscheduler/service/TaskSchedulerService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "Platform/core/AccountProcess.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/files/SystemEnvironment.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/Sid.h"
#include "Platform/wts/WtsApi.h"

namespace win::schedsvc {

namespace {

constexpr std::uint64_t kTicksPerMs = 10000;
constexpr const char* kEventSource = "Microsoft-Windows-TaskScheduler";
constexpr const char* kEventLogKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Microsoft-Windows-TaskScheduler/Operational";
constexpr DWORD kLogonFailure = 1326;  // ERROR_LOGON_FAILURE: no account stands behind it
constexpr DWORD kNoneMapped = 1332;    // ERROR_NONE_MAPPED: no such account

// The event log's records of Windows' Task Scheduler (its Operational log), by their ids.
enum : DWORD {
  kEventStarted = 100,
  kEventStartFailed = 101,
  kEventCompleted = 102,
  kEventTriggeredOnSchedule = 107,
  kEventTriggeredByUser = 110,
  kEventTerminated = 111,
  kEventTriggeredOnLogon = 119,
  kEventProcessCreated = 129,
  kEventActionCompleted = 201,
  kEventAlreadyRunning = 322,
  kEventNotLoggedOn = 332,
};

std::uint64_t Ticks(const FILETIME& t) { return FileTimeToUInt64(t); }

// Local times compare as the counts their fields make, whatever their zone.
std::uint64_t LocalKey(const SYSTEMTIME& local) {
  FILETIME ft;
  return SystemTimeToFileTime(local, ft) ? FileTimeToUInt64(ft) : 0;
}

SYSTEMTIME ToLocal(const FILETIME& utc) {
  SYSTEMTIME u{}, local{};
  if (!FileTimeToSystemTime(utc, u) || !SystemTimeToTzSpecificLocalTime(u, local)) return u;
  return local;
}

FILETIME FromLocal(const SYSTEMTIME& local) {
  SYSTEMTIME utc{};
  FILETIME ft{};
  if (!TzSpecificLocalTimeToSystemTime(local, utc) || !SystemTimeToFileTime(utc, ft)) return FILETIME{};
  return ft;
}

SYSTEMTIME LocalPlus(const SYSTEMTIME& local, std::int64_t ms) {
  FILETIME ft;
  if (!SystemTimeToFileTime(local, ft)) return local;
  SYSTEMTIME out;
  if (!FileTimeToSystemTime(UInt64ToFileTime(FileTimeToUInt64(ft) + static_cast<std::uint64_t>(ms) * kTicksPerMs),
                            out))
    return local;
  return out;
}

std::string NewInstanceId() {
  const std::uint64_t a = RandomBits(), b = RandomBits();
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

bool Starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What of the service's environment a task's program gets: where the machine is, the locale and
// zone, the sanitizers' and Qt's settings of a test run; never a desktop (the machine does not
// know the display of an account's session), nor the service's own channels.
bool Passed(std::string_view entry) {
  if (Starts(entry, "ZELVO_SERVICE_") || Starts(entry, "ZELVO_CLOCK_OFFSET=")) return false;
  for (std::string_view p : {"ZELVO_", "PATH=", "LANG=", "LANGUAGE=", "LC_", "TZ=", "TMPDIR=", "ASAN_OPTIONS=",
                             "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS=", "QT_QPA_PLATFORM="})
    if (Starts(entry, p)) return true;
  return false;
}

// The account a principal's user names on this computer: a SID's text, or an account name.
std::optional<Sid> PrincipalSid(std::string_view userId) {
  Sid sid;
  if (StartsWithNoCase(userId, "S-1-")) {
    if (!ConvertStringSidToSid(std::string(userId), &sid)) return std::nullopt;
    return sid;
  }
  std::string domain;
  SID_NAME_USE use;
  if (!LookupAccountName("", userId, &sid, &domain, &use)) return std::nullopt;
  return sid;
}

// "DOMAIN\name" of a SID, as the event log names the user of a run.
std::string AccountText(const Sid& sid) {
  std::string name, domain;
  SID_NAME_USE use;
  if (!LookupAccountSid("", sid, &name, &domain, &use)) {
    std::string text;
    return ConvertSidToStringSid(sid, &text) ? text : std::string();
  }
  return domain.empty() ? name : domain + "\\" + name;
}

std::string NameAfterDomain(std::string_view account) {
  const auto slash = account.rfind('\\');
  return std::string(slash == std::string_view::npos ? account : account.substr(slash + 1));
}

}  // namespace

FILETIME MachineClock::Now() const {
  const std::int64_t ticks = static_cast<std::int64_t>(FileTimeToUInt64(GetSystemTimeAsFileTime())) + offset_;
  return UInt64ToFileTime(ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks));
}

struct Scheduler::Known {
  taskstore::TaskFile file;
  HRESULT read = S_OK;  // S_OK: believed; else why it does not run
  TaskDefinitionData definition;
  std::string lastStart;  // local, as the run record keeps it
  bool queued = false;
};

struct Scheduler::Run {
  Key task;
  std::string path;
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::uint64_t limit = 0;  // clock ticks; 0: none
  std::string instance;
  std::string user;
  std::string program;
  bool ended = false;       // the waiting thread has taken its end
  bool terminated = false;  // ended by the service
};

struct Scheduler::Account {
  unsigned uid = 0;
  std::string user;  // as the event log names it
  HostAccount host;
};

Scheduler::Scheduler(SchedulerOptions options) : options_(std::move(options)) {
  every_ = options_.store;
  every_.everyRegistrant = true;
  started_ = options_.since.value_or(options_.clock->Now());
  struct stat st {};
  if (::stat(options_.store.machine.c_str(), &st) == 0) machineInode_ = st.st_ino;
  if (options_.events && RegKeyExists(HKEY_LOCAL_MACHINE, kEventLogKey))
    eventSource_ = RegisterEventSource("", kEventSource);
  wake_ = CreateEvent(nullptr, false, false);
  waiter_ = std::thread([this] { WaitForRuns(); });
}

Scheduler::~Scheduler() {
  EndAll();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  SetEvent(wake_);
  waiter_.join();
  // A program that outlived its end (it cannot be waited for) is left to itself.
  for (auto& [id, run] : runs_) CloseHandle(run->process);
  CloseHandle(wake_);
  if (eventSource_) DeregisterEventSource(eventSource_);
}

SYSTEMTIME Scheduler::LocalNow(FILETIME* utc) const {
  const FILETIME now = options_.clock->Now();
  if (utc) *utc = now;
  return ToLocal(now);
}

bool Scheduler::MachineStillThere() const {
  struct stat st {};
  return ::stat(options_.store.machine.c_str(), &st) == 0 && st.st_ino == machineInode_;
}

void Scheduler::Report(WORD type, DWORD id, const std::vector<std::string>& strings) {
  if (eventSource_) ReportEvent(eventSource_, type, 0, id, nullptr, strings);
}

// ---- what the store holds ----

void Scheduler::Rescan() {
  std::vector<taskstore::TaskFile> files;
  if (FAILED(taskstore::ListTaskFiles(every_, &files))) return;
  std::map<Key, std::unique_ptr<Known>> next;
  std::map<unsigned, std::size_t> reads;
  for (const taskstore::TaskFile& file : files) {
    Key key{UpcaseName(file.path), file.owner};
    auto old = tasks_.find(key);
    if (old != tasks_.end() && old->second->file == file) {
      next[key] = std::move(old->second);
      continue;
    }
    // Another account that keeps rewriting its files has a few of them read at each look; the
    // rest stand as they were read until a later one.
    const bool trusted = file.owner == 0 || file.owner == options_.store.owner;
    if (!trusted && ++reads[file.owner] > kMaxReadsPerLook) {
      if (old != tasks_.end()) next[key] = std::move(old->second);
      continue;
    }
    taskstore::StoredTask stored;
    const HRESULT hr = taskstore::ReadTask(every_, file.path, &stored);
    // A document that does not read says nothing of when it would run; one read as another
    // account's by now is that account's, and comes with the next look.
    if ((FAILED(hr) && hr != E_ACCESSDENIED) || stored.bytes.empty() || stored.fileOwner != file.owner) continue;
    auto known = std::make_unique<Known>();
    known->file = file;
    known->read = hr;
    known->definition = std::move(stored.definition);
    if (old != tasks_.end()) {
      known->lastStart = old->second->lastStart;
      known->queued = old->second->queued;
    }
    if (known->lastStart.empty()) known->lastStart = known->definition.runRecord.lastRunTime;
    next[key] = std::move(known);
  }
  tasks_ = std::move(next);
}

void Scheduler::LookAtSessions(std::vector<std::string>* started) {
  WTS_SESSION_INFO* info = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessions(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) return;
  std::set<std::pair<std::string, std::string>> now;
  for (DWORD i = 0; i < count; ++i) {
    char* user = nullptr;
    DWORD bytes = 0;
    if (WTSQuerySessionInformation(WTS_CURRENT_SERVER_HANDLE, info[i].SessionId, WTSUserName, &user, &bytes) && user) {
      if (*user) now.emplace(user, info[i].pWinStationName);
      WTSFreeMemory(user);
    }
  }
  WTSFreeMemory(info);
  if (sessionsSeen_)
    for (const auto& session : now)
      if (!sessions_.count(session)) started->push_back(session.first);
  sessions_ = std::move(now);
  sessionsSeen_ = true;
}

bool Scheduler::LoggedOn(const Account& account) const {
  if (account.uid == 0) return true;  // LocalSystem's session is always there
  for (const auto& [user, station] : sessions_)
    if (NamesEqual(user, account.host.name)) return true;
  return false;
}

HRESULT Scheduler::AccountFor(const Known& task, Account* out) const {
  const unsigned registrant = task.file.owner;
  const unsigned self = CurrentAccount();
  unsigned uid = registrant;
  if (registrant == 0 || registrant == options_.store.owner) {
    // Root's and the owner's tasks run as their principal: LocalSystem when they name none.
    const std::string& userId = task.definition.principal.userId;
    uid = 0;
    if (!userId.empty()) {
      auto sid = PrincipalSid(userId);
      if (!sid) return HRESULT_FROM_WIN32(kNoneMapped);
      std::string text;
      if (!ConvertSidToStringSid(*sid, &text)) return HRESULT_FROM_WIN32(kNoneMapped);
      auto host = machine::UidForUserSid(text);
      if (!host) return HRESULT_FROM_WIN32(kLogonFailure);  // an account the host has no user for
      uid = *host;
    }
  }
  // On a machine of one account's own, that account is its LocalSystem, and the only one it can
  // run programs as.
  if (uid == 0 && self != 0) uid = self;
  if (uid != self && self != 0) return HRESULT_FROM_WIN32(ERROR_PRIVILEGE_NOT_HELD);
  out->uid = uid;
  out->host = LookUpHostAccount(uid);
  if (uid != 0 && out->host.name.empty()) return HRESULT_FROM_WIN32(kLogonFailure);
  Sid sid;
  std::string sidText = uid == 0 || uid == options_.store.owner ? std::string("S-1-5-18") : machine::UserSidForUid(uid);
  out->user = ConvertStringSidToSid(sidText, &sid) ? AccountText(sid) : sidText;
  return S_OK;
}

// ---- runs ----

bool Scheduler::RunningOf(const Known& task) const {
  for (const auto& [id, run] : runs_)
    if (!run->ended && run->task == Key{UpcaseName(task.file.path), task.file.owner}) return true;
  return false;
}

void Scheduler::Record(const Known& task, const TaskRunRecordData& record) {
  // The service's own write changes the file: the next look reads it again, as it reads any
  // change. A file gone, or another account's by now, keeps what it has.
  (void)taskstore::WriteRunRecord(every_, task.file.path, task.file.owner, record);
}

void Scheduler::RecordFailure(Known& task, HRESULT error, const std::string& user) {
  SYSTEMTIME now = LocalNow();
  now.wMilliseconds = 0;
  task.lastStart = FormatTaskTime(now);
  TaskRunRecordData record;
  record.lastRunTime = task.lastStart;
  record.running = RunningOf(task);
  record.startError = error;
  Record(task, record);
  Report(EVENTLOG_ERROR_TYPE, kEventStartFailed, {task.file.path, user, std::to_string(static_cast<DWORD>(error))});
}

std::vector<std::string> Scheduler::ProgramEnvironment(const Account& account) const {
  std::vector<std::string> env;
  for (const std::string& entry : options_.environment)
    if (Passed(entry)) env.push_back(entry);
  env.push_back("HOME=" + (account.host.home.empty() ? std::string("/") : account.host.home));
  env.push_back("USER=" + account.host.name);
  env.push_back("LOGNAME=" + account.host.name);
  const std::int64_t offset = options_.programClockOffset;
  if (offset != 0) env.push_back(std::string(kClockOffsetVariable) + "=" + std::to_string(offset));
  return env;
}

void Scheduler::Start(Known& task, const Account& account, const std::string& instance) {
  const TaskDefinitionData& d = task.definition;
  if (d.actions.empty() || d.actions.front().path.empty()) return RecordFailure(task, SCHED_E_TASK_NOT_READY, account.user);
  std::size_t live = 0;
  for (const auto& [id, run] : runs_) live += run->ended ? 0 : 1;
  if (live >= kMaxRuns) return RecordFailure(task, SCHED_E_SERVICE_TOO_BUSY, account.user);
  const TaskExecActionData& action = d.actions.front();
  // Variables in the program's path and arguments are the system's, as the service's own are.
  const std::string program = machine::ExpandSystemEnvironmentStrings(action.path);
  const std::string arguments = machine::ExpandSystemEnvironmentStrings(action.arguments);
  const std::string folder = action.workingDirectory.empty()
                                 ? machine::ExpandSystemEnvironmentStrings("%SystemRoot%\\System32")
                                 : machine::ExpandSystemEnvironmentStrings(action.workingDirectory);
  const std::string commandLine = QuoteArgument(program) + (arguments.empty() ? "" : " " + arguments);
  STARTUPINFO startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = d.settings.hidden ? SW_HIDE : SW_SHOWNORMAL;
  PROCESS_INFORMATION started;
  FILETIME utc;
  SYSTEMTIME now = LocalNow(&utc);
  now.wMilliseconds = 0;
  if (!CreateProcessAsAccount(account.uid, program, commandLine, ProgramEnvironment(account), folder, &startup,
                              &started))
    return RecordFailure(task, HRESULT_FROM_WIN32(GetLastError()), account.user);
  auto run = std::make_unique<Run>();
  run->task = Key{UpcaseName(task.file.path), task.file.owner};
  run->path = task.file.path;
  run->process = started.hProcess;
  run->pid = started.dwProcessId;
  run->instance = instance;
  run->user = account.user;
  run->program = program;
  const std::uint64_t limit = ParseTaskDuration(d.settings.executionTimeLimit).value_or(0);
  if (limit != 0) run->limit = Ticks(utc) + limit * kFileTimeTicksPerSecond;
  task.lastStart = FormatTaskTime(now);
  TaskRunRecordData record;
  record.lastRunTime = task.lastStart;
  record.running = true;
  Record(task, record);
  Report(EVENTLOG_INFORMATION_TYPE, kEventStarted, {task.file.path, account.user, run->instance});
  Report(EVENTLOG_INFORMATION_TYPE, kEventProcessCreated, {task.file.path, program, std::to_string(run->pid)});
  runs_[nextRun_++] = std::move(run);
  SetEvent(wake_);
}

std::string Scheduler::RegistrantText(const Known& task) const {
  const unsigned owner = task.file.owner;
  const std::string text = owner == 0 || owner == options_.store.owner ? std::string("S-1-5-18")
                                                                        : machine::UserSidForUid(owner);
  Sid sid;
  return ConvertStringSidToSid(text, &sid) ? AccountText(sid) : text;
}

void Scheduler::Fire(Known& task, Trigger trigger, const std::string& who) {
  const std::string instance = NewInstanceId();
  switch (trigger) {
    case Trigger::Logon: Report(EVENTLOG_INFORMATION_TYPE, kEventTriggeredOnLogon, {task.file.path, who, instance}); break;
    case Trigger::Request: Report(EVENTLOG_INFORMATION_TYPE, kEventTriggeredByUser, {task.file.path, instance, who}); break;
    case Trigger::Schedule: Report(EVENTLOG_INFORMATION_TYPE, kEventTriggeredOnSchedule, {task.file.path, instance}); break;
  }
  // Not believed: its registrant may not run it as the account it names.
  if (task.read != S_OK) return RecordFailure(task, task.read, RegistrantText(task));
  Account account;
  if (HRESULT hr = AccountFor(task, &account); FAILED(hr)) return RecordFailure(task, hr, RegistrantText(task));
  const TaskDefinitionData& d = task.definition;
  if (d.principal.logonType == kLogonInteractiveToken && !LoggedOn(account)) {
    Report(EVENTLOG_WARNING_TYPE, kEventNotLoggedOn, {task.file.path, account.user, instance});
    return;
  }
  if (RunningOf(task)) {
    const std::string& policy = d.settings.multipleInstancesPolicy;
    if (NamesEqual(policy, "Queue")) {
      task.queued = true;
      return;
    }
    if (NamesEqual(policy, "StopExisting")) {
      for (auto& [id, run] : runs_)
        if (!run->ended && run->task == Key{UpcaseName(task.file.path), task.file.owner}) Terminate(*run);
    } else if (!NamesEqual(policy, "Parallel")) {
      Report(EVENTLOG_WARNING_TYPE, kEventAlreadyRunning, {task.file.path, instance});
      return;
    }
  }
  Start(task, account, instance);
}

void Scheduler::Terminate(Run& run) {
  if (run.terminated) return;
  run.terminated = true;
  TerminateProcess(run.process, static_cast<unsigned>(SCHED_S_TASK_TERMINATED));
  Report(EVENTLOG_INFORMATION_TYPE, kEventTerminated, {run.path, run.instance});
}

void Scheduler::Ended(std::uint64_t id, DWORD exitCode) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  std::unique_ptr<Run> run = std::move(it->second);
  runs_.erase(it);
  CloseHandle(run->process);
  if (run->terminated) exitCode = static_cast<DWORD>(SCHED_S_TASK_TERMINATED);
  Report(EVENTLOG_INFORMATION_TYPE, kEventActionCompleted, {run->path, run->instance, run->program, std::to_string(exitCode)});
  Report(EVENTLOG_INFORMATION_TYPE, kEventCompleted, {run->path, run->user, run->instance});
  auto task = tasks_.find(run->task);
  if (task != tasks_.end()) {
    Known& known = *task->second;
    TaskRunRecordData record;
    record.lastRunTime = known.lastStart;
    record.exitCode = exitCode;
    record.running = RunningOf(known);
    Record(known, record);
    if (known.queued && !record.running && !stopping_) {
      known.queued = false;
      Account account;
      if (HRESULT hr = AccountFor(known, &account); FAILED(hr)) RecordFailure(known, hr, run->user);
      else Start(known, account, NewInstanceId());
    }
  }
  ++runsEnded_;
  ended_.notify_all();
}

void Scheduler::WaitForRuns() {
  for (;;) {
    std::vector<HANDLE> handles = {wake_};
    std::vector<std::uint64_t> ids = {0};
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (const auto& [id, run] : runs_) {
        if (run->ended) continue;
        handles.push_back(run->process);
        ids.push_back(id);
      }
    }
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), false, INFINITE);
    if (r == WAIT_FAILED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const DWORD index = r - WAIT_OBJECT_0;
    if (index == 0 || index >= handles.size()) continue;
    DWORD code = 0;
    if (!GetExitCodeProcess(handles[index], &code)) code = static_cast<DWORD>(E_FAIL);
    {
      std::lock_guard lock(mutex_);
      auto it = runs_.find(ids[index]);
      if (it != runs_.end()) it->second->ended = true;
    }
    Ended(ids[index], code);
  }
}

// ---- the looks and the requests ----

FILETIME Scheduler::Look() {
  std::lock_guard lock(mutex_);
  FILETIME utc;
  const SYSTEMTIME now = LocalNow(&utc);
  const bool first = !lastLook_;
  // The first look takes in the clock's start itself; each later one what came after the last.
  const SYSTEMTIME from = first ? ToLocal(started_) : LocalPlus(ToLocal(*lastLook_), 1);
  Rescan();
  std::vector<std::string> logons;
  LookAtSessions(&logons);
  for (auto& [key, task] : tasks_) {
    Known& k = *task;
    const TaskDefinitionData& d = k.definition;
    if (first && d.runRecord.running && !RunningOf(k)) {
      // A run the service did not see end (it was stopped or ended while it ran).
      TaskRunRecordData record = d.runRecord;
      record.running = false;
      Record(k, record);
    }
    if (!d.settings.enabled) continue;
    auto due = NextTaskRunTime(d, from);
    bool fire = due && LocalKey(*due) <= LocalKey(now);
    if (!fire && first && d.settings.startWhenAvailable) {
      // A start missed while the service was not running, which the task asks to make up.
      SYSTEMTIME since{};
      if (ParseTaskTime(d.runRecord.lastRunTime, &since)) since = LocalPlus(since, 1000);
      else if (!ParseTaskTime(d.registrationInfo.date, &since)) since = from;
      auto missed = NextTaskRunTime(d, since);
      fire = missed && LocalKey(*missed) < LocalKey(from);
    }
    if (fire) Fire(k, Trigger::Schedule, "");
    for (const TaskTriggerData& t : d.triggers) {
      if (t.type != TASK_TRIGGER_LOGON || !t.enabled) continue;
      for (const std::string& user : logons) {
        std::string wanted = t.userId;
        if (StartsWithNoCase(wanted, "S-1-"))
          if (auto uid = machine::UidForUserSid(wanted)) wanted = LookUpHostAccount(*uid).name;
        if (wanted.empty() || NamesEqual(NameAfterDomain(wanted), user)) {
          Fire(k, Trigger::Logon, user);
          break;
        }
      }
    }
  }
  // Runs past their time limit end.
  for (auto& [id, run] : runs_)
    if (!run->ended && run->limit != 0 && Ticks(utc) >= run->limit) Terminate(*run);
  lastLook_ = utc;
  // When to look next.
  std::uint64_t next = Ticks(utc) + static_cast<std::uint64_t>(options_.lookInterval.count()) * kTicksPerMs;
  const SYSTEMTIME after = LocalPlus(now, 1);
  for (const auto& [key, task] : tasks_) {
    if (task->read != S_OK && task->read != E_ACCESSDENIED) continue;
    if (auto due = NextTaskRunTime(task->definition, after)) next = std::min(next, Ticks(FromLocal(*due)));
  }
  for (const auto& [id, run] : runs_)
    if (!run->ended && run->limit != 0) next = std::min(next, run->limit);
  return UInt64ToFileTime(std::max(next, Ticks(utc)));
}

HRESULT Scheduler::ClientsTask(std::string_view path, unsigned client, taskstore::StoredTask* stored) const {
  taskstore::Store view = options_.store;
  view.viewer = client;
  if (HRESULT hr = taskstore::ReadTask(view, path, stored); FAILED(hr)) return hr;
  if (!taskstore::IsStoreAdministrator(view) && stored->fileOwner != client) return E_ACCESSDENIED;
  return S_OK;
}

HRESULT Scheduler::RunNow(std::string_view path, unsigned client) {
  taskstore::StoredTask stored;
  if (HRESULT hr = ClientsTask(path, client, &stored); FAILED(hr)) return hr;
  if (!stored.definition.settings.allowStartOnDemand) return SCHED_E_START_ON_DEMAND;
  if (stored.definition.actions.empty() || stored.definition.actions.front().path.empty()) return SCHED_E_TASK_NOT_READY;
  std::lock_guard lock(mutex_);
  Key key{UpcaseName(stored.path), stored.fileOwner};
  auto& known = tasks_[key];
  if (!known) known = std::make_unique<Known>();
  // The task as the request found it; the next look takes it in with its file.
  known->file.path = stored.path;
  known->file.owner = stored.fileOwner;
  known->read = S_OK;
  known->definition = std::move(stored.definition);
  if (known->lastStart.empty()) known->lastStart = known->definition.runRecord.lastRunTime;
  Sid sid;
  std::string who = client == 0 ? std::string("S-1-5-18") : machine::UserSidForUid(client);
  Fire(*known, Trigger::Request, ConvertStringSidToSid(who, &sid) ? AccountText(sid) : who);
  return S_OK;
}

HRESULT Scheduler::End(std::string_view path, unsigned client) {
  taskstore::StoredTask stored;
  if (HRESULT hr = ClientsTask(path, client, &stored); FAILED(hr)) return hr;
  std::unique_lock lock(mutex_);
  const Key key{UpcaseName(stored.path), stored.fileOwner};
  // A run queued behind the ones that end goes with them.
  if (auto known = tasks_.find(key); known != tasks_.end()) known->second->queued = false;
  bool any = false;
  for (auto& [id, run] : runs_)
    if (run->task == key) {
      any = true;
      Terminate(*run);
    }
  if (!any) return SCHED_E_TASK_NOT_RUNNING;
  auto left = [&] {
    return std::any_of(runs_.begin(), runs_.end(), [&](const auto& r) { return r.second->task == key; });
  };
  ended_.wait_for(lock, std::chrono::seconds(10), [&] { return !left(); });
  return S_OK;
}

void Scheduler::EndAll() {
  std::unique_lock lock(mutex_);
  for (auto& [id, run] : runs_) Terminate(*run);
  ended_.wait_for(lock, std::chrono::seconds(10), [&] { return runs_.empty(); });
}

std::size_t Scheduler::Running() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

std::size_t Scheduler::RunsEnded() const {
  std::lock_guard lock(mutex_);
  return runsEnded_;
}

bool Scheduler::WaitForEnd(std::size_t endedBefore, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [&] { return runsEnded_ > endedBefore; });
}

}  // namespace win::schedsvc
