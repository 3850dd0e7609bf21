// The Task Scheduler 1.0 component over the machine's task store: properties that read and write
// the service at once, triggers and their type data, prompts, the removal rules, a second
// computer, and the failures that raise.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "Components/winlayer/InitComSecurity.h"
#include "Components/winlayer/NTaskScheduler.h"
#include "Components/winlayer/tests/WinlayerTestSupport.h"
#include "Platform/core/Time.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/Registry.h"
#include "Platform/services/Services.h"
#include "Platform/taskscheduler/TaskDefinition.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;
using winlayer::test::Raised;

namespace {

namespace fs = std::filesystem;

// Runs `f` and returns the HRESULT of the EOleSysError it raised (S_OK when it raised none).
template <typename F>
win::HRESULT OleRaised(F&& f) {
  try {
    f();
  } catch (const EOleSysError& e) {
    return e.ErrorCode;
  }
  return win::S_OK;
}

// Answers the component's prompts as a user would, and counts them.
struct ScriptedPrompts {
  ScriptedPrompts() { saved = TaskDialogPrompts(); }
  ~ScriptedPrompts() { TaskDialogPrompts() = saved; }
  ScriptedPrompts(const ScriptedPrompts&) = delete;
  ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;
  void Answer(bool ok, std::string name = {}, std::string application = {}, int triggerType = 0) {
    TaskDialogPrompts().AddTask = [=, this](std::string& n, std::string& a) {
      ++asked;
      n = name;
      a = application;
      return ok;
    };
    TaskDialogPrompts().CreateTrigger = [=, this](int& type) {
      ++asked;
      type = triggerType;
      return ok;
    };
  }
  TaskPrompts saved;
  int asked = 0;
};

class NTaskSchedulerTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    DoInitComSecurity();
  }
  fs::path TaskFile(const std::string& name, const fs::path& machine = {}) const {
    return (machine.empty() ? MachinePath() : machine) / "drive_c" / "Windows" / "System32" / "Tasks" / name;
  }
  // A task of its own, saved, with AutoCommit on.
  static TNTask* NewTask(TNTaskScheduler& s, const std::string& name) {
    TNTask* task = s.Tasks().Add(name, "C:\\Tools\\" + name + ".exe");
    task->SetAutoCommit(true);
    return task;
  }
  static TNTask* Find(TNTaskScheduler& s, const std::string& name) {
    TNTaskList& tasks = s.Tasks();
    for (int i = 0; i < tasks.Count(); ++i)
      if (tasks.GetItem(i)->Name() == name + ".job") return tasks.GetItem(i);
    return nullptr;
  }
};

TEST_F(NTaskSchedulerTest, TheMaintenanceTaskWrittenThroughTheComponentReadsBack) {
  {
    TNTaskScheduler scheduler;
    TNTask* task = NewTask(scheduler, "Maintenance");
    task->SetParameters("/schedule");
    task->SetFlags(win::TASK_FLAG_RUN_ONLY_IF_LOGGED_ON);
    TNTaskTrigger* weekly = task->Triggers().Add(win::TASK_TIME_TRIGGER_WEEKLY);
    weekly->SetStartTime(SystemTimeToDateTime({2008, 1, 0, 1, 0, 0, 0, 0}));
    weekly->SetStartHour(17);
    weekly->SetStartMinute(15);
    weekly->TriggerTypeInfo().Weekly().SetDaysOfWeek(32);
  }
  ASSERT_TRUE(fs::exists(TaskFile("Maintenance")));
  TNTaskScheduler again;
  TNTask* task = Find(again, "Maintenance");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->ApplicationName(), "C:\\Tools\\Maintenance.exe");
  EXPECT_EQ(task->Parameters(), "/schedule");
  EXPECT_EQ(task->Flags() & win::TASK_FLAG_RUN_ONLY_IF_LOGGED_ON, win::TASK_FLAG_RUN_ONLY_IF_LOGGED_ON);
  ASSERT_EQ(task->Triggers().Count(), 1);
  TNTaskTrigger* trigger = task->Triggers().GetItem(0);
  EXPECT_EQ(trigger->TriggerType(), win::TASK_TIME_TRIGGER_WEEKLY);
  EXPECT_EQ(trigger->StartHour(), 17);
  EXPECT_EQ(trigger->StartMinute(), 15);
  EXPECT_EQ(trigger->TriggerTypeInfo().Weekly().DaysOfWeek(), 32);
  EXPECT_EQ(trigger->TriggerTypeInfo().Weekly().WeeksInterval(), 1);
  EXPECT_EQ(trigger->BeginYear(), 2008);
  EXPECT_NE(trigger->Description().find("Fri"), std::string::npos) << trigger->Description();
}

