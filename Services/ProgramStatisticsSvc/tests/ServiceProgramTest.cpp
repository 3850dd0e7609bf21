// ZVProgSt's own checks at start, and its foreground mode.
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/eventlog/EventLog.h"
#include "Platform/kernel/Synch.h"
#include "Platform/services/Services.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/security/SecurityDescriptor.h"
#include "Services/ProgramStatisticsSvc/DataCollector.h"
#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"
#include "Services/ProgramStatisticsSvc/ServiceHost.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"
#include "Services/ProgramStatisticsSvc/tests/DbTestSupport.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

namespace fs = std::filesystem;

namespace zvprogst {
namespace {

using namespace std::chrono_literals;

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

class ServiceProgram : public zelvo::test::MachineTest {
 protected:
  // `copy`: run a copy in a folder of the fixture (where its crash dump would go).
  pid_t Spawn(bool foreground, unsigned uid = 0, bool copy = false) {
    std::string path = ZVPROGST_PATH;
    if (uid != 0 || copy) path = CopyForAnyUser(path);  // the build folder may be closed to other users
    char* argv[] = {path.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(99);
      if (foreground) setenv("ZELVO_SERVICE_FOREGROUND", "1", 1);
      execve(path.c_str(), argv, environ);
      _exit(98);
    }
    return pid;
  }
  // A copy of the program in a folder every user may enter, removed with the fixture.
  std::string CopyForAnyUser(const std::string& program) {
    fs::path dir = shared_.path() / "bin";
    fs::create_directories(dir);
    fs::permissions(shared_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::path copy = dir / fs::path(program).filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return copy.string();
  }
  // The schema version once the running service has created its file, or what was read last.
  std::string WaitForDatabase() {
    auto key = test::DefaultKey();
    std::string version;
    for (int i = 0; i < 600 && version != "1005\n"; ++i) {
      std::this_thread::sleep_for(100ms);
      if (fs::exists(File())) version = test::CliQuery(File(), "SELECT Value FROM Config WHERE Name='DBVersion';", &key);
    }
    return version;
  }
  zelvo::test::TempDir shared_;
  fs::path File() const {
    return MachinePath() / "drive_c" / "ProgramData" / "Zelvo Software" / "Zelvo Utilities" / "Program Statistics" /
           kDatabaseFileName;
  }
};

TEST_F(ServiceProgram, RefusesToRunOutsideTheManagerOrAsAnotherAccount) {
  int status = 0;
  waitpid(Spawn(false), &status, 0);
  EXPECT_EQ(ExitCode(status), kExitBadEnvironment);  // not started by the service manager
  waitpid(Spawn(true, 65534), &status, 0);
  EXPECT_EQ(ExitCode(status), kExitNotLocalSystem);  // not LocalSystem, even in the foreground
  EXPECT_FALSE(fs::exists(File()));
}

// The test reads the file while the service creates it, as any local user may.
TEST_F(ServiceProgram, ForegroundModeRunsUntilAskedToStop) {
  pid_t pid = Spawn(true);
  auto key = test::DefaultKey();
  EXPECT_EQ(WaitForDatabase(), "1005\n");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(ExitCode(status), kExitNormal);
  // Stopping flushed the service's own run as ended by a stop.
  EXPECT_EQ(test::CliQuery(File(), "SELECT COUNT(*) FROM Applications WHERE State=1 AND Exe='**system**';", &key), "1\n");
}

// What the collector logs reaches the machine's Application log under the service's source,
// down to the service's threshold: failures and warnings, not the suspend/resume notes.
TEST_F(ServiceProgram, LogsFailuresAndWarningsToTheEventLog) {
  CDataCollector collector(CStatisticsDatabase::Location{MachinePath(), test::DefaultKey(), {}});
  {
    CEventMessageLogger logger;
    collector.SetLogger(&logger, kServiceLogThreshold);
    collector.Log(4, "SQL Error: %s", "disk I/O error");
    collector.Log(8, "warning %d", 8);
    collector.Log(12, "Entering suspend mode");
    collector.SetLogger(nullptr, kServiceLogThreshold);
  }
  win::HANDLE log = win::OpenEventLog("", kEventSource);
  ASSERT_NE(log, nullptr);
  std::vector<win::EventLogRecord> records;
  std::vector<win::BYTE> buffer(64 * 1024);
  win::DWORD read = 0, needed = 0;
  while (win::ReadEventLog(log, win::EVENTLOG_SEQUENTIAL_READ | win::EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                           static_cast<win::DWORD>(buffer.size()), &read, &needed))
    ASSERT_EQ(win::DecodeEventLogRecords(buffer.data(), read, &records), 0u);
  win::CloseEventLog(log);
  std::vector<win::EventLogRecord> ours;
  for (const auto& r : records)
    if (r.sourceName == kEventSource) ours.push_back(r);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].eventType, win::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(ours[0].eventId, 0x80020300u);
  EXPECT_EQ(ours[0].strings, std::vector<std::string>{"SQL Error: disk I/O error"});
  EXPECT_EQ(ours[1].eventType, win::EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(ours[1].eventId, 0xC0020200u);
  EXPECT_EQ(ours[1].strings, std::vector<std::string>{"warning 8"});
}

TEST_F(ServiceProgram, AFaultWritesACrashDumpBesideTheProgram) {
  pid_t pid = Spawn(true, 0, /*copy=*/true);
  ASSERT_EQ(WaitForDatabase(), "1005\n");
  kill(pid, SIGSEGV);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  std::vector<fs::path> dumps;
  for (const auto& entry : fs::directory_iterator(shared_.path() / "bin"))
    if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].filename().string().rfind("ZVProgSt_", 0), 0u) << dumps[0];
  EXPECT_GT(fs::file_size(dumps[0]), 0u);
}

// The key setting's rules are the service's own after every start, also when someone made the
// key before with looser ones.
TEST_F(ServiceProgram, TheKeySettingGetsTheServicesRules) {
  std::vector<win::BYTE> loose;
  ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptor("D:(A;OICI;KA;;;BU)", 1, &loose));
  win::RegKey key;
  ASSERT_EQ(win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win::KEY_ALL_ACCESS, key.put()), 0);
  ASSERT_EQ(win::RegSetKeySecurity(key.get(), win::DACL_SECURITY_INFORMATION, loose), 0);
  key = win::RegKey();
  ASSERT_EQ(EnsureSettingsKey(), 0u);
  ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win::KEY_READ, key.put()), 0);
  std::vector<win::BYTE> dacl;
  ASSERT_EQ(win::RegGetKeySecurity(key.get(), win::DACL_SECURITY_INFORMATION, &dacl), 0);
  std::string text;
  ASSERT_TRUE(win::ConvertSecurityDescriptorToStringSecurityDescriptor(dacl, 1, win::DACL_SECURITY_INFORMATION, &text));
  EXPECT_EQ(text, kSettingsKeySddl);
}

