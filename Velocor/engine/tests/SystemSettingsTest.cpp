// The system settings area on whole machines, driven as the optimizer shell drives it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/ui/SystemParameters.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Velocor/engine/ZVTuningPossibilitySystemSettings.h"
#include "Velocor/engine/host/HeadlessHost.h"

using namespace zelvo::test;

namespace {

constexpr const char* kControl = "SYSTEM\\CurrentControlSet\\Control";
constexpr const char* kMemory = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
constexpr const char* kDesktop = "Control Panel\\Desktop";

class SystemSettingsTest : public TuningMachineTest {
 public:
  explicit SystemSettingsTest(MachineOptions options = {}) : TuningMachineTest(options) {}
  void Scan() {
    host = std::make_unique<THeadlessHost>();
    area = std::make_shared<TZVTuningPossibilitySystemSettingsArea>();
    ASSERT_TRUE(host->Scanner().AddArea(area));
    ASSERT_TRUE(host->ScanAndWait());
    ASSERT_FALSE(host->LastAborted);
  }
  PossibilityPtr Find(const std::string& id) {
    for (auto* list : {&host->QuickList, &host->AdvisorList})
      for (auto& p : *list)
        if (static_cast<TZVTuningPossibilityBase&>(*p).Id() == id) return p;
    return nullptr;
  }
  TZVTuningPossibilityIntSetting& Int(const std::string& id) {
    return static_cast<TZVTuningPossibilityIntSetting&>(*Find(id));
  }
  void TearDown() override {
    host.reset();
    area.reset();
    TuningMachineTest::TearDown();
  }

  std::unique_ptr<THeadlessHost> host;
  std::shared_ptr<TZVTuningPossibilitySystemSettingsArea> area;
};

// What a scan of a machine with the usual Windows values recommends, on both versions.
void ExpectUsualRecommendations(SystemSettingsTest& t, THeadlessHost& host) {
  ASSERT_EQ(host.QuickList.size(), 3u);
  ASSERT_EQ(host.AdvisorList.size(), 1u);
  EXPECT_EQ(t.Int("killservicetimeout").Current, 20000);
  EXPECT_EQ(t.Int("killsapptimeout").Current, 20000);
  EXPECT_EQ(t.Int("clearpagefile").Current, 0);
  EXPECT_EQ(t.Int("menuresponsiveness").Current, 400);
  // The three waiting times want attention; the page file is already as recommended.
  EXPECT_TRUE(THeadlessHost::NeedsAttention(*t.Find("killservicetimeout")));
  EXPECT_TRUE(THeadlessHost::NeedsAttention(*t.Find("killsapptimeout")));
  EXPECT_TRUE(THeadlessHost::NeedsAttention(*t.Find("menuresponsiveness")));
  EXPECT_FALSE(THeadlessHost::NeedsAttention(*t.Find("clearpagefile")));
  EXPECT_EQ(THeadlessHost::GetPossibilityState(*t.Find("clearpagefile")), 2);
  EXPECT_EQ(THeadlessHost::GetPossibilityState(*t.Find("menuresponsiveness")), 4);
  EXPECT_TRUE(t.Find("killservicetimeout")->IsWindowsDefault());
  EXPECT_FALSE(t.Find("clearpagefile")->IsCommitHidden());
  EXPECT_FALSE(t.Find("killservicetimeout")->IsCommitHidden());
}

// The delay in force, as SystemParametersInfo tells it.
int LiveMenuDelay() {
  win::UINT delay = 0;
  return win::SystemParametersInfo(win::SPI_GETMENUSHOWDELAY, 0, &delay, 0) ? static_cast<int>(delay) : -1;
}

void AcceptAndReverseMenuDelay(SystemSettingsTest& t, THeadlessHost& host) {
  auto menu = t.Find("menuresponsiveness");
  ASSERT_TRUE(menu);
  const auto liveBefore = LiveMenuDelay();
  ASSERT_EQ(liveBefore, 400);
  const auto usesBefore = Zvregistry::UsageDataCount();

  ASSERT_TRUE(host.Commit(*menu, /*quickTab=*/true));
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kDesktop, "MenuShowDelay"), "200");
  EXPECT_EQ(LiveMenuDelay(), 200);
  EXPECT_EQ(Zvregistry::UsageDataCount(), usesBefore + 1);
  EXPECT_FALSE(menu->IsModified());
  EXPECT_FALSE(THeadlessHost::NeedsAttention(*menu));

  auto ids = UndoCenter::SessionIds();
  ASSERT_FALSE(ids.empty());
  ASSERT_EQ(UndoCenter::ReverseSession(ids.back()), 0u);
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kDesktop, "MenuShowDelay"), "400");
  EXPECT_EQ(LiveMenuDelay(), 400);
}

