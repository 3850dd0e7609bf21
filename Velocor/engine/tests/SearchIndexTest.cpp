// The search indexers area on a whole machine: Windows Search found as the registry and the
// service manager show it, and switching it off: the order of the steps, which index folders may
// be emptied, a service that will not stop, and an account that may not change services. The
// waits run on a clock the test moves, so the 30-second stop wait takes no real time.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Components/winlayer/NTException.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/services/Services.h"
#include "Velocor/engine/ZVTuningPossibilitySearchIndex.h"
#include "Velocor/engine/host/HeadlessHost.h"

using namespace zelvo::test;

namespace {

constexpr const char* kSearchKey = "SOFTWARE\\Microsoft\\Windows Search";
constexpr const char* kStoreName = "searchindex:windowssearch:1";

win::DWORD Start(const std::string& service) {
  return win::RegGetDword(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" + service, "Start")
      .value_or(99);
}

void SetStopTime(win::DWORD ms) {
  ASSERT_EQ(win::RegSetDword(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Machine\\Services\\WSearch", "StopTimeMs", ms,
                             win::KEY_WOW64_64KEY),
            0);
}

void SetSearchValue(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_LOCAL_MACHINE, kSearchKey, name, *value,
                                              Zvregistry::Views({Zvregistry::rvDefault, Zvregistry::rvNative})));
  else
    ASSERT_TRUE(Zvregistry::DeleteRegValue(win::HKEY_LOCAL_MACHINE, kSearchKey, name,
                                           Zvregistry::Views({Zvregistry::rvDefault, Zvregistry::rvNative})));
}

win::DWORD SetupCompleted() {
  return win::RegGetDword(win::HKEY_LOCAL_MACHINE, kSearchKey, "SetupCompletedSuccessfully", win::KEY_WOW64_64KEY)
      .value_or(99);
}

// A clock that moves only when the area pauses, and lets the main thread's queued work run then.
struct FakeClock {
  std::uint64_t now = 1000;
  int pauses = 0;
  std::size_t pumped = 0;
  std::function<void()> onPause;
  TZVWaitClock Make() {
    return {[this] { return now; },
            [this](std::uint32_t ms) {
              now += ms;
              ++pauses;
              pumped += win::MainThreadDispatcher::Pump();
              if (onPause) onPause();
            }};
  }
};

class SearchIndexTest : public TuningMachineTest {
 public:
  void SetUp() override {
    TuningMachineTest::SetUp();
    if (!ChildRole().empty()) return;
    SetStopTime(0);  // stopped at the first look, whatever the real clock says
  }

  std::filesystem::path DataFolder() { return win::machine::Folder() / "drive_c/ProgramData/Microsoft/Search/Data"; }
  std::filesystem::path IndexFolder() { return DataFolder() / "Applications/Windows"; }

  // A fresh host and area, as each start of the shell makes them; the Windows Search tip.
  std::shared_ptr<TZVTuningPossibilityWindowsSearch> Scan() {
    host = std::make_unique<THeadlessHost>();
    auto area = std::make_shared<TZVTuningPossibilitySearchIndexArea>();
    area->Clock = clock.Make();
    EXPECT_TRUE(host->Scanner().AddArea(area));
    EXPECT_TRUE(host->ScanAndWait());
    EXPECT_TRUE(host->QuickList.empty());
    return std::dynamic_pointer_cast<TZVTuningPossibilityWindowsSearch>(host->Find(kStoreName));
  }

  std::unique_ptr<THeadlessHost> host;
  FakeClock clock;
};

