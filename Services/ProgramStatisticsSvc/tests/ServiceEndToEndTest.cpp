// ZVProgSt under the machine's service manager: a program of an installed product run three
// times, an analysis asked for through the two named objects, the figures read back with the
// key by a client of our own, and the service stopped, restarted, suspended and resumed.
// The service is started with its test parameter for half-second polls.
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/services/ServiceEvents.h"
#include "Platform/services/Services.h"
#include "Services/ProgramStatisticsSvc/DataCollector.h"
#include "Services/ProgramStatisticsSvc/ServiceHost.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"
#include "Services/ProgramStatisticsSvc/tests/DbTestSupport.h"
#include "Services/ProgramStatisticsSvc/tests/ServiceLogSupport.h"
#include "tools/testsupport/HostileHive.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

namespace fs = std::filesystem;

namespace zvprogst {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProduct = "M64:Tessera Viewer";
// The service reads the process list every half second here (its start parameter for tests)
// rather than every 5 seconds, so a run of a few seconds is seen at both ends.
constexpr const char* kPollParameter = "/pollms:500";
constexpr double kPollSeconds = 0.5;
constexpr int kRunSeconds = 3;
constexpr int kAfterResumeSeconds = 5;

// The test's client of the statistics: asks for an analysis and reads the file with the key.
class StatisticsClient {
 public:
  explicit StatisticsClient(fs::path file) : file_(std::move(file)) {}

  bool RequestAnalysis() {
    win::HANDLE request = win::OpenEvent(win::EVENT_MODIFY_STATE, false, kStartAnalyzeName);
    win::HANDLE ready = win::OpenSemaphore(win::SYNCHRONIZE, false, kAnalyzedDataReadyName);
    bool ok = request && ready && win::SetEvent(request) && win::WaitForSingleObject(ready, 120000) == win::WAIT_OBJECT_0;
    if (request) win::CloseHandle(request);
    if (ready) win::CloseHandle(ready);
    return ok;
  }

  std::string Query(const std::string& sql) {
    auto key = test::DefaultKey();
    return test::CliQuery(file_, sql, &key);
  }

