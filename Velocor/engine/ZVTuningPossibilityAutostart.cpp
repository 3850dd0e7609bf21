#include "Velocor/engine/ZVTuningPossibilityAutostart.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Strings.h"

namespace {

// Resource texts.
constexpr const char* rsOptionEveryStart = "Every time the system starts up";
constexpr const char* rsOptionNever = "Never";
constexpr const char* rsOptionWeekly = "Once a week";
constexpr const char* rsCategoryCaption = "Category";
constexpr const char* rsMainProgramCaption = "Main program";
constexpr const char* rsManufacturerCaption = "Manufacturer";
constexpr const char* rsPreloadDescription =
    "This utility loads part of the software for %s into memory during system startup, so that it can be started "
    "faster when needed.";
constexpr const char* rsPreloadDescriptionNoName =
    "This utility loads part of the related software into memory during system startup, so that it can be started "
    "faster when needed.";
constexpr const char* rsPreloadRecommendation =
    "We recommend that you turn off automatic startup of this utility because it slows down system startup and "
    "reduces available memory, even when you have no plans to use %s during a given session.";
constexpr const char* rsPreloadRecommendationNoName =
    "We recommend that you turn off automatic startup of this utility because it slows down system startup and "
    "reduces available memory, even when you have no plans to use it during a given session.";
constexpr const char* rsTaskTitle = "Scheduled task \"%s\"";
constexpr const char* rsTaskRecommendation =
    "We recommend that you turn off this scheduled task. Your system does not need it and it does not make sense to "
    "run it every time the system starts up.";
constexpr const char* rsConsolidatorDescription =
    "Once you agree to take part in the \"Windows program to improve user-friendliness\", a scheduled task is created "
    "that collects data about how you use your system. This data is then sent to Microsoft.<br><br>Unfortunately, "
    "even if you say no to participation, the scheduled task is still created; it just does not do any data "
    "collection.";
constexpr const char* rsOptinDescription =
    "This scheduled task runs shortly after logon and invites you to take part in a \"Windows program to improve "
    "user-friendliness\".<br><br>Unfortunately, the scheduled task then runs every time you log on no matter whether "
    "you agreed or refused to take part. In the latter case the task runs but does not display any information.";
constexpr const char* rsUpdaterCaption = "Automatic search for updates for %s";
constexpr const char* rsUpdaterCaptionProducts = "Automatic search for updates for %s products";
constexpr const char* rsUpdaterCaptionNone = "Automatic search for updates for this manufacturer's software";
constexpr const char* rsUpdaterRecommendation =
    "We recommend running this utility weekly using Windows Task Scheduler instead of loading it every time your "
    "system starts up.";
constexpr const char* rsUpdaterDescription = "This utility checks for updates for %s every time your system starts up.";
constexpr const char* rsUpdaterDescriptionProducts =
    "This utility checks for updates for %s products every time your system starts up.";
constexpr const char* rsUpdaterDescriptionNone =
    "This utility checks for updates for the manufacturer's software every time your system starts up.";

constexpr TZVTuningPossibilityCustomAutostart::TTexts kPreloadTexts{
    "autostartpreload_", "autostartpreload", "Automatic startup of this utility ", "Utility for speeding up startup",
    2091, 2092, true};
constexpr TZVTuningPossibilityCustomAutostart::TTexts kRemoveTexts{
    "autostartremove_", "autostartremove", "Automatic startup of this program", "Non-recommended startup program",
    2091, 2092, false};
constexpr TZVTuningPossibilityCustomAutostart::TTexts kTaskRemoveTexts{
    "autostarttaskremove_", "autostarttaskremove", "Automatically carry out scheduled tasks",
    "Non-recommended task that is scheduled", 2079, 2080, false};
constexpr TZVTuningPossibilityCustomAutostart::TTexts kUpdaterTexts{"autostartupdater_", "autostartupdater", "",
                                                                    nullptr, 2091, 2092, false};

bool IsTaskKind(int kind) { return kind == skTaskScheduler1 || kind == skTaskScheduler2; }

// Who the weekly task says made it.
constexpr const char* kTaskCreator = "Zelvo";

// A display name as a task name: the characters task names forbid become "_".
std::string TaskNameOf(const std::string& displayName) {
  std::string name;
  for (unsigned char c : displayName)
    name += (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
                ? '_'
                : static_cast<char>(c);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.size() > 200) name.resize(200);
  return name.empty() ? std::string("Update check") : name;
}

// A Task Scheduler HRESULT as the last error.
bool FailTask(const std::string& what, win::HRESULT hr) {
  Corekit::Log("autostart: the weekly task could not be " + what + ": " + std::to_string(static_cast<unsigned>(hr)));
  const auto code = static_cast<win::DWORD>(hr);
  win::SetLastError((code & 0xFFFF0000u) == 0x80070000u ? win::HRESULT_CODE(hr) : code);
  return false;
}

bool IsRemovalAction(const std::string& action) {
  return action == "remove" || action == "suggest_remove" || action == "suggest_remove_soft";
}

}  // namespace

