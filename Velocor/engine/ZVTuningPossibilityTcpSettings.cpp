#include "Velocor/engine/ZVTuningPossibilityTcpSettings.h"

#include "Outside/Corekit/Zvregistry.h"
#include "Velocor/engine/ZVQuestionnaire.h"

namespace {
constexpr std::uint32_t kMachineSpeed = 1500;

template <class Group>
Group* FirstGroup(TZVInternetOptimizationSettings& settings) {
  for (auto& g : settings.Groups)
    if (auto* found = dynamic_cast<Group*>(g.get())) return found;
  return nullptr;
}
}  // namespace

const TZVTuningPossibilityCustomTcp::TTexts TZVTuningPossibilityTcpMTU::kTexts = {
    "tcpmtuconnection", "mtu", 1500, "Maximum packet size (MTU)", "%d bytes",
    "TCP/IP: Maximum packet size (MTU)", 2037, 2036,
    "The Internet protocol TCP/IP includes several parameters that specify how data should be sent and received. One "
    "of these is the maximum packet size, or technically speaking the Maximum Transmission Unit (MTU) parameter. MTU "
    "specifies the maximum size of any packet sent from your computer. <br><br>The current value of MTU for the "
    "Internet connection selected in your profile (%s) is not optimal. ",
    "Specify the MTU for your Internet connection to optimize surfing speed. <br><br>We recommend setting the MTU for "
    "your Internet connection to %d bytes."};

const TZVTuningPossibilityCustomTcp::TTexts TZVTuningPossibilityTcpRWin::kTexts = {
    "tcprwinconnection", "rwin", 17520, "Receiving window (RWIN)", "%d bytes",
    "TCP/IP: Receiving Window (RWIN)", 2039, 2038,
    "The Internet protocol TCP/IP includes several parameters that can specify how data should be sent and received. "
    "One of these is the Receiving Window (RWIN). RWIN specifies how much data can be sent before waiting for an "
    "acknowledgement from the other end.<br><br>The current value of RWIN is not optimized for the Internet "
    "connection selected in your profile (%s).",
    "Specify RWIN for your Internet connection to optimize surfing speed. <br><br>We recommend setting RWIN for your "
    "Internet connection to %d bytes."};

// The Id keys the Hidden and Ignore stores, so it never changes.
const TZVTuningPossibilityCustomTcp::TTexts TZVTuningPossibilityTcpTTL::kTexts = {
    "tcpttlconnection", "ttl", 128, "Time to Live (TTL)", "%d intermediate hosts",
    "TCP/IP: Packet Time to Live (TTL)", 2041, 2040,
    "The Internet protocol TCP/IP includes several fundamental parameters that specify how data should be sent and "
    "received. One of these is the packet Time to Live (TTL) parameter. TTL specifies how many intermediate hosts a "
    "packet sent from the current computer can visit before it must be discarded. <br><br>The current value of TTL "
    "for the Internet connection selected in your profile (%s) is not optimal.",
    "Specify TTL for your Internet connection to ensure problem-free access to any desired web site. <br><br>We "
    "recommend setting TTL for your Internet connection to %d intermediate hosts."};

// ---- Area ------------------------------------------------------------------------------------

TZVTuningPossibilityTcpSettingsArea::TZVTuningPossibilityTcpSettingsArea(std::string Name)
    : TZVTuningPossibilityAreaScanBase(std::move(Name)),
      Optimization(std::make_unique<TZVInternetOptimization>(kMachineSpeed)) {}

bool TZVTuningPossibilityTcpSettingsArea::DoScan() {
  if (IsStopRequested()) return true;
  // Later systems tune these themselves; the questionnaire (which loads every profile) is not
  // asked there at all.
  if (Zvregistry::CurrentOS() >= Zvregistry::kOsWindowsVista) return true;
  ProfileIndex = TZVQuestionnaire::InternetProfileIndexFor(*Optimization);
  if (ProfileIndex < 0 || ProfileIndex >= Optimization->GetProfileCount()) return true;
  TZVInternetOptimizationProfile& profile = Optimization->GetProfile(ProfileIndex);
  // "No Internet connection" leaves the settings as they are, as its text says.
  if (profile.Id == "ctNoInternet") return true;
  auto* target = FirstGroup<TZVInternetOptimizationSettingsGroupTcpIp>(*profile.Settings);
  auto* current = FirstGroup<TZVInternetOptimizationSettingsGroupTcpIp>(Optimization->GetCurrentSettings());
  if (target == nullptr) return true;

  auto add = [&](std::shared_ptr<TZVTuningPossibilityCustomTcp> p) {
    p->Profile = &profile;
    p->SetTargetGroup(target);
    p->SetCurrentGroup(current);
    p->BuildSettings();
    AddPossibility(std::move(p));
  };
  add(std::make_shared<TZVTuningPossibilityTcpMTU>(Self(), "1"));
  if (IsStopRequested()) return true;
  add(std::make_shared<TZVTuningPossibilityTcpRWin>(Self(), "1"));
  if (IsStopRequested()) return true;
  add(std::make_shared<TZVTuningPossibilityTcpTTL>(Self(), "1"));
  return true;
}

