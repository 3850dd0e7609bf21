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

// One command of the README's "Trying it out" (continuation lines joined).
struct ReadmeCommand {
  std::string text;
  bool refused = false;  // the README says it is refused or finds nothing
  std::string assigns;   // the variable an assignment (m=..., c=...) sets, or empty
};

// The indented lines between "## Trying it out" and the next heading, in their order.
std::vector<ReadmeCommand> ReadmeCommands(const fs::path& readme) {
  std::ifstream in(readme);
  std::vector<ReadmeCommand> commands;
  bool inside = false;
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      inside = line == "## Trying it out";
      continue;
    }
    if (!inside || !line.starts_with("    ")) continue;
    pending += line.substr(4);
    if (!pending.empty() && pending.back() == '\\') {
      pending.back() = ' ';
      continue;
    }
    std::smatch assignment;
    if (std::regex_match(pending, assignment, std::regex("([a-z]+)=.*"))) {
      commands.push_back({pending, false, assignment[1]});
    } else {
      const bool refused = std::regex_search(pending, std::regex("# (refused|not found)$"));
      commands.push_back({pending, refused, ""});
    }
    pending.clear();
  }
  return commands;
}

// What cannot run here, each with its reason: a command that waits for a desktop or runs until
// stopped, needs the browser engine or another build, or has a placeholder the reader fills in.
const char* WhyNotRun(const std::string& command) {
  struct Skip {
    const char* pattern;
    const char* why;
  } static const kSkips[] = {
      {"<", "a placeholder the reader fills in"},
      {"/foreground", "runs until Ctrl+C"},
      {"zelvo-startcheck", "waits for an answer on a desktop"},
      {"zelvo-dialogs", "its dialogs wait for an answer on a desktop"},
      {"$t ", "the tuning tool has its own tests, and its pages need the browser engine"},
      {"--reverse N", "N is the session the reader's own accept made"},
      {"BriskoStarter.exe", "waits two minutes before the missed run (its tests give it a sleep of their own)"},
      {"ctest ", "runs the tests themselves"},
      {"cmake ", "another build"},
  };
  for (const Skip& s : kSkips)
    if (command.find(s.pattern) != std::string::npos) return s.why;
  return nullptr;
}

// The README's commands as a newcomer types them after `bash tools/setup run` (which installs
// the suite), as root, on this test's machine: the build's own programs for build/release, and a
// folder of the test for /tmp. A few minutes: the whole suite is installed, as the run command
// does, the statistics service must see a program run three times 7 seconds each, and D: is
// optimized.
TEST_F(SuiteFlowTest, TheReadmesTryItOutRunsInTheOrderShown) {
  if (::geteuid() != 0) GTEST_SKIP() << "the README's commands run as root";
  const char* data = std::getenv("ZELVO_DATA");
  ASSERT_NE(data, nullptr);
  const fs::path source = fs::path(data).parent_path();
  const fs::path build = fs::path(ZELVO_MACHINE_TOOL).parent_path().parent_path().parent_path();
  zelvo::test::TempDir tmp;
  std::vector<ReadmeCommand> commands = ReadmeCommands(source / "README.md");
  ASSERT_GT(commands.size(), 30u);
  // The README's own /tmp first, and only where a path starts with it, so that the build's path
  // put in afterwards (which may lie under /var/tmp) stays as it is.
  auto asHere = [&](std::string text) {
    text = std::regex_replace(text, std::regex("(^|[^A-Za-z0-9_.-])/tmp/"), "$1" + tmp.path().string() + "/");
    text = std::regex_replace(text, std::regex("build/release/"), build.string() + "/");
    return std::regex_replace(text, std::regex("(^|[|;&] *)sudo "), "$1");
  };
  // The machines of their own that commands make on a new folder (`version xp`, `computer add`),
  // copied from the tests' template: building one from the data folder costs seconds of
  // processor time under the sanitizers, and both commands take a whole machine as they find it
  // (InstallToolTest has create make one).
  for (const char* other : {"xp-machine", "server2"})
    zelvo::test::CopyMachineFolder(zelvo::test::MachineTemplate(), tmp.path() / other);
  std::string setup =
      "set -o pipefail; cd '" + source.string() + "'; export ZELVO_MACHINE='" + MachinePath().string() + "'\n";
  ToolRun install = Tool({"install"});
  ASSERT_EQ(install.code, 0) << install.err;
  // Six commands find the machine folder as the README shows a newcomer, each starting the
  // machine's tool once more for a value that does not change: the first one's shell works it
  // out, as written, and every command that names it after that gets the value.
  const std::string folderOf = "$($m info | sed -n 's/^Machine folder: *//p')";
  bool folderKnown = false;
  auto withFolder = [&](std::string text) {
    if (text.find(folderOf) == std::string::npos) return text;
    if (!folderKnown) {
      ToolRun r = RunCommand({"/bin/bash", "-c", setup + "zelvo_machine_folder=" + folderOf +
                                                     "\ndeclare -p zelvo_machine_folder"});
      EXPECT_EQ(r.code, 0) << folderOf << "\n" << r.out << r.err;
      setup += r.out;
      folderKnown = true;
    }
    for (std::size_t at; (at = text.find(folderOf)) != std::string::npos;)
      text.replace(at, folderOf.size(), "${zelvo_machine_folder}");
    return text;
  };
  int run = 0;
  for (const ReadmeCommand& command : commands) {
    if (!command.assigns.empty()) {
      // A newcomer types an assignment once, where it stands, and the shell keeps its value for
      // every command after it: each command's shell gets the value, not the assignment again
      // (c=... alone would start the machine's tool once more for every command).
      ToolRun r =
          RunCommand({"/bin/bash", "-c", setup + withFolder(asHere(command.text)) + "\ndeclare -p " + command.assigns});
      ASSERT_EQ(r.code, 0) << command.text << "\n" << r.out << r.err;
      setup += r.out;
      continue;
    }
    if (WhyNotRun(command.text)) continue;
    ToolRun r = RunCommand({"/bin/bash", "-c", setup + withFolder(asHere(command.text))});
    if (command.refused)
      EXPECT_NE(r.code, 0) << command.text << "\n" << r.out << r.err;
    else
      EXPECT_EQ(r.code, 0) << command.text << "\n" << r.out << r.err;
    ++run;
  }
  EXPECT_GT(run, 30);
}

}  // namespace
