#include "Velocor/engine/ZVTuningPossibilityVisualEffects.h"

#include "Outside/Corekit/Changesettings.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/com/Com.h"
#include "Platform/core/Strings.h"
#include "Platform/ui/SystemParameters.h"
#include "Velocor/engine/ZVQuestionnaire.h"

namespace {

using TEffect = TZVTuningPossibilityOpticalCustom::TEffect;
using TApplicable = TZVTuningPossibilityOpticalCustom::TApplicable;
using TStore = TZVTuningPossibilityOpticalCustom::TStore;

constexpr const char* kAdvancedKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
constexpr const char* kDesktopKey = "Control Panel\\Desktop";
constexpr const char* kMaskValue = "UserPreferencesMask";

// The sixteen effects, in the order the area offers them.
constexpr TEffect kEffects[] = {
    {"TZVTuningPossibilityOpticalFolderBackgrounds", "FolderBackgrounds", "OpticalFolderBackgrounds",
     "Background images in specialized folder views", nullptr, false, 6, 6, TApplicable::OnlyXP, TStore::Advanced,
     "ListviewWatermark", 0, 0},
    {"TZVTuningPossibilityOpticalDragFullWindows", "DragFullWindows", "OpticalDragFullWindows",
     "Display of window contents when moving and resizing the window", nullptr, false, 3, 3, TApplicable::NotCode1,
     TStore::Parameter, nullptr, win::SPI_GETDRAGFULLWINDOWS, win::SPI_SETDRAGFULLWINDOWS},
    {"TZVTuningPossibilityOpticalTitleGradient", "TitleGradient", "OpticalTitleGradient",
     "Use gradient color transitions in title bars", nullptr, false, 3, 3, TApplicable::NotCode1, TStore::Parameter,
     nullptr, win::SPI_GETGRADIENTCAPTIONS, win::SPI_SETGRADIENTCAPTIONS},
    {"TZVTuningPossibilityOpticalCursorShadow", "CursorShadow", "OpticalCursorShadow",
     "Use a drop shadow for the mouse pointer", nullptr, false, 3, 3, TApplicable::Above4, TStore::Parameter, nullptr,
     win::SPI_GETCURSORSHADOW, win::SPI_SETCURSORSHADOW},
    {"TZVTuningPossibilityOpticalSetSelRect", "SetSelRect", "OpticalSetSelRect", "Semi-transparent selection rectangle",
     nullptr, false, 6, 6, TApplicable::Above6, TStore::Advanced, "ListviewAlphaSelect", 0, 0},
    {"TZVTuningPossibilityOpticalShadowBG", "ShadowBG", "OpticalShadowBG",
     "Use shadows behind icon labels on the desktop", nullptr, false, 3, 3, TApplicable::Above6, TStore::Advanced,
     "ListviewShadow", 0, 0},
    {"TZVTuningPossibilityOpticalShadowMenu", "ShadowMenu", "ShadowMenu", "Use shadows behind menus", nullptr, false, 3,
     3, TApplicable::Above5, TStore::Parameter, nullptr, win::SPI_GETDROPSHADOW, win::SPI_SETDROPSHADOW},
    {"TZVTuningPossibilityOpticalSmoothFont", "SmoothFont", "OpticalSmoothFont", "Smooth edges of screen fonts", nullptr,
     false, 3, 3, TApplicable::Above4, TStore::Parameter, nullptr, win::SPI_GETFONTSMOOTHING,
     win::SPI_SETFONTSMOOTHING},
    {"TZVTuningPossibilityAnimWindowAnimation", "WindowAnimation", "AnimWindowAnimation",
     "Animate windows when minimizing and maximizing",
     "Animate windows when opening, closing, minimizing and maximizing", true, 6, 4, TApplicable::Above4,
     TStore::Animation, nullptr, win::SPI_GETANIMATION, win::SPI_SETANIMATION},
    {"TZVTuningPossibilityAnimQuickInfo", "QuickInfo", "AnimQuickInfo", "Use animation to fade QuickInfo tips in and out",
     nullptr, true, 5, 5, TApplicable::Above4, TStore::Parameter, nullptr, win::SPI_GETTOOLTIPANIMATION,
     win::SPI_SETTOOLTIPANIMATION},
    {"TZVTuningPossibilityAnimSmoothScroll", "SmoothScroll", "SmoothScroll",
     "Animation of controls and elements inside windows", nullptr, true, 6, 6, TApplicable::VistaWithMask,
     TStore::PreferencesMask, nullptr, 0, 0},
    {"TZVTuningPossibilityAnimTaskbarAnimation", "TaskBarAnimation", "TaskbarAnimation",
     "Animated fading in of taskbar buttons", nullptr, true, 4, 4, TApplicable::Above5, TStore::Advanced,
     "TaskbarAnimations", 0, 0},
    {"TZVTuningPossibilityAnimFieldAnimation", "FieldAnimation", "FieldAnimation", "Animate drop-down list opening",
     nullptr, true, 5, 5, TApplicable::Above6, TStore::Parameter, nullptr, win::SPI_GETCOMBOBOXANIMATION,
     win::SPI_SETCOMBOBOXANIMATION},
    {"TZVTuningPossibilityAnimLBSmoothScroll", "LBSmoothScroll", "LBSmoothScroll", "Use soft scrolling in list boxes",
     nullptr, true, 6, 6, TApplicable::Above4, TStore::Parameter, nullptr, win::SPI_GETLISTBOXSMOOTHSCROLLING,
     win::SPI_SETLISTBOXSMOOTHSCROLLING},
    {"TZVTuningPossibilityAnimMenuFade", "MenuFade", "MenuFade", "Use soft fade on selected menu entries", nullptr, true,
     5, 5, TApplicable::Above4, TStore::Parameter, nullptr, win::SPI_GETSELECTIONFADE, win::SPI_SETSELECTIONFADE},
    {"TZVTuningPossibilityAnimMenuAnimation", "MenuAnimation", "MenuAnimation",
     "Use animations when opening and closing menus", nullptr, true, 6, 6, TApplicable::Above4, TStore::Parameter,
     nullptr, win::SPI_GETMENUANIMATION, win::SPI_SETMENUANIMATION},
};

// Resource texts.
constexpr const char* rsStyleTitle = "Visual effects for windows and controls";
constexpr const char* rsStyleDescription =
    "Visual effects provide a richly detailed graphical display of windows and control elements. Depending on the "
    "performance capacity of your graphics card, turning off Visual effects can improve system performance, but as a "
    "result your windows and control elements will be displayed with the less attractive square corners.";
constexpr const char* rsStyleRecommendOn =
    "Based on the settings in your profile and the performance capacity of your graphics card, we recommend that you "
    "turn visual effects on to improve display quality.";
constexpr const char* rsStyleRecommendOff =
    "Based on the settings in your profile and the performance capacity of your graphics card, we recommend that you "
    "turn visual effects off to increase system performance.";
constexpr const char* rsBackgroundTitle = "Background image on the desktop";
constexpr const char* rsBackgroundShown =
    "A background image is currently displayed on your desktop. Although a background image can be attractive, it "
    "does use additional memory and can slow down the Windows interface.";
constexpr const char* rsBackgroundGone =
    "No background image is currently displayed on your desktop because your previous background image was disabled "
    "by the Zelvo Velocor.";
constexpr const char* rsBackgroundRecommendOff =
    "Based on the settings in your profile we recommend that you disable your background image to increase system "
    "performance.";
constexpr const char* rsBackgroundRecommendOn =
    "Based on the new settings in your profile we recommend that you re-enable your background image to improve "
    "display quality.";
constexpr const char* rsEffectRecommendOn =
    "Based on the settings in your profile and the performance capacity of your graphics card, we recommend that you "
    "turn this effect on to improve display quality.";
constexpr const char* rsEffectRecommendOff =
    "Based on the settings in your profile and the performance capacity of your graphics card, we recommend that you "
    "turn this effect off to increase system performance.";
constexpr const char* rsEffectOn = "The visual effect  \"%s\" is currently turned on.";
constexpr const char* rsEffectOff = "The visual effect  \"%s\" is currently turned off.";
constexpr const char* rsTurnedOn = "Turned on";
constexpr const char* rsTurnedOff = "Turned off";

std::uint8_t SetIcon(int list, int header, bool wantHeader, int& ImageId) {
  ImageId = wantHeader ? header : list;
  return 1;
}

bool PreferencesMask(std::vector<win::BYTE>& mask) {
  return Zvregistry::GetRegBinaryValue(win::HKEY_CURRENT_USER, kDesktopKey, kMaskValue, mask);
}

}  // namespace

