#pragma once
// A scheduled task as Task Scheduler 2.0 describes it, and its XML document.
//
// Every task of the machine is one such document (C:\Windows\System32\Tasks\<folder>\<name>);
// the 2.0 view (TaskScheduler.h) and the 1.0 view (MsTask.h) read and write the same documents.
// ParseTaskXml accepts any bytes: a document is at most kMaxTaskDocumentBytes, has no DTD, and
// holds at most 48 triggers and 32 actions; anything else is refused with a SCHED_E_* code and
// a reason, never a crash. FormatTaskXml writes what Windows writes (UTF-16LE with a BOM), the
// same bytes for the same definition, so an unchanged task is rewritten byte for byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/com/Com.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinTypes.h"

namespace win {

// Task Scheduler's status and error codes (1.0 and 2.0 share them).
constexpr HRESULT SCHED_S_TASK_READY = 0x00041300;
constexpr HRESULT SCHED_S_TASK_RUNNING = 0x00041301;
constexpr HRESULT SCHED_S_TASK_DISABLED = 0x00041302;
constexpr HRESULT SCHED_S_TASK_HAS_NOT_RUN = 0x00041303;
constexpr HRESULT SCHED_S_TASK_NO_MORE_RUNS = 0x00041304;
constexpr HRESULT SCHED_S_TASK_NOT_SCHEDULED = 0x00041305;
constexpr HRESULT SCHED_S_TASK_TERMINATED = 0x00041306;
constexpr HRESULT SCHED_S_TASK_NO_VALID_TRIGGERS = 0x00041307;
constexpr HRESULT SCHED_S_EVENT_TRIGGER = 0x00041308;
constexpr HRESULT SCHED_E_TRIGGER_NOT_FOUND = static_cast<HRESULT>(0x80041309);
constexpr HRESULT SCHED_E_TASK_NOT_READY = static_cast<HRESULT>(0x8004130A);
constexpr HRESULT SCHED_E_TASK_NOT_RUNNING = static_cast<HRESULT>(0x8004130B);
constexpr HRESULT SCHED_E_SERVICE_NOT_INSTALLED = static_cast<HRESULT>(0x8004130C);
constexpr HRESULT SCHED_E_CANNOT_OPEN_TASK = static_cast<HRESULT>(0x8004130D);
constexpr HRESULT SCHED_E_INVALID_TASK = static_cast<HRESULT>(0x8004130E);
constexpr HRESULT SCHED_E_ACCOUNT_INFORMATION_NOT_SET = static_cast<HRESULT>(0x8004130F);
constexpr HRESULT SCHED_E_ACCOUNT_NAME_NOT_FOUND = static_cast<HRESULT>(0x80041310);
constexpr HRESULT SCHED_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x80041315);
constexpr HRESULT SCHED_E_UNEXPECTEDNODE = static_cast<HRESULT>(0x80041316);
constexpr HRESULT SCHED_E_NAMESPACE = static_cast<HRESULT>(0x80041317);
constexpr HRESULT SCHED_E_INVALIDVALUE = static_cast<HRESULT>(0x80041318);
constexpr HRESULT SCHED_E_MISSINGNODE = static_cast<HRESULT>(0x80041319);
constexpr HRESULT SCHED_E_MALFORMEDXML = static_cast<HRESULT>(0x8004131A);
constexpr HRESULT SCHED_E_TOO_MANY_NODES = static_cast<HRESULT>(0x8004131D);
constexpr HRESULT SCHED_E_TASK_NOT_V1_COMPAT = static_cast<HRESULT>(0x80041327);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);

constexpr std::size_t kMaxTaskDocumentBytes = 1 << 20;
constexpr std::size_t kMaxTaskTriggers = 48;
constexpr std::size_t kMaxTaskActions = 32;

// ITrigger's types.
enum TASK_TRIGGER_TYPE2 : int {
  TASK_TRIGGER_EVENT = 0,
  TASK_TRIGGER_TIME = 1,
  TASK_TRIGGER_DAILY = 2,
  TASK_TRIGGER_WEEKLY = 3,
  TASK_TRIGGER_MONTHLY = 4,
  TASK_TRIGGER_MONTHLYDOW = 5,
  TASK_TRIGGER_IDLE = 6,
  TASK_TRIGGER_REGISTRATION = 7,
  TASK_TRIGGER_BOOT = 8,
  TASK_TRIGGER_LOGON = 9,
};

// Day, month and week bits, as both versions number them.
constexpr WORD TASK_SUNDAY = 0x1, TASK_MONDAY = 0x2, TASK_TUESDAY = 0x4, TASK_WEDNESDAY = 0x8,
               TASK_THURSDAY = 0x10, TASK_FRIDAY = 0x20, TASK_SATURDAY = 0x40;

// One trigger. Times are local, "YYYY-MM-DDTHH:MM:SS" (empty: none); durations are XML
// durations ("PT10M", "P1D"; empty: none).
struct TaskTriggerData {
  TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_TIME;
  std::string id;
  std::string startBoundary;
  std::string endBoundary;
  bool enabled = true;
  std::string repetitionInterval;
  std::string repetitionDuration;
  bool stopAtDurationEnd = false;
  std::string randomDelay;
  std::string executionTimeLimit;
  std::string delay;        // boot and logon triggers
  std::string userId;       // logon trigger
  std::string subscription; // event trigger
  WORD daysInterval = 1;    // daily
  WORD weeksInterval = 1;   // weekly
  WORD daysOfWeek = 0;      // weekly, monthly day-of-week
  WORD monthsOfYear = 0;    // monthly, monthly day-of-week
  DWORD daysOfMonth = 0;    // monthly: bit n-1 is day n
  bool runOnLastDayOfMonth = false;
  WORD weeksOfMonth = 0;    // monthly day-of-week: 1 first ... 8 fourth
  bool runOnLastWeekOfMonth = false;
  friend bool operator==(const TaskTriggerData&, const TaskTriggerData&) = default;
};

