// Vodudezi's task scheduler component over the machine's Task Scheduler 2.0.
#include "Outside/Vodudezi/TaskScheduler.h"

#include <cstdio>
#include <functional>

#include "Platform/core/WinError.h"

namespace {

[[noreturn]] void Raise(const std::string& what, win::HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  throw ESchedulerError(what + " (" + code + ")", hr);
}

void Check(win::HRESULT hr, const std::string& what) {
  if (win::FAILED(hr)) Raise(what, hr);
}

}  // namespace

ESchedulerError::ESchedulerError(const std::string& what, win::HRESULT code) : std::runtime_error(what), code_(code) {}

// ---- triggers ----

win::TaskTriggerData& TTrigger::Data() const { return item_->Working().triggers.at(index_); }

void TTrigger::SetBeginDate(int year, int month, int day) {
  auto& t = Data();
  win::SYSTEMTIME st;
  win::ParseTaskTime(t.startBoundary, &st);
  st.wYear = static_cast<win::WORD>(year);
  st.wMonth = static_cast<win::WORD>(month);
  st.wDay = static_cast<win::WORD>(day);
  t.startBoundary = win::FormatTaskTime(st);
}

void TTrigger::SetStartTime(int hour, int minute, int second) {
  auto& t = Data();
  win::SYSTEMTIME st;
  if (!win::ParseTaskTime(t.startBoundary, &st)) {
    st = win::SYSTEMTIME{};
    win::GetLocalTime(st);
  }
  st.wHour = static_cast<win::WORD>(hour);
  st.wMinute = static_cast<win::WORD>(minute);
  st.wSecond = static_cast<win::WORD>(second);
  t.startBoundary = win::FormatTaskTime(st);
}

void TTrigger::SetDayOfTheWeek(int days) { Data().daysOfWeek = static_cast<win::WORD>(days & 0x7F); }

void TTrigger::SetWeeklyTrigger() {
  auto& t = Data();
  t.type = win::TASK_TRIGGER_WEEKLY;
  t.weeksInterval = 1;
}

int TTriggers::Count() const { return static_cast<int>(item_->Working().triggers.size()); }

void TTriggers::Clear() {
  item_->Working().triggers.clear();
  triggers_.clear();
}

TTrigger* TTriggers::Add(TTriggerType type) {
  auto& list = item_->Working().triggers;
  win::TaskTriggerData t;
  switch (type) {
    case ttOnce: t.type = win::TASK_TRIGGER_TIME; break;
    case ttDaily: t.type = win::TASK_TRIGGER_DAILY; break;
    case ttWeekly: t.type = win::TASK_TRIGGER_WEEKLY; break;
    case ttMonthly: t.type = win::TASK_TRIGGER_MONTHLY; break;
    case ttIdle: t.type = win::TASK_TRIGGER_IDLE; break;
    case ttBoot: t.type = win::TASK_TRIGGER_BOOT; break;
    default: t.type = win::TASK_TRIGGER_LOGON; break;
  }
  win::SYSTEMTIME now;
  win::GetLocalTime(now);
  now.wSecond = now.wMilliseconds = 0;
  t.startBoundary = win::FormatTaskTime(now);
  list.push_back(t);
  triggers_.push_back(std::make_unique<TTrigger>(item_, list.size() - 1));
  return triggers_.back().get();
}

TTrigger* TTriggers::GetItem(int index) {
  if (index < 0 || index >= Count()) throw ESchedulerError("trigger index out of range", win::SCHED_E_TRIGGER_NOT_FOUND);
  triggers_.push_back(std::make_unique<TTrigger>(item_, static_cast<std::size_t>(index)));
  return triggers_.back().get();
}

// ---- task items ----

TTaskItem::TTaskItem(std::shared_ptr<win::ITaskFolder> folder, std::string name, std::shared_ptr<win::IRegisteredTask> task)
    : folder_(std::move(folder)), name_(std::move(name)), task_(std::move(task)) {}

std::string TTaskItem::GetPath() const {
  if (task_) return task_->Path();
  return (folder_->Path() == "\\" ? std::string() : folder_->Path()) + "\\" + name_;
}

void TTaskItem::Activate() {
  if (task_) {
    // The stored task, not what was listed: another program may have changed it since.
    std::shared_ptr<win::IRegisteredTask> fresh;
    Check(folder_->GetTask(name_, &fresh), "cannot open the task " + name_);
    task_ = std::move(fresh);
    working_ = task_->Definition();
  }
  active_ = true;
}

void TTaskItem::Deactivate(bool save) {
  if (!active_) return;
  if (save) {
    std::shared_ptr<win::IRegisteredTask> saved;
    Check(folder_->RegisterTaskDefinition(name_, working_, win::TASK_CREATE_OR_UPDATE, "", "", win::TASK_LOGON_NONE, &saved),
          "cannot save the task " + name_);
    task_ = std::move(saved);
  }
  active_ = false;
  triggers_.reset();
  if (task_) working_ = task_->Definition();
}

const win::TaskDefinitionData& TTaskItem::Current() const {
  return active_ || !task_ ? working_ : task_->Definition();
}

win::TaskDefinitionData& TTaskItem::Working() {
  if (!active_) throw ESchedulerError("the task " + name_ + " is not active", win::E_UNEXPECTED);
  return working_;
}