// Controls the service does not take are answered "not implemented"; an interrogation is
// answered with the status alone.
TEST_F(ServiceProgram, ControlsOutsideItsSetAreRefused) {
  EXPECT_EQ(ServiceControlHandler(win::SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr), 0u);
  for (win::DWORD control : {win::SERVICE_CONTROL_PAUSE, win::SERVICE_CONTROL_CONTINUE, win::DWORD{200}})
    EXPECT_EQ(ServiceControlHandler(control, 0, nullptr, nullptr), win::ERROR_CALL_NOT_IMPLEMENTED) << control;
}

// Only LocalSystem may make names in Global\, so no user can hold the service's two names
// before it starts and answer its clients in its place.
TEST_F(ServiceProgram, AUserCannotTakeTheServicesNames) {
  if (zelvo::test::ChildRole() == "standard-user") {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      std::exit(2);
    win::HANDLE event = win::CreateEvent(nullptr, false, false, kStartAnalyzeName);
    win::HANDLE semaphore = win::CreateSemaphore(nullptr, 0, 1, kAnalyzedDataReadyName);
    std::exit(event == nullptr && semaphore == nullptr ? 0 : 1);
  }
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
}

TEST(ServiceHost, EventLevels) {
  struct Case {
    int level;
    win::WORD type;
    win::DWORD id;
  } cases[] = {{0, 1, 0x80020300u}, {7, 1, 0x80020300u}, {8, 2, 0xC0020200u}, {11, 2, 0xC0020200u},
               {12, 4, 0x40020100u}, {15, 4, 0x40020100u}, {16, 0, 0x40020100u}, {100, 0, 0x40020100u}};
  for (const auto& c : cases) {
    EXPECT_EQ(EventForLevel(c.level).type, c.type) << c.level;
    EXPECT_EQ(EventForLevel(c.level).id, c.id) << c.level;
  }
}

}  // namespace
}  // namespace zvprogst
