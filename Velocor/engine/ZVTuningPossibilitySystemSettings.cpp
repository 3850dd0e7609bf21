#include "Velocor/engine/ZVTuningPossibilitySystemSettings.h"

#include "Outside/Corekit/Changesettings.h"
#include "Outside/Corekit/Zvregistry.h"

namespace {

constexpr const char* kControlKey = "SYSTEM\\CurrentControlSet\\Control";
constexpr const char* kMemoryManagementKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
constexpr const char* kDesktopKey = "Control Panel\\Desktop";
constexpr unsigned SPI_SETMENUSHOWDELAY = 107;

// Resource texts.
constexpr TZVTuningPossibilityIntSetting::TTexts kServiceTexts{
    "Waiting time for services to shut down",
    "At shutdown, Windows waits a certain time for all system services to end.  If this waiting time is set too "
    "high, shutdown of the entire system can be greatly slowed down by individual services.",
    "Reduce the waiting time to 15 seconds to speed up shutdown and still give services adequate time for a clean "
    "shutdown.",
    2034, 2035};
constexpr TZVTuningPossibilityIntSetting::TTexts kAppTexts{
    "Waiting time for programs to shut down",
    "At shutdown, Windows waits a certain time for all programs to exit.  If this waiting time is set too high, "
    "shutdown of the entire system can be greatly slowed down by individual programs.",
    "Reduce the waiting time to 15 seconds to speed up shutdown and still give programs adequate time for a clean "
    "shutdown.",
    2032, 2033};
constexpr TZVTuningPossibilityIntSetting::TTexts kPageFileTexts{
    "Overwrite the page file at shutdown",
    "At shutdown, Windows can overwrite the page file with zeroes to prevent unauthorized access to private "
    "information such as passwords. However, this process significantly adds to shutdown time.",
    "Turn this option off, if you have no urgent need for it. Overwriting the page file slows down shutdown and "
    "does not fully protect data stored on your computer.<br><br>For effective protection from unauthorized "
    "access, we recommend encryption of your entire  hard disk.",
    2058, 2059};
constexpr TZVTuningPossibilityIntSetting::TTexts kMenuTexts{
    "Waiting time for submenu display",
    "When navigating through a complex set of menus, you have to hold the mouse pointer over an entry for a certain "
    "time before the submenu opens. <br><br>Too high a setting for the waiting time will unnecessarily slow you "
    "down, while too low a setting will cause submenus to open unintentionally.",
    "Reduce waiting time to 200 milliseconds to speed up menu navigation.",
    2099, 2100};

constexpr const char* rsPageFileCaption = "Automatic overwriting of the page file";
constexpr const char* rsPageFileEnable = "Every time you shut down (slow)";
constexpr const char* rsPageFileDisable = "Turned off";

// A numeric list over a value kept in milliseconds but shown in `scale` units.
std::unique_ptr<TZVSettingGeneratorChooseOneNumeric> NumericGenerator(const char* caption, const char* name,
                                                                      int value, std::uint8_t unit, int defaultOption,
                                                                      int recommendedOption, int scale,
                                                                      int& pending) {
  auto g = std::make_unique<TZVSettingGeneratorChooseOneNumeric>(caption, name, value / scale, unit);
  g->AddOption(defaultOption, false, true);
  g->AddOption(recommendedOption, true, false);
  g->OnChange = [&pending, scale](const std::string&, int v) { pending = v * scale; };
  return g;
}

}  // namespace

bool TZVTuningPossibilitySystemSettingsArea::DoScan() {
  if (IsStopRequested()) return true;
  auto self = Self();
  AddPossibility(std::make_shared<TZVTuningPossibilityWaitToKillServiceTimeOut>(self));
  AddPossibility(std::make_shared<TZVTuningPossibilityWaitToKillAppTimeOut>(self));
  AddPossibility(std::make_shared<TZVTuningPossibilityClearPageFileAtShutdown>(self));
  AddPossibility(std::make_shared<TZVTuningPossibilityMenuResponsiveness>(self));
  return true;
}

// ---- shared pattern --------------------------------------------------------------------------

TZVTuningPossibilityIntSetting::TZVTuningPossibilityIntSetting(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_,
                                                               const char* Id, const char* Category,
                                                               std::uint8_t Kind, const TTexts& Texts, int Value,
                                                               int WindowsDefault, int Recommended)
    : TZVTuningPossibilityBase(std::move(Area_), Id, "1", Category, Kind), Current(Value), Pending(Value),
      texts_(Texts), WindowsDefault_(WindowsDefault), Recommended_(Recommended) {}

std::string TZVTuningPossibilityIntSetting::GetSettingsHTML() {
  std::string html;
  generator_->GetHTML(html);
  return html;
}

bool TZVTuningPossibilityIntSetting::HandleMessage(const std::string& Msg) { return generator_->HandleMessage(Msg); }

