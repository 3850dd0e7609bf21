#include "Outside/Vodudezi/StartUpManager.h"

#include <algorithm>
#include <optional>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Vodudezi/ProgramKnowledge.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/shell/ShellLink.h"

namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kDisabledRunKey = "Software\\Zelvo\\Utilities\\StartupManager\\Disabled\\Run";
constexpr const char* kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

Zvregistry::TRegViewSet ViewOf(bool view64) {
  return view64 ? Zvregistry::Views({Zvregistry::rv64Bit}) : Zvregistry::kDefaultView;
}

win::REGSAM SamOf(bool view64) { return view64 ? win::KEY_WOW64_64KEY : 0; }

bool IsRunKind(int kind) { return kind == skRunMachine || kind == skRunMachine64 || kind == skRunUser; }

win::HKEY RootOf(int kind) { return kind == skRunUser ? win::HKEY_CURRENT_USER : win::HKEY_LOCAL_MACHINE; }

std::string FileStem(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string JoinWin(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// A Task Scheduler HRESULT as a Windows error for the last error.
win::DWORD ErrorOf(win::HRESULT hr) {
  const auto code = static_cast<win::DWORD>(hr);
  return (code & 0xFFFF0000u) == 0x80070000u ? win::HRESULT_CODE(hr) : code;
}

// The largest shortcut read: real ones are a few kilobytes.
constexpr std::size_t kMaxShortcutBytes = 64 * 1024;

bool EndsWithLnk(const std::string& name) {
  return name.size() > 4 && win::NamesEqual(std::string_view(name).substr(name.size() - 4), ".lnk");
}

// A shortcut's target as a command line; nullopt when the file is no shortcut with a target.
std::optional<std::string> ShortcutCommandLine(const std::string& winPath, const std::string& folder) {
  std::string bytes;
  if (Zvhelper::ReadWholeFile(winPath, kMaxShortcutBytes, bytes) != 0) return std::nullopt;
  auto link = win::ReadShellLinkTarget(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), folder);
  if (!link.target || link.target->empty()) return std::nullopt;
  return "\"" + *link.target + "\"";
}

}  // namespace

// ---- entries ---------------------------------------------------------------------------------

TStartUpEntry* TStartUpEntries::Get(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<std::size_t>(index)].get();
}

std::u16string TStartUpEntry::GetUniqueID() const {
  return win::Utf8ToUtf16(std::to_string(Kind) + ":" + win::UpcaseName(Name));
}

bool TStartUpEntry::SetEnabled(bool enabled) {
  if (enabled == Enabled) return true;
  if (IsRunKind(Kind)) {
    const win::HKEY root = RootOf(Kind);
    const auto views = ViewOf(view64_);
    const std::string from = enabled ? kDisabledRunKey : location_;
    const std::string to = enabled ? location_ : kDisabledRunKey;
    // Write the new place before removing the old one, so a failure loses nothing.
    if (!Zvregistry::SetRegStringValue(root, to, Name, CommandLine, views)) return false;
    if (!Zvregistry::DeleteRegValue(root, from, Name, views)) return false;
    Enabled = enabled;
    return true;
  }
  if (Kind == skStartupCommon || Kind == skStartupUser) {
    const std::string disabledFolder = JoinWin(location_, "..\\Startup (disabled)");
    const std::string active = JoinWin(location_, Name);
    const std::string aside = win::NormalizeWinPath(JoinWin(disabledFolder, Name));
    const std::string from = enabled ? aside : active;
    const std::string to = enabled ? active : aside;
    if (win::GetFileAttributes(from) == win::INVALID_FILE_ATTRIBUTES) {
      // Moved already, by another run that saw the same entry: it is as wanted.
      if (win::GetFileAttributes(to) != win::INVALID_FILE_ATTRIBUTES) {
        Enabled = enabled;
        return true;
      }
      win::SetLastError(win::ERROR_FILE_NOT_FOUND);
      return false;
    }
    // The session records only what was done: the folder made for the move, and the move, each
    // taken back again when the move does not happen after all.
    const std::string toFolder = to.substr(0, to.rfind('\\'));
    const bool recording = Zvregistry::Backup_Running();
    const bool made = win::CreateDirectory(toFolder);
    if (!made && win::GetLastError() != win::ERROR_ALREADY_EXISTS) return false;
    auto fail = [&](win::DWORD rc) {
      if (made && win::RemoveDirectory(toFolder) && recording) UndoCenter::ForgetFolderMade(toFolder);
      win::SetLastError(rc);
      return false;
    };
    if (made && recording)
      if (win::DWORD rc = UndoCenter::RecordFolderMade(toFolder)) return fail(rc);
    if (win::GetFileAttributes(to) != win::INVALID_FILE_ATTRIBUTES) return fail(win::ERROR_FILE_EXISTS);
    if (recording)
      if (win::DWORD rc = UndoCenter::RecordFileMove(from, win::NormalizeWinPath(to))) return fail(rc);
    if (!win::MoveFileEx(from, to, 0)) {
      const win::DWORD rc = win::GetLastError();
      if (recording) UndoCenter::ForgetFileMove(from);
      return fail(rc);
    }
    Enabled = enabled;
    return true;
  }
  if (Kind == skTaskScheduler2) {
    // The document goes into the session first: a change that cannot be undone is not made.
    if (Zvregistry::Backup_Running())
      if (win::DWORD rc = UndoCenter::RecordTask(location_)) {
        win::SetLastError(rc);
        return false;
      }
    std::shared_ptr<win::ITaskFolder> root;
    std::shared_ptr<win::IRegisteredTask> task;
    win::HRESULT hr = TZVStartUpManager::TaskRootFolder(&root);
    if (win::SUCCEEDED(hr)) hr = root->GetTask(location_, &task);
    if (win::SUCCEEDED(hr)) hr = task->put_Enabled(enabled);
    if (win::FAILED(hr)) {
      if (Zvregistry::Backup_Running()) UndoCenter::ForgetTask(location_);
      win::SetLastError(ErrorOf(hr));
      return false;
    }
    Enabled = enabled;
    return true;
  }
  win::SetLastError(win::ERROR_NOT_SUPPORTED);
  return false;
}

