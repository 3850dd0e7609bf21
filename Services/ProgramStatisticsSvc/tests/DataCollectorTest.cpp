// The collector's worker in this process, with a process list the test controls.
#include "Services/ProgramStatisticsSvc/DataCollector.h"

#define SQLITE_HAS_CODEC 1
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/core/Paths.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/shell/ShellLink.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"
#include "Services/ProgramStatisticsSvc/tests/DbTestSupport.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

namespace zvprogst {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTool = "\\device\\harddiskvolume1\\program files\\tool\\tool.exe";

std::optional<std::string> FakeDevices(std::string_view drive) {
  if (drive == "c:" || drive == "C:") return std::string("\\Device\\HarddiskVolume1");
  return std::nullopt;
}

class Callback : public IDataCollectorInfo {
 public:
  void OnCollectorStarted(bool running, std::uint32_t exitCode) override {
    started = running;
    code = exitCode;
    called = true;
  }
  std::atomic<bool> called{false}, started{false};
  std::atomic<std::uint32_t> code{0};
};

class Logger : public IMessageLogger {
 public:
  void Log(std::int32_t level, const std::string& text) override {
    std::lock_guard g(m);
    lines.push_back(std::to_string(level) + " " + text);
  }
  std::mutex m;
  std::vector<std::string> lines;
};

class DataCollectorTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    collector_ = std::make_unique<CDataCollector>(
        CStatisticsDatabase::Location{win::WinPathFromHostPath(Folder()), test::DefaultKey(), {}});
    collector_->SetPollInterval(50);
    auto& s = collector_->SourcesForTest();
    s.processes = [this](ProcessList& list) {
      if (failList_) {
        ++failedPolls_;
        return win::DWORD{5};
      }
      ++polls_;
      std::lock_guard g(m_);
      list = processes_;
      return win::DWORD{0};
    };
    s.catalog = [] {
      return std::make_unique<CProductCatalog>(
          "C:\\Windows", std::vector<ProductRecord>{{"", "Tool", "", "C:\\Program Files\\Tool", "", "M32:Tool"}},
          FakeDevices);
    };
    s.startMenu = [](std::vector<std::string>& paths, const StopCheck&) { paths = {"C:\\Program Files\\Tool\\tool.exe"}; };
    s.securityCenter = [](std::vector<SecurityCenterEntry>& e) {
      e.clear();
      return win::DWORD{0};
    };
  }
  void TearDown() override {
    collector_->Stop();
    if (runner_.joinable()) runner_.join();
    collector_.reset();
    MachineTest::TearDown();
  }
  std::filesystem::path Folder() const { return MachinePath() / "stats" / "a" / "b"; }

  void Start() {
    runner_ = std::thread([this] { runResult_ = collector_->Run(&callback_); });
    for (int i = 0; i < 3000 && !callback_.called; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(callback_.started) << "worker exit code " << callback_.code;
  }
  // Sets the process list and waits until the worker has seen it (two polls later, whatever
  // the machine's load).
  void SetProcesses(ProcessList list) {
    {
      std::lock_guard g(m_);
      processes_ = std::move(list);
    }
    if (!runner_.joinable()) return;
    int target = polls_ + 2;
    for (int i = 0; i < 2000 && polls_ < target; ++i) std::this_thread::sleep_for(5ms);
  }
  // Asks for an aggregation as an outside program does and waits for the answer.
  void RequestAnalysis() {
    win::HANDLE request = win::OpenEvent(win::EVENT_MODIFY_STATE, false, kStartAnalyzeName);
    win::HANDLE ready = win::OpenSemaphore(win::SYNCHRONIZE, false, kAnalyzedDataReadyName);
    ASSERT_NE(request, nullptr);
    ASSERT_NE(ready, nullptr);
    ASSERT_TRUE(win::SetEvent(request));
    EXPECT_EQ(win::WaitForSingleObject(ready, 10000), win::WAIT_OBJECT_0);
    win::CloseHandle(request);
    win::CloseHandle(ready);
  }
  // `busyTimeoutMs`: how long the reader's own start-up writes wait for a file another
  // connection holds.
  SqlRows Read(const std::string& sql, int busyTimeoutMs = kDefaultBusyTimeoutMs) {
    CStatisticsDatabase reader({win::WinPathFromHostPath(Folder()), test::DefaultKey(), {}});
    reader.SetBusyTimeout(busyTimeoutMs);
    EXPECT_EQ(reader.Open(), 0u) << reader.LastError();
    SqlRows rows;
    EXPECT_TRUE(reader.Query(sql, rows)) << reader.LastError();
    return rows;
  }

  std::unique_ptr<CDataCollector> collector_;
  Callback callback_;
  std::thread runner_;
  std::atomic<win::DWORD> runResult_{0xFFFFFFFF};
  std::mutex m_;
  ProcessList processes_;
  std::atomic<bool> failList_{false};
  std::atomic<int> polls_{0};
  std::atomic<int> failedPolls_{0};
};