// A start two years after now: the store looks ahead far enough, and no clock the test runs at
// reaches it.
TDateTime StartInTwoYears() {
  win::SYSTEMTIME now;
  win::GetLocalTime(now);
  return SystemTimeToDateTime({static_cast<win::WORD>(now.wYear + 2), 3, 0, 4, 5, 6, 0, 0});
}

TEST_F(NTaskSchedulerTest, ANewTaskHasNotRunAndHasNoAccountOrNextRun) {
  TNTaskScheduler scheduler;
  TNTask* task = NewTask(scheduler, "Fresh");
  EXPECT_EQ(task->NextRunTime(), 0.0) << "no trigger, no next run";
  task->Triggers().Add(win::TASK_TIME_TRIGGER_ONCE)->SetStartTime(StartInTwoYears());
  EXPECT_EQ(task->Status(), win::SCHED_S_TASK_HAS_NOT_RUN);
  EXPECT_EQ(task->ExitCode(), 0u);
  EXPECT_EQ(task->AccountName(), "") << "an account that is not set reads empty, without an error";
  EXPECT_FALSE(task->IsDirty());
}

TEST_F(NTaskSchedulerTest, NextRunTimeIsTheNextStartAfterNow) {
  TNTaskScheduler scheduler;
  TNTask* task = NewTask(scheduler, "Once");
  TNTaskTrigger* once = task->Triggers().Add(win::TASK_TIME_TRIGGER_ONCE);
  const TDateTime start = StartInTwoYears();
  once->SetStartTime(start);
  EXPECT_DOUBLE_EQ(task->NextRunTime(), start);
  const win::SYSTEMTIME back = DateTimeToSystemTime(task->NextRunTime());
  EXPECT_EQ(back.wMonth, 3);
  EXPECT_EQ(back.wDay, 4);
  EXPECT_EQ(back.wHour, 5);
  EXPECT_EQ(back.wMinute, 6);

  // A weekly Friday 17:15 that began in the past: the next Friday at 17:15 within a week.
  win::SYSTEMTIME nowTime;
  win::GetLocalTime(nowTime);
  const TDateTime now = SystemTimeToDateTime(nowTime);
  TNTaskTrigger* weekly = task->Triggers().Add(win::TASK_TIME_TRIGGER_WEEKLY);
  weekly->SetStartTime(SystemTimeToDateTime({2008, 1, 0, 1, 17, 15, 0, 0}));
  weekly->TriggerTypeInfo().Weekly().SetDaysOfWeek(32);
  const TDateTime next = task->NextRunTime();
  const win::SYSTEMTIME friday = DateTimeToSystemTime(next);
  EXPECT_GT(next, now);
  EXPECT_LE(next, now + 7);
  EXPECT_EQ((static_cast<long>(std::floor(next)) + 6) % 7, 5) << "a Friday (day 0 of date-times is a Saturday)";
  EXPECT_EQ(friday.wHour, 17);
  EXPECT_EQ(friday.wMinute, 15);

  task->SetFlags(win::TASK_FLAG_DISABLED);
  EXPECT_EQ(task->NextRunTime(), 0.0) << "a disabled task has no next run";
}