win::TaskExecActionData& TTaskItem::Action() {
  auto& actions = Working().actions;
  if (actions.empty()) actions.push_back({});
  return actions.front();
}

std::string TTaskItem::GetComment() const { return Current().registrationInfo.description; }
std::string TTaskItem::GetCreator() const { return Current().registrationInfo.author; }
std::string TTaskItem::GetApplicationName() const {
  return Current().actions.empty() ? std::string() : Current().actions.front().path;
}
std::string TTaskItem::GetParameters() const {
  return Current().actions.empty() ? std::string() : Current().actions.front().arguments;
}
std::string TTaskItem::GetWorkingDirectory() const {
  return Current().actions.empty() ? std::string() : Current().actions.front().workingDirectory;
}
bool TTaskItem::GetEnabled() const { return Current().settings.enabled; }
unsigned TTaskItem::GetVistaFlags() const {
  const auto& s = Current().settings;
  return (s.startWhenAvailable ? tfvStartWhenAvailable : 0u) | (s.hidden ? tfvHidden : 0u);
}
int TTaskItem::GetCurrentAction() const { return Current().actions.empty() ? 0 : 1; }

TTriggers* TTaskItem::GetTriggers() {
  Working();
  if (!triggers_) triggers_ = std::make_unique<TTriggers>(this);
  return triggers_.get();
}

void TTaskItem::SetComment(const std::string& text) { Working().registrationInfo.description = text; }
void TTaskItem::SetCreator(const std::string& text) { Working().registrationInfo.author = text; }
void TTaskItem::SetApplicationName(const std::string& text) { Action().path = text; }
void TTaskItem::SetParameters(const std::string& text) { Action().arguments = text; }
void TTaskItem::SetWorkingDirectory(const std::string& text) { Action().workingDirectory = text; }
void TTaskItem::SetEnabled(bool enabled) { Working().settings.enabled = enabled; }
void TTaskItem::SetVistaFlags(unsigned flags) {
  auto& s = Working().settings;
  s.startWhenAvailable = flags & tfvStartWhenAvailable;
  s.hidden = flags & tfvHidden;
}
void TTaskItem::SetCurrentAction(int action) {
  auto& actions = Working().actions;
  if (action == 0) actions.clear();
  else if (actions.empty()) actions.push_back({});
}

// ---- the scheduler ----

TTaskScheduler::TTaskScheduler() = default;

std::shared_ptr<win::ITaskFolder> TTaskScheduler::Folder(const std::string& path) {
  if (!service_) {
    std::shared_ptr<win::ITaskService> service;
    Check(win::CreateTaskService(&service), "Task Scheduler 2.0 is not available");
    Check(service->Connect(), "cannot connect to the Task Scheduler");
    service_ = std::move(service);
  }
  std::shared_ptr<win::ITaskFolder> folder;
  Check(service_->GetFolder(path.empty() ? "\\" : path, &folder), "cannot open the task folder " + path);
  return folder;
}

void TTaskScheduler::Refresh() {
  Clear();
  service_.reset();  // a new connection sees the service as it is now
  auto root = Folder(folderPath_);
  std::function<void(const std::shared_ptr<win::ITaskFolder>&)> add = [&](const std::shared_ptr<win::ITaskFolder>& folder) {
    std::vector<std::shared_ptr<win::IRegisteredTask>> tasks;
    Check(folder->GetTasks(win::TASK_ENUM_HIDDEN, &tasks), "cannot list the tasks of " + folder->Path());
    for (auto& t : tasks) items_.push_back(std::make_unique<TTaskItem>(folder, t->Name(), t));
    if (!folderPath_.empty()) return;
    std::vector<std::shared_ptr<win::ITaskFolder>> folders;
    Check(folder->GetFolders(&folders), "cannot list the folders of " + folder->Path());
    for (const auto& f : folders) add(f);
  };
  add(root);
}

void TTaskScheduler::Clear() { items_.clear(); }

TTaskItem* TTaskScheduler::GetItem(int index) const {
  if (index < 0 || index >= GetCount()) throw ESchedulerError("task index out of range", win::E_INVALIDARG);
  return items_[static_cast<std::size_t>(index)].get();
}

TTaskItem* TTaskScheduler::ActivateTask(const std::string& name) {
  auto folder = Folder(folderPath_);
  std::shared_ptr<win::IRegisteredTask> task;
  const win::HRESULT hr = folder->GetTask(name, &task);
  if (hr == win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND)) return nullptr;
  Check(hr, "cannot open the task " + name);
  opened_.push_back(std::make_unique<TTaskItem>(folder, task->Name(), task));
  opened_.back()->Activate();
  return opened_.back().get();
}

TTaskItem* TTaskScheduler::CreateNewItem(const std::string& name) {
  auto folder = Folder(folderPath_);
  win::TaskDefinitionData definition;
  Check(service_->NewTask(0, &definition), "cannot make a task");
  opened_.push_back(std::make_unique<TTaskItem>(folder, name, nullptr));
  TTaskItem* item = opened_.back().get();
  item->Activate();
  item->Working() = std::move(definition);
  return item;
}

void TTaskScheduler::DeleteTask(const std::string& name) {
  Check(Folder(folderPath_)->DeleteTask(name), "cannot delete the task " + name);
}
