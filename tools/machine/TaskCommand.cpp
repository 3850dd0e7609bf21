// zelvo-machine tasks: the scheduled tasks of the machine's task store, every folder, hidden ones
// too, as the account that runs it may read them.
#include <cstdio>
#include <functional>

#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/taskscheduler/TaskScheduler.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

namespace {

std::string NextRun(const win::IRegisteredTask& task) {
  win::SYSTEMTIME next;
  if (task.GetNextRunTime(&next) != win::S_OK) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", next.wYear, next.wMonth, next.wDay, next.wHour, next.wMinute);
  return text;
}

}  // namespace

int TasksCommand(const Args& args) {
  if (args.size() > 1) return UsageError("tasks takes at most a computer name");
  if (win::DWORD e = win::machine::Ensure()) return Failed("cannot create the machine", e);
  // The machine's own view: the store is the same on XP, where only 1.0's classes show it.
  win::ITaskService service;
  const win::HRESULT connected = service.Connect(args.empty() ? std::string() : args[0]);
  if (win::FAILED(connected))
    return Failed("cannot reach the task scheduler", connected == win::SCHED_E_SERVICE_NOT_RUNNING
                                                          ? win::ERROR_SERVICE_NOT_ACTIVE
                                                          : win::HRESULT_CODE(connected));
  std::shared_ptr<win::ITaskFolder> root;
  if (win::HRESULT hr = service.GetFolder("\\", &root); win::FAILED(hr)) return Failed("cannot open the task folder", win::HRESULT_CODE(hr));
  std::printf("%-70s %-8s %-17s %s\n", "Task", "Enabled", "Next run", "Author");
  std::function<void(const win::ITaskFolder&)> list = [&](const win::ITaskFolder& folder) {
    std::vector<std::shared_ptr<win::IRegisteredTask>> tasks;
    if (win::SUCCEEDED(folder.GetTasks(win::TASK_ENUM_HIDDEN, &tasks)))
      for (const auto& t : tasks)
        std::printf("%-70s %-8s %-17s %s\n", t->Path().c_str(), t->Enabled() ? "yes" : "no", NextRun(*t).c_str(),
                    t->Definition().registrationInfo.author.c_str());
    std::vector<std::shared_ptr<win::ITaskFolder>> folders;
    if (win::SUCCEEDED(folder.GetFolders(&folders)))
      for (const auto& f : folders) list(*f);
  };
  list(*root);
  return 0;
}

}  // namespace zelvo::machinetool