void RenderEveryPage(SystemSettingsTest& t, THeadlessHost& host) {
  for (auto* list : {&host.QuickList, &host.AdvisorList}) {
    const bool quick = list == &host.QuickList;
    for (auto& p : *list) {
      const std::string page = host.ShowPossibility(*p, quick);
      SCOPED_TRACE(p->GetTitle());
      EXPECT_NE(page.find("<td class=\"headerText\" width=\"100%\">" + p->GetTitle()), std::string::npos);
      EXPECT_NE(page.find("<h2>Zelvo Velocor recommendation</h2>"), std::string::npos);
      EXPECT_NE(page.find("zelvo://iconloader/Graphics/tuning/"), std::string::npos);
      EXPECT_EQ(page.substr(page.find("<body>")).find('\r'), std::string::npos);  // line breaks become blanks
      EXPECT_EQ(page.find("<div id=\"settings\"") == std::string::npos, quick);
      EXPECT_TRUE(host.PageMessage(*p, "#onLoad") == false && host.PageLoaded);
    }
  }
  (void)t;
}

class SystemSettingsXPTest : public SystemSettingsTest {
 public:
  SystemSettingsXPTest() : SystemSettingsTest({win::machine::WindowsVersion::XP, false}) {}
};

}  // namespace

TEST_F(SystemSettingsTest, DefaultVistaMachineScansRendersAppliesAndReverses) {
  ASSERT_EQ(Zvregistry::CurrentOS(), 7);
  Scan();
  ExpectUsualRecommendations(*this, *host);
  RenderEveryPage(*this, *host);
  AcceptAndReverseMenuDelay(*this, *host);
}

TEST_F(SystemSettingsXPTest, XPMachineScansRendersAppliesAndReverses) {
  ASSERT_EQ(Zvregistry::CurrentOS(), 6);
  Scan();
  ExpectUsualRecommendations(*this, *host);
  RenderEveryPage(*this, *host);

  // A timeout on the advisor's path: chosen on the page, confirmed, reversed.
  auto service = Find("killservicetimeout");
  ASSERT_TRUE(host->PageMessage(*service, "#onChange:killservicetimeout:15"));
  EXPECT_TRUE(service->IsModified());
  ASSERT_TRUE(host->Commit(*service, /*quickTab=*/false));
  EXPECT_EQ(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kControl, "WaitToKillServiceTimeout"), 15000u);
  ASSERT_EQ(UndoCenter::ReverseSession(UndoCenter::SessionIds().back()), 0u);
  // Back as it was, text type and all.
  EXPECT_EQ(win::RegGetString(win::HKEY_LOCAL_MACHINE, kControl, "WaitToKillServiceTimeout"), "20000");
  AcceptAndReverseMenuDelay(*this, *host);
}

TEST_F(SystemSettingsTest, OptimizeAllInOneSessionIsReversedAsAWhole) {
  Scan();
  Zvregistry::BackupStart(0, "");
  for (auto& p : host->QuickList)
    if (THeadlessHost::NeedsAttention(*p)) {
      p->SelectRecommended();
      EXPECT_TRUE(p->Apply());
    }
  Zvregistry::BackupEnd();
  EXPECT_EQ(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kControl, "WaitToKillAppTimeout"), 15000u);
  EXPECT_EQ(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kControl, "WaitToKillServiceTimeout"), 15000u);

  ASSERT_EQ(UndoCenter::ReverseSession(UndoCenter::SessionIds().back()), 0u);
  // A value that was not there before is gone again.
  EXPECT_FALSE(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kControl, "WaitToKillAppTimeout").has_value());
  EXPECT_EQ(win::RegGetString(win::HKEY_LOCAL_MACHINE, kControl, "WaitToKillServiceTimeout"), "20000");
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kDesktop, "MenuShowDelay"), "400");
  // A second reverse is refused.
  EXPECT_EQ(UndoCenter::ReverseSession(UndoCenter::SessionIds().back()), win::ERROR_ALREADY_EXISTS);
}

