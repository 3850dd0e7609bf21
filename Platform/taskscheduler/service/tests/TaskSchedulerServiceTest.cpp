// The machine's Task Scheduler service: what falls due on its clock, as whom each task runs, the
// settings of a task that runs, what the task's document and the event log say afterwards, and
// the service as the service manager runs it, with the views' Run and Terminate acting on the
// real process. The clock is the test's: nothing waits for a real minute.
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/com/Com.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/eventlog/EventLog.h"
#include "Platform/process/CommandLine.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/Registry.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/PeerAdmission.h"
#include "Platform/services/ServiceChannel.h"
#include "Platform/services/Services.h"
#include "Platform/taskscheduler/MsTask.h"
#include "Platform/taskscheduler/TaskScheduler.h"
#include "Platform/taskscheduler/TaskServiceWire.h"
#include "Platform/taskscheduler/TaskStore.h"
#include "Platform/taskscheduler/service/TaskSchedulerService.h"
#include "Platform/wts/WtsInternal.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace win;
using zelvo::test::ChildRole;
using zelvo::test::CurrentTestName;
using zelvo::test::RunSelfAsChild;

constexpr unsigned kNobody = 65534;
constexpr auto kRunLimit = std::chrono::seconds(60);
// The recorder under a Windows name: each run is a row, with the account that ran it.
constexpr const char* kRecorded = "C:\\Windows\\System32\\sysocmgr.exe";
constexpr const char* kSleeper = "C:\\Tools\\sleep.exe";

// A clock the test sets.
class TestClock final : public schedsvc::Clock {
 public:
  FILETIME Now() const override { return now_; }
  // Local time "YYYY-MM-DDTHH:MM:SS".
  void Set(const std::string& local) {
    SYSTEMTIME l, u;
    ASSERT_TRUE(ParseTaskTime(local, &l)) << local;
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(l, u));
    ASSERT_TRUE(SystemTimeToFileTime(u, now_));
  }
  void Add(std::chrono::seconds s) {
    now_ = UInt64ToFileTime(FileTimeToUInt64(now_) + static_cast<std::uint64_t>(s.count()) * kFileTimeTicksPerSecond);
  }

 private:
  FILETIME now_{};
};

TaskTriggerData Trigger(TASK_TRIGGER_TYPE2 type, const std::string& start) {
  TaskTriggerData t;
  t.type = type;
  t.startBoundary = start;
  return t;
}

TaskDefinitionData Task(const std::string& program, const std::string& arguments, std::vector<TaskTriggerData> triggers) {
  TaskDefinitionData d;
  d.triggers = std::move(triggers);
  d.actions.push_back({program, arguments, ""});
  return d;
}

// Friday 17:15 every week, as the maintenance task has it.
TaskTriggerData Friday1715() {
  auto t = Trigger(TASK_TRIGGER_WEEKLY, "2008-01-01T17:15:00");
  t.daysOfWeek = TASK_FRIDAY;
  return t;
}

class TaskServiceTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_EQ(taskstore::OpenStore("", &store_), S_OK);
    // A program that runs until it is ended (a child has its parent's).
    if (!ChildRole().empty()) return;
    fs::create_directories(MachinePath() / "drive_c" / "Tools");
    fs::copy_file("/bin/sleep", MachinePath() / "drive_c" / "Tools" / "sleep.exe");
    ::chmod((MachinePath() / "drive_c" / "Tools").c_str(), 0755);
    ::chmod((MachinePath() / "drive_c" / "Tools" / "sleep.exe").c_str(), 0755);
  }
  void TearDown() override {
    scheduler_.reset();
    wts_detail::SetLoginRecordsForTest(std::nullopt);
    CoUninitialize();
    MachineTest::TearDown();
  }

  fs::path TasksFolder() const { return MachinePath() / "drive_c" / "Windows" / "System32" / "Tasks"; }

  std::shared_ptr<ITaskFolder> Root() {
    std::shared_ptr<ITaskService> service;
    EXPECT_EQ(CreateTaskService(&service), S_OK);
    EXPECT_EQ(service->Connect(), S_OK);
    std::shared_ptr<ITaskFolder> root;
    EXPECT_EQ(service->GetFolder("\\", &root), S_OK);
    return root;
  }

  void Register(const std::string& name, const TaskDefinitionData& d, const std::string& user = "",
                TASK_LOGON_TYPE logon = TASK_LOGON_NONE) {
    ASSERT_EQ(Root()->RegisterTaskDefinition(name, d, TASK_CREATE_OR_UPDATE, user, "", logon, nullptr), S_OK) << name;
  }

  // The scheduler as the service makes it, started at `local` on the test's clock.
  schedsvc::Scheduler& StartAt(const std::string& local) {
    clock_.Set(local);
    schedsvc::SchedulerOptions options;
    options.store = store_;
    options.clock = &clock_;
    for (char** e = environ; *e; ++e) options.environment.emplace_back(*e);
    // Looks come when the test makes them; the next one the scheduler asks for is a trigger's.
    options.lookInterval = std::chrono::hours(24);
    scheduler_ = std::make_unique<schedsvc::Scheduler>(std::move(options));
    return *scheduler_;
  }

  // One look, and the end of every run it started.
  void LookAndWait() {
    scheduler_->Look();
    WaitForRuns();
  }
  void WaitForRuns() {
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    while (scheduler_->Running() != 0 && std::chrono::steady_clock::now() < until)
      scheduler_->WaitForEnd(scheduler_->RunsEnded(), std::chrono::milliseconds(500));
    ASSERT_EQ(scheduler_->Running(), 0u) << "a run did not end";
  }

  // The rows the recorder wrote for `arguments`, each with the SID of the account it ran as.
  static std::vector<std::string> RowsFor(const std::string& arguments) {
    std::vector<std::string> users;
    for (const auto& call : machine::ReadOutsideCalls())
      if (call.commandLine == QuoteArgument(kRecorded) + " " + arguments) users.push_back(call.user);
    return users;
  }

  TaskRunRecordData RunRecord(const std::string& name) {
    TaskDefinitionData d;
    EXPECT_EQ(ParseTaskXml(zelvo::test::WholeFileBytes(TasksFolder() / name), &d), S_OK) << name;
    return d.runRecord;
  }

  taskstore::Store store_;
  TestClock clock_;
  std::unique_ptr<schedsvc::Scheduler> scheduler_;
};

// ---- when ----

