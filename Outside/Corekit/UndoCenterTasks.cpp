// The undo centre's scheduled-task records: recording a task, and the reversals that put tasks
// back. Kept apart from the session store so that a program that only writes sessions (through
// Corekit's registry calls) does not link the task scheduler and its document reader.
#include <memory>
#include <string>
#include <vector>

#include "Outside/Corekit/BackupInternal.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/taskscheduler/TaskScheduler.h"

namespace UndoCenter {

using win::DWORD;

namespace {

// A Task Scheduler HRESULT as the Windows error a reversal reports.
DWORD ErrorOfHResult(win::HRESULT hr) {
  if (win::SUCCEEDED(hr)) return win::ERROR_SUCCESS;
  const auto code = static_cast<DWORD>(hr);
  return (code & 0xFFFF0000u) == 0x80070000u ? (code & 0xFFFFu) : code;
}

// The root folder of this computer's scheduled tasks.
win::HRESULT TaskRoot(std::shared_ptr<win::ITaskFolder>* root) {
  std::shared_ptr<win::ITaskService> service;
  if (win::HRESULT hr = win::CreateTaskService(&service); win::FAILED(hr)) return hr;
  if (win::HRESULT hr = service->Connect(); win::FAILED(hr)) return hr;
  return service->GetFolder("\\", root);
}

constexpr win::HRESULT kTaskNotFound = win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);

// Whether the task is as the record keeps it: there with the same document, or gone as it was.
bool TaskAsRecorded(const std::string& path, bool existed, const std::vector<win::BYTE>& document) {
  std::shared_ptr<win::ITaskFolder> root;
  if (win::FAILED(TaskRoot(&root))) return false;
  std::shared_ptr<win::IRegisteredTask> now;
  const win::HRESULT hr = root->GetTask(path, &now);
  if (!existed) return hr == kTaskNotFound;
  return win::SUCCEEDED(hr) && now && win::TaskXmlBytes(now->Definition()) == std::string(document.begin(), document.end());
}

// The task's document put back as it was, or the task removed when there was none.
DWORD UndoTask(const std::string& path, bool existed, const std::vector<win::BYTE>& document) {
  std::shared_ptr<win::ITaskFolder> root;
  if (win::HRESULT hr = TaskRoot(&root); win::FAILED(hr)) return ErrorOfHResult(hr);
  if (!existed) {
    const win::HRESULT hr = root->DeleteTask(path);
    return hr == kTaskNotFound ? win::ERROR_SUCCESS : ErrorOfHResult(hr);
  }
  const std::string bytes(document.begin(), document.end());
  // A task that is as it was needs no write: its change may have been refused, and an account
  // that may not write the task must still be able to reverse the session.
  std::shared_ptr<win::IRegisteredTask> now;
  if (win::SUCCEEDED(root->GetTask(path, &now)) && now && win::TaskXmlBytes(now->Definition()) == bytes)
    return win::ERROR_SUCCESS;
  return ErrorOfHResult(root->RegisterTask(path, bytes, win::TASK_CREATE_OR_UPDATE, "", "", win::TASK_LOGON_NONE,
                                           nullptr));
}

constexpr detail::TaskRecords kTaskRecords{&TaskAsRecorded, &UndoTask};

}  // namespace

win::DWORD RecordTask(const std::string& path) {
  if (Zvregistry::CurrentBackupSessionId() == 0) return win::ERROR_SUCCESS;
  std::shared_ptr<win::ITaskFolder> root;
  if (win::HRESULT hr = TaskRoot(&root); win::FAILED(hr)) return ErrorOfHResult(hr);
  std::shared_ptr<win::IRegisteredTask> task;
  const win::HRESULT hr = root->GetTask(path, &task);
  if (win::FAILED(hr) && hr != kTaskNotFound) return ErrorOfHResult(hr);
  const bool existed = win::SUCCEEDED(hr) && task;
  // The document's bytes as the store keeps them, so putting it back writes the same file.
  std::string document;
  if (existed) {
    const std::string bytes = win::TaskXmlBytes(task->Definition());
    document = Corekit::detail::Hex(std::vector<win::BYTE>(bytes.begin(), bytes.end()));
  }
  return Corekit::detail::RecordOnce("task:" + win::UpcaseName(path),
                                     Record{"task", {path, existed ? "1" : "0", document}});
}

win::DWORD ForgetTask(const std::string& path) { return Corekit::detail::Withdraw("task:" + win::UpcaseName(path)); }

win::DWORD ReverseSession(int id) {
  std::string record;
  return ReverseSession(id, record);
}

win::DWORD ReverseSession(int id, std::string& record) { return detail::Reverse(id, record, kTaskRecords); }

}  // namespace UndoCenter
