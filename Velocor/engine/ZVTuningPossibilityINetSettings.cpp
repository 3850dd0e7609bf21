#include "Velocor/engine/ZVTuningPossibilityINetSettings.h"

#include "Outside/Corekit/Zvregistry.h"
#include "Velocor/engine/ZVQuestionnaire.h"

const TZVTuningPossibilityINetBrowserConnection::TTexts TZVTuningPossibilityINetBrowserConnection::kTexts = {
    "inetbrowserconnection", "Internet Explorer", "Internet Explorer: Number of simultaneous connections", 2042,
    2043};
const TZVTuningPossibilityINetBrowserConnection::TTexts TZVTuningPossibilityFireFoxBrowserConnection::kTexts = {
    "firefoxbrowserconnection", "Firefox", "Firefox: Number of simultaneous connections", 2044, 2045};
const TZVTuningPossibilityINetBrowserConnection::TTexts TZVTuningPossibilityOperaBrowserConnection::kTexts = {
    "operabrowserconnection", "Opera", "Opera: Number of simultaneous connections", 2046, 2047};

// ---- Area ------------------------------------------------------------------------------------

TZVTuningPossibilityINetSettingsArea::TZVTuningPossibilityINetSettingsArea(std::string Name)
    : TZVTuningPossibilityAreaScanBase(std::move(Name)),
      Optimization(std::make_unique<TZVInternetOptimization>(MachineSpeed)) {}

bool TZVTuningPossibilityINetSettingsArea::DoScan() {
  if (IsStopRequested()) return true;
  ProfileIndex = TZVQuestionnaire::InternetProfileIndexFor(*Optimization);
  TZVBrowserFilesSnapshot files;
  if (ProfileIndex < 0 || ProfileIndex >= Optimization->GetProfileCount()) return true;
  TZVInternetOptimizationProfile& profile = Optimization->GetProfile(ProfileIndex);
  if (profile.Id == "ctNoInternet") return true;

  TargetSettings.reset();
  CurrentSettings.reset();
  TargetSettings = std::make_unique<TZVInternetOptimizationSettings>(MachineSpeed, profile.BandwidthClass);
  CurrentSettings = std::make_unique<TZVInternetOptimizationSettings>(MachineSpeed, profile.BandwidthClass);
  for (int i = 0; i < TargetSettings->GetGroupCount(); ++i) {
    if (IsStopRequested()) return true;
    auto* group = &TargetSettings->GetGroup(i);
    std::shared_ptr<TZVTuningPossibilityINetBrowserConnection> p;
    if (dynamic_cast<TZVInternetOptimizationSettingsGroupInternetExplorer*>(group))
      p = std::make_shared<TZVTuningPossibilityINetBrowserConnection>(Self(), "1");
    else if (dynamic_cast<TZVInternetOptimizationSettingsGroupFireFox*>(group) &&
             TZVInternetOptimizationSettingsGroupFireFox::HasProfile())  // nothing to change without one
      p = std::make_shared<TZVTuningPossibilityFireFoxBrowserConnection>(Self(), "1");
    else if (dynamic_cast<TZVInternetOptimizationSettingsGroupOpera*>(group))
      p = std::make_shared<TZVTuningPossibilityOperaBrowserConnection>(Self(), "1");
    if (!p) continue;
    p->SetTargetGroup(group);
    p->SetCurrentGroup(&CurrentSettings->GetGroup(i));
    p->Profile = &profile;
    p->BuildSettings();
    AddPossibility(std::move(p));
  }
  return true;
}

// ---- Possibilities ---------------------------------------------------------------------------

TZVTuningPossibilityINetBrowserConnection::TZVTuningPossibilityINetBrowserConnection(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& SubId, const TTexts& Texts)
    : TZVTuningPossibilityBase(std::move(Area), Texts.Id, SubId, kCategoryInternet, kKindQuickOptimization),
      texts_(Texts) {
  DefaultPair = GetDefaultPair();
  RecommendedPair = GetRecommendedPair();
  SelectedPair = CurrentPair = GetCurrentPair();
  Generator10 = std::make_unique<TZVSettingGeneratorChooseOne>("Number of simultaneous HTTP 1.0 connections", "http10");
  Generator10->OnChange = [this](const std::string&, const std::string& v) { ChoiceChanged(true, v); };
  Generator11 = std::make_unique<TZVSettingGeneratorChooseOne>("Number of simultaneous HTTP 1.1 connections", "http11");
  Generator11->OnChange = [this](const std::string&, const std::string& v) { ChoiceChanged(false, v); };
}

TZVConnectionPair TZVTuningPossibilityINetBrowserConnection::PairOf(TZVInternetOptimizationSettingsGroup& Group) const {
  TZVConnectionPair pair = GetDefaultPair();
  TZVInternetOption* o = nullptr;
  if (Group.FindOption("http10", o)) pair.first = o->Value;
  if (Group.FindOption("http11", o)) pair.second = o->Value;
  return pair;
}

TZVConnectionPair TZVTuningPossibilityINetBrowserConnection::GetRecommendedPair() {
  if (TargetGroup == nullptr) return GetDefaultPair();
  for (auto& o : TargetGroup->Options) o->Assigned = false;
  TargetGroup->FillTargets();
  return PairOf(*TargetGroup);
}