TEST_F(TaskServiceTest, TimeTriggersFallDueOnTheServicesClockAndAMissedRunOnlyWhenAskedFor) {
  Register("Weekly", Task(kRecorded, "weekly", {Friday1715()}));
  auto hourly = Trigger(TASK_TRIGGER_DAILY, "2008-01-01T00:00:00");
  hourly.repetitionInterval = "PT60M";
  hourly.repetitionDuration = "PT1440M";
  Register("Hourly", Task(kRecorded, "hourly", {hourly}));
  auto weekly = Task(kRecorded, "disabled", {Friday1715()});
  weekly.settings.enabled = false;
  Register("Disabled", weekly);
  Register("Missed", Task(kRecorded, "missed", {Trigger(TASK_TRIGGER_DAILY, "2008-01-01T09:00:00")}));
  auto catchUp = Task(kRecorded, "catch-up", {Trigger(TASK_TRIGGER_DAILY, "2008-01-01T09:00:00")});
  catchUp.settings.startWhenAvailable = true;
  catchUp.registrationInfo.date = "2026-12-17T12:00:00";  // registered before the run it missed
  Register("CatchUp", catchUp);

  // Started exactly at Friday 17:15 (2026-12-18 is a Friday): the weekly run is due at once; the
  // 9:00 run of the day was missed, and only the task that asks for it makes it up.
  StartAt("2026-12-18T17:15:00");
  LookAndWait();
  struct Row {
    const char* task;
    const char* arguments;
    std::size_t runs;
  };
  for (const Row& row : {Row{"Weekly", "weekly", 1}, Row{"Hourly", "hourly", 0}, Row{"Disabled", "disabled", 0},
                         Row{"Missed", "missed", 0}, Row{"CatchUp", "catch-up", 1}})
    EXPECT_EQ(RowsFor(row.arguments).size(), row.runs) << row.task;
  auto record = RunRecord("Weekly");
  EXPECT_EQ(record.lastRunTime, "2026-12-18T17:15:00");
  EXPECT_FALSE(record.running);
  EXPECT_EQ(record.startError, 0);

  // Later looks take what came since the one before, each start once.
  clock_.Set("2026-12-18T17:59:30");
  LookAndWait();
  EXPECT_EQ(RowsFor("hourly").size(), 0u);
  clock_.Set("2026-12-18T18:00:05");
  LookAndWait();
  EXPECT_EQ(RowsFor("hourly").size(), 1u);
  clock_.Set("2026-12-18T18:30:00");
  LookAndWait();
  EXPECT_EQ(RowsFor("hourly").size(), 1u);
  EXPECT_EQ(RowsFor("weekly").size(), 1u);
  // A look that comes late (the machine was busy) still makes the start it passed, once.
  clock_.Set("2026-12-18T20:10:00");
  const FILETIME next = scheduler_->Look();
  WaitForRuns();
  EXPECT_EQ(RowsFor("hourly").size(), 2u);
  EXPECT_EQ(RunRecord("Hourly").lastRunTime, "2026-12-18T20:10:00");
  // The next look is due at the next start, 21:00.
  SYSTEMTIME at;
  ASSERT_TRUE(FileTimeToSystemTime(next, at));
  SYSTEMTIME local;
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(at, local));
  EXPECT_EQ(FormatTaskTime(local), "2026-12-18T21:00:00");
}

// Login records as the host's login program writes them.
void UseLogins(const fs::path& file, const std::vector<std::string>& users) {
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  int n = 0;
  for (const std::string& user : users) {
    utmpx u{};
    u.ut_type = USER_PROCESS;
    std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
    std::snprintf(u.ut_line, sizeof u.ut_line, "pts/%d", n++);
    std::fwrite(&u, sizeof u, 1, f);
  }
  std::fclose(f);
  wts_detail::SetLoginRecordsForTest(file.string());
}

// A logon trigger fires when an account's session starts on the machine (the login records the
// machine reads its sessions from), not for the sessions already there when the service starts;
// a task that runs only while its account is logged on waits for that account's session.
TEST_F(TaskServiceTest, ALogonTriggerFiresWhenASessionStartsAndLoggedOnTasksWaitForTheirAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs a task as a second account";
  const fs::path logins = MachinePath() / "utmp";
  UseLogins(logins, {"root"});
  Register("AtLogon", Task(kRecorded, "at-logon", {Trigger(TASK_TRIGGER_LOGON, "")}));
  auto theirs = Task(kRecorded, "logged-on", {Friday1715()});
  Register("LoggedOn", theirs, machine::UserSidForUid(kNobody), TASK_LOGON_INTERACTIVE_TOKEN);
  StartAt("2026-12-18T17:15:00");
  LookAndWait();
  EXPECT_TRUE(RowsFor("at-logon").empty()) << "a session that was there before is no logon";
  EXPECT_TRUE(RowsFor("logged-on").empty()) << "its account has no session";

  UseLogins(logins, {"root", "nobody"});
  clock_.Add(std::chrono::seconds(30));
  LookAndWait();
  EXPECT_EQ(RowsFor("at-logon"), std::vector<std::string>{"S-1-5-18"}) << "as its principal, LocalSystem";
  clock_.Set("2026-12-25T17:15:00");
  LookAndWait();
  EXPECT_EQ(RowsFor("logged-on"), std::vector<std::string>{machine::UserSidForUid(kNobody)});
  EXPECT_EQ(RowsFor("at-logon").size(), 1u) << "nobody logged on again";
}