// ---- manager ---------------------------------------------------------------------------------

TZVStartUpManager::TZVStartUpManager(bool withDetails) {
  CollectRun(win::HKEY_LOCAL_MACHINE, skRunMachine, false);
  if (win::machine::Is64BitMachine() && win::machine::ProgramIs32Bit())
    CollectRun(win::HKEY_LOCAL_MACHINE, skRunMachine64, true);
  CollectRun(win::HKEY_CURRENT_USER, skRunUser, false);
  CollectFolder(CommonStartupFolder(), skStartupCommon);
  CollectFolder(UserStartupFolder(), skStartupUser);
  if (withDetails) AddKnowledge();
}

win::HRESULT TZVStartUpManager::TaskRootFolder(std::shared_ptr<win::ITaskFolder>* root) {
  std::shared_ptr<win::ITaskService> service;
  if (win::HRESULT hr = win::CreateTaskService(&service); win::FAILED(hr)) return hr;
  if (win::HRESULT hr = service->Connect(); win::FAILED(hr)) return hr;
  return service->GetFolder("\\", root);
}

void TZVStartUpManager::ClearTasks() {
  scheduler_.Clear();
  std::erase_if(entries_.items_, [](const auto& e) { return e->Kind == skTaskScheduler1 || e->Kind == skTaskScheduler2; });
}

win::HRESULT TZVStartUpManager::RefreshTasks() {
  ClearTasks();
  try {
    scheduler_.SetFolderPath("");
    scheduler_.Refresh();
  } catch (const ESchedulerError& e) {
    scheduler_.Clear();
    return e.Code();
  }
  for (int i = 0; i < scheduler_.GetCount(); ++i) {
    const TTaskItem* t = scheduler_.GetItem(i);
    auto e = std::make_unique<TStartUpEntry>();
    e->DisplayName = t->GetName();
    e->Name = t->GetName();
    e->Description = t->GetComment();
    e->Manufacturer = t->GetCreator();
    e->Enabled = t->GetEnabled();
    e->Kind = skTaskScheduler2;
    const std::string program = t->GetApplicationName(), parameters = t->GetParameters();
    e->CommandLine = program.empty() ? std::string() : "\"" + program + "\"" + (parameters.empty() ? "" : " " + parameters);
    e->location_ = t->GetPath();
    entries_.items_.push_back(std::move(e));
  }
  return win::S_OK;
}