// On the default machine the tip is there with indexing on; its page asks the question and offers
// the two links. "disable" acts at once in a session of its own: the session holds the start type
// and nothing else, the service is stopped and disabled, the index folder emptied but kept, and
// the indexer told to set itself up again. Reversing the session brings the start type back.
TEST_F(SearchIndexTest, DisableStopsTheServiceEmptiesTheIndexAndReversesToItsStartType) {
  auto p = Scan();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetKind(), kKindPerformanceAdvisor);
  EXPECT_EQ(p->GetCategory(), "Performance\\Performance-reducing functionality");
  EXPECT_EQ(p->GetTitle(), "Indexing for Windows Search function");
  EXPECT_EQ(p->Search->MajorVersion, 4);
  EXPECT_EQ(p->Search->DataDirectory, "C:\\ProgramData\\Microsoft\\Search\\Data\\");
  EXPECT_TRUE(p->Selected);
  EXPECT_FALSE(p->IsModified());
  EXPECT_FALSE(p->IsRecommendedSelected());
  const std::string page = p->GetSettingsHTML();
  EXPECT_NE(page.find("How often do you use the Search function?"), std::string::npos) << page;
  EXPECT_LT(page.find("Several times a month"), page.find("Less frequently or not at all")) << page;
  ASSERT_TRUE(std::filesystem::exists(IndexFolder() / "Windows.edb"));

  // While the area waits for the stop, the start type is recorded and nothing after the stop has
  // happened yet.
  bool sawWait = false;
  clock.onPause = [&] {
    if (sawWait) return;
    sawWait = true;
    UndoCenter::Session open;
    ASSERT_EQ(UndoCenter::ReadSession(Zvregistry::CurrentBackupSessionId(), open), 0u);
    ASSERT_EQ(open.records.size(), 1u);
    EXPECT_EQ(open.records[0].kind, "service");
    EXPECT_EQ(Start("WSearch"), 2u);
    EXPECT_TRUE(std::filesystem::exists(IndexFolder() / "Windows.edb"));
    EXPECT_EQ(SetupCompleted(), 1u);
  };
  bool queuedRan = false;
  win::MainThreadDispatcher::Queue([&] { queuedRan = true; });

  const std::vector<int> before = UndoCenter::SessionIds();
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:winsearchindexer:disable"));
  EXPECT_TRUE(sawWait);
  EXPECT_TRUE(queuedRan);  // the wait ran the main thread's work
  EXPECT_FALSE(Zvregistry::Backup_Running());

  EXPECT_EQ(Zvregistry::GetServiceState("WSearch"), 1u);
  EXPECT_EQ(Start("WSearch"), 4u);
  EXPECT_TRUE(std::filesystem::is_directory(DataFolder()));
  EXPECT_TRUE(std::filesystem::is_empty(DataFolder()));
  EXPECT_EQ(SetupCompleted(), 0u);
  EXPECT_FALSE(p->Selected);
  EXPECT_FALSE(p->IsModified());
  EXPECT_TRUE(p->IsRecommendedSelected());

  const std::vector<int> after = UndoCenter::SessionIds();
  ASSERT_EQ(after.size(), before.size() + 1);
  UndoCenter::Session session;
  ASSERT_EQ(UndoCenter::ReadSession(after.back(), session), 0u);
  EXPECT_TRUE(session.ended);
  for (const auto& r : session.records) {
    EXPECT_NE(r.kind, "reg") << "only the service is recorded";
    for (const auto& f : r.fields) EXPECT_EQ(f.find("SetupCompletedSuccessfully"), std::string::npos);
  }
  ASSERT_EQ(UndoCenter::ReverseSession(after.back()), 0u);
  EXPECT_EQ(Start("WSearch"), 2u);
  EXPECT_EQ(SetupCompleted(), 0u);

  // "hide" only hides the tip.
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:winsearchindexer:hide"));
  EXPECT_TRUE(p->IsHidden());
  EXPECT_EQ(Start("WSearch"), 2u);
}

