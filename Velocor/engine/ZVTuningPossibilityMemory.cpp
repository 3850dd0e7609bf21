#include "Velocor/engine/ZVTuningPossibilityMemory.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "Components/winlayer/NTException.h"
#include "Components/winlayer/NTServiceMan.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"

using namespace winlayer;

namespace {

constexpr const char* kSuperFetchService = "SysMain";
constexpr const char* kRamzenoHelperClass = "application_ramzeno";
constexpr const char* kRamzenoGenerator = "ramzeno";
// SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS.
constexpr win::DWORD kRamzenoServiceQuery = 5;
constexpr int kRamzenoListImage = 2093;

constexpr const char* rsRamzenoLinkCaption = "Decide what to do with the program";
constexpr const char* rsRamzenoKeep = "Keep the program";
constexpr const char* rsRamzenoKeepExplanation = "Install the program and hide this tip.";
constexpr const char* rsRamzenoRemove = "Program can be removed";
constexpr const char* rsRamzenoRemoveExplanation = "Uninstalls the program from your computer.";
constexpr const char* rsRamzenoCategoryCaption = "Category";
constexpr const char* rsCategoryValue = "Memory optimization program";
constexpr const char* rsRamzenoManufacturerCaption = "Manufacturer";
constexpr const char* rsRamzenoSizeCaption = "Size";
constexpr const char* rsInstalledOnCaption = "installed on";
constexpr const char* rsRamzenoDescription =
    "This program was developed to optimize your operating system's memory management by freeing up memory (RAM) "
    "when necessary. However, this technology doesn't make sense anymore under Windows Vista. Not only are "
    "beneficial effects hard to measure, but the program can even slow down the loading of programs as well as the "
    "response time of your system.";
constexpr const char* rsRamzenoRecommendation =
    "The idea that memory must be kept as free as possible dates from a time when operating system memory "
    "management was not optimal.  Since then, Microsoft has made significant improvements in memory management. For "
    "example, Windows Vista automatically adapts itself to the behavior of programs installed on the system and, "
    "during breaks in processing, intelligently preloads data that will soon be needed. In this way, data is moved "
    "from the (slower) hard disk into (faster) main memory and so can be accessed faster when needed (called "
    "\"SuperFetch\").<br><br>It is quite normal therefore that free memory may be low under Windows Vista, because "
    "the system is making intelligent use of it. \"Freeing up\" of memory interferes with this intelligent "
    "preloading and effectively slows down the startup of frequently used programs.<br><br>We recommend against "
    "using any such memory optimization programs under Windows Vista.";

// Closes both the service and the manager, whatever happened.
struct RamzenoServiceGuard {
  TNTServiceManager& m;
  ~RamzenoServiceGuard() {
    try {
      m.SetActiveService(false);
      m.SetActiveManager(false);
    } catch (const std::exception& e) {
      Corekit::Log(std::string("ramzeno: closing the service manager failed: ") + e.what());
    }
  }
};

}  // namespace

std::string ShortDateText(Corekit::TDateTime Date) {
  if (!(Date > 0) || !std::isfinite(Date)) return {};
  // Days since 1899-12-30 to a civil date (proleptic Gregorian).
  long long z = static_cast<long long>(std::floor(Date)) - 25569 + 719468;  // days since 0000-03-01
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%lld/%lld/%lld", month, day, year);
  return text;
}

// ---- the area --------------------------------------------------------------------------------

TZVTuningPossibilityMemoryArea::TZVTuningPossibilityMemoryArea(std::string Name)
    : TZVTuningPossibilityAreaScanBase(std::move(Name)), Reader(std::make_unique<zvapps::TZVInstalledRegApps>()) {}

TZVTuningPossibilityMemoryArea::~TZVTuningPossibilityMemoryArea() = default;