// ---- a task that runs ----

// What the settings say of a task that is already running when it is due again, and of one
// that runs past its time limit; a run's end is its program's exit code, an ended one's 0x41306.
TEST_F(TaskServiceTest, ARunningTaskIsLeftQueuedStoppedOrJoinedAsItsSettingsSayAndEndsAtItsLimit) {
  struct Row {
    const char* policy;
    std::size_t runningAfterSecond;
    bool firstEnded;
  };
  StartAt("2026-12-18T17:15:00");
  for (const Row& row : {Row{"IgnoreNew", 1, false}, Row{"Parallel", 2, false}, Row{"Queue", 1, false},
                         Row{"StopExisting", 1, true}}) {
    auto d = Task(kSleeper, "300", {});
    d.settings.multipleInstancesPolicy = row.policy;
    Register(row.policy, d);
    const std::size_t ended = scheduler_->RunsEnded();
    ASSERT_EQ(scheduler_->RunNow(std::string("\\") + row.policy, 0), S_OK) << row.policy;
    ASSERT_EQ(scheduler_->Running(), 1u) << row.policy;
    EXPECT_TRUE(RunRecord(row.policy).running) << row.policy;
    ASSERT_EQ(scheduler_->RunNow(std::string("\\") + row.policy, 0), S_OK) << row.policy;
    if (row.firstEnded) ASSERT_TRUE(scheduler_->WaitForEnd(ended, kRunLimit)) << row.policy;
    EXPECT_EQ(scheduler_->Running(), row.runningAfterSecond) << row.policy;
    // Ending it ends every run of it, and the run queued behind them.
    ASSERT_EQ(scheduler_->End(std::string("\\") + row.policy, 0), S_OK) << row.policy;
    EXPECT_EQ(scheduler_->Running(), 0u) << row.policy;
    const auto record = RunRecord(row.policy);
    EXPECT_FALSE(record.running) << row.policy;
    EXPECT_EQ(record.exitCode, static_cast<DWORD>(SCHED_S_TASK_TERMINATED)) << row.policy;
    EXPECT_EQ(scheduler_->End(std::string("\\") + row.policy, 0), SCHED_E_TASK_NOT_RUNNING) << row.policy;
  }

  auto limited = Task(kSleeper, "300", {});
  limited.settings.executionTimeLimit = "PT2M";
  Register("Limited", limited);
  ASSERT_EQ(scheduler_->RunNow("\\Limited", 0), S_OK);
  clock_.Add(std::chrono::seconds(119));
  scheduler_->Look();
  EXPECT_EQ(scheduler_->Running(), 1u) << "within its limit";
  clock_.Add(std::chrono::seconds(1));
  LookAndWait();
  EXPECT_EQ(RunRecord("Limited").exitCode, static_cast<DWORD>(SCHED_S_TASK_TERMINATED));
}

// ---- what the document and the log say ----