TEST_F(NTaskSchedulerTest, SettingATriggerTypeGivesItsDefaults) {
  struct Row {
    const char* name;
    win::DWORD type;
    win::WORD expect[3];  // the union's first three words
  } rows[] = {
      {"daily", win::TASK_TIME_TRIGGER_DAILY, {1, 0, 0}},
      {"weekly", win::TASK_TIME_TRIGGER_WEEKLY, {1, 1, 0}},
      {"monthly date", win::TASK_TIME_TRIGGER_MONTHLYDATE, {1, 0, 1}},
      {"monthly day of week", win::TASK_TIME_TRIGGER_MONTHLYDOW, {1, 1, 1}},
  };
  TNTaskScheduler scheduler;
  TNTask* task = NewTask(scheduler, "Types");
  for (const Row& row : rows) {
    TNTaskTrigger* trigger = task->Triggers().Add(win::TASK_TIME_TRIGGER_ONCE);
    trigger->SetTriggerType(row.type);
    win::TRIGGER_TYPE_UNION u = trigger->GetTriggerTypeData();
    win::WORD words[4];
    std::memcpy(words, &u, sizeof words);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(words[i], row.expect[i]) << row.name << " word " << i;
  }
  // Daily to weekly, then weekly again: the second changes nothing.
  TNTaskTrigger* trigger = task->Triggers().Add(win::TASK_TIME_TRIGGER_DAILY);
  trigger->SetTriggerType(win::TASK_TIME_TRIGGER_WEEKLY);
  EXPECT_EQ(trigger->TriggerTypeInfo().Weekly().WeeksInterval(), 1);
  EXPECT_EQ(trigger->TriggerTypeInfo().Weekly().DaysOfWeek(), 1) << "Sunday";
  trigger->TriggerTypeInfo().Weekly().SetDaysOfWeek(0x14);
  trigger->SetTriggerType(win::TASK_TIME_TRIGGER_WEEKLY);
  EXPECT_EQ(trigger->TriggerTypeInfo().Weekly().DaysOfWeek(), 0x14);
}

TEST_F(NTaskSchedulerTest, TypeDataOfAnotherTypeReadsZeroAndRefusesWrites) {
  TNTaskScheduler scheduler;
  TNTask* task = NewTask(scheduler, "Daily");
  TNTaskTrigger* daily = task->Triggers().Add(win::TASK_TIME_TRIGGER_DAILY);
  TNTriggerType& info = daily->TriggerTypeInfo();
  EXPECT_EQ(info.Weekly().DaysOfWeek(), 0);
  EXPECT_EQ(info.MonthlyDate().Days(), 0u);
  EXPECT_EQ(info.MonthlyDOW().WhichWeek(), 0);
  struct Row {
    const char* message;
    std::function<void()> write;
  } rows[] = {
      {"Cannot change weekly information for trigger type", [&] { info.Weekly().SetDaysOfWeek(2); }},
      {"Cannot change monthly (date) information for trigger type", [&] { info.MonthlyDate().SetDays(2); }},
      {"Cannot change monthly (day of week) information for trigger type",
       [&] { info.MonthlyDOW().SetWhichWeek(2); }},
  };
  for (const Row& row : rows) {
    ENTException e = Raised(row.write);
    EXPECT_EQ(e.Message(), row.message);
    EXPECT_EQ(e.ErrorCode, 0u) << row.message;
  }
  info.Daily().SetDaysInterval(3);
  EXPECT_EQ(info.Daily().DaysInterval(), 3);
  TNTaskTrigger* weekly = task->Triggers().Add(win::TASK_TIME_TRIGGER_WEEKLY);
  EXPECT_EQ(Raised([&] { weekly->TriggerTypeInfo().Daily().SetDaysInterval(2); }).Message(),
            "Cannot change daily information for trigger type");
}

TEST_F(NTaskSchedulerTest, AnEndDateCountsOnlyWithItsFlag) {
  TNTaskScheduler scheduler;
  TNTask* task = NewTask(scheduler, "Ends");
  TNTaskTrigger* trigger = task->Triggers().Add(win::TASK_TIME_TRIGGER_DAILY);
  trigger->SetStartTime(SystemTimeToDateTime({2030, 1, 0, 1, 8, 0, 0, 0}));
  const TDateTime end = SystemTimeToDateTime({2031, 6, 0, 30, 0, 0, 0, 0});
  trigger->SetEndDate(end);
  EXPECT_EQ(trigger->EndDate(), 0.0);
  EXPECT_EQ(trigger->Flags() & win::TASK_TRIGGER_FLAG_HAS_END_DATE, 0u) << "the flags stay as they were";
}

