// The scanner: events, progress, stop and destruction, with areas that block.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Components/ZVOpera/ZVOpera_Helper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/com/Com.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/Paths.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Velocor/engine/ZVTuningPossibilityRegister.h"
#include "Velocor/engine/ZVTuningPossibilityScanner.h"
#include "Velocor/engine/host/HeadlessHost.h"

using namespace zelvo::test;
using namespace std::chrono_literals;

namespace {

class NullPossibility : public TZVTuningPossibilityBase {
 public:
  NullPossibility(std::shared_ptr<IZVTuningPossibilityAreaScan> area, std::string id)
      : TZVTuningPossibilityBase(std::move(area), std::move(id), "1", kCategoryStartup, 0) {}
  std::string GetTitle() override { return Id(); }
  std::string GetRecommendationHTML() override { return {}; }
  std::string GetDescriptionHTML() override { return {}; }
  std::string GetSettingsHTML() override { return {}; }
  std::uint8_t GetHeaderIcon(std::string&, int&) override { return 0; }
  bool HandleMessage(const std::string&) override { return false; }
  bool IsWindowsDefault() override { return true; }
  void SelectWindowsDefault() override {}
  bool IsRecommendedSelected() override { return true; }
  void SelectRecommended() override {}
  bool IsModified() override { return false; }
  bool Apply() override { return true; }
};

// An area that adds its possibilities and, when asked, blocks until released or told to stop.
class ProbeArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit ProbeArea(std::string name, int count = 1) : TZVTuningPossibilityAreaScanBase(std::move(name)), count_(count) {}

  void Block() { blocking_ = true; }
  void Release() {
    std::lock_guard lock(m_);
    blocking_ = false;
    cv_.notify_all();
  }
  void WaitUntilEntered() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return entered_; });
  }
  std::atomic<bool> throws{false};
  std::atomic<int> scans{0};
  std::atomic<bool> sawStop{false};
  std::function<void()> during;  // runs on the scan thread at the start of each scan

 protected:
  bool DoScan() override {
    if (IsStopRequested()) return true;
    ++scans;
    if (during) during();
    {
      std::unique_lock lock(m_);
      entered_ = true;
      cv_.notify_all();
      // Polls the stop flag between waits, as a long scan does between items.
      while (blocking_ && !IsStopRequested()) cv_.wait_for(lock, 2ms);
      if (IsStopRequested()) sawStop = true;
    }
    if (throws) throw std::runtime_error("area failed");
    for (int i = 0; i < count_; ++i)
      AddPossibility(std::make_shared<NullPossibility>(Self(), GetName() + std::to_string(i)));
    return true;
  }

 private:
  int count_;
  std::mutex m_;
  std::condition_variable cv_;
  bool blocking_ = false;
  bool entered_ = false;
};

// Records the events as they come, on the scan thread.
struct Recorder {
  explicit Recorder(TZVTuningPossibilityScanner& s) {
    s.OnStart = [this](TZVTuningPossibilityScanner*) { Add("start"); };
    s.OnProgress = [this](TZVTuningPossibilityScanner*, int p) { Add("progress " + std::to_string(p)); };
    s.OnFinish = [this](TZVTuningPossibilityScanner*, bool aborted) {
      Add(aborted ? "finish aborted" : "finish");
      std::lock_guard lock(m);
      finished = true;
      cv.notify_all();
    };
  }
  void Add(const std::string& e) {
    std::lock_guard lock(m);
    events.push_back(e);
  }
  bool WaitFinished() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return finished; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(m);
    return events;
  }
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::vector<std::string> events;
};

class ScannerTest : public TuningMachineTest {};

}  // namespace

TEST_F(ScannerTest, NoAreas) {
  TZVTuningPossibilityScanner scanner;
  Recorder rec(scanner);
  ASSERT_TRUE(scanner.Start());
  ASSERT_TRUE(rec.WaitFinished());
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"start", "progress 0", "finish"}));
}