// ---- the area --------------------------------------------------------------------------------

bool TZVTuningPossibilityAutostartArea::DoScan() {
  if (IsStopRequested()) return true;
  // The possibilities of the last scan keep the manager they were made with.
  Manager = std::make_shared<TZVStartUpManager>(true);
  // A task list that cannot be read is left empty: no task is offered, and no weekly task found.
  if (!Manager->SkipTaskRefresh())
    if (win::HRESULT hr = Manager->RefreshTasks(); win::FAILED(hr))
      Corekit::Log("autostart: the scheduled tasks could not be read (" + std::to_string(static_cast<unsigned>(hr)) +
                   "); none is listed");
  const TStartUpEntries& entries = Manager->Entries();
  for (int i = 0; i < entries.Count(); ++i) {
    if (IsStopRequested()) break;
    TStartUpEntry* e = entries.Get(i);
    std::shared_ptr<TZVTuningPossibilityCustomAutostart> p;
    if (IsTaskKind(e->Kind)) {
      if (e->Name == "Consolidator" || e->Name == "OptinNotification") {
        p = std::make_shared<TZVTuningPossibilityAutostartTaskRemove>(Self(), Manager, e);
        p->OverrideDescription = e->Name == "Consolidator" ? rsConsolidatorDescription : rsOptinDescription;
      }
    } else if (e->HasProgramInfo) {
      const TStartUpProgramInfo& info = e->ProgramInfo;
      if (info.HelperClass == "helper_preloader") {
        p = std::make_shared<TZVTuningPossibilityAutostartPreload>(Self(), Manager, e);
      } else if (info.HelperClass == "helper_updater") {
        if (Zvregistry::CurrentOS() > 6) p = std::make_shared<TZVTuningPossibilityAutostartUpdater>(Self(), Manager, e);
      } else if (!info.HelperClass.empty() && info.HasAction && IsRemovalAction(info.Action.Action)) {
        p = std::make_shared<TZVTuningPossibilityAutostartRemove>(Self(), Manager, e);
      }
    }
    if (!p) continue;
    p->Initialize();
    AddPossibility(p);
  }
  return true;
}

// ---- common base -----------------------------------------------------------------------------

TZVTuningPossibilityCustomAutostart::TZVTuningPossibilityCustomAutostart(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, std::shared_ptr<TZVStartUpManager> Manager_,
    TStartUpEntry* Entry_, const TTexts& Texts)
    : TZVTuningPossibilityBase(std::move(Area_), MakeId(Texts.IdPrefix, Entry_ ? Entry_->Name : std::string()), "1",
                               kCategoryStartup, kKindQuickOptimization),
      Manager(std::move(Manager_)),
      Entry(Entry_),
      texts_(Texts) {}

bool TZVTuningPossibilityCustomAutostart::GetCurrentState() { return Entry ? Entry->Enabled : GetWindowsDefault(); }

void TZVTuningPossibilityCustomAutostart::Initialize() {
  WindowsDefault = GetWindowsDefault();
  Recommended = GetRecommendedState();
  Selected = GetCurrentState();
  BuildGenerator();
  AddInfoRows(true);
}

