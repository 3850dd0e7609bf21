// zelvo-apps list on the default machine, as root and as a standard user.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/apps/tests/AppsToolFixture.h"

namespace {

class ListCommandTest : public zelvo::test::AppsToolTest {};

TEST_F(ListCommandTest, ListsTheDefaultMachinesApplications) {
  for (bool standardUser : {false, true}) {
    SCOPED_TRACE(standardUser ? "standard user" : "root");
    int rc = -1;
    const std::string out = Run("list", standardUser, rc);
    ASSERT_EQ(rc, 0) << out;
    for (const char* line :
         {"M32:Lumen Paint\tLumen Paint 2\t2.1\tLumen Works Ltd.\t2008-12-24\t5120000000\n",
          "M32:{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}\tQuillpad Notes 3\t3.0.4\tQuillpad Software\t2008-01-31\t5242880\n",
          "U32:Kiwi Sketch\tKiwi Sketch\t0.9\t\t2009-03-15\t0\n", "M32:写真ビューア\t写真ビューア 2\t\t光ソフト\t2009-07-04\t0\n",
          "8 applications, 0 without an uninstall command"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  int rc = -1;
  const std::string slow = Run("list --slow", false, rc);
  ASSERT_EQ(rc, 0) << slow;
  // The Installer's icon, and a size from the shell's cache of the user's programs.
  EXPECT_NE(slow.find("quillpad.ico"), std::string::npos) << slow;
  EXPECT_NE(slow.find("U32:Kiwi Sketch\tKiwi Sketch\t0.9\t\t2009-03-15\t1048576\t0\t-\t-1\t"), std::string::npos) << slow;
  Run("list --fast", false, rc);
  EXPECT_EQ(rc, 2);
}

// With the suite installed and the statistics service running, a program of an installed
// product run three times shows three more starts and today as its last use: the list finds the statistics client in the suite's program folder, not beside itself. About 20 s:
// each run must outlast the service's 5-second poll to be seen.
TEST_F(ListCommandTest, SlowDataShowsTheStatisticsOfAProgramRunThreeTimes) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a service needs root";
  namespace fs = std::filesystem;
  const std::string machine = "ZELVO_MACHINE='" + MachinePath().string() + "' " + ZELVO_MACHINE_TOOL;
  // The service and the client of the build's program list, installed as setup installs them
  // (the whole suite would take most of a minute to copy).
  const fs::path build = fs::path(ZELVO_MACHINE_TOOL).parent_path().parent_path().parent_path();
  const fs::path list = MachinePath() / "statistics-programs.tsv";
  int rc = -1;
  std::string out = zelvo::test::HostCommandOutput(
      "grep -E '^(ZVProgSt.exe|ZVPSAPI.DLL)\t' '" + (build / "suite-programs.tsv").string() + "' > '" + list.string() +
          "' && " + machine + " install '" + list.string() + "' 2>&1",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_NE(out.find("ZVPSAPI.DLL"), std::string::npos) << out;
  out = zelvo::test::HostCommandOutput(machine + " service start Zelvo.ProgramStatisticsSvc 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  struct StopService {
    std::string machine;
    ~StopService() { zelvo::test::HostCommandOutput(machine + " service stop Zelvo.ProgramStatisticsSvc 2>&1"); }
  } stop{machine};
  // The row's fields: id, name, version, publisher, installed, size, runs, last used, usage days.
  auto statistics = [&](std::vector<std::string>* fields) {
    std::string listed = Run("list --slow", false, rc);  // as an administrator: a fresh aggregation
    ASSERT_EQ(rc, 0) << listed;
    const auto row = listed.find("M64:Tessera Viewer\t");
    ASSERT_NE(row, std::string::npos) << listed;
    std::istringstream line(listed.substr(row, listed.find('\n', row) - row));
    fields->clear();
    for (std::string field; std::getline(line, field, '\t');) fields->push_back(field);
    ASSERT_GE(fields->size(), 9u) << line.str();
  };
  // The install's year of statistics is there first; the three runs add to it.
  std::vector<std::string> before, after;
  ASSERT_NO_FATAL_FAILURE(statistics(&before));
  const fs::path program = MachinePath() / "drive_c" / "Program Files" / "Tessera Viewer" / "tessera.exe";
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  out = zelvo::test::HostCommandOutput("for i in 1 2 3; do '" + program.string() + "' 7 & done; wait 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_NO_FATAL_FAILURE(statistics(&after));

  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::strftime(today, sizeof today, "%Y-%m-%d", localtime_r(&now, &local));
  EXPECT_EQ(std::stoll(after[6]), std::stoll(before[6]) + 3) << before[6] << " runs before";
  EXPECT_EQ(after[7], today);
}

}  // namespace
