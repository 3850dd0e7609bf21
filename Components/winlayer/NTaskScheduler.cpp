// The Task Scheduler 1.0 component over the machine's 1.0 COM classes.
#include "Components/winlayer/NTaskScheduler.h"

#include <cmath>

#include "Components/winlayer/InitComSecurity.h"
#include "Components/winlayer/NTException.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/taskscheduler/TaskDefinition.h"

namespace winlayer {

using namespace win;

const char* const kAgentIsNotSetText =
    "Agent is not set. Adding and deleting items at design time needs a later development environment.";

TaskPrompts& TaskDialogPrompts() {
  static TaskPrompts prompts;
  return prompts;
}

namespace {

[[noreturn]] void AgentIsNotSet() { throw ENTException("Agent is not set", kRefusalCode); }

// Days from 1601-01-01, where file times begin, to 1899-12-30, where date-times begin.
constexpr double kDateTimeEpochDays = 109205;
constexpr double kFileTimeTicksPerDay = 864000000000.0;

TDateTime EncodeDateTime(WORD y, WORD m, WORD d, WORD h, WORD mi, WORD s) {
  FILETIME ft{};
  if (!SystemTimeToFileTime(SYSTEMTIME{y, m, 0, d, h, mi, s, 0}, ft)) return 0;
  return static_cast<double>(FileTimeToUInt64(ft)) / kFileTimeTicksPerDay - kDateTimeEpochDays;
}

ComPtr<IPersistFile> PersistOf(ITask* task) {
  ComPtr<IPersistFile> file;
  OleCheck(task->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.put())));
  return file;
}

std::string FlagName(DWORD value, const char* const* names, int count) {
  for (int i = 0; i < count; ++i)
    if (value == (1u << i) && names[i]) return names[i];
  return std::to_string(value);
}

}  // namespace

