#include "Velocor/engine/ZVTuningPossibilityBrowser.h"

#include <typeinfo>

#include "Outside/Corekit/Zvregistry.h"
#include "Velocor/engine/ZVQuestionnaire.h"

const TZVTuningPossibilityCustomBrowser::TTexts TZVTuningPossibilityBrowserIE::kTexts = {
    "browserie", "Internet Explorer: Web site display",
    "The Internet Explorer settings for web site display are not optimized for your computer or for the Internet "
    "connection ",
    " selected in your profile.", 2042, 2043};
const TZVTuningPossibilityCustomBrowser::TTexts TZVTuningPossibilityBrowserOpera::kTexts = {
    "browseropera", "Opera: Web site display",
    "The Opera settings for web site display are not optimal for the Internet connection selected in your profile, ",
    ",  or for your computer.", 2046, 2047};
const TZVTuningPossibilityCustomBrowser::TTexts TZVTuningPossibilityBrowserFirefox::kTexts = {
    "browserfirefox", "Firefox: Web site display",
    "The Firefox settings for web site display are not optimal for the Internet connection selected in your "
    "profile, ",
    ",  or for your computer.", 2044, 2045};

// ---- Area ------------------------------------------------------------------------------------

TZVTuningPossibilityBrowserArea::TZVTuningPossibilityBrowserArea(std::string Name)
    : TZVTuningPossibilityAreaScanBase(std::move(Name)),
      Optimization(std::make_unique<TZVInternetOptimization>(MachineSpeed)) {}

bool TZVTuningPossibilityBrowserArea::DoScan() {
  if (IsStopRequested()) return true;
  ProfileIndex = TZVQuestionnaire::InternetProfileIndexFor(*Optimization);
  TZVBrowserFilesSnapshot files;
  if (ProfileIndex <= 0 || ProfileIndex >= Optimization->GetProfileCount()) return true;
  TZVInternetOptimizationProfile& profile = Optimization->GetProfile(ProfileIndex);
  if (profile.Id == "ctNoInternet") return true;

  CurrentSettings.reset();
  CurrentSettings = std::make_unique<TZVInternetOptimizationSettings>(MachineSpeed, profile.BandwidthClass);
  for (auto& target : profile.Settings->Groups) {
    if (IsStopRequested()) return true;
    std::shared_ptr<TZVTuningPossibilityCustomBrowser> p;
    if (dynamic_cast<TZVInternetOptimizationSettingsGroupInternetExplorer*>(target.get()))
      p = std::make_shared<TZVTuningPossibilityBrowserIE>(Self(), "1");
    else if (dynamic_cast<TZVInternetOptimizationSettingsGroupOpera*>(target.get()))
      p = std::make_shared<TZVTuningPossibilityBrowserOpera>(Self(), "1");
    else if (dynamic_cast<TZVInternetOptimizationSettingsGroupFireFox*>(target.get()) &&
             TZVInternetOptimizationSettingsGroupFireFox::HasProfile())  // nothing to change without one
      p = std::make_shared<TZVTuningPossibilityBrowserFirefox>(Self(), "1");
    if (!p) continue;
    // Targets and values in force are paired by class: the profile's settings were made when the
    // area was, and a browser installed or removed since then must not meet another's values.
    TZVInternetOptimizationSettingsGroup* current = nullptr;
    const TZVInternetOptimizationSettingsGroup& wanted = *target;
    for (auto& g : CurrentSettings->Groups) {
      const TZVInternetOptimizationSettingsGroup& candidate = *g;
      if (typeid(candidate) == typeid(wanted)) current = g.get();
    }
    if (current == nullptr) continue;
    p->SetTargetGroup(target.get());
    p->SetCurrentGroup(current);
    p->Profile = &profile;
    p->BuildSettings();
    AddPossibility(std::move(p));
  }
  return true;
}

// ---- Possibilities ---------------------------------------------------------------------------

TZVTuningPossibilityCustomBrowser::TZVTuningPossibilityCustomBrowser(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& SubId, const TTexts& Texts)
    : TZVTuningPossibilityBase(std::move(Area), Texts.Id, SubId, kCategoryInternet, kKindQuickOptimization),
      texts_(Texts) {
  Generator = std::make_unique<TZVSettingGeneratorChooseOne>("Optimization selection", "browser");
  Generator->OnChange = [this](const std::string&, const std::string& value) { SelectedState = value == "1"; };
}

bool TZVTuningPossibilityCustomBrowser::IsOptimized() {
  if (TargetGroup == nullptr || CurrentGroup == nullptr) return GetDefaultState();
  return TargetGroup->SameValues(*CurrentGroup);
}

void TZVTuningPossibilityCustomBrowser::SetTargetGroup(TZVInternetOptimizationSettingsGroup* Group) {
  TargetGroup = Group;
  RecommendedState = GetRecommendedState();
  SelectedState = IsOptimized();
}

void TZVTuningPossibilityCustomBrowser::SetCurrentGroup(TZVInternetOptimizationSettingsGroup* Group) {
  CurrentGroup = Group;
  if (CurrentGroup) CurrentGroup->ReadCurrent();
}

void TZVTuningPossibilityCustomBrowser::BuildSettings() {
  DefaultState = GetDefaultState();
  RecommendedState = GetRecommendedState();
  if (TargetGroup) TargetGroup->FillTargets();
  if (CurrentGroup) CurrentGroup->ReadCurrent();
  const bool optimized = IsOptimized();
  Generator->AddOption("optimize", "1", optimized, true, false, "");
  Generator->AddOption("not optimized", "2", !optimized, false, false, "");
  SelectedState = optimized;
}

std::string TZVTuningPossibilityCustomBrowser::GetDescriptionHTML() {
  std::string connection;
  if (Profile != nullptr) {
    connection = !Profile->Caption.empty() && Profile->Caption != Profile->TypeCaption
                     ? Profile->Caption + " over " + Profile->TypeCaption
                     : Profile->TypeCaption;
  }
  return std::string(texts_.DescriptionBefore) + "\"" + HtmlEscapeMultiline(connection) + "\"" +
         texts_.DescriptionAfter;
}

std::string TZVTuningPossibilityCustomBrowser::GetRecommendationHTML() {
  return "Your browser settings should correspond to your Internet connection and your computer's performance "
         "capacity to enable you to surf the Internet at the highest possible speed.<br>If you accept this "
         "recommendation, Zelvo Velocor will automatically implement the necessary optimizations for you.";
}

std::string TZVTuningPossibilityCustomBrowser::GetSettingsHTML() {
  std::string html;
  Generator->GetHTML(html);
  return html;
}

bool TZVTuningPossibilityCustomBrowser::HandleMessage(const std::string& Msg) { return Generator->HandleMessage(Msg); }

std::uint8_t TZVTuningPossibilityCustomBrowser::GetListIcon(int& ImageId, HICON& Icon) {
  ImageId = texts_.ListGraphic;
  Icon = nullptr;
  return 1;
}

std::uint8_t TZVTuningPossibilityCustomBrowser::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  ImageId = texts_.HeaderGraphic;
  return 1;
}

bool TZVTuningPossibilityCustomBrowser::Apply() {
  // "not optimized" never changes the browser.
  if (!SelectedState || TargetGroup == nullptr || CurrentGroup == nullptr) return true;
  const TZVApplyDifferencesResult result = TargetGroup->ApplyDifferences(*CurrentGroup);
  Zvregistry::IncreaseUsageData();
  CurrentGroup->ReadCurrent();
  return !(result & kApplyWriteFailed);
}