// ---- the area --------------------------------------------------------------------------------

bool TZVTuningPossibilityVisualEffectsArea::DoScan() {
  if (IsStopRequested()) return true;
  Criterion = TZVQuestionnaire::StoredVisualEffects();
  if (Criterion == 1) return true;
  auto self = Self();
  if (Zvregistry::CurrentOS() >= 6) {
    auto style = std::make_shared<TZVTuningPossibilityVisualStyle>(self, Criterion, "1");
    if (style->HasThemeManager()) AddPossibility(style);
  }
  AddPossibility(std::make_shared<TZVTuningPossibilityDesktopBackground>(self, Criterion, "1"));
  for (std::size_t i = 0; i < TZVTuningPossibilityOpticalCustom::EffectCount(); ++i) AddEffect(i);
  return true;
}

void TZVTuningPossibilityVisualEffectsArea::AddEffect(std::size_t Index) {
  if (IsStopRequested()) return;
  auto effect = std::make_shared<TZVTuningPossibilityOpticalCustom>(Self(), Criterion, "1",
                                                                    TZVTuningPossibilityOpticalCustom::Effect(Index));
  effect->Initialize();
  if (effect->IsApplicable()) AddPossibility(effect);
}

// ---- visual style ----------------------------------------------------------------------------

TZVTuningPossibilityVisualStyle::TZVTuningPossibilityVisualStyle(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_,
                                                                 std::uint8_t Criterion_, const std::string& SubId)
    : TZVTuningPossibilityBase(std::move(Area_), "visualstyle", SubId, kCategoryVisualEffects, kKindQuickOptimization),
      Criterion(Criterion_), Threshold(Zvregistry::CurrentOS() < 7 ? 4 : 3) {
  const bool vista = Zvregistry::CurrentOS() == 7;
  const std::string styleFile = vista ? "aero.msstyles" : "luna.msstyles";
  const std::string classicName = vista ? "@themeui.dll,-854" : "@themeui.dll,-880";

  // The scan thread keeps COM for the rest of its life, as the manager's objects need.
  win::CoInitialize(nullptr);
  auto manager = ThemeUI::CreateThemeManager();
  if (!manager) return;
  RestoreScheme = manager->GetSelectedScheme();
  const int count = manager->GetSchemeCount();
  for (int i = 0; i < count && (!ClassicScheme || !StandardScheme); ++i) {
    auto scheme = manager->GetScheme(i);
    if (!scheme) continue;  // a scheme that cannot be read is skipped
    std::string path = scheme->GetPath();
    const auto cut = path.find_last_of("\\/");
    const std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
    if (!ClassicScheme) {
      const int styles = scheme->GetStyleCount();
      for (int s = 0; s < styles; ++s) {
        auto style = scheme->GetStyle(s);
        if (style && style->GetName() == classicName) {
          ClassicScheme = scheme;
          break;
        }
      }
    }
    if (!StandardScheme && win::NamesEqual(file, styleFile)) StandardScheme = scheme;
  }
  if (!ClassicScheme) return;
  if (!RestoreScheme) RestoreScheme = StandardScheme;
  // Nothing in use and no standard style: nothing to compare with or to turn styles back on with.
  if (!RestoreScheme) return;
  CurrentOn = SelectedOn = ClassicScheme->GetDisplayName() != RestoreScheme->GetDisplayName();
  // The classic look is on now: turning styles on brings the standard one, which must exist.
  if (!CurrentOn) RestoreScheme = StandardScheme;
  if (!RestoreScheme) return;
  Manager = std::move(manager);

  Generator = std::make_unique<TZVSettingGeneratorChooseOne>("Visual styles", "VisualStyle");
  Generator->AddOption(rsTurnedOn, "Enabled", CurrentOn, Criterion >= Threshold, true, "");
  Generator->AddOption(rsTurnedOff, "Disabled", !CurrentOn, Criterion < Threshold, false, "");
  Generator->OnChange = [this](const std::string&, const std::string& value) {
    if (value == "Enabled") SelectedOn = true;
    if (value == "Disabled") SelectedOn = false;
  };
}

