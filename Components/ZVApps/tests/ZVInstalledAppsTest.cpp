// The list of installed applications and its collector: the state reports of a run, the slow
// data handed to the main thread, two runs in a row, the end of the list while a run is under
// way, a failing usage object, kept slow data, and the folder-size rules.
#include "Components/ZVApps/ZVInstalledApps.h"

#include <condition_variable>
#include <thread>

#include "Components/ZVApps/tests/ZVAppsTestSupport.h"
#include "Platform/core/Dispatcher.h"

namespace zvapps {
namespace {

using test::AppsMachine;

struct StateReport {
  TZVInstalledAppsState state;
  HRESULT result;
  bool onMainThread;
  int count;  // the list's entries when the report ran
};

class Collector : public AppsMachine {
 protected:
  void SetUp() override {
    AppsMachine::SetUp();
    win::MainThreadDispatcher::SetMainThread();
  }
  // Records every report of `apps`.
  void Watch(TZVInstalledApps& apps) {
    apps.OnState = [this, &apps](void* sender, TZVInstalledAppsState state, HRESULT result) {
      EXPECT_EQ(sender, &apps);
      reports_.push_back({state, result, win::MainThreadDispatcher::IsMainThread(), apps.GetCount()});
    };
    apps.OnModify = [this, &apps](void* sender, int index) {
      EXPECT_EQ(sender, &apps);
      EXPECT_TRUE(win::MainThreadDispatcher::IsMainThread());
      modified_.push_back(apps.GetAppByIndex(index)->AppID);
    };
  }
  // Services the main thread until `n` reports have arrived (a bound keeps a broken run from
  // hanging the test).
  void PumpUntilReports(std::size_t n) {
    for (int i = 0; i < 1200 && reports_.size() < n; ++i)
      win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(50));
    ASSERT_GE(reports_.size(), n);
  }
  std::vector<TZVInstalledAppsState> States() const {
    std::vector<TZVInstalledAppsState> s;
    for (const auto& r : reports_) s.push_back(r.state);
    return s;
  }
  const TInstalledApp* ById(const TZVInstalledApps& apps, const std::string& id) {
    for (int i = 0; i < apps.GetCount(); ++i)
      if (apps.GetAppByIndex(i)->AppID == id) return apps.GetAppByIndex(i);
    return nullptr;
  }

