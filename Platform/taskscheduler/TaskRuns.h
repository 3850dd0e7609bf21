#pragma once
// Runs of a task, as both views record them (internal to the area). Nothing is started: a run
// is a row in the machine's record of outside calls (the task's program and arguments) and the
// task's run record (its time, and that it runs until it is terminated).
#include "Platform/taskscheduler/TaskDefinition.h"

namespace win::taskruns {

// Marks `task` as started now. SCHED_E_TASK_NOT_READY for a task without an action.
HRESULT RecordRun(TaskDefinitionData& task);
// Adds the run's row to the record of outside calls (this computer's runs only).
void RecordStart(const TaskDefinitionData& task);
// Marks a running task as ended; false when it was not running.
bool RecordTermination(TaskDefinitionData& task);

// The 1.0 status of a task: running, disabled, without valid triggers, not yet run, or ready.
HRESULT TaskStatus(const TaskDefinitionData& task);

}  // namespace win::taskruns
