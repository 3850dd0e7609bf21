// The service's view of a fresh default machine: catalogue, Start menu, Security Center,
// database place and key setting.
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Platform/core/Paths.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Services/ProgramStatisticsSvc/DatabaseSettings.h"
#include "Services/ProgramStatisticsSvc/ProductCatalog.h"
#include "Services/ProgramStatisticsSvc/StartMenuEntries.h"
#include "Services/ProgramStatisticsSvc/StatisticsDatabase.h"
#include "tools/testsupport/HostileHive.h"
#include "tools/testsupport/TestSupport.h"

namespace zvprogst {
namespace {

class MachineSide : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win::machine::SetProgramIs32Bit(true);  // as the service runs
  }
};

TEST_F(MachineSide, CatalogueHoldsTheInstalledProductsOfBothViews) {
  CProductCatalog catalog;
  std::vector<std::string> ids;
  for (const auto& p : catalog.Products()) ids.push_back(p.productId);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "M64:Tessera Viewer"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "M32:{6F1C2A40-3B7E-4C55-9A1E-2D4B8C7E9F01}"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "M32:Bastion Antivirus"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "M32:Quillpad Spell Runtime"), ids.end());  // system component
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "M32:KB-QP-301"), ids.end());               // an update
  ASSERT_EQ(catalog.SystemFolders(), (std::vector<std::string>{"c:\\windows"}));

  std::string device, product;
  ASSERT_TRUE(DosPathToDevicePath("C:\\Program Files\\Tessera Viewer\\TesseraViewer.exe", device));
  EXPECT_EQ(device, "\\Device\\HarddiskVolume1\\Program Files\\Tessera Viewer\\TesseraViewer.exe");
  ASSERT_TRUE(catalog.FindProductForExe(LowerAscii(device), product));
  EXPECT_EQ(product, "M64:Tessera Viewer");
}

TEST_F(MachineSide, StartMenuAndSecurityCenterOfTheDefaultMachine) {
  std::vector<std::string> paths;
  CollectStartMenuExecutables(paths);
  std::sort(paths.begin(), paths.end());
  // The Startup folder's shortcuts are part of the Start menu too, and so is the desktop (its
  // broken game shortcut names a program that is gone).
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\Games\\Starfall\\starfall.exe",
                                              "C:\\Program Files (x86)\\Bastion Antivirus\\bastion.exe",
                                              "C:\\Program Files (x86)\\CouponPop\\couponpop.exe",
                                              "C:\\Program Files (x86)\\Quillpad Notes\\qpfast.exe",
                                              "C:\\Program Files (x86)\\Quillpad Notes\\quillpad.exe",
                                              "C:\\Program Files\\Tessera Viewer\\TesseraViewer.exe",
                                              "C:\\Program Files\\Tessera Viewer\\uninstall.exe"}));
  std::vector<SecurityCenterEntry> entries;
  ASSERT_EQ(GetSecurityCenterProducts(entries), 0u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].displayName, "Bastion Antivirus 2009");
  CProductCatalog catalog;
  EXPECT_EQ(FindSecurityProducts(catalog, entries), (std::vector<std::string>{"M32:Bastion Antivirus"}));
}

// A user's own settings may name any folder: one outside the machine's drives is never walked,
// and what is walked may belong to that user or the machine, nobody else.
TEST_F(MachineSide, UsersFoldersStayOnTheMachineAndTheirOwners) {
  const std::string shellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  if (zelvo::test::ChildRole() == "standard-user") {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      std::exit(2);
    bool ok = win::RegSetString(win::HKEY_CURRENT_USER, shellFolders, "Start Menu", "Z:\\root") == 0 &&
              win::RegSetString(win::HKEY_CURRENT_USER, shellFolders, "Desktop", "C:\\Users\\Public\\Desktop") == 0;
    std::exit(ok ? 0 : 1);
  }
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "standard-user"), 0);
  for (const auto& f : GetUserShellFolders("Start Menu")) EXPECT_NE(f.folder, "Z:\\root");
  bool found = false;
  for (const auto& f : GetUserShellFolders("Desktop"))
    if (f.folder == "C:\\Users\\Public\\Desktop" && f.owners.size() == 2) found = f.owners[1] == 65534u;
  EXPECT_TRUE(found);
}

// The hourly walk reads every user's hive as LocalSystem: a user's hot journal naming a root file
// leaves that file in place, a keys table turned into an endless view is passed over at once, and
// the walk ends with the machine's own Start menu.
TEST_F(MachineSide, UsersHostileHiveCostsTheWalkNothing) {
  const std::string role = zelvo::test::ChildRole();
  const auto hive = MachinePath() / "registry" / "users" / (win::machine::UserSidForUid(65534) + ".db");
  const auto victim = MachinePath() / "root-secret";
  if (role == "journal" || role == "view") {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      std::exit(2);
    if (win::RegSetDword(win::HKEY_CURRENT_USER, "Software\\Zelvo", "mine", 7) != 0) std::exit(3);
    win::machine::ResetCaches();
    bool ok = role == "journal" ? zelvo::test::PlantHotJournal(hive, victim) : zelvo::test::MakeKeysAnEndlessView(hive);
    std::exit(ok ? 0 : 1);
  }
  for (const char* row : {"journal", "view"}) {
    SCOPED_TRACE(row);
    win::machine::ResetCaches();
    ::unlink((hive.string() + "-journal").c_str());
    std::ofstream(victim) << "root's own\n";
    ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), row), 0);
    std::vector<std::string> paths;
    CollectStartMenuExecutables(paths);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "C:\\Program Files\\Tessera Viewer\\TesseraViewer.exe"),
              paths.end());
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own\n");
  }
}

TEST_F(MachineSide, DatabaseLivesInCommonAppDataWithTheKeySetting) {
  auto location = MachineDatabaseLocation();
  std::string folder;
  DatabaseKey key{}, builtIn{};
  BuildDatabaseKey(builtIn);
  std::string why;
  ASSERT_EQ(location.resolver(folder, key, why), 0u) << why;
  EXPECT_EQ(folder, "C:\\ProgramData\\Zelvo Software\\Zelvo Utilities\\Program Statistics");
  EXPECT_EQ(key, builtIn);  // no setting: the key the client has always used

  std::vector<win::BYTE> other(16, 0x42);
  ASSERT_EQ(win::RegSetBinary(win::HKEY_LOCAL_MACHINE, kSettingsKey, kDatabaseKeyValue, other), 0);
  ASSERT_EQ(ReadDatabaseKey(key), 0u);
  EXPECT_EQ(std::vector<win::BYTE>(key.begin(), key.end()), other);
  // A damaged setting stops the open instead of treating a good file as damaged.
  ASSERT_EQ(win::RegSetBinary(win::HKEY_LOCAL_MACHINE, kSettingsKey, kDatabaseKeyValue, {1, 2, 3}), 0);
  EXPECT_NE(ReadDatabaseKey(key), 0u);

  CStatisticsDatabase db(MachineDatabaseLocation());
  EXPECT_NE(db.Open(), 0u);
  EXPECT_FALSE(std::filesystem::exists(*win::HostPathFromWinPath(folder + "\\" + kDatabaseFileName)));
}

}  // namespace
}  // namespace zvprogst
