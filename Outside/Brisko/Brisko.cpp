// Stand-in for the suite's one-click maintenance program. It records how it was called. With
// "/createtask" it writes the weekly maintenance task in its default shape for the calling
// account (the program beside it: BriskoStarter.exe, else itself); any other start is a
// maintenance run, which stores its time as LastQuickCheckRun (a local FILETIME) under the
// product's maintenance key. Exit code 0, or the Windows error or HRESULT of what failed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Outside/Corekit/Unetapi.h"
#include "Platform/com/Com.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/process/CommandLine.h"
#include "Platform/process/Process.h"
#include "Platform/registry/Registry.h"
#include "Platform/taskscheduler/MsTask.h"

namespace {

using namespace win;

std::string OwnFolder() {
  std::string path;
  if (!GetModuleFileName(nullptr, path)) return {};
  const std::size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool Exists(const std::string& file) { return GetFileAttributes(file) != INVALID_FILE_ATTRIBUTES; }

// "domain\user" of the calling account; empty when either part is unknown.
std::string CallingAccount() {
  std::string user, domain;
  return Unetapi::GetCurrentUserAndDomain(user, domain) ? domain + "\\" + user : std::string();
}

TASK_TRIGGER Record(TASK_TRIGGER_TYPE type) {
  TASK_TRIGGER t;
  std::memset(&t, 0, sizeof t);
  t.cbTriggerSize = sizeof t;
  t.wBeginYear = 2008;
  t.wBeginMonth = 1;
  t.wBeginDay = 1;
  t.TriggerType = type;
  return t;
}

HRESULT AddTrigger(ITask* task, const TASK_TRIGGER& record) {
  WORD index = 0;
  ComPtr<ITaskTrigger> trigger;
  HRESULT hr = task->CreateTrigger(&index, reinterpret_cast<ITaskTrigger**>(trigger.put()));
  return FAILED(hr) ? hr : trigger->SetTrigger(&record);
}

HRESULT CreateTask() {
  const std::string folder = OwnFolder();
  if (folder.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  const bool withStarter = Exists(folder + "BriskoStarter.exe");
  const std::string account = CallingAccount();
  // A task for the account "\" would run for nobody: nothing is written.
  if (account.empty()) return HRESULT_FROM_WIN32(ERROR_NONE_MAPPED);

  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return hr;
  hr = [&]() -> HRESULT {
    ComPtr<ITaskScheduler> scheduler;
    HRESULT r = CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, scheduler.put());
    if (FAILED(r)) return r;
    scheduler->Delete("Brisko Maintenance");  // re-created whole
    ComPtr<IUnknown> item;
    r = scheduler->NewWorkItem("Brisko Maintenance", CLSID_CTask, IID_ITask, reinterpret_cast<IUnknown**>(item.put()));
    if (FAILED(r)) return r;
    ComPtr<ITask> task;
    r = item->QueryInterface(IID_ITask, task.put());
    if (FAILED(r)) return r;
    task->SetApplicationName(folder + (withStarter ? "BriskoStarter.exe" : "Brisko.exe"));
    task->SetParameters("/schedulestart");
    task->SetComment("Zelvo Brisko Maintenance");
    task->SetFlags(TASK_FLAG_RUN_ONLY_IF_LOGGED_ON);
    if (FAILED(r = task->SetAccountInformation(account, nullptr))) return r;
    TASK_TRIGGER weekly = Record(TASK_TIME_TRIGGER_WEEKLY);
    weekly.wStartHour = 17;
    weekly.wStartMinute = 15;
    weekly.Type.Weekly.WeeksInterval = 1;
    weekly.Type.Weekly.rgfDaysOfTheWeek = 32;  // Friday
    if (FAILED(r = AddTrigger(task.get(), weekly))) return r;
    if (withStarter) {
      TASK_TRIGGER hourly = Record(TASK_TIME_TRIGGER_DAILY);
      hourly.MinutesDuration = 1440;
      hourly.MinutesInterval = 60;
      hourly.Type.Daily.DaysInterval = 1;
      if (FAILED(r = AddTrigger(task.get(), hourly))) return r;
      if (FAILED(r = AddTrigger(task.get(), Record(TASK_EVENT_TRIGGER_AT_LOGON)))) return r;
    }
    ComPtr<IPersistFile> file;
    if (FAILED(r = task->QueryInterface(IID_IPersistFile, file.put()))) return r;
    return file->Save(nullptr, 1);
  }();
  CoUninitialize();
  return hr;
}

DWORD StoreRunTime() {
  const std::string folder = OwnFolder();
  if (folder.empty()) return ERROR_PATH_NOT_FOUND;
  std::string version;
  GetPrivateProfileString("Settings", "Version", "", version, 4096, folder + "ZVProduct.dat");
  if (version.empty()) return ERROR_FILE_NOT_FOUND;
  SYSTEMTIME utc, local;
  FILETIME now;
  if (!FileTimeToSystemTime(GetSystemTimeAsFileTime(), utc) || !SystemTimeToTzSpecificLocalTime(utc, local) ||
      !SystemTimeToFileTime(local, now))
    return GetLastError();
  HKEY key = nullptr;
  LONG e = RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Zelvo\\" + version + "\\BriskoMaintenance", 0, KEY_WRITE, &key);
  if (e != ERROR_SUCCESS) return static_cast<DWORD>(e);
  e = RegSetValueEx(key, "LastQuickCheckRun", REG_BINARY, reinterpret_cast<const BYTE*>(&now), sizeof now);
  RegCloseKey(key);
  return static_cast<DWORD>(e);
}

}  // namespace

int main() {
  if (DWORD e = RecordThisCall()) {
    std::fprintf(stderr, "Brisko.exe: the call could not be recorded (error %u)\n", e);
    ExitProcess(e);
  }
  const std::vector<std::string> argv = CommandLineToArgv(GetCommandLine());
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (NamesEqual(argv[i], "/createtask")) {
      const HRESULT hr = CreateTask();
      if (FAILED(hr)) std::fprintf(stderr, "Brisko.exe: the task could not be written (0x%08X)\n", static_cast<unsigned>(hr));
      ExitProcess(static_cast<unsigned>(hr));
    }
  const DWORD e = StoreRunTime();
  if (e) std::fprintf(stderr, "Brisko.exe: the run time could not be stored (error %u)\n", e);
  ExitProcess(e);
}