TEST_F(ScannerTest, TwelveAreasProgressAndOrder) {
  TZVTuningPossibilityScanner scanner;
  Recorder rec(scanner);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(scanner.AddArea(std::make_shared<ProbeArea>("a" + std::to_string(i), 2)));
  ASSERT_TRUE(scanner.Start());
  ASSERT_TRUE(rec.WaitFinished());
  std::vector<std::string> expected = {"start"};
  for (int i = 1; i <= 12; ++i) expected.push_back("progress " + std::to_string(83 * i));
  expected.push_back("progress 996");
  expected.push_back("finish");
  EXPECT_EQ(rec.Events(), expected);

  std::vector<std::shared_ptr<IZVTuningPossibility>> all;
  ASSERT_TRUE(scanner.EnumPossibilities(all));
  ASSERT_EQ(all.size(), 24u);
  EXPECT_EQ(all[0]->GetTitle(), "a00");
  EXPECT_EQ(all[1]->GetTitle(), "a01");
  EXPECT_EQ(all[23]->GetTitle(), "a111");
}

// The Windows version and Opera's folder are read once a scan: a change made by an area in the
// middle of one scan is not seen by the areas after it, and is seen by every area of the next.
TEST_F(ScannerTest, VersionAndOperaFolderAreReadOnceAScanAndAnewByTheNext) {
  auto useOperaFolder = [](const std::string& folder) {
    std::filesystem::create_directories(*win::HostPathFromWinPath(folder));
    ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, "SOFTWARE\\Opera Software", "Last Directory3", folder), 0);
  };
  useOperaFolder("C:\\OperaOne");
  ASSERT_EQ(Zvregistry::CurrentOS(), Zvregistry::kOsWindowsVista);

  std::mutex m;
  std::vector<std::string> seen;
  auto look = [&] {
    std::string dir;
    ZVOpera_Helper::GetOperaInstallDir(dir);
    std::lock_guard lock(m);
    seen.push_back(std::to_string(Zvregistry::CurrentOS()) + " " + dir);
  };
  auto before = std::make_shared<ProbeArea>("before");
  auto changer = std::make_shared<ProbeArea>("changer");
  auto after = std::make_shared<ProbeArea>("after");
  before->during = look;
  after->during = look;
  bool changed = false;
  changer->during = [&] {
    if (changed) return;
    changed = true;
    ASSERT_EQ(win::machine::SetWindowsVersion(win::machine::WindowsVersion::XP, 3, false), 0u);
    useOperaFolder("C:\\OperaTwo");
  };

  for (int scan = 0; scan < 2; ++scan) {
    TZVTuningPossibilityScanner scanner;
    Recorder rec(scanner);
    ASSERT_TRUE(scanner.AddArea(before));
    ASSERT_TRUE(scanner.AddArea(changer));
    ASSERT_TRUE(scanner.AddArea(after));
    ASSERT_TRUE(scanner.Start());
    ASSERT_TRUE(rec.WaitFinished());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"7 C:\\OperaOne\\", "7 C:\\OperaOne\\", "6 C:\\OperaTwo\\",
                                            "6 C:\\OperaTwo\\"}));
  // Outside a scan each call reads anew.
  useOperaFolder("C:\\OperaOne");
  std::string dir;
  ZVOpera_Helper::GetOperaInstallDir(dir);
  EXPECT_EQ(dir, "C:\\OperaOne\\");
  EXPECT_EQ(Zvregistry::CurrentOS(), Zvregistry::kOsWindowsXP);
}

TEST_F(ScannerTest, AddAreaAndStartAreRefusedWhileScanning) {
  TZVTuningPossibilityScanner scanner;
  Recorder rec(scanner);
  auto area = std::make_shared<ProbeArea>("blocker");
  area->Block();
  ASSERT_TRUE(scanner.AddArea(area));
  EXPECT_FALSE(scanner.AddArea(area));  // twice
  EXPECT_FALSE(scanner.Stop(false));    // nothing runs
  ASSERT_TRUE(scanner.Start());
  area->WaitUntilEntered();
  EXPECT_FALSE(scanner.Start());
  EXPECT_FALSE(scanner.AddArea(std::make_shared<ProbeArea>("late")));
  area->Release();
  ASSERT_TRUE(rec.WaitFinished());
  EXPECT_EQ(scanner.AreaCount(), 1);
}

