#pragma once
// Runs of a task, as both views see them (internal to the area). Where the "Schedule" service
// is the machine's own program, it starts a run and records it (TaskStore.h, WriteRunRecord),
// and the views ask it to (TaskServiceWire.h). Where it is the emulated one, nothing is started: a
// run is a row in the machine's record of outside calls (the task's program and arguments) and the
// task's run record (its time, and that it runs until it is terminated), as recorded below.
#include <string_view>

#include "Platform/taskscheduler/TaskDefinition.h"
#include "Platform/taskscheduler/TaskStore.h"

namespace win::taskruns {

// Marks `task` as started now. SCHED_E_TASK_NOT_READY for a task without an action.
HRESULT RecordRun(TaskDefinitionData& task);
// Adds the run's row to the record of outside calls (this computer's runs only).
void RecordStart(const TaskDefinitionData& task);
// Marks a running task as ended; false when it was not running.
bool RecordTermination(TaskDefinitionData& task);

// The 1.0 status of a task: running, disabled, without valid triggers, not yet run, or ready.
HRESULT TaskStatus(const TaskDefinitionData& task);
// The 2.0 last result: SCHED_S_TASK_HAS_NOT_RUN before a first run, SCHED_S_TASK_RUNNING while it
// runs, what kept the last run from starting, else the program's exit code.
HRESULT LastTaskResult(const TaskDefinitionData& task);

// Runs or ends the task at `path` of `store` as the computer's Task Scheduler does (see above):
// SCHED_E_SERVICE_NOT_RUNNING while it is stopped, else S_OK, SCHED_E_TASK_NOT_RUNNING for an end
// of a task that does not run, or what refused it (E_ACCESSDENIED for another account's task, a
// store error). `*task` gets the task as it is afterwards (its run record among the rest).
HRESULT RunTask(const taskstore::Store& store, std::string_view path, TaskDefinitionData* task);
HRESULT EndTask(const taskstore::Store& store, std::string_view path, TaskDefinitionData* task);

}  // namespace win::taskruns