void TZVTuningPossibilityCustomAutostart::BuildGenerator() {
  Generator = std::make_unique<TZVSettingGeneratorChooseOne>(texts_.Caption, texts_.GeneratorName);
  Generator->AddOption(rsOptionEveryStart, "T", Selected != Recommended, false, false, "");
  Generator->AddOption(rsOptionNever, "F", Selected == Recommended, true, false, "");
  Generator->OnChange = [this](const std::string&, const std::string& value) { Selected = value == "T"; };
}

void TZVTuningPossibilityCustomAutostart::AddInfoRows(bool withProduct) {
  if (texts_.CategoryRow) InfoBox.AddRow(rsCategoryCaption, texts_.CategoryRow);
  if (withProduct && Entry) {
    const std::string program = texts_.ProductAsMainProgram ? GetProductName() : Entry->DisplayName;
    if (!program.empty()) InfoBox.AddRow(rsMainProgramCaption, HtmlEscape(program));
  }
  if (Entry && !Entry->Manufacturer.empty()) InfoBox.AddRow(rsManufacturerCaption, HtmlEscape(Entry->Manufacturer));
}

std::string TZVTuningPossibilityCustomAutostart::GetProductName() {
  if (!Entry) return "";
  if (Entry->HasProgramInfo && !Entry->ProgramInfo.ProductName.empty()) return Entry->ProgramInfo.ProductName;
  return Entry->DisplayName;
}

std::string TZVTuningPossibilityCustomAutostart::GetTitle() { return Entry ? Entry->DisplayName : std::string(); }

std::string TZVTuningPossibilityCustomAutostart::GetSettingsHTML() {
  BuildGenerator();
  std::string html;
  Generator->GetHTML(html);
  return html;
}

bool TZVTuningPossibilityCustomAutostart::HandleMessage(const std::string& Msg) {
  return Generator && Generator->HandleMessage(Msg);
}

// The machine's program files carry no icons of their own, so the suite's pictures stand for them.
std::uint8_t TZVTuningPossibilityCustomAutostart::GetListIcon(int& ImageId, HICON& Icon) {
  Icon = nullptr;
  ImageId = texts_.ListImage;
  return 1;
}

std::uint8_t TZVTuningPossibilityCustomAutostart::GetHeaderIcon(std::string& Source, int& ImageId) {
  Source.clear();
  ImageId = texts_.HeaderImage;
  return 1;
}

std::string TZVTuningPossibilityCustomAutostart::GetSubTitle() { return Entry ? Entry->Manufacturer : std::string(); }

bool TZVTuningPossibilityCustomAutostart::IsModified() { return GetCurrentState() != Selected; }

namespace {

// Why an entry stays as it was, in the log; the last error is left as the failure set it. An
// entry of the machine's (its Run key, the common Startup folder, a system task) is one only an
// administrator may change.
void LogNotTurned(const TStartUpEntry& entry, bool on) {
  const win::DWORD error = win::GetLastError();
  Corekit::Log("autostart: " + entry.Name + " could not be turned " + (on ? "on" : "off") + ": " +
               (error == win::ERROR_ACCESS_DENIED ? std::string("that needs an administrator")
                                                  : "error " + std::to_string(error)));
  win::SetLastError(error);
}

}  // namespace

bool TZVTuningPossibilityCustomAutostart::Apply() {
  if (!Entry || Entry->Enabled == Selected) return true;
  if (!Entry->SetEnabled(Selected)) {
    LogNotTurned(*Entry, Selected);
    return false;
  }
  Zvregistry::IncreaseUsageData();
  return true;
}

// ---- preload, removal, task removal ----------------------------------------------------------

TZVTuningPossibilityAutostartPreload::TZVTuningPossibilityAutostartPreload(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, std::shared_ptr<TZVStartUpManager> Manager_,
    TStartUpEntry* Entry_)
    : TZVTuningPossibilityCustomAutostart(std::move(Area_), std::move(Manager_), Entry_, kPreloadTexts) {}

std::string TZVTuningPossibilityAutostartPreload::GetDescriptionHTML() {
  if (!Entry || Entry->DisplayName.empty()) return rsPreloadDescriptionNoName;
  return FillPlaceholder(rsPreloadDescription, "%s", HtmlEscape(GetProductName()));
}

std::string TZVTuningPossibilityAutostartPreload::GetRecommendationHTML() {
  const std::string product = GetProductName();
  if (product.empty()) return rsPreloadRecommendationNoName;
  return FillPlaceholder(rsPreloadRecommendation, "%s", HtmlEscape(product));
}

