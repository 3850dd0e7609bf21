#include "Velocor/engine/ZVTuningPossibilityServices.h"

#include <exception>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Components/winlayer/NTException.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"

using namespace winlayer;

namespace {

constexpr const char* kPrefetchKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";
constexpr const char* kSuperFetchService = "SysMain";

// Query configuration and change configuration.
constexpr win::DWORD kServiceAccess = 3;

// Resource texts.
constexpr const char* rsCategoryCaption = "Category";
constexpr const char* rsCategoryValue = "Windows service";
constexpr const char* rsStartupTypeCaption = "Startup type";
constexpr const char* rsKindTexts[] = {"Automatic", "Automatic (delayed startup)", "Manual", "Disabled "};
constexpr const char* rsUnknownKind = "Unknown startup type";

constexpr const char* rsUnneededRecommendation =
    "We recommend that this service be disabled because your system configuration does not need it. It does not "
    "make sense therefore to enable this service every time your system starts up.";
constexpr const char* rsManualRecommendation =
    "We recommend that you switch this service to \"Manual\" instead of \"Automatic\" startup. This will speed up the "
    "system startup process and still leave Windows and other programs the option of starting up the service if and "
    "when it is needed.";
constexpr const char* rsDelayedRecommendation =
    "We recommend that you delay startup of this service, as it is not needed for system startup. This change will "
    "speed up the startup process.";
constexpr const char* rsSuperFetchRecommendation =
    "We recommend that this service be enabled because it significantly improves system performance. The service "
    "should be configured to speed up both system and program startup.";
constexpr const char* rsSuperFetchDescription =
    "This service ensures optimal use of memory. It speeds up system startup and reduces the time needed to load "
    "frequently used programs. <br><br> SuperFetch is a further development of the Prefetch technology introduced in "
    "Windows XP. SuperFetch helps Windows Vista to \"learn\" which programs you use often and when to start them up. "
    "With this information the system's internal memory management can be optimally adjusted to your user behavior. "
    "Programs and files can be loaded into memory from the hard disk whenever you are not actively working and thus "
    "be made available more quickly when you really need them. ";
constexpr const char* rsPrefetchDescription =
    "This Windows option speeds up system startup and reduces the loading time for the programs you use most often. "
    "<br><br>Prefetch analyzes the startup behavior of both Windows and other programs to find out the order in which "
    "data is loaded from the hard disk. For subsequent startups Windows knows in advance what data will be needed and "
    "can pre-load it into memory and so make the startup faster. In addition, Prefetch passes on the results of its "
    "analysis to the defragmentation program so that it can ensure that files needed for system startup are in the "
    "best location.";
constexpr const char* rsPrefetchRecommendation =
    "We recommend that Prefetch be enabled and configured to speed up both system and program startup. ";
constexpr const char* rsPrefetchCaption = "Categories to be speeded up using Prefetch";

constexpr TZVTuningPossibilityCustomServices::TTexts kUnneededTexts{
    "unneededservices", kStartKindDisabled, "Service startup type ", rsUnneededRecommendation, 2025, 2026};
constexpr TZVTuningPossibilityCustomServices::TTexts kManualTexts{
    "manualservices", kStartKindManual, "Service startup type ", rsManualRecommendation, 2097, 2027};
constexpr TZVTuningPossibilityCustomServices::TTexts kDelayedTexts{
    "delayedservices", kStartKindDelayed, "Service startup type", rsDelayedRecommendation, 2085, 2029};
constexpr TZVTuningPossibilityCustomServices::TTexts kSuperFetchTexts{
    "superfetch", kStartKindAutomatic, "Service startup type ", rsSuperFetchRecommendation, 2030, 2031};

bool IsVistaOrLater() { return Zvregistry::CurrentOS() > 6; }
bool IsBootOrSystemStart(TStartType type) { return type == BOOT_START || type == SYSTEM_START; }
bool IsAutomatic(TStartType type) { return type == BOOT_START || type == SYSTEM_START || type == AUTO_START; }


std::uint8_t Graphic(int id, int& ImageId) {
  ImageId = id;
  return 1;
}

}  // namespace

