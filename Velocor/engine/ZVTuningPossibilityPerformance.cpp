#include "Velocor/engine/ZVTuningPossibilityPerformance.h"

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/power/Power.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/ui/MessageBox.h"

namespace {

constexpr const char* kHighPerformance = "{8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c}";

// Resource texts.
constexpr const char* rsDescription =
    "The power plan setting on your computer is not set for \"High performance\". Saving power gives longer battery "
    "life for laptops but at the cost of decreased performance.";
constexpr const char* rsRecommendation =
    "Ask yourself which is more important: system performance or saving power. Then choose the appropriate power "
    "plan.";
constexpr const char* rsHeading = "Decide which power plan to use";
constexpr const char* rsKeep = "Keep current power plan \"%s\"";
constexpr const char* rsKeepExplanation = "Keep current power plan and hide this tip.";
constexpr const char* rsHighPerformance = "Use \"High performance\" power plan";
constexpr const char* rsHighPerformanceExplanation =
    "Ensures optimal computer performance. On laptop computers, however, it can cause the battery to run down "
    "faster.";
constexpr const char* rsSwitchFailed =
    "The \"High performance\" power plan could not be switched on. Your current power plan stays in force.";


std::string LinkTable(const char* name, const std::string& text, const char* explanation) {
  return std::string("<table class=\"link\"><tr><th><a class=\"action\" href=\"javascript:void()\" name=\"") + name +
         "\">" + text + "</a></th></tr></table><div class=\"explanation\">\r\n" + explanation + "</div>";
}

}  // namespace

bool TZVTuningPossibilityPerformanceArea::DoScan() {
  if (IsStopRequested()) return true;
  auto plan = std::make_shared<TZVTuningPossibilityPowerPlan>(Self());
  if (plan->IsApplicable()) AddPossibility(plan);
  return true;
}

TZVTuningPossibilityPowerPlan::TZVTuningPossibilityPowerPlan(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_)
    : TZVTuningPossibilityBase(std::move(Area_), "powerplan", "1", kCategoryPerformanceReducing,
                               kKindPerformanceAdvisor) {
  win::modules::AddExportSource(&win::power::AddPowerExports);
  library_ = win::modules::LoadLibrary("PowrProf.dll");
  if (!library_) return;
  PowerGetActiveScheme_ =
      reinterpret_cast<TPowerGetActiveScheme>(win::modules::GetProcAddress(library_, "PowerGetActiveScheme"));
  PowerReadFriendlyName_ =
      reinterpret_cast<TPowerReadFriendlyName>(win::modules::GetProcAddress(library_, "PowerReadFriendlyName"));
  PowerSetActiveScheme_ =
      reinterpret_cast<TPowerSetActiveScheme>(win::modules::GetProcAddress(library_, "PowerSetActiveScheme"));
}

// The library is released with the possibility, so a scan leaves no load count behind.
TZVTuningPossibilityPowerPlan::~TZVTuningPossibilityPowerPlan() {
  if (library_) win::modules::FreeLibrary(library_);
}

bool TZVTuningPossibilityPowerPlan::IsApplicable() {
  if (!PowerGetActiveScheme_ || !PowerReadFriendlyName_ || !PowerSetActiveScheme_) return false;
  win::GUID* active = nullptr;
  if (PowerGetActiveScheme_(nullptr, &active) != win::ERROR_SUCCESS || !active) return false;
  const std::string text = win::AsciiLower(win::GuidToString(*active));
  win::LocalFree(active);
  return text != kHighPerformance;
}

std::string TZVTuningPossibilityPowerPlan::GetActiveSchemeName() {
  if (!PowerGetActiveScheme_ || !PowerReadFriendlyName_) return "";
  win::GUID* active = nullptr;
  if (PowerGetActiveScheme_(nullptr, &active) != win::ERROR_SUCCESS || !active) return "";
  win::BYTE buffer[520] = {};
  win::DWORD size = sizeof buffer;
  const win::DWORD rc = PowerReadFriendlyName_(nullptr, active, nullptr, nullptr, buffer, &size);
  win::LocalFree(active);
  if (rc != win::ERROR_SUCCESS || size > sizeof buffer) return "";
  return win::RegDataToString(std::vector<win::BYTE>(buffer, buffer + size)).value_or("");
}

std::string TZVTuningPossibilityPowerPlan::GetDescriptionHTML() { return rsDescription; }
std::string TZVTuningPossibilityPowerPlan::GetRecommendationHTML() { return rsRecommendation; }

std::string TZVTuningPossibilityPowerPlan::GetSettingsHTML() {
  std::string html = "<div class=\"setting\">\r\n<h3>" + std::string(rsHeading) +
                     "</h3>\r\n<div class=\"input choose-one\">\r\n";
  const std::string name = GetActiveSchemeName();
  if (!name.empty()) {
    std::string keep = rsKeep;
    keep.replace(keep.find("%s"), 2, HtmlEscapeMultiline(name));
    html += LinkTable("keep", keep, rsKeepExplanation);
  }
  html += LinkTable("highperformance", rsHighPerformance, rsHighPerformanceExplanation);
  html += "</div></div>";
  return html;
}

std::uint8_t TZVTuningPossibilityPowerPlan::GetListIcon(int& ImageId, HICON& Icon) {
  ImageId = 2060;
  Icon = nullptr;
  return 1;
}

std::uint8_t TZVTuningPossibilityPowerPlan::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  ImageId = 2061;
  return 1;
}

bool TZVTuningPossibilityPowerPlan::HandleMessage(const std::string& Msg) {
  const auto fields = win::SplitString(Msg, ':');
  if (fields.size() < 2) return false;
  const std::string& action = fields[1];
  if (action == "keep") {
    SetHidden(true);
  } else if (action == "remindlater") {
    SetIgnored(true, Corekit::Now() + 30);
  } else if (action == "highperformance") {
    // A failed switch leaves the tip open: the plan in force is still not High performance.
    if (SwitchToHighPerformance()) Switched = true;
  } else {
    return false;
  }
  return true;
}

bool TZVTuningPossibilityPowerPlan::SwitchToHighPerformance() {
  // The link acts at once, so the user hears at once that it did nothing.
  auto fail = [](const std::string& why) {
    Corekit::Log("power plan: High performance was not made active: " + why);
    win::MessageBox(nullptr, std::string(rsSwitchFailed) + "\r\n\r\n" + why, "Power plan",
                    win::MB_OK | win::MB_ICONWARNING);
    return false;
  };
  if (!PowerSetActiveScheme_) return fail("the power schemes cannot be changed on this Windows");
  // Its own session, so the undo centre can take the switch back by itself.
  if (!Zvregistry::BackupStart(0, "")) return fail("no backup session could be opened");
  if (!Zvregistry::BackupPowerScheme()) {
    Zvregistry::BackupEnd();
    return fail("the active power plan could not be recorded");
  }
  win::GUID high;
  win::GuidFromString(kHighPerformance, &high);
  const win::DWORD rc = PowerSetActiveScheme_(nullptr, &high);
  Zvregistry::BackupEnd();
  if (rc != win::ERROR_SUCCESS) return fail(win::FormatSystemMessage(rc));
  Zvregistry::IncreaseUsageData();
  return true;
}
