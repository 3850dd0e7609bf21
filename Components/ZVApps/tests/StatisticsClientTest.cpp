// The statistics client end to end: the service runs on the machine, a program of an installed
// product runs three times, and the package reads the figures through ZVPSAPI.DLL (flat calls
// and COM object) as an administrator, which gets a fresh aggregation, and as a standard user,
// who reads the last one and cannot change the file. SQLCipher's command-line tool, given the
// key, is the oracle.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Components/ZVApps/ZVComHelper.h"
#include "Components/ZVApps/ZVInstalledAppsEnumRegApps.h"
#include "Components/ZVApps/ZVPSAPI.h"
#include "Components/ZVApps/ZVPSAPI2.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvfileutils.h"
#include "Platform/core/Paths.h"
#include "Platform/services/Services.h"
#include "Services/ProgramStatisticsSvc/ServiceHost.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"
#include "Services/ProgramStatisticsSvc/tests/DbTestSupport.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

namespace fs = std::filesystem;

namespace zvapps {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProgramFolder = "C:\\Program Files\\Zelvo Software\\Zelvo Utilities";
constexpr const char* kStarted = "M64:Tessera Viewer";
// In the Start menu, never started.
constexpr const char* kNeverStarted = "M32:{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}";
constexpr const char* kSecurityProduct = "M32:Bastion Antivirus";
// The service started with its test parameter for half-second polls, which see a run of a few
// seconds for sure.
constexpr const char* kPollParameter = "/pollms:500";
constexpr int kRunSeconds = 3;

class StatisticsClientTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    program_ = *win::HostPathFromWinPath("C:\\Program Files\\Tessera Viewer\\tessera.exe");
    // The machine as setup installs the suite; a child uses its parent's, whose service runs.
    if (zelvo::test::ChildRole().empty()) {
      const fs::path folder = *win::HostPathFromWinPath(kProgramFolder);
      fs::create_directories(folder);
      fs::copy_file(ZVPROGST_PATH, folder / "ZVProgSt.exe", fs::copy_options::overwrite_existing);
      fs::copy_file(ZVPSAPI_PATH, folder / kZVPSAPIFileName, fs::copy_options::overwrite_existing);
      fs::copy_file("/bin/sleep", program_, fs::copy_options::overwrite_existing);
    }
    file_ = *win::HostPathFromWinPath(std::string("C:\\ProgramData\\") + zvprogst::kDatabaseSubFolder + "\\" +
                                      zvprogst::kDatabaseFileName);
    SetProgramFolder(kProgramFolder);
  }
  void TearDown() override {
    ZVPSAPIEnd();
    ZVComHelperEnd();
    if (svc_) {
      win::SERVICE_STATUS_PROCESS st;
      if (win::QueryServiceStatusEx(svc_, win::SC_STATUS_PROCESS_INFO, &st) && st.dwProcessId)
        kill(static_cast<pid_t>(st.dwProcessId), SIGKILL);
      win::CloseServiceHandle(svc_);
    }
    if (scm_) win::CloseServiceHandle(scm_);
    MachineTest::TearDown();
  }

  void StartService() {
    scm_ = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    svc_ = win::OpenService(scm_, zvprogst::kServiceName, win::SERVICE_ALL_ACCESS);
    ASSERT_NE(svc_, nullptr) << win::GetLastError();
    ASSERT_TRUE(win::StartService(svc_, {kPollParameter})) << win::GetLastError();
    win::SERVICE_STATUS_PROCESS st{};
    for (int i = 0; i < 6000 && st.dwCurrentState != win::SERVICE_RUNNING; ++i) {
      ASSERT_TRUE(win::QueryServiceStatusEx(svc_, win::SC_STATUS_PROCESS_INFO, &st));
      if (st.dwCurrentState != win::SERVICE_RUNNING) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(st.dwCurrentState, win::SERVICE_RUNNING);
  }

  void RunProgram() {
    std::string path = program_.string(), arg = std::to_string(kRunSeconds);
    char* argv[] = {path.data(), arg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    waitpid(pid, nullptr, 0);
  }

  std::string Oracle(const std::string& sql) {
    auto key = zvprogst::test::DefaultKey();
    return zvprogst::test::CliQuery(file_, sql, &key);
  }

  static std::vector<std::string> UnusedThroughFlatCalls() {
    std::vector<std::string> ids;
    TUnusedPrograms unused(30, 0);
    while (unused.Next()) ids.push_back(unused.GetCurrent());
    return ids;
  }

  win::SC_HANDLE scm_ = nullptr;
  win::SC_HANDLE svc_ = nullptr;
  fs::path program_;
  fs::path file_;
};

bool Has(const std::vector<std::string>& ids, const char* id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// About 20 s: the real service sees three runs of 3 s, then the client reads as both accounts.
TEST_F(StatisticsClientTest, AProgramRunThreeTimesIsUsedAndCounted) {
  if (zelvo::test::ChildRole() == "standard-user") {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      std::exit(2);
    // Not allowed to ask for an aggregation: reads the last one at once.
    const std::uint32_t handle = ZVPSCreateProgramStatisticsManager(1);
    if (handle == 0) std::exit(3);
    ZVPS_PROGRAM_STATISTICS record{20, 0, {}, 0};
    if (!ZVPSGetProgramStatistics(handle, 7, kStarted, record) || record.StartCount != 3) std::exit(4);
    ZVPSCloseProgramStatisticsManager(handle);
    if (Has(UnusedThroughFlatCalls(), kStarted) || !Has(UnusedThroughFlatCalls(), kNeverStarted)) std::exit(5);
    if (::open(file_.c_str(), O_WRONLY) >= 0 || errno != EACCES) std::exit(6);
    std::exit(0);
  }

  StartService();
  for (int i = 0; i < 3; ++i) RunProgram();

  // An administrator's manager comes with a fresh aggregation.
  ZVPSAPIStart();
  ASSERT_TRUE(ZVPSAPILoaded());
  const std::uint32_t handle = ZVPSCreateProgramStatisticsManager(1);
  ASSERT_NE(handle, 0u);
  const std::string today = zvprogst::FormatTimeText(zvprogst::Now(), 86400);
  ASSERT_EQ(Oracle("SELECT SUM(StartCounter), MAX(Date) FROM Products WHERE ProductID='" + std::string(kStarted) + "';"),
            "3|" + today + "\n");

  ZVPS_PROGRAM_STATISTICS record{20, 0, {}, 0};
  ASSERT_TRUE(ZVPSGetProgramStatistics(handle, 7, kStarted, record));
  EXPECT_EQ(record.StartCount, 3u);
  EXPECT_EQ(Zvfileutils::FileTimeToDateTime(record.LastUsed), std::floor(Corekit::Now()));  // today

  // The product's record with slow data carries the same figures, through the manager handed in
  // and through one of its own.
  win::machine::SetProgramIs32Bit(true);  // the identifier names the 64-bit view of a 32-bit program
  for (std::uint32_t manager : {handle, 0u}) {
    auto app = CreateInstalledAppFromZVID(kStarted, true, manager);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->StartCount, 3);
    EXPECT_EQ(app->LastUsed, std::floor(Corekit::Now()));
  }
  win::machine::SetProgramIs32Bit(false);
  ZVPSCloseProgramStatisticsManager(handle);

  // The documented rule, asked of the file itself.
  const std::string expected = Oracle(
      "SELECT ProductID FROM StartMenuEntries WHERE Outdated=0 AND NrOfEntries>0 AND ProductID NOT IN"
      " (SELECT ProductID FROM SecurityProducts WHERE Outdated=0) AND ProductID NOT IN (SELECT ProductID FROM Products"
      " WHERE StartCounter>0) ORDER BY ProductID;");
  std::string listed;
  const auto unused = UnusedThroughFlatCalls();
  for (const auto& id : unused) listed += id + "\n";
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(Has(unused, kNeverStarted)) << listed;
  EXPECT_FALSE(Has(unused, kStarted)) << listed;
  EXPECT_FALSE(Has(unused, kSecurityProduct)) << listed;

  // The same through the COM object made straight from the library file.
  win::ComPtr<win::IUnknown> object;
  ZVCoCreateObject(kZVPSAPIFileName, CLASS_ZelvoProgramStatistics, object);
  ASSERT_TRUE(object);
  auto statistics = IZelvoProgramStatistics::Query(object.get());
  ASSERT_TRUE(statistics);
  auto list = statistics.GetPrograms().GetUnusedPrograms(30);
  std::string listedByObject;
  for (std::int32_t i = 0; i < list.GetCount(); ++i) listedByObject += list.GetItem(i) + "\n";
  EXPECT_EQ(listedByObject, expected);
  EXPECT_EQ(IZelvoProgramUsageInfo::Query(object.get()).GetUsageValue(kStarted, 20), 1);
  EXPECT_THROW(statistics.GetPrograms().GetUnusedPrograms(0), EOleSysError);
  list = IZelvoProgramList();
  statistics = IZelvoProgramStatistics();
  object.reset();

  // A standard user reads the last aggregation and changes nothing.
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  const std::string bytes = zvprogst::test::FileBytes(file_);
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_TRUE(zvprogst::test::FileBytes(file_) == bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace zvapps
