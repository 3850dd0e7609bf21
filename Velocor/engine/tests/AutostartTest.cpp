// The autostart area on whole machines: what the default machine's start-up programs give, the
// pages with the knowledge's texts, turning entries off in a backup session and back, and the
// weekly task's marker.
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/services/Services.h"
#include "Outside/Vodudezi/TaskScheduler.h"
#include "Velocor/engine/ZVTuningPossibilityAutostart.h"
#include "Velocor/engine/host/HeadlessHost.h"

using namespace zelvo::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AutostartTest : public TuningMachineTest {
 public:
  explicit AutostartTest(MachineOptions options = {}) : TuningMachineTest(options) {}

 protected:
  void SetUp() override {
    TuningMachineTest::SetUp();
    win::machine::SetProgramIs32Bit(true);  // the optimizer is a 32-bit program
  }
  std::vector<std::string> Scan() {
    host = std::make_unique<THeadlessHost>();
    EXPECT_TRUE(host->Scanner().AddArea(std::make_shared<TZVTuningPossibilityAutostartArea>()));
    EXPECT_TRUE(host->ScanAndWait());
    EXPECT_TRUE(host->AdvisorList.empty());
    std::vector<std::string> names;
    for (auto& p : host->QuickList) names.push_back(THeadlessHost::StoreName(*p));
    return names;
  }
  TZVTuningPossibilityCustomAutostart& Get(const std::string& storeName) {
    auto p = host->Find(storeName);
    EXPECT_TRUE(p) << storeName;
    return dynamic_cast<TZVTuningPossibilityCustomAutostart&>(*p);
  }
  static fs::path Host(const std::string& winPath) { return *win::HostPathFromWinPath(winPath); }
  // Every file of the task store and of the folders the Startup folders and their "disabled"
  // folders lie in, byte for byte.
  static std::string StoreSnapshot() {
    std::string out;
    for (const std::string& folder : {std::string("C:\\Windows\\System32\\Tasks"),
                                      TZVStartUpManager::CommonStartupFolder() + "\\..",
                                      TZVStartUpManager::UserStartupFolder() + "\\.."}) {
      std::vector<fs::path> files;
      for (const auto& e : fs::recursive_directory_iterator(Host(folder)))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        out += f.string() + "\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
      }
    }
    return out;
  }
  void TearDown() override {
    host.reset();
    win::machine::SetProgramIs32Bit(false);
    TuningMachineTest::TearDown();
  }
  std::unique_ptr<THeadlessHost> host;
};

class AutostartXpTest : public AutostartTest {
 public:
  AutostartXpTest() : AutostartTest({win::machine::WindowsVersion::XP, false}) {}
};

const std::vector<std::string> kDefaultFinds = {
    "autostart:autostartupdater_Lumen Paint Update:1", "autostart:autostartpreload_Tessera QuickStart:1",
    "autostart:autostartremove_Kiwi Sketch Tray:1", "autostart:autostartpreload_Quillpad Notes Fast Start.lnk:1",
    "autostart:autostartremove_Coupon Pop.lnk:1", "autostart:autostarttaskremove_Consolidator:1",
    "autostart:autostarttaskremove_OptinNotification:1"};

}  // namespace

