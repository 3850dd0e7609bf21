#pragma once
// The scheduled tasks of a computer's Task Scheduler 1.0 service as a collection of task items,
// each with its collection of triggers. Every property reads from and writes to the service's
// COM objects at once; only the collections are kept.
//
// Removing deletes system objects exactly so: TNTaskList::Delete deletes the item's scheduled
// task (a failure raises and the item stays); an item freed directly deletes its task only while
// the component is in a form designer, never while the scheduler is destroyed or the collection
// emptied; each removal deletes once. Triggers follow the same rule (DeleteTrigger, then a save
// when AutoCommit is on); emptying a trigger collection deletes nothing. Save, Reset and Delete
// raise EOleSysError when the service refuses them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Components/winlayer/Classes.h"
#include "Components/winlayer/NTCommon.h"
#include "Platform/taskscheduler/MsTask.h"

namespace winlayer {

class TNTaskScheduler;
class TNTaskList;
class TNTask;
class TNTaskTriggerList;
class TNTaskTrigger;
class TNTriggerType;

// What the add-task and create-trigger dialogs ask. Each answers false for Cancel. The
// dialogs' library installs them (InstallWinlayerForms); without them every prompt is
// cancelled.
struct TaskPrompts {
  std::function<bool(std::string& taskName, std::string& application)> AddTask;
  std::function<bool(int& triggerType)> CreateTrigger;
};
TaskPrompts& TaskDialogPrompts();

// The "Agent is not set." display name of an item without its COM object.
extern const char* const kAgentIsNotSetText;

class TNTaskList : public TCollection {
 public:
  explicit TNTaskList(TNTaskScheduler* owner);
  ~TNTaskList() override;
  // Creates a scheduled task: NewWorkItem, ApplicationName, Save.
  TNTask* Add(const std::string& name, const std::string& applicationName);
  // The collection's own add: asks with the add-task dialog.
  TNTask* Add();
  // Deletes the item's scheduled task (a failure raises, the item stays), then frees the item.
  void Delete(int index) override;
  TNTask* GetItem(int index) const;
  TNTaskScheduler* GetOwner() const { return owner_; }
  win::ITaskScheduler* GetAgent() const;
  void CreateTaskWithPrompt(TNTask* task);
  bool IfDoNotPerformApi() const;
  bool IsDesignTime() const;
  bool IsDestroying() const;

 protected:
  void Notify(TCollectionItem* item, TCollectionNotification action) override;

 private:
  TNTaskScheduler* owner_;
};

class TNTaskScheduler : public TNTPersistent {
 public:
  // Raises EOleSysError when the computer has no Task Scheduler 1.0.
  explicit TNTaskScheduler(TComponent* owner = nullptr);
  ~TNTaskScheduler() override;

  void SetMachineName(const std::string& name) override;
  TNTaskList& Tasks() { return GetTasks(); }
  TNTaskList& GetTasks();
  void LoadTasks();
  void ClearTasks();
  void Refresh() { ClearTasks(); }
  bool IsDesignTime() const { return (ComponentState() & csDesigning) != 0; }
  bool IsDestroying() const { return destroying_; }
  win::ITaskScheduler* Agent() const { return agent_.get(); }
  bool Clearing() const { return clearing_; }

 protected:
  void Loaded() override;

 private:
  win::ComPtr<win::ITaskScheduler> agent_;
  std::unique_ptr<TNTaskList> tasks_;
  bool clearing_ = false;
  bool destroying_ = false;
  bool inLoaded_ = false;
  std::string heldMachineName_;
};

class TNTask : public TCollectionItem {
 public:
  // Binds `task` (none: an item without task); the collection must be a TNTaskList.
  TNTask(TCollection* collection, win::ComPtr<win::ITask> task, const std::string& name);
  ~TNTask() override;
  void Initialize(TNTaskList* list, win::ComPtr<win::ITask> task, const std::string& name);

  std::string ApplicationName() const;
  void SetApplicationName(const std::string& v);
  TDateTime NextRunTime() const;
  win::WORD IdleWait() const;
  void SetIdleWait(win::WORD v);
  win::WORD IdleWaitDeadline() const;
  void SetIdleWaitDeadline(win::WORD v);
  win::HRESULT Status() const;
  std::string StatusText() const;
  win::DWORD ExitCode() const;
  std::string Comment() const;
  void SetComment(const std::string& v);
  bool AutoCommit() const { return autoCommit_; }
  void SetAutoCommit(bool v) { autoCommit_ = v; }
  std::string Creator() const;
  void SetCreator(const std::string& v);
  win::DWORD Flags() const;
  void SetFlags(win::DWORD v);
  std::string AccountName() const;
  std::string Parameters() const;
  void SetParameters(const std::string& v);
  win::DWORD Priority() const;
  void SetPriority(win::DWORD v);
  std::string WorkingDirectory() const;
  void SetWorkingDirectory(const std::string& v);
  win::DWORD MaxRunTime() const;
  void SetMaxRunTime(win::DWORD v);
  const std::string& Name() const { return name_; }
  TNTaskTriggerList& Triggers() { return GetTriggers(); }
  bool IsDirty() const;
  // At most 65,535 bytes (the count is 16-bit); more raises before the call.
  std::vector<win::BYTE> Data() const;
  void SetData(const std::vector<win::BYTE>& data);