struct TaskExecActionData {
  std::string path;
  std::string arguments;
  std::string workingDirectory;
  friend bool operator==(const TaskExecActionData&, const TaskExecActionData&) = default;
};

struct TaskRegistrationInfoData {
  std::string date;
  std::string author;
  std::string description;
  std::string uri;
  std::string version;
  std::string source;
  std::string documentation;
  friend bool operator==(const TaskRegistrationInfoData&, const TaskRegistrationInfoData&) = default;
};

// Principal logon types, as the XML names them.
inline constexpr std::string_view kLogonInteractiveToken = "InteractiveToken";
inline constexpr std::string_view kLogonPassword = "Password";
inline constexpr std::string_view kLogonS4U = "S4U";
inline constexpr std::string_view kLogonServiceAccount = "ServiceAccount";

struct TaskPrincipalData {
  std::string id = "Author";
  std::string userId;      // empty: not set
  std::string logonType;   // empty: not set
  std::string runLevel;    // "LeastPrivilege", "HighestAvailable" or empty
  friend bool operator==(const TaskPrincipalData&, const TaskPrincipalData&) = default;
};

// Settings at Windows' 2.0 defaults.
struct TaskSettingsData {
  std::string multipleInstancesPolicy = "IgnoreNew";
  bool disallowStartIfOnBatteries = true;
  bool stopIfGoingOnBatteries = true;
  bool allowHardTerminate = true;
  bool startWhenAvailable = false;
  bool runOnlyIfNetworkAvailable = false;
  std::string idleDuration = "PT10M";
  std::string idleWaitTimeout = "PT1H";
  bool stopOnIdleEnd = true;
  bool restartOnIdle = false;
  bool allowStartOnDemand = true;
  bool enabled = true;
  bool hidden = false;
  bool runOnlyIfIdle = false;
  bool wakeToRun = false;
  std::string executionTimeLimit = "PT72H";
  std::string deleteExpiredTaskAfter;
  int priority = 7;
  friend bool operator==(const TaskSettingsData&, const TaskSettingsData&) = default;
};

// What the machine keeps of a task besides its definition (Windows keeps it in the service's
// own records): the last run, as the Task Scheduler service records it, and 1.0's flags that 2.0
// has no setting for (interactive, run only if docked).
struct TaskRunRecordData {
  std::string lastRunTime;  // local; empty before a first run
  DWORD exitCode = 0;       // the program's, when it ran
  bool running = false;
  DWORD v1Flags = 0;
  HRESULT startError = 0;   // what kept the last run from starting (0: it started)
  friend bool operator==(const TaskRunRecordData&, const TaskRunRecordData&) = default;
};

struct TaskDefinitionData {
  TaskRegistrationInfoData registrationInfo;
  std::vector<TaskTriggerData> triggers;
  TaskPrincipalData principal;
  TaskSettingsData settings;
  std::vector<TaskExecActionData> actions;
  std::string data;  // the Data element (1.0's work-item data, base64)
  TaskRunRecordData runRecord;
  friend bool operator==(const TaskDefinitionData&, const TaskDefinitionData&) = default;
};

// Reads a task document (UTF-16 with a BOM or UTF-8). S_OK, or SCHED_E_MALFORMEDXML (not a
// well-formed document, too large, a DTD), SCHED_E_NAMESPACE, SCHED_E_UNEXPECTEDNODE,
// SCHED_E_INVALIDVALUE, SCHED_E_MISSINGNODE (no Actions) or SCHED_E_TOO_MANY_NODES, with
// `reason` saying what was wrong.
HRESULT ParseTaskXml(std::string_view bytes, TaskDefinitionData* out, std::string* reason = nullptr);

// The document's text (UTF-8, declaring UTF-16) and its bytes as stored (UTF-16LE with a BOM).
std::string TaskXmlText(const TaskDefinitionData& task);
std::string TaskXmlBytes(const TaskDefinitionData& task);

// XML durations: "PnYnMnDTnHnMnS" (years and months are refused). Seconds, or nullopt.
std::optional<std::uint64_t> ParseTaskDuration(std::string_view text);
// "PT<n>M" for minutes (empty for 0 when `emptyForZero`).
std::string MinutesDuration(std::uint64_t minutes, bool emptyForZero = true);

// "YYYY-MM-DDTHH:MM:SS" (an optional fraction and zone are tolerated and dropped) into a
// SYSTEMTIME (wDayOfWeek filled); false when not a valid date and time.
bool ParseTaskTime(std::string_view text, SYSTEMTIME* out);
std::string FormatTaskTime(const SYSTEMTIME& time);

// The next time (local) any enabled time trigger of an enabled task starts at or after `now`
// (local). nullopt when none does within four years.
std::optional<SYSTEMTIME> NextTaskRunTime(const TaskDefinitionData& task, const SYSTEMTIME& now);

}  // namespace win
