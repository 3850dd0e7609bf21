// Shared logic: the Task Scheduler 2.0 objects over the task store.
#include "Platform/taskscheduler/TaskScheduler.h"

#include <algorithm>

#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Accounts.h"
#include "Platform/taskscheduler/TaskRuns.h"
#include "Platform/taskscheduler/TaskStore.h"

namespace win {

struct TaskConnection {
  taskstore::Store store;
  std::string server;
};

namespace {

constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED);

std::string LogonTypeName(TASK_LOGON_TYPE type) {
  switch (type) {
    case TASK_LOGON_PASSWORD: return std::string(kLogonPassword);
    case TASK_LOGON_S4U: return std::string(kLogonS4U);
    case TASK_LOGON_INTERACTIVE_TOKEN: return std::string(kLogonInteractiveToken);
    case TASK_LOGON_SERVICE_ACCOUNT: return std::string(kLogonServiceAccount);
    case TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD: return "InteractiveTokenOrPassword";
    default: return {};
  }
}

}  // namespace

// ---- the registered task ----

IRegisteredTask::IRegisteredTask(std::shared_ptr<const TaskConnection> connection, std::string path,
                                 TaskDefinitionData definition, unsigned fileOwner)
    : connection_(std::move(connection)), path_(std::move(path)), definition_(std::move(definition)), fileOwner_(fileOwner) {
  auto slash = path_.rfind('\\');
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

HRESULT IRegisteredTask::Rewrite() {
  return taskstore::WriteTask(connection_->store, path_, definition_, taskstore::WriteMode::UpdateOnly);
}

HRESULT IRegisteredTask::put_Enabled(bool enabled) {
  if (definition_.settings.enabled == enabled) return S_OK;
  TaskDefinitionData before = definition_;
  definition_.settings.enabled = enabled;
  HRESULT hr = Rewrite();
  if (FAILED(hr)) definition_ = std::move(before);
  return hr;
}

std::string IRegisteredTask::Xml() const { return TaskXmlText(definition_); }

TASK_STATE IRegisteredTask::State() const {
  if (!definition_.settings.enabled) return TASK_STATE_DISABLED;
  return definition_.runRecord.running ? TASK_STATE_RUNNING : TASK_STATE_READY;
}

HRESULT IRegisteredTask::GetNextRunTime(SYSTEMTIME* time) const {
  if (!time) return E_POINTER;
  *time = SYSTEMTIME{};
  SYSTEMTIME now;
  GetLocalTime(now);
  auto next = NextTaskRunTime(definition_, now);
  if (!next) return S_FALSE;
  *time = *next;
  return S_OK;
}

HRESULT IRegisteredTask::GetLastRunTime(SYSTEMTIME* time) const {
  if (!time) return E_POINTER;
  *time = SYSTEMTIME{};
  if (definition_.runRecord.lastRunTime.empty() || !ParseTaskTime(definition_.runRecord.lastRunTime, time))
    return SCHED_S_TASK_HAS_NOT_RUN;
  return S_OK;
}

HRESULT IRegisteredTask::GetLastTaskResult(LONG* result) const {
  if (!result) return E_POINTER;
  *result = taskruns::LastTaskResult(definition_);
  return S_OK;
}

HRESULT IRegisteredTask::Run() {
  if (definition_.actions.empty() || definition_.actions.front().path.empty()) return SCHED_E_TASK_NOT_READY;
  return taskruns::RunTask(connection_->store, path_, &definition_);
}

HRESULT IRegisteredTask::Stop() {
  const HRESULT hr = taskruns::EndTask(connection_->store, path_, &definition_);
  return hr == SCHED_E_TASK_NOT_RUNNING ? S_OK : hr;  // nothing runs: nothing to stop
}

// ---- folders ----

ITaskFolder::ITaskFolder(std::shared_ptr<const TaskConnection> connection, std::string path)
    : connection_(std::move(connection)), path_(std::move(path)) {}

std::string ITaskFolder::Name() const {
  if (path_ == "\\") return "\\";
  return path_.substr(path_.rfind('\\') + 1);
}

std::string ITaskFolder::Resolve(std::string_view path) const {
  if (!path.empty() && path.front() == '\\') return std::string(path);
  return (path_ == "\\" ? std::string() : path_) + "\\" + std::string(path);
}

HRESULT ITaskFolder::GetFolder(std::string_view path, std::shared_ptr<ITaskFolder>* folder) const {
  if (!folder) return E_POINTER;
  std::vector<std::string> names;
  if (HRESULT hr = taskstore::SplitTaskPath(Resolve(path), &names); FAILED(hr)) return hr;
  // The folder must exist; its stored spelling is what the folder reports.
  std::vector<std::string> walked;
  for (const auto& name : names) {
    std::vector<std::string> folders;
    if (HRESULT hr = taskstore::ListFolder(connection_->store, taskstore::JoinTaskPath(walked), nullptr, &folders);
        FAILED(hr))
      return hr;
    auto it = std::find_if(folders.begin(), folders.end(), [&](const std::string& f) { return NamesEqual(f, name); });
    if (it == folders.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    walked.push_back(*it);
  }
  if (walked.empty()) {
    if (HRESULT hr = taskstore::ListFolder(connection_->store, "\\", nullptr, nullptr); FAILED(hr)) return hr;
  }
  *folder = std::make_shared<ITaskFolder>(connection_, taskstore::JoinTaskPath(walked));
  return S_OK;
}

HRESULT ITaskFolder::GetFolders(std::vector<std::shared_ptr<ITaskFolder>>* folders) const {
  if (!folders) return E_POINTER;
  folders->clear();
  std::vector<std::string> names;
  if (HRESULT hr = taskstore::ListFolder(connection_->store, path_, nullptr, &names); FAILED(hr)) return hr;
  for (const auto& n : names) folders->push_back(std::make_shared<ITaskFolder>(connection_, Resolve(n)));
  return S_OK;
}

HRESULT ITaskFolder::CreateFolder(std::string_view path, std::shared_ptr<ITaskFolder>* folder) const {
  if (HRESULT hr = taskstore::CreateFolder(connection_->store, Resolve(path)); FAILED(hr)) return hr;
  if (folder) return GetFolder(Resolve(path), folder);
  return S_OK;
}

HRESULT ITaskFolder::DeleteFolder(std::string_view path) const {
  return taskstore::DeleteFolder(connection_->store, Resolve(path));
}

HRESULT ITaskFolder::GetTask(std::string_view path, std::shared_ptr<IRegisteredTask>* task) const {
  if (!task) return E_POINTER;
  taskstore::StoredTask stored;
  if (HRESULT hr = taskstore::ReadTask(connection_->store, Resolve(path), &stored); FAILED(hr)) return hr;
  *task = std::make_shared<IRegisteredTask>(connection_, stored.path, std::move(stored.definition), stored.fileOwner);
  return S_OK;
}

HRESULT ITaskFolder::GetTasks(LONG flags, std::vector<std::shared_ptr<IRegisteredTask>>* tasks) const {
  if (!tasks) return E_POINTER;
  tasks->clear();
  std::vector<std::string> names;
  if (HRESULT hr = taskstore::ListFolder(connection_->store, path_, &names, nullptr); FAILED(hr)) return hr;
  for (const auto& n : names) {
    std::shared_ptr<IRegisteredTask> task;
    if (FAILED(GetTask(n, &task))) continue;
    if (task->Definition().settings.hidden && !(flags & TASK_ENUM_HIDDEN)) continue;
    tasks->push_back(std::move(task));
  }
  return S_OK;
}

HRESULT ITaskFolder::DeleteTask(std::string_view path) const {
  return taskstore::DeleteTask(connection_->store, Resolve(path));
}

HRESULT ITaskFolder::RegisterTaskDefinition(std::string_view path, const TaskDefinitionData& definition, LONG flags,
                                            std::string_view userId, std::string_view /*password: never kept*/,
                                            TASK_LOGON_TYPE logonType, std::shared_ptr<IRegisteredTask>* task) const {
  const LONG known = TASK_VALIDATE_ONLY | TASK_CREATE_OR_UPDATE | TASK_DISABLE;
  if ((flags & ~known) || !(flags & (TASK_VALIDATE_ONLY | TASK_CREATE_OR_UPDATE))) return E_INVALIDARG;
  if (definition.actions.empty()) return SCHED_E_MISSINGNODE;
  TaskDefinitionData d = definition;
  if (!userId.empty()) d.principal.userId = std::string(userId);
  if (logonType != TASK_LOGON_NONE) d.principal.logonType = LogonTypeName(logonType);
  if (flags & TASK_DISABLE) d.settings.enabled = false;
  if (d.registrationInfo.author.empty()) {
    std::string user;
    if (GetUserName(&user)) d.registrationInfo.author = machine::ComputerName() + "\\" + user;
  }
  if (d.registrationInfo.date.empty()) {
    SYSTEMTIME now;
    GetLocalTime(now);
    now.wMilliseconds = 0;
    d.registrationInfo.date = FormatTaskTime(now);
  }
  std::vector<std::string> names;
  if (HRESULT hr = taskstore::SplitTaskPath(Resolve(path), &names); FAILED(hr)) return hr;
  d.registrationInfo.uri = taskstore::JoinTaskPath(names);
  if (flags & TASK_VALIDATE_ONLY) return ParseTaskXml(TaskXmlBytes(d), nullptr);
  const auto mode = (flags & TASK_CREATE_OR_UPDATE) == TASK_CREATE_OR_UPDATE ? taskstore::WriteMode::CreateOrUpdate
                    : (flags & TASK_CREATE)                                  ? taskstore::WriteMode::CreateOnly
                                                                             : taskstore::WriteMode::UpdateOnly;
  std::string written;
  if (HRESULT hr = taskstore::WriteTask(connection_->store, d.registrationInfo.uri, d, mode, &written); FAILED(hr))
    return hr;
  if (task) *task = std::make_shared<IRegisteredTask>(connection_, written, std::move(d), CurrentAccount());
  return S_OK;
}

HRESULT ITaskFolder::RegisterTask(std::string_view path, std::string_view xml, LONG flags, std::string_view userId,
                                  std::string_view password, TASK_LOGON_TYPE logonType,
                                  std::shared_ptr<IRegisteredTask>* task) const {
  TaskDefinitionData definition;
  if (HRESULT hr = ParseTaskXml(xml, &definition); FAILED(hr)) return hr;
  return RegisterTaskDefinition(path, definition, flags, userId, password, logonType, task);
}

// ---- the service ----

HRESULT ITaskService::Connect(std::string_view serverName, std::string_view, std::string_view, std::string_view) {
  auto connection = std::make_shared<TaskConnection>();
  if (HRESULT hr = taskstore::OpenStore(serverName, &connection->store); FAILED(hr)) return hr;
  if (!taskstore::ScheduleRunning(connection->store)) return SCHED_E_SERVICE_NOT_RUNNING;
  connection->server = connection->store.computer;
  connection_ = std::move(connection);
  return S_OK;
}

std::string ITaskService::TargetServer() const { return connection_ ? connection_->server : std::string(); }

HRESULT ITaskService::GetFolder(std::string_view path, std::shared_ptr<ITaskFolder>* folder) const {
  if (!connection_) return kNotConnected;
  ITaskFolder root(connection_, "\\");
  return root.GetFolder(path.empty() ? std::string_view("\\") : path, folder);
}

HRESULT ITaskService::NewTask(DWORD flags, TaskDefinitionData* definition) const {
  if (!connection_) return kNotConnected;
  if (flags != 0) return E_INVALIDARG;
  if (!definition) return E_POINTER;
  *definition = TaskDefinitionData{};
  return S_OK;
}

HRESULT CreateTaskService(std::shared_ptr<ITaskService>* service) {
  if (!service) return E_POINTER;
  service->reset();
  // Windows has the class from Vista on, and only while it is registered.
  if (machine::GetWindowsVersion() < machine::WindowsVersion::Vista ||
      !RegKeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(CLSID_TaskScheduler)))
    return REGDB_E_CLASSNOTREG;
  *service = std::make_shared<ITaskService>();
  return S_OK;
}

}  // namespace win
