#pragma once
// The shortcuts of the Start menus: the common one and the user's, each with its subfolders.
#include <memory>
#include <string>
#include <vector>

#include "Outside/ZVShell/Madshell.h"

namespace zvapps {

// The Start-menu folders, each read once from the shell's special folders on first use.
std::string StartMenuFolderCurrentUser();           // CSIDL 11
std::string StartMenuFolderAllUsers();              // CSIDL 22
std::string StartMenuFolderAutostartCurrentUser();  // CSIDL 7
std::string StartMenuFolderAutostartAllUsers();     // CSIDL 24

void GetStartMenuFolder(bool currentUser, bool autostart, std::string& folder);
// True when the path lies inside the user's or the common Startup folder; False for "".
bool IsStartMenuEntry(const std::string& path);

class TZVStartMenuEntry {
 public:
  TZVStartMenuEntry(const std::string& shortcutFile, bool allUsers);
  // The folder and the file name of the shortcut's target; "" when it has none. Each is worked
  // out once.
  std::string GetInstallLocation();
  std::string GetFilename();
  std::string GetDescription() const;
  std::string GetShortCutFilename() const;
  bool AllUsers() const { return allUsers_; }

 private:
  std::shared_ptr<Madshell::IShortCut> shortcut_;
  bool allUsers_;
  std::string installLocation_;  // "-": asked for, and empty
  std::string fileName_;
};

class TZVStartMenu {
 public:
  // Reads both menus again; False when something failed (the entries read so far stay).
  bool Refresh();
  // Frees the entries; True.
  bool Clear();
  int GetCount() const { return static_cast<int>(entries_.size()); }
  // None outside 0 to Count - 1.
  TZVStartMenuEntry* GetEntry(int index) const;
  // Keeps only shortcuts whose target's extension (lower case, with the dot) is the filter; a
  // new filter reads the menus again once they have been read.
  void SetFilter(const std::string& text);
  const std::string& Filter() const { return filter_; }
  bool Refreshed() const { return refreshed_; }

 private:
  std::vector<std::string> files_;
  std::vector<std::unique_ptr<TZVStartMenuEntry>> entries_;
  std::string filter_;
  bool refreshed_ = false;
};

}  // namespace zvapps
