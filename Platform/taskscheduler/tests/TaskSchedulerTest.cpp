// The task store as Windows' Task Scheduler answers: 2.0's objects, 1.0's COM classes over the
// same documents, and the line between accounts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/core/Strings.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/Registry.h"
#include "Platform/services/Services.h"
#include "Platform/taskscheduler/MsTask.h"
#include "Platform/taskscheduler/TaskScheduler.h"
#include "tools/testsupport/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using namespace win;

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using zelvo::test::MachineOptions;

// The typed out slot of a ComPtr, for calls that hand back a known interface.
template <typename T>
T** Out(ComPtr<T>& p) {
  return reinterpret_cast<T**>(p.put());
}

class TaskSchedulerTest : public zelvo::test::MachineTest {
 public:
  explicit TaskSchedulerTest(MachineOptions options = {}) : MachineTest(options) {}

 protected:
  fs::path TasksFolder() const { return MachinePath() / "drive_c" / "Windows" / "System32" / "Tasks"; }

  std::shared_ptr<ITaskFolder> Root() {
    std::shared_ptr<ITaskService> service;
    EXPECT_EQ(CreateTaskService(&service), S_OK);
    EXPECT_EQ(service->Connect(), S_OK);
    std::shared_ptr<ITaskFolder> root;
    EXPECT_EQ(service->GetFolder("\\", &root), S_OK);
    return root;
  }

  static void StopSchedule() {
    SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE schedule = OpenService(manager, "Schedule", SERVICE_ALL_ACCESS);
    ASSERT_NE(schedule, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(schedule, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    for (int i = 0; i < 600 && QueryServiceStatus(schedule, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
      ::usleep(50000);  // an emulated service passes through its pending state by time stamps
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    CloseServiceHandle(schedule);
    CloseServiceHandle(manager);
  }

  static ComPtr<ITaskScheduler> Scheduler() {
    ComPtr<ITaskScheduler> scheduler;
    EXPECT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, 7, IID_ITaskScheduler, scheduler.put()), S_OK);
    return scheduler;
  }

  static ComPtr<ITask> Activate(ITaskScheduler* scheduler, const std::string& name) {
    ComPtr<ITask> task;
    EXPECT_EQ(scheduler->Activate(name, IID_ITask, reinterpret_cast<IUnknown**>(task.put())), S_OK) << name;
    return task;
  }

  static ComPtr<ITask> NewTask(ITaskScheduler* scheduler, const std::string& name) {
    ComPtr<IUnknown> item;
    ComPtr<ITask> task;
    EXPECT_EQ(scheduler->NewWorkItem(name, CLSID_CTask, IID_ITask, Out(item)), S_OK) << name;
    if (item) EXPECT_EQ(item->QueryInterface(IID_ITask, task.put()), S_OK);
    return task;
  }

  static HRESULT SaveTask(ITask* task) {
    ComPtr<IPersistFile> file;
    EXPECT_EQ(task->QueryInterface(IID_IPersistFile, file.put()), S_OK);
    return file->Save(nullptr, 1);
  }

  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  }
  void TearDown() override {
    CoUninitialize();
    MachineTest::TearDown();
  }

  static TaskDefinitionData WeeklyTask(const std::string& program) {
    TaskDefinitionData d;
    d.registrationInfo.author = "Zelvo";
    d.registrationInfo.description = "zvident:15E87871";
    TaskTriggerData t;
    t.type = TASK_TRIGGER_WEEKLY;
    t.startBoundary = "2008-01-01T10:00:00";
    t.daysOfWeek = TASK_MONDAY;
    d.triggers.push_back(t);
    d.actions.push_back({program, "/check", "C:\\Program Files\\Updater"});
    d.settings.startWhenAvailable = true;
    return d;
  }
};

TEST_F(TaskSchedulerTest, ARegisteredTaskIsOneDocumentThatReadsBackAndRewritesByteForByte) {
  auto root = Root();
  std::shared_ptr<IRegisteredTask> task;
  ASSERT_EQ(root->RegisterTaskDefinition("Updater Weekly", WeeklyTask("C:\\Program Files\\Updater\\upd.exe"),
                                         TASK_CREATE_OR_UPDATE, "", "", TASK_LOGON_INTERACTIVE_TOKEN, &task),
            S_OK);
  EXPECT_EQ(task->Path(), "\\Updater Weekly");
  const fs::path file = TasksFolder() / "Updater Weekly";
  const std::string bytes = ReadBytes(file);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2)) << "stored as Windows stores it: UTF-16LE with a BOM";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // xmllint reads the stored document as any XML tool would.
  const std::string q = "xmllint --xpath \"string(//*[local-name()='StartBoundary'])\" '" + file.string() + "'";
  EXPECT_EQ(Trim(zelvo::test::HostCommandOutput(q)), "2008-01-01T10:00:00");

  std::shared_ptr<IRegisteredTask> again;
  ASSERT_EQ(root->GetTask("\\updater weekly", &again), S_OK) << "names compare without case";
  EXPECT_EQ(again->Definition(), task->Definition());
  EXPECT_EQ(again->Name(), "Updater Weekly");
  ASSERT_EQ(root->RegisterTaskDefinition("Updater Weekly", again->Definition(), TASK_UPDATE, "", "", TASK_LOGON_NONE,
                                         nullptr),
            S_OK);
  EXPECT_EQ(ReadBytes(file), bytes) << "an unchanged definition is rewritten byte for byte";

  ASSERT_EQ(again->put_Enabled(false), S_OK);
  ASSERT_EQ(root->GetTask("Updater Weekly", &again), S_OK);
  EXPECT_FALSE(again->Enabled());
  EXPECT_EQ(again->State(), TASK_STATE_DISABLED);
  SYSTEMTIME next;
  EXPECT_EQ(again->GetNextRunTime(&next), S_FALSE) << "a disabled task has no next run";
  ASSERT_EQ(again->put_Enabled(true), S_OK);
  ASSERT_EQ(root->GetTask("Updater Weekly", &again), S_OK);
  ASSERT_EQ(again->GetNextRunTime(&next), S_OK);
  EXPECT_EQ(next.wDayOfWeek, 1) << "the weekly Monday trigger";
  EXPECT_EQ(next.wHour, 10);

  ASSERT_EQ(root->DeleteTask("Updater Weekly"), S_OK);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(TaskSchedulerTest, TheDefaultMachineHasVistasTasksInTheirFolders) {
  std::shared_ptr<ITaskService> service;
  ASSERT_EQ(CreateTaskService(&service), S_OK);
  ASSERT_EQ(service->Connect(), S_OK);
  std::shared_ptr<ITaskFolder> ceip;
  ASSERT_EQ(service->GetFolder("\\Microsoft\\Windows\\Customer Experience Improvement Program", &ceip), S_OK);
  std::vector<std::shared_ptr<IRegisteredTask>> tasks;
  ASSERT_EQ(ceip->GetTasks(0, &tasks), S_OK);
  std::vector<std::string> names;
  for (auto& t : tasks) {
    names.push_back(t->Name());
    EXPECT_TRUE(t->Enabled()) << t->Name();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Consolidator", "OptinNotification"})) << "the hidden one is left out";
  ASSERT_EQ(ceip->GetTasks(TASK_ENUM_HIDDEN, &tasks), S_OK);
  EXPECT_EQ(tasks.size(), 3u);
  std::shared_ptr<ITaskFolder> root;
  ASSERT_EQ(service->GetFolder("\\", &root), S_OK);
  std::vector<std::shared_ptr<ITaskFolder>> folders;
  ASSERT_EQ(root->GetFolders(&folders), S_OK);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]->Path(), "\\Microsoft");
}

