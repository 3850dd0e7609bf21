// The shortcuts of the Start menus.
#include "Components/ZVApps/ZVStartMenu.h"

#include "Components/ZVApps/ZVOwnedList.h"

#include <map>
#include <mutex>

#include "Outside/Corekit/Zvfileutils.h"
#include "Outside/Corekit/Zvregistry.h"

namespace zvapps {

namespace {

std::string CachedFolder(int csidl) {
  static std::mutex lock;
  static std::map<int, std::string> folders;
  std::lock_guard guard(lock);
  auto it = folders.find(csidl);
  if (it == folders.end()) it = folders.emplace(csidl, Zvregistry::GetFolderLocStr(csidl)).first;
  return it->second;
}

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string StartMenuFolderCurrentUser() { return CachedFolder(11); }
std::string StartMenuFolderAllUsers() { return CachedFolder(22); }
std::string StartMenuFolderAutostartCurrentUser() { return CachedFolder(7); }
std::string StartMenuFolderAutostartAllUsers() { return CachedFolder(24); }

void GetStartMenuFolder(bool currentUser, bool autostart, std::string& folder) {
  if (currentUser) folder = autostart ? StartMenuFolderAutostartCurrentUser() : StartMenuFolderCurrentUser();
  else folder = autostart ? StartMenuFolderAutostartAllUsers() : StartMenuFolderAllUsers();
}

bool IsStartMenuEntry(const std::string& path) {
  if (path.empty()) return false;
  for (const std::string& folder : {StartMenuFolderAutostartCurrentUser(), StartMenuFolderAutostartAllUsers()})
    if (!folder.empty() && Zvfileutils::IsSubDir(folder, path)) return true;
  return false;
}

TZVStartMenuEntry::TZVStartMenuEntry(const std::string& shortcutFile, bool allUsers)
    : shortcut_(Madshell::LoadShortCut(shortcutFile)), allUsers_(allUsers) {}

std::string TZVStartMenuEntry::GetInstallLocation() {
  if (installLocation_.empty()) {
    const std::string target = shortcut_ ? shortcut_->Path() : std::string();
    const auto slash = target.find_last_of('\\');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash);
    installLocation_ = Trimmed(folder).empty() ? "-" : folder;
  }
  return installLocation_ == "-" ? std::string() : installLocation_;
}

std::string TZVStartMenuEntry::GetFilename() {
  if (fileName_.empty()) {
    const std::string target = shortcut_ ? shortcut_->Path() : std::string();
    const auto slash = target.find_last_of('\\');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    fileName_ = Trimmed(name).empty() ? "-" : name;
  }
  return fileName_ == "-" ? std::string() : fileName_;
}

std::string TZVStartMenuEntry::GetDescription() const { return shortcut_ ? shortcut_->Description() : std::string(); }

std::string TZVStartMenuEntry::GetShortCutFilename() const {
  return shortcut_ ? shortcut_->ShortCutFileName() : std::string();
}

bool TZVStartMenu::Clear() {
  entries_.clear();
  return true;
}

TZVStartMenuEntry* TZVStartMenu::GetEntry(int index) const { return EntryAt(entries_, index); }

void TZVStartMenu::SetFilter(const std::string& text) {
  if (text == filter_) return;
  filter_ = text;
  if (refreshed_) Refresh();
}

bool TZVStartMenu::Refresh() {
  refreshed_ = true;
  Clear();
  files_.clear();
  try {
    for (bool allUsers : {true, false}) {
      files_.clear();
      Zvfileutils::AddFilesToList(allUsers ? StartMenuFolderAllUsers() : StartMenuFolderCurrentUser(), "*.lnk", files_,
                                  true);
      for (const auto& file : files_) {
        auto entry = std::make_unique<TZVStartMenuEntry>(file, allUsers);
        if (!filter_.empty()) {
          const std::string name = entry->GetFilename();
          const auto dot = name.find_last_of('.');
          if (dot == std::string::npos || LowerAscii(name.substr(dot)) != filter_) continue;
        }
        entries_.push_back(std::move(entry));
      }
    }
    files_.clear();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace zvapps
