#include "Services/ProgramStatisticsSvc/StartMenuEntries.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Services/ProgramStatisticsSvc/ProductCatalog.h"
#include "Platform/shell/ShellLink.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"
#include "Services/ProgramStatisticsSvc/TimeTexts.h"
#include "Services/ProgramStatisticsSvc/tests/DbTestSupport.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace zvprogst {
namespace {

class StartMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELVO_MACHINE", tmp_.path().c_str(), 1);
    win::machine::ResetFolderCache();
    fs::create_directories(C() / "Program Files" / "Tool");
    fs::create_directories(C() / "WINDOWS");
  }
  fs::path C() const { return tmp_.path() / "drive_c"; }
  void Link(const fs::path& at, const std::string& target) {
    fs::create_directories(at.parent_path());
    auto bytes = win::MakeShellLink(target);
    std::ofstream(at, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void File(const fs::path& at) {
    fs::create_directories(at.parent_path());
    std::ofstream(at) << "MZ";
  }

  static std::vector<unsigned> Me() { return {static_cast<unsigned>(geteuid())}; }

  zelvo::test::TempDir tmp_;
};

TEST_F(StartMenuTest, WalkCountsExecutablesAndFollowsNoLinks) {
  fs::path menu = C() / "Start Menu";
  Link(menu / "Programs" / "Tool" / "Tool.lnk", "C:\\Program Files\\Tool\\tool.exe");
  Link(menu / "Programs" / "Tool" / "Tool again.LNK", "C:\\Program Files\\Tool\\tool.exe");
  Link(menu / "Programs" / "Tool" / "Readme.lnk", "C:\\Program Files\\Tool\\readme.txt");
  File(menu / "Programs" / "direct.exe");
  File(menu / "Programs" / "Sub" / "direct.EXE");
  { std::ofstream(menu / "Programs" / "broken.lnk") << "not a shortcut"; }
  fs::path deep = menu;
  for (int i = 0; i < kMaxFolderDepth + 2; ++i) deep /= "d";
  File(deep / "deep.exe");
  // Planted links: a loop, a folder elsewhere, an executable elsewhere.
  fs::create_directories(tmp_.path() / "elsewhere");
  File(tmp_.path() / "elsewhere" / "planted.exe");
  fs::create_directory_symlink(menu, menu / "Programs" / "loop");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", menu / "Programs" / "away");
  fs::create_symlink(tmp_.path() / "elsewhere" / "planted.exe", menu / "Programs" / "planted.exe");

  std::vector<std::string> paths;
  ASSERT_TRUE(CollectFolderExecutables("C:\\Start Menu", paths, true, Me()));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\Program Files\\Tool\\tool.exe", "C:\\Start Menu\\Programs\\Sub\\direct.EXE",
                                              "C:\\Start Menu\\Programs\\direct.exe"}));

  // A desktop is walked one level deep only.
  File(C() / "Desktop" / "top.exe");
  File(C() / "Desktop" / "Folder" / "inner.exe");
  paths.clear();
  ASSERT_TRUE(CollectFolderExecutables("C:\\Desktop\\", paths, false, Me()));
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\Desktop\\top.exe"}));
  EXPECT_FALSE(CollectFolderExecutables("C:\\Missing", paths, true, Me()));
}

// A folder a user names in their own settings is walked only where it belongs to that user
// (or to the machine), so the service lists nothing that user could not list.
TEST_F(StartMenuTest, WalkEntersOnlyFoldersOfItsOwners) {
  fs::path menu = C() / "Start Menu";
  File(menu / "mine.exe");
  File(menu / "Theirs" / "theirs.exe");
  ASSERT_EQ(chown((menu / "Theirs").c_str(), 65534, 65534), 0);
  std::vector<std::string> paths;
  ASSERT_TRUE(CollectFolderExecutables("C:\\Start Menu", paths, true, Me()));
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\Start Menu\\mine.exe"}));
  paths.clear();
  ASSERT_TRUE(CollectFolderExecutables("C:\\Start Menu", paths, true, {Me()[0], 65534}));
  EXPECT_EQ(paths.size(), 2u);
  paths.clear();
  EXPECT_FALSE(CollectFolderExecutables("C:\\Start Menu\\Theirs", paths, true, Me()));
  EXPECT_TRUE(paths.empty());
}

TEST_F(StartMenuTest, TablesKeepOldRowsAsOutdated) {
  CStatisticsDatabase db({win::WinPathFromHostPath(tmp_.path() / "x" / "y" / "z"), test::DefaultKey(), {}});
  ASSERT_EQ(db.Open(), 0u) << db.LastError();
  CProductCatalog catalog("C:\\WINDOWS",
                          {{"", "Tool", "", "C:\\Program Files\\Tool", "", "M32:Tool"},
                           {"", "Acme Internet Security 2009", "", "C:\\Program Files\\Acme", "", "M32:{ACME}"},
                           {"", "Shield Pro", "", "", "", "M32:Shield"}});
  std::vector<std::string> paths = {"C:\\Program Files\\Tool\\tool.exe", "C:\\Program Files\\Tool\\other.exe",
                                    "C:\\WINDOWS\\notepad.exe", "C:\\Stray\\x.exe"};
  ASSERT_EQ(WriteStartMenuEntries(db, catalog, paths, Now()), 0u) << db.LastError();
  std::vector<SecurityCenterEntry> center = {{"Shield Inc", "Shield Pro", "", "1.0"}};
  auto security = FindSecurityProducts(catalog, center);
  EXPECT_EQ(security, (std::vector<std::string>{"M32:Shield", "M32:{ACME}"}));
  ASSERT_EQ(WriteSecurityProducts(db, security, Now()), 0u);

  SqlRows rows;
  ASSERT_TRUE(db.Query("SELECT ProductID, NrOfEntries, Outdated FROM StartMenuEntries", rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["NrOfEntries"], "2");
  EXPECT_EQ(rows[0]["Outdated"], "0");

  // After the products are gone their rows stay, outdated.
  CProductCatalog empty("C:\\WINDOWS", {});
  ASSERT_TRUE(db.Execute("DELETE FROM ExeFiles"));
  ASSERT_EQ(WriteStartMenuEntries(db, empty, paths, Now()), 0u);
  ASSERT_EQ(WriteSecurityProducts(db, FindSecurityProducts(empty, center), Now()), 0u);
  ASSERT_TRUE(db.Query("SELECT Outdated FROM StartMenuEntries UNION ALL SELECT Outdated FROM SecurityProducts", rows));
  ASSERT_EQ(rows.size(), 3u);
  for (auto& r : rows) EXPECT_EQ(r["Outdated"], "1");
}

}  // namespace
}  // namespace zvprogst