TZVTuningPossibilityAutostartRemove::TZVTuningPossibilityAutostartRemove(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, std::shared_ptr<TZVStartUpManager> Manager_,
    TStartUpEntry* Entry_)
    : TZVTuningPossibilityCustomAutostart(std::move(Area_), std::move(Manager_), Entry_, kRemoveTexts) {}

std::string TZVTuningPossibilityAutostartRemove::GetDescriptionHTML() {
  if (!Entry || !Entry->HasProgramInfo) return "";
  std::string html = HtmlEscapeMultiline(Entry->ProgramInfo.Description);
  if (!Entry->ProgramInfo.ExtraInformation.empty()) html += "<br>" + HtmlEscapeMultiline(Entry->ProgramInfo.ExtraInformation);
  return html;
}

std::string TZVTuningPossibilityAutostartRemove::GetRecommendationHTML() {
  if (!Entry || !Entry->HasProgramInfo) return "";
  return HtmlEscapeMultiline(Entry->ProgramInfo.Action.Recommendation);
}

TZVTuningPossibilityAutostartTaskRemove::TZVTuningPossibilityAutostartTaskRemove(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, std::shared_ptr<TZVStartUpManager> Manager_,
    TStartUpEntry* Entry_)
    : TZVTuningPossibilityCustomAutostart(std::move(Area_), std::move(Manager_), Entry_, kTaskRemoveTexts) {}

std::string TZVTuningPossibilityAutostartTaskRemove::GetTitle() {
  return FillPlaceholder(rsTaskTitle, "%s", Entry ? Entry->DisplayName : std::string());
}

std::string TZVTuningPossibilityAutostartTaskRemove::GetDescriptionHTML() {
  if (!OverrideDescription.empty()) return OverrideDescription;
  return Entry ? HtmlEscapeMultiline(Entry->Description) : std::string();
}

std::string TZVTuningPossibilityAutostartTaskRemove::GetRecommendationHTML() { return rsTaskRecommendation; }

// ---- updater ---------------------------------------------------------------------------------

TZVTuningPossibilityAutostartUpdater::TZVTuningPossibilityAutostartUpdater(
    std::shared_ptr<IZVTuningPossibilityAreaScan> Area_, std::shared_ptr<TZVStartUpManager> Manager_,
    TStartUpEntry* Entry_)
    : TZVTuningPossibilityCustomAutostart(std::move(Area_), std::move(Manager_), Entry_, kUpdaterTexts) {}

std::string TZVTuningPossibilityAutostartUpdater::GetTaskMarker(const std::u16string& UniqueId) {
  // Only the first half of the id's bytes count, so markers written by earlier versions still
  // match.
  const std::vector<std::uint8_t> bytes = win::Utf8ToUtf16LEBytes(win::Utf16ToUtf8(UniqueId));
  const std::size_t n = std::min(UniqueId.size(), bytes.size());
  uLong crc = crc32(0L, Z_NULL, 0);
  if (n) crc = crc32(crc, bytes.data(), static_cast<uInt>(n));
  char text[32];
  std::snprintf(text, sizeof text, "zvident:%08lX", static_cast<unsigned long>(crc & 0xFFFFFFFFul));
  return text;
}

std::string TZVTuningPossibilityAutostartUpdater::GetTaskMarker() const {
  return Entry ? GetTaskMarker(Entry->GetUniqueID()) : GetTaskMarker(std::u16string());
}

void TZVTuningPossibilityAutostartUpdater::Initialize() {
  WindowsDefault = GetWindowsDefault();
  Recommended = GetRecommendedState();
  Selected = GetCurrentState();
  if (Entry && !Entry->DisplayName.empty())
    caption_ = FillPlaceholder(rsUpdaterCaption, "%s", Entry->DisplayName);
  else if (Entry && !Entry->Manufacturer.empty())
    caption_ = FillPlaceholder(rsUpdaterCaptionProducts, "%s", Entry->Manufacturer);
  else
    caption_ = rsUpdaterCaptionNone;
  if (Entry) {
    TaskExists = TaskSelected = !FindTask(GetTaskMarker()).empty();
    RecommendedTask = true;
  }
  BuildGenerator();
  AddInfoRows(false);
}

