// Shared logic: the maintenance unit over the machine's files, registry, services and task store.
#include "Units/BRMUtils.h"

#include <cstring>
#include <mutex>

#include "Platform/com/Com.h"
#include "Platform/files/Files.h"
#include "Platform/process/Process.h"
#include "Platform/registry/Registry.h"
#include "Platform/services/Services.h"
#include "Platform/ui/MessageBox.h"
#include "Units/MsTaskUtils.h"

namespace BRMUtils {

using namespace win;

namespace {

constexpr std::uint64_t kTicksPerMinute = 60ULL * kFileTimeTicksPerSecond;
constexpr std::uint64_t kTicksPerDay = 24ULL * 60 * kTicksPerMinute;
constexpr std::uint64_t kGrace = 2ULL * 60 * kTicksPerMinute;  // 72,000,000,000

struct UnitState {
  int initCount = 0;
  bool folderKnown = false;
  std::string folder;
  std::string version;
  std::string key;
  SystemClock clock;
};

UnitState& State() {
  static UnitState state;
  return state;
}

std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}

void ComputeVersionAndKey(UnitState& s) {
  s.version.clear();
  s.key.clear();
  // Without a program folder the data file would be looked for in the current folder.
  if (s.folder.empty()) return;
  std::string version;
  GetPrivateProfileString("Settings", "Version", "", version, 4096, s.folder + "ZVProduct.dat");
  s.version = version;
  if (!s.version.empty()) s.key = "Software\\Zelvo\\" + s.version + "\\BriskoMaintenance";
}

// The task opened through the 1.0 scheduler, for the readers. Every failure gives none.
class MaintenanceTask {
 public:
  MaintenanceTask() {
    HRESULT hr = CoInitialize(nullptr);
    if (hr != S_OK && hr != S_FALSE) return;
    comInitialized_ = true;
    ComPtr<ITaskScheduler> scheduler;
    if (CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, scheduler.put()) != S_OK ||
        !scheduler)
      return;
    ComPtr<IUnknown> item;
    if (scheduler->Activate(kTaskName, IID_ITask, reinterpret_cast<IUnknown**>(item.put())) != S_OK || !item) return;
    item->QueryInterface(IID_ITask, task_.put());
  }
  ~MaintenanceTask() {
    task_ = {};
    if (comInitialized_) CoUninitialize();
  }
  MaintenanceTask(const MaintenanceTask&) = delete;
  MaintenanceTask& operator=(const MaintenanceTask&) = delete;

  ITask* get() const { return task_.get(); }

  // The record of trigger `index`; only S_OK counts as read.
  bool ReadTrigger(WORD index, TASK_TRIGGER& record) const {
    if (!task_) return false;
    ComPtr<ITaskTrigger> trigger;
    if (task_->GetTrigger(index, reinterpret_cast<ITaskTrigger**>(trigger.put())) != S_OK || !trigger) return false;
    std::memset(&record, 0, sizeof record);
    record.cbTriggerSize = sizeof(TASK_TRIGGER);
    return trigger->GetTrigger(&record) == S_OK;
  }

  WORD TriggerCount() const {
    WORD count = 0;
    if (!task_ || task_->GetTriggerCount(&count) != S_OK) return 0;
    return count;
  }

 private:
  bool comInitialized_ = false;
  ComPtr<ITask> task_;
};

bool HasDefaultShape(const TASK_TRIGGER& t) {
  return t.TriggerType == TASK_TIME_TRIGGER_WEEKLY && t.Type.Weekly.WeeksInterval == 1 &&
         MsTaskUtils::CountBits(t.Type.Weekly.rgfDaysOfTheWeek) == 1 && t.MinutesDuration == 0 &&
         t.MinutesInterval == 0;
}

HRESULT AddTrigger(ITask* task, const TASK_TRIGGER& record) {
  WORD index = 0;
  ComPtr<ITaskTrigger> trigger;
  HRESULT hr = task->CreateTrigger(&index, reinterpret_cast<ITaskTrigger**>(trigger.put()));
  if (FAILED(hr)) return hr;
  return trigger->SetTrigger(&record);
}

FILETIME SystemNow() {
  std::lock_guard lock(StateLock());
  return State().clock ? State().clock() : GetSystemTimeAsFileTime();
}

}  // namespace

// ---- Program folder and product version ----------------------------------------------------

std::string ExeFolderOf(std::string_view programPath) {
  if (programPath.size() > 259) return {};
  std::size_t slash = programPath.find_last_of('\\');
  if (slash == std::string_view::npos || slash < 2) return {};
  return std::string(programPath.substr(0, slash + 1));
}