TEST_F(SystemSettingsTest, HideAndIgnoreAsTheMainWindowDoes) {
  Scan();
  auto menu = Find("menuresponsiveness");
  auto app = Find("killsapptimeout");
  // "Hide for 30 days" and "Hide permanently".
  menu->SetIgnored(true, Corekit::Now() + 30);
  app->SetIgnored(true, 0);
  EXPECT_FALSE(THeadlessHost::NeedsAttention(*menu));
  EXPECT_EQ(THeadlessHost::GetPossibilityState(*menu), 1);
  // A fresh scan builds new possibilities that find the same stores.
  ASSERT_TRUE(host->ScanAndWait());
  int ignored = 0;
  for (auto& p : host->QuickList) ignored += p->IsIgnored() ? 1 : 0;
  EXPECT_EQ(ignored, 2);
  // "Show hidden recommendations again".
  for (auto& p : host->QuickList)
    if (p->IsIgnored()) p->SetIgnored(false, 0);
  EXPECT_TRUE(THeadlessHost::NeedsAttention(*Find("menuresponsiveness")));
  EXPECT_TRUE(THeadlessHost::NeedsAttention(*Find("killsapptimeout")));
  // A possibility hidden for good is not counted at all.
  Find("clearpagefile")->SetHidden(true);
  EXPECT_EQ(THeadlessHost::GetPossibilityState(*Find("clearpagefile")), 0);
  EXPECT_EQ(host->StartsSeen, 2);
  EXPECT_EQ(host->FinishesSeen, 2);
}

TEST_F(SystemSettingsTest, ValuesReadAsTheyAreStored) {
  ASSERT_EQ(win::RegSetDword(win::HKEY_LOCAL_MACHINE, kControl, "WaitToKillServiceTimeout", 12000), 0);
  ASSERT_EQ(win::RegSetDword(win::HKEY_LOCAL_MACHINE, kControl, "WaitToKillAppTimeout", 15500), 0);
  ASSERT_EQ(win::RegSetString(win::HKEY_CURRENT_USER, kDesktop, "MenuShowDelay", "fast"), 0);
  ASSERT_EQ(win::RegSetDword(win::HKEY_LOCAL_MACHINE, kMemory, "ClearPageFileAtShutdown", 1), 0);
  Scan();

  // 12000 ms is optimal as it is, and shows as "Custom" 12 seconds.
  auto service = Find("killservicetimeout");
  EXPECT_TRUE(service->IsOptimal());
  EXPECT_FALSE(THeadlessHost::NeedsAttention(*service));
  const std::string html = static_cast<TZVTuningPossibilityBase&>(*service).GetSettingsHTML();
  EXPECT_NE(html.find("value=\"Custom\" type=\"radio\" checked"), std::string::npos);
  EXPECT_NE(html.find("name=\"killservicetimeout_\" value=\"12\""), std::string::npos);

  // 15500 ms shows as 15 seconds and is not optimal.
  auto app = Find("killsapptimeout");
  EXPECT_FALSE(app->IsOptimal());
  EXPECT_NE(static_cast<TZVTuningPossibilityBase&>(*app).GetSettingsHTML().find("name=\"killapptimeout_\" value=\"15\""),
            std::string::npos);

  // A menu delay that is no number reads as the Windows default.
  EXPECT_EQ(Int("menuresponsiveness").Current, 400);
  EXPECT_TRUE(Find("menuresponsiveness")->IsWindowsDefault());

  // The page file is turned on: the advisor shows it, and "Disable" on the page selects the
  // recommendation; anything else changes nothing.
  auto page = Find("clearpagefile");
  EXPECT_TRUE(THeadlessHost::NeedsAttention(*page));
  EXPECT_TRUE(host->PageMessage(*page, "#onChange:ClearPageFile:Maybe"));
  EXPECT_EQ(Int("clearpagefile").Pending, 1);
  EXPECT_TRUE(host->PageMessage(*page, "#onChange:ClearPageFile:Disable"));
  EXPECT_TRUE(page->IsRecommendedSelected());
  EXPECT_TRUE(host->Commit(*page, false));
  EXPECT_EQ(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kMemory, "ClearPageFileAtShutdown"), 0u);
}

