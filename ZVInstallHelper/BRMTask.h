#pragma once
// The install helper's writer of the weekly maintenance task: one Task Scheduler 1.0 object for
// the process (made on first use, released by Finalization), the task being built, and the
// creation and deletion of "Brisko Maintenance" with the scheduler's messages.
//
// Messages appear only when the caller does not ask for silence, except that a scheduler that
// cannot be made for another reason than a missing class is always reported, and the question
// to enable a stopped "Schedule" service is asked again by the repeated creation.
#include <string>

#include "Platform/com/Com.h"
#include "Platform/core/WinTypes.h"
#include "Platform/taskscheduler/MsTask.h"

namespace BRMTask {

// 0 when the scheduler object exists or was made; REGDB_E_CLASSNOTREG without a message when the
// class is not registered; else the failing HRESULT.
win::HRESULT GetScheduler(bool silent);
win::ComPtr<win::ITask> FindTask(const std::string& name);
// Saves the task being built: its IPersistFile::Save, or -1 without that interface.
win::HRESULT SaveTask(bool silent);
// The text of a Task Scheduler status or error code; empty for any other code.
std::string SchedulerErrorText(win::HRESULT code);

// Creates the task with the weekly trigger on `dayMask` (and, with `withExtraTriggers`, the
// hourly and logon triggers) for the calling account. Without `replace` an existing task is kept
// (S_FALSE). A task is saved only with a known account, never for the account "\" (the error is
// then HRESULT_FROM_WIN32(ERROR_NONE_MAPPED)). When the save finds "Schedule" stopped, the user
// may enable it: the creation then runs once more with the same application; a second stopped
// service is reported as a failed save. The result is 0 when the task was saved.
win::HRESULT CreateMaintenanceTask(const std::string& name, const std::string& comment, const std::string& application,
                                   const std::string& parameters, win::WORD dayMask, bool silent, bool replace,
                                   bool withExtraTriggers);
win::HRESULT CreateDefaultTask(const std::string& name, const std::string& comment, const std::string& application,
                               const std::string& parameters, bool silent, bool replace);

// 0 when deleted, 123 when the task is not found, else the failing step's code.
int DeleteMaintenanceTask(const std::string& name);

// Gives an older installed version (7, then 6, then 5; the user's InstallPath before the
// machine's) its maintenance task back, silently. A folder qualifies when it holds Brisko.exe, is
// not this program's own folder (whose programs are being removed), and neither the folder nor
// the program it names may be written by anyone but SYSTEM, Administrators or the calling
// account, for whom the task runs.
void RecreateOlderVersionTask();
// Whether `path` (a folder or a file) may be written only by SYSTEM, Administrators or the
// calling account.
bool WritableOnlyByTrusted(const std::string& path);

void Finalization();

}  // namespace BRMTask
