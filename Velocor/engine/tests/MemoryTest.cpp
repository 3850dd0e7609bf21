// The memory-tools area on a whole machine: the default machine's memory-freeing program found
// through its start entry and the program knowledge, the area empty where SuperFetch does not
// run, and the two links, each acting at once in a session of its own.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Components/winlayer/NTServiceMan.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/Registry.h"
#include "Platform/services/ServiceDatabase.h"
#include "Velocor/engine/ZVTuningPossibilityMemory.h"
#include "Velocor/engine/host/HeadlessHost.h"
#include "Velocor/engine/tests/OptimizerMachineTest.h"

using namespace zelvo::test;

namespace {

constexpr const char* kStoreName = "ramzeno:ramzeno_Memorix Booster:1";
constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Memorix Booster";
constexpr const char* kUninstaller = "\"C:\\Program Files (x86)\\Memorix\\unins000.exe\"";

bool UninstallerStarted() {
  // The uninstaller records its start itself, in a process of its own that nobody waits for.
  for (int i = 0; i < 600; ++i) {
    for (const auto& call : win::machine::ReadOutsideCalls())
      if (call.commandLine == kUninstaller) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class MemoryTest : public OptimizerMachineTest {
 public:
  explicit MemoryTest(MachineOptions options = {}) : OptimizerMachineTest(options) {}

 protected:
  void TearDown() override {
    host.reset();
    OptimizerMachineTest::TearDown();
  }
  std::vector<std::string> Scan() {
    host = std::make_unique<THeadlessHost>();
    EXPECT_TRUE(host->Scanner().AddArea(std::make_shared<TZVTuningPossibilityMemoryArea>()));
    EXPECT_TRUE(host->ScanAndWait());
    EXPECT_TRUE(host->QuickList.empty());
    std::vector<std::string> names;
    for (auto& p : host->AdvisorList) names.push_back(THeadlessHost::StoreName(*p));
    return names;
  }
  std::shared_ptr<TZVTuningPossibilityRamzeno> Get(const std::string& storeName = kStoreName) {
    return std::dynamic_pointer_cast<TZVTuningPossibilityRamzeno>(host->Find(storeName));
  }
  std::unique_ptr<THeadlessHost> host;
};

class MemoryXpTest : public MemoryTest {
 public:
  MemoryXpTest() : MemoryTest({win::machine::WindowsVersion::XP, false}) {}
};

// The default machine's memory program is offered with its page; a second start entry of the
// same program is a second tip, each named by its entry, whose name shows as text.
TEST_F(MemoryTest, EachClassedStartEntryIsATipWithItsPage) {
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_CURRENT_USER, kRunKey, "Memorix <b>Helper</b>",
                                            "C:\\Program Files (x86)\\Memorix\\memorix.exe"));
  EXPECT_EQ(Scan(), (std::vector<std::string>{kStoreName, "ramzeno:ramzeno_Memorix <b>Helper</b>:1"}));
  auto p = Get();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetKind(), kKindPerformanceAdvisor);
  EXPECT_EQ(p->GetCategory(), "Performance\\Programs");
  EXPECT_EQ(p->GetTitle(), "Memorix Booster");
  ASSERT_TRUE(p->App);
  EXPECT_EQ(p->App->Name, "Memorix Booster");
  EXPECT_TRUE(p->Pending);
  EXPECT_FALSE(p->IsModified());
  EXPECT_TRUE(p->IsWindowsDefault());
  EXPECT_FALSE(p->IsRecommendedSelected());
  std::string source;
  int image = 0;
  EXPECT_EQ(p->GetHeaderIcon(source, image), 4);
  EXPECT_EQ(source, "C:\\Program Files (x86)\\Memorix\\memorix.exe");
  HICON icon = nullptr;
  EXPECT_EQ(p->GetListIcon(image, icon), 1);
  EXPECT_EQ(image, 2093);

  const std::string page = p->GetHTML();
  for (const char* text : {"Decide what to do with the program", "Memory optimization program", "Cobalt Byteworks",
                           "installed on", "3/11/2008", "(called \"SuperFetch\")", "ramzeno:1", "ramzeno:2"})
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  EXPECT_LT(page.find("Keep the program"), page.find("Program can be removed"));

  // The helper's entry has no Uninstall entry of its name: no size or date rows.
  auto helper = Get("ramzeno:ramzeno_Memorix <b>Helper</b>:1");
  ASSERT_TRUE(helper);
  EXPECT_FALSE(helper->App);
  const std::string helperPage = helper->GetHTML();
  EXPECT_EQ(helperPage.find("3/11/2008"), std::string::npos);
  EXPECT_NE(helperPage.find("Memorix &lt;b&gt;Helper&lt;/b&gt;"), std::string::npos) << helperPage;
  EXPECT_EQ(helperPage.find("<b>Helper"), std::string::npos) << helperPage;
}

// Nothing where SuperFetch cannot do the program's work better: a SysMain that is stopped or
// missing.
TEST_F(MemoryTest, EmptyWithoutARunningSysMain) {
  {
    winlayer::TNTServiceManager m;
    m.SetManagerAccess(5);
    m.SetServiceAccess(0xF01FF);
    m.SetServiceName("SysMain");
    m.SetActiveManager(true);
    m.SetActiveService(true);
    m.ControlService(winlayer::CONTROL_STOP);
    for (int i = 0; i < 600 && Zvregistry::GetServiceState("SysMain") != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Zvregistry::GetServiceState("SysMain"), 1u);
  }
  EXPECT_TRUE(Scan().empty()) << "SysMain stopped";
  ASSERT_EQ(win::svcdb::DeleteServiceKey("SysMain"), 0u);
  EXPECT_TRUE(Scan().empty()) << "SysMain missing";
}

