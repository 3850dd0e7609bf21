// Shared logic: the Task Scheduler 1.0 classes, a view of the task store's documents.
#include "Platform/taskscheduler/MsTask.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Registration.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/Accounts.h"
#include "Platform/taskscheduler/TaskRuns.h"
#include "Platform/taskscheduler/TaskStore.h"

namespace win {

const CLSID CLSID_CTaskScheduler = {0x148BD52A, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const CLSID CLSID_CTask = {0x148BD520, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const IID IID_ITaskScheduler = {0x148BD527, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const IID IID_IEnumWorkItems = {0x148BD528, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const IID IID_ITask = {0x148BD524, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const IID IID_IScheduledWorkItem = {0xA6B952F0, 0xA4B1, 0x11D0, {0x99, 0x7D, 0x00, 0xAA, 0x00, 0x68, 0x87, 0xEC}};
const IID IID_ITaskTrigger = {0x148BD52B, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr DWORD kDefaultMaxRunMs = 72u * 3600u * 1000u;

// A 1.0 name: "<name>" or "<name>.job".
std::string TaskName(std::string_view name) {
  if (name.size() > 4 && NamesEqual(name.substr(name.size() - 4), ".job")) name.remove_suffix(4);
  return std::string(name);
}

std::string Base64(const std::vector<BYTE>& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned n = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) | (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

std::vector<BYTE> FromBase64(std::string_view text) {
  std::vector<BYTE> out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62 : c == '/' ? 63 : -1;
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<BYTE>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string DurationOfMs(DWORD ms) {
  if (ms == INFINITE_RUN_TIME) return "PT0S";
  const DWORD s = ms / 1000;
  if (s % 3600 == 0) return "PT" + std::to_string(s / 3600) + "H";
  if (s % 60 == 0) return "PT" + std::to_string(s / 60) + "M";
  return "PT" + std::to_string(s) + "S";
}

// What 1.0 starts a new work item with: no flag set, Windows' 1.0 defaults.
TaskDefinitionData NewV1Task() {
  TaskDefinitionData d;
  d.settings.disallowStartIfOnBatteries = false;
  d.settings.stopIfGoingOnBatteries = false;
  d.settings.stopOnIdleEnd = false;
  d.settings.priority = 5;
  d.settings.executionTimeLimit = DurationOfMs(kDefaultMaxRunMs);
  std::string user;
  if (GetUserName(&user)) d.registrationInfo.author = user;
  d.actions.push_back({});
  return d;
}

class Task;

// A trigger object stays with the trigger it was handed for, whatever DeleteTrigger does to the
// indexes of the others; once its own trigger is deleted it answers SCHED_E_TRIGGER_NOT_FOUND.
class TaskTrigger final : public ComObject<ITaskTrigger, IID_ITaskTrigger> {
 public:
  TaskTrigger(Task* task, std::uint32_t key);
  HRESULT SetTrigger(const TASK_TRIGGER* trigger) override;
  HRESULT GetTrigger(TASK_TRIGGER* trigger) override;
  HRESULT GetTriggerString(std::string* text) override;

 private:
  ~TaskTrigger() override;
  Task* task_;
  std::uint32_t key_;  // the trigger's key in its work item, not its index
};

// One work item: ITask and IPersistFile on a working copy of the task's definition.
class Task final : public ITask, public IPersistFile {
 public:
  Task(taskstore::Store store, std::string name, TaskDefinitionData definition, bool saved)
      : store_(std::move(store)), name_(std::move(name)), definition_(std::move(definition)), saved_(saved) {
    KeyLoadedTriggers();
  }

  // IUnknown (one for both tables)
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ITask || riid == IID_IScheduledWorkItem) {
      *object = static_cast<ITask*>(this);
    } else if (riid == IID_IPersistFile || riid == IID_IPersist) {
      *object = static_cast<IPersistFile*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // Triggers
  HRESULT CreateTrigger(WORD* newTrigger, ITaskTrigger** trigger) override {
    if (!newTrigger || !trigger) return E_POINTER;
    if (definition_.triggers.size() >= kMaxTaskTriggers) return E_INVALIDARG;
    // A new trigger is a daily one from today at midnight, as Windows makes it.
    SYSTEMTIME now;
    GetLocalTime(now);
    TaskTriggerData t;
    t.type = TASK_TRIGGER_DAILY;
    now.wHour = now.wMinute = now.wSecond = now.wMilliseconds = 0;
    t.startBoundary = FormatTaskTime(now);
    definition_.triggers.push_back(t);
    triggerKeys_.push_back(nextTriggerKey_++);
    dirty_ = true;
    *newTrigger = static_cast<WORD>(definition_.triggers.size() - 1);
    *trigger = new TaskTrigger(this, triggerKeys_.back());
    return S_OK;
  }
  HRESULT DeleteTrigger(WORD index) override {
    if (index >= definition_.triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
    definition_.triggers.erase(definition_.triggers.begin() + index);
    triggerKeys_.erase(triggerKeys_.begin() + index);
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetTriggerCount(WORD* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<WORD>(definition_.triggers.size());
    return S_OK;
  }
  HRESULT GetTrigger(WORD index, ITaskTrigger** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index >= definition_.triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
    *out = new TaskTrigger(this, triggerKeys_[index]);
    return S_OK;
  }
  HRESULT GetTriggerString(WORD index, std::string* text) override {
    TASK_TRIGGER r;
    if (HRESULT hr = ReadTrigger(index, &r); FAILED(hr)) return hr;
    if (!text) return E_POINTER;
    *text = TriggerString(r);
    return S_OK;
  }
  HRESULT GetRunTimes(const SYSTEMTIME*, const SYSTEMTIME*, WORD*, std::vector<SYSTEMTIME>*) override { return E_NOTIMPL; }
  HRESULT GetNextRunTime(SYSTEMTIME* time) override {
    if (!time) return E_POINTER;
    *time = SYSTEMTIME{};
    if (!definition_.settings.enabled) return SCHED_S_TASK_DISABLED;
    if (definition_.triggers.empty()) return SCHED_S_TASK_NO_VALID_TRIGGERS;
    SYSTEMTIME now;
    GetLocalTime(now);
    if (auto next = NextTaskRunTime(definition_, now)) {
      *time = *next;
      return S_OK;
    }
    const bool events = std::any_of(definition_.triggers.begin(), definition_.triggers.end(),
                                    [](const TaskTriggerData& t) { return t.enabled && t.type >= TASK_TRIGGER_IDLE; });
    return events ? SCHED_S_EVENT_TRIGGER : SCHED_S_TASK_NO_MORE_RUNS;
  }
  HRESULT SetIdleWait(WORD idle, WORD deadline) override {
    definition_.settings.idleDuration = MinutesDuration(idle, false);
    definition_.settings.idleWaitTimeout = MinutesDuration(deadline, false);
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetIdleWait(WORD* idle, WORD* deadline) override {
    if (!idle || !deadline) return E_POINTER;
    const auto& s = definition_.settings;
    *idle = static_cast<WORD>(s.idleDuration.empty() ? 10 : ParseTaskDuration(s.idleDuration).value_or(0) / 60);
    *deadline = static_cast<WORD>(s.idleWaitTimeout.empty() ? 60 : ParseTaskDuration(s.idleWaitTimeout).value_or(0) / 60);
    return S_OK;
  }

  // Runs act on the stored task, whatever the working copy holds; what they change of its run
  // record comes back into the copy.
  HRESULT Run() override {
    TaskDefinitionData stored;
    const HRESULT hr = taskruns::RunTask(store_, "\\" + name_, &stored);
    if (FAILED(hr)) return hr == kNotFound ? SCHED_E_TASK_NOT_READY : hr;
    KeepRunRecord(stored);
    return S_OK;
  }
  HRESULT Terminate() override {
    TaskDefinitionData stored;
    const HRESULT hr = taskruns::EndTask(store_, "\\" + name_, &stored);
    if (FAILED(hr)) return hr;
    KeepRunRecord(stored);
    return S_OK;
  }
  HRESULT EditWorkItem(void*, DWORD) override { return E_NOTIMPL; }
  HRESULT GetMostRecentRunTime(SYSTEMTIME* time) override {
    if (!time) return E_POINTER;
    *time = SYSTEMTIME{};
    if (definition_.runRecord.lastRunTime.empty() || !ParseTaskTime(definition_.runRecord.lastRunTime, time))
      return SCHED_S_TASK_HAS_NOT_RUN;
    return S_OK;
  }
  HRESULT GetStatus(HRESULT* status) override {
    if (!status) return E_POINTER;
    *status = taskruns::TaskStatus(definition_);
    return S_OK;
  }
  // The error that kept the last run from starting is the call's own result.
  HRESULT GetExitCode(DWORD* exitCode) override {
    if (!exitCode) return E_POINTER;
    *exitCode = 0;
    if (definition_.runRecord.lastRunTime.empty()) return SCHED_S_TASK_HAS_NOT_RUN;
    if (definition_.runRecord.startError != 0) return definition_.runRecord.startError;
    *exitCode = definition_.runRecord.exitCode;
    return S_OK;
  }

  HRESULT SetComment(std::string_view v) override { return Set(definition_.registrationInfo.description, v); }
  HRESULT GetComment(std::string* v) override { return Get(definition_.registrationInfo.description, v); }
  HRESULT SetCreator(std::string_view v) override { return Set(definition_.registrationInfo.author, v); }
  HRESULT GetCreator(std::string* v) override { return Get(definition_.registrationInfo.author, v); }
  HRESULT SetWorkItemData(WORD count, const BYTE* data) override {
    if (count && !data) return E_INVALIDARG;
    definition_.data = count ? Base64(std::vector<BYTE>(data, data + count)) : std::string();
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetWorkItemData(WORD* count, std::vector<BYTE>* data) override {
    if (!count || !data) return E_POINTER;
    *data = FromBase64(definition_.data);
    if (data->size() > 0xFFFF) data->resize(0xFFFF);
    *count = static_cast<WORD>(data->size());
    return S_OK;
  }
  // Windows never implemented the retry settings.
  HRESULT SetErrorRetryCount(WORD) override { return E_NOTIMPL; }
  HRESULT GetErrorRetryCount(WORD*) override { return E_NOTIMPL; }
  HRESULT SetErrorRetryInterval(WORD) override { return E_NOTIMPL; }
  HRESULT GetErrorRetryInterval(WORD*) override { return E_NOTIMPL; }

  HRESULT SetFlags(DWORD flags) override {
    constexpr DWORD kKnown = 0x3FF7;  // every TASK_FLAG_* (there is no 0x8)
    if (flags & ~kKnown) return E_INVALIDARG;
    auto& s = definition_.settings;
    definition_.runRecord.v1Flags = flags & (TASK_FLAG_INTERACTIVE | TASK_FLAG_RUN_ONLY_IF_DOCKED);
    s.deleteExpiredTaskAfter = (flags & TASK_FLAG_DELETE_WHEN_DONE) ? "PT0S" : "";
    s.enabled = !(flags & TASK_FLAG_DISABLED);
    s.runOnlyIfIdle = flags & TASK_FLAG_START_ONLY_IF_IDLE;
    s.stopOnIdleEnd = flags & TASK_FLAG_KILL_ON_IDLE_END;
    s.disallowStartIfOnBatteries = flags & TASK_FLAG_DONT_START_IF_ON_BATTERIES;
    s.stopIfGoingOnBatteries = flags & TASK_FLAG_KILL_IF_GOING_ON_BATTERIES;
    s.hidden = flags & TASK_FLAG_HIDDEN;
    s.runOnlyIfNetworkAvailable = flags & TASK_FLAG_RUN_IF_CONNECTED_TO_INTERNET;
    s.restartOnIdle = flags & TASK_FLAG_RESTART_ON_IDLE_RESUME;
    s.wakeToRun = flags & TASK_FLAG_SYSTEM_REQUIRED;
    auto& p = definition_.principal;
    if (flags & TASK_FLAG_RUN_ONLY_IF_LOGGED_ON) p.logonType = std::string(kLogonInteractiveToken);
    else if (p.logonType == kLogonInteractiveToken) p.logonType = p.userId.empty() ? "" : std::string(kLogonPassword);
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetFlags(DWORD* flags) override {
    if (!flags) return E_POINTER;
    const auto& s = definition_.settings;
    DWORD f = definition_.runRecord.v1Flags & (TASK_FLAG_INTERACTIVE | TASK_FLAG_RUN_ONLY_IF_DOCKED);
    if (!s.deleteExpiredTaskAfter.empty()) f |= TASK_FLAG_DELETE_WHEN_DONE;
    if (!s.enabled) f |= TASK_FLAG_DISABLED;
    if (s.runOnlyIfIdle) f |= TASK_FLAG_START_ONLY_IF_IDLE;
    if (s.stopOnIdleEnd) f |= TASK_FLAG_KILL_ON_IDLE_END;
    if (s.disallowStartIfOnBatteries) f |= TASK_FLAG_DONT_START_IF_ON_BATTERIES;
    if (s.stopIfGoingOnBatteries) f |= TASK_FLAG_KILL_IF_GOING_ON_BATTERIES;
    if (s.hidden) f |= TASK_FLAG_HIDDEN;
    if (s.runOnlyIfNetworkAvailable) f |= TASK_FLAG_RUN_IF_CONNECTED_TO_INTERNET;
    if (s.restartOnIdle) f |= TASK_FLAG_RESTART_ON_IDLE_RESUME;
    if (s.wakeToRun) f |= TASK_FLAG_SYSTEM_REQUIRED;
    if (definition_.principal.logonType == kLogonInteractiveToken) f |= TASK_FLAG_RUN_ONLY_IF_LOGGED_ON;
    *flags = f;
    return S_OK;
  }
  HRESULT SetAccountInformation(std::string_view account, const char* password) override {
    auto& p = definition_.principal;
    if (account.empty()) {
      if (password) return E_INVALIDARG;  // LocalSystem has no password
      if (!taskstore::IsStoreAdministrator(store_)) return E_ACCESSDENIED;
      p.userId = "S-1-5-18";
      p.logonType = std::string(kLogonServiceAccount);
    } else {
      p.userId = std::string(account);
      if (p.logonType != kLogonInteractiveToken) p.logonType = std::string(kLogonPassword);
    }
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetAccountInformation(std::string* account) override {
    if (!account) return E_POINTER;
    account->clear();
    const auto& id = definition_.principal.userId;
    if (id.empty()) return SCHED_E_ACCOUNT_INFORMATION_NOT_SET;
    if (NamesEqual(id, "S-1-5-18") || NamesEqual(id, "SYSTEM") || NamesEqual(id, "NT AUTHORITY\\SYSTEM")) return S_OK;
    *account = id;
    return S_OK;
  }

  // ITask
  HRESULT SetApplicationName(std::string_view v) override { return Set(Action().path, v); }
  HRESULT GetApplicationName(std::string* v) override { return Get(Action().path, v); }
  HRESULT SetParameters(std::string_view v) override { return Set(Action().arguments, v); }
  HRESULT GetParameters(std::string* v) override { return Get(Action().arguments, v); }
  HRESULT SetWorkingDirectory(std::string_view v) override { return Set(Action().workingDirectory, v); }
  HRESULT GetWorkingDirectory(std::string* v) override { return Get(Action().workingDirectory, v); }
  HRESULT SetPriority(DWORD priority) override {
    int p;
    switch (priority) {
      case REALTIME_PRIORITY_CLASS: p = 0; break;
      case HIGH_PRIORITY_CLASS: p = 1; break;
      case NORMAL_PRIORITY_CLASS: p = 5; break;
      case IDLE_PRIORITY_CLASS: p = 10; break;
      default: return E_INVALIDARG;
    }
    definition_.settings.priority = p;
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetPriority(DWORD* priority) override {
    if (!priority) return E_POINTER;
    const int p = definition_.settings.priority;
    *priority = p == 0 ? REALTIME_PRIORITY_CLASS : p == 1 ? HIGH_PRIORITY_CLASS : p >= 9 ? IDLE_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
    return S_OK;
  }
  // Task flags: Windows keeps none.
  HRESULT SetTaskFlags(DWORD) override { return S_OK; }
  HRESULT GetTaskFlags(DWORD* flags) override {
    if (!flags) return E_POINTER;
    *flags = 0;
    return S_OK;
  }
  HRESULT SetMaxRunTime(DWORD ms) override {
    definition_.settings.executionTimeLimit = DurationOfMs(ms);
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetMaxRunTime(DWORD* ms) override {
    if (!ms) return E_POINTER;
    const auto& limit = definition_.settings.executionTimeLimit;
    const auto seconds = ParseTaskDuration(limit.empty() ? "PT72H" : limit).value_or(0);
    *ms = seconds == 0 || seconds * 1000 >= INFINITE_RUN_TIME ? INFINITE_RUN_TIME : static_cast<DWORD>(seconds * 1000);
    return S_OK;
  }

  // IPersistFile
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_CTask;
    return S_OK;
  }
  HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT Load(const char* fileName, DWORD) override {
    if (fileName) return E_INVALIDARG;
    if (!taskstore::ScheduleRunning(store_)) return SCHED_E_SERVICE_NOT_RUNNING;
    taskstore::StoredTask stored;
    if (HRESULT hr = taskstore::ReadTask(store_, "\\" + name_, &stored); FAILED(hr)) return hr;
    definition_ = std::move(stored.definition);
    KeyLoadedTriggers();
    saved_ = true;
    dirty_ = false;
    return S_OK;
  }
  HRESULT Save(const char* fileName, BOOL) override {
    if (fileName) return E_INVALIDARG;
    if (!taskstore::ScheduleRunning(store_)) return SCHED_E_SERVICE_NOT_RUNNING;
    TaskDefinitionData d = definition_;
    // Runs recorded since this copy was read are kept.
    taskstore::StoredTask stored;
    if (SUCCEEDED(taskstore::ReadTask(store_, "\\" + name_, &stored))) {
      const DWORD flags = d.runRecord.v1Flags;
      d.runRecord = stored.definition.runRecord;
      d.runRecord.v1Flags = flags;
    }
    if (d.registrationInfo.uri.empty()) d.registrationInfo.uri = "\\" + name_;
    HRESULT hr = taskstore::WriteTask(store_, "\\" + name_, d,
                                      saved_ ? taskstore::WriteMode::CreateOrUpdate : taskstore::WriteMode::CreateOnly);
    if (FAILED(hr)) return hr;
    definition_ = std::move(d);
    storedTriggerKeys_ = triggerKeys_;
    saved_ = true;
    dirty_ = false;
    return S_OK;
  }
  HRESULT SaveCompleted(const char*) override { return S_OK; }
  HRESULT GetCurFile(std::string* fileName) override {
    if (!fileName) return E_POINTER;
    *fileName = "C:\\Windows\\System32\\Tasks\\" + name_;
    return S_OK;
  }

  // For the triggers: where the trigger of `key` stands now, if it is still there.
  std::optional<WORD> TriggerIndex(std::uint32_t key) const {
    auto it = std::find(triggerKeys_.begin(), triggerKeys_.end(), key);
    if (it == triggerKeys_.end()) return std::nullopt;
    return static_cast<WORD>(it - triggerKeys_.begin());
  }
  HRESULT ReadTrigger(WORD index, TASK_TRIGGER* out) {
    if (!out) return E_POINTER;
    if (index >= definition_.triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
    return TriggerToV1(definition_.triggers[index], out);
  }
  HRESULT WriteTrigger(WORD index, const TASK_TRIGGER* in) {
    if (!in) return E_POINTER;
    if (index >= definition_.triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
    TaskTriggerData t;
    if (HRESULT hr = TriggerFromV1(*in, &t); FAILED(hr)) return hr;
    t.id = definition_.triggers[index].id;
    definition_.triggers[index] = std::move(t);
    dirty_ = true;
    return S_OK;
  }

 private:
  virtual ~Task() = default;

  void KeepRunRecord(const TaskDefinitionData& stored) {
    const DWORD flags = definition_.runRecord.v1Flags;
    definition_.runRecord = stored.runRecord;
    definition_.runRecord.v1Flags = flags;
  }
  TaskExecActionData& Action() {
    if (definition_.actions.empty()) definition_.actions.push_back({});
    return definition_.actions.front();
  }
  HRESULT Set(std::string& field, std::string_view value) {
    field = std::string(value);
    dirty_ = true;
    return S_OK;
  }
  static HRESULT Get(const std::string& field, std::string* out) {
    if (!out) return E_POINTER;
    *out = field;
    return S_OK;
  }
  // Triggers read from the store take the keys they had when this work item last saved or read
  // the document, so trigger objects handed out before a Load keep theirs. When the store holds
  // another number of triggers (another program changed it), the read ones get new keys and the
  // objects handed out before find none.
  void KeyLoadedTriggers() {
    if (storedTriggerKeys_.size() != definition_.triggers.size()) {
      storedTriggerKeys_.clear();
      for (std::size_t i = 0; i < definition_.triggers.size(); ++i) storedTriggerKeys_.push_back(nextTriggerKey_++);
    }
    triggerKeys_ = storedTriggerKeys_;
  }

  std::atomic<ULONG> refs_{1};
  taskstore::Store store_;
  std::string name_;
  TaskDefinitionData definition_;
  std::vector<std::uint32_t> triggerKeys_;        // one per trigger of definition_, in its order
  std::vector<std::uint32_t> storedTriggerKeys_;  // those of the document as last saved or read
  std::uint32_t nextTriggerKey_ = 0;
  bool saved_ = false;
  bool dirty_ = false;
};

TaskTrigger::TaskTrigger(Task* task, std::uint32_t key) : task_(task), key_(key) { task_->AddRef(); }
TaskTrigger::~TaskTrigger() { task_->Release(); }
HRESULT TaskTrigger::SetTrigger(const TASK_TRIGGER* trigger) {
  auto index = task_->TriggerIndex(key_);
  return index ? task_->WriteTrigger(*index, trigger) : SCHED_E_TRIGGER_NOT_FOUND;
}
HRESULT TaskTrigger::GetTrigger(TASK_TRIGGER* trigger) {
  auto index = task_->TriggerIndex(key_);
  return index ? task_->ReadTrigger(*index, trigger) : SCHED_E_TRIGGER_NOT_FOUND;
}
HRESULT TaskTrigger::GetTriggerString(std::string* text) {
  auto index = task_->TriggerIndex(key_);
  return index ? task_->GetTriggerString(*index, text) : SCHED_E_TRIGGER_NOT_FOUND;
}

class EnumWorkItems final : public ComObject<IEnumWorkItems, IID_IEnumWorkItems> {
 public:
  explicit EnumWorkItems(std::vector<std::string> names, std::size_t next = 0) : names_(std::move(names)), next_(next) {}
  HRESULT Next(ULONG count, std::vector<std::string>* names, ULONG* fetched) override {
    if (!names || count == 0) return E_INVALIDARG;
    if (count > 1 && !fetched) return E_INVALIDARG;
    names->clear();
    while (names->size() < count && next_ < names_.size()) names->push_back(names_[next_++]);
    if (fetched) *fetched = static_cast<ULONG>(names->size());
    return names->size() == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    const std::size_t left = names_.size() - next_;
    next_ += std::min<std::size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumWorkItems** copy) override {
    if (!copy) return E_POINTER;
    *copy = new EnumWorkItems(names_, next_);
    return S_OK;
  }

 private:
  ~EnumWorkItems() override = default;
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};

class TaskScheduler final : public ComObject<ITaskScheduler, IID_ITaskScheduler> {
 public:
  TaskScheduler() { opened_ = taskstore::OpenStore("", &store_); }

  HRESULT SetTargetComputer(std::string_view computer) override {
    taskstore::Store store;
    if (HRESULT hr = taskstore::OpenStore(computer, &store); FAILED(hr)) return hr;
    store_ = std::move(store);
    opened_ = S_OK;
    return S_OK;
  }
  HRESULT GetTargetComputer(std::string* computer) override {
    if (!computer) return E_POINTER;
    if (FAILED(opened_)) return opened_;
    *computer = "\\\\" + store_.computer;
    return S_OK;
  }
  HRESULT Enum(IEnumWorkItems** items) override {
    if (!items) return E_POINTER;
    *items = nullptr;
    if (HRESULT hr = Ready(); FAILED(hr)) return hr;
    std::vector<std::string> names;
    if (HRESULT hr = taskstore::ListFolder(store_, "\\", &names, nullptr); FAILED(hr)) return hr;
    std::vector<std::string> jobs;
    for (const auto& n : names) {
      taskstore::StoredTask stored;
      if (SUCCEEDED(taskstore::ReadTask(store_, "\\" + n, &stored))) jobs.push_back(n + ".job");
    }
    *items = new EnumWorkItems(std::move(jobs));
    return S_OK;
  }
  HRESULT Activate(std::string_view name, REFIID riid, IUnknown** item) override {
    if (!item) return E_POINTER;
    *item = nullptr;
    if (HRESULT hr = Ready(); FAILED(hr)) return hr;
    taskstore::StoredTask stored;
    if (HRESULT hr = taskstore::ReadTask(store_, "\\" + TaskName(name), &stored); FAILED(hr)) return hr;
    return Hand(new Task(store_, stored.name, std::move(stored.definition), true), riid, item);
  }
  HRESULT Delete(std::string_view name) override {
    if (HRESULT hr = Ready(); FAILED(hr)) return hr;
    return taskstore::DeleteTask(store_, "\\" + TaskName(name));
  }
  HRESULT NewWorkItem(std::string_view name, REFCLSID clsid, REFIID riid, IUnknown** item) override {
    if (!item) return E_POINTER;
    *item = nullptr;
    if (clsid != CLSID_CTask) return CLASS_E_CLASSNOTAVAILABLE;
    if (HRESULT hr = Ready(); FAILED(hr)) return hr;
    const std::string task = TaskName(name);
    if (!taskstore::IsValidTaskName(task)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    taskstore::StoredTask stored;
    const HRESULT found = taskstore::ReadTask(store_, "\\" + task, &stored);
    if (found != kNotFound) return SUCCEEDED(found) ? HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) : found;
    return Hand(new Task(store_, task, NewV1Task(), false), riid, item);
  }
  HRESULT AddWorkItem(std::string_view, IScheduledWorkItem*) override { return E_NOTIMPL; }
  HRESULT IsOfType(std::string_view, REFIID) override { return E_NOTIMPL; }

 private:
  ~TaskScheduler() override = default;
  HRESULT Ready() const {
    if (FAILED(opened_)) return opened_;
    return taskstore::ScheduleRunning(store_) ? S_OK : SCHED_E_SERVICE_NOT_RUNNING;
  }
  static HRESULT Hand(Task* task, REFIID riid, IUnknown** item) {
    HRESULT hr = task->QueryInterface(riid, reinterpret_cast<void**>(item));
    task->Release();
    return hr;
  }
  taskstore::Store store_;
  HRESULT opened_ = S_OK;
};

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  static ClassFactory<TaskScheduler> schedulers;
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_CTaskScheduler) return CLASS_E_CLASSNOTAVAILABLE;
  // The class is there only while Windows has it registered.
  if (!RegKeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + GuidToString(CLSID_CTaskScheduler))) return REGDB_E_CLASSNOTREG;
  return schedulers.QueryInterface(riid, object);
}

// Linked in with the identifiers above, which every caller of the class names.
}  // namespace

ZELVO_REGISTRATION(zelvo_registration_task_scheduler) {
  CoRegisterMachineClass(CLSID_CTaskScheduler, &GetClassObject);
  return true;
}

}  // namespace win
