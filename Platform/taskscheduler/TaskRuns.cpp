// Shared logic: the record of a task's runs.
#include "Platform/taskscheduler/TaskRuns.h"

#include "Platform/registry/OutsideCalls.h"

namespace win::taskruns {

HRESULT RecordRun(TaskDefinitionData& task) {
  if (task.actions.empty() || task.actions.front().path.empty()) return SCHED_E_TASK_NOT_READY;
  SYSTEMTIME now;
  GetLocalTime(now);
  task.runRecord.lastRunTime = FormatTaskTime(now);
  task.runRecord.running = true;
  task.runRecord.exitCode = 0;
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

}  // namespace win::taskruns
