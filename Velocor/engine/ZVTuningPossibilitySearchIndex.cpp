#include "Velocor/engine/ZVTuningPossibilitySearchIndex.h"

#include <chrono>
#include <exception>
#include <thread>

#include "Components/winlayer/NTException.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/SystemEnvironment.h"
#include "Platform/kernel/Handles.h"

using namespace winlayer;

namespace {

constexpr const char* kSearchKey = "SOFTWARE\\Microsoft\\Windows Search";
constexpr const char* kServiceName = "WSearch";
constexpr const char* kGeneratorName = "winsearchindexer";
constexpr const char* kIndexMarker = "Applications\\Windows";

// SC_MANAGER_CONNECT | SC_MANAGER_MODIFY_BOOT_CONFIG, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE
// and SERVICE_ALL_ACCESS.
constexpr win::DWORD kManagerConfigure = 33;
constexpr win::DWORD kManagerControl = 5;
constexpr win::DWORD kServiceAllAccess = 0xF01FF;

// The waits: 256-ms steps, up to 120 of them.
constexpr int kWaitSteps = 120;
constexpr unsigned kStepShift = 8;

constexpr const char* rsWindowsSearchTitle = "Indexing for Windows Search function";
constexpr const char* rsWindowsSearchQuestion = "How often do you use the Search function?";
constexpr const char* rsWindowsSearchDescription =
    "The indexing option for Windows Search is currently enabled. Indexing means that Windows automatically works in "
    "the background to create a keyword index to your files, emails and other content. <br><br>Indexing speeds up "
    "searches but also causes extra computer activity (especially disk accesses) which some users find annoying.";
constexpr const char* rsWindowsSearchRecommendation =
    "Figure out how often you use the Search function. Remember to include searches in programs like Microsoft Office "
    "Outlook, Windows Mail and Windows Live Mail and not only those in the Start menu and Explorer.";
constexpr const char* rsWindowsSearchKeep = "Several times a month";
constexpr const char* rsWindowsSearchKeepExplanation = "Leave indexing turned on and hide this tip.";
constexpr const char* rsWindowsSearchOff = "Less frequently or not at all";
constexpr const char* rsWindowsSearchOffExplanation =
    "Turns indexing off and thus reduces the load on your computer. If you repeat the search, however, you will have "
    "to wait longer for the results. ";

constexpr const char* rsGoogleTitle = "\"Google Desktop\" desktop search program";
constexpr const char* rsGoogleQuestion = "How often do you use the search function from Google Desktop?";
constexpr const char* rsGoogleDescription =
    "Google Desktop can speed up searching for files, e-mail, and other content by using an index. The Google Desktop "
    "index works like the keyword index in a book. When searching for a particular term, Google Desktop simply looks "
    "it up in the index instead of doing a time-consuming search of the hard disk every time. <br><br>Google Desktop "
    "automatically generates and updates the index in the background whenever content is created, deleted, or "
    "modified. The indexing process generates additional work for the computer (especially accessing the hard disk) "
    "and some users find this annoying.";
constexpr const char* rsGoogleRecommendation =
    "Ask yourself how often you use Google Desktop to search for files, photos, e-mails or other content on your "
    "local computer. If the answer is rarely or not at all, remove the program from your computer. ";
constexpr const char* rsGoogleKeep = "Several times a month";
constexpr const char* rsGoogleKeepExplanation = "Leave the program installed and hide this tip";
constexpr const char* rsGoogleOff = "Less frequently or not at all";
constexpr const char* rsGoogleOffExplanation =
    "Uninstalls the program and thus reduces the load on your computer. As a result the Search function will no "
    "longer be available. ";

constexpr const char* rsPicasaTitle = "Google Picasa: Add new photos in the background";
constexpr const char* rsPicasaQuestion = "Decide which aspect is more important to you";
constexpr const char* rsPicasaDescription =
    "Google's photo management program Picasa, which is installed on your computer, includes a function that monitors "
    "your computer in the background for new photo files. Any such files are then automatically added to the Picasa "
    "library and thumbnails are generated for preview.<br><br>Permanent background monitoring uses up system "
    "resources and is not necessarily required to use Picasa. Picasa also detects new photo files and adds them to "
    "its library whenever it starts up.";
constexpr const char* rsPicasaRecommendation =
    "We recommend disabling this function if system performance is more important to you than immediate "
    "availability of new photos in Picasa.";
constexpr const char* rsPicasaKeep = "Immediate availability of new photos in Picasa";
constexpr const char* rsPicasaKeepExplanation = "Leaves the function enabled and hides this tip.";
constexpr const char* rsPicasaOff = "Higher system performance";
constexpr const char* rsPicasaOffExplanation = "Turns off the function and reduces the load on your computer.";

bool IsFolder(win::DWORD attributes) {
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & win::FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

TZVWaitClock DefaultWaitClock() {
  return {[] { return static_cast<std::uint64_t>(win::GetTickCount64()); },
          [](std::uint32_t ms) {
            if (win::MainThreadDispatcher::IsMainThread())
              win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(ms));
            else
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          }};
}

// ---- Windows Search --------------------------------------------------------------------------

TZVWindowsSearch::TZVWindowsSearch() : Clock(DefaultWaitClock()) {}
TZVWindowsSearch::~TZVWindowsSearch() = default;

int TZVWindowsSearch::GetMajorVersion() {
  const std::string version = Zvregistry::GetRegStringValueDef(win::HKEY_LOCAL_MACHINE, kSearchKey, "CurrentVersion", "");
  const std::string major = version.substr(0, version.find('.'));
  if (major.empty() || major.size() > 6 || major.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(major);
}

bool TZVWindowsSearch::IsRunning() {
  ServiceState = Zvregistry::GetServiceState(kServiceName);
  return ServiceState == 4;
}

std::string TZVWindowsSearch::GetDataDirectory() {
  const std::string value = Zvregistry::GetRegStringValueDef(win::HKEY_LOCAL_MACHINE, kSearchKey, "DataDirectory", "",
                                                             Zvregistry::Views({Zvregistry::rvNative}));
  if (value.empty()) return {};
  // The folder is the indexer's, a service of the system: its variables are the system's, never
  // this process's own environment, which would let whoever started us choose what is deleted.
  std::string folder = win::machine::ExpandSystemEnvironmentStrings(value);
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  return folder;
}

void TZVWindowsSearch::Refresh() {
  MajorVersion = GetMajorVersion();
  if (MajorVersion < 3) {
    Running = false;
    ServiceState = 0;
    DataDirectory.clear();
    return;
  }
  Running = IsRunning();
  DataDirectory = GetDataDirectory();
}

TNTServiceManager& TZVWindowsSearch::GetServiceManager() {
  if (!manager_) manager_ = std::make_unique<TNTServiceManager>();
  return *manager_;
}

int TZVWindowsSearch::GetBackupStartType() {
  TNTServiceManager& m = GetServiceManager();
  switch (m.StartType()) {
    case BOOT_START:
    case SYSTEM_START:
    case AUTO_START: return m.StartDelayed() ? 4 : 3;
    case DEMAND_START: return 2;
    default: return 1;
  }
}

void TZVWindowsSearch::OpenService(win::DWORD ManagerAccess) {
  TNTServiceManager& m = GetServiceManager();
  m.SetActiveService(false);
  m.SetActiveManager(false);
  m.SetManagerAccess(ManagerAccess);
  m.SetServiceAccess(kServiceAllAccess);
  m.SetServiceName(kServiceName);
  m.SetActiveManager(true);
  m.SetActiveService(true);
}

void TZVWindowsSearch::CloseService() {
  if (!manager_) return;
  try {
    manager_->SetActiveService(false);
    manager_->SetActiveManager(false);
  } catch (const std::exception& e) {
    Corekit::Log(std::string("searchindex: closing the WSearch service failed: ") + e.what());
  }
}

bool TZVWindowsSearch::WaitFor(const std::function<bool()>& Step) {
  int counter = 1;
  std::uint64_t unit = Clock.TickCount() >> kStepShift;
  while (counter < kWaitSteps) {
    const std::uint64_t now = Clock.TickCount();
    if ((now >> kStepShift) != unit) {
      unit = now >> kStepShift;
      ++counter;
      if (Step()) return true;
      continue;
    }
    Clock.Pause(static_cast<std::uint32_t>((1u << kStepShift) - (now & ((1u << kStepShift) - 1))));
  }
  return false;
}

void TZVWindowsSearch::EnableIndexing() {
  if (MajorVersion < 3 || ServiceState != 1) return;
  try {
    OpenService(kManagerConfigure);
    TNTServiceManager& m = GetServiceManager();
    if (Zvregistry::Backup_Running()) Zvregistry::BackupService(kServiceName, GetBackupStartType(), 2);
    m.SetStartType(AUTO_START);
    CloseService();
    OpenService(kManagerControl);
    m.Startservice();
  } catch (...) {
    CloseService();
    throw;
  }
  CloseService();
}

bool TZVWindowsSearch::DisableIndexing() {
  if (MajorVersion < 3 || !Running) return true;
  bool stopped = false;
  try {
    OpenService(kManagerControl);
    TNTServiceManager& m = GetServiceManager();
    if (Zvregistry::Backup_Running()) Zvregistry::BackupService(kServiceName, GetBackupStartType(), 1);
    try {
      m.ControlService(CONTROL_STOP);
    } catch (const ENTException& e) {
      // Stopped meanwhile by somebody else: nothing to wait for.
      if (e.ErrorCode != win::ERROR_SERVICE_NOT_ACTIVE) throw;
    }
    stopped = WaitFor([&m] { return m.QueryServiceStatus()->CurrentState == STOPPED; });
    CloseService();
    OpenService(kManagerConfigure);
    m.SetStartType(DISABLED);
  } catch (...) {
    CloseService();
    throw;
  }
  CloseService();
  if (!stopped) {
    // The indexer may still be writing its index: deleting under it could leave a half index it
    // trusts. It stays disabled, so it will not start again.
    Corekit::Log("searchindex: WSearch did not stop in time; it is disabled and its index is kept");
    return false;
  }
  if (!DeleteIndex()) return true;
  // The index is gone, so the indexer must set itself up again when it is next enabled. Not part
  // of the session: reversing it restores the service, not the deleted index.
  const bool recording = Zvregistry::Backup_Running();
  if (recording) Zvregistry::SetBackup_Running(false);
  if (!Zvregistry::SetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kSearchKey, "SetupCompletedSuccessfully", 0,
                                    Zvregistry::Views({Zvregistry::rvNative})))
    Corekit::Log("searchindex: SetupCompletedSuccessfully could not be written (error " +
                 std::to_string(win::GetLastError()) + ")");
  if (recording) Zvregistry::SetBackup_Running(true);
  return true;
}

bool TZVWindowsSearch::IsIndexDirectory(const std::string& Directory) {
  if (Directory.empty() || Directory.find('%') != std::string::npos) return false;
  const std::string norm = win::NormalizeWinPath(Directory);
  // A drive path only (no share, no device name), and never a drive's root ("C:\").
  if (win::GetPathKind(Directory) != win::PathKind::DriveAbsolute || norm.size() <= 3) return false;
  // The normalised path must be the one given, with or without its backslash: ".." or "." would
  // point elsewhere than it reads.
  std::string given = Directory;
  while (given.size() > 3 && given.back() == '\\') given.pop_back();
  std::string plain = norm;
  while (plain.size() > 3 && plain.back() == '\\') plain.pop_back();
  if (!win::NamesEqual(given, plain)) return false;
  return IsFolder(win::GetFileAttributes(plain)) && IsFolder(win::GetFileAttributes(plain + "\\" + kIndexMarker));
}

bool TZVWindowsSearch::DeleteIndex() {
  if (!IsIndexDirectory(DataDirectory)) {
    Corekit::Log("searchindex: the index is kept: \"" + DataDirectory +
                 "\" is no absolute, existing index folder below a drive's root holding " + kIndexMarker);
    return false;
  }
  std::function<bool()> remove;
  if (MajorVersion == 3) {
    remove = [this] {
      // Both masks each time: a retry must not stop at the first that once went. A folder that is
      // not there holds nothing to delete.
      bool ok = true;
      for (const char* folder :
           {"Applications\\Windows\\", "Applications\\Windows\\Projects\\SystemIndex\\Indexer\\CiFiles\\"}) {
        const std::string path = DataDirectory + folder;
        if (IsFolder(win::GetFileAttributes(path))) ok = Zvregistry::DeleteFiles(path + "*.*") && ok;
      }
      return ok;
    };
  } else {
    remove = [this] { return Zvregistry::EmptyDirectory(DataDirectory, true); };
  }
  if (!remove() && !WaitFor(remove))
    Corekit::Log("searchindex: parts of the index in \"" + DataDirectory + "\" could not be deleted");
  return true;
}

// ---- the area --------------------------------------------------------------------------------

bool TZVTuningPossibilitySearchIndexArea::DoScan() {
  try {
    if (IsStopRequested()) return true;
    auto windowsSearch = std::make_shared<TZVTuningPossibilityWindowsSearch>(Self(), Clock);
    if (windowsSearch->IsApplicable()) AddPossibility(windowsSearch);
    if (IsStopRequested()) return true;
    auto google = std::make_shared<TZVTuningPossibilityGoogleSearch>(Self());
    if (google->IsApplicable()) AddPossibility(google);
    if (IsStopRequested()) return true;
    auto picasa = std::make_shared<TZVTuningPossibilityGooglePicasa>(Self());
    if (picasa->IsApplicable()) AddPossibility(picasa);
  } catch (const std::exception& e) {
    Corekit::Log(std::string("searchindex: scan ended: ") + e.what());
  }
  return true;
}

// ---- the common member -----------------------------------------------------------------------

TZVTuningPossibilityCustomSearch::TZVTuningPossibilityCustomSearch(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_,
                                                                   const std::string& Id, const std::string& Question)
    : TZVTuningPossibilityBase(std::move(Area_), Id, "1", kCategoryPerformanceReducing, kKindPerformanceAdvisor),
      links_(std::make_unique<TZVSettingGeneratorLink>(Question, kGeneratorName)) {
  links_->OnChange = [this](const std::string& name, const std::string& value) { LinkClicked(name, value); };
}

void TZVTuningPossibilityCustomSearch::AddLinks(const char* KeepCaption, const char* KeepExplanation,
                                                const char* OffCaption, const char* OffExplanation) {
  links_->AddOption(KeepCaption, "", "", KeepExplanation, "hide");
  links_->AddOption(OffCaption, "", "", OffExplanation, "disable");
}

std::string TZVTuningPossibilityCustomSearch::GetSettingsHTML() {
  std::string html;
  links_->GetHTML(html);
  return html;
}

bool TZVTuningPossibilityCustomSearch::HandleMessage(const std::string& Msg) { return links_->HandleMessage(Msg); }

std::uint8_t TZVTuningPossibilityCustomSearch::GetListIcon(int& ImageId, HICON& Icon) {
  Icon = nullptr;
  ImageId = ListImage;
  return 1;
}

std::uint8_t TZVTuningPossibilityCustomSearch::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  ImageId = HeaderImage;
  return 1;
}