  void SetAccountInformation(const std::string& accountName, const std::string& password);
  void Run();
  void Terminate();
  void Save();
  void Reset();
  void LoadTriggers();
  void ClearTriggers();
  TNTaskTriggerList& GetTriggers();
  std::string GetDisplayName() const override;
  win::ITask* Agent() const { return task_.get(); }
  bool ClearingTriggers() const { return clearingTriggers_; }
  TNTaskList* List() const { return list_; }

 private:
  friend class TNTaskList;
  win::ITask* Need() const;
  void Committed();
  TNTaskList* list_ = nullptr;
  win::ComPtr<win::ITask> task_;
  bool autoCommit_ = false;
  std::string name_;
  std::unique_ptr<TNTaskTriggerList> triggers_;
  bool clearingTriggers_ = false;
  bool removed_ = false;  // its scheduled task was deleted
};

class TNTaskTriggerList : public TCollection {
 public:
  explicit TNTaskTriggerList(TNTask* task);
  ~TNTaskTriggerList() override;
  TNTaskTrigger* Add(win::DWORD triggerType);
  TNTaskTrigger* Add();
  void Delete(int index) override;
  void Save() { task_->Save(); }
  bool GetAutoCommit() const { return task_->AutoCommit(); }
  win::ITask* GetAgent() const { return task_->Agent(); }
  void CreateTriggerWithPrompt(TNTaskTrigger* trigger);
  TNTaskTrigger* GetItem(int index) const;
  TNTask* GetOwner() const { return task_; }
  bool IfDoNotPerformApi() const { return task_->ClearingTriggers(); }
  bool IsDesignTime() const;
  bool IsDestroying() const;

 protected:
  void Notify(TCollectionItem* item, TCollectionNotification action) override;

 private:
  TNTask* task_;
};

class TNTriggerBase : public TPersistent {
 public:
  explicit TNTriggerBase(TNTriggerType* owner) : owner_(owner) {}

 protected:
  TNTriggerType* owner_;
};

class TNTriggerDaily : public TNTriggerBase {
 public:
  using TNTriggerBase::TNTriggerBase;
  win::WORD DaysInterval() const;
  void SetDaysInterval(win::WORD v);
};

class TNTriggerWeekly : public TNTriggerBase {
 public:
  using TNTriggerBase::TNTriggerBase;
  win::WORD WeeksInterval() const;
  void SetWeeksInterval(win::WORD v);
  win::WORD DaysOfWeek() const;
  void SetDaysOfWeek(win::WORD v);
};

class TNTriggerMonthlyDate : public TNTriggerBase {
 public:
  using TNTriggerBase::TNTriggerBase;
  win::WORD Months() const;
  void SetMonths(win::WORD v);
  win::DWORD Days() const;
  void SetDays(win::DWORD v);
};

class TNTriggerMonthlyDOW : public TNTriggerBase {
 public:
  using TNTriggerBase::TNTriggerBase;
  win::WORD Months() const;
  void SetMonths(win::WORD v);
  win::WORD DaysOfWeek() const;
  void SetDaysOfWeek(win::WORD v);
  win::WORD WhichWeek() const;
  void SetWhichWeek(win::WORD v);
};

class TNTriggerType : public TPersistent {
 public:
  explicit TNTriggerType(TNTaskTrigger* trigger);
  TNTaskTrigger* Trigger() const { return trigger_; }
  TNTriggerDaily& Daily() { return daily_; }
  TNTriggerWeekly& Weekly() { return weekly_; }
  TNTriggerMonthlyDate& MonthlyDate() { return monthlyDate_; }
  TNTriggerMonthlyDOW& MonthlyDOW() { return monthlyDOW_; }
  bool CanChangeDailyInfo() const;
  bool CanChangeWeeklyInfo() const;
  bool CanChangeMonthlyDateInfo() const;
  bool CanChangeMonthlyDOWInfo() const;