TEST_F(ScannerTest, StopBetweenAreasAborts) {
  TZVTuningPossibilityScanner scanner;
  Recorder rec(scanner);
  auto first = std::make_shared<ProbeArea>("first");
  auto second = std::make_shared<ProbeArea>("second");
  first->Block();
  scanner.AddArea(first);
  scanner.AddArea(second);
  ASSERT_TRUE(scanner.Start());
  first->WaitUntilEntered();
  ASSERT_TRUE(scanner.Stop(true));  // the blocked area polls the flag and ends
  ASSERT_TRUE(rec.WaitFinished());
  EXPECT_TRUE(first->sawStop);
  EXPECT_EQ(second->scans, 0);
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"start", "progress 500", "finish aborted"}));
  EXPECT_FALSE(scanner.Scanning());
  // A new scan clears the flag and runs every area again.
  first->Release();
  {
    std::lock_guard lock(rec.m);
    rec.finished = false;
  }
  ASSERT_TRUE(scanner.Start());
  ASSERT_TRUE(rec.WaitFinished());
  EXPECT_EQ(second->scans, 1);
}

TEST_F(ScannerTest, StopBeforeTheFirstAreaSkipsTheFinalProgress) {
  TZVTuningPossibilityScanner scanner;
  Recorder rec(scanner);
  auto area = std::make_shared<ProbeArea>("never");
  scanner.AddArea(area);
  scanner.OnStart = [&](TZVTuningPossibilityScanner* s) {
    rec.Add("start");
    s->Stop(false);
  };
  ASSERT_TRUE(scanner.Start());
  ASSERT_TRUE(rec.WaitFinished());
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"start", "finish aborted"}));
  EXPECT_EQ(area->scans, 0);
}

// An area's error ends that area only: it is logged, the areas after it still scan.
TEST_F(ScannerTest, ErrorInAnAreaEndsOnlyThatArea) {
  TZVTuningPossibilityScanner scanner;
  Recorder rec(scanner);
  auto bad = std::make_shared<ProbeArea>("bad");
  bad->throws = true;
  auto after = std::make_shared<ProbeArea>("after");
  scanner.AddArea(bad);
  scanner.AddArea(after);
  ASSERT_TRUE(scanner.Start());
  ASSERT_TRUE(rec.WaitFinished());
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"start", "progress 500", "progress 1000", "progress 1000", "finish"}));
  EXPECT_EQ(after->scans, 1);
  EXPECT_TRUE(LogMentions("area bad: its scan ended early: area failed"));
}

// The areas and the events run inside the scan thread's own single-threaded apartment, also
// after an area failed.
TEST_F(ScannerTest, TheScanThreadHasItsOwnApartment) {
  TZVTuningPossibilityScanner scanner;
  Recorder rec(scanner);
  std::vector<win::HRESULT> seen;  // written on the scan thread, read after it finished
  auto probe = [&seen] {
    seen.push_back(win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED));
    if (win::SUCCEEDED(seen.back())) win::CoUninitialize();
    seen.push_back(win::CoInitializeEx(nullptr, win::COINIT_MULTITHREADED));
  };
  auto area = std::make_shared<ProbeArea>("com");
  area->during = probe;
  area->throws = true;
  scanner.AddArea(area);
  auto finish = scanner.OnFinish;
  scanner.OnFinish = [&](TZVTuningPossibilityScanner* s, bool aborted) {
    probe();
    finish(s, aborted);
  };
  ASSERT_TRUE(scanner.Start());
  ASSERT_TRUE(rec.WaitFinished());
  EXPECT_EQ(seen, (std::vector<win::HRESULT>{win::S_FALSE, win::RPC_E_CHANGED_MODE, win::S_FALSE,
                                             win::RPC_E_CHANGED_MODE}));
}

TEST_F(ScannerTest, DestroyWhileAnAreaBlocksWaitsAndSuppressesEvents) {
  auto area = std::make_shared<ProbeArea>("blocker", 3);
  auto scanner = std::make_unique<TZVTuningPossibilityScanner>();
  Recorder rec(*scanner);
  area->Block();
  scanner->AddArea(area);
  ASSERT_TRUE(scanner->Start());
  area->WaitUntilEntered();
  // Release the area only some time after destruction began: the scanner must wait for it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    area->Release();
  });
  scanner.reset();
  releaser.join();
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"start"}));
  // The area outlives the scanner, emptied and detached from it.
  EXPECT_EQ(area->GetCount(), 0);
  EXPECT_EQ(area->GetScanner(), nullptr);
}

