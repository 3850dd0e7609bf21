#include "ZVInstallHelper/ZVInstallHelper.h"

#include "Outside/Corekit/Zvregistry.h"
#include "Outside/ZVBase/ZVBase.h"
#include "Platform/core/Strings.h"
#include "Platform/files/Files.h"
#include "Platform/process/Process.h"
#include "Platform/registry/Registry.h"
#include "Units/BRMUtils.h"
#include "ZVInstallHelper/BRMTask.h"
#include "ZVInstallHelper/ZVSetupUtils.h"
#include "ZVInstallHelper/ZVUserAgent.h"

namespace ZVInstallHelper {

using namespace ZVSetupUtils;

const char* const kAccessibleKeys[6] = {
    "Software\\Zelvo\\Utilities",         "Software\\Zelvo\\Utilities\\NoWelcome", "Software\\Zelvo\\Utilities\\Hivora",
    "Software\\Zelvo\\Utilities\\Corvala", "Software\\Zelvo\\Utilities\\Taskaro",   "Software\\Zelvo\\Utilities\\Erasio",
};

namespace {

win::DWORD Uninstall() {
  win::DWORD exitCode = 0;
  for (std::size_t i = kModules.size(); i-- > 0;) {
    if (!ModuleApplies(kModules[i])) continue;
    TModuleStatus status;
    if (!UnregisterModuleWithRetry(kModules[i], status, false)) {
      exitCode = status.error;
      break;
    }
  }
  RemoveTaskManagerReplacement();
  CloseRamzeno();
  const int deleted = BRMTask::DeleteMaintenanceTask(BRMUtils::kTaskName);
  if (deleted >= 0) BRMTask::RecreateOlderVersionTask();
  return exitCode;
}

win::DWORD Install() {
  for (const char* key : kAccessibleKeys) Zvregistry::ForceRegKeyAccess(win::HKEY_LOCAL_MACHINE, key);
  win::DWORD exitCode = 0;
  if (FindCmdLineSwitch("-setup-install")) {
    for (std::size_t i = 0; i < kModules.size(); ++i) {
      if (!ModuleApplies(kModules[i])) continue;
      TModuleStatus status;
      if (RegisterModuleWithRetry(kModules[i], status, false)) continue;
      exitCode = status.error;
      // The rows registered before this one are taken back, nearest first, without dialogs.
      for (std::size_t j = i; j-- > 0;) {
        if (!ModuleApplies(kModules[j])) continue;
        TModuleStatus quiet;
        UnregisterModuleWithRetry(kModules[j], quiet, true);
      }
      break;
    }
  }
  if (exitCode == 0) ZVUserAgent::RemoveForeignTokens(ZVBase::IsCurrentProcessWow64());
  return exitCode;
}

}  // namespace

bool RemoveTaskManagerReplacement() {
  const std::string debugger = Zvregistry::GetRegStringValueDef(win::HKEY_LOCAL_MACHINE, kTaskManagerKey, "Debugger", "",
                                                                Zvregistry::Views({Zvregistry::rvNative}));
  if (win::AsciiLower(debugger).find("taskarolauncher") == std::string::npos) return false;
  const std::string folder = BRMUtils::GetExeFolder();
  if (folder.empty()) return false;  // a bare name would be looked for elsewhere
  const std::string launcher = folder + kLauncher;
  if (win::GetFileAttributes(launcher) == win::INVALID_FILE_ATTRIBUTES) return false;
  return win::ShellExecute("runas", launcher, "/removetaskmgr", "", win::SW_HIDE) > 32;
}

win::DWORD Run() {
  return FindCmdLineSwitch("-setup-uninstall") ? Uninstall() : Install();
}

}  // namespace ZVInstallHelper
