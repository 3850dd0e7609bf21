// Shared logic: the maintenance task's writer over the machine's 1.0 task scheduler.
#include "ZVInstallHelper/BRMTask.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "Outside/Corekit/Unetapi.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/ZVBase/ZVBase.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/ObjectSecurity.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Platform/taskscheduler/TaskDefinition.h"
#include "Platform/ui/MessageBox.h"
#include "Units/BRMUtils.h"

namespace BRMTask {

using namespace win;

namespace {

struct UnitState {
  ComPtr<ITaskScheduler> scheduler;
  ComPtr<ITask> task;  // the last task created
  bool comInitialized = false;
};

UnitState& State() {
  static UnitState state;
  return state;
}

std::string Hex8(HRESULT code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(code));
  return buf;
}

// The system's text for an HRESULT: a Windows error's text for one made from it.
std::string SystemText(HRESULT code) {
  const DWORD value = static_cast<DWORD>(code);
  if ((value & 0xFFFF0000u) == 0x80070000u) return FormatSystemMessage(value & 0xFFFFu);
  return FormatSystemMessage(value);
}

void Plain(const std::string& text) { MessageBox(nullptr, text, "", MB_OK); }
void Warning(const std::string& text) { MessageBox(nullptr, text, "", MB_OK | MB_ICONWARNING); }

// Keeps the thread's redirection switch on for the call and puts back what it was.
class RedirectionOn {
 public:
  RedirectionOn() : wasEnabled_(ZVBase::TZVFsRedirection::GetInstance()->IsRedirectionEnabled()) {
    ZVBase::TZVFsRedirection::GetInstance()->EnableRedirection();
  }
  ~RedirectionOn() {
    if (!wasEnabled_) ZVBase::TZVFsRedirection::GetInstance()->DisableRedirection();
  }
  RedirectionOn(const RedirectionOn&) = delete;
  RedirectionOn& operator=(const RedirectionOn&) = delete;

 private:
  bool wasEnabled_;
};

HRESULT SaveFailed(HRESULT code, bool silent) {
  if (!silent) Plain("Save task failed with error code " + Hex8(code) + "\r\r" + SystemText(code));
  return code;
}

HRESULT Create(const std::string& name, const std::string& comment, const std::string& application,
               const std::string& parameters, WORD dayMask, bool silent, bool replace, bool withExtraTriggers,
               bool repeated);

// The store answers that "Schedule" is stopped: the user may enable it, and the creation then
// runs once more for the same application. Asked once: the repeated creation reports a service
// that is still stopped as a failed save.
HRESULT ServiceStopped(HRESULT hr, const std::string& name, const std::string& comment, const std::string& application,
                       const std::string& parameters, bool silent, bool repeated) {
  if (repeated) return SaveFailed(hr, false);
  if (silent) return hr;
  const int answer = MessageBox(nullptr,
                                "The Scheduled Tasks service must be enabled in order to run scheduled tasks.\r\n\r\n"
                                "Do you want to enable the service now?",
                                "", MB_YESNO | MB_ICONWARNING);
  if (answer != IDYES) return hr;
  // Waits for the start to complete: the one repeated creation must find the service running.
  if (!Zvregistry::ConfigureService("Schedule", Zvregistry::sstManual, Zvregistry::saStart, true)) {
    Warning("The service could not be started. Please make sure that you have the necessary permissions.");
    return hr;
  }
  return Create(name, comment, application, parameters, BRMUtils::kFridayMask, false, false, true, true);
}

HRESULT Create(const std::string& name, const std::string& comment, const std::string& application,
               const std::string& parameters, WORD dayMask, bool silent, bool replace, bool withExtraTriggers,
               bool repeated) {
  BRMUtils::StartScheduleService();
  if (HRESULT hr = GetScheduler(false); hr != S_OK) return hr;
  UnitState& s = State();
  if (FindTask(name)) {
    if (!replace) return S_FALSE;
    s.scheduler->Delete(name);
  }
  s.task = {};
  ComPtr<IUnknown> item;
  HRESULT hr = s.scheduler->NewWorkItem(name, CLSID_CTask, IID_ITask, reinterpret_cast<IUnknown**>(item.put()));
  // The store answers here already when the service is stopped (a save would answer the same).
  if (hr == SCHED_E_SERVICE_NOT_RUNNING) return ServiceStopped(hr, name, comment, application, parameters, silent, repeated);
  if (FAILED(hr) || !item) return FAILED(hr) ? hr : E_FAIL;
  item->QueryInterface(IID_ITask, s.task.put());
  if (!s.task) return E_NOINTERFACE;
  s.task->SetApplicationName(application);
  s.task->SetParameters(parameters);
  s.task->SetComment(comment);
  s.task->SetFlags(TASK_FLAG_RUN_ONLY_IF_LOGGED_ON);
  std::string user, domain;
  // A task for the account "\" would be refused at its run: without an account nothing is saved.
  if (!Unetapi::GetCurrentUserAndDomain(user, domain)) return SaveFailed(HRESULT_FROM_WIN32(ERROR_NONE_MAPPED), silent);
  s.task->SetAccountInformation(domain + "\\" + user, nullptr);
  if (HRESULT t = BRMUtils::AddWeeklyTrigger(s.task.get(), dayMask); FAILED(t)) {
    if (!silent) Warning(SchedulerErrorText(t));
    return t;
  }
  if (withExtraTriggers) {
    BRMUtils::AddDailyRepeatTrigger(s.task.get());
    BRMUtils::AddLogonTrigger(s.task.get());
  }
  hr = SaveTask(silent);
  if (hr == S_OK) return S_OK;
  if (hr == SCHED_E_SERVICE_NOT_RUNNING) return ServiceStopped(hr, name, comment, application, parameters, silent, repeated);
  if (hr == -1) return hr;  // reported by SaveTask
  return SaveFailed(hr, silent);
}

}  // namespace

