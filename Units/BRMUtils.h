#pragma once
// The maintenance unit both maintenance programs carry: the program folder, the product version
// from ZVProduct.dat beside the program and the per-user maintenance key it gives; the weekly
// maintenance task "Brisko Maintenance" (its readers, the service it needs and its triggers);
// and the starter's schedule arithmetic.
//
// Unit state is one per process. Initialization and Finalization are counted: only the first
// initialization and the last finalization act. InitializeFor recomputes the state from a
// program path, so a test gives the unit a program folder of its own.
//
// Times are local FILETIMEs. "Now" is the system time (the machine's clock, or the one a test
// sets) converted to local time with the offset the zone has at that instant.
#include <functional>
#include <string>
#include <string_view>

#include "Platform/core/Time.h"
#include "Platform/core/WinTypes.h"
#include "Platform/taskscheduler/MsTask.h"

namespace BRMUtils {

inline constexpr const char* kTaskName = "Brisko Maintenance";
inline constexpr const char* kTaskComment = "Zelvo Brisko Maintenance";
inline constexpr const char* kTaskParameters = "/schedulestart";
inline constexpr win::WORD kFridayMask = 32;
inline constexpr const char* kMaintenanceProgram = "Brisko.exe";
inline constexpr const char* kStarterProgram = "BriskoStarter.exe";

// ---- Program folder and product version ----------------------------------------------------
void Initialization();
void Finalization();
void InitializeFor(std::string_view programPath);

// The folder of a program path with its trailing backslash: the path up to the last backslash
// at the third character or later ("C:\" for a program in a drive's root); empty for a path of
// more than 259 characters or without such a backslash.
std::string ExeFolderOf(std::string_view programPath);
// The running program's folder, computed on first use and kept, also when empty.
std::string GetExeFolder();
std::string ProductVersion();
// "Software\Zelvo\<version>\BriskoMaintenance" under HKEY_CURRENT_USER; empty without a version.
std::string MaintenanceKey();

// LastQuickCheckRun: up to 8 bytes into `lastRun` (a shorter value fills only its low bytes).
bool ReadLastQuickCheckRun(win::FILETIME& lastRun);
bool IsTaskCustomizeIntended();
void SetTaskCustomizeIntended();

// ---- The maintenance task --------------------------------------------------------------------
struct WeeklyTrigger {
  int weekday = 5;  // 0 Sunday ... 6 Saturday
  int hour = 17;
  int minute = 15;
};

// True only when the task exists, its trigger 0 reads, and that trigger is not weekly every
// week on one day without repetition. Every failure reads as not customized.
bool IsTaskCustomized();
// The task's weekly trigger; false when the task or its triggers cannot be read or do not have
// the default shape (trigger 1 daily and trigger 2 at logon, where present).
bool ReadWeeklyTrigger(WeeklyTrigger& trigger);

// 0 when "Schedule" runs or was started, else the Windows error.
win::DWORD StartScheduleService();
// The default task's trigger records (0 weekly on `dayMask` at 17:15, 1 daily every 60
// minutes, 2 at logon), each created as the task's next trigger. The result is the creation's
// HRESULT when it fails, else the setting's.
win::TASK_TRIGGER DefaultTriggerRecord(int index, win::WORD dayMask = kFridayMask);
win::HRESULT AddWeeklyTrigger(win::ITask* task, win::WORD dayMask);
win::HRESULT AddDailyRepeatTrigger(win::ITask* task);
win::HRESULT AddLogonTrigger(win::ITask* task);

// ---- The starter's schedule -------------------------------------------------------------------
// The system time as a UTC FILETIME; an empty function restores the machine's clock.
using SystemClock = std::function<win::FILETIME()>;
void SetSystemClock(SystemClock clock);
win::FILETIME LocalNow();

// The most recent weekly start time not later than now (the task's trigger, else Friday 17:15).
// Always true.
bool GetLastScheduledTime(win::FILETIME& scheduled);
// True when now lies before the last run (clock set back), or the last run lies more than two
// hours before the scheduled time.
bool IsRunMissed(const win::FILETIME& lastRun, const win::FILETIME& scheduled);
// Asks once whether to restore the default schedule. Yes starts the maintenance program with
// "/createtask" and returns false; No remembers the choice and returns true, as does a choice
// remembered before. When nobody would see the question (the window station is not visible),
// the changed schedule stays and true is returned without asking or remembering anything, so
// the question comes at the next start that can show it.
bool AskRestoreDefaultSchedule();

// Starts the maintenance program beside this one through the shell's "open" verb. With no
// program folder nothing is started (a bare name would be looked for elsewhere): false.
bool StartMaintenanceProgram(const std::string& arguments, int showCommand);

}  // namespace BRMUtils
