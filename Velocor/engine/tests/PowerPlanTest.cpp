// The power plan tip on whole machines, driven through the headless host as the shell drives it.
#include <gtest/gtest.h>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/power/Power.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/ui/MessageBox.h"
#include "Velocor/engine/ZVTuningPossibilityPerformance.h"
#include "Velocor/engine/host/HeadlessHost.h"

using namespace zelvo::test;

namespace {

constexpr const char* kBalancedKey =
    "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes\\381b4222-f694-41f0-9685-ff5bb260df2e";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

win::GUID Active() {
  win::GUID* guid = nullptr;
  if (win::PowerGetActiveScheme(nullptr, &guid) != win::ERROR_SUCCESS) return {};
  const win::GUID out = *guid;
  win::LocalFree(guid);
  return out;
}

win::DWORD FailingSet(win::HKEY, const win::GUID*) { return win::ERROR_ACCESS_DENIED; }
win::DWORD FailingRead(win::HKEY, const win::GUID*, const win::GUID*, const win::GUID*, win::BYTE*, win::DWORD*) {
  return win::ERROR_FILE_NOT_FOUND;
}

class PowerPlanTest : public TuningMachineTest {
 public:
  explicit PowerPlanTest(MachineOptions options = {}) : TuningMachineTest(options) {}
  // A fresh host and area, as each start of the shell makes them; the tip or null.
  PossibilityPtr Scan() {
    host = std::make_unique<THeadlessHost>();
    EXPECT_TRUE(host->Scanner().AddArea(std::make_shared<TZVTuningPossibilityPerformanceArea>()));
    EXPECT_TRUE(host->ScanAndWait());
    EXPECT_TRUE(host->QuickList.empty());
    EXPECT_LE(host->AdvisorList.size(), 1u);
    return host->AdvisorList.empty() ? nullptr : host->AdvisorList[0];
  }
  TZVTuningPossibilityPowerPlan& Plan(const PossibilityPtr& p) { return static_cast<TZVTuningPossibilityPowerPlan&>(*p); }
  void TearDown() override {
    host.reset();
    win::modules::ClearExportOverrides();
    TuningMachineTest::TearDown();
  }
  std::unique_ptr<THeadlessHost> host;
};

class PowerPlanXpTest : public PowerPlanTest {
 public:
  PowerPlanXpTest() : PowerPlanTest({win::machine::WindowsVersion::XP}) {}
};

TEST_F(PowerPlanTest, BalancedIsOfferedWithBothLinks) {
  auto p = Scan();
  ASSERT_TRUE(p);
  auto& plan = Plan(p);
  EXPECT_EQ(plan.GetRegistryValueName(), "performance:powerplan:1");
  EXPECT_EQ(p->GetTitle(), "Power plan");
  EXPECT_EQ(p->GetCategory(), "Performance\\Performance-reducing functionality");
  EXPECT_TRUE(p->IsCommitHidden());
  EXPECT_FALSE(p->IsModified());
  EXPECT_FALSE(p->IsOptimal());
  EXPECT_FALSE(p->Apply());
  EXPECT_EQ(plan.GetActiveSchemeName(), "Balanced");
  const std::string settings = plan.GetSettingsHTML();
  EXPECT_EQ(settings,
            "<div class=\"setting\">\r\n<h3>Decide which power plan to use</h3>\r\n<div class=\"input choose-one\">\r\n"
            "<table class=\"link\"><tr><th><a class=\"action\" href=\"javascript:void()\" name=\"keep\">Keep current "
            "power plan \"Balanced\"</a></th></tr></table><div class=\"explanation\">\r\nKeep current power plan and "
            "hide this tip.</div>"
            "<table class=\"link\"><tr><th><a class=\"action\" href=\"javascript:void()\" name=\"highperformance\">Use "
            "\"High performance\" power plan</a></th></tr></table><div class=\"explanation\">\r\nEnsures optimal "
            "computer performance. On laptop computers, however, it can cause the battery to run down faster.</div>"
            "</div></div>");
  EXPECT_TRUE(Has(host->ShowPossibility(*p, false), "name=\"highperformance\""));
}

TEST_F(PowerPlanTest, KeepHidesAndRemindLaterIgnoresTheTip) {
  auto p = Scan();
  ASSERT_TRUE(p);
  EXPECT_FALSE(host->PageMessage(*p, "#onClick:unknownlink"));
  EXPECT_FALSE(host->PageMessage(*p, "keep"));  // one field: no action
  EXPECT_FALSE(p->IsHidden());
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:remindlater"));
  EXPECT_TRUE(p->IsIgnored());
  EXPECT_FALSE(p->IsHidden());
  EXPECT_FALSE(Scan() && THeadlessHost::NeedsAttention(*host->AdvisorList[0]));

  p->SetIgnored(false, 0);
  p = Scan();
  ASSERT_TRUE(p);
  EXPECT_TRUE(host->PageMessage(*p, "#onClick:keep"));
  EXPECT_TRUE(p->IsHidden());
  EXPECT_EQ(Active(), win::kSchemeBalanced);  // keeping changes nothing
  p = Scan();
  ASSERT_TRUE(p);
  EXPECT_FALSE(THeadlessHost::NeedsAttention(*p));
}

// The switch from the page, in a session of its own that the undo centre reverses.
TEST_F(PowerPlanTest, SwitchingRunsInItsOwnSessionAndIsReversed) {
  auto p = Scan();
  ASSERT_TRUE(p);
  const auto before = UndoCenter::SessionIds();
  // The first field need not be an event the generators know.
  EXPECT_TRUE(host->PageMessage(*p, "whatever:highperformance"));
  EXPECT_TRUE(Plan(p).Switched);
  EXPECT_TRUE(p->IsOptimal());
  EXPECT_EQ(Active(), win::kSchemeHighPerformance);
  EXPECT_FALSE(Zvregistry::Backup_Running());

  const auto after = UndoCenter::SessionIds();
  ASSERT_EQ(after.size(), before.size() + 1);
  UndoCenter::Session session;
  ASSERT_EQ(UndoCenter::ReadSession(after.back(), session), win::ERROR_SUCCESS);
  EXPECT_TRUE(session.ended);
  ASSERT_FALSE(session.records.empty());
  EXPECT_EQ(session.records[0].kind, "power");
  EXPECT_EQ(session.records[0].fields[0], "{381B4222-F694-41F0-9685-FF5BB260DF2E}");

  EXPECT_FALSE(Scan());  // High performance is active: nothing to offer

  ASSERT_EQ(UndoCenter::ReverseSession(after.back()), win::ERROR_SUCCESS);
  EXPECT_EQ(Active(), win::kSchemeBalanced);
  EXPECT_TRUE(Scan());
}

TEST_F(PowerPlanTest, AFailedSwitchLeavesThePlanOpenAndIsReported) {
  auto p = Scan();
  ASSERT_TRUE(p);
  win::modules::SetExportOverride("powrprof.dll", "PowerSetActiveScheme", win::modules::ToProc(&FailingSet));
  p = Scan();  // bound afresh, with the failing entry
  ASSERT_TRUE(p);
  std::vector<std::string> boxes;
  auto previous = win::SetMessageBoxHandler([&](win::HWND, const std::string& text, const std::string& caption,
                                                win::UINT type) {
    boxes.push_back(caption + "|" + text);
    EXPECT_EQ(type & win::MB_ICONMASK, win::MB_ICONWARNING);
    return win::IDOK;
  });
  host->PageMessage(*p, "#onClick:highperformance");
  win::SetMessageBoxHandler(previous);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(Has(boxes[0], "Power plan|The \"High performance\" power plan could not be switched on."));
  EXPECT_FALSE(Plan(p).Switched);
  EXPECT_FALSE(p->IsOptimal());
  EXPECT_TRUE(THeadlessHost::NeedsAttention(*p));
  EXPECT_EQ(Active(), win::kSchemeBalanced);
  EXPECT_TRUE(LogMentions("power plan: High performance was not made active"));
  EXPECT_FALSE(Zvregistry::Backup_Running());
}

TEST_F(PowerPlanTest, ANameIsEscapedAndAnUnreadableOneDropsTheKeepLink) {
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, kBalancedKey, "FriendlyName", "<b>Mine & \"yours\"\r\nnew"), 0);
  auto p = Scan();
  ASSERT_TRUE(p);
  const std::string settings = Plan(p).GetSettingsHTML();
  EXPECT_TRUE(Has(settings, "Keep current power plan \"&lt;b&gt;Mine &amp; &quot;yours&quot;<br>new\""));
  EXPECT_FALSE(Has(settings, "<b>"));

  win::modules::SetExportOverride("powrprof.dll", "PowerReadFriendlyName", win::modules::ToProc(&FailingRead));
  p = Scan();
  ASSERT_TRUE(p);
  EXPECT_EQ(Plan(p).GetActiveSchemeName(), "");
  EXPECT_FALSE(Has(Plan(p).GetSettingsHTML(), "name=\"keep\""));
  EXPECT_TRUE(Has(Plan(p).GetSettingsHTML(), "name=\"highperformance\""));
}

TEST_F(PowerPlanTest, NothingIsOfferedWithoutAReadableSchemeOrWithHighPerformanceInAnyCase) {
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, win::kPowerSchemesKey, "ActivePowerScheme",
                              "8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C"), 0);
  EXPECT_FALSE(Scan());
  ASSERT_EQ(win::RegSetString(win::HKEY_LOCAL_MACHINE, win::kPowerSchemesKey, "ActivePowerScheme", "gone"), 0);
  EXPECT_FALSE(Scan());
}

TEST_F(PowerPlanXpTest, XpHasNoPowerPlanTip) { EXPECT_FALSE(Scan()); }

}  // namespace
