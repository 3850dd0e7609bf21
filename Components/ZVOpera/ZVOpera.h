#pragma once
// The Opera facade: finds the browser's installation and profile and holds one object per
// settings file. Create, then Init once, then use; the parts' contents are read only by their
// own Load.
#include <memory>
#include <stdexcept>
#include <string>

#include "Components/ZVOpera/ZVOpera_Cache.h"
#include "Components/ZVOpera/ZVOpera_Preferences.h"
#include "Components/ZVOpera/ZVOpera_Search.h"
#include "Components/ZVOpera/ZVOpera_SpeedDial.h"
#include "Components/winlayer/SysAssert.h"

namespace ZVOpera {

enum TZVOpera_Error { toe_Success = 0, toe_SpeedDialNotAvailable = 1 };

// A part asked for before Init made it.
using EAssertionFailed = winlayer::EAssertionFailed;

class TZVOpera {
 public:
  TZVOpera() = default;

  // Makes Prefs (loaded), Cache and Search, and SpeedDial for Opera 9.50 and later.
  void Init();
  // The "Newest Used Version" of the preference file; 0 before Init.
  int GetVersion() const;
  TZVOpera_Cache* GetCache() const;
  // None, and LastError toe_SpeedDialNotAvailable (kept from then on), before 9.50.
  TZVOpera_SpeedDial* GetSpeedDial();
  TZVOpera_Error GetLastError() const { return LastError; }
  std::string GetInstallDir() const;
  bool GetIsInstalled() const;
  bool GetIsMultiUser() const;
  bool GetIsRunning() const;
  std::string GetOperaDef6Inifile() const;

  std::unique_ptr<TZVOpera_Prefs> Prefs;
  std::unique_ptr<TZVOpera_Cache> Cache;
  std::unique_ptr<TZVOpera_Search> Search;
  std::unique_ptr<TZVOpera_SpeedDial> SpeedDial;
  TZVOpera_Error LastError = toe_Success;
};

}  // namespace ZVOpera
