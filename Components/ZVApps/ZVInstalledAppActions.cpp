// Uninstall, modify and repair: commands started through the machine's process starter.
#include <memory>

#include "Components/ZVApps/ZVAppSources.h"
#include "Components/ZVApps/ZVInstalledApp.h"
#include "Platform/kernel/Threads.h"
#include "Platform/process/Process.h"

namespace zvapps {

namespace {

win::HANDLE StartCommand(const std::string& commandLine) {
  std::string program, arguments;
  SplitProgramAndArguments(commandLine, program, arguments);
  if (program.empty()) return nullptr;
  win::SHELLEXECUTEINFO info;
  info.fMask = win::SEE_MASK_NOCLOSEPROCESS | win::SEE_MASK_FLAG_NO_UI;
  info.lpFile = program;
  info.lpParameters = arguments;
  info.nShow = win::SW_SHOWNORMAL;
  if (!win::ShellExecuteEx(&info)) return nullptr;
  return info.hProcess;
}

struct Action {
  std::string name;
  TAppActionType type;
};

// Walks the shell's list for the first application whose display name is the action's name
// exactly, and modifies or repairs it; none found, nothing happens.
win::DWORD ActionBody(void* parameter) {
  std::unique_ptr<Action> action(static_cast<Action*>(parameter));
  TComApartment com;
  auto apps = CreateShellInstalledApps();
  if (!apps) return 0;
  apps->Reset();
  while (auto app = apps->Next()) {
    TShellAppInfo info;
    info.dwMask = AIM_DISPLAYNAME;
    if (!app->GetAppInfo(info) || info.pszDisplayName != action->name) continue;
    if (action->type == aatModify) app->Modify();
    else if (action->type == aatRepair) app->Repair(false);
    break;
  }
  return 0;
}

}  // namespace

void SplitProgramAndArguments(std::string_view commandLine, std::string& program, std::string& arguments) {
  program.clear();
  arguments.clear();
  std::size_t i = 0;
  while (i < commandLine.size() && commandLine[i] == ' ') ++i;
  if (i < commandLine.size() && commandLine[i] == '"') {
    std::size_t close = commandLine.find('"', i + 1);
    if (close == std::string_view::npos) close = commandLine.size();
    program = std::string(commandLine.substr(i + 1, close - i - 1));
    i = close < commandLine.size() ? close + 1 : close;
  } else {
    std::size_t end = commandLine.find(' ', i);
    if (end == std::string_view::npos) end = commandLine.size();
    program = std::string(commandLine.substr(i, end - i));
    i = end;
  }
  while (i < commandLine.size() && commandLine[i] == ' ') ++i;
  arguments = std::string(commandLine.substr(i));
}

win::HANDLE TInstallationBackgroundThread::Start(std::string name, TAppActionType action) {
  auto* data = new Action{std::move(name), action};
  win::HANDLE thread = win::CreateThread(nullptr, 0, ActionBody, data, 0, nullptr);
  if (!thread) delete data;
  return thread;
}

win::HANDLE TInstalledApp::Uninstall(bool& isThread) const {
  isThread = false;
  if (UninstallString.empty()) return nullptr;
  return StartCommand(UninstallString);
}

win::HANDLE TInstalledApp::Modify(bool& isThread) const {
  isThread = false;
  if (!ModifyPath.empty()) {
    if (win::HANDLE process = StartCommand(ModifyPath)) return process;
  }
  win::HANDLE thread = TInstallationBackgroundThread::Start(Name, aatModify);
  isThread = thread != nullptr;
  return thread;
}

win::HANDLE TInstalledApp::Repair(bool& isThread) const {
  isThread = false;
  if (!WindowsInstaller || Name.empty()) return nullptr;
  win::HANDLE thread = TInstallationBackgroundThread::Start(Name, aatRepair);
  isThread = thread != nullptr;
  return thread;
}

}  // namespace zvapps