std::uint8_t ServiceStartKind(TStartType StartType, bool Delayed) {
  if (IsAutomatic(StartType)) return Delayed ? kStartKindDelayed : kStartKindAutomatic;
  return StartType == DEMAND_START ? kStartKindManual : kStartKindDisabled;
}

std::uint8_t BackupStartTypeCode(std::uint8_t Kind) {
  switch (Kind) {
    case kStartKindAutomatic: return 3;
    case kStartKindDelayed: return 4;
    case kStartKindManual: return 2;
    default: return 1;
  }
}

std::string ServiceStartKindText(std::uint8_t Kind) {
  if (Kind < 1 || Kind > 4) return rsUnknownKind;
  return rsKindTexts[Kind - 1];
}

// ---- the area --------------------------------------------------------------------------------

TZVTuningPossibilityServicesArea::TZVTuningPossibilityServicesArea(std::string Name)
    : TZVTuningPossibilityAreaScanBase(std::move(Name)),
      Manager(std::make_unique<TNTServiceManager>()),
      Questionnaire(std::make_unique<TZVQuestionnaire>()) {
  Manager->SetServiceAccess(kServiceAccess);
  WizardServices.Load();
}

TZVTuningPossibilityServicesArea::~TZVTuningPossibilityServicesArea() = default;

bool TZVTuningPossibilityServicesArea::MatchesAnswer(std::uint8_t Condition, bool ConditionValue) const {
  std::uint8_t answer = 0;
  switch (Condition) {
    case 1: answer = Questionnaire->GetCorporateUse(); break;
    case 2: answer = Questionnaire->GetPrinters(); break;
    case 3: answer = Questionnaire->GetMultipleUsers(); break;
    case 4: answer = Questionnaire->GetWebDAVAnswer(); break;
    case 5: answer = Questionnaire->GetPenInput(); break;
    case 6: answer = Questionnaire->GetLimitedAccount(); break;
    default: break;
  }
  return answer != 0 && answer == (ConditionValue ? 1 : 3);
}

bool TZVTuningPossibilityServicesArea::FindRecommendation(const std::string& ServiceName, std::uint8_t Kind,
                                                          const TWhiteListEntry*& Entry) const {
  Entry = WizardServices.Find(win::AsciiLower(ServiceName));
  return Entry && Entry->OptimizedStartType == Kind && MatchesAnswer(Entry->Condition, Entry->ConditionValue);
}

void TZVTuningPossibilityServicesArea::ScanCandidate(const TServiceStatusClass& Service) {
  // Each step: the kind the list must recommend, whether the service's present start allows it,
  // and the possibility that offers it.
  using TMake = std::shared_ptr<TZVTuningPossibilityCustomServices> (*)(std::shared_ptr<IZVTuningPossibilityAreaScan>,
                                                                        const std::string&);
  struct TStep {
    std::uint8_t Kind;
    bool (*Offered)(TNTServiceManager&);
    TMake Make;
  };
  static const TStep kSteps[] = {
      {kStartKindDisabled, [](TNTServiceManager& m) { return m.StartType() != DISABLED; },
       [](std::shared_ptr<IZVTuningPossibilityAreaScan> a, const std::string& n)
           -> std::shared_ptr<TZVTuningPossibilityCustomServices> {
         return std::make_shared<TZVTuningPossibilityServicesUnneeded>(std::move(a), n);
       }},
      {kStartKindManual, [](TNTServiceManager& m) { return IsAutomatic(m.StartType()); },
       [](std::shared_ptr<IZVTuningPossibilityAreaScan> a, const std::string& n)
           -> std::shared_ptr<TZVTuningPossibilityCustomServices> {
         return std::make_shared<TZVTuningPossibilityServicesManual>(std::move(a), n);
       }},
      {kStartKindDelayed, [](TNTServiceManager& m) { return IsAutomatic(m.StartType()) && !m.StartDelayed(); },
       [](std::shared_ptr<IZVTuningPossibilityAreaScan> a, const std::string& n)
           -> std::shared_ptr<TZVTuningPossibilityCustomServices> {
         return std::make_shared<TZVTuningPossibilityServicesDelayed>(std::move(a), n);
       }},
  };
  for (const TStep& step : kSteps) {
    if (IsStopRequested()) return;
    try {
      const TWhiteListEntry* entry = nullptr;
      if (!FindRecommendation(Service.ServiceName, step.Kind, entry)) continue;
      Manager->SetActiveService(false);
      Manager->SetServiceName(Service.ServiceName);
      Manager->SetActiveService(true);
      // A boot or system-start driver is never offered, whatever the list says: a wrong start
      // type there can leave Windows unable to start.
      if (IsBootOrSystemStart(Manager->StartType()) || !step.Offered(*Manager)) continue;
      auto p = step.Make(Self(), Service.ServiceName);
      p->DisplayName = Service.DisplayName;
      p->Manager = Manager.get();
      p->Entry = entry;
      p->Init();
      AddPossibility(p);
    } catch (const std::exception& e) {
      Skipped(Service.ServiceName, e);
    }
  }
}