bool TZVTuningPossibilityCustomSearch::Apply() {
  Zvregistry::IncreaseUsageData();
  return true;
}

void TZVTuningPossibilityCustomSearch::LinkClicked(const std::string&, const std::string& Value) {
  if (Value == "hide") {
    SetHidden(true);
  } else if (Value == "ignore") {
    SetIgnored(true, 0);
  } else if (Value == "disable") {
    Selected = false;
    // What is switched off here must be reversible like any other change: without a session of
    // its own nothing is done.
    if (!Zvregistry::BackupStart(0, "")) {
      Corekit::Log("searchindex: " + Id() + " not switched off: no backup session could be opened");
      return;
    }
    try {
      if (!Apply()) Corekit::Log("searchindex: " + Id() + " could not be switched off completely");
    } catch (const std::exception& e) {
      Corekit::Log("searchindex: " + Id() + " not switched off: " + e.what());
    }
    Zvregistry::BackupEnd();
  }
}

// ---- Windows Search member -------------------------------------------------------------------

TZVTuningPossibilityWindowsSearch::TZVTuningPossibilityWindowsSearch(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_,
                                                                     TZVWaitClock Clock)
    : TZVTuningPossibilityCustomSearch(std::move(Area_), "windowssearch", rsWindowsSearchQuestion),
      Search(std::make_unique<TZVWindowsSearch>()) {
  ListImage = 2052;
  HeaderImage = 2053;
  AddLinks(rsWindowsSearchKeep, rsWindowsSearchKeepExplanation, rsWindowsSearchOff, rsWindowsSearchOffExplanation);
  Search->Clock = std::move(Clock);
  Search->Refresh();
  Selected = Search->Running;
}