TEST_F(NTaskSchedulerTest, WithoutAutoCommitResetDropsChangesAndWithItTheyAreSaved) {
  TNTaskScheduler scheduler;
  TNTask* task = NewTask(scheduler, "Commit");
  task->SetAutoCommit(false);
  task->SetComment("lost");
  EXPECT_TRUE(task->IsDirty());
  task->Reset();
  EXPECT_EQ(task->Comment(), "");
  task->SetAutoCommit(true);
  task->SetComment("kept");
  task->SetMaxRunTime(3600000);
  task->SetIdleWait(7);
  task->SetIdleWaitDeadline(9);
  TNTaskScheduler again;
  TNTask* read = Find(again, "Commit");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Comment(), "kept");
  EXPECT_EQ(read->MaxRunTime(), 3600000u);
  EXPECT_EQ(read->IdleWait(), 7);
  EXPECT_EQ(read->IdleWaitDeadline(), 9);
}

TEST_F(NTaskSchedulerTest, RemovingDeletesTasksAndTriggersOnlyAsItShould) {
  TNTaskScheduler scheduler;
  NewTask(scheduler, "One");
  NewTask(scheduler, "Two");
  scheduler.Refresh();
  ASSERT_EQ(scheduler.Tasks().Count(), 2) << "emptying the collection deletes nothing";
  ASSERT_TRUE(fs::exists(TaskFile("One")));

  // An item freed directly at run time leaves the task alone; in a designer it deletes it.
  delete Find(scheduler, "One");
  EXPECT_TRUE(fs::exists(TaskFile("One")));
  scheduler.SetDesigning(true);
  delete Find(scheduler, "Two");
  EXPECT_FALSE(fs::exists(TaskFile("Two")));
  scheduler.SetDesigning(false);

  // Delete removes the task once.
  scheduler.Refresh();
  ASSERT_EQ(scheduler.Tasks().Count(), 1);
  scheduler.Tasks().Delete(0);
  EXPECT_FALSE(fs::exists(TaskFile("One")));
  EXPECT_EQ(scheduler.Tasks().Count(), 0);

  // Triggers: Delete removes and saves; reloading the collection deletes none.
  TNTask* task = NewTask(scheduler, "Triggers");
  task->Triggers().Add(win::TASK_TIME_TRIGGER_DAILY);
  task->Triggers().Add(win::TASK_EVENT_TRIGGER_AT_LOGON);
  task->ClearTriggers();
  EXPECT_EQ(task->Triggers().Count(), 2);
  task->Triggers().Delete(0);
  {
    TNTaskScheduler again;
    TNTask* read = Find(again, "Triggers");
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->Triggers().Count(), 1);
    EXPECT_EQ(read->Triggers().GetItem(0)->TriggerType(), win::TASK_EVENT_TRIGGER_AT_LOGON);
  }
}

// After a trigger is deleted, the items after it go on reading and changing their own triggers,
// with AutoCommit and without (the task reset to what was saved).
TEST_F(NTaskSchedulerTest, TriggerItemsKeepTheirTriggersAfterAnEarlierOneIsDeleted) {
  for (bool autoCommit : {true, false}) {
    SCOPED_TRACE(autoCommit ? "AutoCommit" : "saved by hand, then reset");
    const std::string name = autoCommit ? "Kept" : "KeptByHand";
    {
      TNTaskScheduler scheduler;
      TNTask* task = NewTask(scheduler, name);
      task->Triggers().Add(win::TASK_TIME_TRIGGER_DAILY)->SetStartHour(1);
      task->Triggers().Add(win::TASK_TIME_TRIGGER_WEEKLY)->SetStartHour(2);
      task->Triggers().Add(win::TASK_TIME_TRIGGER_MONTHLYDATE)->SetStartHour(3);
      task->SetAutoCommit(autoCommit);
      task->Triggers().Delete(0);
      ASSERT_EQ(task->Triggers().Count(), 2);
      TNTaskTrigger* weekly = task->Triggers().GetItem(0);
      TNTaskTrigger* monthly = task->Triggers().GetItem(1);
      EXPECT_EQ(weekly->TriggerType(), win::TASK_TIME_TRIGGER_WEEKLY);
      EXPECT_EQ(monthly->TriggerType(), win::TASK_TIME_TRIGGER_MONTHLYDATE);
      weekly->SetStartHour(22);
      EXPECT_EQ(monthly->StartHour(), 3);
      EXPECT_EQ(OleRaised([&] { monthly->TriggerTypeInfo().MonthlyDate().SetDays(0x10); }), win::S_OK);
      if (!autoCommit) {
        task->Save();
        task->Reset();
        EXPECT_EQ(weekly->StartHour(), 22);
        EXPECT_EQ(monthly->TriggerTypeInfo().MonthlyDate().Days(), 0x10u);
      }
    }
    TNTaskScheduler again;
    TNTask* read = Find(again, name);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->Triggers().Count(), 2);
    EXPECT_EQ(read->Triggers().GetItem(0)->TriggerType(), win::TASK_TIME_TRIGGER_WEEKLY);
    EXPECT_EQ(read->Triggers().GetItem(0)->StartHour(), 22);
    EXPECT_EQ(read->Triggers().GetItem(1)->TriggerType(), win::TASK_TIME_TRIGGER_MONTHLYDATE);
    EXPECT_EQ(read->Triggers().GetItem(1)->StartHour(), 3);
    EXPECT_EQ(read->Triggers().GetItem(1)->TriggerTypeInfo().MonthlyDate().Days(), 0x10u);
  }
}