TEST_F(TaskServiceTest, ADocumentShowsTheLastRunItsResultAndWhatKeptARunFromStarting) {
  ASSERT_EQ(machine::SetOutsideExitCode("sysocmgr.exe", 7), ERROR_SUCCESS);
  Register("Exits", Task(kRecorded, "exits", {Friday1715()}));
  Register("Missing", Task("C:\\Program Files\\Nowhere\\none.exe", "", {Friday1715()}));
  Register("NoAccount", Task(kRecorded, "no-account", {Friday1715()}), "nosuchaccount", TASK_LOGON_PASSWORD);
  StartAt("2026-12-18T17:15:00");
  LookAndWait();

  auto root = Root();
  struct Row {
    const char* task;
    LONG result;
  };
  for (const Row& row : {Row{"Exits", 7}, Row{"Missing", static_cast<LONG>(0x80070002)},
                         Row{"NoAccount", static_cast<LONG>(0x80070534)}}) {
    std::shared_ptr<IRegisteredTask> t;
    ASSERT_EQ(root->GetTask(row.task, &t), S_OK) << row.task;
    LONG result = 0;
    EXPECT_EQ(t->GetLastTaskResult(&result), S_OK);
    EXPECT_EQ(result, row.result) << row.task;
    SYSTEMTIME last;
    EXPECT_EQ(t->GetLastRunTime(&last), S_OK) << row.task;
    EXPECT_EQ(FormatTaskTime(last), "2026-12-18T17:15:00") << row.task;
    EXPECT_EQ(t->State(), TASK_STATE_READY) << row.task;
  }
  // 1.0 says the same: the exit code, or the error that kept the run from starting.
  ComPtr<ITaskScheduler> scheduler;
  ASSERT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, 7, IID_ITaskScheduler, scheduler.put()), S_OK);
  ComPtr<ITask> exits, missing;
  ASSERT_EQ(scheduler->Activate("Exits", IID_ITask, reinterpret_cast<IUnknown**>(exits.put())), S_OK);
  ASSERT_EQ(scheduler->Activate("Missing", IID_ITask, reinterpret_cast<IUnknown**>(missing.put())), S_OK);
  DWORD code = 0;
  EXPECT_EQ(exits->GetExitCode(&code), S_OK);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(missing->GetExitCode(&code), static_cast<HRESULT>(0x80070002));
  HRESULT status = 0;
  EXPECT_EQ(exits->GetStatus(&status), S_OK);
  EXPECT_EQ(status, SCHED_S_TASK_READY);
  SYSTEMTIME last;
  EXPECT_EQ(exits->GetMostRecentRunTime(&last), S_OK);
  EXPECT_EQ(last.wHour, 17);

  // Windows' records of the runs: started, its process, completed with its code; a failed start.
  HANDLE log = OpenEventLog("", "Microsoft-Windows-TaskScheduler/Operational");
  ASSERT_NE(log, nullptr);
  std::vector<std::pair<DWORD, std::vector<std::string>>> records;
  std::vector<BYTE> buffer(1 << 16);
  DWORD read = 0, needed = 0;
  while (ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                      static_cast<DWORD>(buffer.size()), &read, &needed)) {
    std::vector<EventLogRecord> decoded;
    ASSERT_EQ(DecodeEventLogRecords(buffer.data(), read, &decoded), ERROR_SUCCESS);
    for (const auto& r : decoded) records.push_back({r.eventId, r.strings});
  }
  CloseEventLog(log);
  auto has = [&](DWORD id, const std::string& task, const std::string& last) {
    return std::any_of(records.begin(), records.end(), [&](const auto& r) {
      return r.first == id && !r.second.empty() && r.second.front() == task && r.second.back() == last;
    });
  };
  EXPECT_TRUE(has(201, "\\Exits", "7"));
  EXPECT_TRUE(has(101, "\\Missing", std::to_string(0x80070002u)));
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.first == 100 && r.second.size() == 3 && r.second[0] == "\\Exits" && r.second[1] == "NT AUTHORITY\\SYSTEM";
  }));
}

// ---- as whom ----