std::string TZVTuningPossibilityWindowsSearch::GetTitle() { return rsWindowsSearchTitle; }
std::string TZVTuningPossibilityWindowsSearch::GetDescriptionHTML() { return rsWindowsSearchDescription; }
std::string TZVTuningPossibilityWindowsSearch::GetRecommendationHTML() { return rsWindowsSearchRecommendation; }

bool TZVTuningPossibilityWindowsSearch::Apply() {
  TZVTuningPossibilityCustomSearch::Apply();
  bool done = true;
  if (Selected)
    Search->EnableIndexing();
  else
    done = Search->DisableIndexing();
  Search->Refresh();
  Zvregistry::IncreaseUsageData();
  Applied = Selected;
  return done;
}

// ---- Picasa member ---------------------------------------------------------------------------

TZVTuningPossibilityGooglePicasa::TZVTuningPossibilityGooglePicasa(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_)
    : TZVTuningPossibilityCustomSearch(std::move(Area_), "picasaindexer", rsPicasaQuestion) {
  ListImage = 2056;
  HeaderImage = 2057;
  AddLinks(rsPicasaKeep, rsPicasaKeepExplanation, rsPicasaOff, rsPicasaOffExplanation);
  Selected = GetCurrentState();
}

bool TZVTuningPossibilityGooglePicasa::IsDetectorCommand(const std::string& CommandLine) {
  std::string command = CommandLine;
  // A Run value names a program in a folder with blanks between quotation marks.
  if (command.size() >= 2 && command.front() == '"' && command.back() == '"')
    command = command.substr(1, command.size() - 2);
  const std::size_t slash = command.find_last_of("\\/");
  const std::string file = slash == std::string::npos ? command : command.substr(slash + 1);
  return win::NamesEqual(file, "PicasaMediaDetector.exe") || win::NamesEqual(file, "PicasaMediaDetector");
}