void TZVTuningPossibilityAutostartUpdater::BuildGenerator() {
  Generator = std::make_unique<TZVSettingGeneratorChooseOne>(caption_, Texts().GeneratorName);
  Generator->AddOption(rsOptionEveryStart, "1", IsWindowsDefault(), false, false, "");
  Generator->AddOption(rsOptionWeekly, "2", IsRecommendedSelected(), true, false, "");
  Generator->AddOption(rsOptionNever, "3", IsNeverSelected(), false, false, "");
  Generator->OnChange = [this](const std::string&, const std::string& value) {
    Selected = value == "1";
    TaskSelected = value == "2";
  };
}

void TZVTuningPossibilityAutostartUpdater::SelectWindowsDefault() {
  Selected = true;
  TaskSelected = false;
}

void TZVTuningPossibilityAutostartUpdater::SelectRecommended() {
  Selected = false;
  TaskSelected = true;
}

bool TZVTuningPossibilityAutostartUpdater::IsModified() {
  return GetCurrentState() != Selected || TaskExists != TaskSelected;
}

std::string TZVTuningPossibilityAutostartUpdater::GetRecommendationHTML() { return rsUpdaterRecommendation; }

std::string TZVTuningPossibilityAutostartUpdater::GetDescriptionHTML() {
  if (Entry && Entry->HasProgramInfo) {
    const TStartUpProgramInfo& info = Entry->ProgramInfo;
    if (!info.ProductName.empty()) return FillPlaceholder(rsUpdaterDescription, "%s", HtmlEscape(info.ProductName));
    if (!info.CompanyName.empty())
      return FillPlaceholder(rsUpdaterDescriptionProducts, "%s", HtmlEscape(info.CompanyName));
    if (!info.CompanyText.empty())
      return FillPlaceholder(rsUpdaterDescriptionProducts, "%s", HtmlEscape(info.CompanyText));
  }
  if (Entry && !Entry->Manufacturer.empty())
    return FillPlaceholder(rsUpdaterDescriptionProducts, "%s", HtmlEscape(Entry->Manufacturer));
  return rsUpdaterDescriptionNone;
}

bool TZVTuningPossibilityAutostartUpdater::TaskProgram(std::string& Program, std::string& Parameters) const {
  bool valid = false;
  return Entry && TZVStartUpManager::LinkTargetExists(Entry->CommandLine, Program, Parameters, valid) && valid;
}

// Only a task of the root folder (where the weekly task is written and deleted by name) that
// carries the entry's marker and runs the entry's program is the entry's: a task of another
// program, even one whose marker collides, is never taken for it.
TTaskItem* TZVTuningPossibilityAutostartUpdater::OwnTask(const std::string& Marker) {
  std::string program, parameters;
  if (!Manager || !TaskProgram(program, parameters)) return nullptr;
  TTaskScheduler& scheduler = Manager->Scheduler();
  for (int i = 0; i < scheduler.GetCount(); ++i) {
    TTaskItem* t = scheduler.GetItem(i);
    if (t->GetPath() == "\\" + t->GetName() && t->GetComment() == Marker &&
        win::NamesEqual(t->GetApplicationName(), program))
      return t;
  }
  return nullptr;
}

std::string TZVTuningPossibilityAutostartUpdater::FindTask(const std::string& Marker) {
  TTaskItem* t = OwnTask(Marker);
  return t ? t->GetName() : std::string();
}

namespace {

// Runs a change of the task at `path` that the session has just recorded; when the change raises,
// the session's record of it goes again (it records only what was done) and the error goes on.
template <typename Change>
void TakenBackOnFailure(const std::string& path, Change change) {
  try {
    change();
  } catch (const ESchedulerError&) {
    if (Zvregistry::Backup_Running()) UndoCenter::ForgetTask(path);
    throw;
  }
}

}  // namespace