// A standard user's task runs as that user; root's as its principal; a file of the user's that
// names LocalSystem, or a link the user put in the store, runs as nobody at all, and the file
// (still the user's) says why.
TEST_F(TaskServiceTest, ATaskRunsAsItsRegistrantAndOneThatClaimsAnotherAccountDoesNot) {
  if (ChildRole() == "user") {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) std::exit(90);
    machine::ResetCaches();
    if (Root()->RegisterTaskDefinition("UserJob", Task(kRecorded, "user-job", {Friday1715()}), TASK_CREATE, "", "",
                                       TASK_LOGON_NONE, nullptr) != S_OK)
      std::exit(3);
    // Past the API: a document naming LocalSystem, and a link to root's task.
    auto planted = Task(kRecorded, "planted", {Friday1715()});
    planted.principal.userId = "S-1-5-18";
    std::ofstream(TasksFolder() / "Planted", std::ios::binary) << TaskXmlBytes(planted);
    std::error_code ec;
    fs::create_symlink(TasksFolder() / "RootJob", TasksFolder() / "Linked", ec);
    std::exit(ec ? 4 : 0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  Register("RootJob", Task(kRecorded, "root-job", {Friday1715()}));
  Register("AsNobody", Task(kRecorded, "as-nobody", {Friday1715()}), machine::UserSidForUid(kNobody), TASK_LOGON_S4U);
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "user"), 0);

  StartAt("2026-12-18T17:15:00");
  LookAndWait();
  const std::string nobody = machine::UserSidForUid(kNobody);
  EXPECT_EQ(RowsFor("root-job"), std::vector<std::string>{"S-1-5-18"}) << "once: the link is no task";
  EXPECT_EQ(RowsFor("as-nobody"), std::vector<std::string>{nobody});
  EXPECT_EQ(RowsFor("user-job"), std::vector<std::string>{nobody});
  EXPECT_TRUE(RowsFor("planted").empty());
  const auto record = RunRecord("Planted");
  EXPECT_EQ(record.startError, E_ACCESSDENIED);
  EXPECT_EQ(record.lastRunTime, "2026-12-18T17:15:00");
  EXPECT_EQ(RunRecord("UserJob").exitCode, 0u);
  for (const char* name : {"Planted", "UserJob"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((TasksFolder() / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, kNobody) << name << " stays the user's";
  }
  EXPECT_TRUE(fs::is_symlink(TasksFolder() / "Linked"));
}

// What one account can put before the service is bounded: it lists at most so many of each
// registrant's files, whatever another account holds.
TEST_F(TaskServiceTest, OneAccountsFilesCostTheServiceABoundedLook) {
  if (ChildRole() == "user") {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) std::exit(90);
    for (std::size_t i = 0; i < taskstore::kMaxTasksPerRegistrant + 40; ++i)
      std::ofstream(TasksFolder() / ("Pile" + std::to_string(i))) << "x";
    std::exit(0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "user"), 0);
  taskstore::Store every = store_;
  every.everyRegistrant = true;
  std::vector<taskstore::TaskFile> files;
  ASSERT_EQ(taskstore::ListTaskFiles(every, &files), S_OK);
  std::size_t theirs = 0, roots = 0;
  for (const auto& f : files) (f.owner == kNobody ? theirs : roots)++;
  EXPECT_EQ(theirs, taskstore::kMaxTasksPerRegistrant);
  EXPECT_GE(roots, 5u) << "the machine's own tasks are all there";
}

// ---- the service under the service manager ----

// The machine's Schedule as the service manager runs it: a process of its own program, and the
// views' Run and Terminate start and end the task's real program through it; a standard user
// runs their own task, as themselves, and not root's.
class ScheduleServiceTest : public TaskServiceTest {
 protected:
  void SetUp() override {
    TaskServiceTest::SetUp();
    // The machine's own program, not the tests' emulated Task Scheduler (a child inherits it).
    if (ChildRole().empty()) {
      HKEY key = nullptr;
      ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Machine\\Services\\Schedule", 0,
                             KEY_SET_VALUE | KEY_WOW64_64KEY, &key),
                ERROR_SUCCESS);
      ASSERT_EQ(RegDeleteValue(key, "Emulated"), ERROR_SUCCESS);
      RegCloseKey(key);
    }
  }
  void TearDown() override {
    if (ChildRole().empty()) Control(SERVICE_CONTROL_STOP, SERVICE_STOPPED);
    TaskServiceTest::TearDown();
  }
  // Sends `control` (0: starts it) and waits for `state`; the status it came to.
  static SERVICE_STATUS_PROCESS Control(DWORD control, DWORD state) {
    SERVICE_STATUS_PROCESS status{};
    SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_CONNECT);
    SC_HANDLE schedule = OpenService(manager, "Schedule", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    SERVICE_STATUS ignored{};
    if (control == 0) EXPECT_TRUE(StartService(schedule)) << GetLastError();
    else ControlService(schedule, control, &ignored);
    const auto until = std::chrono::steady_clock::now() + kRunLimit;
    while (QueryServiceStatusEx(schedule, SC_STATUS_PROCESS_INFO, &status) && status.dwCurrentState != state &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CloseServiceHandle(schedule);
    CloseServiceHandle(manager);
    return status;
  }
  // Whether a process runs the machine's sleep.exe.
  static bool SleeperRuns() {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe.filename() == "sleep.exe") return true;
    }
    return false;
  }
};