TEST_F(DataCollectorTest, RecordsRunsAndAnswersARequestedAnalysis) {
  Start();
  EXPECT_TRUE(collector_->IsRunning());
  EXPECT_EQ(collector_->Run(nullptr), 1904u);  // one worker only

  SetProcesses({{100, kTool}});
  std::this_thread::sleep_for(1100ms);
  SetProcesses({});
  SetProcesses({{101, kTool}});  // a second start of the same program
  RequestAnalysis();
  auto rows = Read("SELECT StartCounter, RunningTime FROM Products WHERE ProductID='M32:Tool'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["StartCounter"], "2");
  EXPECT_GE(std::stoi(rows[0]["RunningTime"]), 1);
  EXPECT_EQ(Read("SELECT NrOfEntries FROM StartMenuEntries WHERE ProductID='M32:Tool'").at(0)["NrOfEntries"], "1");
  EXPECT_FALSE(Read("SELECT Value FROM Config WHERE Name='FirstRun'").empty());

  // A second request while nothing changed: another answer, and the still running program is
  // not counted again.
  RequestAnalysis();
  EXPECT_EQ(Read("SELECT StartCounter FROM Products WHERE ProductID='M32:Tool'").at(0)["StartCounter"], "2");

  collector_->Stop();
  runner_.join();
  EXPECT_EQ(runResult_, 0u);
  EXPECT_FALSE(collector_->IsRunning());
  // Stopping flushed the running program and the service's own run with state 1.
  EXPECT_EQ(Read("SELECT COUNT(*) AS n FROM Applications WHERE State=1").at(0)["n"], "2");
}

// A standard user fills its Start menu with 25,000 shortcuts to programs of an installed product.
// The service's walk takes a bounded part of them, a stop asked for during it is answered without
// waiting for the rest, and the service's file keeps none of the user's paths (its cache of
// programs is for what runs, not for what a menu names). (About 15 s under the sanitizers: the
// child writes 25,000 files.)
TEST_F(DataCollectorTest, AUsersPiledUpStartMenuHoldsTheServiceUpNeitherGrowsItsFile) {
  const std::string sid = win::machine::UserSidForUid(65534);
  auto startMenu = [&] {
    return win::RegGetString(win::HKEY_USERS, sid + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                             "Start Menu")
        .value_or("");
  };
  if (zelvo::test::ChildRole() == "user") {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(90);
    win::machine::ResetCaches();
    const fs::path piles = *win::HostPathFromWinPath(startMenu() + "\\Programs\\Piles");
    if (!fs::create_directory(piles)) std::exit(2);
    for (int i = 0; i < 25000; ++i) {
      const auto bytes = win::MakeShellLink("C:\\Program Files\\Tessera Viewer\\piled-" + std::to_string(i) + ".exe");
      std::ofstream out(piles / ("p" + std::to_string(i) + ".lnk"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) std::exit(3);
    }
    std::exit(0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  ASSERT_EQ(win::machine::EnsureUserProfile(65534), 0u);
  ASSERT_FALSE(startMenu().empty());
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
  auto& s = collector_->SourcesForTest();
  std::atomic<bool> walking{false};
  s.startMenu = [&walking](std::vector<std::string>& paths, const StopCheck& stopping) {
    walking = true;
    CollectStartMenuExecutables(paths, stopping);
  };
  s.catalog = [] { return std::make_unique<CProductCatalog>(); };

  // An aggregation asked for as a client asks, and the stop while its walk goes on.
  Start();
  win::HANDLE request = win::OpenEvent(win::EVENT_MODIFY_STATE, false, kStartAnalyzeName);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(win::SetEvent(request));
  win::CloseHandle(request);
  for (int i = 0; i < 6000 && !walking; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(walking);
  auto stop = std::async(std::launch::async, [this] { collector_->Stop(); });
  EXPECT_TRUE(zelvo::test::FinishesWhileHeld(stop)) << "the stop waited for the user's shortcuts";
  stop.wait();
  runner_.join();
  EXPECT_EQ(runResult_, 0u);
  const std::string planted = "SELECT COUNT(*) AS n FROM ExeFiles WHERE Exe LIKE '%piled-%'";
  EXPECT_EQ(Read(planted).at(0)["n"], "0");

  // A whole walk counts what it takes of them, the machine's own entries among them, and keeps
  // none of their paths either.
  std::vector<std::string> paths;
  CollectStartMenuExecutables(paths);
  const auto piled = std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.find("piled-") != std::string::npos; });
  EXPECT_EQ(static_cast<std::size_t>(piled), kMaxProgramsPerAccount);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "C:\\Program Files\\Tessera Viewer\\TesseraViewer.exe"), paths.end());
  collector_ = std::make_unique<CDataCollector>(
      CStatisticsDatabase::Location{win::WinPathFromHostPath(Folder()), test::DefaultKey(), {}});
  collector_->SourcesForTest().startMenu = CollectStartMenuExecutables;
  collector_->SourcesForTest().catalog = [] { return std::make_unique<CProductCatalog>(); };
  callback_.called = false;
  Start();
  RequestAnalysis();
  collector_->Stop();
  runner_.join();
  EXPECT_EQ(Read(planted).at(0)["n"], "0");
  const auto rows = Read("SELECT NrOfEntries FROM StartMenuEntries WHERE ProductID='M64:Tessera Viewer' AND Outdated=0");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::stoul(rows[0].at("NrOfEntries")), 2 + kMaxProgramsPerAccount);
}