bool TZVTuningPossibilityAutostartUpdater::WriteWeeklyTask() {
  std::string program, parameters;
  if (!TaskProgram(program, parameters)) {
    Corekit::Log("autostart: " + Entry->Name + " names no program file a task could run");
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  const std::string marker = GetTaskMarker();
  TTaskScheduler& scheduler = Manager->Scheduler();
  // The root folder as it is now: the user may have renamed, changed or deleted tasks since the scan.
  scheduler.SetFolderPath("\\");
  scheduler.Refresh();
  std::string name;
  if (TTaskItem* own = OwnTask(marker)) {
    name = own->GetName();  // renamed by the user, perhaps: it keeps its name
  } else {
    name = TaskNameOf(Entry->DisplayName);
    // Somebody else's task of that name is left alone: this one takes the marker's digits too.
    auto taken = [&](const std::string& n) {
      for (int i = 0; i < scheduler.GetCount(); ++i)
        if (win::NamesEqual(scheduler.GetItem(i)->GetName(), n)) return true;
      return false;
    };
    if (taken(name)) name += " " + marker.substr(marker.find(':') + 1);
    if (taken(name)) return FailTask("named", win::HRESULT_FROM_WIN32(win::ERROR_ALREADY_EXISTS));
  }
  TTaskItem* item = scheduler.ActivateTask(name);
  if (!item) item = scheduler.CreateNewItem(name);
  TTriggers* triggers = item->GetTriggers();
  triggers->Clear();
  TTrigger* weekly = triggers->Add(ttWeekly);
  weekly->SetBeginDate(2008, 1, 1);
  weekly->SetStartTime(10, 0, 0);
  weekly->SetDayOfTheWeek(2);  // Monday, as Task Scheduler 2.0 counts
  weekly->SetWeeklyTrigger();
  if (item->GetCurrentAction() == 0) item->SetCurrentAction(1);
  item->SetApplicationName(program);
  item->SetWorkingDirectory(program.substr(0, program.find_last_of('\\')));
  item->SetParameters(parameters);
  item->SetVistaFlags(item->GetVistaFlags() | tfvStartWhenAvailable);
  item->SetComment(marker);
  item->SetCreator(kTaskCreator);
  const std::string path = item->GetPath();
  if (Zvregistry::Backup_Running())
    if (win::DWORD rc = UndoCenter::RecordTask(path)) {
      item->Deactivate(false);
      return FailTask("recorded", win::HRESULT_FROM_WIN32(rc));
    }
  TakenBackOnFailure(path, [&] { item->Deactivate(true); });
  return true;
}

bool TZVTuningPossibilityAutostartUpdater::DeleteWeeklyTask() {
  TTaskScheduler& scheduler = Manager->Scheduler();
  scheduler.SetFolderPath("\\");
  scheduler.Refresh();
  TTaskItem* own = OwnTask(GetTaskMarker());
  if (!own) return true;
  const std::string name = own->GetName();
  const std::string path = own->GetPath();
  if (Zvregistry::Backup_Running())
    if (win::DWORD rc = UndoCenter::RecordTask(path)) return FailTask("recorded", win::HRESULT_FROM_WIN32(rc));
  TakenBackOnFailure(path, [&] { scheduler.DeleteTask(name); });
  return true;
}

bool TZVTuningPossibilityAutostartUpdater::Apply() {
  if (!Entry || (Entry->Enabled == Selected && TaskExists == TaskSelected)) return true;
  auto setEntry = [this] {
    if (Entry->Enabled == Selected || Entry->SetEnabled(Selected)) return true;
    LogNotTurned(*Entry, Selected);
    return false;
  };
  // Whichever way it goes, the new way of starting the update check is in place before the old
  // one goes, so a failure never leaves the program without either.
  try {
    if (TaskSelected) {
      const bool existed = TaskExists;
      if (!WriteWeeklyTask()) return false;
      TaskExists = true;
      if (!setEntry()) {
        // The entry still starts the update check: a task made just now would only double it.
        // The entry's error is what the caller hears.
        const win::DWORD error = win::GetLastError();
        if (!existed && DeleteWeeklyTask()) TaskExists = false;
        win::SetLastError(error);
        return false;
      }
    } else {
      if (!setEntry()) return false;
      if (!DeleteWeeklyTask()) return false;
      TaskExists = false;
    }
  } catch (const ESchedulerError& e) {
    return FailTask(std::string("changed (") + e.what() + ")", e.Code());
  }
  Zvregistry::IncreaseUsageData();
  return true;
}