void TZVTuningPossibilityServicesArea::Skipped(const std::string& ServiceName, const std::exception& e) {
  // A standard account may change no service: nothing is offered to it, which one line says.
  const auto* refused = dynamic_cast<const ENTException*>(&e);
  if (refused && refused->ErrorCode == win::ERROR_ACCESS_DENIED) {
    if (!refusalNoted_) Corekit::Log("services: none is offered to this account: changing a service needs an administrator");
    refusalNoted_ = true;
    return;
  }
  Corekit::Log("services: " + ServiceName + " skipped: " + e.what());
}

bool TZVTuningPossibilityServicesArea::DoScan() {
  if (IsStopRequested()) return true;
  refusalNoted_ = false;
  ServiceList = Manager->GetServiceList(Bit(STATE_ACTIVE) | Bit(STATE_INACTIVE), Bit(DRIVER) | Bit(PROCESS));
  const bool vista = IsVistaOrLater();
  for (int i = 0; i < ServiceList->Count(); ++i) {
    if (IsStopRequested()) break;
    const TServiceStatusClass& service = *ServiceList->Items(i);
    ScanCandidate(service);
    if (IsStopRequested()) break;
    if (vista && service.ServiceName == kSuperFetchService) {
      // Like the other candidates: a service that cannot be opened (a standard account may not
      // change it) is skipped, and the areas after this one still scan.
      try {
        auto p = std::make_shared<TZVTuningPossibilityServicesSuperFetch>(Self(), kSuperFetchService);
        p->DisplayName = service.DisplayName;
        p->Manager = Manager.get();
        p->Init();
        AddPossibility(p);
      } catch (const std::exception& e) {
        Skipped(service.ServiceName, e);
      }
    }
  }
  if (!IsStopRequested() && Zvregistry::CurrentOS() == 6)
    AddPossibility(std::make_shared<TZVTuningPossibilityServicesPrefetchXP>(Self()));
  return true;
}

// ---- the service possibilities ---------------------------------------------------------------

TZVTuningPossibilityCustomServices::TZVTuningPossibilityCustomServices(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, const std::string& ServiceName_, const TTexts& Texts)
    : TZVTuningPossibilityBase(std::move(Area_), std::string(Texts.IdPrefix) + "_" + ServiceName_, ServiceName_,
                               kCategoryServices, kKindQuickOptimization),
      ServiceName(ServiceName_),
      texts_(Texts),
      generator_(std::make_unique<TZVSettingGeneratorChooseOne>(Texts.GeneratorCaption, "services")) {
  generator_->OnChange = [this](const std::string&, const std::string& value) {
    if (value.size() == 1 && value[0] >= '1' && value[0] <= '4') PendingKind = static_cast<std::uint8_t>(value[0] - '0');
  };
}

void TZVTuningPossibilityCustomServices::OpenService() {
  Manager->SetActiveService(false);
  Manager->SetServiceName(ServiceName);
  Manager->SetActiveService(true);
}