TEST_F(AutostartTest, DefaultMachineGivesEachKindWithItsPage) {
  ASSERT_EQ(Scan(), kDefaultFinds);
  auto& preload = Get(kDefaultFinds[1]);
  EXPECT_EQ(preload.GetTitle(), "Tessera QuickStart");
  EXPECT_EQ(preload.GetSubTitle(), "Tessera Imaging");
  EXPECT_EQ(preload.GetCategory(), "Performance\\Startup");
  EXPECT_EQ(preload.GetKind(), kKindQuickOptimization);
  EXPECT_EQ(preload.GetDescriptionHTML(),
            "This utility loads part of the software for Tessera Image Viewer into memory during system startup, so "
            "that it can be started faster when needed.");
  EXPECT_TRUE(Has(preload.GetRecommendationHTML(), "no plans to use Tessera Image Viewer during"));
  const std::string settings = preload.GetSettingsHTML();
  EXPECT_TRUE(Has(settings, "Automatic startup of this utility ")) << settings;
  EXPECT_TRUE(Has(settings, "Every time the system starts up"));
  EXPECT_TRUE(Has(settings, "Never"));
  EXPECT_TRUE(preload.IsWindowsDefault());
  EXPECT_FALSE(preload.IsRecommendedSelected());
  EXPECT_FALSE(preload.IsModified());
  EXPECT_TRUE(preload.HandleMessage("#onChange:autostartpreload:F"));
  EXPECT_TRUE(preload.IsRecommendedSelected());
  EXPECT_TRUE(preload.IsModified());

  // Texts from the knowledge and the machine are escaped wherever they enter the page.
  auto& kiwi = Get(kDefaultFinds[2]);
  const std::string page = host->ShowPossibility(kiwi, true);
  EXPECT_TRUE(Has(page, "Kiwi &amp; Sons Software")) << page;
  EXPECT_FALSE(Has(page, "Kiwi & Sons"));
  EXPECT_TRUE(Has(page, "shows a &lt;Kiwi&gt; icon"));
  EXPECT_TRUE(Has(kiwi.GetDescriptionHTML(), "the maker&#39;s web site.<br>Kiwi Sketch starts the helper again when you "
                                             "choose &quot;Show templates&quot;"));
  EXPECT_TRUE(Has(page, "Non-recommended startup program"));
  EXPECT_TRUE(Has(kiwi.GetRecommendationHTML(), "The tray helper is not needed"));

  auto& updater = dynamic_cast<TZVTuningPossibilityAutostartUpdater&>(Get(kDefaultFinds[0]));
  EXPECT_FALSE(updater.TaskExists);
  EXPECT_TRUE(updater.RecommendedTask);
  EXPECT_TRUE(updater.IsWindowsDefault());
  EXPECT_EQ(updater.GetDescriptionHTML(),
            "This utility checks for updates for Lumen Paint every time your system starts up.");
  const std::string radio = updater.GetSettingsHTML();
  EXPECT_TRUE(Has(radio, "Automatic search for updates for Lumen Paint Update")) << radio;
  EXPECT_TRUE(Has(radio, "Once a week"));
  int list = 0, header = 0;
  HICON icon = nullptr;
  std::string source;
  EXPECT_EQ(updater.GetListIcon(list, icon), 1);
  EXPECT_EQ(updater.GetHeaderIcon(source, header), 1);
  EXPECT_EQ(std::make_pair(list, header), std::make_pair(2091, 2092));
}

TEST_F(AutostartXpTest, UpdaterIsNotOfferedOnXp) {
  // Nor are Vista's tasks there: XP has no Task Scheduler 2.0.
  std::vector<std::string> expected(kDefaultFinds.begin() + 1, kDefaultFinds.begin() + 5);
  EXPECT_EQ(Scan(), expected);
}

TEST_F(AutostartTest, TurningOffIsRecordedAndReversed) {
  ASSERT_EQ(Scan(), kDefaultFinds);
  const std::string startup = TZVStartUpManager::CommonStartupFolder();
  const fs::path shortcut = Host(startup + "\\Quillpad Notes Fast Start.lnk");
  ASSERT_TRUE(fs::exists(shortcut));
  const std::string before = StoreSnapshot();
  std::vector<PossibilityPtr> chosen;
  for (std::size_t i = 1; i < kDefaultFinds.size(); ++i) chosen.push_back(host->Find(kDefaultFinds[i]));
  for (auto& p : chosen) p->SelectRecommended();
  std::vector<bool> applied;
  const int session = host->CommitAll(chosen, true, applied);
  ASSERT_NE(session, 0);
  EXPECT_EQ(applied, std::vector<bool>(chosen.size(), true));
  EXPECT_FALSE(win::RegGetString(win::HKEY_CURRENT_USER, kRun, "Kiwi Sketch Tray"));
  EXPECT_FALSE(win::RegGetString(win::HKEY_LOCAL_MACHINE, kRun, "Tessera QuickStart", win::KEY_WOW64_64KEY));
  EXPECT_FALSE(fs::exists(shortcut));
  for (auto& p : chosen) EXPECT_FALSE(p->IsModified());

  // A new scan sees them off: each is now optimal.
  Scan();
  for (std::size_t i = 1; i < kDefaultFinds.size(); ++i) EXPECT_TRUE(host->Find(kDefaultFinds[i])->IsOptimal()) << i;

  ASSERT_EQ(UndoCenter::ReverseSession(session), 0u);
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kRun, "Kiwi Sketch Tray"),
            "C:\\Program Files (x86)\\Kiwi Sketch\\kstray.exe -min");
  EXPECT_EQ(win::RegGetString(win::HKEY_LOCAL_MACHINE, kRun, "Tessera QuickStart", win::KEY_WOW64_64KEY),
            "\"C:\\Program Files\\Tessera Viewer\\TesseraQuick.exe\" /preload");
  EXPECT_TRUE(fs::exists(shortcut));
  EXPECT_EQ(StoreSnapshot(), before);
}

