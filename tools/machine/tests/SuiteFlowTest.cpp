// The statistics service tried as a newcomer tries it, with the commands the README shows: the
// suite installed, the service started, a program run three times, the service stopped, its
// start and stop read from the Application log, and the runs read with the key the registry
// holds. Then the same on the machine every account shares, with a standard user's programs; and
// every command of the README's "Trying it out" that runs without a desktop, as written, in the
// order shown.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/machine/tests/ToolRunner.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvo::machinetool::test;

constexpr const char* kService = "Zelvo.ProgramStatisticsSvc";

// Runs a command line (argv, no shell) and collects what it printed.
ToolRun RunCommand(const std::vector<std::string>& argv) { return Child(argv).Finish(); }

std::vector<std::string> AsUser(std::vector<std::string> argv) {
  std::vector<std::string> user = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
  user.insert(user.end(), argv.begin(), argv.end());
  return user;
}

class SuiteFlowTest : public zelvo::test::MachineTest {
 protected:
  // `machine` is the machine folder the commands work on.
  void Flow(const fs::path& machine, bool userRunsThePrograms) {
    auto must = [](const std::vector<std::string>& args, bool standardUser = false) {
      ToolRun r = Tool(args, standardUser);
      EXPECT_EQ(r.code, 0) << Describe(args, r);
      return r;
    };
    must({"install"});
    EXPECT_NE(must({"service", "start", kService}).out.find("RUNNING"), std::string::npos);

    fs::path const program = machine / "drive_c" / "Program Files" / "Tessera Viewer" / "tessera.exe";
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    // Three runs, each longer than the service's 5-second poll.
    std::vector<std::unique_ptr<Child>> runs;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> argv = {program.string(), "7"};
      runs.push_back(std::make_unique<Child>(userRunsThePrograms ? AsUser(argv) : argv));
    }
    for (auto& run : runs) EXPECT_EQ(run->Finish().code, 0);

    if (userRunsThePrograms) {
      ToolRun r = Tool({"service", "start", kService}, true);
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find("Access is denied."), std::string::npos) << r.err;
      EXPECT_NE(must({"service", "query", kService}, true).out.find("RUNNING"), std::string::npos);
    }
    must({"service", "stop", kService});

    std::string const log = must({"eventlog", "Application"}, userRunsThePrograms).out;
    EXPECT_NE(log.find("Zelvo Program Statistics  256  -  \"The Zelvo Program Statistics service has started.\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"The Zelvo Program Statistics service has stopped.\""), std::string::npos) << log;

    std::string const key = must({"reg", "query", "HKLM\\SOFTWARE\\Zelvo\\ProgramStatistics", "DatabaseKey"},
                                 userRunsThePrograms)
                                .out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(key, m, std::regex("REG_BINARY +([0-9A-F]{32})"))) << key;
    fs::path const database = machine / "drive_c" / "ProgramData" / "Zelvo Software" / "Zelvo Utilities" /
                              "Program Statistics" / "ProgramStatistics.zvdb";
    std::vector<std::string> query = {
        "/usr/bin/sqlcipher", database.string(),
        "PRAGMA key=\"x'" + m[1].str() + "'\"; PRAGMA cipher='aes-128-cbc';"
        // This machine's copy only: the service sees every process of the host.
        "SELECT COUNT(*) FROM Applications WHERE "
        "Exe='\\device\\harddiskvolume1\\program files\\tessera viewer\\tessera.exe';"};
    ToolRun const runsRead = RunCommand(userRunsThePrograms ? AsUser(query) : query);
    EXPECT_NE(runsRead.out.find("\n3\n"), std::string::npos) << runsRead.out << runsRead.err;
  }
};

TEST_F(SuiteFlowTest, TheReadmesTryItOutRecordsThreeRuns) { Flow(MachinePath(), false); }