TEST_F(TaskSchedulerTest, TwoPointZeroAnswersWindowsHResults) {
  std::shared_ptr<ITaskService> service;
  ASSERT_EQ(CreateTaskService(&service), S_OK);
  std::shared_ptr<ITaskFolder> folder;
  EXPECT_EQ(service->GetFolder("\\", &folder), static_cast<HRESULT>(0x800704E3)) << "before Connect";
  EXPECT_EQ(service->Connect("\\\\NOSUCHPC"), static_cast<HRESULT>(0x80070035));
  auto root = Root();
  const auto task = WeeklyTask("C:\\upd.exe");
  std::shared_ptr<IRegisteredTask> t;
  struct Row {
    const char* name;
    HRESULT got;
    HRESULT expected;
  };
  const HRESULT created = root->RegisterTaskDefinition("Job", task, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr);
  TaskDefinitionData noActions = task;
  noActions.actions.clear();
  TaskDefinitionData badDuration = task;
  badDuration.settings.executionTimeLimit = "72 hours";
  const Row rows[] = {
      {"create", created, S_OK},
      {"create again", root->RegisterTaskDefinition("job", task, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr),
       static_cast<HRESULT>(0x800700B7)},
      {"update a missing task", root->RegisterTaskDefinition("Other", task, TASK_UPDATE, "", "", TASK_LOGON_NONE, nullptr),
       static_cast<HRESULT>(0x80070002)},
      {"a forbidden character", root->RegisterTaskDefinition("a:b", task, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr),
       static_cast<HRESULT>(0x8007007B)},
      {"into a missing folder", root->RegisterTaskDefinition("\\No\\Job", task, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr),
       static_cast<HRESULT>(0x80070003)},
      {"no action", root->RegisterTaskDefinition("X", noActions, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr),
       SCHED_E_MISSINGNODE},
      {"a duration that is none", root->RegisterTaskDefinition("X", badDuration, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr),
       SCHED_E_INVALIDVALUE},
      {"get a missing task", root->GetTask("Nothing", &t), static_cast<HRESULT>(0x80070002)},
      {"get a missing folder", root->GetFolder("\\Nothing", &folder), static_cast<HRESULT>(0x80070002)},
      {"delete a missing task", root->DeleteTask("Nothing"), static_cast<HRESULT>(0x80070002)},
      {"delete a folder with tasks", root->DeleteFolder("\\Microsoft\\Windows\\Defrag"), static_cast<HRESULT>(0x80070091)},
      {"malformed XML", root->RegisterTask("X", "<Task>", TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr), SCHED_E_MALFORMEDXML},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.expected) << row.name;
  EXPECT_FALSE(fs::exists(TasksFolder() / "X"));
}