TEST_F(MemoryXpTest, EmptyOnXp) { EXPECT_TRUE(Scan().empty()); }

// "Keep the program" leaves the entry on and ignores the tip for good. "Program can be removed"
// turns the entry off and starts the uninstaller, in a session that turns the entry on again.
TEST_F(MemoryTest, KeepAndRemoveActAtOnceInSessionsOfTheirOwn) {
  Scan();
  auto p = Get();
  ASSERT_TRUE(p);
  const std::vector<int> before = UndoCenter::SessionIds();
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:ramzeno:1"));
  EXPECT_TRUE(p->IsIgnored());
  EXPECT_TRUE(p->Entry->Enabled);
  EXPECT_TRUE(Zvregistry::RegValueExists(win::HKEY_LOCAL_MACHINE, kRunKey, "Memorix Booster"));
  EXPECT_FALSE(p->Removed);
  EXPECT_TRUE(win::machine::ReadOutsideCalls().empty());
  EXPECT_FALSE(Zvregistry::Backup_Running());

  // A value that is no link changes nothing.
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:ramzeno:3"));
  EXPECT_TRUE(p->Entry->Enabled);

  p->SetIgnored(false, 0);
  const std::vector<int> keep = UndoCenter::SessionIds();
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:ramzeno:2"));
  EXPECT_FALSE(p->IsIgnored());
  EXPECT_FALSE(p->Entry->Enabled);
  EXPECT_FALSE(Zvregistry::RegValueExists(win::HKEY_LOCAL_MACHINE, kRunKey, "Memorix Booster"));
  EXPECT_TRUE(p->Removed) << ::testing::PrintToString(Log());
  EXPECT_TRUE(p->IsRecommendedSelected());
  EXPECT_TRUE(UninstallerStarted());
  EXPECT_FALSE(Zvregistry::Backup_Running());

  const std::vector<int> after = UndoCenter::SessionIds();
  ASSERT_EQ(after.size(), keep.size() + 1);
  EXPECT_GE(keep.size(), before.size());
  ASSERT_EQ(UndoCenter::ReverseSession(after.back()), 0u);
  EXPECT_TRUE(Zvregistry::RegValueExists(win::HKEY_LOCAL_MACHINE, kRunKey, "Memorix Booster"));
}

// The program found by name is taken only where it is installed: another program of the same
// name elsewhere is never uninstalled, and "Program can be removed" then only turns the start off.
// An uninstaller that cannot start makes Apply fail; the start is off all the same.
TEST_F(MemoryTest, OnlyTheEntrysOwnProgramIsUninstalled) {
  const std::string program = "C:\\Program Files (x86)\\Memorix\\memorix.exe";
  const struct {
    const char* location;
    bool taken;
  } rows[] = {
      {"", true},
      {"C:\\Program Files (x86)\\Memorix", true},
      {"c:\\program files (x86)\\memorix\\", true},
      {"C:\\Program Files (x86)", true},
      {"C:\\Program Files (x86)\\Memo", false},
      {"C:\\Program Files (x86)\\Memorix\\memorix.exe", false},
      {"D:\\Memorix", false},
  };
  for (const auto& row : rows) {
    zvapps::TInstalledApp app;
    app.InstallLocation = row.location;
    EXPECT_EQ(TZVTuningPossibilityMemoryArea::IsAppOfProgram(app, program), row.taken) << row.location;
  }

  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_LOCAL_MACHINE, kUninstallKey, "InstallLocation", "C:\\Other"));
  Scan();
  auto p = Get();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->App);
  EXPECT_TRUE(LogMentions("is not offered for removal"));
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:ramzeno:2"));
  EXPECT_FALSE(p->Entry->Enabled);
  EXPECT_FALSE(p->Removed);

  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_LOCAL_MACHINE, kUninstallKey, "InstallLocation", ""));
  // A program file that is no program: it cannot be started.
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString",
                                            "\"C:\\Program Files (x86)\\Memorix\\memorix.exe\" /uninstall"));
  ASSERT_TRUE(p->Entry->SetEnabled(true));
  Scan();
  p = Get();
  ASSERT_TRUE(p && p->App);
  p->SelectRecommended();
  EXPECT_FALSE(p->Apply());
  EXPECT_FALSE(p->Entry->Enabled);
  EXPECT_FALSE(p->Removed);
  EXPECT_TRUE(LogMentions("could not be started"));
}

// Another account's per-user Uninstall entry of the same name is never taken: root's scan reads
// only its own HKEY_CURRENT_USER, so it never starts a standard user's uninstall command.
TEST_F(MemoryTest, AnotherAccountsEntryIsNeverTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write a second account's hive";
  ASSERT_EQ(win::machine::EnsureUserProfile(65534), 0u);
  const std::string theirs = win::machine::UserSidForUid(65534) +
                             "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Memorix Booster";
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_USERS, theirs, "DisplayName", "Memorix Booster"));
  ASSERT_TRUE(Zvregistry::SetRegStringValue(win::HKEY_USERS, theirs, "UninstallString", kUninstaller));
  ASSERT_EQ(win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, kUninstallKey), 0);
  Scan();
  auto p = Get();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->App);
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:ramzeno:2"));
  EXPECT_FALSE(p->Entry->Enabled);
  EXPECT_FALSE(p->Removed);
  EXPECT_TRUE(win::machine::ReadOutsideCalls().empty());
}

}  // namespace
