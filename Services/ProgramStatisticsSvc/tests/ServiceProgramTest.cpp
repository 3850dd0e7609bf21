// ZVProgSt's own checks at start, and its foreground mode.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/core/Paths.h"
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
#include "Services/ProgramStatisticsSvc/tests/ServiceLogSupport.h"
#include "tools/testsupport/TestSupport.h"

extern char** environ;

namespace fs = std::filesystem;

namespace zvprogst {
namespace {

using namespace std::chrono_literals;

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

class ServiceProgram : public zelvo::test::MachineTest {
 protected:
  // `copy`: run a copy in a folder of the fixture (where its crash dump would go). The
  // program's stdout and stderr go to Out() and Err().
  pid_t Spawn(bool foreground, unsigned uid = 0, bool copy = false, std::vector<std::string> args = {}) {
    std::string path = ZVPROGST_PATH;
    if (uid != 0 || copy) path = CopyForAnyUser(path);  // the build folder may be closed to other users
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = Out().string(), err = Err().string();
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) _exit(97);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
        _exit(99);
      if (foreground) setenv("ZELVO_SERVICE_FOREGROUND", "1", 1);
      execve(path.c_str(), argv.data(), environ);
      _exit(98);
    }
    return pid;
  }
  // The exit code once the program ended; one still running after 60 s is killed (-1).
  int Finish(pid_t pid) {
    int status = 0;
    // The worker runs at idle priority, as the service does on Windows: on a machine whose cores
    // are all busy (the whole suite in parallel) it gets a tiny share of them, so its last commit
    // after a stop may take far longer than on an idle machine.
    for (int i = 0; i < 1800; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return ExitCode(status);
      std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  fs::path Out() const { return shared_.path() / "stdout"; }
  fs::path Err() const { return shared_.path() / "stderr"; }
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
  fs::path Folder() const {
    return MachinePath() / "drive_c" / "ProgramData" / "Zelvo Software" / "Zelvo Utilities" / "Program Statistics";
  }
  fs::path File() const { return Folder() / kDatabaseFileName; }
};

// Every way the program can fail to start ends it with its own exit code and one line on
// stderr naming the reason (a failure of the service itself also shows what it logged), and
// leaves no database behind.
TEST_F(ServiceProgram, EveryFailureToStartSaysWhyAndExitsNonZero) {
  fs::path elsewhere = shared_.path() / "elsewhere";
  win::HANDLE held = nullptr;
  struct Case {
    const char* name;
    bool foreground;
    unsigned uid;
    std::function<void()> plant, undo;
    int exitCode;
    std::vector<std::string> lines;  // how each line on stderr begins
  } cases[] = {
      {"outside the manager", false, 0, [] {}, [] {}, kExitBadEnvironment,
       {"ZVProgSt: not started by the service manager (error 1063)"}},
      {"not LocalSystem", true, 65534, [] {}, [] {}, kExitNotLocalSystem,
       {"ZVProgSt: the service runs only as LocalSystem (root); this process runs as uid 65534"}},
      {"damaged key setting", true, 0,
       [] { ASSERT_EQ(win::RegSetBinary(win::HKEY_LOCAL_MACHINE, kSettingsKey, kDatabaseKeyValue, {1, 2, 3}), 0); },
       [] {
         // A damaged setting is the service's to refuse, not to replace.
         auto kept = win::RegGetBinary(win::HKEY_LOCAL_MACHINE, kSettingsKey, kDatabaseKeyValue);
         EXPECT_EQ(kept, (std::optional<std::vector<win::BYTE>>{{1, 2, 3}}));
         win::RegKey key;
         ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win::KEY_SET_VALUE, key.put()), 0);
         ASSERT_EQ(win::RegDeleteValue(key.get(), kDatabaseKeyValue), 0);
       },
       kExitServiceFailed,
       {"ZVProgSt: error: The key setting HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvo\\ProgramStatistics \"DatabaseKey\" is damaged",
        "ZVProgSt: the service could not start: error 13"}},
      {"a second copy", true, 0,
       [&] {
         held = win::CreateSemaphore(nullptr, 0, 1, kAnalyzedDataReadyName);
         ASSERT_NE(held, nullptr);
       },
       [&] { win::CloseHandle(held); }, kExitAlreadyRunning,
       {"ZVProgSt: error: Another copy of the service is running", "ZVProgSt: the service could not start: error 183"}},
      {"a link in the database's place", true, 0,
       [&] {
         std::ofstream(elsewhere) << "precious";
         CreateDirectoryPath(Folder());
         fs::create_symlink(elsewhere, File());
       },
       [&] {
         EXPECT_EQ(test::FileBytes(elsewhere), "precious");
         fs::remove(File());
       },
       kExitServiceFailed,
       {"ZVProgSt: error: Refusing to use " + File().string(), "ZVProgSt: the service could not start: error 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    EXPECT_EQ(Finish(Spawn(c.foreground, c.uid)), c.exitCode);
    std::string err = test::FileBytes(Err());
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(err.substr(at, end - at));
    ASSERT_EQ(lines.size(), c.lines.size()) << err;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    EXPECT_FALSE(fs::exists(File()) && !fs::is_symlink(File()));
    c.undo();
  }
}

TEST_F(ServiceProgram, HelpPrintsTheUsageAndStartsNothing) {
  for (const char* arg : {"--help", "/?"}) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(Finish(Spawn(false, 0, false, {arg})), kExitNormal);
    std::string out = test::FileBytes(Out());
    EXPECT_EQ(out.rfind("Usage: ZVProgSt", 0), 0u) << out;
    for (const char* part : {"/foreground", kServiceName, "every 5 seconds", "DatabaseKey", "/pollms:<n>"})
      EXPECT_NE(out.find(part), std::string::npos) << part;
    EXPECT_NE(out.find(File().string()), std::string::npos) << out;
    EXPECT_EQ(test::FileBytes(Err()), "");
  }
  EXPECT_FALSE(fs::exists(Folder()));
}

// A file the service cannot read costs it nothing: it sets the file aside whole, says why, and
// records into a new one.
TEST_F(ServiceProgram, AFileItCannotUseIsSetAsideAndTheServiceRecords) {
  auto key = test::DefaultKey();
  for (const auto& c : test::UnusableFiles()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    auto [bytes, journal] = test::PlantUnusableFile(Folder(), c);
    pid_t pid = Spawn(true);
    // The file goes aside before anything reads it: a reader of an empty file would delete
    // the journal beside it.
    int count = 0;
    for (int i = 0; i < 600 && count == 0; ++i) {
      std::this_thread::sleep_for(100ms);
      test::SetAside(Folder(), &count);
    }
    EXPECT_EQ(WaitForDatabase(), "1005\n");
    kill(pid, SIGTERM);
    EXPECT_EQ(Finish(pid), kExitNormal);
    EXPECT_EQ(test::CliQuery(File(), "SELECT COUNT(*) FROM Applications WHERE State=1 AND Exe='**system**';", &key), "1\n");
    auto aside = test::SetAside(Folder(), &count);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(aside.first == bytes) << aside.first.size() << " bytes aside, " << bytes.size() << " planted";
    EXPECT_EQ(aside.second, journal);
    std::string err = test::FileBytes(Err());
    EXPECT_NE(err.find("ZVProgSt: warning: The statistics database " + win::WinPathFromHostPath(File()) + " cannot be used: "),
              std::string::npos) << err;
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
  }
}

// The documented place holds the key from the service's first start, readable by every user
// and changed by LocalSystem alone.
TEST_F(ServiceProgram, TheKeySettingHoldsTheKeyInUseFromTheFirstStart) {
  if (zelvo::test::ChildRole() == "standard-user") {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      std::exit(2);
    auto value = win::RegGetBinary(win::HKEY_LOCAL_MACHINE, kSettingsKey, kDatabaseKeyValue);
    auto key = test::DefaultKey();
    bool read = value && *value == std::vector<win::BYTE>(key.begin(), key.end());
    bool refused = win::RegSetBinary(win::HKEY_LOCAL_MACHINE, kSettingsKey, kDatabaseKeyValue,
                                     std::vector<win::BYTE>(16, 0x42)) == win::ERROR_ACCESS_DENIED;
    std::exit(read && refused ? 0 : 1);
  }
  EXPECT_FALSE(win::RegGetBinary(win::HKEY_LOCAL_MACHINE, kSettingsKey, kDatabaseKeyValue));
  pid_t pid = Spawn(true);
  EXPECT_EQ(WaitForDatabase(), "1005\n");
  kill(pid, SIGTERM);
  EXPECT_EQ(Finish(pid), kExitNormal);
  win::RegKey settings;
  ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kSettingsKey, 0, win::KEY_QUERY_VALUE, settings.put()), 0);
  win::DWORD type = 0;
  std::vector<win::BYTE> value;
  ASSERT_EQ(win::RegQueryValueEx(settings.get(), kDatabaseKeyValue, &type, &value), 0);
  EXPECT_EQ(type, win::REG_BINARY);
  ASSERT_EQ(value.size(), 16u);
  DatabaseKey stored{};
  std::copy(value.begin(), value.end(), stored.begin());
  EXPECT_EQ(test::CliQuery(File(), "SELECT Value FROM Config WHERE Name='DBVersion';", &stored), "1005\n");
  EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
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
  CDataCollector collector(CStatisticsDatabase::Location{win::WinPathFromHostPath(MachinePath()), test::DefaultKey(), {}});
  {
    CEventMessageLogger logger;
    collector.SetLogger(&logger, kServiceLogThreshold);
    collector.Log(4, "SQL Error: %s", "disk I/O error");
    collector.Log(8, "warning %d", 8);
    collector.Log(12, "Entering suspend mode");
    collector.SetLogger(nullptr, kServiceLogThreshold);
  }
  std::string error;
  std::vector<win::EventLogRecord> ours = test::ServiceLogRecords(&error);
  ASSERT_EQ(error, "");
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

