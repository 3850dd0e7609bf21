#include "Velocor/engine/ZVTuningPossibilityUnusedPrograms.h"

#include <cmath>
#include <exception>
#include <optional>

#include "Components/ZVApps/ZVAppSources.h"
#include "Components/ZVApps/ZVComHelper.h"
#include "Components/ZVApps/ZVPSAPI.h"
#include "Components/ZVApps/ZVInstalledAppsEnumRegApps.h"
#include "Components/ZVApps/ZVPSAPI2.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Velocor/engine/ZVQuestionnaire.h"

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr int kDefaultDayLimit = 40;
constexpr int kLongUseDays = 7;
constexpr double kRemindLaterDays = 30;
constexpr int kListImage = 2093;
constexpr int kHeaderImage = 2094;
constexpr int kMessengerListImage = 2064;
constexpr int kMessengerHeaderImage = 2065;

constexpr const char* rsReason1 =
    "You have not used %s for at least %s.<br><br>Zelvo Velocor is reminding you about this program so that you "
    "can decide whether to keep it installed.";
constexpr const char* rsReason2 =
    "You have never used %s since installing it. It has now been %s since you installed the program.<br><br>Zelvo "
    "Velocor is reminding you about this program so that you can decide whether to keep it installed.";
constexpr const char* rsReason3 =
    "The last time you used %s was more than %s ago. <br><br>Zelvo Velocor is reminding you about this program so "
    "that you can decide whether to keep it installed.";
constexpr const char* rsReason4 =
    "You have only used %s for a short time since installing it. The last time you used this program was %s ago. "
    "<br><br>Zelvo Velocor is reminding you about this program so that you can decide whether to keep it installed.";
constexpr const char* rsAddToProfile =
    "You can add this reminder to your <a href=\"javascript:void()\" onclick=\"alert('#onChangeProfile')\">profile</a>.";
constexpr const char* rsRecognizeQuestion = "Do you recognize this program?";
constexpr const char* rsDontRecognize = "No, I don't recognize this program";
constexpr const char* rsRecognize = "Yes, I recognize this program";
constexpr const char* rsRecommendationUnknown =
    "You should not remove %s until you are sure of its purpose. The program might fulfill an important task that "
    "you still need.";
constexpr const char* rsRecommendationKnown =
    "Please decide whether you still need to do what %s does. If not, you should uninstall the program.";
constexpr const char* rsInformationHeading = "Get information about this program";
constexpr const char* rsWebsite = "Load manufacturer's web site";
constexpr const char* rsSearch = "Search for the program using Google";
constexpr const char* rsDecideHeading = "Decide what to do with the program";
constexpr const char* rsKeep = "Keep the program";
constexpr const char* rsRemove = "Program can be removed";
constexpr const char* rsManufacturer = "Manufacturer";
constexpr const char* rsSize = "Size";
constexpr const char* rsMessengerWhy = "Why is this program displayed here?";
constexpr const char* rsMessengerNeverUsed =
    "You have apparently never used the online communication program %s.<br><br>Zelvo Velocor is reminding you "
    "about this program so that you can decide whether to keep it installed.";
constexpr const char* rsMessengerRecommendation =
    "Please decide whether you will use %s in the near future. If not, you should uninstall the program.";
constexpr const char* rsMessengerKeepExplanation = "Install the program and hide this tip.";
constexpr const char* rsMessengerRemoveExplanation = "Uninstalls the program from your computer";
constexpr const char* rsCategory = "Category";
constexpr const char* rsOnlineCommunication = "Online communication program";
constexpr const char* rsMicrosoft = "Microsoft";
constexpr const char* rsLastUsed = "Last used";
constexpr const char* rsNever = "Never";
// Where each messenger leaves its trace in the account of a user who has used it.
constexpr const char* kMessengerServiceKey = "Software\\Microsoft\\MessengerService";
constexpr const char* kLiveClientsKey = "Software\\Microsoft\\Windows Live\\Communications Clients";

