// zelvo-machine tasks: the scheduled tasks of the machine's task store, every folder, hidden ones
// too, as the account that runs it may read them: each with its state, last run and result and
// next run; and a task run or ended now through the Task Scheduler service.
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/taskscheduler/TaskScheduler.h"
#include "tools/machine/Commands.h"

namespace zelvo::machinetool {

namespace {

// How long --wait waits for every run to end.
constexpr auto kWaitLimit = std::chrono::minutes(5);
constexpr auto kWaitStep = std::chrono::milliseconds(200);

std::string Minute(const win::SYSTEMTIME& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
  return text;
}

std::string NextRun(const win::IRegisteredTask& task) {
  win::SYSTEMTIME next;
  return task.GetNextRunTime(&next) == win::S_OK ? Minute(next) : "-";
}

std::string LastRun(const win::IRegisteredTask& task) {
  win::SYSTEMTIME last;
  return task.GetLastRunTime(&last) == win::S_OK ? Minute(last) : "-";
}

std::string LastResult(const win::IRegisteredTask& task) {
  win::LONG result = 0;
  task.GetLastTaskResult(&result);
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(result));
  return text;
}

const char* StateName(win::TASK_STATE state) {
  switch (state) {
    case win::TASK_STATE_DISABLED: return "Disabled";
    case win::TASK_STATE_RUNNING: return "Running";
    case win::TASK_STATE_QUEUED: return "Queued";
    default: return "Ready";
  }
}

int CannotReach(win::HRESULT hr) {
  return Failed("cannot reach the task scheduler",
                hr == win::SCHED_E_SERVICE_NOT_RUNNING ? win::ERROR_SERVICE_NOT_ACTIVE : win::HRESULT_CODE(hr));
}

// Every task the account sees, in folder order.
std::vector<std::shared_ptr<win::IRegisteredTask>> AllTasks(const win::ITaskFolder& root) {
  std::vector<std::shared_ptr<win::IRegisteredTask>> all;
  std::function<void(const win::ITaskFolder&)> walk = [&](const win::ITaskFolder& folder) {
    std::vector<std::shared_ptr<win::IRegisteredTask>> tasks;
    if (win::SUCCEEDED(folder.GetTasks(win::TASK_ENUM_HIDDEN, &tasks))) all.insert(all.end(), tasks.begin(), tasks.end());
    std::vector<std::shared_ptr<win::ITaskFolder>> folders;
    if (win::SUCCEEDED(folder.GetFolders(&folders)))
      for (const auto& f : folders) walk(*f);
  };
  walk(root);
  return all;
}

// A task run or ended now: the service starts or ends its program and records it.
int Act(const std::string& verb, const std::string& path) {
  win::ITaskService service;
  if (win::HRESULT hr = service.Connect(); win::FAILED(hr)) return CannotReach(hr);
  std::shared_ptr<win::ITaskFolder> root;
  if (win::HRESULT hr = service.GetFolder("\\", &root); win::FAILED(hr)) return Failed("cannot open the task folder", win::HRESULT_CODE(hr));
  std::shared_ptr<win::IRegisteredTask> task;
  if (win::HRESULT hr = root->GetTask(path, &task); win::FAILED(hr)) return Failed("cannot open " + path, win::HRESULT_CODE(hr));
  const win::HRESULT hr = verb == "run" ? task->Run() : task->Stop();
  if (win::FAILED(hr))
    return Failed("cannot " + std::string(verb == "run" ? "run " : "end ") + path,
                  hr == win::SCHED_E_SERVICE_NOT_RUNNING ? win::ERROR_SERVICE_NOT_ACTIVE : win::HRESULT_CODE(hr));
  std::printf("%s %s: %s, last result %s\n", verb == "run" ? "Started" : "Ended", task->Path().c_str(),
              StateName(task->State()), LastResult(*task).c_str());
  return 0;
}

}  // namespace

int TasksCommand(const Args& given) {
  if (win::DWORD e = win::machine::Ensure()) return Failed("cannot create the machine", e);
  if (given.size() == 2 && (given[0] == "run" || given[0] == "end")) return Act(given[0], given[1]);
  Args args = given;
  const bool wait = !args.empty() && args[0] == "--wait";
  if (wait) args.erase(args.begin());
  if (args.size() > 1) return UsageError("tasks takes --wait, then a task's path or a computer name");
  std::string computer, only;
  if (!args.empty()) (args[0].rfind("\\\\", 0) == 0 ? computer : only) = args[0];
  // The machine's own view: the store is the same on XP, where only 1.0's classes show it.
  win::ITaskService service;
  if (win::HRESULT hr = service.Connect(computer); win::FAILED(hr)) return CannotReach(hr);
  std::shared_ptr<win::ITaskFolder> root;
  if (win::HRESULT hr = service.GetFolder("\\", &root); win::FAILED(hr)) return Failed("cannot open the task folder", win::HRESULT_CODE(hr));
  auto read = [&]() -> std::vector<std::shared_ptr<win::IRegisteredTask>> {
    if (only.empty()) return AllTasks(*root);
    std::shared_ptr<win::IRegisteredTask> task;
    if (win::FAILED(root->GetTask(only, &task))) return {};
    return {task};
  };
  auto tasks = read();
  if (!only.empty() && tasks.empty()) return Failed("cannot open " + only, win::ERROR_FILE_NOT_FOUND);
  // Until every run has ended and its result is recorded (or the limit passes).
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  auto running = [](const auto& list) {
    for (const auto& t : list)
      if (t->State() == win::TASK_STATE_RUNNING) return true;
    return false;
  };
  while (wait && running(tasks) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kWaitStep);
    tasks = read();
  }
  std::printf("%-70s %-8s %-16s %-11s %-16s %s\n", "Task", "State", "Last run", "Last result", "Next run", "Author");
  for (const auto& t : tasks)
    std::printf("%-70s %-8s %-16s %-11s %-16s %s\n", t->Path().c_str(), StateName(t->State()), LastRun(*t).c_str(),
                LastResult(*t).c_str(), NextRun(*t).c_str(), t->Definition().registrationInfo.author.c_str());
  if (wait && running(tasks)) return Failed("a task still runs", win::ERROR_TIMEOUT);
  return 0;
}

}  // namespace zelvo::machinetool