void TZVStartUpManager::AddKnowledge() {
  const Vodudezi::TProgramKnowledge knowledge = Vodudezi::LoadProgramKnowledge();
  if (knowledge.empty()) return;
  for (auto& e : entries_.items_) {
    // Finding the program file asks the file system several times, so only a command line that
    // names a known file at all is looked at further.
    const std::string line = win::UpcaseName(e->CommandLine);
    bool named = false;
    for (const auto& known : knowledge)
      if ((named = line.find(known.first) != std::string::npos)) break;
    if (!named) continue;
    std::string program, parameters;
    bool valid = false;
    if (!LinkTargetExists(e->CommandLine, program, parameters, valid)) continue;
    const auto slash = program.find_last_of('\\');
    auto it = knowledge.find(win::UpcaseName(slash == std::string::npos ? program : program.substr(slash + 1)));
    if (it == knowledge.end()) continue;
    e->HasProgramInfo = true;
    e->ProgramInfo = it->second;
    e->ProgramInfo.ProgramFile = program;
    e->Manufacturer = !it->second.CompanyName.empty() ? it->second.CompanyName : it->second.CompanyText;
  }
}

void TZVStartUpManager::CollectRun(win::HKEY root, int kind, bool view64) {
  auto collect = [&](const char* key, bool enabled) {
    win::RegKey k;
    if (win::RegOpenKeyEx(root, key, 0, win::KEY_READ | SamOf(view64), k.put()) != win::ERROR_SUCCESS) return;
    std::string name;
    win::DWORD type = 0;
    std::vector<win::BYTE> data;
    for (win::DWORD i = 0; win::RegEnumValue(k.get(), i, &name, &type, &data) == win::ERROR_SUCCESS; ++i) {
      if (name.empty() || (type != win::REG_SZ && type != win::REG_EXPAND_SZ)) continue;
      auto text = win::RegDataToString(data);
      if (!text) continue;
      auto e = std::make_unique<TStartUpEntry>();
      e->DisplayName = name;
      e->Name = name;
      e->CommandLine = *text;
      e->Kind = kind;
      e->Enabled = enabled;
      e->location_ = kRunKey;
      e->view64_ = view64;
      entries_.items_.push_back(std::move(e));
    }
  };
  collect(kRunKey, true);
  collect(kDisabledRunKey, false);
}

void TZVStartUpManager::CollectFolder(const std::string& folder, int kind) {
  auto collect = [&](const std::string& winFolder, bool enabled) {
    std::vector<std::string> names;
    win::WIN32_FIND_DATA found;
    win::HANDLE find = win::FindFirstFile(JoinWin(winFolder, "*"), &found);
    if (find == win::INVALID_HANDLE_VALUE) return;
    do {
      if (!(found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) && !win::NamesEqual(found.cFileName, "desktop.ini"))
        names.push_back(found.cFileName);
    } while (win::FindNextFile(find, &found));
    win::FindClose(find);
    std::sort(names.begin(), names.end(), win::NameLess());
    for (const auto& n : names) {
      auto e = std::make_unique<TStartUpEntry>();
      e->DisplayName = FileStem(n);
      e->Name = n;
      e->CommandLine = JoinWin(folder, n);
      if (EndsWithLnk(n))
        if (auto target = ShortcutCommandLine(JoinWin(winFolder, n), winFolder)) e->CommandLine = *target;
      e->Kind = kind;
      e->Enabled = enabled;
      e->location_ = folder;
      entries_.items_.push_back(std::move(e));
    }
  };
  if (folder.empty()) return;
  collect(folder, true);
  collect(win::NormalizeWinPath(JoinWin(folder, "..\\Startup (disabled)")), false);
}

std::string TZVStartUpManager::CommonStartupFolder() {
  const bool xp = win::machine::GetWindowsVersion() == win::machine::WindowsVersion::XP;
  return Zvregistry::GetRegStringValueDef(
      win::HKEY_LOCAL_MACHINE, kShellFolders, "Common Startup",
      xp ? "C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup"
         : "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
}

std::string TZVStartUpManager::UserStartupFolder() {
  return Zvregistry::GetRegStringValueDef(win::HKEY_CURRENT_USER, kShellFolders, "Startup", "");
}

bool TZVStartUpManager::LinkTargetExists(const std::string& commandLine, std::string& programFile,
                                         std::string& parameters, bool& valid) {
  valid = Zvregistry::FindFileAndVerifyArguments(commandLine, programFile, parameters);
  return valid;
}