 private:
  TNTaskTrigger* trigger_;
  TNTriggerDaily daily_{this};
  TNTriggerWeekly weekly_{this};
  TNTriggerMonthlyDate monthlyDate_{this};
  TNTriggerMonthlyDOW monthlyDOW_{this};
};

class TNTaskTrigger : public TCollectionItem {
 public:
  TNTaskTrigger(TCollection* collection, win::ComPtr<win::ITaskTrigger> trigger);
  ~TNTaskTrigger() override;
  void Initialize(TNTaskTriggerList* list, win::ComPtr<win::ITaskTrigger> trigger, win::DWORD triggerType);

  win::WORD BeginYear() const { return Read().wBeginYear; }
  void SetBeginYear(win::WORD v) { Change([v](win::TASK_TRIGGER& t) { t.wBeginYear = v; }); }
  win::WORD BeginMonth() const { return Read().wBeginMonth; }
  void SetBeginMonth(win::WORD v) { Change([v](win::TASK_TRIGGER& t) { t.wBeginMonth = v; }); }
  win::WORD BeginDay() const { return Read().wBeginDay; }
  void SetBeginDay(win::WORD v) { Change([v](win::TASK_TRIGGER& t) { t.wBeginDay = v; }); }
  win::WORD EndYear() const { return Read().wEndYear; }
  void SetEndYear(win::WORD v) { Change([v](win::TASK_TRIGGER& t) { t.wEndYear = v; }); }
  win::WORD EndMonth() const { return Read().wEndMonth; }
  void SetEndMonth(win::WORD v) { Change([v](win::TASK_TRIGGER& t) { t.wEndMonth = v; }); }
  win::WORD EndDay() const { return Read().wEndDay; }
  void SetEndDay(win::WORD v) { Change([v](win::TASK_TRIGGER& t) { t.wEndDay = v; }); }
  win::WORD StartHour() const { return Read().wStartHour; }
  void SetStartHour(win::WORD v) { Change([v](win::TASK_TRIGGER& t) { t.wStartHour = v; }); }
  win::WORD StartMinute() const { return Read().wStartMinute; }
  void SetStartMinute(win::WORD v) { Change([v](win::TASK_TRIGGER& t) { t.wStartMinute = v; }); }
  win::DWORD MinutesDuration() const { return Read().MinutesDuration; }
  void SetMinutesDuration(win::DWORD v) { Change([v](win::TASK_TRIGGER& t) { t.MinutesDuration = v; }); }
  win::DWORD MinutesInterval() const { return Read().MinutesInterval; }
  void SetMinutesInterval(win::DWORD v) { Change([v](win::TASK_TRIGGER& t) { t.MinutesInterval = v; }); }
  win::DWORD Flags() const { return Read().rgFlags; }
  void SetFlags(win::DWORD v) { Change([v](win::TASK_TRIGGER& t) { t.rgFlags = v; }); }
  win::DWORD TriggerType() const { return Read().TriggerType; }
  void SetTriggerType(win::DWORD v);
  TNTriggerType& TriggerTypeInfo() { return typeInfo_; }
  std::string Description() const;
  TDateTime StartTime() const;
  void SetStartTime(TDateTime v);
  TDateTime EndDate() const;
  void SetEndDate(TDateTime v);

  void GetTriggerData();
  void SetTriggerData();
  win::TRIGGER_TYPE_UNION GetTriggerTypeData();
  void SetTriggerTypeData(const win::TRIGGER_TYPE_UNION& data);
  void Save();
  bool GetAutoCommit() const;
  std::string GetDisplayName() const override;
  win::ITaskTrigger* Agent() const { return trigger_.get(); }

 private:
  friend class TNTaskTriggerList;
  win::TASK_TRIGGER Read() const;
  void Change(const std::function<void(win::TASK_TRIGGER&)>& change);
  TNTaskTriggerList* list_ = nullptr;
  win::ComPtr<win::ITaskTrigger> trigger_;
  win::TASK_TRIGGER data_{};
  TNTriggerType typeInfo_{this};
  bool removed_ = false;
};

// One flag's Windows constant name; any other value in decimal.
std::string TaskFlagsToString(win::DWORD flag);
std::string TaskTriggerFlagsToString(win::DWORD flag);
std::string TaskDaysToString(win::DWORD day);
std::string TaskMonthsToString(win::DWORD month);
std::string TaskDayOfMonthToString(win::DWORD day);

// The Windows time of `t` as a date-time (0 when the year or month is 0), and back.
TDateTime SystemTimeToDateTime(const win::SYSTEMTIME& t);
win::SYSTEMTIME DateTimeToSystemTime(TDateTime t);

}  // namespace winlayer