TEST_F(ScannerTest, DestroyOnTheMainThreadRunsPendingHandOvers) {
  win::MainThreadDispatcher::SetMainThread();
  auto area = std::make_shared<ProbeArea>("waits-for-main");
  auto scanner = std::make_unique<TZVTuningPossibilityScanner>();
  std::atomic<bool> handingOver{false};
  std::atomic<int> ranOnMain{0};
  // The area hands work to the main thread and waits for it, as areas that pump messages do.
  area->during = [&] {
    handingOver = true;
    win::MainThreadDispatcher::Synchronize([&] { ++ranOnMain; });
  };
  scanner->OnFinish = [&](TZVTuningPossibilityScanner*, bool) {
    win::MainThreadDispatcher::Synchronize([&] { ADD_FAILURE() << "finish after destruction"; });
  };
  scanner->AddArea(area);
  ASSERT_TRUE(scanner->Start());
  while (!handingOver) std::this_thread::sleep_for(1ms);
  // Only the main thread can run the hand-over, and it is the one destroying the scanner.
  scanner.reset();
  EXPECT_EQ(ranOnMain, 1);
  EXPECT_EQ(area->GetCount(), 0);
}

TEST_F(ScannerTest, StartFromTheFinishHandler) {
  win::MainThreadDispatcher::SetMainThread();
  auto area = std::make_shared<ProbeArea>("one");
  TZVTuningPossibilityScanner scanner;
  std::atomic<int> finishes{0};
  scanner.OnFinish = [&](TZVTuningPossibilityScanner* s, bool) {
    win::MainThreadDispatcher::Synchronize([&] {
      if (++finishes == 1) {
        EXPECT_TRUE(s->Start());
      }
    });
  };
  scanner.AddArea(area);
  ASSERT_TRUE(scanner.Start());
  for (int i = 0; i < 1000 && finishes < 2; ++i) win::MainThreadDispatcher::WaitAndPump(10ms);
  EXPECT_EQ(finishes, 2);
  EXPECT_EQ(area->scans, 2);
}

// The registration: every area in the fixed order, "autostart" first, the progress step taken from
// their count; without the suite's data files the same areas are registered and a scan still ends.
// Two scans of every area on a whole machine: about 10 s under the sanitizers.
TEST_F(TuningMachineTest, RegisterAreasKeepsTheFixedOrderAndNeverFails) {
  const std::vector<std::string> order = {"autostart",      "systemsettings", "searchindex", "upgrade",
                                          "tcpsetting",     "inetsettings",   "unusedprograms", "services",
                                          "visualeffects",  "performance",    "browser",     "ramzeno"};
  auto names = [](THeadlessHost& host) {
    std::vector<std::string> out;
    for (int i = 0; i < host.Scanner().AreaCount(); ++i) out.push_back(host.Scanner().Area(i)->GetName());
    return out;
  };
  THeadlessHost host;
  ZVTuningPossibilityRegister::RegisterAreas(host.Scanner());
  const std::vector<std::string> registered = names(host);
  ASSERT_GE(registered.size(), 11u);
  EXPECT_EQ(registered.front(), "autostart");
  std::size_t last = 0;
  for (const std::string& name : registered) {
    const auto at = std::find(order.begin(), order.end(), name);
    ASSERT_NE(at, order.end()) << name;
    EXPECT_GE(static_cast<std::size_t>(at - order.begin()), last) << name << " out of order";
    last = static_cast<std::size_t>(at - order.begin());
  }
  ASSERT_TRUE(host.ScanAndWait());
  EXPECT_EQ(host.Scanner().Progress(), 1000 / static_cast<int>(registered.size()) * static_cast<int>(registered.size()));

  TempDir empty;
  ::setenv("ZELVO_DATA", empty.path().c_str(), 1);  // the fixture puts it back
  THeadlessHost bare;
  ZVTuningPossibilityRegister::RegisterAreas(bare.Scanner());
  EXPECT_EQ(names(bare), registered);
  EXPECT_TRUE(bare.ScanAndWait());
}
