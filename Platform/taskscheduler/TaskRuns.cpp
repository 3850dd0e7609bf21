// Shared logic: the record of a task's runs.
#include "Platform/taskscheduler/TaskRuns.h"

#include <optional>

#include "Platform/registry/OutsideCalls.h"
#include "Platform/taskscheduler/TaskServiceWire.h"

namespace win::taskruns {

HRESULT RecordRun(TaskDefinitionData& task) {
  if (task.actions.empty() || task.actions.front().path.empty()) return SCHED_E_TASK_NOT_READY;
  SYSTEMTIME now;
  GetLocalTime(now);
  task.runRecord.lastRunTime = FormatTaskTime(now);
  task.runRecord.running = true;
  task.runRecord.exitCode = 0;
  task.runRecord.startError = 0;
  return S_OK;
}

void RecordStart(const TaskDefinitionData& task) {
  const auto& action = task.actions.front();
  machine::OutsideCall call;
  call.commandLine = "\"" + action.path + "\"";
  if (!action.arguments.empty()) call.commandLine += " " + action.arguments;
  // The record is evidence for the caller, not a condition of the run.
  (void)machine::AppendOutsideCall(call);
}

bool RecordTermination(TaskDefinitionData& task) {
  if (!task.runRecord.running) return false;
  task.runRecord.running = false;
  return true;
}

HRESULT TaskStatus(const TaskDefinitionData& task) {
  if (task.runRecord.running) return SCHED_S_TASK_RUNNING;
  if (!task.settings.enabled) return SCHED_S_TASK_DISABLED;
  if (task.triggers.empty()) return SCHED_S_TASK_NO_VALID_TRIGGERS;
  if (task.runRecord.lastRunTime.empty()) return SCHED_S_TASK_HAS_NOT_RUN;
  return SCHED_S_TASK_READY;
}

HRESULT LastTaskResult(const TaskDefinitionData& task) {
  const auto& run = task.runRecord;
  if (run.lastRunTime.empty()) return SCHED_S_TASK_HAS_NOT_RUN;
  if (run.running) return SCHED_S_TASK_RUNNING;
  if (run.startError != 0) return run.startError;
  return static_cast<HRESULT>(run.exitCode);
}

namespace {

// The task as it is now in the store, for what a run changed.
void Reread(const taskstore::Store& store, std::string_view path, TaskDefinitionData* task) {
  taskstore::StoredTask stored;
  if (task && SUCCEEDED(taskstore::ReadTask(store, path, &stored))) *task = std::move(stored.definition);
}

// What the computer's Task Scheduler answers when it is stopped or runs tasks itself; nothing
// when it is the emulated one, which leaves the record to the caller.
std::optional<HRESULT> AskScheduler(const taskstore::Store& store, DWORD request, std::string_view path,
                                    TaskDefinitionData* task) {
  switch (taskstore::ScheduleRunner(store)) {
    case taskstore::Runner::Stopped: return SCHED_E_SERVICE_NOT_RUNNING;
    case taskstore::Runner::Service: {
      const HRESULT hr = taskwire::Ask(store, request, path);
      if (SUCCEEDED(hr)) Reread(store, path, task);
      return hr;
    }
    case taskstore::Runner::Recorded: break;
  }
  return std::nullopt;
}

}  // namespace

HRESULT RunTask(const taskstore::Store& store, std::string_view path, TaskDefinitionData* task) {
  if (auto answer = AskScheduler(store, taskwire::kRunTask, path, task)) return *answer;
  taskstore::StoredTask stored;
  if (HRESULT hr = taskstore::ReadTask(store, path, &stored); FAILED(hr)) return hr;
  if (HRESULT hr = RecordRun(stored.definition); FAILED(hr)) return hr;
  if (HRESULT hr = taskstore::WriteTask(store, stored.path, stored.definition, taskstore::WriteMode::UpdateOnly);
      FAILED(hr))
    return hr;
  if (store.local) RecordStart(stored.definition);
  if (task) *task = std::move(stored.definition);
  return S_OK;
}

HRESULT EndTask(const taskstore::Store& store, std::string_view path, TaskDefinitionData* task) {
  if (auto answer = AskScheduler(store, taskwire::kEndTask, path, task)) return *answer;
  taskstore::StoredTask stored;
  if (HRESULT hr = taskstore::ReadTask(store, path, &stored); FAILED(hr)) return hr;
  if (!RecordTermination(stored.definition)) return SCHED_E_TASK_NOT_RUNNING;
  if (HRESULT hr = taskstore::WriteTask(store, stored.path, stored.definition, taskstore::WriteMode::UpdateOnly);
      FAILED(hr))
    return hr;
  if (task) *task = std::move(stored.definition);
  return S_OK;
}

}  // namespace win::taskruns