 private:
  fs::path file_;
};

class ServiceEndToEnd : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    scm_ = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    // The machine has the service installed where the suite's setup puts it; the program
    // built here goes in its place.
    installed_ = MachinePath() / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities" / "ZVProgSt.exe";
    fs::create_directories(installed_.parent_path());
    fs::copy_file(ZVPROGST_PATH, installed_, fs::copy_options::overwrite_existing);
    svc_ = win::OpenService(scm_, kServiceName, win::SERVICE_ALL_ACCESS);
    ASSERT_NE(svc_, nullptr) << win::GetLastError();
    // The test program: a copy of sleep in the product's folder.
    program_ = MachinePath() / "drive_c" / "Program Files" / "Tessera Viewer" / "tessera.exe";
    fs::copy_file("/bin/sleep", program_, fs::copy_options::overwrite_existing);
    file_ = MachinePath() / "drive_c" / "ProgramData" / "Zelvo Software" / "Zelvo Utilities" / "Program Statistics" /
            kDatabaseFileName;
  }
  void TearDown() override {
    if (running_ > 0) {
      kill(running_, SIGKILL);
      waitpid(running_, nullptr, 0);
    }
    win::SERVICE_STATUS_PROCESS st;
    if (svc_ && win::QueryServiceStatusEx(svc_, win::SC_STATUS_PROCESS_INFO, &st) && st.dwProcessId)
      kill(static_cast<pid_t>(st.dwProcessId), SIGKILL);
    if (svc_) win::CloseServiceHandle(svc_);
    if (scm_) win::CloseServiceHandle(scm_);
    MachineTest::TearDown();
  }

  win::SERVICE_STATUS_PROCESS WaitFor(win::DWORD state) {
    win::SERVICE_STATUS_PROCESS st{};
    for (int i = 0; i < 6000; ++i) {
      EXPECT_TRUE(win::QueryServiceStatusEx(svc_, win::SC_STATUS_PROCESS_INFO, &st));
      if (st.dwCurrentState == state) break;
      std::this_thread::sleep_for(10ms);
    }
    return st;
  }

  void StartAndWait() {
    ASSERT_TRUE(win::StartService(svc_, {kPollParameter})) << win::GetLastError();
    ASSERT_EQ(WaitFor(win::SERVICE_RUNNING).dwCurrentState, win::SERVICE_RUNNING);
  }

  void StopAndWait() {
    win::SERVICE_STATUS status;
    if (!win::ControlService(svc_, win::SERVICE_CONTROL_STOP, &status)) {
      const win::DWORD error = win::GetLastError();
      FAIL() << "the stop failed with " << error << "; " << ServiceDiary();
    }
    auto st = WaitFor(win::SERVICE_STOPPED);
    ASSERT_EQ(st.dwCurrentState, win::SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, 0u) << CrashDumps();
  }

  // Where the service stands and what it logged, for a failure that means it stopped
  // answering: the manager's view, whether its process lives, and its event-log entries.
  std::string ServiceDiary() {
    win::SERVICE_STATUS_PROCESS st{};
    std::string out = "service ";
    if (win::QueryServiceStatusEx(svc_, win::SC_STATUS_PROCESS_INFO, &st))
      out += "state " + std::to_string(st.dwCurrentState) + ", exit code " + std::to_string(st.dwWin32ExitCode) +
             ", process " + std::to_string(st.dwProcessId) +
             (st.dwProcessId && kill(static_cast<pid_t>(st.dwProcessId), 0) == 0 ? " (alive)" : " (gone)");
    else
      out += "status unknown (" + std::to_string(win::GetLastError()) + ")";
    std::string error;
    const auto records = test::ServiceLogRecords(&error);
    out += "; its log" + (error.empty() ? std::string() : " (" + error + ")") + ":\n";
    for (const auto& r : records)
      for (const auto& text : r.strings) out += "  " + text + "\n";
    return out + CrashDumps();
  }

  // Whatever crash dumps the service left beside its program, to see why it ended.
  std::string CrashDumps() {
    std::string out;
    for (const auto& e : fs::directory_iterator(installed_.parent_path())) {
      if (e.path().extension() != ".dmp") continue;
      std::ifstream in(e.path());
      out += e.path().filename().string() + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  pid_t Launch(int seconds) {
    std::string path = program_.string(), arg = std::to_string(seconds);
    char* argv[] = {path.data(), arg.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  }
  // Runs the program to its end; gives how long it ran as this process saw it (a busy machine
  // stretches a run past the seconds asked for).
  double RunProgram(int seconds) {
    auto const start = std::chrono::steady_clock::now();
    waitpid(Launch(seconds), nullptr, 0);
    return SecondsSince(start);
  }

  std::string Today() { return FormatTimeText(Now(), 86400); }

  static double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  win::SC_HANDLE scm_ = nullptr;
  win::SC_HANDLE svc_ = nullptr;
  fs::path program_;
  fs::path file_;
  fs::path installed_;
  pid_t running_ = 0;  // a run the test ends itself, ended by the fixture if the test stops early
};

// The service (LocalSystem) reads every user's Start menu folder from that user's hive at its
// analysis. A standard user's hive whose keys table is an endless view and whose hot journal
// names a root file is passed over: the file stays, the machine's own entries are counted and the
// service stops when asked. (About 15 s: a start, one analysis and a stop of the real service.)
TEST_F(ServiceEndToEnd, AUsersHostileHiveNeitherCostsRootAFileNorHoldsTheServiceUp) {
  const fs::path hive = MachinePath() / "registry" / "users" / (win::machine::UserSidForUid(65534) + ".db");
  const fs::path victim = MachinePath() / "root-secret";
  if (zelvo::test::ChildRole() == "user") {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      std::exit(2);
    if (win::RegSetDword(win::HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7) != 0) std::exit(3);
    win::machine::ResetCaches();
    std::exit(zelvo::test::MakeKeysAnEndlessView(hive) && zelvo::test::PlantHotJournal(hive, victim) ? 0 : 1);
  }
  std::ofstream(victim) << "root's own\n";
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
  StartAndWait();
  StatisticsClient client(file_);
  ASSERT_TRUE(client.RequestAnalysis());
  EXPECT_EQ(client.Query("SELECT NrOfEntries FROM StartMenuEntries WHERE ProductID='M64:Tessera Viewer';"), "2\n");
  StopAndWait();
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own\n");
}

// About 30 s: the real service through three runs of a few seconds, a stop and a start, and a
// suspend and resume followed by a run of 5 s.
TEST_F(ServiceEndToEnd, CountsStartsAndRunningTimeOfAnInstalledProduct) {
  StartAndWait();
  double ran = 0;
  for (int i = 0; i < 3; ++i) ran += RunProgram(kRunSeconds);
  StatisticsClient client(file_);
  ASSERT_TRUE(client.RequestAnalysis());
  const std::string product = std::string("ProductID='") + kProduct + "'";
  std::string row = client.Query("SELECT Date, StartCounter, RunningTime FROM Products WHERE " + product + ";");
  ASSERT_EQ(row.substr(0, 22), Today() + "|3|") << row;
  EXPECT_EQ(client.Query("SELECT COUNT(*) FROM Products WHERE " + product + ";"), "1\n");  // one row, one day
  // Each run is seen by the polls, each end at most a poll (which a loaded machine may hold up
  // for a second) off, and the times are whole seconds.
  int seconds = std::stoi(row.substr(row.rfind('|') + 1));
  EXPECT_GE(seconds, 3 * (kRunSeconds - 2));
  EXPECT_LE(seconds, ran + 3 * (kPollSeconds + 1 + 1)) << "the runs took " << ran << " s";
  EXPECT_NE(client.Query("SELECT StartCounter FROM Products WHERE ProductID='SYSTEM';"), "");
  EXPECT_EQ(client.Query("SELECT COUNT(*) FROM SecurityProducts WHERE ProductID='M32:Bastion Antivirus';"), "1\n");
  EXPECT_EQ(client.Query("SELECT NrOfEntries FROM StartMenuEntries WHERE ProductID='M64:Tessera Viewer';"), "2\n");

  // Without the key the file is no database at all.
  EXPECT_NE(test::CliQuery(file_, "SELECT * FROM Products;", nullptr).find("not a database"), std::string::npos);

  // Stopping and starting again keeps every row and counts nothing twice (the service's own
  // SYSTEM row grows with its runs).
  const std::string everyRow =
      "SELECT * FROM Products WHERE ProductID<>'SYSTEM' ORDER BY Date, ProductID;"
      "SELECT ProductID, NrOfEntries FROM StartMenuEntries ORDER BY ProductID;"
      "SELECT ProductID FROM SecurityProducts ORDER BY ProductID;";
  // A run whose end the polls had not seen yet was cut at the analysis and goes on being
  // counted, so two analyses in different seconds differ; once a poll has seen every end, the
  // rows stand still.
  std::string before = client.Query(everyRow);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kPollSeconds + 1));
    ASSERT_TRUE(client.RequestAnalysis());
    std::string now = client.Query(everyRow);
    if (now == before) break;
    before = now;
  }
  StopAndWait();
  StartAndWait();
  ASSERT_TRUE(client.RequestAnalysis());
  EXPECT_EQ(client.Query(everyRow), before);
  for (const auto& entry : fs::directory_iterator(file_.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("corrupted"), std::string::npos);

  // Suspend and resume while the program runs: the run is flushed and goes on, not counted
  // again.
  auto runningTime = [&] { return std::stoi(client.Query("SELECT RunningTime FROM Products WHERE " + product + ";")); };
  running_ = Launch(600);
  ASSERT_GT(running_, 0);
  // The suspend writes down the runs the service's polls have seen; an analysis counts the
  // start once a poll has seen this one.
  std::string starts;
  for (int i = 0; i < 120 && starts != "4\n"; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::duration<double>(kPollSeconds));
    ASSERT_TRUE(client.RequestAnalysis());
    starts = client.Query("SELECT StartCounter FROM Products WHERE " + product + ";");
  }
  ASSERT_EQ(starts, "4\n");
  ASSERT_EQ(win::machine::BroadcastPowerEvent(win::PBT_APMSUSPEND), win::ERROR_SUCCESS);
  // This machine's copy only: the service sees every process of the host.
  EXPECT_EQ(client.Query("SELECT COUNT(*) FROM Applications WHERE State=3 AND "
                         "Exe='\\device\\harddiskvolume1\\program files\\tessera viewer\\tessera.exe';"),
            "1\n")
      << ServiceDiary();
  ASSERT_TRUE(client.RequestAnalysis());  // answered while suspended: the time up to the suspend
  const int atSuspend = runningTime();
  ASSERT_EQ(win::machine::BroadcastPowerEvent(win::PBT_APMRESUMESUSPEND), win::ERROR_SUCCESS);
  auto const resumed = std::chrono::steady_clock::now();
  // The part after the resume is ten polls long: the time it adds shows that the run was
  // followed on.
  std::this_thread::sleep_for(std::chrono::seconds(kAfterResumeSeconds));
  kill(running_, SIGKILL);
  waitpid(std::exchange(running_, 0), nullptr, 0);
  ASSERT_TRUE(client.RequestAnalysis());
  double const afterResume = SecondsSince(resumed);
  EXPECT_EQ(client.Query("SELECT StartCounter FROM Products WHERE " + product + ";"), "4\n");
  // From the resume to the end, or to the analysis if no poll saw the end before it; whole
  // seconds at either end.
  int added = runningTime() - atSuspend;
  EXPECT_GE(added, kAfterResumeSeconds - 2);
  EXPECT_LE(added, afterResume + 2) << "the analysis came " << afterResume << " s after the resume";
  StopAndWait();
}

}  // namespace
}  // namespace zvprogst
