#pragma once
// Task Scheduler 1.0 (mstask.dll): CTaskScheduler and its work items, a view of the same task
// documents as 2.0's (TaskScheduler.h), on XP as on Vista.
//
// CLSID_CTaskScheduler is one of the machine's own classes; its factory answers
// REGDB_E_CLASSNOTREG when the class's HKEY_CLASSES_ROOT\CLSID key is missing, as an
// unregistered server would. The scheduler sees the tasks of the root task folder, named
// "<name>.job" by Enum (Activate, Delete and NewWorkItem take either form). Every call that
// reaches the store answers SCHED_E_SERVICE_NOT_RUNNING while the "Schedule" service is stopped.
// A work item is a working copy: its setters change only the copy (IsDirty), IPersistFile::Save
// writes it, Load reads it again. Run and Terminate are recorded (Run also in the machine's
// record of outside calls); nothing runs. Strings are UTF-8 (the interfaces keep Windows' slots,
// with C++ strings for the task allocator's blocks).
#include <string>
#include <string_view>
#include <vector>

#include "Platform/com/Com.h"
#include "Platform/core/Time.h"
#include "Platform/taskscheduler/TaskDefinition.h"

namespace win {

extern const CLSID CLSID_CTaskScheduler;  // {148BD52A-A2AB-11CE-B11F-00AA00530503}
extern const CLSID CLSID_CTask;           // {148BD520-A2AB-11CE-B11F-00AA00530503}
extern const IID IID_ITaskScheduler;      // {148BD527-A2AB-11CE-B11F-00AA00530503}
extern const IID IID_IEnumWorkItems;      // {148BD528-A2AB-11CE-B11F-00AA00530503}
extern const IID IID_ITask;               // {148BD524-A2AB-11CE-B11F-00AA00530503}
extern const IID IID_IScheduledWorkItem;  // {A6B952F0-A4B1-11D0-997D-00AA006887EC}
extern const IID IID_ITaskTrigger;        // {148BD52B-A2AB-11CE-B11F-00AA00530503}
extern const IID IID_IPersist;            // {0000010C-0000-0000-C000-000000000046}
extern const IID IID_IPersistFile;        // {0000010B-0000-0000-C000-000000000046}

using BOOL = int;

enum TASK_TRIGGER_TYPE : DWORD {
  TASK_TIME_TRIGGER_ONCE = 0,
  TASK_TIME_TRIGGER_DAILY = 1,
  TASK_TIME_TRIGGER_WEEKLY = 2,
  TASK_TIME_TRIGGER_MONTHLYDATE = 3,
  TASK_TIME_TRIGGER_MONTHLYDOW = 4,
  TASK_EVENT_TRIGGER_ON_IDLE = 5,
  TASK_EVENT_TRIGGER_AT_SYSTEMSTART = 6,
  TASK_EVENT_TRIGGER_AT_LOGON = 7,
};

struct DAILY {
  WORD DaysInterval;
};
struct WEEKLY {
  WORD WeeksInterval;
  WORD rgfDaysOfTheWeek;
};
struct MONTHLYDATE {
  DWORD rgfDays;
  WORD rgfMonths;
};
struct MONTHLYDOW {
  WORD wWhichWeek;
  WORD rgfDaysOfTheWeek;
  WORD rgfMonths;
};
union TRIGGER_TYPE_UNION {
  DAILY Daily;
  WEEKLY Weekly;
  MONTHLYDATE MonthlyDate;
  MONTHLYDOW MonthlyDOW;
};

// The 48-byte record, in Windows' layout.
struct TASK_TRIGGER {
  WORD cbTriggerSize;
  WORD Reserved1;
  WORD wBeginYear;
  WORD wBeginMonth;
  WORD wBeginDay;
  WORD wEndYear;
  WORD wEndMonth;
  WORD wEndDay;
  WORD wStartHour;
  WORD wStartMinute;
  DWORD MinutesDuration;
  DWORD MinutesInterval;
  DWORD rgFlags;
  TASK_TRIGGER_TYPE TriggerType;
  TRIGGER_TYPE_UNION Type;
  WORD Reserved2;
  WORD wRandomMinutesInterval;
};
static_assert(sizeof(TASK_TRIGGER) == 48);

constexpr DWORD TASK_TRIGGER_FLAG_HAS_END_DATE = 0x1;
constexpr DWORD TASK_TRIGGER_FLAG_KILL_AT_DURATION_END = 0x2;
constexpr DWORD TASK_TRIGGER_FLAG_DISABLED = 0x4;

constexpr WORD TASK_FIRST_WEEK = 1, TASK_SECOND_WEEK = 2, TASK_THIRD_WEEK = 3, TASK_FOURTH_WEEK = 4, TASK_LAST_WEEK = 5;
constexpr WORD TASK_JANUARY = 0x1, TASK_DECEMBER = 0x800;

constexpr DWORD TASK_FLAG_INTERACTIVE = 0x1;
constexpr DWORD TASK_FLAG_DELETE_WHEN_DONE = 0x2;
constexpr DWORD TASK_FLAG_DISABLED = 0x4;
constexpr DWORD TASK_FLAG_START_ONLY_IF_IDLE = 0x10;
constexpr DWORD TASK_FLAG_KILL_ON_IDLE_END = 0x20;
constexpr DWORD TASK_FLAG_DONT_START_IF_ON_BATTERIES = 0x40;
constexpr DWORD TASK_FLAG_KILL_IF_GOING_ON_BATTERIES = 0x80;
constexpr DWORD TASK_FLAG_RUN_ONLY_IF_DOCKED = 0x100;
constexpr DWORD TASK_FLAG_HIDDEN = 0x200;
constexpr DWORD TASK_FLAG_RUN_IF_CONNECTED_TO_INTERNET = 0x400;
constexpr DWORD TASK_FLAG_RESTART_ON_IDLE_RESUME = 0x800;
constexpr DWORD TASK_FLAG_SYSTEM_REQUIRED = 0x1000;
constexpr DWORD TASK_FLAG_RUN_ONLY_IF_LOGGED_ON = 0x2000;

constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
constexpr DWORD REALTIME_PRIORITY_CLASS = 0x100;

constexpr DWORD INFINITE_RUN_TIME = 0xFFFFFFFF;

class ITaskTrigger : public IUnknown {
 public:
  virtual HRESULT SetTrigger(const TASK_TRIGGER* trigger) = 0;
  virtual HRESULT GetTrigger(TASK_TRIGGER* trigger) = 0;
  virtual HRESULT GetTriggerString(std::string* text) = 0;