// Only a shorter interval than the service's own is taken; the service's name in front is no
// parameter, and a later parameter wins.
TEST(ServiceHost, PollIntervalStartParameter) {
  struct Case {
    std::vector<std::string> args;
    win::DWORD interval;
    bool warned;
  } cases[] = {
      {{kServiceName}, 0, false},
      {{"/pollms:500"}, 0, false},
      {{kServiceName, "/pollms:500"}, 500, false},
      {{kServiceName, "/pollms:100", "other"}, 100, false},
      {{kServiceName, "/pollms:5000"}, 5000, false},
      {{kServiceName, "/pollms:250", "/pollms:1000"}, 1000, false},
      {{kServiceName, "/pollms:99"}, 0, true},
      {{kServiceName, "/pollms:5001"}, 0, true},
      {{kServiceName, "/pollms:0"}, 0, true},
      {{kServiceName, "/pollms:"}, 0, true},
      {{kServiceName, "/pollms:-500"}, 0, true},
      {{kServiceName, "/pollms:500ms"}, 0, true},
      {{kServiceName, "/pollms:99999999999999999999"}, 0, true},
      {{kServiceName, "/pollms:500", "/pollms:x"}, 500, true},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string why;
    EXPECT_EQ(PollIntervalFromStartParameters(win::DWORD(c.args.size()), argv.data(), &why), c.interval)
        << c.args.back();
    EXPECT_EQ(!why.empty(), c.warned) << c.args.back() << ": " << why;
  }
}

}  // namespace
}  // namespace zvprogst