  std::vector<StateReport> reports_;
  std::vector<std::string> modified_;
};

TEST_F(Collector, RegistryOnlyReportsOneTwoFive) {
  TZVInstalledApps apps;
  EXPECT_EQ(apps.State, iasNotStarted);
  Watch(apps);
  apps.Enum(false, false);
  PumpUntilReports(3);
  EXPECT_EQ(States(), (std::vector<TZVInstalledAppsState>{iasEnumInProgress, iasEnumFinished, iasDone}));
  for (const auto& r : reports_) {
    EXPECT_TRUE(r.onMainThread);
    EXPECT_EQ(r.result, 0);
  }
  // The new list is there from the iasEnumFinished report on, and not before.
  EXPECT_EQ(reports_[0].count, 0);
  EXPECT_EQ(reports_[1].count, 8);
  EXPECT_EQ(apps.State, iasDone);
  EXPECT_EQ(apps.GetCount(), 8);
  EXPECT_EQ(apps.GetErroneousUninstallEntries(), 0);
  EXPECT_TRUE(modified_.empty());
}

TEST_F(Collector, SlowDataReportsOneToFiveAndReachesTheEntries) {
  auto statistics = std::make_shared<test::RecordingStatistics>();
  statistics->answers["U32:Kiwi Sketch"] = {3, win::GetSystemTimeAsFileTime(), 9};
  test::ScopedStatistics scopedStatistics(statistics);
  test::ScopedShellApps shell({{"Kiwi Sketch", "20100102", "kiwi.ico", "", 0},
                               {"Not Listed", "20100102", "x.ico", "", 0},
                               {"Tessera Image Viewer", "", "", "", 123456}});
  {
    TZVInstalledApps apps;
    Watch(apps);
    apps.Enum(true, false);
    PumpUntilReports(5);
    EXPECT_EQ(States(), (std::vector<TZVInstalledAppsState>{iasEnumInProgress, iasEnumFinished, iasSlowInfoInProgress,
                                                            iasSlowInfoFinished, iasDone}));
    EXPECT_EQ(reports_[3].result, 0);
    EXPECT_EQ(modified_, (std::vector<std::string>{"U32:Kiwi Sketch", "M64:Tessera Viewer"}));
    const TInstalledApp* kiwi = ById(apps, "U32:Kiwi Sketch");
    ASSERT_NE(kiwi, nullptr);
    EXPECT_EQ(kiwi->StartCount, 3);
    EXPECT_EQ(static_cast<long>(kiwi->LastUsed), static_cast<long>(Corekit::Now()));
    EXPECT_EQ(kiwi->UsageValue, 9);
    EXPECT_EQ(kiwi->Icon, "kiwi.ico");
    EXPECT_EQ(kiwi->InstallDate, test::Date(2010, 1, 2));
    EXPECT_EQ(ById(apps, "M64:Tessera Viewer")->Size, 123456);
    // The manager is made once per list and closed with it.
    EXPECT_EQ(statistics->Calls().front(), "create 1");
  }
  EXPECT_EQ(statistics->Calls().back(), "close 77");
}

// The usage object's call raises: the run still ends in 4 and 5, both with AResult 1.
TEST_F(Collector, FailingUsageObjectStillEndsTheRun) {
  auto statistics = std::make_shared<test::RecordingStatistics>();
  statistics->usageFails = true;
  test::ScopedStatistics scopedStatistics(statistics);
  test::ScopedShellApps shell({{"Kiwi Sketch", "", "", "", 0}});
  TZVInstalledApps apps;
  Watch(apps);
  apps.Enum(true, false);
  PumpUntilReports(5);
  ASSERT_EQ(reports_.size(), 5u);
  EXPECT_EQ(reports_[3].state, iasSlowInfoFinished);
  EXPECT_EQ(reports_[3].result, 1);
  EXPECT_EQ(reports_[4].state, iasDone);
  EXPECT_EQ(reports_[4].result, 1);
}

// A shell list whose first application waits for a gate, so a run can be caught in its
// slow-data pass.
class GatedShell : public IShellInstalledApps {
 public:
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;
  };
  GatedShell(std::shared_ptr<Gate> gate, int apps) : gate_(std::move(gate)), apps_(apps) {}
  void Reset() override { next_ = 0; }
  std::shared_ptr<IShellInstalledApp> Next() override {
    if (next_ == 0) {
      std::unique_lock lock(gate_->m);
      gate_->reached = true;
      gate_->cv.notify_all();
      gate_->cv.wait(lock, [&] { return gate_->open; });
    }
    if (next_ >= apps_) return nullptr;
    ++next_;
    return std::make_shared<test::ScriptedShellApp>(test::ShellApp{"Kiwi Sketch", "", "", "", next_});
  }

 private:
  std::shared_ptr<Gate> gate_;
  int apps_;
  int next_ = 0;
};

// Starts a run with slow data and returns once its slow pass waits at the gate.
std::shared_ptr<GatedShell::Gate> StartGatedRun(TZVInstalledApps& apps, ShellAppsFactory& previous) {
  auto gate = std::make_shared<GatedShell::Gate>();
  previous = SetShellAppsFactoryForTest([gate] { return std::make_unique<GatedShell>(gate, 100000); });
  apps.Enum(true, false);
  for (int i = 0; i < 1200; ++i) {
    {
      std::lock_guard lock(gate->m);
      if (gate->reached) break;
    }
    win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(50));
  }
  return gate;
}

void Open(GatedShell::Gate& gate) {
  std::lock_guard lock(gate.m);
  gate.open = true;
  gate.cv.notify_all();
}

// A second Enum ends the first run (its slow pass stops at its next check, its reports still
// arrive) before the next run starts with state 1.
TEST_F(Collector, TwoEnumsInARow) {
  TZVInstalledApps apps;
  Watch(apps);
  ShellAppsFactory previous;
  auto gate = StartGatedRun(apps, previous);
  // The gate opens while Enum waits for the first run, from another thread, as the run's own
  // progress would.
  std::thread opener([gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Open(*gate);
  });
  apps.Enum(false, false);
  opener.join();
  PumpUntilReports(8);
  EXPECT_EQ(States(), (std::vector<TZVInstalledAppsState>{iasEnumInProgress, iasEnumFinished, iasSlowInfoInProgress,
                                                          iasSlowInfoFinished, iasDone, iasEnumInProgress,
                                                          iasEnumFinished, iasDone}));
  EXPECT_LT(modified_.size(), 100000u);  // the first slow pass did not run to its end
  EXPECT_EQ(apps.GetCount(), 8);
  SetShellAppsFactoryForTest(previous);
}