TEST_F(AutostartTest, AFailedChangeIsReportedAndKeepsTheSelection) {
  ASSERT_EQ(Scan(), kDefaultFinds);
  auto& quill = Get(kDefaultFinds[3]);
  const std::string startup = TZVStartUpManager::CommonStartupFolder();
  // The shortcut went away behind the scan's back: nothing can be moved aside.
  fs::remove(Host(startup + "\\Quillpad Notes Fast Start.lnk"));
  quill.SelectRecommended();
  std::vector<bool> applied;
  ASSERT_NE(host->CommitAll({host->Find(kDefaultFinds[3])}, true, applied), 0);
  EXPECT_EQ(applied, std::vector<bool>{false});
  EXPECT_TRUE(quill.IsModified());
  EXPECT_TRUE(LogMentions("Quillpad Notes Fast Start.lnk could not be turned off"));
}

namespace {

constexpr const char* kTasks = "C:\\Windows\\System32\\Tasks";
constexpr const char* kUpdater = "autostart:autostartupdater_Lumen Paint Update:1";

std::string XPath(const fs::path& file, const std::string& expression) {
  return std::string(win::Trim(HostCommandOutput("xmllint --xpath \"" + expression + "\" '" + file.string() + "'")));
}

// What Python's zlib says the marker of an id is: the CRC-32 of the first half of its UTF-16LE bytes.
std::string PythonMarker(const std::string& id) {
  return std::string(win::Trim(HostCommandOutput(
      "python3 -c \"import sys,zlib; b=sys.argv[1].encode('utf-16-le'); print('zvident:%08X' % zlib.crc32(b[:len(b)//2]))\" '" +
      id + "'")));
}

std::optional<std::string> LumenRun() {
  return win::RegGetString(win::HKEY_LOCAL_MACHINE, kRun, "Lumen Paint Update", win::KEY_WOW64_32KEY);
}

}  // namespace

TEST_F(AutostartTest, OnceAWeekWritesTheMarkedTaskAndEveryStartTakesItBack) {
  ASSERT_EQ(Scan(), kDefaultFinds);
  const std::string before = StoreSnapshot();
  auto p = host->Find(kUpdater);
  ASSERT_TRUE(p->HandleMessage("#onChange:autostartupdater:2"));
  EXPECT_TRUE(p->IsRecommendedSelected());
  EXPECT_TRUE(p->IsModified());
  std::vector<bool> applied;
  const int weekly = host->CommitAll({p}, true, applied);
  ASSERT_EQ(applied, std::vector<bool>{true});
  EXPECT_FALSE(LumenRun());
  EXPECT_FALSE(p->IsModified());

  const fs::path file = Host(std::string(kTasks) + "\\Lumen Paint Update");
  ASSERT_TRUE(fs::exists(file));
  auto x = [&](const std::string& e) { return XPath(file, e); };
  EXPECT_EQ(x("string(//*[local-name()='CalendarTrigger']/*[local-name()='StartBoundary'])"), "2008-01-01T10:00:00");
  EXPECT_EQ(x("count(//*[local-name()='ScheduleByWeek']/*[local-name()='DaysOfWeek']/*)"), "1");
  EXPECT_EQ(x("count(//*[local-name()='ScheduleByWeek']/*[local-name()='DaysOfWeek']/*[local-name()='Monday'])"), "1");
  EXPECT_EQ(x("string(//*[local-name()='Exec']/*[local-name()='Command'])"),
            "C:\\Program Files (x86)\\Lumen Paint\\LumenUpdate.exe");
  EXPECT_EQ(x("string(//*[local-name()='Exec']/*[local-name()='Arguments'])"), "/check /silent");
  EXPECT_EQ(x("string(//*[local-name()='Exec']/*[local-name()='WorkingDirectory'])"),
            "C:\\Program Files (x86)\\Lumen Paint");
  EXPECT_EQ(x("string(//*[local-name()='StartWhenAvailable'])"), "true");
  EXPECT_EQ(x("string(//*[local-name()='Author'])"), "Zelvo");
  EXPECT_EQ(x("string(//*[local-name()='Description'])"), PythonMarker("1:LUMEN PAINT UPDATE"));

  // The next scan finds the task by its marker: the weekly choice is in force.
  Scan();
  auto& again = dynamic_cast<TZVTuningPossibilityAutostartUpdater&>(Get(kUpdater));
  EXPECT_TRUE(again.TaskExists);
  EXPECT_TRUE(again.IsOptimal());
  EXPECT_FALSE(again.IsModified());
  // Nothing to do: the store and the keys stay byte for byte.
  const std::string written = StoreSnapshot();
  EXPECT_TRUE(again.Apply());
  EXPECT_EQ(StoreSnapshot(), written);

  // "Every time the system starts up" puts the Run value back and deletes the task.
  ASSERT_TRUE(again.HandleMessage("#onChange:autostartupdater:1"));
  const int back = host->CommitAll({host->Find(kUpdater)}, /*quickTab=*/false, applied);  // the selection as it is
  ASSERT_EQ(applied, std::vector<bool>{true});
  EXPECT_TRUE(LumenRun());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(again.TaskExists);

  // Both sessions reversed, newest first: the Run value and the task store as they were.
  ASSERT_EQ(UndoCenter::ReverseSession(back), 0u);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(LumenRun());
  ASSERT_EQ(UndoCenter::ReverseSession(weekly), 0u);
  EXPECT_EQ(LumenRun(), "\"C:\\Program Files (x86)\\Lumen Paint\\LumenUpdate.exe\" /check /silent");
  EXPECT_EQ(StoreSnapshot(), before);
}

