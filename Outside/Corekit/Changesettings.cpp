#include "Outside/Corekit/Changesettings.h"

#include "Outside/Corekit/BackupInternal.h"
#include "Outside/Corekit/LiveSettings.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/WinError.h"
#include "Platform/registry/MachineInfo.h"

namespace Changesettings {

bool ChangeSetting(unsigned action, int value) {
  if (!LiveSettings::Known(action)) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!Zvregistry::Backup_Running() || Zvregistry::Journal_Discard()) {
    win::SetLastError(win::ERROR_ACCESS_DENIED);
    return false;
  }
  const std::string sid = win::machine::CurrentUserSid();
  if (win::DWORD rc = Corekit::detail::RecordLiveSetting(sid, action)) {
    win::SetLastError(rc);
    return false;
  }
  if (win::DWORD rc = LiveSettings::Set(action, value)) {
    win::SetLastError(rc);
    return false;
  }
  return true;
}

}  // namespace Changesettings