std::string TZVTuningPossibilityVisualStyle::GetTitle() { return rsStyleTitle; }
std::string TZVTuningPossibilityVisualStyle::GetDescriptionHTML() { return rsStyleDescription; }
std::string TZVTuningPossibilityVisualStyle::GetRecommendationHTML() {
  return Criterion >= Threshold ? rsStyleRecommendOn : rsStyleRecommendOff;
}
std::string TZVTuningPossibilityVisualStyle::GetSettingsHTML() {
  std::string html;
  if (Generator) Generator->GetHTML(html);
  return html;
}
bool TZVTuningPossibilityVisualStyle::HandleMessage(const std::string& Msg) {
  return Generator && Generator->HandleMessage(Msg);
}
std::uint8_t TZVTuningPossibilityVisualStyle::GetListIcon(int& ImageId, HICON& Icon) {
  Icon = nullptr;
  return SetIcon(2062, 2063, false, ImageId);
}
std::uint8_t TZVTuningPossibilityVisualStyle::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  return SetIcon(2062, 2063, true, ImageId);
}

bool TZVTuningPossibilityVisualStyle::Apply() {
  if (CurrentOn == SelectedOn) return true;
  if (!Manager) return false;
  auto inUse = Manager->GetSelectedScheme();
  if (!Zvregistry::BackupTheme(inUse ? inUse->GetDisplayName() : std::string())) return false;
  Manager->SetSelectedScheme(SelectedOn ? RestoreScheme : ClassicScheme);
  if (win::FAILED(Manager->GetLastResult())) return false;
  Manager->ApplyNow();
  if (win::FAILED(Manager->GetLastResult())) return false;
  CurrentOn = SelectedOn;
  return true;
}