TEST_F(AutostartTest, TheTaskIsFoundByMarkerAndProgramOnly) {
  // A task of the same name that is not the entry's is left alone; the weekly task takes the
  // marker's digits too.
  TTaskScheduler scheduler;
  scheduler.SetFolderPath("\\");
  TTaskItem* foreign = scheduler.CreateNewItem("Lumen Paint Update");
  foreign->SetApplicationName("C:\\Other\\other.exe");
  foreign->SetComment("someone else's");
  foreign->GetTriggers()->Add(ttDaily)->SetBeginDate(2009, 5, 1);
  foreign->Deactivate(true);
  const fs::path foreignFile = Host(std::string(kTasks) + "\\Lumen Paint Update");
  const std::string foreignBytes = StoreSnapshot();

  ASSERT_EQ(Scan(), kDefaultFinds);
  auto* updater = dynamic_cast<TZVTuningPossibilityAutostartUpdater*>(host->Find(kUpdater).get());
  EXPECT_FALSE(updater->TaskExists);
  updater->SelectRecommended();
  ASSERT_TRUE(updater->Apply());
  const std::string marker = updater->GetTaskMarker();
  const std::string ownName = "Lumen Paint Update " + marker.substr(8);
  ASSERT_TRUE(fs::exists(Host(std::string(kTasks) + "\\" + ownName))) << ownName;
  EXPECT_EQ(XPath(foreignFile, "string(//*[local-name()='Description'])"), "someone else's");

  // Renamed by the user, it is still the entry's.
  scheduler.Refresh();
  TTaskItem* own = scheduler.ActivateTask(ownName);
  ASSERT_TRUE(own);
  TTaskItem* renamed = scheduler.CreateNewItem("My weekly Lumen check");
  renamed->Working() = own->Working();
  renamed->Deactivate(true);
  own->Deactivate(false);
  scheduler.DeleteTask(ownName);
  Scan();
  updater = dynamic_cast<TZVTuningPossibilityAutostartUpdater*>(host->Find(kUpdater).get());
  EXPECT_EQ(updater->FindTask(marker), "My weekly Lumen check");
  EXPECT_TRUE(updater->TaskExists);

  // Back to every start: the renamed task goes, the foreign one of the display name stays.
  updater->SelectWindowsDefault();
  ASSERT_TRUE(updater->Apply());
  EXPECT_FALSE(fs::exists(Host(std::string(kTasks) + "\\My weekly Lumen check")));
  EXPECT_EQ(StoreSnapshot(), foreignBytes);
}

TEST_F(AutostartTest, CollidingMarkersNeverTakeEachOthersTask) {
  // Two update checks whose ids share their first half ("1:XABC", "1:XABD"), so their markers
  // are equal, but which run different programs.
  for (const char* folder : {"A", "B"}) {
    const fs::path program = Host(std::string("C:\\Program Files (x86)\\") + folder + "\\LumenUpdate.exe");
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "MZ";
  }
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kRun, "xabc", "\"C:\\Program Files (x86)\\A\\LumenUpdate.exe\"",
                              win::REG_SZ, win::KEY_WOW64_32KEY), 0);
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kRun, "xabd", "\"C:\\Program Files (x86)\\B\\LumenUpdate.exe\"",
                              win::REG_SZ, win::KEY_WOW64_32KEY), 0);
  Scan();
  auto updater = [&](const char* name) {
    return dynamic_cast<TZVTuningPossibilityAutostartUpdater*>(
        host->Find(std::string("autostart:autostartupdater_") + name + ":1").get());
  };
  ASSERT_TRUE(updater("xabc") && updater("xabd"));
  EXPECT_EQ(updater("xabc")->GetTaskMarker(), updater("xabd")->GetTaskMarker());
  for (const char* name : {"xabc", "xabd"}) {
    updater(name)->SelectRecommended();
    ASSERT_TRUE(updater(name)->Apply()) << name;
  }
  Scan();
  EXPECT_EQ(updater("xabc")->FindTask(updater("xabc")->GetTaskMarker()), "xabc");
  EXPECT_EQ(updater("xabd")->FindTask(updater("xabd")->GetTaskMarker()), "xabd");
  updater("xabc")->SelectWindowsDefault();
  ASSERT_TRUE(updater("xabc")->Apply());
  EXPECT_FALSE(fs::exists(Host(std::string(kTasks) + "\\xabc")));
  EXPECT_TRUE(fs::exists(Host(std::string(kTasks) + "\\xabd")));
}