TEST_F(ScheduleServiceTest, TheViewsRunAndEndTheRealProgramThroughTheService) {
  if (ChildRole() == "user") {
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) std::exit(90);
    machine::ResetCaches();
    auto root = Root();
    std::shared_ptr<IRegisteredTask> roots, mine;
    if (root->GetTask("Sleeper", &roots) != S_OK || roots->Run() != E_ACCESSDENIED) std::exit(3);
    if (root->RegisterTaskDefinition("Mine", Task(kRecorded, "mine", {}), TASK_CREATE, "", "", TASK_LOGON_NONE, &mine) !=
        S_OK)
      std::exit(4);
    // Connections that say nothing hold this account's place at the service, and no other's.
    std::vector<int> idle;
    for (std::size_t i = 0; i < PeerAdmission::Limits{}.perAccount; ++i)
      idle.push_back(svcipc::Connect(taskwire::EndpointPath(MachinePath()).string()));
    if (mine->Run() != HRESULT_FROM_WIN32(ERROR_BUSY)) std::exit(5);
    for (int fd : idle) ::close(fd);
    std::exit(mine->Run() == S_OK ? 0 : 6);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "runs the service as LocalSystem";
  const SERVICE_STATUS_PROCESS started = Control(0, SERVICE_RUNNING);
  ASSERT_EQ(started.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(started.dwProcessId, 0u) << "a process of its own";
  Register("Sleeper", Task(kSleeper, "300", {Friday1715()}));

  ComPtr<ITaskScheduler> scheduler;
  ASSERT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, 7, IID_ITaskScheduler, scheduler.put()), S_OK);
  ComPtr<ITask> task;
  ASSERT_EQ(scheduler->Activate("Sleeper", IID_ITask, reinterpret_cast<IUnknown**>(task.put())), S_OK);
  ASSERT_EQ(task->Run(), S_OK);
  HRESULT status = 0;
  EXPECT_EQ(task->GetStatus(&status), S_OK);
  EXPECT_EQ(status, SCHED_S_TASK_RUNNING);
  EXPECT_TRUE(SleeperRuns());
  ASSERT_EQ(task->Terminate(), S_OK);
  EXPECT_FALSE(SleeperRuns());
  EXPECT_EQ(task->GetStatus(&status), S_OK);
  EXPECT_EQ(status, SCHED_S_TASK_READY);
  DWORD code = 0;
  EXPECT_EQ(task->GetExitCode(&code), S_OK);
  EXPECT_EQ(code, static_cast<DWORD>(SCHED_S_TASK_TERMINATED));
  EXPECT_EQ(task->Terminate(), SCHED_E_TASK_NOT_RUNNING);

  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "user"), 0);
  // Its run was started when Run answered; its end comes when the program ends.
  const auto until = std::chrono::steady_clock::now() + kRunLimit;
  while (RunRecord("Mine").running && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(RowsFor("mine"), std::vector<std::string>{machine::UserSidForUid(kNobody)});
  EXPECT_EQ(RunRecord("Mine").exitCode, 0u);

  const SERVICE_STATUS_PROCESS stopped = Control(SERVICE_CONTROL_STOP, SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(task->Run(), SCHED_E_SERVICE_NOT_RUNNING);
}

}  // namespace