 protected:
  ~ITaskTrigger() = default;
};

class IScheduledWorkItem : public IUnknown {
 public:
  virtual HRESULT CreateTrigger(WORD* newTrigger, ITaskTrigger** trigger) = 0;
  virtual HRESULT DeleteTrigger(WORD trigger) = 0;
  virtual HRESULT GetTriggerCount(WORD* count) = 0;
  virtual HRESULT GetTrigger(WORD trigger, ITaskTrigger** out) = 0;
  virtual HRESULT GetTriggerString(WORD trigger, std::string* text) = 0;
  virtual HRESULT GetRunTimes(const SYSTEMTIME* begin, const SYSTEMTIME* end, WORD* count,
                              std::vector<SYSTEMTIME>* times) = 0;
  virtual HRESULT GetNextRunTime(SYSTEMTIME* time) = 0;
  virtual HRESULT SetIdleWait(WORD idleMinutes, WORD deadlineMinutes) = 0;
  virtual HRESULT GetIdleWait(WORD* idleMinutes, WORD* deadlineMinutes) = 0;
  virtual HRESULT Run() = 0;
  virtual HRESULT Terminate() = 0;
  virtual HRESULT EditWorkItem(void* parent, DWORD reserved) = 0;
  virtual HRESULT GetMostRecentRunTime(SYSTEMTIME* time) = 0;
  virtual HRESULT GetStatus(HRESULT* status) = 0;
  virtual HRESULT GetExitCode(DWORD* exitCode) = 0;
  virtual HRESULT SetComment(std::string_view comment) = 0;
  virtual HRESULT GetComment(std::string* comment) = 0;
  virtual HRESULT SetCreator(std::string_view creator) = 0;
  virtual HRESULT GetCreator(std::string* creator) = 0;
  virtual HRESULT SetWorkItemData(WORD count, const BYTE* data) = 0;
  virtual HRESULT GetWorkItemData(WORD* count, std::vector<BYTE>* data) = 0;
  virtual HRESULT SetErrorRetryCount(WORD retries) = 0;
  virtual HRESULT GetErrorRetryCount(WORD* retries) = 0;
  virtual HRESULT SetErrorRetryInterval(WORD minutes) = 0;
  virtual HRESULT GetErrorRetryInterval(WORD* minutes) = 0;
  virtual HRESULT SetFlags(DWORD flags) = 0;
  virtual HRESULT GetFlags(DWORD* flags) = 0;
  // An empty account is LocalSystem (an administrator's only; no password); a null password
  // goes with it. No password is kept.
  virtual HRESULT SetAccountInformation(std::string_view account, const char* password) = 0;
  virtual HRESULT GetAccountInformation(std::string* account) = 0;