// Switching off from each kind of installation. The index goes only where it plainly is one, and
// only once the service has stopped; a service still running after the wait stays disabled and
// Apply says it failed. Applied here outside a session: the setup flag goes with a deleted index
// all the same. Thirteen rows of service starts and stops take 15 to 30 s under the sanitizers.
TEST_F(SearchIndexTest, SwitchingOffDeletesOnlyAStoppedServicesIndexFolder) {
  const std::vector<std::string> all = {"Windows.edb", "MSS.log", "GatherLogs/SystemIndex/SystemIndex.1.gthr",
                                        "Projects/SystemIndex/Indexer/CiFiles/00010001.ci",
                                        "Projects/SystemIndex/Indexer/CiFiles/INDEX.000"};
  struct Row {
    const char* name;
    std::optional<std::string> version;
    std::optional<std::string> dataDirectory;  // nullopt: no value
    bool neverStops;
    bool offered;       // indexing found on
    bool applied;       // Apply's result
    win::DWORD start;   // WSearch's start type afterwards
    std::vector<std::string> kept;  // index files left
    win::DWORD setupCompleted;
    const char* missing = nullptr;  // a folder of the index removed first
  };
  const std::string standard = "%ProgramData%\\Microsoft\\Search\\Data\\";
  const Row rows[] = {
      {"version 4 empties the data folder", "4.0", standard, false, true, true, 4, {}, 0},
      {"version 3 deletes the two masks", "3.1", standard, false, true, true, 4,
       {"GatherLogs/SystemIndex/SystemIndex.1.gthr"}, 0},
      {"version 3 without its CiFiles folder", "3.0", standard, false, true, true, 4,
       {"GatherLogs/SystemIndex/SystemIndex.1.gthr"}, 0, "Projects/SystemIndex/Indexer/CiFiles"},
      {"a point first is no Windows Search", ".5", standard, false, false, true, 2, all, 1},
      {"a version below 3 is none", "2.6", standard, false, false, true, 2, all, 1},
      {"no data folder value", "4.0", std::nullopt, false, true, true, 4, all, 1},
      {"an empty data folder value", "4.0", "", false, true, true, 4, all, 1},
      {"a drive's root", "4.0", "%SystemDrive%\\", false, true, true, 4, all, 1},
      {"a folder without the index", "4.0", "%SystemRoot%\\", false, true, true, 4, all, 1},
      {"a relative folder", "4.0", "ProgramData\\Microsoft\\Search\\Data\\", false, true, true, 4, all, 1},
      {"a folder climbing out", "4.0", standard + "Applications\\Windows\\..\\..\\", false, true, true, 4, all, 1},
      {"a variable of no one", "4.0", "%NoSuchFolder%\\Data\\", false, true, true, 4, all, 1},
      {"a service that never stops", "4.0", standard, true, true, false, 4, all, 1},
  };
  // Each row starts from the default machine's state again: the index as shipped, WSearch
  // automatic and running, the setup flag set. The row that never stops comes last.
  const std::filesystem::path shipped = win::machine::Folder() / "shipped-search-data";
  std::filesystem::copy(DataFolder(), shipped, std::filesystem::copy_options::recursive);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(DataFolder());
    std::filesystem::copy(shipped, DataFolder(), std::filesystem::copy_options::recursive);
    ASSERT_TRUE(Zvregistry::SetRegDWORDValue(win::HKEY_LOCAL_MACHINE, kSearchKey, "SetupCompletedSuccessfully", 1,
                                             Zvregistry::Views({Zvregistry::rvNative})));
    ASSERT_EQ(win::RegSetDword(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\WSearch", "Start", 2), 0);
    if (Zvregistry::GetServiceState("WSearch") == 1) {
      win::SC_HANDLE scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
      win::SC_HANDLE service = win::OpenService(scm, "WSearch", win::SERVICE_START | win::SERVICE_QUERY_STATUS);
      ASSERT_TRUE(win::StartService(service)) << win::GetLastError();
      win::CloseServiceHandle(service);
      win::CloseServiceHandle(scm);
    }
    // A started emulated service runs after a moment.
    for (int i = 0; i < 3000 && Zvregistry::GetServiceState("WSearch") != 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Zvregistry::GetServiceState("WSearch"), 4u);
    clock = FakeClock{};
    SetStopTime(row.neverStops ? 0xFFFFFFFFu : 0);
    SetSearchValue("CurrentVersion", row.version);
    SetSearchValue("DataDirectory", row.dataDirectory);
    if (row.missing) std::filesystem::remove_all(IndexFolder() / row.missing);

    auto p = std::make_shared<TZVTuningPossibilityWindowsSearch>(nullptr, clock.Make());
    EXPECT_EQ(p->Selected, row.offered);
    EXPECT_EQ(p->IsRecommendedSelected(), !row.offered);
    p->SelectRecommended();
    EXPECT_EQ(p->Apply(), row.applied);
    EXPECT_EQ(Start("WSearch"), row.start);
    EXPECT_EQ(Zvregistry::GetServiceState("WSearch"), row.offered ? (row.neverStops ? 3u : 1u) : 4u);
    std::vector<std::string> kept;
    for (const std::string& f : all)
      if (std::filesystem::exists(IndexFolder() / f)) kept.push_back(f);
    EXPECT_EQ(kept, row.kept);
    EXPECT_TRUE(std::filesystem::is_directory(DataFolder()));
    EXPECT_EQ(SetupCompleted(), row.setupCompleted);
    if (!row.neverStops) EXPECT_LE(clock.pauses, 1) << "a deletion was retried";
    if (row.neverStops) {
      EXPECT_GE(clock.pauses, 119);  // the whole wait ran, on the test's clock
      EXPECT_TRUE(LogMentions("WSearch did not stop in time"));
    }
  }
}

// A standard account may not stop the service: Apply raises access denied, and the "disable" link
// still closes its session, leaving the service, its start type and the index as they were.
TEST_F(SearchIndexTest, AStandardAccountChangesNothingAndTheSessionIsClosed) {
  if (ChildRole() == "standard-user") {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(2);
    auto p = Scan();
    bool ok = p && p->Selected;
    if (ok) {
      host->PageMessage(*p, "#onClick:winsearchindexer:disable");
      ok = !Zvregistry::Backup_Running() && Zvregistry::CurrentBackupSessionId() == 0 &&
           LogMentions("windowssearch not switched off");
      try {
        p->Selected = false;
        p->Apply();
        ok = false;
      } catch (const winlayer::ENTException& e) {
        ok = ok && e.ErrorCode == 5;
      }
    }
    p.reset();
    host.reset();
    std::exit(ok ? 0 : 1);
  }
  EXPECT_EQ(RunSelfAsChild(CurrentTestName(), "standard-user"), 0);
  EXPECT_EQ(Zvregistry::GetServiceState("WSearch"), 4u);
  EXPECT_EQ(Start("WSearch"), 2u);
  EXPECT_TRUE(std::filesystem::exists(IndexFolder() / "Windows.edb"));
  EXPECT_EQ(SetupCompleted(), 1u);
}

// Picasa's detector is recognised by its program file alone, and "disable" turns its start-up
// entry off in a session that turns it on again.
TEST_F(SearchIndexTest, PicasasDetectorIsFoundByItsFileAndSwitchedOffInASession) {
  const struct {
    const char* command;
    bool detector;
  } commands[] = {
      {"C:\\Program Files\\Google\\Picasa3\\PicasaMediaDetector.exe", true},
      {"\"C:\\Program Files\\Google\\Picasa3\\picasamediadetector.EXE\"", true},
      {"PicasaMediaDetector", true},
      {"C:\\Picasa3\\PicasaMediaDetector.exe /startup", false},
      {"C:\\Picasa3\\PicasaMediaDetectors.exe", false},
      {"C:\\PicasaMediaDetector.exe\\Picasa3.exe", false},
  };
  for (const auto& c : commands)
    EXPECT_EQ(TZVTuningPossibilityGooglePicasa::IsDetectorCommand(c.command), c.detector) << c.command;

  EXPECT_FALSE(Scan() && host->Find("searchindex:picasaindexer:1")) << "the default machine has no Picasa";
  const std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, run, "Picasa Media Detector",
                                            "\"C:\\Program Files\\Google\\Picasa3\\PicasaMediaDetector.exe\""));
  Scan();
  auto p = std::dynamic_pointer_cast<TZVTuningPossibilityGooglePicasa>(host->Find("searchindex:picasaindexer:1"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetTitle(), "Google Picasa: Add new photos in the background");
  EXPECT_TRUE(p->Selected);
  EXPECT_FALSE(p->IsModified());
  const std::vector<int> before = UndoCenter::SessionIds();
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:winsearchindexer:disable"));
  EXPECT_FALSE(p->GetCurrentState());
  EXPECT_FALSE(Zvregistry::RegValueExists(win::HKEY_CURRENT_USER, run, "Picasa Media Detector"));
  const std::vector<int> after = UndoCenter::SessionIds();
  ASSERT_EQ(after.size(), before.size() + 1);
  ASSERT_EQ(UndoCenter::ReverseSession(after.back()), 0u);
  EXPECT_TRUE(Zvregistry::RegValueExists(win::HKEY_CURRENT_USER, run, "Picasa Media Detector"));
}