constexpr const char* kShowUnknown =
    "recommendation.style.display='block';settings.style.display='block';"
    "Recommendation_KnowProgram0.style.display='block';Recommendation_KnowProgram1.style.display='none';"
    "Option_KnowProgram0.style.display='block';Option_KnowProgram1.style.display='none'";
constexpr const char* kShowKnown =
    "recommendation.style.display='block';settings.style.display='block';"
    "Recommendation_KnowProgram0.style.display='none';Recommendation_KnowProgram1.style.display='block';"
    "Option_KnowProgram0.style.display='none';Option_KnowProgram1.style.display='block'";

std::string RadioRow(const char* Id, const char* Value, const char* Script, const char* Label) {
  std::string html = "<table class=\"radio\"><tr><th><input id=\"";
  html += Id;
  html += "\" name=\"KnowProgram\" value=\"";
  html += Value;
  html += "\" type=\"radio\" onClick=\"";
  html += Script;
  html += "\"></th><td><label for=\"";
  html += Id;
  html += "\">";
  html += Label;
  html += "</label>";
  html += kCrLf;
  html += "</td></tr></table>";
  return html;
}

std::string ActionLink(const char* Action, const char* Caption) {
  std::string html;
  for (const std::string& tag : {std::string("<table class=\"link\">"), std::string("<tr>"), std::string("<th>")}) {
    html += tag;
    html += kCrLf;
  }
  html += "<a class=\"action\" href=\"javascript:void()\" name=\"";
  html += Action;
  html += "\">";
  html += Caption;
  html += "</a>";
  html += kCrLf;
  for (const std::string& tag : {std::string("</th>"), std::string("</tr>"), std::string("</table>")}) {
    html += tag;
    html += kCrLf;
  }
  return html;
}