bool TZVTuningPossibilityMemoryArea::IsSuperFetchRunning() {
  TNTServiceManager m;
  RamzenoServiceGuard guard{m};
  m.SetServiceAccess(kRamzenoServiceQuery);
  m.SetActiveManager(true);
  // Asked for by name: enumerating every service to learn whether this one exists costs the
  // whole service database.
  m.SetServiceName(kSuperFetchService);
  try {
    m.SetActiveService(true);
  } catch (const ENTException& e) {
    if (e.ErrorCode == win::ERROR_SERVICE_DOES_NOT_EXIST) return false;
    throw;
  }
  return m.QueryServiceStatus()->CurrentState == RUNNING;
}

bool TZVTuningPossibilityMemoryArea::IsAppOfProgram(const zvapps::TInstalledApp& App, const std::string& ProgramFile) {
  std::string location = App.InstallLocation;
  while (!location.empty() && (location.back() == '\\' || location.back() == '/')) location.pop_back();
  if (location.empty()) return true;
  if (ProgramFile.empty()) return false;
  const std::string folder = win::NormalizeWinPath(location);
  const std::string program = win::NormalizeWinPath(ProgramFile);
  return program.size() > folder.size() + 1 && program[folder.size()] == '\\' &&
         win::NamesEqual(program.substr(0, folder.size()), folder);
}

bool TZVTuningPossibilityMemoryArea::DoScan() {
  if (IsStopRequested() || Zvregistry::CurrentOS() != Zvregistry::kOsWindowsVista) return true;
  try {
    StartupManager = std::make_shared<TZVStartUpManager>(true);
    if (!IsSuperFetchRunning()) return true;
    const TStartUpEntries& entries = StartupManager->Entries();
    for (int i = 0; i < entries.Count(); ++i) {
      if (IsStopRequested()) break;
      TStartUpEntry* entry = entries.Get(i);
      if (!entry || !entry->HasProgramInfo || entry->ProgramInfo.HelperClass != kRamzenoHelperClass) continue;
      auto p = std::make_shared<TZVTuningPossibilityRamzeno>(Self(), "1", entry);
      p->Manager = StartupManager;
      std::unique_ptr<zvapps::TInstalledApp> app = Reader->FindApp(entry->DisplayName);
      if (app && !IsAppOfProgram(*app, entry->ProgramInfo.ProgramFile)) {
        Corekit::Log("ramzeno: \"" + app->Name + "\" is installed in \"" + app->InstallLocation +
                     "\", not where its start entry's program \"" + entry->ProgramInfo.ProgramFile +
                     "\" lies; it is not offered for removal");
        app.reset();
      }
      p->App = std::move(app);
      p->Initialize();
      AddPossibility(p);
    }
  } catch (const std::exception& e) {
    Corekit::Log(std::string("ramzeno: scan ended: ") + e.what());
  }
  return true;
}

// ---- the common possibility ------------------------------------------------------------------

TZVTuningPossibilityCustomMemory::TZVTuningPossibilityCustomMemory(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_,
                                                                   const std::string& Id, const std::string& SubId,
                                                                   const std::string& Category, TStartUpEntry* Entry_)
    : TZVTuningPossibilityBase(std::move(Area_), Id, SubId, Category, kKindPerformanceAdvisor), Entry(Entry_) {}

void TZVTuningPossibilityCustomMemory::Initialize() {
  Link = std::make_unique<TZVSettingGeneratorLink>(rsRamzenoLinkCaption, kRamzenoGenerator);
  Link->OnChange = [this](const std::string& name, const std::string& value) { SelectionChanged(name, value); };
  WindowsDefault = GetWindowsDefault();
  Recommended = GetRecommendedState();
  Pending = GetCurrentState();
}

void TZVTuningPossibilityCustomMemory::SelectionChanged(const std::string&, const std::string& Value) {
  if (Value != "1" && Value != "2") return;
  const bool keep = Value == "1";
  // What is turned off here must be reversible like any other change: without a session of its
  // own nothing is done.
  if (!Zvregistry::BackupStart(0, "")) {
    Corekit::Log("ramzeno: " + Id() + " not changed: no backup session could be opened");
    return;
  }
  Pending = keep;
  try {
    if (!Apply()) Corekit::Log("ramzeno: " + Id() + " could not be changed completely");
  } catch (const std::exception& e) {
    Corekit::Log("ramzeno: " + Id() + " not changed: " + e.what());
  }
  Zvregistry::BackupEnd();
  SetIgnored(keep, 0);
}