TEST_F(DataCollectorTest, SuspendAndResumeContinueRunsWithoutNewStarts) {
  SetProcesses({{100, kTool}});
  Start();
  SetProcesses({{100, kTool}});
  ASSERT_TRUE(collector_->Suspend());
  EXPECT_TRUE(collector_->Suspend());  // already suspended
  EXPECT_EQ(Read("SELECT COUNT(*) AS n FROM Applications WHERE State=3").at(0)["n"], "2");
  RequestAnalysis();  // answered while suspended
  collector_->Resume();
  SetProcesses({});
  RequestAnalysis();
  auto rows = Read("SELECT SUM(StartCounter) AS s FROM Products WHERE ProductID='M32:Tool'");
  EXPECT_EQ(rows.at(0)["s"], "1");
}

TEST_F(DataCollectorTest, ASecondCopyEndsWithAlreadyExists) {
  Start();
  CDataCollector second(
      CStatisticsDatabase::Location{win::WinPathFromHostPath(MachinePath() / "other" / "a" / "b"), test::DefaultKey(), {}});
  Logger logger;
  second.SetLogger(&logger, kLogWarning);
  Callback cb;
  EXPECT_EQ(second.Run(&cb), 183u);
  EXPECT_TRUE(cb.called);
  EXPECT_FALSE(cb.started);
  EXPECT_EQ(cb.code, 183u);
  EXPECT_FALSE(second.IsRunning());
}