// The action word of a page message ("#onClick:remove"); empty for a radio answer of the page
// ("#onChange:KnowProgram:1"), which only shows and hides blocks, and for a message without one.
std::string PageAction(const std::string& Msg) {
  const std::size_t first = Msg.find(':');
  if (first == std::string::npos || Msg.compare(0, first, "#onChange") == 0) return {};
  const std::size_t second = Msg.find(':', first + 1);
  return Msg.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

std::uint8_t UnusedProgramReason(const TZVUnusedProgramFacts& Facts, TDateTime FirstDate, TDateTime Now,
                                 std::int32_t DayLimit, std::int32_t TotalDays, const TZVCountUsageDays& CountUsageDays) {
  if (Facts.StartCount == 0) {
    if (Facts.InstallDate > FirstDate) {
      return Now >= Facts.InstallDate && CountUsageDays(Facts.InstallDate, Now) > DayLimit ? 2 : 0;
    }
    return DayLimit < TotalDays ? 1 : 0;
  }
  if (Facts.LastUsed <= 0 || Facts.InstallDate <= 0 || Now < Facts.LastUsed || Facts.LastUsed < Facts.InstallDate)
    return 0;
  const std::int32_t sinceUse = CountUsageDays(Facts.LastUsed, Now);
  if (DayLimit >= sinceUse) return 0;
  return CountUsageDays(Facts.InstallDate, Facts.LastUsed) >= kLongUseDays ? 3 : 4;
}

std::string ElapsedTimeText(TDateTime From, TDateTime To) {
  const long long seconds = std::llround((To - From) * 86400.0);
  const long long years = seconds / 31536000, months = seconds / 2592000, days = seconds / 86400;
  if (years > 0) return years == 1 ? "1 year" : std::to_string(years) + " years";
  if (months > 0) return months == 1 ? "1 month" : std::to_string(months) + " months";
  return days == 1 ? "1 day" : std::to_string(days) + " days";
}

// ---- the area --------------------------------------------------------------------------------

bool TZVTuningPossibilityUnusedProgramsArea::DoScan() {
  try {
    DayLimit = TZVQuestionnaire::StoredUnusedProgramsDayLimit();
    if (DayLimit == -1) DayLimit = kDefaultDayLimit;
    if (DayLimit > 0 && !IsStopRequested()) ScanPrograms();
    // The messengers need no statistics: they are offered with the day limit "Not at all" and
    // without a statistics client too.
    if (IsStopRequested()) return true;
    auto messenger = std::make_shared<TZVTuningPossobilityUnusedWindowsMessenger>(Self());
    if (messenger->IsApplicable()) AddPossibility(std::move(messenger));
  } catch (const std::exception& e) {
    // The statistics are this area's alone: the areas after it still have their say.
    Corekit::Log(std::string("unusedprograms: scan ended: ") + e.what());
  }
  return true;
}

void TZVTuningPossibilityUnusedProgramsArea::ScanPrograms() {
  zvapps::TComApartment com;
  win::ComPtr<win::IUnknown> object;
  zvapps::ZVCoCreateObject(zvapps::kZVPSAPIFileName, CLASS_ZelvoProgramStatistics, object);
  auto statistics = zvapps::IZelvoProgramStatistics::Query(object.get());
  if (!statistics) {
    Corekit::Log("unusedprograms: no program statistics are available");
    return;
  }
  zvapps::IZelvoProgramList list = statistics.GetPrograms().GetUnusedPrograms(DayLimit);
  const TDateTime firstDate = statistics.GetFirstDate();
  const TZVCountUsageDays countUsageDays = [&statistics](TDateTime from, TDateTime to) {
    return statistics.CountUsageDays(from, to);
  };
  const TDateTime now = Corekit::Now();
  const std::int32_t totalDays = now >= firstDate ? countUsageDays(firstDate, now) : 0;

  const std::int32_t count = list.GetCount();
  // The shell's list is read once for every program, not once per program: once per scan when
  // the scan shares it.
  std::optional<zvapps::TShellAppIndex> own;
  zvapps::TInstalledAppsLookupScope* scope = zvapps::TInstalledAppsLookupScope::Current();
  const zvapps::TShellAppIndex& shellApps = scope ? scope->ShellApps() : own.emplace();
  for (std::int32_t i = 0; i < count; ++i) {
    if (IsStopRequested()) return;
    const std::string productId = list.GetItem(i);
    auto app = zvapps::CreateInstalledAppFromZVID(productId, true, statistics.GetManagerHandle(), &shellApps);
    if (!app) continue;
    const TZVUnusedProgramFacts facts{app->StartCount, app->LastUsed, app->InstallDate};
    const std::uint8_t reason = UnusedProgramReason(facts, firstDate, now, DayLimit, totalDays, countUsageDays);
    if (reason == 0) continue;
    AddPossibility(
        std::make_shared<TZVTuningPossibilityUnusedProgram>(Self(), firstDate, reason, std::move(app), productId));
  }
}

// ---- one unused program ----------------------------------------------------------------------

TZVTuningPossibilityUnusedProgram::TZVTuningPossibilityUnusedProgram(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_,
                                                                     TDateTime FirstDate_, std::uint8_t Reason_,
                                                                     std::unique_ptr<zvapps::TInstalledApp> App_,
                                                                     const std::string& ProductID)
    : TZVTuningPossibilityUnusedBase(std::move(Area_), "UnusedProgram", ProductID, kCategoryPrograms,
                               kKindPerformanceAdvisor),
      App(std::move(App_)),
      Reason(Reason_),
      FirstDate(FirstDate_),
      Now([] { return Corekit::Now(); }) {
  if (!App->Publisher.empty()) InfoBox.AddRow(rsManufacturer, HtmlEscape(App->Publisher));
  if (App->Size != 0) InfoBox.AddRow(rsSize, HtmlEscape(Zvhelper::FormatSize(static_cast<std::uint64_t>(App->Size))));
}

std::string TZVTuningPossibilityUnusedProgram::GetDescriptionHTML() {
  const char* text = rsReason1;
  TDateTime since = FirstDate;
  switch (Reason) {
    case 2: text = rsReason2; since = App->InstallDate; break;
    case 3: text = rsReason3; since = App->LastUsed; break;
    case 4: text = rsReason4; since = App->LastUsed; break;
    default: break;
  }
  std::string html = FillPlaceholder(text, "%s", HtmlEscape(App->Name));
  html = FillPlaceholder(html, "%s", ElapsedTimeText(since, Now()));
  html += " ";
  html += rsAddToProfile;
  html += "<div class=\"setting\">";
  html += kCrLf;
  html += std::string("<h2>") + rsRecognizeQuestion + "</h2>";
  html += "<div class=\"input choose-one\">";
  html += RadioRow("KnowProgram0", "0", kShowUnknown, rsDontRecognize);
  html += RadioRow("KnowProgram1", "1", kShowKnown, rsRecognize);
  html += "</div></div>";
  return html;
}

std::string TZVTuningPossibilityUnusedProgram::GetRecommendationHTML() {
  const std::string name = HtmlEscape(App->Name);
  return "<div id=\"Recommendation_KnowProgram0\" style=\"display:none\">" +
         FillPlaceholder(rsRecommendationUnknown, "%s", name) +
         "</div><div id=\"Recommendation_KnowProgram1\" style=\"display:none\">" +
         FillPlaceholder(rsRecommendationKnown, "%s", name) + "</div>";
}

std::string TZVTuningPossibilityUnusedProgram::GetSettingsHTML() {
  std::string html = "<div id=\"Option_KnowProgram0\" style=\"display:none\"><div class=\"setting\">";
  html += std::string("<h3>") + rsInformationHeading + "</h3><div class=\"input choose-one\">";
  if (!App->HelpLink.empty()) html += ActionLink("website", rsWebsite);
  html += ActionLink("search", rsSearch);
  html += "</div></div></div>";
  html += "<div id=\"Option_KnowProgram1\" style=\"display:none\"><div class=\"setting\">";
  html += std::string("<h3>") + rsDecideHeading + "</h3><div class=\"input choose-one\">";
  html += ActionLink("keep", rsKeep);
  html += ActionLink("remove", rsRemove);
  html += "</div></div></div>";
  return html;
}

std::uint8_t TZVTuningPossibilityUnusedProgram::GetListIcon(int& ImageId, HICON& Icon) {
  // The machine has no reader of the icons inside program files: the suite's picture stands in.
  Icon = nullptr;
  ImageId = kListImage;
  return 1;
}

std::uint8_t TZVTuningPossibilityUnusedProgram::GetHeaderIcon(std::string& Source, int& ImageId) {
  // Only an icon file the page can show as it is; a program's icon resource it cannot.
  std::string file = App->Icon;
  const std::size_t comma = file.rfind(',');
  if (comma != std::string::npos) file.resize(comma);
  if (file.size() > 4 && win::NamesEqual(file.substr(file.size() - 4), ".ico") &&
      win::GetFileAttributes(file) != win::INVALID_FILE_ATTRIBUTES) {
    Source = file;
    return 4;
  }
  Source.clear();
  ImageId = kHeaderImage;
  return 1;
}

std::string TZVTuningPossibilityUnusedProgram::WebsiteAddress(const std::string& HelpLink) {
  // Any other scheme (file:, javascript:, a program's path) would make "website" open or run
  // something on the computer instead of showing a page.
  if (Zvhelper::IsWebAddress(HelpLink)) return HelpLink;
  return {};
}

bool TZVTuningPossibilityUnusedProgram::HandleMessage(const std::string& Msg) {
  const std::string action = PageAction(Msg);
  if (action == "website") {
    const std::string address = WebsiteAddress(App->HelpLink);
    if (address.empty())
      Corekit::Log("unusedprograms: \"" + App->HelpLink + "\" is no web address; nothing is opened");
    else
      Zvhelper::OpenWebsite(address);
  } else if (action == "search") {
    Zvhelper::OpenGoogleSearch("\"" + App->Name + "\"");
  } else if (action == "keep") {
    SetHidden(true);
  } else if (action == "remindlater") {
    SetIgnored(true, Corekit::Now() + kRemindLaterDays);
  } else if (action == "remove") {
    bool isThread = false;
    win::HANDLE started = App->Uninstall(isThread);
    if (!started) {
      // Nothing started: the program is still there, and the tip keeps saying so.
      Corekit::Log("unusedprograms: the uninstaller of \"" + App->Name + "\" could not be started (error " +
                   std::to_string(win::GetLastError()) + ")");
      return true;
    }
    win::CloseHandle(started);
    Removed = true;
  } else {
    return false;
  }
  return true;
}

// ---- the messengers --------------------------------------------------------------------------

TZVTuningPossobilityUnusedWindowsMessenger::TZVTuningPossobilityUnusedWindowsMessenger(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_)
    : TZVTuningPossibilityUnusedBase(std::move(Area_), "WindowsMessenger", "windowsmessenger", kCategoryPrograms,
                               kKindPerformanceAdvisor),
      WindowsMessenger(std::make_unique<TZVWindowsMessenger>()),
      LiveMessenger(std::make_unique<TZVLiveMessenger>()) {
  InfoBox.AddRow(rsCategory, rsOnlineCommunication);
  InfoBox.AddRow(rsManufacturer, rsMicrosoft);
  InfoBox.AddRow(rsLastUsed, rsNever);
  WindowsMessenger->Detect();
  LiveMessenger->Detect();
  const auto used = [](const char* name) {
    return Zvregistry::RegValueExists(win::HKEY_CURRENT_USER, kMessengerServiceKey, name);
  };
  WindowsMessengerUnused =
      WindowsMessenger->Installed && !used("Server") && !used("ExchangeState") && !used("DomainAuthorityV2");
  LiveMessengerUnused = LiveMessenger->Installed && !Zvregistry::KeyExist(win::HKEY_CURRENT_USER, kLiveClientsKey) &&
                        !used("MachineGuid");
}

std::string TZVTuningPossobilityUnusedWindowsMessenger::GetDescriptionHTML() {
  return std::string("<h2>") + rsMessengerWhy + "</h2>" + kCrLf +
         FillPlaceholder(rsMessengerNeverUsed, "%s", HtmlEscape(GetTitle())) + kCrLf;
}

std::string TZVTuningPossobilityUnusedWindowsMessenger::GetRecommendationHTML() {
  return FillPlaceholder(rsMessengerRecommendation, "%s", HtmlEscape(GetTitle()));
}

std::string TZVTuningPossobilityUnusedWindowsMessenger::GetSettingsHTML() {
  std::string html = "<div class=\"setting\">";
  html += std::string("<h3>") + rsDecideHeading + "</h3><div class=\"input choose-one\">";
  html += ActionLink("keep", rsKeep);
  html += std::string("<div class=\"explanation\">") + rsMessengerKeepExplanation + "</div>";
  html += ActionLink("remove", rsRemove);
  html += std::string("<div class=\"explanation\">") + rsMessengerRemoveExplanation + "</div>";
  html += "</div></div>";
  return html;
}

std::uint8_t TZVTuningPossobilityUnusedWindowsMessenger::GetListIcon(int& ImageId, HICON& Icon) {
  Icon = nullptr;
  ImageId = kMessengerListImage;
  return 1;
}

std::uint8_t TZVTuningPossobilityUnusedWindowsMessenger::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  ImageId = kMessengerHeaderImage;
  return 1;
}

bool TZVTuningPossobilityUnusedWindowsMessenger::HandleMessage(const std::string& Msg) {
  const std::string action = PageAction(Msg);
  if (action == "keep") {
    SetHidden(true);
  } else if (action == "remindlater") {
    SetIgnored(true, Corekit::Now() + kRemindLaterDays);
  } else if (action == "remove") {
    // Only the messenger the tip names goes; a removal that failed leaves the tip open, so the
    // user still sees the program is there.
    const bool done = WindowsMessengerUnused ? WindowsMessenger->Remove(false)
                      : LiveMessengerUnused  ? LiveMessenger->Remove(false)
                                             : false;
    if (done) Removed = true;
    else Corekit::Log("unusedprograms: " + GetTitle() + " was not removed");
  } else {
    return false;
  }
  return true;
}