TZVConnectionPair TZVTuningPossibilityINetBrowserConnection::GetCurrentPair() {
  if (TargetGroup == nullptr) return GetDefaultPair();
  TargetGroup->ReadCurrent();
  const TZVConnectionPair pair = PairOf(*TargetGroup);
  if (CurrentGroup) CurrentGroup->ReadCurrent();
  return pair;
}

void TZVTuningPossibilityINetBrowserConnection::SetTargetGroup(TZVInternetOptimizationSettingsGroup* Group) {
  TargetGroup = Group;
  RecommendedPair = GetRecommendedPair();
  SelectedPair = CurrentPair = GetCurrentPair();
}

void TZVTuningPossibilityINetBrowserConnection::BuildSettings() {
  const TZVConnectionPair def = GetDefaultPair(), recommended = GetRecommendedPair(), current = GetCurrentPair();
  CurrentPair = current;
  auto build = [](TZVSettingGeneratorChooseOne& g, std::int32_t def, std::int32_t current, std::int32_t recommended) {
    auto caption = [](std::int32_t v) { return FillPlaceholder("%d Connections", "%d", std::to_string(v)); };
    g.AddOption(caption(def), "1", def == current, false, true, "");
    if (current != def && current != recommended) g.AddOption(caption(current), "2", true, false, false, "");
    g.AddOption(caption(recommended), "3", recommended == current, true, false, "");
  };
  build(*Generator10, def.first, current.first, recommended.first);
  build(*Generator11, def.second, current.second, recommended.second);
}

void TZVTuningPossibilityINetBrowserConnection::ChoiceChanged(bool http10, const std::string& Value) {
  TZVConnectionPair from;
  if (Value == "1")
    from = GetDefaultPair();
  else if (Value == "2")
    from = GetCurrentPair();
  else if (Value == "3")
    from = GetRecommendedPair();
  else
    return;
  (http10 ? SelectedPair.first : SelectedPair.second) = http10 ? from.first : from.second;
}

std::string TZVTuningPossibilityINetBrowserConnection::GetDescriptionHTML() {
  std::string text = std::string("The \"") + texts_.Browser +
                     "\" web browser allows you to specify the maximum number of simultaneous connections to a given "
                     "web server. <br><br>";
  if (Profile == nullptr) return text;
  if (!Profile->Caption.empty() && Profile->Caption != Profile->TypeCaption)
    return text + FillPlaceholder(FillPlaceholder("These settings are currently not optimized for the Internet "
                                                  "connection selected in your profile: %s over %s",
                                                  "%s", HtmlEscapeMultiline(Profile->Caption)),
                                  "%s", HtmlEscapeMultiline(Profile->TypeCaption));
  return text + FillPlaceholder("These settings are currently not optimized for the Internet connection selected in "
                                "your profile: %s",
                                "%s", HtmlEscapeMultiline(Profile->TypeCaption));
}

std::string TZVTuningPossibilityINetBrowserConnection::GetRecommendationHTML() {
  const TZVConnectionPair r = GetRecommendedPair();
  return FillPlaceholder(FillPlaceholder("Specify your Internet connection settings so that you have sufficient speed "
                                         "to surf the Internet. <br><br>We recommend setting the number of "
                                         "simultaneous HTTP 1.0 connections to %d and the number of simultaneous HTTP "
                                         "1.1 connections to %d.",
                                         "%d", std::to_string(r.first)),
                         "%d", std::to_string(r.second));
}

std::string TZVTuningPossibilityINetBrowserConnection::GetSettingsHTML() {
  std::string a, b;
  Generator10->GetHTML(a);
  Generator11->GetHTML(b);
  return a + "<br>" + b;
}

bool TZVTuningPossibilityINetBrowserConnection::HandleMessage(const std::string& Msg) {
  const bool a = Generator10->HandleMessage(Msg);
  const bool b = Generator11->HandleMessage(Msg);
  return a || b;
}

std::uint8_t TZVTuningPossibilityINetBrowserConnection::GetListIcon(int& ImageId, HICON& Icon) {
  ImageId = texts_.ListGraphic;
  Icon = nullptr;
  return 1;
}

std::uint8_t TZVTuningPossibilityINetBrowserConnection::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  ImageId = texts_.HeaderGraphic;
  return 1;
}

bool TZVTuningPossibilityINetBrowserConnection::Apply() {
  if (TargetGroup == nullptr || CurrentGroup == nullptr) return true;
  TZVInternetOption* o = nullptr;
  if (TargetGroup->FindOption("http10", o)) o->SetValue(SelectedPair.first);
  if (TargetGroup->FindOption("http11", o)) o->SetValue(SelectedPair.second);
  // The group's display options hold whatever was read into it last; only the two numbers go.
  CurrentGroup->ReadCurrent();
  const TZVApplyDifferencesResult result = TargetGroup->ApplyDifferencesOf({"http10", "http11"}, *CurrentGroup);
  Zvregistry::IncreaseUsageData();
  CurrentPair = GetCurrentPair();
  return !(result & kApplyWriteFailed);
}