// A process list the host cannot give (a process gone in the middle of the enumeration on a
// busy machine) is logged once and collecting goes on: the runs around it are still recorded,
// requests are still answered, and the worker ends only when stopped, with no error.
TEST_F(DataCollectorTest, AFailingProcessListIsLoggedOnceAndCollectingGoesOn) {
  Logger logger;
  collector_->SetLogger(&logger, kLogWarning);
  Start();
  SetProcesses({{100, kTool}});
  failList_ = true;
  for (int i = 0; i < 2000 && failedPolls_ < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(failedPolls_.load(), 3);
  EXPECT_TRUE(collector_->IsRunning());
  failList_ = false;
  SetProcesses({});  // the run of 100 ends, seen by the first poll that works again
  RequestAnalysis();
  auto rows = Read("SELECT StartCounter FROM Products WHERE ProductID='M32:Tool'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["StartCounter"], "1");
  collector_->Stop();
  runner_.join();
  EXPECT_EQ(runResult_, 0u);
  EXPECT_EQ(collector_->WorkerExitCode(), 0u);
  std::lock_guard g(logger.m);
  EXPECT_EQ(std::count(logger.lines.begin(), logger.lines.end(), "4 Error getting process list. Error Code: 0x5"), 1)
      << ::testing::PrintToString(logger.lines);
}

#if defined(__SANITIZE_THREAD__)
#define ZELVO_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELVO_TEST_THREAD_SANITIZER 1
#endif
#endif

#if !defined(ZELVO_TEST_THREAD_SANITIZER)
// A process of its own that shares this one's memory and only waits until it is killed (or this
// process ends): starting a program cost a loader's work each time, and a fork a copy of this
// process's page tables. It runs on a stack of its own and calls nothing but the kernel. It shares
// this thread's thread-local storage too, so no sanitizer's bookkeeping may run in it.
#if defined(__clang__)
__attribute__((disable_sanitizer_instrumentation))
#else
__attribute__((no_sanitize("address", "undefined")))
#endif
int WaitUntilKilled(void*) {
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  for (;;) ::syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);
}
#endif

// A process that waits until it is killed; -1 when none could be made. ThreadSanitizer takes a
// clone of this process's memory for a fork and runs its own code in the child, so there each
// child is a program started anew.
pid_t StartWaitingProcess(char* stackTop) {
#if defined(ZELVO_TEST_THREAD_SANITIZER)
  (void)stackTop;
  pid_t pid = 0;
  char arg0[] = "sleep", arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  return posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
#else
  return ::clone(WaitUntilKilled, stackTop, CLONE_VM | SIGCHLD, nullptr);
#endif
}

// The process list is the whole list: a fixed table of 1024 ids would leave processes out.
TEST_F(DataCollectorTest, TheProcessListIsNotCutAt1024) {
  constexpr std::size_t kStack = 64 * 1024;
  constexpr int kChildren = 1100;
  void* stacks = ::mmap(nullptr, kStack * kChildren, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
  ASSERT_NE(stacks, MAP_FAILED);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    char* top = static_cast<char*>(stacks) + kStack * (i + 1);
    const pid_t pid = StartWaitingProcess(top);
    if (pid < 0) break;
    children.push_back(pid);
  }
  ProcessList list;
  EXPECT_EQ(GetProcessList(list), 0u);
  std::size_t seen = 0;
  for (const auto& p : list)
    if (std::find(children.begin(), children.end(), static_cast<pid_t>(p.processId)) != children.end()) ++seen;
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  ::munmap(stacks, kStack * kChildren);
  ASSERT_EQ(children.size(), 1100u);
  EXPECT_EQ(seen, children.size());
}

// Any local user may read the statistics and hold its read lock as long as it likes, and lock
// bytes of the file it may read: the service starts, goes on through two hourly aggregations
// that cannot write, keeps their runs, keeps what its stop could not write in its own file, and
// counts each run once when the file is free again and the service has started anew. Each write
// the reader blocks (the start's, two aggregations', the stop's) waits its full bounded time
// before the service goes on, half a second here rather than the service's 5 seconds.
TEST_F(DataCollectorTest, AReaderHoldingTheFileStopsNoAggregationAndLosesNoRun) {
  const auto signals = MachinePath() / "signals";
  auto waitFor = [](const std::filesystem::path& p) {
    for (int i = 0; i < 12000 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(p);
  };
  if (zelvo::test::ChildRole() == "reader") {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) std::exit(90);
    sqlite3* db = nullptr;
    const auto file = Folder() / kDatabaseFileName;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::exit(91);
    const std::string hold = test::KeyPragma(test::DefaultKey()) + "BEGIN; SELECT COUNT(*) FROM Products;";
    if (sqlite3_exec(db, hold.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::exit(92);
    // A read lock on the byte a writer locks to begin a transaction: no write can even begin.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000001;
    lock.l_len = 1;
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) std::exit(94);
    std::ofstream(signals / "holding") << "1";
    const bool released = waitFor(signals / "release");
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::exit(released ? 0 : 93);
  }
  Read("SELECT 1 AS x");  // the file with its tables, as the reader finds it
  std::filesystem::create_directory(signals);
  std::filesystem::permissions(signals, std::filesystem::perms::all);
  std::atomic<int> readerResult{-1};
  std::thread reader([&] { readerResult = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "reader"); });
  ASSERT_TRUE(waitFor(signals / "holding"));

  Logger logger;
  collector_->SetLogger(&logger, kLogWarning);
  collector_->Database().SetBusyTimeout(500);
  Start();
  SetProcesses({{100, kTool}});
  std::this_thread::sleep_for(1100ms);
  SetProcesses({});                // an ended run, in memory
  SetProcesses({{101, kTool}});  // a running one, cut at each aggregation and ended by the stop
  for (int hour = 0; hour < 2; ++hour) {
    SCOPED_TRACE(hour);
    // An hour has passed for the worker: its next poll aggregates.
    const std::int64_t asked = Now();
    collector_->Database().SetLastAnalysisTime(asked - 3601);
    for (int i = 0; i < 6000 && collector_->Database().LastAnalysisTime() < asked; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(collector_->Database().LastAnalysisTime(), asked);
    EXPECT_TRUE(collector_->IsRunning());
  }
  collector_->Stop();
  runner_.join();
  EXPECT_EQ(runResult_, 0u);
  SetProcesses({});  // the tool has ended by the next start
  const auto pending = collector_->Database().PendingFile();
  struct stat st {};
  ASSERT_EQ(lstat(pending.c_str(), &st), 0) << pending;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    std::lock_guard g(logger.m);
    bool locked = false;
    for (const auto& line : logger.lines) locked = locked || line.find("database is locked") != std::string::npos;
    EXPECT_TRUE(locked);
  }
  EXPECT_EQ(Read("SELECT COUNT(*) AS n FROM Products", 500).at(0)["n"], "0");

  std::ofstream(signals / "release") << "1";
  reader.join();
  EXPECT_EQ(readerResult, 0);

  callback_.called = false;
  callback_.started = false;
  Start();
  RequestAnalysis();
  EXPECT_FALSE(std::filesystem::exists(pending));
  auto rows = Read("SELECT StartCounter, RunningTime FROM Products WHERE ProductID='M32:Tool'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["StartCounter"], "2");
  EXPECT_GE(std::stoi(rows[0]["RunningTime"]), 1);
  EXPECT_EQ(Read("SELECT COUNT(*) AS n FROM Applications").at(0)["n"], "0");
  RequestAnalysis();  // nothing left over to count again
  EXPECT_EQ(Read("SELECT StartCounter FROM Products WHERE ProductID='M32:Tool'").at(0)["StartCounter"], "2");
  collector_->Stop();
  runner_.join();
  EXPECT_EQ(runResult_, 0u);
}

// Waits for `call` with a time limit; a call that never returns ends the test binary at once
// (its fixture could not be torn down either).
template <typename F>
void ReturnsWithin(std::chrono::seconds limit, const char* what, F call) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return";
    std::_Exit(3);
  }
}

