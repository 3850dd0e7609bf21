// The hardware upgrade area on whole machines: which advice each Windows, memory size, battery
// and graphics score gets, and the advice's texts.
#include <gtest/gtest.h>

#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/power/Power.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/system/System.h"
#include "Platform/wmi/Wmi.h"
#include "Velocor/engine/ZVTuningPossibilityUpgrade.h"
#include "Velocor/engine/host/HeadlessHost.h"

using namespace zelvo::test;

namespace {

class UpgradeTest : public TuningMachineTest {
 protected:
  // The area's finds, by store name, after a scan through the headless host.
  std::vector<std::string> Scan() {
    host = std::make_unique<THeadlessHost>();
    EXPECT_TRUE(host->Scanner().AddArea(std::make_shared<TZVTuningPossibilityUpgradeArea>()));
    EXPECT_TRUE(host->ScanAndWait());
    EXPECT_TRUE(host->QuickList.empty());
    std::vector<std::string> names;
    for (auto& p : host->AdvisorList) names.push_back(THeadlessHost::StoreName(*p));
    return names;
  }
  void TearDown() override {
    host.reset();
    TuningMachineTest::TearDown();
  }
  std::unique_ptr<THeadlessHost> host;
};

}  // namespace

TEST_F(UpgradeTest, AdviceByWindowsMemoryBatteryAndScore) {
  using win::machine::WindowsVersion;
  const std::vector<std::string> none, memory{"upgrade:memoryupgrade:1"}, graphics{"upgrade:graphiccardupgrade:1"},
      both{"upgrade:memoryupgrade:1", "upgrade:graphiccardupgrade:1"};
  struct Row {
    const char* name;
    WindowsVersion version;
    std::uint64_t memory;
    bool battery;
    std::optional<std::string> score;
    std::vector<std::string> expected;
  } const rows[] = {
      {"default vista pc", WindowsVersion::Vista, 1ull << 30, false, "1.0", both},
      {"xp just under", WindowsVersion::XP, 511999999, false, "1.0", memory},
      {"xp at the limit", WindowsVersion::XP, 512000000, false, "1.0", none},
      {"vista 1.9 GB", WindowsVersion::Vista, 1900000000, false, "9.0", memory},
      {"vista 2,000,000,000", WindowsVersion::Vista, 2000000000, false, "9.0", none},
      {"score 2.0", WindowsVersion::Vista, 4ull << 30, false, "2.0", none},
      {"score 1.9", WindowsVersion::Vista, 4ull << 30, false, "1.9", graphics},
      {"no assessment", WindowsVersion::Vista, 4ull << 30, false, std::nullopt, none},
      {"notebook", WindowsVersion::Vista, 4ull << 30, true, "1.0", none},
  };
  for (const auto& r : rows) {
    ASSERT_EQ(win::machine::SetWindowsVersion(r.version, r.version == WindowsVersion::XP ? 3 : 2,
                                              r.version != WindowsVersion::XP),
              0u);
    ASSERT_EQ(win::SetTotalPhysicalMemorySetting(r.memory), 0u);
    ASSERT_EQ(win::SetBatteryPresentSetting(r.battery), 0u);
    ASSERT_EQ(win::wmi::SetWinSATGraphicsScoreSetting(r.score), 0u);
    const long queries = win::wmi::QueryCountForTest();
    EXPECT_EQ(Scan(), r.expected) << r.name;
    // A notebook's graphics are never judged: WMI is not even asked.
    if (r.battery) EXPECT_EQ(win::wmi::QueryCountForTest(), queries) << r.name;
  }
}

TEST_F(UpgradeTest, TextsNameTheMachinesFigures) {
  ASSERT_EQ(Scan().size(), 2u);
  auto& memory = static_cast<TZVTuningPossibilityCustomUpgrade&>(*host->AdvisorList[0]);
  auto& graphics = static_cast<TZVTuningPossibilityCustomUpgrade&>(*host->AdvisorList[1]);
  EXPECT_EQ(memory.GetTitle(), "Addition of extra memory");
  EXPECT_EQ(memory.GetCategory(), "Performance\\Hardware");
  EXPECT_EQ(memory.GetKind(), kKindPerformanceAdvisor);
  EXPECT_EQ(memory.GetRequiredValue(), 0x80000000ull);
  EXPECT_EQ(graphics.GetRequiredValue(), 1u);
  EXPECT_EQ(memory.GetDescriptionHTML(),
            "Currently you have 1.0 GB of main memory (RAM) installed on your system.<br><br>However, the operating "
            "system installed (Windows Vista) needs at least 2.0 GB of main memory to guarantee optimal operation.");
  EXPECT_EQ(memory.GetRecommendationHTML().substr(0, 48), "Equip your system with at least 2.0 GB of main m");
  EXPECT_EQ(graphics.GetTitle(), "Improved graphics performance");
  EXPECT_NE(graphics.GetDescriptionHTML().find("very low (1.0). This"), std::string::npos);
  // Asked again: the page shows the score of now.
  ASSERT_EQ(win::wmi::SetWinSATGraphicsScoreSetting("1.7"), 0u);
  EXPECT_NE(graphics.GetDescriptionHTML().find("very low (1.7). This"), std::string::npos);
  EXPECT_EQ(memory.GetSettingsHTML(), "");
  for (auto* p : {&memory, &graphics}) {
    EXPECT_FALSE(p->IsModified());
    EXPECT_FALSE(p->IsOptimal());
    EXPECT_FALSE(p->IsWindowsDefault());
    EXPECT_TRUE(p->IsCommitHidden());
    EXPECT_FALSE(p->HandleMessage("#onChange:x:1"));
    EXPECT_TRUE(p->Apply());
  }
  int list = 0, header = 0;
  HICON icon = nullptr;
  std::string source;
  EXPECT_EQ(memory.GetListIcon(list, icon), 1);
  EXPECT_EQ(memory.GetHeaderIcon(source, header), 1);
  EXPECT_EQ(std::make_pair(list, header), std::make_pair(2050, 2051));
  EXPECT_EQ(graphics.GetListIcon(list, icon), 1);
  EXPECT_EQ(graphics.GetHeaderIcon(source, header), 1);
  EXPECT_EQ(std::make_pair(list, header), std::make_pair(2048, 2049));

  // XP names its own minimum, whether or not the advice is given.
  ASSERT_EQ(win::machine::SetWindowsVersion(win::machine::WindowsVersion::XP, 3, false), 0u);
  ASSERT_EQ(win::SetTotalPhysicalMemorySetting(512000000), 0u);
  EXPECT_EQ(memory.GetRequiredValue(), 0x20000000ull);
  EXPECT_NE(memory.GetDescriptionHTML().find("(Windows XP) needs at least 512.0 MB"), std::string::npos);
}