std::uint8_t TZVTuningPossibilityCustomServices::GetCurrentStartKind() {
  if (!Manager) return GetDefaultStartKind();
  OpenService();
  return ServiceStartKind(Manager->StartType(), Manager->StartDelayed());
}

void TZVTuningPossibilityCustomServices::Init() {
  DefaultKind = GetDefaultStartKind();
  RecommendedKind = GetRecommendedStartKind();
  const std::uint8_t current = GetCurrentStartKind();
  PendingKind = current;
  for (std::uint8_t kind = kStartKindAutomatic; kind <= kStartKindDisabled; ++kind) {
    if (kind == kStartKindDelayed && !IsVistaOrLater()) continue;
    generator_->AddOption(rsKindTexts[kind - 1], std::to_string(kind), kind == current, kind == RecommendedKind,
                          false, "");
  }
  InfoBox.AddRow(rsCategoryCaption, rsCategoryValue);
  InfoBox.AddRow(rsStartupTypeCaption, ServiceStartKindText(current));
}

std::string TZVTuningPossibilityCustomServices::GetTitle() { return Entry ? Entry->DisplayName : DisplayName; }

std::string TZVTuningPossibilityCustomServices::GetDescriptionHTML() {
  return Entry ? HtmlEscapeMultiline(Entry->Description) : std::string();
}

std::string TZVTuningPossibilityCustomServices::GetSettingsHTML() {
  std::string html;
  generator_->GetHTML(html);
  return html;
}

bool TZVTuningPossibilityCustomServices::HandleMessage(const std::string& Msg) {
  return generator_->HandleMessage(Msg);
}

std::uint8_t TZVTuningPossibilityCustomServices::GetListIcon(int& ImageId, HICON& Icon) {
  Icon = nullptr;
  return Graphic(texts_.ListGraphic, ImageId);
}

std::uint8_t TZVTuningPossibilityCustomServices::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  return Graphic(texts_.HeaderGraphic, ImageId);
}

bool TZVTuningPossibilityCustomServices::Apply() {
  if (!Manager) return true;
  OpenService();
  const TStartType type = Manager->StartType();
  if (IsBootOrSystemStart(type)) {
    Corekit::Log("services: " + ServiceName + " starts with the system and is left as it is");
    return false;
  }
  const bool vista = IsVistaOrLater();
  if (Zvregistry::Backup_Running())
    Zvregistry::BackupService(ServiceName, BackupStartTypeCode(ServiceStartKind(type, Manager->StartDelayed())), 0);
  switch (PendingKind) {
    case kStartKindAutomatic:
    case kStartKindDelayed:
      Manager->SetStartType(AUTO_START);
      // "Automatic" clears the flag, or the service would still start delayed.
      if (vista) Manager->SetStartDelayed(PendingKind == kStartKindDelayed);
      break;
    case kStartKindManual: Manager->SetStartType(DEMAND_START); break;
    case kStartKindDisabled: Manager->SetStartType(DISABLED); break;
    default: break;
  }
  Zvregistry::IncreaseUsageData();
  return true;
}

TZVTuningPossibilityServicesUnneeded::TZVTuningPossibilityServicesUnneeded(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, const std::string& ServiceName_)
    : TZVTuningPossibilityCustomServices(std::move(Area_), ServiceName_, kUnneededTexts) {}

TZVTuningPossibilityServicesManual::TZVTuningPossibilityServicesManual(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, const std::string& ServiceName_)
    : TZVTuningPossibilityCustomServices(std::move(Area_), ServiceName_, kManualTexts) {}

TZVTuningPossibilityServicesDelayed::TZVTuningPossibilityServicesDelayed(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, const std::string& ServiceName_)
    : TZVTuningPossibilityCustomServices(std::move(Area_), ServiceName_, kDelayedTexts) {}

// ---- SuperFetch ------------------------------------------------------------------------------

TZVTuningPossibilityServicesSuperFetch::TZVTuningPossibilityServicesSuperFetch(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, const std::string& ServiceName_)
    : TZVTuningPossibilityCustomServices(std::move(Area_), ServiceName_, kSuperFetchTexts) {}