// A stop right after the start (Ctrl+C while the foreground service starts), and one before
// the worker even exists, both end the worker.
TEST_F(DataCollectorTest, AStopDuringStartUpIsNotLost) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::thread runner([this] { collector_->Run(nullptr); });
    while (!collector_->HasStarted()) std::this_thread::yield();
    ReturnsWithin(20s, "Stop", [this] { collector_->Stop(); });
    runner.join();
  }
  CDataCollector fresh(
      CStatisticsDatabase::Location{win::WinPathFromHostPath(MachinePath() / "fresh" / "a" / "b"), test::DefaultKey(), {}});
  fresh.SourcesForTest() = collector_->SourcesForTest();
  fresh.Stop();  // before Run: kept for the worker Run starts
  ReturnsWithin(20s, "Run after an early stop", [&] { EXPECT_EQ(fresh.Run(nullptr), 0u); });
}

// The control handler waits for the worker's answer to a suspend; a poll that fails while it
// waits neither ends the worker nor loses the answer: the suspend returns and takes effect.
TEST_F(DataCollectorTest, ASuspendDuringAFailingPollIsAnswered) {
  std::atomic<bool> gate{false};
  std::atomic<int> polls{0};
  collector_->SourcesForTest().processes = [&](ProcessList& list) {
    list.clear();
    if (++polls >= 3) {
      while (!gate) std::this_thread::sleep_for(1ms);
      return win::DWORD{5};
    }
    list.push_back({100, kTool});
    return win::DWORD{0};
  };
  Start();
  while (polls < 3) std::this_thread::sleep_for(1ms);  // the worker is inside a poll
  auto suspended = std::async(std::launch::async, [this] { return collector_->Suspend(); });
  std::this_thread::sleep_for(200ms);
  gate = true;  // the poll fails
  if (suspended.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "Suspend did not return";
    std::_Exit(3);
  }
  EXPECT_TRUE(suspended.get());
  EXPECT_TRUE(collector_->IsRunning());
  // The run the polls had seen was written down as suspended.
  EXPECT_EQ(Read("SELECT COUNT(*) AS n FROM Applications WHERE State=3 AND Exe='" + std::string(kTool) + "'").at(0)["n"],
            "1");
  collector_->Stop();
  runner_.join();
  EXPECT_EQ(runResult_, 0u);
}

}  // namespace
}  // namespace zvprogst