HRESULT GetScheduler(bool silent) {
  RedirectionOn redirection;
  UnitState& s = State();
  if (s.scheduler) return S_OK;
  HRESULT hr = CoInitialize(nullptr);
  if (hr == S_OK || hr == S_FALSE) {
    s.comInitialized = true;
  } else {
    CoUninitialize();
    if (!silent) Plain("Error in ActiveX.CoInitialize.Error Code :" + Hex8(hr));
  }
  hr = CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, s.scheduler.put());
  if (hr == S_OK) return S_OK;
  if (hr == REGDB_E_CLASSNOTREG) return hr;
  // Shown whatever the caller asked: the scheduler exists but cannot be made.
  Warning("Error in ActiveX.CoCreateInstance.Error\r\nCode : " + Hex8(hr) + "\r\nMessage: " + SystemText(hr));
  if (s.comInitialized) {
    CoUninitialize();
    s.comInitialized = false;
  }
  return hr;
}

ComPtr<ITask> FindTask(const std::string& name) {
  ComPtr<ITask> task;
  UnitState& s = State();
  if (!s.scheduler) return task;
  ComPtr<IUnknown> item;
  if (s.scheduler->Activate(name, IID_ITask, reinterpret_cast<IUnknown**>(item.put())) == S_OK && item)
    item->QueryInterface(IID_ITask, task.put());
  return task;
}

HRESULT SaveTask(bool silent) {
  ComPtr<IPersistFile> file;
  UnitState& s = State();
  if (!s.task || s.task->QueryInterface(IID_IPersistFile, file.put()) != S_OK || !file) {
    if (!silent) Plain("Error in  Task.QueryInterface(IID_IPersistFile, pIPersistFile):");
    return -1;
  }
  return file->Save(nullptr, 1);
}

std::string SchedulerErrorText(HRESULT code) {
  static const std::map<DWORD, const char*> texts = {
      {0x00041300, "The task is ready to run at its next scheduled time."},
      {0x00041301, "The task is currently running."},
      {0x00041302, "The task will not run at the scheduled times because it has been disabled."},
      {0x00041303, "The task has not yet run."},
      {0x00041304, "There are no more runs scheduled for this task."},
      {0x00041305, "One or more of the properties that are needed to run this task on a schedule have not been set."},
      {0x00041306, "The last run of the task was terminated by the user."},
      {0x00041307, "Either the task has no triggers or the existing triggers are disabled or not set."},
      {0x00041308, "Event triggers dont have set run times."},
      {0x80041309, "Trigger not found."},
      {0x8004130A, "One or more of the properties that are needed to run this task have not been set."},
      {0x8004130B, "There is no running instance of the task to terminate."},
      {0x8004130C, "The Task Scheduler Service is not installed on this computer."},
      {0x8004130D, "The task object could not be opened."},
      {0x8004130E, "The object is either an invalid task object or is not a task object."},
      {0x8004130F,
       "No account information could be found in the Task Scheduler security database for the task indicated."},
      {0x80041310, "Unable to establish existence of the account specified."},
      {0x80041311, "Corruption was detected in the Task Scheduler security database; the database has been reset."},
      {0x80041312, "Task Scheduler security services are available only on Windows NT."},
      {0x80041313, "The task object version is either unsupported or invalid."},
      {0x80041314,
       "The task has been configured with an unsupported combination of account settings and run time options."},
      {0x80041315, "The Task Scheduler Service is not running."},
      {0x8007000E, "Not enough memory is available."},
      {0x80070057, "The arguments are not valid."},
  };
  auto it = texts.find(static_cast<DWORD>(code));
  return it == texts.end() ? std::string() : it->second;
}

