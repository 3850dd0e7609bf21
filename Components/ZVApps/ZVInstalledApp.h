#pragma once
// The record of one installed application, and the identifier ("ProductID", also called ZVID)
// by which the whole suite names an installed application:
//   "M" (HKEY_LOCAL_MACHINE) or "U" (HKEY_CURRENT_USER), "64" when read from the 64-bit view by a
//   32-bit program on 64-bit Windows else "32", ":", the Uninstall subkey name exactly as enumerated.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/registry/Registry.h"

namespace zvapps {

enum TAppActionType { aatRemove = 0, aatModify = 1, aatRepair = 2 };

class TInstalledApp {
 public:
  std::string Name;
  std::string Version;
  std::string Publisher;
  std::string HelpLink;
  std::string ProductCode;
  std::string InstallLocation;
  std::string UninstallString;
  std::string ModifyPath;
  bool NoModify = false;
  bool NoRepair = false;
  bool NoRemove = false;
  bool Is64Bit = false;
  bool WindowsInstaller = false;
  std::string AppID;
  // Slow data: costs a shell walk, a folder walk or a call into the statistics client.
  std::string Icon;
  double InstallDate = 0.0;  // OLE automation date; -1.0 when unknown
  std::int64_t Size = 0;
  std::int32_t StartCount = 0;
  std::int32_t UsageValue = -1;
  double LastUsed = 0.0;

  void Copy(const TInstalledApp* source);
  void CopySlowData(const TInstalledApp* source);

  bool ModifyAvailable(bool ignoreNoModify) const;
  bool UninstallAvaiable(bool ignoreNoRemove) const;
  bool RepairAvailabe() const;

  // Each returns a handle the caller owns (to wait on and close), or null when nothing was
  // started: the uninstall or modify command's process, or a background action's thread
  // (isThread true). ZVInstalledAppActions.cpp.
  win::HANDLE Uninstall(bool& isThread) const;
  win::HANDLE Modify(bool& isThread) const;
  win::HANDLE Repair(bool& isThread) const;
};

// Modify or repair through the shell's list of installed applications, on its own thread: the
// first application whose display name equals `name` exactly is acted on; none found, nothing
// happens. Returns the thread's handle, owned by the caller.
class TInstallationBackgroundThread {
 public:
  static win::HANDLE Start(std::string name, TAppActionType action);
};

// Splits a command line into the program file and the rest (the arguments as written).
void SplitProgramAndArguments(std::string_view commandLine, std::string& program, std::string& arguments);

// Owns its entries, in insertion order.
class TInstalledAppList {
 public:
  void Add(std::unique_ptr<TInstalledApp> app) { items_.push_back(std::move(app)); }
  TInstalledApp* GetItem(std::size_t index) const { return index < items_.size() ? items_[index].get() : nullptr; }
  std::size_t Count() const { return items_.size(); }
  void FreeAndClearItems() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TInstalledApp>> items_;
};

// Builds the identifier of an Uninstall entry.
std::string MakeZVID(bool currentUser, bool from64BitView, std::string_view subKeyName);

// Parses an identifier; `underWow64` tells whether this is a 32-bit program on 64-bit Windows.
bool GetRegKeyFromZVID(std::string_view id, win::HKEY& rootKey, std::string& keyPath, bool& use64BitView,
                       bool underWow64);
// The same for this program on this machine.
bool GetRegKeyFromZVID(std::string_view id, win::HKEY& rootKey, std::string& keyPath, bool& use64BitView);

}  // namespace zvapps