// ---- desktop background ----------------------------------------------------------------------

TZVTuningPossibilityDesktopBackground::TZVTuningPossibilityDesktopBackground(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, std::uint8_t Criterion_, const std::string& SubId)
    : TZVTuningPossibilityBase(std::move(Area_), "DesktopBackground", SubId, kCategoryVisualEffects,
                               kKindQuickOptimization),
      Criterion(Criterion_) {
  Generator = std::make_unique<TZVSettingGeneratorCheckBox>(rsBackgroundTitle, "DesktopBackground");
  Generator->LabelText = "Show";
  std::string wallpaper;
  CurrentShown = win::SystemParametersInfo(win::SPI_GETDESKWALLPAPER, 255, &wallpaper, 0) && !wallpaper.empty();
  SelectedShown = CurrentShown;
  Generator->Checked = CurrentShown;
  Generator->OnChange = [this](const std::string&, const std::string& value) { SelectedShown = value == "1"; };
}

std::string TZVTuningPossibilityDesktopBackground::GetTitle() { return rsBackgroundTitle; }
std::string TZVTuningPossibilityDesktopBackground::GetDescriptionHTML() {
  return CurrentShown ? rsBackgroundShown : rsBackgroundGone;
}
std::string TZVTuningPossibilityDesktopBackground::GetRecommendationHTML() {
  return CurrentShown ? rsBackgroundRecommendOff : rsBackgroundRecommendOn;
}
std::string TZVTuningPossibilityDesktopBackground::GetSettingsHTML() {
  std::string html;
  Generator->GetHTML(html);
  return html;
}
bool TZVTuningPossibilityDesktopBackground::HandleMessage(const std::string& Msg) {
  return Generator->HandleMessage(Msg);
}
std::uint8_t TZVTuningPossibilityDesktopBackground::GetListIcon(int& ImageId, HICON& Icon) {
  Icon = nullptr;
  return SetIcon(2066, 2067, false, ImageId);
}
std::uint8_t TZVTuningPossibilityDesktopBackground::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  return SetIcon(2066, 2067, true, ImageId);
}