TEST_F(NTaskSchedulerTest, DestroyingTheSchedulerInADesignerDeletesNothing) {
  {
    TNTaskScheduler scheduler;
    NewTask(scheduler, "Stays")->Triggers().Add(win::TASK_TIME_TRIGGER_DAILY);
    scheduler.SetDesigning(true);
    scheduler.Refresh();
    ASSERT_EQ(scheduler.Tasks().Count(), 1);
    scheduler.Tasks().GetItem(0)->Triggers();
  }
  TNTaskScheduler again;
  TNTask* task = Find(again, "Stays");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->Triggers().Count(), 1);
}

TEST_F(NTaskSchedulerTest, SaveResetAndDeleteRaiseWhenTheServiceRefuses) {
  TNTaskScheduler scheduler;
  TNTask* task = NewTask(scheduler, "Refused");
  // Another program deletes the task: the item's Delete now fails and the item stays.
  {
    TNTaskScheduler other;
    other.Tasks().Delete(0);
  }
  EXPECT_NE(OleRaised([&] { scheduler.Tasks().Delete(0); }), win::S_OK);
  EXPECT_EQ(scheduler.Tasks().Count(), 1);
  EXPECT_NE(OleRaised([&] { task->Reset(); }), win::S_OK) << "nothing to load";

  // With the service stopped, a save is refused and raised.
  win::SC_HANDLE manager = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  win::SC_HANDLE schedule = win::OpenService(manager, "Schedule", win::SERVICE_ALL_ACCESS);
  ASSERT_NE(schedule, nullptr);
  win::SERVICE_STATUS status{};
  ASSERT_TRUE(win::ControlService(schedule, win::SERVICE_CONTROL_STOP, &status));
  for (int i = 0; i < 600 && win::QueryServiceStatus(schedule, &status) && status.dwCurrentState != win::SERVICE_STOPPED; ++i)
    ::usleep(50000);  // an emulated service passes through its pending state by time stamps
  win::CloseServiceHandle(schedule);
  win::CloseServiceHandle(manager);
  EXPECT_EQ(OleRaised([&] { task->Save(); }), win::SCHED_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(OleRaised([&] { task->SetComment("x"); }), win::SCHED_E_SERVICE_NOT_RUNNING) << "AutoCommit saves";
}

TEST_F(NTaskSchedulerTest, PromptedAddsAskAndACancelEndsSilently) {
  TNTaskScheduler scheduler;
  ScriptedPrompts prompts;
  prompts.Answer(false);
  scheduler.Tasks();
  const int before = scheduler.Tasks().Count();
  EXPECT_THROW(scheduler.Tasks().Add(), EAbort);
  EXPECT_EQ(prompts.asked, 1);
  EXPECT_EQ(scheduler.Tasks().Count(), before) << "the cancelled item does not stay";

  prompts.Answer(true, "Asked", "C:\\Tools\\asked.exe");
  TNTask* task = scheduler.Tasks().Add();
  EXPECT_EQ(task->Name(), "Asked");
  EXPECT_TRUE(fs::exists(TaskFile("Asked")));
  EXPECT_EQ(task->ApplicationName(), "C:\\Tools\\asked.exe");

  task->SetAutoCommit(true);
  prompts.Answer(true, "", "", win::TASK_TIME_TRIGGER_MONTHLYDATE);
  TNTaskTrigger* trigger = task->Triggers().Add();
  EXPECT_EQ(trigger->TriggerType(), win::TASK_TIME_TRIGGER_MONTHLYDATE);
  EXPECT_EQ(trigger->TriggerTypeInfo().MonthlyDate().Days(), 1u);
  EXPECT_EQ(trigger->TriggerTypeInfo().MonthlyDate().Months(), 1);
  prompts.Answer(false);
  EXPECT_THROW(task->Triggers().Add(), EAbort);
  TNTaskScheduler again;
  EXPECT_EQ(Find(again, "Asked")->Triggers().Count(), 1);
}

TEST_F(NTaskSchedulerTest, AComputerWithoutTheSchedulerClassRaisesOnConstruction) {
  ASSERT_EQ(win::RegDeleteTree(win::HKEY_LOCAL_MACHINE,
                               "SOFTWARE\\Classes\\CLSID\\" + win::GuidToString(win::CLSID_CTaskScheduler)),
            0);
  EXPECT_EQ(OleRaised([] { TNTaskScheduler scheduler; }), win::REGDB_E_CLASSNOTREG);
}

TEST_F(NTaskSchedulerTest, ATaskBelongsInATaskListOnly) {
  TCollection other([](TCollection* c) { return new TCollectionItem(c); });
  ENTException e = Raised([&] { TNTask task(&other, nullptr, "x"); });
  EXPECT_EQ(e.Message(), "Invalid owner: expected TNTaskList");
  EXPECT_EQ(e.ErrorCode, 0u);
}

TEST_F(NTaskSchedulerTest, EachComputerHasItsOwnTasks) {
  const fs::path bureau = MakeSecondMachine("BUREAU");
  TNTaskScheduler scheduler;
  scheduler.SetMachineName("\\\\BUREAU");
  NewTask(scheduler, "Remote");
  EXPECT_TRUE(fs::exists(TaskFile("Remote", bureau)));
  EXPECT_FALSE(fs::exists(TaskFile("Remote")));
  std::string target;
  ASSERT_EQ(scheduler.Agent()->GetTargetComputer(&target), win::S_OK);
  EXPECT_EQ(target, "\\\\BUREAU");

  // An empty name after a remote one targets this computer again.
  scheduler.SetMachineName("");
  ASSERT_EQ(scheduler.Agent()->GetTargetComputer(&target), win::S_OK);
  EXPECT_EQ(target, "\\\\" + win::machine::ComputerName());
  EXPECT_EQ(Find(scheduler, "Remote"), nullptr);
}

TEST_F(NTaskSchedulerTest, AMachineNameSetWhileLoadingWaitsForLoaded) {
  MakeSecondMachine("BUREAU");
  TNTaskScheduler scheduler;
  scheduler.BeginLoading();
  scheduler.SetMachineName("\\\\BUREAU");
  std::string target;
  ASSERT_EQ(scheduler.Agent()->GetTargetComputer(&target), win::S_OK);
  EXPECT_EQ(target, "\\\\" + win::machine::ComputerName());
  scheduler.EndLoading();
  ASSERT_EQ(scheduler.Agent()->GetTargetComputer(&target), win::S_OK);
  EXPECT_EQ(target, "\\\\BUREAU");
}

TEST(TaskNamesTest, FlagsAndDaysByTheirWindowsNames) {
  struct Row {
    std::string got, want;
  } rows[] = {
      {TaskFlagsToString(1), "TASK_FLAG_INTERACTIVE"},
      {TaskFlagsToString(32), "TASK_FLAG_KILL_ON_IDLE_END"},
      {TaskFlagsToString(8192), "TASK_FLAG_RUN_ONLY_IF_LOGGED_ON"},
      {TaskFlagsToString(16), "16"},
      {TaskFlagsToString(3), "3"},
      {TaskTriggerFlagsToString(4), "TASK_TRIGGER_FLAG_DISABLED"},
      {TaskTriggerFlagsToString(8), "8"},
      {TaskDaysToString(1), "TASK_SUNDAY"},
      {TaskDaysToString(64), "TASK_SATURDAY"},
      {TaskMonthsToString(2048), "TASK_DECEMBER"},
      {TaskDayOfMonthToString(1), "TASK_DAY_01"},
      {TaskDayOfMonthToString(1u << 30), "TASK_DAY_31"},
      {TaskDayOfMonthToString(0), "0"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want);
}

}  // namespace
