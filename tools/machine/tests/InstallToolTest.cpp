// zelvo-machine install and create --system: the suite laid out in the machine as setup leaves
// it, and the machine every account shares.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "Platform/registry/Registry.h"
#include "tools/machine/tests/ToolRunner.h"
#include "tools/testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvo::machinetool::test;

class InstallToolTest : public zelvo::test::MachineTest {
 protected:
  fs::path ProgramFolder() const {
    return MachinePath() / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities";
  }
  fs::path Manifest(const std::string& lines) {
    fs::path const file = MachinePath() / "programs.tsv";
    std::ofstream(file) << lines;
    return file;
  }
  // What a machine every account shares needs from its owner: the undo centre's shared folders,
  // sticky and the owner's, and its volume images closed to every other account.
  static void ExpectReadyForEveryAccount(const fs::path& machine) {
    for (const char* folder : {"UndoCenter/Sessions", "Desktop"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((machine / folder).c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
      EXPECT_EQ(st.st_mode & 07777, 01777u) << folder;
      EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
    }
    for (const char* image : {"storage/volume_d.img", "storage/volume_e.img"}) {
      struct stat st {};
      ASSERT_EQ(::stat((machine / image).c_str(), &st), 0) << image;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << image;
    }
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(InstallToolTest, ProgramsAndDataLandInTheProgramFolderAndANewBuildReplacesThem) {
  fs::path const build = MachinePath() / "build";
  fs::create_directories(build);
  std::ofstream(build / "ZVProgSt") << "first build";
  auto args = std::vector<std::string>{"install", Manifest("ZVProgSt.exe\t" + (build / "ZVProgSt").string() + "\n")};
  auto r = Tool(args);
  ASSERT_EQ(r.code, 0) << Describe(args, r);
  EXPECT_EQ(Read(ProgramFolder() / "ZVProgSt.exe"), "first build");
  struct stat st {};
  ASSERT_EQ(::stat((ProgramFolder() / "ZVProgSt.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_regular_file(ProgramFolder() / "data" / "Pacemoor" / "tw_tuning_possibility_base.htm"));
  // The answer file of the messenger removal lies beside the programs.
  EXPECT_NE(Read(ProgramFolder() / "uninstmsmsg.ini").find("[Components]\r\nmsmsgs = off"), std::string::npos);
  ExpectReadyForEveryAccount(MachinePath());
  // A machine without statistics gets a year of them; statistics already there stay untouched.
  EXPECT_NE(r.out.find("Wrote a usage history of 365 days"), std::string::npos) << r.out;
  const fs::path statistics = MachinePath() / "drive_c" / "ProgramData" / "Zelvo Software" / "Zelvo Utilities" /
                              "Program Statistics" / "ProgramStatistics.zvdb";
  ASSERT_TRUE(fs::is_regular_file(statistics));
  const std::string history = Read(statistics);

  std::ofstream(build / "ZVProgSt") << "second build";
  r = Tool(args);
  ASSERT_EQ(r.code, 0) << Describe(args, r);
  EXPECT_EQ(Read(ProgramFolder() / "ZVProgSt.exe"), "second build");
  EXPECT_EQ(r.out.find("usage history"), std::string::npos) << r.out;
  EXPECT_EQ(Read(statistics), history);
}

// About 20 seconds, as each install here: most of it copies the data folder.
TEST_F(InstallToolTest, TheSuiteIsLeftAsItsSetUpLeavesIt) {
  auto args = std::vector<std::string>{"install", Manifest(std::string("Brisko.exe\t") + ZELVO_BRISKO_BUILT + "\n")};
  auto r = Tool(args);
  ASSERT_EQ(r.code, 0) << Describe(args, r);
  EXPECT_EQ(Read(ProgramFolder() / "ZVProduct.dat"), "[Settings]\r\nVersion=8.0\r\n");
  const fs::path older = MachinePath() / "drive_c" / "Program Files" / "Zelvo Software" / "Zelvo Utilities 7";
  EXPECT_TRUE(fs::is_regular_file(older / "Brisko.exe"));
  auto query = std::vector<std::string>{"reg", "query", "HKLM\\SOFTWARE\\Wow6432Node\\Zelvo\\Utilities\\7.0", "InstallPath"};
  r = Tool(query);
  ASSERT_EQ(r.code, 0) << Describe(query, r);
  EXPECT_NE(r.out.find("C:\\Program Files\\Zelvo Software\\Zelvo Utilities 7\\"), std::string::npos) << r.out;
  r = Tool({"tasks"});
  ASSERT_EQ(r.code, 0) << Describe({"tasks"}, r);
  EXPECT_NE(r.out.find("Brisko Maintenance"), std::string::npos) << r.out;
  // The installed maintenance program wrote it, and recorded its call.
  EXPECT_NE(Read(MachinePath() / "Outside" / "calls.tsv").find("Brisko.exe\" /createtask"), std::string::npos);
}

// The weekly maintenance as the install leaves it, run by the machine's Task Scheduler: started
// with its clock at a Friday 17:15, the service runs the maintenance starter from the task as the
// installing account; at the scheduled time that is no missed run, so the starter starts the
// maintenance run at once, and the task's document holds the run's time and its result 0.
TEST_F(InstallToolTest, TheInstalledTaskRunsTheMaintenanceAtItsWeeklyTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "the Task Scheduler runs as LocalSystem";
  // The machine's own Task Scheduler, not the tests' emulated one, which runs nothing.
  HKEY key = nullptr;
  ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvo\\Machine\\Services\\Schedule", 0,
                              win::KEY_SET_VALUE | win::KEY_WOW64_64KEY, &key),
            win::ERROR_SUCCESS);
  ASSERT_EQ(win::RegDeleteValue(key, "Emulated"), win::ERROR_SUCCESS);
  win::RegCloseKey(key);
  struct StopSchedule {
    ~StopSchedule() { Tool({"service", "stop", "Schedule"}); }
  } stop;
  auto install = std::vector<std::string>{
      "install", Manifest(std::string("Brisko.exe\t") + ZELVO_BRISKO_BUILT + "\nBriskoStarter.exe\t" +
                          ZELVO_BRISKOSTARTER_BUILT + "\n")};
  auto r = Tool(install);
  ASSERT_EQ(r.code, 0) << Describe(install, r);
  EXPECT_NE(r.out.find("Started the Task Scheduler (Schedule)"), std::string::npos) << r.out;

  for (const std::vector<std::string>& args : {std::vector<std::string>{"service", "stop", "Schedule"},
                                               {"service", "start", "Schedule", "/clock:2024-05-17T17:15"}}) {
    r = Tool(args);
    ASSERT_EQ(r.code, 0) << Describe(args, r);
  }
  const std::vector<std::string> wait = {"tasks", "--wait", "\\Brisko Maintenance"};
  r = Tool(wait);
  ASSERT_EQ(r.code, 0) << Describe(wait, r);
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\\Brisko Maintenance +Ready +2024-05-17 17:15 +0x0 )"))) << r.out;
  // The maintenance program's call, from the starter the task ran as the installing account.
  const std::string calls = Read(MachinePath() / "Outside" / "calls.tsv");
  EXPECT_TRUE(std::regex_search(calls, std::regex("Brisko\\.exe\" /schedulestart\t[^\t]*\t[^\t]*\tS-1-5-18\t"))) << calls;
  EXPECT_EQ(calls.find("/brmmakeup"), std::string::npos) << calls;
}

TEST_F(InstallToolTest, ANameOutsideTheProgramFolderOrAStandardUserIsRefused) {
  struct Row {
    const char* name;
    std::string manifest;
    bool standardUser;
    const char* says;
  };
  Row const rows[] = {
      {"path out of the folder", "../../evil.exe\t/bin/true\n", false, "is not <name>"},
      {"no tab", "ZVProgSt.exe /bin/true\n", false, "is not <name>"},
      {"missing build", "ZVProgSt.exe\t/nonexistent/ZVProgSt\n", false, "cannot find the file"},
      {"standard user", "ZVProgSt.exe\t/bin/true\n", true, "Access is denied."},
  };
  for (auto const& row : rows) {
    auto args = std::vector<std::string>{"install", Manifest(row.manifest)};
    if (row.standardUser) ::chmod(MachinePath().c_str(), 0755), ::chmod((MachinePath() / "programs.tsv").c_str(), 0644);
    auto r = Tool(args, row.standardUser);
    EXPECT_EQ(r.code, 1) << row.name << "\n" << Describe(args, r);
    ExpectOneErrorLine(r, row.says);
    EXPECT_FALSE(fs::exists(MachinePath() / "drive_c" / "Program Files" / "evil.exe")) << row.name;
    EXPECT_FALSE(fs::exists(ProgramFolder() / "ZVProgSt.exe")) << row.name;
  }
}

TEST_F(InstallToolTest, TheSystemMachineServesEveryAccountOnceRootHasMadeIt) {
  zelvo::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::path const system = dir.path() / "var" / "machine";
  std::string const chosen = std::getenv("ZELVO_MACHINE");
  ::setenv("ZELVO_SYSTEM_MACHINE", system.c_str(), 1);
  ::unsetenv("ZELVO_MACHINE");

  auto r = Tool({"create", "--system"}, /*standardUser=*/true);
  EXPECT_EQ(r.code, 1) << Describe({"create", "--system"}, r);
  EXPECT_NE(r.err.find("Access is denied."), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(system / "registry"));

  r = Tool({"create", "--system"});
  EXPECT_EQ(r.code, 0) << Describe({"create", "--system"}, r);
  EXPECT_TRUE(fs::is_directory(system / "registry"));
  ExpectReadyForEveryAccount(system);
  // Without a machine of its own choosing, a standard user now works on root's machine.
  r = Tool({"info"}, /*standardUser=*/true);
  EXPECT_EQ(r.code, 0) << Describe({"info"}, r);
  EXPECT_NE(r.out.find(system.string()), std::string::npos) << r.out;

  ::setenv("ZELVO_MACHINE", chosen.c_str(), 1);
  ::unsetenv("ZELVO_SYSTEM_MACHINE");
}

}  // namespace