bool TZVTuningPossibilityDesktopBackground::Apply() {
  if (SelectedShown == CurrentShown) return true;
  if (SelectedShown) return false;
  // The value goes through Corekit first, so the session records the wallpaper that was set;
  // only then is the running system told.
  if (!Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, kDesktopKey, "Wallpaper", "")) return false;
  std::string none;
  win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, &none, win::SPIF_SENDCHANGE);
  Zvregistry::IncreaseUsageData();
  CurrentShown = false;
  return true;
}

// ---- the effects -----------------------------------------------------------------------------

std::size_t TZVTuningPossibilityOpticalCustom::EffectCount() { return std::size(kEffects); }
const TEffect& TZVTuningPossibilityOpticalCustom::Effect(std::size_t Index) { return kEffects[Index]; }

std::uint8_t TZVTuningPossibilityOpticalCustom::ThresholdFor(const TEffect& e, int OsCode) {
  return OsCode == 7 ? e.VistaThreshold : e.Threshold;
}
const char* TZVTuningPossibilityOpticalCustom::TitleFor(const TEffect& e, int OsCode) {
  return OsCode == 7 && e.VistaTitle ? e.VistaTitle : e.Title;
}

TZVTuningPossibilityOpticalCustom::TZVTuningPossibilityOpticalCustom(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, std::uint8_t Criterion_, const std::string& SubId,
    const TEffect& Effect_)
    : TZVTuningPossibilityBase(std::move(Area_), Effect_.Id, SubId, kCategoryVisualEffects, kKindQuickOptimization),
      Criterion(Criterion_), effect_(Effect_) {}

void TZVTuningPossibilityOpticalCustom::Initialize() {
  Threshold = ThresholdFor(effect_, Zvregistry::CurrentOS());
  WindowsDefault = GetWindowsDefault();
  RecommendedOn = GetRecommendedState();
  const bool current = GetCurrentState();
  SelectedOn = current;
  // The list's caption is the title every Windows shows.
  Generator = std::make_unique<TZVSettingGeneratorChooseOne>(effect_.Title, effect_.GeneratorName);
  Generator->AddOption(rsTurnedOff, "F", !current, !RecommendedOn, false, "");
  Generator->AddOption(rsTurnedOn, "T", current, RecommendedOn, false, "");
  Generator->OnChange = [this](const std::string&, const std::string& value) { SelectedOn = value == "T"; };
}

bool TZVTuningPossibilityOpticalCustom::IsApplicable() const {
  const int os = Zvregistry::CurrentOS();
  switch (effect_.Applicable) {
    case TApplicable::OnlyXP: return os == 6;
    case TApplicable::NotCode1: {
      win::BOOL extension = 0;
      return os != 1 || win::SystemParametersInfo(win::SPI_GETWINDOWSEXTENSION, 1, &extension, 0);
    }
    case TApplicable::Above4: return os > 4;
    case TApplicable::Above5: return os > 5;
    case TApplicable::Above6: return os > 6;
    case TApplicable::VistaWithMask: {
      std::vector<win::BYTE> mask;
      return os >= 7 && PreferencesMask(mask);
    }
  }
  return false;
}

