#include "Components/ZVApps/ZVInstalledApp.h"

namespace zvapps {

namespace {
constexpr const char* kUninstallPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const char* kUninstallPathWow = "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

bool AvailableRule(bool windowsInstaller, const std::string& command, bool blocked, bool ignoreBlock) {
  bool r = !((!windowsInstaller && command.empty()) || blocked);
  if (!r && ignoreBlock) return !command.empty();
  return r;
}
}  // namespace

void TInstalledApp::Copy(const TInstalledApp* source) {
  if (!source) return;
  Name = source->Name;
  Version = source->Version;
  Publisher = source->Publisher;
  HelpLink = source->HelpLink;
  ProductCode = source->ProductCode;
  InstallLocation = source->InstallLocation;
  UninstallString = source->UninstallString;
  ModifyPath = source->ModifyPath;
  NoModify = source->NoModify;
  NoRepair = source->NoRepair;
  NoRemove = source->NoRemove;
  Is64Bit = source->Is64Bit;
  WindowsInstaller = source->WindowsInstaller;
  AppID = source->AppID;
  CopySlowData(source);
}

void TInstalledApp::CopySlowData(const TInstalledApp* source) {
  if (!source) return;
  Icon = source->Icon;
  InstallDate = source->InstallDate;
  Size = source->Size;
  StartCount = source->StartCount;
  UsageValue = source->UsageValue;
  LastUsed = source->LastUsed;
}

bool TInstalledApp::ModifyAvailable(bool ignoreNoModify) const {
  return AvailableRule(WindowsInstaller, ModifyPath, NoModify, ignoreNoModify);
}

bool TInstalledApp::UninstallAvaiable(bool ignoreNoRemove) const {
  return AvailableRule(WindowsInstaller, UninstallString, NoRemove, ignoreNoRemove);
}

bool TInstalledApp::RepairAvailabe() const { return WindowsInstaller && !NoRepair; }

std::string MakeZVID(bool currentUser, bool from64BitView, std::string_view subKeyName) {
  std::string id = currentUser ? "U" : "M";
  id += from64BitView ? "64:" : "32:";
  id += subKeyName;
  return id;
}

bool GetRegKeyFromZVID(std::string_view id, win::HKEY& rootKey, std::string& keyPath, bool& use64BitView,
                       bool underWow64) {
  rootKey = win::HKEY_LOCAL_MACHINE;
  keyPath = kUninstallPath;
  use64BitView = false;
  if (id.size() <= 3 || id[3] != ':') return false;
  if (id[0] == 'U') {
    rootKey = win::HKEY_CURRENT_USER;
  } else if (id[0] != 'M') {
    return false;
  } else if (id.substr(1, 2) != "32") {
    if (!underWow64) return false;
    use64BitView = true;
  } else if (underWow64) {
    keyPath = kUninstallPathWow;
  }
  keyPath += id.substr(4);
  return true;
}

}  // namespace zvapps