 protected:
  ~IScheduledWorkItem() = default;
};

class ITask : public IScheduledWorkItem {
 public:
  virtual HRESULT SetApplicationName(std::string_view name) = 0;
  virtual HRESULT GetApplicationName(std::string* name) = 0;
  virtual HRESULT SetParameters(std::string_view parameters) = 0;
  virtual HRESULT GetParameters(std::string* parameters) = 0;
  virtual HRESULT SetWorkingDirectory(std::string_view folder) = 0;
  virtual HRESULT GetWorkingDirectory(std::string* folder) = 0;
  virtual HRESULT SetPriority(DWORD priority) = 0;
  virtual HRESULT GetPriority(DWORD* priority) = 0;
  virtual HRESULT SetTaskFlags(DWORD flags) = 0;
  virtual HRESULT GetTaskFlags(DWORD* flags) = 0;
  virtual HRESULT SetMaxRunTime(DWORD milliseconds) = 0;
  virtual HRESULT GetMaxRunTime(DWORD* milliseconds) = 0;

 protected:
  ~ITask() = default;
};

class IEnumWorkItems : public IUnknown {
 public:
  // Up to `count` names ("<name>.job"): S_OK when all were given, S_FALSE when fewer.
  virtual HRESULT Next(ULONG count, std::vector<std::string>* names, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumWorkItems** copy) = 0;

 protected:
  ~IEnumWorkItems() = default;
};

class ITaskScheduler : public IUnknown {
 public:
  // Empty: this computer; "\\NAME": a computer of the network (HRESULT_FROM_WIN32(53) for
  // one the network does not have).
  virtual HRESULT SetTargetComputer(std::string_view computer) = 0;
  virtual HRESULT GetTargetComputer(std::string* computer) = 0;
  virtual HRESULT Enum(IEnumWorkItems** items) = 0;
  virtual HRESULT Activate(std::string_view name, REFIID riid, IUnknown** item) = 0;
  virtual HRESULT Delete(std::string_view name) = 0;
  virtual HRESULT NewWorkItem(std::string_view name, REFCLSID clsid, REFIID riid, IUnknown** item) = 0;
  virtual HRESULT AddWorkItem(std::string_view name, IScheduledWorkItem* item) = 0;
  virtual HRESULT IsOfType(std::string_view name, REFIID riid) = 0;

 protected:
  ~ITaskScheduler() = default;
};

class IPersist : public IUnknown {
 public:
  virtual HRESULT GetClassID(CLSID* clsid) = 0;

 protected:
  ~IPersist() = default;
};

class IPersistFile : public IPersist {
 public:
  virtual HRESULT IsDirty() = 0;
  // The task's own document: a null file name only.
  virtual HRESULT Load(const char* fileName, DWORD mode) = 0;
  virtual HRESULT Save(const char* fileName, BOOL remember) = 0;
  virtual HRESULT SaveCompleted(const char* fileName) = 0;
  virtual HRESULT GetCurFile(std::string* fileName) = 0;

 protected:
  ~IPersistFile() = default;
};

// The 1.0 record of a 2.0 trigger, and back (E_INVALIDARG for a record Windows refuses: a
// size other than 48, a date or time that does not exist, a type-specific value out of range;
// SCHED_E_TASK_NOT_V1_COMPAT for a 2.0 trigger 1.0 cannot show).
HRESULT TriggerToV1(const TaskTriggerData& trigger, TASK_TRIGGER* out);
HRESULT TriggerFromV1(const TASK_TRIGGER& trigger, TaskTriggerData* out);
// The trigger as Windows words it ("At 10:00 AM every Mon of every week, starting 1/1/2008").
std::string TriggerString(const TASK_TRIGGER& trigger);

}  // namespace win