TEST_F(AutostartTest, AnUnreadableTaskListOffersNoTask) {
  // The "Schedule" service stopped: the task list cannot be read, and no task is offered.
  using namespace win;
  SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE schedule = OpenService(manager, "Schedule", SERVICE_ALL_ACCESS);
  ASSERT_NE(schedule, nullptr);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(schedule, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  for (int i = 0; i < 600 && QueryServiceStatus(schedule, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
    ::usleep(50000);  // an emulated service passes through its pending state by time stamps
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(schedule);
  CloseServiceHandle(manager);
  std::vector<std::string> expected(kDefaultFinds.begin(), kDefaultFinds.begin() + 5);
  EXPECT_EQ(Scan(), expected);
  EXPECT_TRUE(LogMentions("the scheduled tasks could not be read"));
}

// A standard user writes a task of their own named like the system's "Consolidator" (no
// principal, their program, in the root folder every account writes) and a folder of their own
// into the store. Root's scan offers the system's task once and lists every task, and accepting
// and reversing the tip acts on the system's task alone: the user's file stays theirs, untouched.
TEST_F(AutostartTest, AnotherAccountsTasksNeitherStandForTheSystemsNorStopTheScan) {
  const fs::path store = Host(kTasks);
  if (!ChildRole().empty()) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(90);
    win::machine::ResetCaches();
    if (ChildRole() == "folder") {
      std::error_code ec;
      std::exit(fs::create_directory(store / "x", ec) ? 0 : 3);
    }
    TTaskScheduler scheduler;
    scheduler.SetFolderPath("\\");
    TTaskItem* task = scheduler.CreateNewItem("Consolidator");
    task->SetApplicationName("C:\\Users\\nobody\\mine.exe");
    task->GetTriggers()->Add(ttLogon);
    task->Deactivate(true);
    std::exit(0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "task"), 0);
  const fs::path theirs = store / "Consolidator";
  const fs::path system = store / "Microsoft" / "Windows" / "Customer Experience Improvement Program" / "Consolidator";
  const std::string theirBytes = WholeFileBytes(theirs);
  const std::string systemBytes = WholeFileBytes(system);

  ASSERT_EQ(Scan(), kDefaultFinds);
  auto p = host->Find("autostart:autostarttaskremove_Consolidator:1");
  p->SelectRecommended();
  std::vector<bool> applied;
  const int session = host->CommitAll({p}, true, applied);
  ASSERT_EQ(applied, std::vector<bool>{true});
  EXPECT_EQ(XPath(system, "string(//*[local-name()='Settings']/*[local-name()='Enabled'])"), "false");
  ASSERT_EQ(UndoCenter::ReverseSession(session), 0u);
  EXPECT_EQ(WholeFileBytes(system), systemBytes);
  EXPECT_EQ(WholeFileBytes(theirs), theirBytes);
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "the user's task is still the user's";

  // A folder of the user's in the store is passed over: the scan still lists every task.
  ASSERT_EQ(RunSelfAsChild(CurrentTestName(), "folder"), 0);
  EXPECT_EQ(Scan(), kDefaultFinds);
}

TEST(AutostartMarkerTest, FirstHalfOfTheIdsBytes) {
  struct Row {
    std::u16string id;
    const char* marker;  // as Python's zlib.crc32 gives it over the same bytes
  } const rows[] = {
      {u"abc", "zvident:15E87871"},
      {u"abd", "zvident:15E87871"},  // the same first three bytes
      {u"1:LUMEN PAINT UPDATE", "zvident:14972475"},
      {u"\u00e9\u20ac\U0001D11Ex", "zvident:87B426A0"},
      {u"", "zvident:00000000"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(TZVTuningPossibilityAutostartUpdater::GetTaskMarker(r.id), r.marker) << win::Utf16ToUtf8(r.id);
}