TEST_F(SystemSettingsTest, CustomEntryAndApplyWithoutChange) {
  Scan();
  auto app = Find("killsapptimeout");
  EXPECT_TRUE(host->PageMessage(*app, "#onChange:killapptimeout_:7"));
  EXPECT_EQ(Int("killsapptimeout").Pending, 7000);
  // "Custom" with a text that is no number brings back the value read at scan time.
  EXPECT_TRUE(host->PageMessage(*app, "#onChange:killapptimeout:Custom"));
  EXPECT_EQ(Int("killsapptimeout").Pending, 20000);
  // The Id is not the generator name: a message named like the Id reaches nobody.
  EXPECT_FALSE(host->PageMessage(*app, "#onChange:killsapptimeout:15"));

  const auto sessionsBefore = UndoCenter::SessionIds().size();
  EXPECT_TRUE(host->Commit(*app, false));  // nothing to do
  Zvregistry::BackupStart(0, "");
  Zvregistry::BackupEnd();
  ASSERT_EQ(UndoCenter::SessionIds().size(), sessionsBefore + 2);
  EXPECT_FALSE(win::RegGetDword(win::HKEY_LOCAL_MACHINE, kControl, "WaitToKillAppTimeout").has_value());
  EXPECT_EQ(Zvregistry::UsageDataCount(), 0u);
}

TEST_F(SystemSettingsTest, ApplyWhoseWriteFailsKeepsEverything) {
  Scan();
  auto menu = Find("menuresponsiveness");
  menu->SelectRecommended();
  // The session file becomes a folder, so the old value cannot be recorded: the write is refused.
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  const auto file = UndoCenter::SessionsFolder() / "000001.session";
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(menu->Apply());
  Zvregistry::BackupEnd();

  EXPECT_EQ(Int("menuresponsiveness").Current, 400);
  EXPECT_TRUE(menu->IsModified());
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kDesktop, "MenuShowDelay"), "400");
  EXPECT_EQ(LiveMenuDelay(), 400);
  EXPECT_EQ(Zvregistry::UsageDataCount(), 0u);
}

// A standard user may not change machine-wide settings: the apply fails and changes nothing.
TEST_F(SystemSettingsTest, StandardUserCannotApplyMachineSettings) {
  if (ChildRole() == "standard-user") {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::exit(2);
    Scan();
    auto service = Find("killservicetimeout");
    service->SelectRecommended();
    // A standard user can open a session of the undo centre; the machine refuses the write itself.
    if (!Zvregistry::BackupStart(0, "")) std::exit(3);
    const bool applied = service->Apply();
    const bool denied = win::GetLastError() == win::ERROR_ACCESS_DENIED && Zvregistry::CurrentBackupSessionId() != 0;
    Zvregistry::BackupEnd();
    const bool unchanged = Int("killservicetimeout").Current == 20000 && service->IsModified();
    service.reset();
    host.reset();  // ends the scanner and its thread before the process exits
    std::exit(!applied && denied && unchanged ? 0 : 1);
  }
  // The undo centre's folder is made, open to every user, by the first session on the machine.
  ASSERT_TRUE(Zvregistry::BackupStart(0, ""));
  Zvregistry::BackupEnd();
  EXPECT_EQ(RunSelfAsChild(CurrentTestName(), "standard-user"), 0);
  EXPECT_EQ(win::RegGetString(win::HKEY_LOCAL_MACHINE, kControl, "WaitToKillServiceTimeout"), "20000");
}