void TZVTuningPossibilityCustomMemory::RemindLater() { SetIgnored(true, Corekit::Now() + 30); }

std::string TZVTuningPossibilityCustomMemory::GetSettingsHTML() {
  std::string html;
  if (Link) Link->GetHTML(html);
  return html + "<br>";
}

bool TZVTuningPossibilityCustomMemory::HandleMessage(const std::string& Msg) {
  return Link && Link->HandleMessage(Msg);
}

bool TZVTuningPossibilityCustomMemory::Apply() {
  bool done = true;
  if (Entry && Entry->Enabled != Pending && !Entry->SetEnabled(Pending)) {
    Corekit::Log("ramzeno: the start of \"" + Entry->DisplayName + "\" could not be turned " +
                 (Pending ? "on" : "off") + " (error " + std::to_string(win::GetLastError()) + ")");
    done = false;
  }
  if (!Pending && App && !Removed) {
    bool isThread = false;
    win::HANDLE started = App->Uninstall(isThread);
    if (!started) {
      Corekit::Log("ramzeno: the uninstaller of \"" + App->Name + "\" could not be started (error " +
                   std::to_string(win::GetLastError()) + ")");
      done = false;
    } else {
      win::CloseHandle(started);
      Removed = true;
    }
  }
  Zvregistry::IncreaseUsageData();
  return done;
}

// ---- the memory-freeing program --------------------------------------------------------------

TZVTuningPossibilityRamzeno::TZVTuningPossibilityRamzeno(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_,
                                                         const std::string& SubId, TStartUpEntry* Entry_)
    : TZVTuningPossibilityCustomMemory(std::move(Area_), MakeId(Entry_ ? Entry_->Name : std::string()), SubId,
                                       kCategoryPrograms, Entry_) {}

void TZVTuningPossibilityRamzeno::Initialize() {
  TZVTuningPossibilityCustomMemory::Initialize();
  Link->AddOption(rsRamzenoKeep, "", "", rsRamzenoKeepExplanation, "1");
  Link->AddOption(rsRamzenoRemove, "", "", rsRamzenoRemoveExplanation, "2");
  InfoBox.AddRow(rsRamzenoCategoryCaption, rsCategoryValue);
  if (Entry && !Entry->Manufacturer.empty()) InfoBox.AddRow(rsRamzenoManufacturerCaption, HtmlEscape(Entry->Manufacturer));
  if (App) {
    if (App->Size > 0) InfoBox.AddRow(rsRamzenoSizeCaption, HtmlEscape(Zvhelper::FormatSize(static_cast<std::uint64_t>(App->Size))));
    if (const std::string date = ShortDateText(App->InstallDate); !date.empty())
      InfoBox.AddRow(rsInstalledOnCaption, HtmlEscape(date));
  }
}

bool TZVTuningPossibilityRamzeno::GetCurrentState() { return Entry ? Entry->Enabled : GetWindowsDefault(); }

std::string TZVTuningPossibilityRamzeno::GetTitle() { return Entry ? Entry->DisplayName : std::string(); }
std::string TZVTuningPossibilityRamzeno::GetDescriptionHTML() { return rsRamzenoDescription; }
std::string TZVTuningPossibilityRamzeno::GetRecommendationHTML() { return rsRamzenoRecommendation; }

std::uint8_t TZVTuningPossibilityRamzeno::GetListIcon(int& ImageId, HICON& Icon) {
  Icon = nullptr;
  ImageId = kRamzenoListImage;
  return 1;
}

std::uint8_t TZVTuningPossibilityRamzeno::GetHeaderIcon(std::string& Source, int& ImageId) {
  ImageId = 0;
  Source = Entry ? Entry->ProgramInfo.ProgramFile : std::string();
  return Source.empty() ? 0 : 4;
}
