#include "Components/ZVOpera/ZVOpera.h"

#include "Components/ZVOpera/ZVOpera_Helper.h"

namespace ZVOpera {

namespace {
constexpr int kFirstVersionWithSpeedDial = 950;
}

void TZVOpera::Init() {
  Prefs = std::make_unique<TZVOpera_Prefs>();
  Prefs->Load();
  Cache = std::make_unique<TZVOpera_Cache>(Prefs.get());
  Search = std::make_unique<TZVOpera_Search>(Prefs.get());
  SpeedDial.reset();
  if (GetVersion() >= kFirstVersionWithSpeedDial) SpeedDial = std::make_unique<TZVOpera_SpeedDial>(Prefs.get());
}

int TZVOpera::GetVersion() const { return Prefs && Prefs->InstallPrefs ? Prefs->InstallPrefs->GetNewestUsedVersion() : 0; }

TZVOpera_Cache* TZVOpera::GetCache() const {
  if (!Cache) throw EAssertionFailed("Cache must not be nil! Did you call Opera.Init()?");
  return Cache.get();
}

TZVOpera_SpeedDial* TZVOpera::GetSpeedDial() {
  if (GetVersion() < kFirstVersionWithSpeedDial) {
    LastError = toe_SpeedDialNotAvailable;
    return nullptr;
  }
  if (!SpeedDial) throw EAssertionFailed("SpeedDial must not be nil! Did you call Opera.Init()?");
  return SpeedDial.get();
}

std::string TZVOpera::GetInstallDir() const {
  std::string dir;
  ZVOpera_Helper::GetOperaInstallDir(dir);
  return dir;
}

bool TZVOpera::GetIsInstalled() const { return ZVOpera_Helper::IsOperaInstalled(); }
bool TZVOpera::GetIsMultiUser() const { return ZVOpera_Helper::GetOperaIsMultiUser(); }
bool TZVOpera::GetIsRunning() const { return ZVOpera_Helper::IsOperaRunning(); }

std::string TZVOpera::GetOperaDef6Inifile() const {
  std::string file;
  ZVOpera_Helper::GetOperaDef6Inifile(file);
  return file;
}

}  // namespace ZVOpera