TEST_F(Collector, DestroyedInTheMiddleOfASlowPass) {
  ShellAppsFactory previous;
  std::shared_ptr<GatedShell::Gate> gate;
  {
    TZVInstalledApps apps;
    Watch(apps);
    gate = StartGatedRun(apps, previous);
    std::thread opener([gate] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Open(*gate);
    });
    struct Join {
      std::thread& t;
      ~Join() { t.join(); }
    } join{opener};
  }
  // Every report of the run arrived before the list went, the last being iasDone.
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().state, iasDone);
  SetShellAppsFactoryForTest(previous);
}

// Slow data kept over a new reading of the registry, by display name.
TEST_F(Collector, KeptSlowDataSurvivesARegistryRun) {
  auto statistics = std::make_shared<test::RecordingStatistics>();
  statistics->answers["U32:Kiwi Sketch"] = {3, win::GetSystemTimeAsFileTime(), 9};
  test::ScopedStatistics scopedStatistics(statistics);
  test::ScopedShellApps shell({{"Kiwi Sketch", "", "kiwi.ico", "", 0}});
  TZVInstalledApps apps;
  Watch(apps);
  apps.Enum(true, false);
  PumpUntilReports(5);
  apps.Enum(false, true);
  PumpUntilReports(8);
  const TInstalledApp* kiwi = ById(apps, "U32:Kiwi Sketch");
  ASSERT_NE(kiwi, nullptr);
  EXPECT_EQ(kiwi->StartCount, 3);
  EXPECT_EQ(kiwi->Icon, "kiwi.ico");
  apps.Enum(false, false);
  PumpUntilReports(11);
  EXPECT_EQ(ById(apps, "U32:Kiwi Sketch")->StartCount, 0);
}

TEST_F(Collector, IndexOutOfBounds) {
  TZVInstalledApps apps;
  struct Row {
    int index;
    const char* message;
  } rows[] = {{0, "TWindowsInstallerApps.GetApp: Index out of bounds (Index: 0, Max: -1)"}};
  for (const auto& r : rows) {
    try {
      apps.GetAppByIndex(r.index);
      ADD_FAILURE() << r.index;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
  Watch(apps);
  apps.Enum(false, false);
  PumpUntilReports(3);
  EXPECT_THROW(apps.GetAppByIndex(8), std::out_of_range);
  try {
    apps.GetAppByIndex(8);
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "TWindowsInstallerApps.GetApp: Index out of bounds (Index: 8, Max: 7)");
  }
}

TEST_F(Collector, FolderSizeRules) {
  auto Size = [this](const char* file) { return static_cast<std::int64_t>(std::filesystem::file_size(Drive() / file)); };
  WriteFile(Drive() / "Program Files (x86)" / "Direct.exe", std::string(100, 'd'));
  WriteFile(Drive() / "Windows" / "Sub" / "w.bin", std::string(10, 'w'));
  struct Row {
    const char* folder;
    std::int64_t size;
  } rows[] = {
      {"C:\\Program Files (x86)", 0},          {"C:\\Program Files (x86)\\", 0},
      // A 32-bit program's program files folders are both the 32-bit one; the native one is
      // an ordinary folder to it.
      // (the browser's program and Tessera Viewer's two and uninstaller; Kiwi Sketch's two and
      // uninstaller, each uninstaller the machine's recorded one)
      {"C:\\Program Files", 3072 + 2 * 2 + Size("Program Files/Tessera Viewer/uninstall.exe")},
      {"c:\\program files (x86)\\kiwi sketch", 2 * 2 + Size("Program Files (x86)/Kiwi Sketch/unins.exe")},
      {"C:\\Windows", 0},                      {"C:\\Windows\\Sub", 0},
      {"C:\\Program Files (x86)\\Missing", 0}, {"C:", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(GetDirSize(r.folder), r.size) << r.folder;
}

// The count is for threads other than the main thread, which delivers the report it waits for.
TEST_F(Collector, ProgramCountFromAnotherThread) {
  std::atomic<int> count{-1};
  std::thread counter([&] { count = TProgramPopulation::ProgramCount(); });
  for (int i = 0; i < 1200 && count < 0; ++i) win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(50));
  counter.join();
  EXPECT_EQ(count, 8);
}

}  // namespace
}  // namespace zvapps