std::string GetExeFolder() {
  std::lock_guard lock(StateLock());
  UnitState& s = State();
  if (!s.folderKnown) {
    std::string path;
    s.folder = GetModuleFileName(nullptr, path) ? ExeFolderOf(path) : std::string();
    s.folderKnown = true;
  }
  return s.folder;
}

void InitializeFor(std::string_view programPath) {
  std::lock_guard lock(StateLock());
  UnitState& s = State();
  s.folder = ExeFolderOf(programPath);
  s.folderKnown = true;
  ComputeVersionAndKey(s);
}

void Initialization() {
  {
    std::lock_guard lock(StateLock());
    if (State().initCount++ > 0) return;
  }
  GetExeFolder();
  std::lock_guard lock(StateLock());
  ComputeVersionAndKey(State());
}

void Finalization() {
  std::lock_guard lock(StateLock());
  UnitState& s = State();
  if (s.initCount == 0 || --s.initCount > 0) return;
  s.folder.clear();
  s.folderKnown = false;
  s.version.clear();
  s.key.clear();
}

std::string ProductVersion() {
  std::lock_guard lock(StateLock());
  return State().version;
}

std::string MaintenanceKey() {
  std::lock_guard lock(StateLock());
  return State().key;
}

bool ReadLastQuickCheckRun(FILETIME& lastRun) {
  const std::string key = MaintenanceKey();
  if (key.empty()) return false;
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return false;
  // Read into the record's own bytes: a shorter value leaves the rest of it as it was.
  BYTE bytes[8];
  std::memcpy(bytes, &lastRun, sizeof bytes);
  DWORD size = sizeof bytes;
  bool ok = RegQueryValueEx(h, "LastQuickCheckRun", nullptr, bytes, &size) == ERROR_SUCCESS;
  RegCloseKey(h);
  if (ok) std::memcpy(&lastRun, bytes, sizeof bytes);
  return ok;
}

bool IsTaskCustomizeIntended() {
  const std::string key = MaintenanceKey();
  if (key.empty()) return false;
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return false;
  BYTE bytes[4] = {};
  DWORD size = sizeof bytes;
  bool ok = RegQueryValueEx(h, "TaskCustomizeIntended", nullptr, bytes, &size) == ERROR_SUCCESS;
  RegCloseKey(h);
  DWORD value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return ok && value != 0;
}

void SetTaskCustomizeIntended() {
  const std::string key = MaintenanceKey();
  if (key.empty()) return;
  HKEY h = nullptr;
  if (RegCreateKeyEx(HKEY_CURRENT_USER, key, REG_OPTION_NON_VOLATILE, KEY_WRITE, &h) != ERROR_SUCCESS) return;
  const DWORD one = 1;
  RegSetValueEx(h, "TaskCustomizeIntended", REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(h);
}

// ---- The maintenance task --------------------------------------------------------------------

bool IsTaskCustomized() {
  MaintenanceTask task;
  TASK_TRIGGER t0;
  if (!task.ReadTrigger(0, t0)) return false;
  return !HasDefaultShape(t0);
}

bool ReadWeeklyTrigger(WeeklyTrigger& trigger) {
  MaintenanceTask task;
  TASK_TRIGGER t;
  if (!task.ReadTrigger(0, t) || !HasDefaultShape(t)) return false;
  const int weekday = MsTaskUtils::WeekdayIndexOfMask(t.Type.Weekly.rgfDaysOfTheWeek);
  if (weekday < 0) return false;
  const WORD count = task.TriggerCount();
  TASK_TRIGGER extra;
  if (count > 1 && (!task.ReadTrigger(1, extra) || extra.TriggerType != TASK_TIME_TRIGGER_DAILY)) return false;
  if (count > 2 && (!task.ReadTrigger(2, extra) || extra.TriggerType != TASK_EVENT_TRIGGER_AT_LOGON)) return false;
  trigger = WeeklyTrigger{weekday, t.wStartHour, t.wStartMinute};
  return true;
}

DWORD StartScheduleService() {
  SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_CONNECT);
  if (!manager) return GetLastError();
  DWORD result = 0;
  SC_HANDLE service = OpenService(manager, "Schedule", SERVICE_QUERY_STATUS | SERVICE_START);
  if (!service) {
    result = GetLastError();
  } else {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status))
      result = GetLastError();
    else if (status.dwCurrentState != SERVICE_RUNNING && !StartService(service))
      result = GetLastError();
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return result;
}