TEST_F(SuiteFlowTest, OnTheSharedMachineRootsServiceRecordsAStandardUsersRuns) {
  zelvo::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::path const system = dir.path() / "machine";
  std::string const chosen = std::getenv("ZELVO_MACHINE");
  ::setenv("ZELVO_SYSTEM_MACHINE", system.c_str(), 1);
  ::unsetenv("ZELVO_MACHINE");
  // The machine create --system would make, copied from the tests' template: making one costs far
  // more (InstallToolTest has create make one), and create finds this one whole.
  zelvo::test::CopyMachineFolder(zelvo::test::MachineTemplate(), system);
  ToolRun r = Tool({"create", "--system"});
  ASSERT_EQ(r.code, 0) << Describe({"create", "--system"}, r);
  Flow(system, true);
  // The user's HKEY_CURRENT_USER is a hive of its own, owned by that user.
  r = Tool({"reg", "query", "HKCU\\Software"}, true);
  EXPECT_EQ(r.code, 0) << Describe({"reg", "query", "HKCU\\Software"}, r);
  bool ownHive = false;
  for (auto const& e : fs::directory_iterator(system / "registry" / "users")) {
    struct stat st {};
    if (e.path().extension() == ".db" && ::stat(e.path().c_str(), &st) == 0 && st.st_uid == 65534) ownHive = true;
  }
  EXPECT_TRUE(ownHive);
  ::setenv("ZELVO_MACHINE", chosen.c_str(), 1);
  ::unsetenv("ZELVO_SYSTEM_MACHINE");
}

// The README's "Trying it out" as a newcomer types it after `bash tools/setup run` (which makes
// the machine every account shares, installs the suite and stores typical answers), as root and,
// where the README says so, as a standard account: the walk the release build's CI stage takes
// (tools/readme/walk), here with the sanitized build's programs. A few minutes: the whole suite is
// installed, the statistics service must see a program run three times 7 seconds each, Velocor
// and Linkrit draw their windows, and D: is optimized.
TEST_F(SuiteFlowTest, TheReadmesTryItOutRunsInTheOrderShown) {
  if (::geteuid() != 0) GTEST_SKIP() << "the README's commands run as root";
  const char* data = std::getenv("ZELVO_DATA");
  ASSERT_NE(data, nullptr);
  const fs::path source = fs::path(data).parent_path();
  const fs::path build = fs::path(ZELVO_MACHINE_TOOL).parent_path().parent_path().parent_path();
  zelvo::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path system = dir.path() / "machine";
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  ::chmod(tmp.c_str(), 01777);
  const std::string chosen = std::getenv("ZELVO_MACHINE");
  ::setenv("ZELVO_SYSTEM_MACHINE", system.c_str(), 1);
  ::unsetenv("ZELVO_MACHINE");
  // The machines the run command and the README's own commands make on new folders, copied from
  // the tests' template: building one from the data folder costs seconds of processor time under
  // the sanitizers, and each command takes a whole machine as it finds it (InstallToolTest has
  // create make one).
  zelvo::test::CopyMachineFolder(zelvo::test::MachineTemplate(), system);
  for (const char* other : {"xp-machine", "server2"})
    zelvo::test::CopyMachineFolder(zelvo::test::MachineTemplate(), tmp / other);
  // The machine the run command makes runs its own Task Scheduler, which the tests' template
  // keeps emulated.
  const fs::path ownSchedule = tmp / "own-schedule.reg";
  std::ofstream(ownSchedule) << "Windows Registry Editor Version 5.00\r\n\r\n"
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelvo\\Machine\\Services\\Schedule]\r\n"
                                "\"Emulated\"=-\r\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"create", "--system"}, {"import", ownSchedule.string()}, {"install"},
        {"import", (source / "tools" / "tuning" / "typical-answers.reg").string()}}) {
    ToolRun r = Tool(args);
    ASSERT_EQ(r.code, 0) << Describe(args, r);
  }
  // The maintenance starter's run waits two minutes before the missed run (its own tests give it
  // a sleep of their own); the release stage's walk waits them out.
  ToolRun const walk =
      RunCommand({"/usr/bin/env", "-C", source.string(), "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                  "QT_QPA_PLATFORM", "TMPDIR=" + tmp.string(), "python3", (source / "tools" / "readme" / "walk").string(),
                  "--build", build.string(), "--tmp", tmp.string(), "--skip",
                  "BriskoStarter\\.exe\" /schedulestart|^tail -n 1 \"\\$r\""});
  EXPECT_EQ(walk.code, 0) << walk.out << walk.err;
  EXPECT_NE(walk.out.find("readme walk: "), std::string::npos) << walk.out << walk.err;
  // The Task Schedulers the install started, on the shared machine and on the README's own.
  Tool({"service", "stop", "Schedule"});
  ::setenv("ZELVO_MACHINE", (tmp / "linkrit-machine").c_str(), 1);
  Tool({"service", "stop", "Schedule"});
  ::setenv("ZELVO_MACHINE", chosen.c_str(), 1);
  ::unsetenv("ZELVO_SYSTEM_MACHINE");
}

}  // namespace
