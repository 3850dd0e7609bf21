#pragma once
// Task Scheduler 2.0 (taskschd.dll, Vista and later) over the machine's task store.
//
// CreateTaskService gives the service object (REGDB_E_CLASSNOTREG before Vista, and without its
// HKEY_CLASSES_ROOT\CLSID key); Connect names the computer whose store it works on (empty: this
// one; a computer of the network: its own store). Before Connect every call answers
// HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED). Folders, tasks and their definitions are read when
// asked for and written at once; nothing runs: Run and Stop are recorded. Errors are Windows'
// HRESULTs: 0x80070002 for a task or folder that does not exist, 0x800700B7 for TASK_CREATE of
// one that does, 0x80070005 for another account's task (only an administrator changes any task;
// a standard user registers tasks that run as themselves), 0x8007007B for a name with a
// character task names forbid, SCHED_E_* for a definition that does not make a valid document.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/com/Com.h"
#include "Platform/taskscheduler/TaskDefinition.h"

namespace win {

// {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}
inline constexpr CLSID CLSID_TaskScheduler = {0x0F87369F, 0xA4E5, 0x4CFC, {0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD}};

constexpr DWORD ERROR_ONLY_IF_CONNECTED = 1251;

// RegisterTaskDefinition's flags.
constexpr LONG TASK_VALIDATE_ONLY = 0x1;
constexpr LONG TASK_CREATE = 0x2;
constexpr LONG TASK_UPDATE = 0x4;
constexpr LONG TASK_CREATE_OR_UPDATE = 0x6;
constexpr LONG TASK_DISABLE = 0x8;
// GetTasks' flag.
constexpr LONG TASK_ENUM_HIDDEN = 0x1;

enum TASK_LOGON_TYPE : int {
  TASK_LOGON_NONE = 0,
  TASK_LOGON_PASSWORD = 1,
  TASK_LOGON_S4U = 2,
  TASK_LOGON_INTERACTIVE_TOKEN = 3,
  TASK_LOGON_GROUP = 4,
  TASK_LOGON_SERVICE_ACCOUNT = 5,
  TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD = 6,
};

enum TASK_STATE : int {
  TASK_STATE_UNKNOWN = 0,
  TASK_STATE_DISABLED = 1,
  TASK_STATE_QUEUED = 2,
  TASK_STATE_READY = 3,
  TASK_STATE_RUNNING = 4,
};

struct TaskConnection;

// A registered task as it was read; put_Enabled, Run and Stop write the store at once.
class IRegisteredTask {
 public:
  IRegisteredTask(std::shared_ptr<const TaskConnection> connection, std::string path, TaskDefinitionData definition,
                  unsigned fileOwner);
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  const TaskDefinitionData& Definition() const { return definition_; }
  // The host account the task's file belongs to (root for LocalSystem and administrators).
  unsigned FileOwner() const { return fileOwner_; }
  bool Enabled() const { return definition_.settings.enabled; }
  HRESULT put_Enabled(bool enabled);
  std::string Xml() const;
  TASK_STATE State() const;
  // S_OK with the time, or S_FALSE (and a zero time) when no trigger starts it again.
  HRESULT GetNextRunTime(SYSTEMTIME* time) const;
  // The start of its last run (local), or SCHED_S_TASK_HAS_NOT_RUN with a zero time.
  HRESULT GetLastRunTime(SYSTEMTIME* time) const;
  // SCHED_S_TASK_HAS_NOT_RUN, SCHED_S_TASK_RUNNING, the error that kept the last run from
  // starting, or its program's exit code.
  HRESULT GetLastTaskResult(LONG* result) const;
  // Where the computer's Task Scheduler service runs tasks, it starts the task now and this reads
  // it back as running; the emulated one records the run. Stop ends every running instance.
  HRESULT Run();
  HRESULT Stop();

 private:
  HRESULT Rewrite();
  std::shared_ptr<const TaskConnection> connection_;
  std::string path_;
  std::string name_;
  TaskDefinitionData definition_;
  unsigned fileOwner_ = 0;
};

class ITaskFolder {
 public:
  ITaskFolder(std::shared_ptr<const TaskConnection> connection, std::string path);
  std::string Name() const;
  const std::string& Path() const { return path_; }
  // Paths are relative to this folder unless they begin with "\".
  HRESULT GetFolder(std::string_view path, std::shared_ptr<ITaskFolder>* folder) const;
  HRESULT GetFolders(std::vector<std::shared_ptr<ITaskFolder>>* folders) const;
  HRESULT CreateFolder(std::string_view path, std::shared_ptr<ITaskFolder>* folder) const;
  HRESULT DeleteFolder(std::string_view path) const;
  HRESULT GetTask(std::string_view path, std::shared_ptr<IRegisteredTask>* task) const;
  // Tasks that cannot be read, or are not believed, are left out; hidden ones only with
  // TASK_ENUM_HIDDEN.
  HRESULT GetTasks(LONG flags, std::vector<std::shared_ptr<IRegisteredTask>>* tasks) const;
  HRESULT DeleteTask(std::string_view path) const;
  // `userId` non-empty names the principal's user (no password is kept); TASK_DISABLE
  // registers it disabled. An empty author is the registering user's name.
  HRESULT RegisterTaskDefinition(std::string_view path, const TaskDefinitionData& definition, LONG flags,
                                 std::string_view userId, std::string_view password, TASK_LOGON_TYPE logonType,
                                 std::shared_ptr<IRegisteredTask>* task) const;
  HRESULT RegisterTask(std::string_view path, std::string_view xml, LONG flags, std::string_view userId,
                       std::string_view password, TASK_LOGON_TYPE logonType,
                       std::shared_ptr<IRegisteredTask>* task) const;

 private:
  std::string Resolve(std::string_view path) const;
  std::shared_ptr<const TaskConnection> connection_;
  std::string path_;
};

class ITaskService {
 public:
  // SCHED_E_SERVICE_NOT_RUNNING while the computer's "Schedule" service is stopped;
  // HRESULT_FROM_WIN32(53) for a server the network does not have.
  HRESULT Connect(std::string_view serverName = {}, std::string_view user = {}, std::string_view domain = {},
                  std::string_view password = {});
  bool Connected() const { return connection_ != nullptr; }
  std::string TargetServer() const;
  HRESULT GetFolder(std::string_view path, std::shared_ptr<ITaskFolder>* folder) const;
  // A definition with 2.0's defaults (flags 0 give none of Windows' 1.0 settings).
  HRESULT NewTask(DWORD flags, TaskDefinitionData* definition) const;

 private:
  std::shared_ptr<const TaskConnection> connection_;
};

// CoCreateInstance(CLSID_TaskScheduler, ..., IID_ITaskService) in this machine's terms.
HRESULT CreateTaskService(std::shared_ptr<ITaskService>* service);

}  // namespace win