// Google Desktop is found by its name, in its own case only; "disable" starts its uninstaller
// and the tip then counts the program as gone.
TEST_F(SearchIndexTest, GoogleDesktopIsFoundByItsNameAndDisableStartsItsUninstaller) {
  const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\GoogleDesktop";
  const std::string command = "C:\\Windows\\System32\\MsiExec.exe /X{4D3A1B2C-5E6F-4711-8899-AABBCCDDEEFF}";
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, uninstall, "DisplayName", "google desktop"));
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, uninstall, "UninstallString", command));
  Scan();
  EXPECT_FALSE(host->Find("searchindex:googlesearch:1")) << "the name in lower case is another program";

  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, uninstall, "DisplayName", "Google Desktop"));
  Scan();
  auto p = std::dynamic_pointer_cast<TZVTuningPossibilityGoogleSearch>(host->Find("searchindex:googlesearch:1"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetTitle(), "\"Google Desktop\" desktop search program");
  EXPECT_TRUE(p->Selected);
  EXPECT_FALSE(p->IsModified());
  EXPECT_FALSE(p->IsRecommendedSelected());
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:winsearchindexer:disable"));
  EXPECT_FALSE(p->GetCurrentState()) << ::testing::PrintToString(Log());
  EXPECT_FALSE(p->IsModified());
  // The uninstaller records its start itself, in a process of its own.
  bool recorded = false;
  for (int i = 0; i < 600 && !recorded; ++i) {
    for (const auto& call : win::machine::ReadOutsideCalls())
      recorded = recorded || call.commandLine.find("/X{4D3A1B2C-5E6F-4711-8899-AABBCCDDEEFF}") != std::string::npos;
    if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(recorded);
}

// The real clock's pause lets the main thread's queued work run.
TEST_F(SearchIndexTest, TheDefaultWaitRunsTheMainThreadsWork) {
  win::MainThreadDispatcher::SetMainThread();
  bool ran = false;
  win::MainThreadDispatcher::Queue([&] { ran = true; });
  DefaultWaitClock().Pause(1);
  EXPECT_TRUE(ran);
}

}  // namespace