TASK_TRIGGER DefaultTriggerRecord(int index, WORD dayMask) {
  TASK_TRIGGER t;
  std::memset(&t, 0, sizeof t);
  t.cbTriggerSize = sizeof(TASK_TRIGGER);
  t.wBeginYear = 2008;
  t.wBeginMonth = 1;
  t.wBeginDay = 1;
  switch (index) {
    case 0:
      t.wStartHour = 17;
      t.wStartMinute = 15;
      t.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
      t.Type.Weekly.WeeksInterval = 1;
      t.Type.Weekly.rgfDaysOfTheWeek = dayMask;
      break;
    case 1:
      t.MinutesDuration = 1440;
      t.MinutesInterval = 60;
      t.TriggerType = TASK_TIME_TRIGGER_DAILY;
      t.Type.Daily.DaysInterval = 1;
      break;
    default:
      t.TriggerType = TASK_EVENT_TRIGGER_AT_LOGON;
      break;
  }
  return t;
}

HRESULT AddWeeklyTrigger(ITask* task, WORD dayMask) { return AddTrigger(task, DefaultTriggerRecord(0, dayMask)); }
HRESULT AddDailyRepeatTrigger(ITask* task) { return AddTrigger(task, DefaultTriggerRecord(1)); }
HRESULT AddLogonTrigger(ITask* task) { return AddTrigger(task, DefaultTriggerRecord(2)); }

// ---- The starter's schedule -------------------------------------------------------------------

void SetSystemClock(SystemClock clock) {
  std::lock_guard lock(StateLock());
  State().clock = std::move(clock);
}

FILETIME LocalNow() {
  SYSTEMTIME utc, local;
  FILETIME result;
  if (!FileTimeToSystemTime(SystemNow(), utc) || !SystemTimeToTzSpecificLocalTime(utc, local) ||
      !SystemTimeToFileTime(local, result))
    return SystemNow();
  return result;
}

bool GetLastScheduledTime(FILETIME& scheduled) {
  WeeklyTrigger trigger;
  if (!ReadWeeklyTrigger(trigger)) trigger = WeeklyTrigger{};
  const FILETIME now = LocalNow();
  SYSTEMTIME today;
  FileTimeToSystemTime(now, today);
  SYSTEMTIME at = today;
  at.wHour = static_cast<WORD>(trigger.hour);
  at.wMinute = static_cast<WORD>(trigger.minute);
  at.wSecond = 0;
  at.wMilliseconds = 0;
  FILETIME candidateTime;
  // A stored trigger with an hour or minute out of range keeps today's midnight as its base.
  if (!SystemTimeToFileTime(at, candidateTime)) {
    at.wHour = at.wMinute = 0;
    SystemTimeToFileTime(at, candidateTime);
  }
  std::uint64_t candidate = FileTimeToUInt64(candidateTime);
  int d = static_cast<int>(today.wDayOfWeek) - trigger.weekday;
  if (d != 0) {
    if (d < 0) d += 7;
    candidate -= static_cast<std::uint64_t>(d) * kTicksPerDay;
  } else if (candidate > FileTimeToUInt64(now)) {
    candidate -= 7 * kTicksPerDay;
  }
  scheduled = UInt64ToFileTime(candidate);
  return true;
}

bool IsRunMissed(const FILETIME& lastRun, const FILETIME& scheduled) {
  const std::uint64_t last = FileTimeToUInt64(lastRun);
  if (FileTimeToUInt64(LocalNow()) < last) return true;
  // A last run so late that adding the grace overflows lies after any scheduled time.
  if (last > UINT64_MAX - kGrace) return false;
  return last + kGrace < FileTimeToUInt64(scheduled);
}

namespace {

// Whether a box would reach somebody: the machine answers one that nobody sees with its default
// button, which here would restore the default schedule unasked.
bool SomebodyCanAnswer() {
  win::USEROBJECTFLAGS flags;
  return win::GetUserObjectInformation(win::GetProcessWindowStation(), win::UOI_FLAGS, &flags) &&
         (flags.dwFlags & win::WSF_VISIBLE);
}

}  // namespace

bool AskRestoreDefaultSchedule() {
  if (IsTaskCustomizeIntended()) return true;
  if (!SomebodyCanAnswer()) return true;
  const int answer = MessageBox(nullptr,
                                "You have changed the scheduling for automatic Brisko Maintenance. Would you like to "
                                "restore the default settings?",
                                kTaskName, MB_YESNO | MB_ICONINFORMATION);
  if (answer == IDYES) {
    StartMaintenanceProgram("/createtask", SW_HIDE);
    return false;
  }
  SetTaskCustomizeIntended();
  return true;
}

bool StartMaintenanceProgram(const std::string& arguments, int showCommand) {
  const std::string folder = GetExeFolder();
  if (folder.empty()) return false;
  return ShellExecute("open", folder + kMaintenanceProgram, arguments, "", showCommand) > 32;
}

}  // namespace BRMUtils