void TZVTuningPossibilityServicesSuperFetch::Init() {
  TZVTuningPossibilityCustomServices::Init();
  win::DWORD value = 0;
  CurrentSuperFetch = Zvregistry::GetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kPrefetchKey, "EnableSuperFetch", value,
                                                   Zvregistry::Views({Zvregistry::rvNative}))
                          ? value
                          : 0;
  PendingSuperFetch = CurrentSuperFetch;
}

std::string TZVTuningPossibilityServicesSuperFetch::GetDescriptionHTML() { return rsSuperFetchDescription; }

bool TZVTuningPossibilityServicesSuperFetch::IsModified() {
  return TZVTuningPossibilityCustomServices::IsModified() || CurrentSuperFetch != PendingSuperFetch;
}

bool TZVTuningPossibilityServicesSuperFetch::IsWindowsDefault() {
  return TZVTuningPossibilityCustomServices::IsWindowsDefault() && PendingSuperFetch == 3;
}

bool TZVTuningPossibilityServicesSuperFetch::IsRecommendedSelected() {
  return TZVTuningPossibilityCustomServices::IsRecommendedSelected() && PendingSuperFetch == 3;
}

void TZVTuningPossibilityServicesSuperFetch::SelectRecommended() {
  TZVTuningPossibilityCustomServices::SelectRecommended();
  PendingSuperFetch = 3;
}

bool TZVTuningPossibilityServicesSuperFetch::Apply() {
  const bool common = TZVTuningPossibilityCustomServices::Apply();
  if (PendingSuperFetch == CurrentSuperFetch) return common;
  if (!Zvregistry::SetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kPrefetchKey, "EnableSuperFetch", PendingSuperFetch))
    return false;
  CurrentSuperFetch = PendingSuperFetch;
  Zvregistry::IncreaseUsageData();
  return common;
}

// ---- Prefetch (XP) ---------------------------------------------------------------------------

TZVTuningPossibilityServicesPrefetchXP::TZVTuningPossibilityServicesPrefetchXP(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_)
    : TZVTuningPossibilityBase(std::move(Area_), "prefetch", "prefetchxp", kCategoryServices, kKindQuickOptimization),
      generator_(std::make_unique<TZVSettingGeneratorCheckBoxNew>(rsPrefetchCaption, "prefetchsetting")) {
  win::DWORD value = 0;
  Current = Zvregistry::GetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kPrefetchKey, "EnablePrefetcher", value,
                                         Zvregistry::Views({Zvregistry::rvNative}))
                ? value
                : 3;
  Pending = Current;
  generator_->AddOption("System start", (Pending & 2) != 0, "2", true, true);
  generator_->AddOption("Programs", (Pending & 1) != 0, "1", true, true);
  generator_->OnChange = [this](const std::string&, const std::string& option, bool checked) {
    win::DWORD bit = 0;
    for (char c : option) {
      if (c < '0' || c > '9' || bit > 100000) return;  // no decimal number this list holds
      bit = bit * 10 + static_cast<win::DWORD>(c - '0');
    }
    Pending = checked ? (Pending | bit) : (Pending & ~bit);
  };
}

std::string TZVTuningPossibilityServicesPrefetchXP::GetDescriptionHTML() { return rsPrefetchDescription; }
std::string TZVTuningPossibilityServicesPrefetchXP::GetRecommendationHTML() { return rsPrefetchRecommendation; }

std::string TZVTuningPossibilityServicesPrefetchXP::GetSettingsHTML() {
  std::string html;
  generator_->GetHTML(html);
  return html;
}

std::uint8_t TZVTuningPossibilityServicesPrefetchXP::GetListIcon(int& ImageId, HICON& Icon) {
  Icon = nullptr;
  return Graphic(2030, ImageId);
}

std::uint8_t TZVTuningPossibilityServicesPrefetchXP::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  return Graphic(2031, ImageId);
}

bool TZVTuningPossibilityServicesPrefetchXP::Apply() {
  if (Pending == Current) return true;
  if (!Zvregistry::SetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kPrefetchKey, "EnablePrefetcher", Pending)) return false;
  Current = Pending;
  Zvregistry::IncreaseUsageData();
  return true;
}