HRESULT CreateMaintenanceTask(const std::string& name, const std::string& comment, const std::string& application,
                              const std::string& parameters, WORD dayMask, bool silent, bool replace,
                              bool withExtraTriggers) {
  return Create(name, comment, application, parameters, dayMask, silent, replace, withExtraTriggers, false);
}

HRESULT CreateDefaultTask(const std::string& name, const std::string& comment, const std::string& application,
                          const std::string& parameters, bool silent, bool replace) {
  return CreateMaintenanceTask(name, comment, application, parameters, BRMUtils::kFridayMask, silent, replace, true);
}

int DeleteMaintenanceTask(const std::string& name) {
  try {
    if (DWORD e = BRMUtils::StartScheduleService()) return static_cast<int>(e);
    if (HRESULT hr = GetScheduler(false)) return hr;
    if (!FindTask(name)) return 123;
    return State().scheduler->Delete(name);
  } catch (...) {
    return 123;
  }
}

bool WritableOnlyByTrusted(const std::string& path) {
  std::vector<BYTE> bytes;
  SecurityDescriptor sd;
  if (GetNamedSecurityInfo(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &bytes) ||
      !MakeAbsoluteSD(bytes, &sd))
    return false;
  const std::string account = machine::CurrentUserSid();
  auto trusted = [&account](const Sid& sid) {
    const std::string text = SidToString(sid);
    return text == "S-1-5-18" || text == "S-1-5-32-544" || text == account;
  };
  // The owner may always change the DACL.
  if (!sd.Owner || !trusted(*sd.Owner)) return false;
  if (!sd.Dacl) return false;  // no DACL, or a NULL one: everybody may write
  constexpr ACCESS_MASK kWriting = 0x0002 /* write data / add file */ | 0x0004 /* append / add folder */ |
                                   0x0040 /* delete child */ | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                   GENERIC_ALL;
  for (const Ace& ace : sd.Dacl->Aces) {
    if (ace.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace.AceFlags & INHERIT_ONLY_ACE)) continue;
    if ((ace.Mask & kWriting) && !trusted(ace.Trustee)) return false;
  }
  return true;
}

namespace {

// Whether two folder names are one folder as the machine resolves them: ".", "..", "/", doubled
// separators, case and another drive reaching the same place make no difference. Both must
// exist; one that cannot be opened is compared by its full name.
bool SameFolder(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& folder, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE h = CreateFile(folder, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, info);
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION x, y;
  if (identity(a, &x) && identity(b, &y))
    return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
  auto full = [](const std::string& folder) {
    std::string path;
    GetFullPathName(folder, path);
    while (path.size() > 3 && path.back() == '\\') path.pop_back();
    return path;
  };
  const std::string fa = full(a);
  return !fa.empty() && NamesEqual(fa, full(b));
}

}  // namespace

void RecreateOlderVersionTask() {
  const std::string ownFolder = BRMUtils::GetExeFolder();
  for (const char* version : {"7", "6", "5"})
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      std::string folder = Zvregistry::GetRegStringValueDef(
          root, std::string("Software\\Zelvo\\Utilities\\") + version + ".0", "InstallPath", "");
      if (folder.empty()) continue;
      if (folder.back() != '\\') folder += '\\';
      const std::string brisko = folder + BRMUtils::kMaintenanceProgram;
      if (GetFileAttributes(brisko) == INVALID_FILE_ATTRIBUTES) continue;
      // This program's own folder is the one being removed: its programs are going.
      if (!ownFolder.empty() && SameFolder(folder, ownFolder)) continue;
      const std::string starter = folder + BRMUtils::kStarterProgram;
      const bool withStarter = GetFileAttributes(starter) != INVALID_FILE_ATTRIBUTES;
      const std::string application = withStarter ? starter : brisko;
      // The task would run this program for the account: nobody else may have put it there.
      if (!WritableOnlyByTrusted(folder.substr(0, folder.size() - 1)) || !WritableOnlyByTrusted(application)) continue;
      CreateMaintenanceTask(BRMUtils::kTaskName, BRMUtils::kTaskComment, application, BRMUtils::kTaskParameters,
                            BRMUtils::kFridayMask, true, true, withStarter);
      return;
    }
}

void Finalization() {
  UnitState& s = State();
  s.task = {};
  s.scheduler = {};
  if (s.comInitialized) {
    CoUninitialize();
    s.comInitialized = false;
  }
}

}  // namespace BRMTask