TStartUpEntry* TZVTuningPossibilityGooglePicasa::FindEntry() {
  if (searched_) return Entry;
  searched_ = true;
  Manager = std::make_unique<TZVStartUpManager>(false);
  const TStartUpEntries& entries = Manager->Entries();
  for (int i = 0; i < entries.Count(); ++i) {
    TStartUpEntry* e = entries.Get(i);
    if (e && IsDetectorCommand(e->CommandLine)) {
      Entry = e;
      break;
    }
  }
  return Entry;
}

bool TZVTuningPossibilityGooglePicasa::GetCurrentState() {
  TStartUpEntry* e = FindEntry();
  return e ? e->Enabled : GetWindowsDefault();
}

std::string TZVTuningPossibilityGooglePicasa::GetTitle() { return rsPicasaTitle; }
std::string TZVTuningPossibilityGooglePicasa::GetDescriptionHTML() { return rsPicasaDescription; }
std::string TZVTuningPossibilityGooglePicasa::GetRecommendationHTML() { return rsPicasaRecommendation; }

bool TZVTuningPossibilityGooglePicasa::Apply() {
  TZVTuningPossibilityCustomSearch::Apply();
  TStartUpEntry* e = FindEntry();
  if (!e) return true;
  if (e->Enabled == Selected) {
    Applied = Selected;
    return true;
  }
  if (!e->SetEnabled(Selected)) {
    Corekit::Log("searchindex: Picasa's detector could not be turned " + std::string(Selected ? "on" : "off") +
                 " (error " + std::to_string(win::GetLastError()) + ")");
    return false;
  }
  Applied = Selected;
  return true;
}