std::uint8_t TZVTuningPossibilityIntSetting::GetListIcon(int& ImageId, HICON& Icon) {
  ImageId = texts_.ListGraphic;
  Icon = nullptr;
  return 1;
}

std::uint8_t TZVTuningPossibilityIntSetting::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  ImageId = texts_.HeaderGraphic;
  return 1;
}

bool TZVTuningPossibilityIntSetting::Apply() {
  if (Pending == Current) return true;
  if (!Write()) return false;
  Current = Pending;
  Zvregistry::IncreaseUsageData();
  return true;
}

// ---- the four settings -----------------------------------------------------------------------

TZVTuningPossibilityShutdownTimeOut::TZVTuningPossibilityShutdownTimeOut(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, const char* Id, const TTexts& Texts, const char* ValueName,
    const char* GeneratorName)
    : TZVTuningPossibilityIntSetting(std::move(Area_), Id, kCategorySystemSettings, kKindQuickOptimization, Texts,
                                     Zvregistry::GetRegIntValue(win::HKEY_LOCAL_MACHINE, kControlKey, ValueName, 20000),
                                     20000, 15000),
      valueName_(ValueName) {
  generator_ = NumericGenerator(Texts.Title, GeneratorName, Current, 1, 20, 15, 1000, Pending);
}

bool TZVTuningPossibilityShutdownTimeOut::Write() {
  return Zvregistry::SetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kControlKey, valueName_,
                                      static_cast<win::DWORD>(Pending));
}

TZVTuningPossibilityWaitToKillServiceTimeOut::TZVTuningPossibilityWaitToKillServiceTimeOut(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_)
    : TZVTuningPossibilityShutdownTimeOut(std::move(Area_), "killservicetimeout", kServiceTexts,
                                          "WaitToKillServiceTimeout", "killservicetimeout") {}

TZVTuningPossibilityWaitToKillAppTimeOut::TZVTuningPossibilityWaitToKillAppTimeOut(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_)
    : TZVTuningPossibilityShutdownTimeOut(std::move(Area_), "killsapptimeout", kAppTexts, "WaitToKillAppTimeout",
                                          "killapptimeout") {}

TZVTuningPossibilityClearPageFileAtShutdown::TZVTuningPossibilityClearPageFileAtShutdown(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_)
    : TZVTuningPossibilityIntSetting(
          std::move(Area_), "clearpagefile", kCategoryPerformanceReducing, kKindPerformanceAdvisor, kPageFileTexts,
          Zvregistry::GetRegSetting(win::HKEY_LOCAL_MACHINE, kMemoryManagementKey, "ClearPageFileAtShutdown", false)
              ? 1
              : 0,
          0, 0) {
  auto g = std::make_unique<TZVSettingGeneratorChooseOne>(rsPageFileCaption, "ClearPageFile");
  g->AddOption(rsPageFileEnable, "Enable", Pending != 0, false, false, "");
  g->AddOption(rsPageFileDisable, "Disable", Pending == 0, true, false, "");
  g->OnChange = [this](const std::string&, const std::string& value) {
    if (value == "Disable") Pending = 0;
    if (value == "Enable") Pending = 1;
  };
  generator_ = std::move(g);
}

bool TZVTuningPossibilityClearPageFileAtShutdown::Write() {
  return Zvregistry::SetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kMemoryManagementKey, "ClearPageFileAtShutdown",
                                      static_cast<win::DWORD>(Pending));
}

namespace {
int ReadMenuShowDelay() {
  const std::string text = Zvregistry::GetRegStringValueDef(win::HKEY_CURRENT_USER, kDesktopKey, "MenuShowDelay", "400");
  // A text that is no decimal number counts as Windows' default.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 400;
  return std::stoi(text);
}
}  // namespace

TZVTuningPossibilityMenuResponsiveness::TZVTuningPossibilityMenuResponsiveness(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_)
    : TZVTuningPossibilityIntSetting(std::move(Area_), "menuresponsiveness", kCategorySystemSettings,
                                     kKindQuickOptimization, kMenuTexts, ReadMenuShowDelay(), 400, 200) {
  generator_ = NumericGenerator("Waiting time for submenu display", "MenuResponsiveness", Current, 0, 400, 200, 1,
                                Pending);
}

bool TZVTuningPossibilityMenuResponsiveness::Write() {
  return Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, kDesktopKey, "MenuShowDelay", std::to_string(Pending));
}

bool TZVTuningPossibilityMenuResponsiveness::Apply() {
  if (Pending == Current) return true;
  if (!Write()) return false;
  Zvregistry::IncreaseUsageData();
  Current = Pending;
  // Only a delay that is stored is put in force, so a failed apply changes nothing at all.
  Changesettings::ChangeSetting(SPI_SETMENUSHOWDELAY, Pending);
  return true;
}