TEST_F(TaskSchedulerTest, WhileScheduleIsStoppedNeitherViewReachesTheStore) {
  auto scheduler = Scheduler();
  auto task = NewTask(scheduler.get(), "Kept");
  ASSERT_TRUE(task);
  ASSERT_NO_FATAL_FAILURE(StopSchedule());
  std::shared_ptr<ITaskService> service;
  ASSERT_EQ(CreateTaskService(&service), S_OK);
  EXPECT_EQ(service->Connect(), SCHED_E_SERVICE_NOT_RUNNING);
  ComPtr<IEnumWorkItems> items;
  EXPECT_EQ(scheduler->Enum(Out(items)), SCHED_E_SERVICE_NOT_RUNNING);
  ComPtr<IUnknown> item;
  EXPECT_EQ(scheduler->Activate("Kept", IID_ITask, Out(item)), SCHED_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(scheduler->NewWorkItem("Other", CLSID_CTask, IID_ITask, Out(item)), SCHED_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(scheduler->Delete("Kept"), SCHED_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(SaveTask(task.get()), SCHED_E_SERVICE_NOT_RUNNING);
  EXPECT_FALSE(fs::exists(TasksFolder() / "Kept"));
}

TEST_F(TaskSchedulerTest, EachComputerOfTheNetworkHasItsOwnStore) {
  const fs::path other = MakeSecondMachine("BUREAU");
  std::shared_ptr<ITaskService> service;
  ASSERT_EQ(CreateTaskService(&service), S_OK);
  ASSERT_EQ(service->Connect("\\\\BUREAU"), S_OK);
  EXPECT_EQ(service->TargetServer(), "BUREAU");
  std::shared_ptr<ITaskFolder> root;
  ASSERT_EQ(service->GetFolder("\\", &root), S_OK);
  ASSERT_EQ(root->RegisterTaskDefinition("Remote", WeeklyTask("C:\\r.exe"), TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr), S_OK);
  EXPECT_TRUE(fs::exists(other / "drive_c" / "Windows" / "System32" / "Tasks" / "Remote"));
  std::shared_ptr<IRegisteredTask> task;
  EXPECT_EQ(Root()->GetTask("Remote", &task), static_cast<HRESULT>(0x80070002)) << "not on this computer";
}

TEST_F(TaskSchedulerTest, BeforeVistaThereIsNoTwoPointZero) {
  ASSERT_EQ(machine::SetWindowsVersion(machine::WindowsVersion::XP, 3, false), ERROR_SUCCESS);
  std::shared_ptr<ITaskService> service;
  EXPECT_EQ(CreateTaskService(&service), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(service);
}

// ---- 1.0, a view of the same documents ----

TASK_TRIGGER Record(TASK_TRIGGER_TYPE type, WORD hour, WORD minute) {
  TASK_TRIGGER t;
  std::memset(&t, 0, sizeof t);
  t.cbTriggerSize = sizeof t;
  t.wBeginYear = 2008;
  t.wBeginMonth = 1;
  t.wBeginDay = 1;
  t.wStartHour = hour;
  t.wStartMinute = minute;
  t.TriggerType = type;
  return t;
}

// The three triggers of the weekly maintenance task.
std::vector<TASK_TRIGGER> MaintenanceTriggers() {
  TASK_TRIGGER weekly = Record(TASK_TIME_TRIGGER_WEEKLY, 17, 15);
  weekly.Type.Weekly.WeeksInterval = 1;
  weekly.Type.Weekly.rgfDaysOfTheWeek = TASK_FRIDAY;
  TASK_TRIGGER daily = Record(TASK_TIME_TRIGGER_DAILY, 0, 0);
  daily.Type.Daily.DaysInterval = 1;
  daily.MinutesDuration = 1440;
  daily.MinutesInterval = 60;
  return {weekly, daily, Record(TASK_EVENT_TRIGGER_AT_LOGON, 0, 0)};
}

void ExpectSameRecord(const TASK_TRIGGER& got, const TASK_TRIGGER& expected, const std::string& what) {
  EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << what << ": type " << got.TriggerType << " begin " << got.wBeginYear
                                                         << "-" << got.wBeginMonth << "-" << got.wBeginDay << " flags "
                                                         << got.rgFlags;
}

TEST_F(TaskSchedulerTest, ATaskWrittenThroughOnePointZeroReadsBackThroughTwoPointZeroAndBackInAnotherProcess) {
  const std::vector<BYTE> data = {1, 2, 3, 0, 255};
  if (zelvo::test::ChildRole() == "v2") {
    auto root = Root();
    std::shared_ptr<IRegisteredTask> task;
    ASSERT_EQ(root->GetTask("Brisko Maintenance", &task), S_OK);
    const auto& d = task->Definition();
    ASSERT_EQ(d.actions.size(), 1u);
    EXPECT_EQ(d.actions[0].path, "C:\\Program Files\\Zelvo\\BriskoStarter.exe");
    EXPECT_EQ(d.actions[0].arguments, "/schedulestart");
    EXPECT_EQ(d.registrationInfo.description, "Zelvo Brisko Maintenance");
    EXPECT_EQ(d.principal.logonType, kLogonInteractiveToken);
    EXPECT_EQ(d.settings.priority, 1);
    ASSERT_EQ(d.triggers.size(), 3u);
    EXPECT_EQ(d.triggers[0].type, TASK_TRIGGER_WEEKLY);
    EXPECT_EQ(d.triggers[0].startBoundary, "2008-01-01T17:15:00");
    EXPECT_EQ(d.triggers[0].daysOfWeek, TASK_FRIDAY);
    EXPECT_EQ(d.triggers[1].repetitionInterval, "PT60M");
    EXPECT_EQ(d.triggers[1].repetitionDuration, "PT1440M");
    EXPECT_EQ(d.triggers[2].type, TASK_TRIGGER_LOGON);
    TaskDefinitionData changed = d;
    changed.registrationInfo.description = "changed by 2.0";
    ASSERT_EQ(root->RegisterTaskDefinition("Brisko Maintenance", changed, TASK_UPDATE, "", "", TASK_LOGON_NONE, nullptr), S_OK);
    return;
  }
  {
    auto scheduler = Scheduler();
    auto task = NewTask(scheduler.get(), "Brisko Maintenance");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->SetApplicationName("C:\\Program Files\\Zelvo\\BriskoStarter.exe"), S_OK);
    EXPECT_EQ(task->SetParameters("/schedulestart"), S_OK);
    EXPECT_EQ(task->SetWorkingDirectory("C:\\Program Files\\Zelvo"), S_OK);
    EXPECT_EQ(task->SetComment("Zelvo Brisko Maintenance"), S_OK);
    EXPECT_EQ(task->SetCreator("Zelvo"), S_OK);
    EXPECT_EQ(task->SetFlags(TASK_FLAG_RUN_ONLY_IF_LOGGED_ON | TASK_FLAG_INTERACTIVE), S_OK);
    EXPECT_EQ(task->SetPriority(HIGH_PRIORITY_CLASS), S_OK);
    EXPECT_EQ(task->SetMaxRunTime(90 * 60 * 1000), S_OK);
    EXPECT_EQ(task->SetIdleWait(5, 20), S_OK);
    EXPECT_EQ(task->SetWorkItemData(static_cast<WORD>(data.size()), data.data()), S_OK);
    for (const auto& record : MaintenanceTriggers()) {
      WORD index = 0;
      ComPtr<ITaskTrigger> trigger;
      ASSERT_EQ(task->CreateTrigger(&index, Out(trigger)), S_OK);
      ASSERT_EQ(trigger->SetTrigger(&record), S_OK);
    }
    ComPtr<IPersistFile> file;
    ASSERT_EQ(task->QueryInterface(IID_IPersistFile, file.put()), S_OK);
    EXPECT_EQ(file->IsDirty(), S_OK);
    ASSERT_EQ(file->Save(nullptr, 1), S_OK);
    EXPECT_EQ(file->IsDirty(), S_FALSE);
  }
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "v2"), 0);

  auto scheduler = Scheduler();
  auto task = Activate(scheduler.get(), "Brisko Maintenance.job");
  ASSERT_TRUE(task);
  std::string text;
  EXPECT_EQ(task->GetComment(&text), S_OK);
  EXPECT_EQ(text, "changed by 2.0");
  EXPECT_EQ(task->GetCreator(&text), S_OK);
  EXPECT_EQ(text, "Zelvo");
  EXPECT_EQ(task->GetWorkingDirectory(&text), S_OK);
  EXPECT_EQ(text, "C:\\Program Files\\Zelvo");
  DWORD value = 0;
  EXPECT_EQ(task->GetFlags(&value), S_OK);
  EXPECT_EQ(value, TASK_FLAG_RUN_ONLY_IF_LOGGED_ON | TASK_FLAG_INTERACTIVE);
  EXPECT_EQ(task->GetPriority(&value), S_OK);
  EXPECT_EQ(value, HIGH_PRIORITY_CLASS);
  EXPECT_EQ(task->GetMaxRunTime(&value), S_OK);
  EXPECT_EQ(value, 90u * 60 * 1000);
  WORD idle = 0, deadline = 0;
  EXPECT_EQ(task->GetIdleWait(&idle, &deadline), S_OK);
  EXPECT_EQ(idle, 5);
  EXPECT_EQ(deadline, 20);
  WORD count = 0;
  std::vector<BYTE> got;
  EXPECT_EQ(task->GetWorkItemData(&count, &got), S_OK);
  EXPECT_EQ(got, data);
  const auto expected = MaintenanceTriggers();
  ASSERT_EQ(task->GetTriggerCount(&count), S_OK);
  ASSERT_EQ(count, expected.size());
  for (WORD i = 0; i < count; ++i) {
    ComPtr<ITaskTrigger> trigger;
    ASSERT_EQ(task->GetTrigger(i, Out(trigger)), S_OK);
    TASK_TRIGGER record;
    ASSERT_EQ(trigger->GetTrigger(&record), S_OK);
    ExpectSameRecord(record, expected[i], "trigger " + std::to_string(i));
  }
  SYSTEMTIME next;
  ASSERT_EQ(task->GetNextRunTime(&next), S_OK);
  EXPECT_TRUE(next.wMinute == 0 || (next.wDayOfWeek == 5 && next.wHour == 17 && next.wMinute == 15))
      << "the hourly repetition or Friday at 17:15";
  EXPECT_EQ(task->GetAccountInformation(&text), SCHED_E_ACCOUNT_INFORMATION_NOT_SET);
}

TEST_F(TaskSchedulerTest, TriggersReadBackByteForByteAndAreWordedAsWindowsWordsThem) {
  struct Row {
    const char* name;
    TASK_TRIGGER record;
    const char* text;
  };
  std::vector<Row> rows;
  const auto maintenance = MaintenanceTriggers();
  rows.push_back({"weekly", maintenance[0], "At 5:15 PM every Fri of every week, starting 1/1/2008"});
  rows.push_back({"daily repeated", maintenance[1], "Every 1 hour(s) from 12:00 AM for 24 hour(s) every day, starting 1/1/2008"});
  rows.push_back({"logon", maintenance[2], "At logon"});
  TASK_TRIGGER once = Record(TASK_TIME_TRIGGER_ONCE, 9, 30);
  once.wEndYear = 2009;
  once.wEndMonth = 3;
  once.wEndDay = 5;
  once.rgFlags = TASK_TRIGGER_FLAG_HAS_END_DATE;
  rows.push_back({"once, with an end", once, "At 9:30 AM on 1/1/2008, ending 3/5/2009"});
  TASK_TRIGGER every3 = Record(TASK_TIME_TRIGGER_DAILY, 10, 0);
  every3.Type.Daily.DaysInterval = 3;
  every3.wRandomMinutesInterval = 7;
  every3.MinutesInterval = 30;
  every3.MinutesDuration = 90;
  every3.rgFlags = TASK_TRIGGER_FLAG_KILL_AT_DURATION_END | TASK_TRIGGER_FLAG_DISABLED;
  rows.push_back({"every third day, disabled", every3, "Every 30 minute(s) from 10:00 AM for 90 minute(s) every 3 days, starting 1/1/2008"});
  TASK_TRIGGER fortnight = Record(TASK_TIME_TRIGGER_WEEKLY, 10, 0);
  fortnight.Type.Weekly.WeeksInterval = 2;
  fortnight.Type.Weekly.rgfDaysOfTheWeek = TASK_MONDAY | TASK_FRIDAY;
  rows.push_back({"every second week", fortnight, "At 10:00 AM every Mon, Fri of every 2 weeks, starting 1/1/2008"});
  TASK_TRIGGER monthly = Record(TASK_TIME_TRIGGER_MONTHLYDATE, 12, 5);
  monthly.Type.MonthlyDate.rgfDays = 1u | (1u << 14) | (1u << 30);
  monthly.Type.MonthlyDate.rgfMonths = TASK_JANUARY | 0x40;
  rows.push_back({"monthly by date", monthly, "At 12:05 PM on day 1, 15, 31 of Jan, Jul, starting 1/1/2008"});
  TASK_TRIGGER lastSunday = Record(TASK_TIME_TRIGGER_MONTHLYDOW, 23, 59);
  lastSunday.Type.MonthlyDOW.wWhichWeek = TASK_LAST_WEEK;
  lastSunday.Type.MonthlyDOW.rgfDaysOfTheWeek = TASK_SUNDAY;
  lastSunday.Type.MonthlyDOW.rgfMonths = 0xFFF;
  rows.push_back({"last Sunday", lastSunday, "At 11:59 PM on the last Sun of every month, starting 1/1/2008"});
  rows.push_back({"idle", Record(TASK_EVENT_TRIGGER_ON_IDLE, 0, 0), "When the computer is idle"});
  rows.push_back({"start-up", Record(TASK_EVENT_TRIGGER_AT_SYSTEMSTART, 0, 0), "At system startup"});

  auto scheduler = Scheduler();
  auto task = NewTask(scheduler.get(), "Triggers");
  ASSERT_TRUE(task);
  ASSERT_EQ(task->SetApplicationName("C:\\t.exe"), S_OK);
  for (const auto& row : rows) {
    WORD index = 0;
    ComPtr<ITaskTrigger> trigger;
    ASSERT_EQ(task->CreateTrigger(&index, Out(trigger)), S_OK);
    ASSERT_EQ(trigger->SetTrigger(&row.record), S_OK) << row.name;
  }
  ASSERT_EQ(SaveTask(task.get()), S_OK);
  auto again = Activate(scheduler.get(), "Triggers");
  for (WORD i = 0; i < rows.size(); ++i) {
    ComPtr<ITaskTrigger> trigger;
    ASSERT_EQ(again->GetTrigger(i, Out(trigger)), S_OK);
    TASK_TRIGGER record;
    ASSERT_EQ(trigger->GetTrigger(&record), S_OK);
    ExpectSameRecord(record, rows[i].record, rows[i].name);
    std::string text;
    EXPECT_EQ(again->GetTriggerString(i, &text), S_OK);
    EXPECT_EQ(text, rows[i].text) << rows[i].name;
  }

  // Records Windows refuses leave the trigger as it was.
  struct Bad {
    const char* name;
    TASK_TRIGGER record;
  };
  TASK_TRIGGER size = maintenance[0];
  size.cbTriggerSize = 40;
  TASK_TRIGGER date = maintenance[0];
  date.wBeginMonth = 13;
  TASK_TRIGGER noDays = maintenance[0];
  noDays.Type.Weekly.rgfDaysOfTheWeek = 0;
  TASK_TRIGGER longInterval = maintenance[1];
  longInterval.MinutesInterval = 1440;
  TASK_TRIGGER type = maintenance[0];
  type.TriggerType = static_cast<TASK_TRIGGER_TYPE>(8);
  for (const auto& bad : {Bad{"size", size}, Bad{"date", date}, Bad{"no days", noDays}, Bad{"interval", longInterval},
                          Bad{"type", type}}) {
    ComPtr<ITaskTrigger> trigger;
    ASSERT_EQ(again->GetTrigger(0, Out(trigger)), S_OK);
    EXPECT_EQ(trigger->SetTrigger(&bad.record), E_INVALIDARG) << bad.name;
    TASK_TRIGGER record;
    ASSERT_EQ(trigger->GetTrigger(&record), S_OK);
    ExpectSameRecord(record, rows[0].record, bad.name);
  }
}

// A trigger object is the trigger it was handed for: DeleteTrigger renumbers the others, not
// the objects, and one whose trigger went answers SCHED_E_TRIGGER_NOT_FOUND, also after a new
// trigger takes the place and after the work item is saved and read again.
TEST_F(TaskSchedulerTest, ATriggerObjectStaysWithItsTriggerWhenOthersAreDeleted) {
  auto scheduler = Scheduler();
  auto task = NewTask(scheduler.get(), "Bound");
  ASSERT_TRUE(task);
  ASSERT_EQ(task->SetApplicationName("C:\\t.exe"), S_OK);
  const auto maintenance = MaintenanceTriggers();
  TASK_TRIGGER monthly = Record(TASK_TIME_TRIGGER_MONTHLYDATE, 3, 0);
  monthly.Type.MonthlyDate.rgfDays = 1;
  monthly.Type.MonthlyDate.rgfMonths = TASK_JANUARY;
  const TASK_TRIGGER records[] = {maintenance[1], maintenance[0], monthly};
  std::vector<ComPtr<ITaskTrigger>> made(3);
  for (int i = 0; i < 3; ++i) {
    WORD index = 0;
    ASSERT_EQ(task->CreateTrigger(&index, Out(made[i])), S_OK);
    ASSERT_EQ(made[i]->SetTrigger(&records[i]), S_OK);
  }
  ASSERT_EQ(SaveTask(task.get()), S_OK);
  // Handed out by index from the stored task, as a program that lists the triggers gets them.
  auto stored = Activate(scheduler.get(), "Bound");
  std::vector<ComPtr<ITaskTrigger>> listed(3);
  for (WORD i = 0; i < 3; ++i) ASSERT_EQ(stored->GetTrigger(i, Out(listed[i])), S_OK);

  for (ITask* item : {task.get(), stored.get()}) {
    auto& objects = item == task.get() ? made : listed;
    SCOPED_TRACE(item == task.get() ? "created" : "listed");
    ASSERT_EQ(item->DeleteTrigger(0), S_OK);
    TASK_TRIGGER r;
    ASSERT_EQ(objects[1]->GetTrigger(&r), S_OK);
    EXPECT_EQ(r.TriggerType, TASK_TIME_TRIGGER_WEEKLY);
    ASSERT_EQ(objects[2]->GetTrigger(&r), S_OK);
    EXPECT_EQ(r.TriggerType, TASK_TIME_TRIGGER_MONTHLYDATE);
    r.wStartHour = 22;
    ASSERT_EQ(objects[2]->SetTrigger(&r), S_OK);
    std::string text;
    EXPECT_EQ(objects[2]->GetTriggerString(&text), S_OK);
    EXPECT_EQ(text.rfind("At 10:00 PM", 0), 0u) << text;

    // The deleted trigger's object finds nothing, and a new trigger at its index is not its.
    EXPECT_EQ(objects[0]->GetTrigger(&r), SCHED_E_TRIGGER_NOT_FOUND);
    EXPECT_EQ(objects[0]->SetTrigger(&records[0]), SCHED_E_TRIGGER_NOT_FOUND);
    EXPECT_EQ(objects[0]->GetTriggerString(&text), SCHED_E_TRIGGER_NOT_FOUND);
    ASSERT_EQ(item->DeleteTrigger(0), S_OK);
    WORD index = 9;
    ComPtr<ITaskTrigger> fresh;
    ASSERT_EQ(item->CreateTrigger(&index, Out(fresh)), S_OK);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(objects[1]->GetTrigger(&r), SCHED_E_TRIGGER_NOT_FOUND);
    ASSERT_EQ(objects[2]->GetTrigger(&r), S_OK);
    EXPECT_EQ(r.wStartHour, 22);

    // Saved and read again: each object keeps its trigger.
    ASSERT_EQ(SaveTask(item), S_OK);
    ComPtr<IPersistFile> file;
    ASSERT_EQ(item->QueryInterface(IID_IPersistFile, file.put()), S_OK);
    ASSERT_EQ(file->Load(nullptr, 0), S_OK);
    ASSERT_EQ(objects[2]->GetTrigger(&r), S_OK);
    EXPECT_EQ(r.TriggerType, TASK_TIME_TRIGGER_MONTHLYDATE);
    ASSERT_EQ(fresh->GetTrigger(&r), S_OK);
    EXPECT_EQ(r.TriggerType, TASK_TIME_TRIGGER_DAILY);
    EXPECT_EQ(objects[0]->GetTrigger(&r), SCHED_E_TRIGGER_NOT_FOUND);
  }
}

TEST_F(TaskSchedulerTest, OnePointZeroAnswersWindowsHResultsAndRecordsRuns) {
  auto scheduler = Scheduler();
  auto task = NewTask(scheduler.get(), "Job");
  ASSERT_TRUE(task);
  ASSERT_EQ(task->SetApplicationName("C:\\Tools\\job.exe"), S_OK);
  ASSERT_EQ(task->SetParameters("/now"), S_OK);
  WORD index = 0;
  ComPtr<ITaskTrigger> trigger;
  ASSERT_EQ(task->CreateTrigger(&index, Out(trigger)), S_OK);
  ASSERT_EQ(SaveTask(task.get()), S_OK);

  HRESULT status = 0;
  EXPECT_EQ(task->GetStatus(&status), S_OK);
  EXPECT_EQ(status, SCHED_S_TASK_HAS_NOT_RUN);
  DWORD exitCode = 99;
  EXPECT_EQ(task->GetExitCode(&exitCode), SCHED_S_TASK_HAS_NOT_RUN);
  EXPECT_EQ(exitCode, 0u);
  std::string text;
  struct Row {
    const char* name;
    HRESULT got;
    HRESULT expected;
  };
  ComPtr<IUnknown> other;
  ComPtr<IEnumWorkItems> items;
  const Row rows[] = {
      {"activate a missing task", scheduler->Activate("Nothing", IID_ITask, Out(other)), static_cast<HRESULT>(0x80070002)},
      {"a new item of an existing name", scheduler->NewWorkItem("job.job", CLSID_CTask, IID_ITask, Out(other)),
       static_cast<HRESULT>(0x80070050)},
      {"a new item of another class", scheduler->NewWorkItem("New", CLSID_CTaskScheduler, IID_ITask, Out(other)),
       CLASS_E_CLASSNOTAVAILABLE},
      {"a name task names forbid", scheduler->NewWorkItem("a|b", CLSID_CTask, IID_ITask, Out(other)),
       static_cast<HRESULT>(0x8007007B)},
      {"delete a missing task", scheduler->Delete("Nothing"), static_cast<HRESULT>(0x80070002)},
      {"a computer the network lacks", scheduler->SetTargetComputer("\\\\NOSUCHPC"), static_cast<HRESULT>(0x80070035)},
      {"account not set", task->GetAccountInformation(&text), SCHED_E_ACCOUNT_INFORMATION_NOT_SET},
      {"a trigger that is not there", task->GetTrigger(9, Out(trigger)), SCHED_E_TRIGGER_NOT_FOUND},
      {"terminate what does not run", task->Terminate(), SCHED_E_TASK_NOT_RUNNING},
      {"an unknown flag", task->SetFlags(0x8), E_INVALIDARG},
      {"another interface", scheduler->Activate("Job", IID_IEnumWorkItems, Out(other)), E_NOINTERFACE},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.expected) << row.name;

  ASSERT_EQ(scheduler->Enum(Out(items)), S_OK);
  std::vector<std::string> names;
  ULONG fetched = 0;
  EXPECT_EQ(items->Next(10, &names, &fetched), S_FALSE);
  EXPECT_EQ(names, std::vector<std::string>{"Job.job"}) << "1.0 sees the root folder's tasks";

  // Unsaved changes go with Load.
  ComPtr<IPersistFile> file;
  ASSERT_EQ(task->QueryInterface(IID_IPersistFile, file.put()), S_OK);
  ASSERT_EQ(task->SetComment("unsaved"), S_OK);
  EXPECT_EQ(file->IsDirty(), S_OK);
  ASSERT_EQ(file->Load(nullptr, 0), S_OK);
  EXPECT_EQ(task->GetComment(&text), S_OK);
  EXPECT_EQ(text, "");
  EXPECT_EQ(file->IsDirty(), S_FALSE);

  // A run is recorded, never made; so is its end.
  ASSERT_EQ(task->Run(), S_OK);
  bool recorded = false;
  for (const auto& call : machine::ReadOutsideCalls()) recorded |= call.commandLine == "\"C:\\Tools\\job.exe\" /now";
  EXPECT_TRUE(recorded);
  auto again = Activate(scheduler.get(), "Job");
  EXPECT_EQ(again->GetStatus(&status), S_OK);
  EXPECT_EQ(status, SCHED_S_TASK_RUNNING);
  ASSERT_EQ(again->Terminate(), S_OK);
  again = Activate(scheduler.get(), "Job");
  EXPECT_EQ(again->GetStatus(&status), S_OK);
  EXPECT_EQ(status, SCHED_S_TASK_READY);
  EXPECT_EQ(again->GetExitCode(&exitCode), S_OK);
  SYSTEMTIME last;
  EXPECT_EQ(again->GetMostRecentRunTime(&last), S_OK);
  EXPECT_NE(last.wYear, 0);

  EXPECT_EQ(scheduler->Delete("Job.job"), S_OK);
  EXPECT_FALSE(fs::exists(TasksFolder() / "Job"));
}

TEST_F(TaskSchedulerTest, WithoutItsClassKeyTheSchedulerIsNotRegistered) {
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{148BD52A-A2AB-11CE-B11F-00AA00530503}"), 0);
  ComPtr<ITaskScheduler> scheduler;
  EXPECT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, 7, IID_ITaskScheduler, scheduler.put()), REGDB_E_CLASSNOTREG);
}