// ---- Google Desktop member -------------------------------------------------------------------

TZVTuningPossibilityGoogleSearch::TZVTuningPossibilityGoogleSearch(std::shared_ptr<IZVTuningPossibilityAreaScan> Area_)
    : TZVTuningPossibilityCustomSearch(std::move(Area_), "googlesearch", rsGoogleQuestion) {
  ListImage = 2054;
  HeaderImage = 2055;
  AddLinks(rsGoogleKeep, rsGoogleKeepExplanation, rsGoogleOff, rsGoogleOffExplanation);
}

bool TZVTuningPossibilityGoogleSearch::IsGoogleDesktopName(const std::string& Name) {
  return Name.find("Google") != std::string::npos && Name.find("Desktop") != std::string::npos;
}

bool TZVTuningPossibilityGoogleSearch::IsApplicable() {
  // The Uninstall keys are read here, on the scan thread, as the list's collector would read them
  // first: that collector runs at idle priority and would keep the scan waiting for idle time.
  // Only the entries named like it are read whole, from the names the scan has read once.
  Apps = std::make_unique<zvapps::TInstalledAppList>();
  try {
    zvapps::TZVInstalledRegApps reader;
    if (auto app = reader.FindFirstApp(IsGoogleDesktopName)) {
      App = app.get();
      Apps->Add(std::move(app));
    }
  } catch (...) {
    Corekit::Log("searchindex: the installed applications could not all be read");
  }
  Selected = GetCurrentState();
  return App != nullptr;
}

std::string TZVTuningPossibilityGoogleSearch::GetTitle() { return rsGoogleTitle; }
std::string TZVTuningPossibilityGoogleSearch::GetDescriptionHTML() { return rsGoogleDescription; }
std::string TZVTuningPossibilityGoogleSearch::GetRecommendationHTML() { return rsGoogleRecommendation; }

bool TZVTuningPossibilityGoogleSearch::Apply() {
  TZVTuningPossibilityCustomSearch::Apply();
  if (!App) return true;
  bool isThread = false;
  win::HANDLE started = App->Uninstall(isThread);
  if (!started) {
    // Nothing started: the program is still there, and the tip says so.
    Corekit::Log("searchindex: the uninstaller of \"" + App->Name + "\" could not be started (error " +
                 std::to_string(win::GetLastError()) + ")");
    return false;
  }
  win::CloseHandle(started);
  App = nullptr;
  Zvregistry::IncreaseUsageData();
  Applied = false;
  return true;
}