bool TZVTuningPossibilityOpticalCustom::GetCurrentState() const {
  switch (effect_.Store) {
    case TStore::Advanced: {
      bool on = false;
      if (!Zvregistry::GetRegSettingEx(win::HKEY_CURRENT_USER, kAdvancedKey, effect_.ValueName, on)) return false;
      return on;
    }
    case TStore::Parameter: {
      win::BOOL on = 0;  // a failed call leaves it off
      win::SystemParametersInfo(effect_.GetAction, 0, &on, 0);
      return on != 0;
    }
    case TStore::Animation: {
      win::ANIMATIONINFO info{sizeof(win::ANIMATIONINFO), 0};
      win::SystemParametersInfo(win::SPI_GETANIMATION, sizeof info, &info, 0);
      return info.iMinAnimate != 0;
    }
    case TStore::PreferencesMask: {
      std::vector<win::BYTE> mask;
      if (!PreferencesMask(mask)) return false;
      return mask.size() < 6 || (mask[4] & 0x02) != 0;
    }
  }
  return false;
}

std::string TZVTuningPossibilityOpticalCustom::GetTitle() { return TitleFor(effect_, Zvregistry::CurrentOS()); }

std::string TZVTuningPossibilityOpticalCustom::GetDescriptionHTML() {
  return FillPlaceholder(GetCurrentState() ? rsEffectOn : rsEffectOff, "%s", HtmlEscape(GetTitle()));
}

std::string TZVTuningPossibilityOpticalCustom::GetRecommendationHTML() {
  return RecommendedOn ? rsEffectRecommendOn : rsEffectRecommendOff;
}

std::string TZVTuningPossibilityOpticalCustom::GetSettingsHTML() {
  std::string html;
  if (Generator) Generator->GetHTML(html);
  return html;
}

bool TZVTuningPossibilityOpticalCustom::HandleMessage(const std::string& Msg) {
  return Generator && Generator->HandleMessage(Msg);
}

std::uint8_t TZVTuningPossibilityOpticalCustom::GetListIcon(int& ImageId, HICON& Icon) {
  Icon = nullptr;
  return effect_.Anim ? SetIcon(2070, 2071, false, ImageId) : SetIcon(2068, 2069, false, ImageId);
}

std::uint8_t TZVTuningPossibilityOpticalCustom::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  return effect_.Anim ? SetIcon(2070, 2071, true, ImageId) : SetIcon(2068, 2069, true, ImageId);
}

bool TZVTuningPossibilityOpticalCustom::ChangeSystemSetting(unsigned Action, int Value) {
  if (!Zvregistry::Backup_Running()) return false;
  const int journal = Zvregistry::JournalStart();
  const bool changed = Changesettings::ChangeSetting(Action, Value);
  Zvregistry::JournalCommit(journal);
  JournalId = static_cast<std::uint32_t>(journal);
  Zvregistry::JournalEnd();
  return changed;
}

bool TZVTuningPossibilityOpticalCustom::Apply() {
  switch (effect_.Store) {
    case TStore::Advanced: {
      if (!Zvregistry::SetRegDWORDValue(win::HKEY_CURRENT_USER, kAdvancedKey, effect_.ValueName, SelectedOn ? 1 : 0))
        return false;
      Zvregistry::IncreaseUsageData();
      return true;
    }
    case TStore::Parameter:
    case TStore::Animation:
      return ChangeSystemSetting(effect_.SetAction, SelectedOn ? 1 : 0);
    case TStore::PreferencesMask: {
      std::vector<win::BYTE> mask;
      if (!PreferencesMask(mask) || mask.size() < 6) return false;
      if (SelectedOn)
        mask[4] = static_cast<win::BYTE>(mask[4] | 0x02);
      else
        mask[4] = static_cast<win::BYTE>(mask[4] & ~0x02);
      if (!Zvregistry::SetRegBinaryValue(win::HKEY_CURRENT_USER, kDesktopKey, kMaskValue, mask)) return false;
      Zvregistry::IncreaseUsageData();
      return true;
    }
  }
  return false;
}