// ---- Possibilities ---------------------------------------------------------------------------

TZVTuningPossibilityCustomTcp::TZVTuningPossibilityCustomTcp(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                                             const std::string& SubId, const TTexts& Texts)
    : TZVTuningPossibilityBase(std::move(Area), Texts.Id, SubId, kCategoryInternet, kKindQuickOptimization),
      texts_(Texts) {}

std::int32_t TZVTuningPossibilityCustomTcp::OptionValue(TZVInternetOptimizationSettingsGroup* Group) {
  TZVInternetOption* o = nullptr;
  return Group->FindOption(texts_.Option, o) ? o->Value : GetDefaultValue();
}

std::int32_t TZVTuningPossibilityCustomTcp::GetRecommendedValue() {
  if (TargetGroup == nullptr) return GetDefaultValue();
  TargetGroup->FillTargets();
  return OptionValue(TargetGroup);
}

std::int32_t TZVTuningPossibilityCustomTcp::GetCurrentValue() {
  if (CurrentGroup == nullptr) return GetDefaultValue();
  CurrentGroup->ReadCurrent();
  return OptionValue(CurrentGroup);
}

void TZVTuningPossibilityCustomTcp::SetTargetGroup(TZVInternetOptimizationSettingsGroup* Group) {
  TargetGroup = Group;
  RecommendedValue = GetRecommendedValue();
}

void TZVTuningPossibilityCustomTcp::SetCurrentGroup(TZVInternetOptimizationSettingsGroup* Group) {
  CurrentGroup = Group;
  CurrentValue = SelectedValue = GetCurrentValue();
}

void TZVTuningPossibilityCustomTcp::BuildSettings() {
  DefaultValue = GetDefaultValue();
  RecommendedValue = GetRecommendedValue();
  SelectedValue = GetCurrentValue();
  Generator = std::make_unique<TZVSettingGeneratorChooseOne>(texts_.SettingCaption, "tcp");
  Generator->OnChange = [this](const std::string&, const std::string& value) { ChoiceChanged(value); };
  const std::int32_t current = GetCurrentValue();
  auto caption = [&](std::int32_t v) { return FillPlaceholder(texts_.ChoiceText, "%d", std::to_string(v)); };
  Generator->AddOption(caption(DefaultValue), "1", DefaultValue == current, false, true, "");
  if (current != DefaultValue && current != RecommendedValue) Generator->AddOption(caption(current), "2", true, false, false, "");
  Generator->AddOption(caption(RecommendedValue), "3", RecommendedValue == current, true, false, "");
}

void TZVTuningPossibilityCustomTcp::ChoiceChanged(const std::string& Value) {
  if (Value == "1") SelectedValue = GetDefaultValue();
  if (Value == "2") SelectedValue = CurrentValue;
  if (Value == "3") SelectedValue = GetRecommendedValue();
}

std::string TZVTuningPossibilityCustomTcp::GetDescriptionHTML() {
  return FillPlaceholder(texts_.Description, "%s", Profile ? HtmlEscapeMultiline(Profile->Caption) : "");
}

std::string TZVTuningPossibilityCustomTcp::GetRecommendationHTML() {
  return FillPlaceholder(texts_.Recommendation, "%d", std::to_string(GetRecommendedValue()));
}

std::string TZVTuningPossibilityCustomTcp::GetSettingsHTML() {
  std::string html;
  if (Generator) Generator->GetHTML(html);
  return html;
}

bool TZVTuningPossibilityCustomTcp::HandleMessage(const std::string& Msg) {
  return Generator && Generator->HandleMessage(Msg);
}

std::uint8_t TZVTuningPossibilityCustomTcp::GetListIcon(int& ImageId, HICON& Icon) {
  ImageId = texts_.ListGraphic;
  Icon = nullptr;
  return 1;
}

std::uint8_t TZVTuningPossibilityCustomTcp::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  ImageId = texts_.HeaderGraphic;
  return 1;
}

bool TZVTuningPossibilityCustomTcp::Apply() {
  if (TargetGroup == nullptr || CurrentGroup == nullptr) return true;
  TZVInternetOption* own = nullptr;
  if (TargetGroup->FindOption(texts_.Option, own)) own->SetValue(SelectedValue);
  // The three values share one group; applying one of them writes that one alone, compared with
  // a fresh read of the values in force.
  CurrentGroup->ReadCurrent();
  const TZVApplyDifferencesResult result = TargetGroup->ApplyDifferencesOf({texts_.Option}, *CurrentGroup);
  Zvregistry::IncreaseUsageData();
  if (result & kApplyWriteFailed) {
    CurrentValue = GetCurrentValue();
    return false;
  }
  CurrentValue = SelectedValue;
  return true;
}