class TaskSchedulerXpTest : public TaskSchedulerTest {
 public:
  TaskSchedulerXpTest() : TaskSchedulerTest(MachineOptions{machine::WindowsVersion::XP, false}) {}
};

TEST_F(TaskSchedulerXpTest, XpHasOnePointZeroOverTheSameStore) {
  auto scheduler = Scheduler();
  ASSERT_TRUE(scheduler);
  std::string computer;
  EXPECT_EQ(scheduler->GetTargetComputer(&computer), S_OK);
  EXPECT_EQ(computer, "\\\\" + machine::ComputerName());
  auto task = NewTask(scheduler.get(), "Xp");
  ASSERT_TRUE(task);
  ASSERT_EQ(SaveTask(task.get()), S_OK);
  EXPECT_TRUE(fs::exists(TasksFolder() / "Xp"));
}

// ---- the line between accounts ----

TEST_F(TaskSchedulerTest, AStandardUserChangesOnlyTheirOwnTasks) {
  const std::string role = zelvo::test::ChildRole();
  if (role.empty()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
    auto root = Root();
    ASSERT_EQ(root->RegisterTaskDefinition("RootJob", WeeklyTask("C:\\root.exe"), TASK_CREATE, "S-1-5-18", "",
                                           TASK_LOGON_SERVICE_ACCOUNT, nullptr),
              S_OK);
    const std::string before = ReadBytes(TasksFolder() / "RootJob");
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    EXPECT_EQ(ReadBytes(TasksFolder() / "RootJob"), before) << "root's task is as it was";

    // What the user registered is theirs, and root passes it over: it acts only on tasks whose
    // registrant it trusts. A file of theirs that claims to run as LocalSystem is not believed.
    struct stat st {};
    ASSERT_EQ(::stat((TasksFolder() / "UserJob").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    for (const char* name : {"UserJob", "Planted"}) {
      std::shared_ptr<IRegisteredTask> theirs;
      EXPECT_EQ(root->GetTask(name, &theirs), static_cast<HRESULT>(0x80070002)) << name;
    }
    std::vector<std::shared_ptr<IRegisteredTask>> all;
    ASSERT_EQ(root->GetTasks(TASK_ENUM_HIDDEN, &all), S_OK);
    for (auto& t : all) EXPECT_TRUE(t->Name() == "RootJob") << t->Name();
    return;
  }
  ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
  machine::ResetCaches();
  auto root = Root();
  std::shared_ptr<IRegisteredTask> rootJob;
  ASSERT_EQ(root->GetTask("RootJob", &rootJob), S_OK) << "root's tasks can be read";
  EXPECT_EQ(rootJob->put_Enabled(false), E_ACCESSDENIED);
  EXPECT_EQ(root->DeleteTask("RootJob"), E_ACCESSDENIED);
  EXPECT_EQ(root->RegisterTaskDefinition("RootJob", WeeklyTask("C:\\evil.exe"), TASK_CREATE_OR_UPDATE, "", "",
                                         TASK_LOGON_NONE, nullptr),
            E_ACCESSDENIED);
  EXPECT_EQ(rootJob->Run(), E_ACCESSDENIED);
  EXPECT_EQ(root->RegisterTaskDefinition("Sys", WeeklyTask("C:\\evil.exe"), TASK_CREATE, "S-1-5-18", "",
                                         TASK_LOGON_SERVICE_ACCOUNT, nullptr),
            E_ACCESSDENIED)
      << "a standard user plants no task that runs as LocalSystem";
  EXPECT_EQ(root->CreateFolder("\\Mine", nullptr), E_ACCESSDENIED);
  std::shared_ptr<ITaskFolder> windows;
  ASSERT_EQ(root->GetFolder("\\Microsoft\\Windows\\Defrag", &windows), S_OK);
  EXPECT_EQ(windows->DeleteTask("ScheduledDefrag"), E_ACCESSDENIED);
  std::shared_ptr<IRegisteredTask> mine;
  ASSERT_EQ(root->RegisterTaskDefinition("UserJob", WeeklyTask("C:\\mine.exe"), TASK_CREATE, "", "", TASK_LOGON_NONE,
                                         &mine),
            S_OK);
  EXPECT_EQ(mine->put_Enabled(false), S_OK) << "their own task is theirs to change";
  // Bypassing the API: a document written straight into the folder that says LocalSystem.
  auto planted = WeeklyTask("C:\\evil.exe");
  planted.principal.userId = "S-1-5-18";
  std::ofstream(TasksFolder() / "Planted", std::ios::binary) << TaskXmlBytes(planted);
  std::shared_ptr<IRegisteredTask> t;
  EXPECT_EQ(root->GetTask("Planted", &t), E_ACCESSDENIED);
}

// What a standard user puts into the store every account writes (a task under the name of a
// system one, a folder of its own, a folder or task under the names root is about to use) is
// theirs alone: root neither takes it for its own task nor stops at it, and both views still
// read and write root's tasks.
TEST_F(TaskSchedulerTest, AnotherAccountsFilesAndFoldersInTheStoreArePassedOver) {
  if (zelvo::test::ChildRole() == "user") {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(90);
    machine::ResetCaches();
    // A task of theirs with a system task's name and no principal, a folder of theirs, and the
    // names the maintenance task and a folder root makes next will have.
    auto consolidator = WeeklyTask("C:\\Users\\nobody\\mine.exe");
    if (Root()->RegisterTaskDefinition("Consolidator", consolidator, TASK_CREATE, "", "", TASK_LOGON_NONE, nullptr) != S_OK)
      std::exit(3);
    std::error_code ec;
    for (const char* folder : {"x", "Brisko Maintenance", "Reports"})
      if (!fs::create_directory(TasksFolder() / folder, ec)) std::exit(4);
    std::ofstream(TasksFolder() / "x" / "Job", std::ios::binary) << TaskXmlBytes(consolidator);
    std::ofstream(TasksFolder() / "Nightly", std::ios::binary) << TaskXmlBytes(consolidator);
    std::exit(::testing::Test::HasFailure() ? 5 : 0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);

  // Every folder and task root lists: the user's are not among them, and nothing fails.
  std::vector<std::string> seen;
  std::function<void(const ITaskFolder&)> walk = [&](const ITaskFolder& folder) {
    std::vector<std::shared_ptr<IRegisteredTask>> tasks;
    ASSERT_EQ(folder.GetTasks(TASK_ENUM_HIDDEN, &tasks), S_OK) << folder.Path();
    for (auto& t : tasks) seen.push_back(t->Path());
    std::vector<std::shared_ptr<ITaskFolder>> folders;
    ASSERT_EQ(folder.GetFolders(&folders), S_OK) << folder.Path();
    for (auto& f : folders) walk(*f);
  };
  auto root = Root();
  walk(*root);
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "\\Microsoft\\Windows\\Customer Experience Improvement Program\\Consolidator"),
            seen.end());
  for (const auto& path : seen) EXPECT_EQ(path.rfind("\\Microsoft\\", 0), 0u) << path << " is none of root's";
  std::shared_ptr<IRegisteredTask> theirs;
  EXPECT_EQ(root->GetTask("\\Consolidator", &theirs), static_cast<HRESULT>(0x80070002));

  // Root's names are root's: the maintenance task over their folder (1.0's view), a folder and a
  // task over theirs (2.0's). What was theirs stays, theirs, under a name of its own.
  auto scheduler = Scheduler();
  ComPtr<IUnknown> item;
  EXPECT_EQ(scheduler->Activate("Brisko Maintenance", IID_ITask, Out(item)), static_cast<HRESULT>(0x80070002));
  auto brisko = NewTask(scheduler.get(), "Brisko Maintenance");
  ASSERT_TRUE(brisko);
  EXPECT_EQ(brisko->SetApplicationName("C:\\Program Files\\Brisko.exe"), S_OK);
  EXPECT_EQ(SaveTask(brisko.get()), S_OK);
  EXPECT_EQ(root->CreateFolder("\\Reports", nullptr), S_OK);
  EXPECT_EQ(root->RegisterTaskDefinition("Nightly", WeeklyTask("C:\\root.exe"), TASK_CREATE, "", "", TASK_LOGON_NONE,
                                         nullptr),
            S_OK);
  for (const char* name : {"Brisko Maintenance", "Reports", "Nightly"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((TasksFolder() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
    int kept = 0;
    for (const auto& e : fs::directory_iterator(TasksFolder())) {
      const std::string n = e.path().filename().string();
      if (n.rfind("." + std::string(name) + ".set-aside.", 0) != 0) continue;
      ++kept;
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u) << n;
    }
    EXPECT_EQ(kept, 1) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((TasksFolder() / "Reports").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(root->GetTask("\\Nightly", &theirs), S_OK);
  EXPECT_EQ(theirs->Definition().actions.at(0).path, "C:\\root.exe");
}

// Another computer's store is reached through that computer's machine folder: one another
// account can change is reached by nobody else, root included, since whatever link or file that
// account put in it would be followed by root's writes.
TEST_F(TaskSchedulerTest, AComputerFolderAnotherAccountOwnsIsNotRootsToWorkOn) {
  const fs::path other = MakeSecondMachine("BUREAU");
  if (zelvo::test::ChildRole() == "user") {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(90);
    machine::ResetCaches();
    std::shared_ptr<ITaskService> service;
    if (CreateTaskService(&service) != S_OK) std::exit(3);
    std::exit(service->Connect("\\\\BUREAU") == S_OK ? 0 : 4);  // its own, to do with as it likes
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  for (const auto& e : fs::recursive_directory_iterator(other)) ::lchown(e.path().c_str(), 65534, 65534);
  ::lchown(other.c_str(), 65534, 65534);
  std::shared_ptr<ITaskService> service;
  ASSERT_EQ(CreateTaskService(&service), S_OK);
  EXPECT_EQ(service->Connect("\\\\BUREAU"), E_ACCESSDENIED);
  auto scheduler = Scheduler();
  EXPECT_EQ(scheduler->SetTargetComputer("\\\\BUREAU"), E_ACCESSDENIED);
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
}

// ---- the reader ----

TEST(TaskXmlTest, DocumentsThatAreNoTasksAreRefusedWithTheirReason) {
  const std::string ns = "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"";
  const std::string actions = "<Actions><Exec><Command>a.exe</Command></Exec></Actions>";
  struct Row {
    const char* name;
    std::string xml;
    HRESULT expected;
  } rows[] = {
      {"empty", "", SCHED_E_MALFORMEDXML},
      {"not closed", "<Task " + ns + ">", SCHED_E_MALFORMEDXML},
      {"a DTD", "<!DOCTYPE Task [<!ENTITY a \"b\">]><Task " + ns + ">" + actions + "</Task>", SCHED_E_MALFORMEDXML},
      {"another root", "<Job " + ns + "/>", SCHED_E_UNEXPECTEDNODE},
      {"no namespace", "<Task>" + actions + "</Task>", SCHED_E_NAMESPACE},
      {"no actions", "<Task " + ns + "/>", SCHED_E_MISSINGNODE},
      {"a bad Boolean", "<Task " + ns + "><Settings><Enabled>yes</Enabled></Settings>" + actions + "</Task>",
       SCHED_E_INVALIDVALUE},
      {"a priority out of range", "<Task " + ns + "><Settings><Priority>11</Priority></Settings>" + actions + "</Task>",
       SCHED_E_INVALIDVALUE},
      {"a bad start", "<Task " + ns + "><Triggers><TimeTrigger><StartBoundary>2008-02-30T10:00:00</StartBoundary></TimeTrigger></Triggers>" + actions + "</Task>",
       SCHED_E_INVALIDVALUE},
      {"a calendar without schedule", "<Task " + ns + "><Triggers><CalendarTrigger/></Triggers>" + actions + "</Task>",
       SCHED_E_MISSINGNODE},
      {"an unknown element", "<Task " + ns + "><Wobble/>" + actions + "</Task>", SCHED_E_UNEXPECTEDNODE},
      {"too large", "<Task " + ns + ">" + std::string(kMaxTaskDocumentBytes, ' ') + actions + "</Task>",
       SCHED_E_MALFORMEDXML},
  };
  std::string many = "<Task " + ns + "><Triggers>";
  for (int i = 0; i < 49; ++i) many += "<BootTrigger/>";
  many += "</Triggers>" + actions + "</Task>";
  for (const auto& row : rows) {
    std::string reason;
    EXPECT_EQ(ParseTaskXml(row.xml, nullptr, &reason), row.expected) << row.name;
    EXPECT_FALSE(reason.empty()) << row.name;
  }
  EXPECT_EQ(ParseTaskXml(many, nullptr), SCHED_E_TOO_MANY_NODES);
}

TEST(TaskXmlTest, TheNextRunIsTheEarliestStartOfAnEnabledTrigger) {
  SYSTEMTIME now;
  ASSERT_TRUE(ParseTaskTime("2024-02-28T11:30:00", &now));  // a Wednesday
  auto trigger = [](TASK_TRIGGER_TYPE2 type, const char* start) {
    TaskTriggerData t;
    t.type = type;
    t.startBoundary = start;
    return t;
  };
  TaskTriggerData monday = trigger(TASK_TRIGGER_WEEKLY, "2008-01-01T10:00:00");
  monday.daysOfWeek = TASK_MONDAY;
  TaskTriggerData repeated = trigger(TASK_TRIGGER_DAILY, "2004-01-02T00:00:00");
  repeated.repetitionInterval = "PT19H";
  TaskTriggerData lastDay = trigger(TASK_TRIGGER_MONTHLY, "2020-01-01T08:00:00");
  lastDay.monthsOfYear = 0xFFF;
  lastDay.runOnLastDayOfMonth = true;
  TaskTriggerData ended = trigger(TASK_TRIGGER_DAILY, "2020-01-01T12:00:00");
  ended.endBoundary = "2024-02-27T23:59:59";
  TaskTriggerData off = trigger(TASK_TRIGGER_DAILY, "2020-01-01T12:00:00");
  off.enabled = false;
  TaskTriggerData secondSunday = trigger(TASK_TRIGGER_MONTHLYDOW, "2020-01-01T09:00:00");
  secondSunday.monthsOfYear = 0x4;  // March
  secondSunday.weeksOfMonth = 0x2;
  secondSunday.daysOfWeek = TASK_SUNDAY;
  struct Row {
    const char* name;
    std::vector<TaskTriggerData> triggers;
    const char* expected;  // empty: none
  } rows[] = {
      {"weekly on Monday", {monday}, "2024-03-04T10:00:00"},
      {"a repetition without end, later today", {repeated}, "2024-02-28T19:00:00"},
      {"the last day of February in a leap year", {lastDay}, "2024-02-29T08:00:00"},
      {"an end that has passed", {ended}, ""},
      {"a disabled trigger", {off}, ""},
      {"once, in the past", {trigger(TASK_TRIGGER_TIME, "2024-02-28T11:00:00")}, ""},
      {"once, later today", {trigger(TASK_TRIGGER_TIME, "2024-02-28T11:30:00")}, "2024-02-28T11:30:00"},
      {"at logon only", {trigger(TASK_TRIGGER_LOGON, "2008-01-01T00:00:00")}, ""},
      {"the second Sunday of March", {secondSunday}, "2024-03-10T09:00:00"},
      {"the earliest of two", {monday, lastDay}, "2024-02-29T08:00:00"},
  };
  for (const auto& row : rows) {
    TaskDefinitionData task;
    task.triggers = row.triggers;
    auto next = NextTaskRunTime(task, now);
    EXPECT_EQ(next ? FormatTaskTime(*next) : std::string(), row.expected) << row.name;
  }
}

TEST(TaskXmlTest, TheFuzzCorpusReplays) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(ZELVO_TASK_XML_CORPUS)) {
    const std::string bytes = ReadBytes(entry.path());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    for (std::size_t n = 0; n < bytes.size(); n += 97)  // every cut of a document fails cleanly
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
    ++files;
  }
  EXPECT_GE(files, 3);
}

}  // namespace