TDateTime SystemTimeToDateTime(const SYSTEMTIME& t) {
  if (t.wYear == 0 || t.wMonth == 0) return 0;
  return EncodeDateTime(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

SYSTEMTIME DateTimeToSystemTime(TDateTime v) {
  SYSTEMTIME st{};
  const double days = v + kDateTimeEpochDays;
  if (days < 0) return st;
  // To the second: a date-time's fraction of a day is rarely a whole number of ticks.
  const auto seconds = static_cast<std::uint64_t>(std::llround(days * 86400.0));
  FileTimeToSystemTime(UInt64ToFileTime(seconds * 10000000ull), st);
  return st;
}

std::string TaskFlagsToString(DWORD flag) {
  static const char* const kNames[] = {"TASK_FLAG_INTERACTIVE", "TASK_FLAG_DELETE_WHEN_DONE", "TASK_FLAG_DISABLED",
                                       nullptr, nullptr, "TASK_FLAG_KILL_ON_IDLE_END",
                                       "TASK_FLAG_DONT_START_IF_ON_BATTERIES", "TASK_FLAG_KILL_IF_GOING_ON_BATTERIES",
                                       "TASK_FLAG_RUN_ONLY_IF_DOCKED", "TASK_FLAG_HIDDEN",
                                       "TASK_FLAG_RUN_IF_CONNECTED_TO_INTERNET", "TASK_FLAG_RESTART_ON_IDLE_RESUME",
                                       "TASK_FLAG_SYSTEM_REQUIRED", "TASK_FLAG_RUN_ONLY_IF_LOGGED_ON"};
  return FlagName(flag, kNames, 14);
}

std::string TaskTriggerFlagsToString(DWORD flag) {
  static const char* const kNames[] = {"TASK_TRIGGER_FLAG_HAS_END_DATE", "TASK_TRIGGER_FLAG_KILL_AT_DURATION_END",
                                       "TASK_TRIGGER_FLAG_DISABLED"};
  return FlagName(flag, kNames, 3);
}

std::string TaskDaysToString(DWORD day) {
  static const char* const kNames[] = {"TASK_SUNDAY",   "TASK_MONDAY", "TASK_TUESDAY", "TASK_WEDNESDAY",
                                       "TASK_THURSDAY", "TASK_FRIDAY", "TASK_SATURDAY"};
  return FlagName(day, kNames, 7);
}

std::string TaskMonthsToString(DWORD month) {
  static const char* const kNames[] = {"TASK_JANUARY", "TASK_FEBRUARY", "TASK_MARCH",     "TASK_APRIL",
                                       "TASK_MAY",     "TASK_JUNE",     "TASK_JULY",      "TASK_AUGUST",
                                       "TASK_SEPTEMBER", "TASK_OCTOBER", "TASK_NOVEMBER", "TASK_DECEMBER"};
  return FlagName(month, kNames, 12);
}

std::string TaskDayOfMonthToString(DWORD day) {
  for (int i = 0; i < 31; ++i)
    if (day == (1u << i)) return std::string("TASK_DAY_") + (i < 9 ? "0" : "") + std::to_string(i + 1);
  return std::to_string(day);
}

// ---- TNTaskScheduler ----

TNTaskScheduler::TNTaskScheduler(TComponent* owner) : TNTPersistent(owner) {
  // The creating thread gets its apartment here too, as the firewall's does: a thread the
  // program's start-up hook never saw can use the component.
  DoInitComSecurity();
  OleCheck(CoCreateInstance(CLSID_CTaskScheduler, nullptr,
                            CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER, IID_ITaskScheduler,
                            reinterpret_cast<void**>(agent_.put())));
  tasks_ = std::make_unique<TNTaskList>(this);
}

TNTaskScheduler::~TNTaskScheduler() {
  destroying_ = true;
  clearing_ = true;
  tasks_.reset();
}

void TNTaskScheduler::SetMachineName(const std::string& name) {
  if (name == GetMachineName()) return;
  if ((ComponentState() & csLoading) && !inLoaded_) {
    heldMachineName_ = name;
    return;
  }
  TNTPersistent::SetMachineName(name);
  const std::string target = name.empty() ? "\\\\" + GetLocalComputer() : name;
  OleCheck(agent_->SetTargetComputer(target));
  ClearTasks();
}

void TNTaskScheduler::Loaded() {
  TNTPersistent::Loaded();
  // Loading is over for the held name, though the component's state says so only after this.
  inLoaded_ = true;
  try {
    SetMachineName(heldMachineName_);
  } catch (...) {
    inLoaded_ = false;
    throw;
  }
  inLoaded_ = false;
}

TNTaskList& TNTaskScheduler::GetTasks() {
  if (tasks_->Count() == 0) LoadTasks();
  return *tasks_;
}

void TNTaskScheduler::ClearTasks() {
  clearing_ = true;
  try {
    tasks_->Clear();
  } catch (...) {
    clearing_ = false;
    throw;
  }
  clearing_ = false;
}

void TNTaskScheduler::LoadTasks() {
  ClearTasks();
  ComPtr<IEnumWorkItems> items;
  OleCheck(agent_->Enum(OutPtr(items)));
  std::vector<std::string> names;
  ULONG fetched = 0;
  while (items->Next(1, &names, &fetched) == S_OK && fetched == 1 && !names.empty()) {
    const std::string name = names.front();
    ComPtr<IUnknown> item;
    const HRESULT hr = agent_->Activate(name, IID_ITask, OutPtr(item));
    if (FAILED(hr)) {
      if (IsDesignTime()) break;
      OleCheck(hr);
    }
    ComPtr<ITask> task;
    OleCheck(item->QueryInterface(IID_ITask, reinterpret_cast<void**>(task.put())));
    new TNTask(tasks_.get(), std::move(task), name);
  }
}

// ---- TNTaskList ----

TNTaskList::TNTaskList(TNTaskScheduler* owner)
    : TCollection([](TCollection* c) -> TCollectionItem* { return new TNTask(c, nullptr, ""); }), owner_(owner) {}

TNTaskList::~TNTaskList() {
  BeginUpdate();
  Clear();
}

TNTask* TNTaskList::GetItem(int index) const { return static_cast<TNTask*>(Items(index)); }
ITaskScheduler* TNTaskList::GetAgent() const { return owner_->Agent(); }
bool TNTaskList::IfDoNotPerformApi() const { return owner_->Clearing(); }
bool TNTaskList::IsDesignTime() const { return owner_->IsDesignTime(); }
bool TNTaskList::IsDestroying() const { return owner_->IsDestroying(); }

TNTask* TNTaskList::Add(const std::string& name, const std::string& applicationName) {
  ComPtr<IUnknown> item;
  OleCheck(GetAgent()->NewWorkItem(name, CLSID_CTask, IID_ITask, OutPtr(item)));
  ComPtr<ITask> itask;
  OleCheck(item->QueryInterface(IID_ITask, reinterpret_cast<void**>(itask.put())));
  auto* task = new TNTask(this, std::move(itask), name);
  try {
    task->SetApplicationName(applicationName);
    task->Save();
  } catch (...) {
    task->removed_ = true;  // never saved: there is no scheduled task to delete
    delete task;
    throw;
  }
  return task;
}

TNTask* TNTaskList::Add() { return static_cast<TNTask*>(TCollection::Add()); }

void TNTaskList::Delete(int index) {
  TNTask* task = GetItem(index);
  if (task->Agent() && !task->removed_) {
    OleCheck(GetAgent()->Delete(task->Name()));
    task->removed_ = true;
  }
  TCollection::Delete(index);
}

void TNTaskList::CreateTaskWithPrompt(TNTask* task) {
  std::string name, application;
  auto& prompt = TaskDialogPrompts().AddTask;
  if (!prompt || !prompt(name, application)) Abort();
  ComPtr<IUnknown> item;
  OleCheck(GetAgent()->NewWorkItem(name, CLSID_CTask, IID_ITask, OutPtr(item)));
  ComPtr<ITask> itask;
  OleCheck(item->QueryInterface(IID_ITask, reinterpret_cast<void**>(itask.put())));
  task->Initialize(this, std::move(itask), name);
  task->SetApplicationName(application);
  task->Save();
}

void TNTaskList::Notify(TCollectionItem* item, TCollectionNotification action) {
  auto* task = dynamic_cast<TNTask*>(item);
  if (!task) return;
  if (action == cnAdded) {
    if (!task->Agent() && !IfDoNotPerformApi()) CreateTaskWithPrompt(task);
    return;
  }
  // Delete has removed the task already; an item freed directly removes it only in a designer.
  if (action != cnExtracting || task->removed_ || !task->Agent()) return;
  if (!IsDesignTime() || IsDestroying() || IfDoNotPerformApi()) return;
  task->removed_ = true;
  GetAgent()->Delete(task->Name());  // from a destructor: nothing to raise to
}

// ---- TNTask ----

TNTask::TNTask(TCollection* collection, ComPtr<ITask> task, const std::string& name) {
  auto* list = dynamic_cast<TNTaskList*>(collection);
  if (!list) throw ENTException("Invalid owner: expected TNTaskList", 0);
  list_ = list;
  task_ = std::move(task);
  name_ = name;
  SetCollection(collection);
}

TNTask::~TNTask() {
  Leave();
  clearingTriggers_ = true;
  triggers_.reset();
}

void TNTask::Initialize(TNTaskList* list, ComPtr<ITask> task, const std::string& name) {
  list_ = list;
  task_ = std::move(task);
  name_ = name;
}

ITask* TNTask::Need() const {
  if (!task_) AgentIsNotSet();
  return task_.get();
}

void TNTask::Committed() {
  if (autoCommit_) Save();
}

namespace {

std::string ReadText(ITask* task, HRESULT (IScheduledWorkItem::*get)(std::string*)) {
  if (!task) return {};
  std::string v;
  OleCheck((task->*get)(&v));
  return v;
}

std::string ReadTaskText(ITask* task, HRESULT (ITask::*get)(std::string*)) {
  if (!task) return {};
  std::string v;
  OleCheck((task->*get)(&v));
  return v;
}

DWORD ReadTaskNumber(ITask* task, HRESULT (ITask::*get)(DWORD*)) {
  if (!task) return 0;
  DWORD v = 0;
  OleCheck((task->*get)(&v));
  return v;
}

}  // namespace

std::string TNTask::ApplicationName() const { return ReadTaskText(task_.get(), &ITask::GetApplicationName); }
void TNTask::SetApplicationName(const std::string& v) {
  OleCheck(Need()->SetApplicationName(v));
  Committed();
}
std::string TNTask::Parameters() const { return ReadTaskText(task_.get(), &ITask::GetParameters); }
void TNTask::SetParameters(const std::string& v) {
  OleCheck(Need()->SetParameters(v));
  Committed();
}
std::string TNTask::WorkingDirectory() const { return ReadTaskText(task_.get(), &ITask::GetWorkingDirectory); }
void TNTask::SetWorkingDirectory(const std::string& v) {
  OleCheck(Need()->SetWorkingDirectory(v));
  Committed();
}
DWORD TNTask::Priority() const { return ReadTaskNumber(task_.get(), &ITask::GetPriority); }
void TNTask::SetPriority(DWORD v) {
  OleCheck(Need()->SetPriority(v));
  Committed();
}
DWORD TNTask::MaxRunTime() const { return ReadTaskNumber(task_.get(), &ITask::GetMaxRunTime); }
void TNTask::SetMaxRunTime(DWORD v) {
  OleCheck(Need()->SetMaxRunTime(v));
  Committed();
}
std::string TNTask::Comment() const { return ReadText(task_.get(), &IScheduledWorkItem::GetComment); }
void TNTask::SetComment(const std::string& v) {
  OleCheck(Need()->SetComment(v));
  Committed();
}
std::string TNTask::Creator() const { return ReadText(task_.get(), &IScheduledWorkItem::GetCreator); }
void TNTask::SetCreator(const std::string& v) {
  OleCheck(Need()->SetCreator(v));
  Committed();
}
DWORD TNTask::Flags() const {
  if (!task_) return 0;
  DWORD v = 0;
  OleCheck(task_->GetFlags(&v));
  return v;
}
void TNTask::SetFlags(DWORD v) {
  OleCheck(Need()->SetFlags(v));
  Committed();
}

TDateTime TNTask::NextRunTime() const {
  if (!task_) return 0;
  SYSTEMTIME next{};
  OleCheck(task_->GetNextRunTime(&next));
  return SystemTimeToDateTime(next);
}

WORD TNTask::IdleWait() const {
  if (!task_) return 0;
  WORD idle = 0, deadline = 0;
  OleCheck(task_->GetIdleWait(&idle, &deadline));
  return idle;
}
void TNTask::SetIdleWait(WORD v) {
  WORD idle = 0, deadline = 0;
  OleCheck(Need()->GetIdleWait(&idle, &deadline));
  OleCheck(task_->SetIdleWait(v, deadline));
  Committed();
}
WORD TNTask::IdleWaitDeadline() const {
  if (!task_) return 0;
  WORD idle = 0, deadline = 0;
  OleCheck(task_->GetIdleWait(&idle, &deadline));
  return deadline;
}
void TNTask::SetIdleWaitDeadline(WORD v) {
  WORD idle = 0, deadline = 0;
  OleCheck(Need()->GetIdleWait(&idle, &deadline));
  OleCheck(task_->SetIdleWait(idle, v));
  Committed();
}

HRESULT TNTask::Status() const {
  if (!task_) return 0;
  HRESULT status = 0;
  OleCheck(task_->GetStatus(&status));
  return status;
}

std::string TNTask::StatusText() const {
  if (!task_) return {};
  std::string text = FormatSystemMessage(static_cast<DWORD>(Status()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

DWORD TNTask::ExitCode() const {
  if (!task_) return 0;
  if (Status() == SCHED_S_TASK_HAS_NOT_RUN) return 0;
  DWORD code = 0;
  const HRESULT hr = task_->GetExitCode(&code);
  if (FAILED(hr) && !list_->IsDesignTime()) OleCheck(hr);
  return code;
}

std::string TNTask::AccountName() const {
  if (!task_) return {};
  std::string account;
  return task_->GetAccountInformation(&account) == S_OK ? account : std::string();
}

bool TNTask::IsDirty() const {
  if (!task_) return false;
  return PersistOf(task_.get())->IsDirty() == S_OK;
}

std::vector<BYTE> TNTask::Data() const {
  if (!task_) return {};
  WORD count = 0;
  std::vector<BYTE> data;
  OleCheck(task_->GetWorkItemData(&count, &data));
  return data;
}

void TNTask::SetData(const std::vector<BYTE>& data) {
  ITask* task = Need();
  // The count is 16-bit: more would be cut short without a word.
  if (data.size() > 0xFFFF) throw ENTException("Task data cannot be longer than 65535 bytes", 0);
  OleCheck(task->SetWorkItemData(static_cast<WORD>(data.size()), data.empty() ? nullptr : data.data()));
  Committed();
}

void TNTask::SetAccountInformation(const std::string& accountName, const std::string& password) {
  OleCheck(Need()->SetAccountInformation(accountName, password.empty() ? nullptr : password.c_str()));
  Committed();
}

void TNTask::Run() { OleCheck(Need()->Run()); }
void TNTask::Terminate() { OleCheck(Need()->Terminate()); }
void TNTask::Save() { OleCheck(PersistOf(Need())->Save(nullptr, 1)); }
void TNTask::Reset() { OleCheck(PersistOf(Need())->Load(nullptr, 0)); }

TNTaskTriggerList& TNTask::GetTriggers() {
  if (!triggers_ || triggers_->Count() == 0) LoadTriggers();
  return *triggers_;
}

void TNTask::ClearTriggers() {
  if (!triggers_) return;
  clearingTriggers_ = true;
  try {
    triggers_->Clear();
  } catch (...) {
    clearingTriggers_ = false;
    throw;
  }
  clearingTriggers_ = false;
}

void TNTask::LoadTriggers() {
  if (triggers_) ClearTriggers();
  else triggers_ = std::make_unique<TNTaskTriggerList>(this);
  if (!task_) return;
  WORD count = 0;
  OleCheck(task_->GetTriggerCount(&count));
  for (WORD i = 0; i < count; ++i) {
    ComPtr<ITaskTrigger> trigger;
    OleCheck(task_->GetTrigger(i, OutPtr(trigger)));
    new TNTaskTrigger(triggers_.get(), std::move(trigger));
  }
}

std::string TNTask::GetDisplayName() const { return task_ ? name_ : kAgentIsNotSetText; }

// ---- TNTaskTriggerList ----

TNTaskTriggerList::TNTaskTriggerList(TNTask* task)
    : TCollection([](TCollection* c) -> TCollectionItem* { return new TNTaskTrigger(c, nullptr); }), task_(task) {}

TNTaskTriggerList::~TNTaskTriggerList() {
  BeginUpdate();
  Clear();
}

TNTaskTrigger* TNTaskTriggerList::GetItem(int index) const { return static_cast<TNTaskTrigger*>(Items(index)); }
bool TNTaskTriggerList::IsDesignTime() const { return task_->List() && task_->List()->IsDesignTime(); }
bool TNTaskTriggerList::IsDestroying() const { return task_->List() && task_->List()->IsDestroying(); }

TNTaskTrigger* TNTaskTriggerList::Add(DWORD triggerType) {
  ITask* task = GetAgent();
  if (!task) AgentIsNotSet();
  WORD index = 0;
  ComPtr<ITaskTrigger> trigger;
  OleCheck(task->CreateTrigger(&index, OutPtr(trigger)));
  auto* item = new TNTaskTrigger(this, std::move(trigger));
  item->SetTriggerType(triggerType);
  if (GetAutoCommit()) Save();
  return item;
}

TNTaskTrigger* TNTaskTriggerList::Add() { return static_cast<TNTaskTrigger*>(TCollection::Add()); }

void TNTaskTriggerList::Delete(int index) {
  TNTaskTrigger* trigger = GetItem(index);
  if (trigger->Agent() && !trigger->removed_) {
    ITask* task = GetAgent();
    if (!task) AgentIsNotSet();
    OleCheck(task->DeleteTrigger(static_cast<WORD>(index)));
    trigger->removed_ = true;
    if (GetAutoCommit()) Save();
  }
  TCollection::Delete(index);
}

void TNTaskTriggerList::CreateTriggerWithPrompt(TNTaskTrigger* trigger) {
  int type = 0;
  auto& prompt = TaskDialogPrompts().CreateTrigger;
  if (!prompt || !prompt(type)) Abort();
  ITask* task = GetAgent();
  if (!task) AgentIsNotSet();
  WORD index = 0;
  ComPtr<ITaskTrigger> created;
  OleCheck(task->CreateTrigger(&index, OutPtr(created)));
  trigger->Initialize(this, std::move(created), TASK_TIME_TRIGGER_DAILY);
  trigger->SetTriggerType(static_cast<DWORD>(type));
  if (GetAutoCommit()) Save();
}

void TNTaskTriggerList::Notify(TCollectionItem* item, TCollectionNotification action) {
  auto* trigger = dynamic_cast<TNTaskTrigger*>(item);
  if (!trigger) return;
  if (action == cnAdded) {
    if (!trigger->Agent() && !IfDoNotPerformApi()) CreateTriggerWithPrompt(trigger);
    return;
  }
  if (action != cnExtracting || trigger->removed_ || !trigger->Agent()) return;
  if (!IsDesignTime() || IsDestroying() || IfDoNotPerformApi() || !GetAgent()) return;
  trigger->removed_ = true;
  if (SUCCEEDED(GetAgent()->DeleteTrigger(static_cast<WORD>(IndexOf(trigger)))) && GetAutoCommit())
    PersistOf(GetAgent())->Save(nullptr, 1);  // from a destructor: nothing to raise to
}

// ---- TNTaskTrigger ----

TNTaskTrigger::TNTaskTrigger(TCollection* collection, ComPtr<ITaskTrigger> trigger)
    : list_(dynamic_cast<TNTaskTriggerList*>(collection)), trigger_(std::move(trigger)) {
  SetCollection(collection);
}

TNTaskTrigger::~TNTaskTrigger() { Leave(); }

void TNTaskTrigger::Initialize(TNTaskTriggerList* list, ComPtr<ITaskTrigger> trigger, DWORD triggerType) {
  list_ = list;
  trigger_ = std::move(trigger);
  SetTriggerType(triggerType);
}

TASK_TRIGGER TNTaskTrigger::Read() const {
  TASK_TRIGGER t{};
  t.cbTriggerSize = sizeof t;
  if (!trigger_) {
    t.cbTriggerSize = 0;
    return t;
  }
  OleCheck(trigger_->GetTrigger(&t));
  return t;
}

void TNTaskTrigger::Change(const std::function<void(TASK_TRIGGER&)>& change) {
  if (!trigger_) AgentIsNotSet();
  TASK_TRIGGER t = Read();
  change(t);
  OleCheck(trigger_->SetTrigger(&t));
  data_ = t;
  if (GetAutoCommit()) Save();
}

void TNTaskTrigger::GetTriggerData() { data_ = Read(); }

void TNTaskTrigger::SetTriggerData() {
  if (!trigger_) AgentIsNotSet();
  OleCheck(trigger_->SetTrigger(&data_));
}

TRIGGER_TYPE_UNION TNTaskTrigger::GetTriggerTypeData() { return Read().Type; }

void TNTaskTrigger::SetTriggerTypeData(const TRIGGER_TYPE_UNION& data) {
  Change([&data](TASK_TRIGGER& t) { t.Type = data; });
}

void TNTaskTrigger::Save() {
  if (list_) list_->Save();
}

bool TNTaskTrigger::GetAutoCommit() const { return list_ && list_->GetAutoCommit(); }

void TNTaskTrigger::SetTriggerType(DWORD v) {
  if (!trigger_) AgentIsNotSet();
  if (Read().TriggerType == v) return;
  Change([v](TASK_TRIGGER& t) {
    t.TriggerType = static_cast<TASK_TRIGGER_TYPE>(v);
    switch (v) {
      case TASK_TIME_TRIGGER_DAILY:
        t.Type.Daily.DaysInterval = 1;
        break;
      case TASK_TIME_TRIGGER_WEEKLY:
        t.Type.Weekly.WeeksInterval = 1;
        t.Type.Weekly.rgfDaysOfTheWeek = 1;
        break;
      case TASK_TIME_TRIGGER_MONTHLYDATE:
        t.Type.MonthlyDate.rgfDays = 1;
        t.Type.MonthlyDate.rgfMonths = TASK_JANUARY;
        break;
      case TASK_TIME_TRIGGER_MONTHLYDOW:
        t.Type.MonthlyDOW.wWhichWeek = TASK_FIRST_WEEK;
        t.Type.MonthlyDOW.rgfDaysOfTheWeek = 1;
        t.Type.MonthlyDOW.rgfMonths = TASK_JANUARY;
        break;
      default:
        break;  // no type data: the union stays as it was
    }
  });
}

std::string TNTaskTrigger::Description() const {
  if (!trigger_) return {};
  std::string text;
  OleCheck(trigger_->GetTriggerString(&text));
  return text;
}

TDateTime TNTaskTrigger::StartTime() const {
  if (!trigger_) return 0;
  const TASK_TRIGGER t = Read();
  return EncodeDateTime(t.wBeginYear, t.wBeginMonth, t.wBeginDay, t.wStartHour, t.wStartMinute, 0);
}

void TNTaskTrigger::SetStartTime(TDateTime v) {
  const SYSTEMTIME st = DateTimeToSystemTime(v);
  Change([&st](TASK_TRIGGER& t) {
    t.wBeginYear = st.wYear;
    t.wBeginMonth = st.wMonth;
    t.wBeginDay = st.wDay;
    t.wStartHour = st.wHour;
    t.wStartMinute = st.wMinute;
  });
}

TDateTime TNTaskTrigger::EndDate() const {
  if (!trigger_) return 0;
  const TASK_TRIGGER t = Read();
  if (!(t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE)) return 0;
  return EncodeDateTime(t.wEndYear, t.wEndMonth, t.wEndDay, 0, 0, 0);
}

void TNTaskTrigger::SetEndDate(TDateTime v) {
  const SYSTEMTIME st = DateTimeToSystemTime(v);
  Change([&st](TASK_TRIGGER& t) {
    t.wEndYear = st.wYear;
    t.wEndMonth = st.wMonth;
    t.wEndDay = st.wDay;
  });
}

std::string TNTaskTrigger::GetDisplayName() const { return trigger_ ? Description() : kAgentIsNotSetText; }

// ---- Trigger types ----

TNTriggerType::TNTriggerType(TNTaskTrigger* trigger) : trigger_(trigger) {}
bool TNTriggerType::CanChangeDailyInfo() const { return trigger_->TriggerType() == TASK_TIME_TRIGGER_DAILY; }
bool TNTriggerType::CanChangeWeeklyInfo() const { return trigger_->TriggerType() == TASK_TIME_TRIGGER_WEEKLY; }
bool TNTriggerType::CanChangeMonthlyDateInfo() const {
  return trigger_->TriggerType() == TASK_TIME_TRIGGER_MONTHLYDATE;
}
bool TNTriggerType::CanChangeMonthlyDOWInfo() const { return trigger_->TriggerType() == TASK_TIME_TRIGGER_MONTHLYDOW; }

namespace {

// A type's field: 0 unless the trigger is of that type; a write to another type raises.
template <typename Get>
auto TypeField(TNTriggerType* owner, bool valid, Get get) -> decltype(get(TRIGGER_TYPE_UNION{})) {
  if (!valid) return 0;
  return get(owner->Trigger()->GetTriggerTypeData());
}

template <typename Set>
void SetTypeField(TNTriggerType* owner, bool valid, const char* what, Set set) {
  if (!valid) throw ENTException(std::string("Cannot change ") + what + " information for trigger type", 0);
  TRIGGER_TYPE_UNION u = owner->Trigger()->GetTriggerTypeData();
  set(u);
  owner->Trigger()->SetTriggerTypeData(u);
}

}  // namespace

WORD TNTriggerDaily::DaysInterval() const {
  return TypeField(owner_, owner_->CanChangeDailyInfo(), [](const TRIGGER_TYPE_UNION& u) { return u.Daily.DaysInterval; });
}
void TNTriggerDaily::SetDaysInterval(WORD v) {
  SetTypeField(owner_, owner_->CanChangeDailyInfo(), "daily", [v](TRIGGER_TYPE_UNION& u) { u.Daily.DaysInterval = v; });
}
WORD TNTriggerWeekly::WeeksInterval() const {
  return TypeField(owner_, owner_->CanChangeWeeklyInfo(), [](const TRIGGER_TYPE_UNION& u) { return u.Weekly.WeeksInterval; });
}
void TNTriggerWeekly::SetWeeksInterval(WORD v) {
  SetTypeField(owner_, owner_->CanChangeWeeklyInfo(), "weekly", [v](TRIGGER_TYPE_UNION& u) { u.Weekly.WeeksInterval = v; });
}
WORD TNTriggerWeekly::DaysOfWeek() const {
  return TypeField(owner_, owner_->CanChangeWeeklyInfo(),
                   [](const TRIGGER_TYPE_UNION& u) { return u.Weekly.rgfDaysOfTheWeek; });
}
void TNTriggerWeekly::SetDaysOfWeek(WORD v) {
  SetTypeField(owner_, owner_->CanChangeWeeklyInfo(), "weekly",
               [v](TRIGGER_TYPE_UNION& u) { u.Weekly.rgfDaysOfTheWeek = v; });
}
WORD TNTriggerMonthlyDate::Months() const {
  return TypeField(owner_, owner_->CanChangeMonthlyDateInfo(),
                   [](const TRIGGER_TYPE_UNION& u) { return u.MonthlyDate.rgfMonths; });
}
void TNTriggerMonthlyDate::SetMonths(WORD v) {
  SetTypeField(owner_, owner_->CanChangeMonthlyDateInfo(), "monthly (date)",
               [v](TRIGGER_TYPE_UNION& u) { u.MonthlyDate.rgfMonths = v; });
}
DWORD TNTriggerMonthlyDate::Days() const {
  return TypeField(owner_, owner_->CanChangeMonthlyDateInfo(),
                   [](const TRIGGER_TYPE_UNION& u) { return u.MonthlyDate.rgfDays; });
}
void TNTriggerMonthlyDate::SetDays(DWORD v) {
  SetTypeField(owner_, owner_->CanChangeMonthlyDateInfo(), "monthly (date)",
               [v](TRIGGER_TYPE_UNION& u) { u.MonthlyDate.rgfDays = v; });
}
WORD TNTriggerMonthlyDOW::Months() const {
  return TypeField(owner_, owner_->CanChangeMonthlyDOWInfo(),
                   [](const TRIGGER_TYPE_UNION& u) { return u.MonthlyDOW.rgfMonths; });
}
void TNTriggerMonthlyDOW::SetMonths(WORD v) {
  SetTypeField(owner_, owner_->CanChangeMonthlyDOWInfo(), "monthly (day of week)",
               [v](TRIGGER_TYPE_UNION& u) { u.MonthlyDOW.rgfMonths = v; });
}
WORD TNTriggerMonthlyDOW::DaysOfWeek() const {
  return TypeField(owner_, owner_->CanChangeMonthlyDOWInfo(),
                   [](const TRIGGER_TYPE_UNION& u) { return u.MonthlyDOW.rgfDaysOfTheWeek; });
}
void TNTriggerMonthlyDOW::SetDaysOfWeek(WORD v) {
  SetTypeField(owner_, owner_->CanChangeMonthlyDOWInfo(), "monthly (day of week)",
               [v](TRIGGER_TYPE_UNION& u) { u.MonthlyDOW.rgfDaysOfTheWeek = v; });
}
WORD TNTriggerMonthlyDOW::WhichWeek() const {
  return TypeField(owner_, owner_->CanChangeMonthlyDOWInfo(),
                   [](const TRIGGER_TYPE_UNION& u) { return u.MonthlyDOW.wWhichWeek; });
}
void TNTriggerMonthlyDOW::SetWhichWeek(WORD v) {
  SetTypeField(owner_, owner_->CanChangeMonthlyDOWInfo(), "monthly (day of week)",
               [v](TRIGGER_TYPE_UNION& u) { u.MonthlyDOW.wWhichWeek = v; });
}

}  // namespace winlayer
