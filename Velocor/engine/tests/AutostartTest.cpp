// The autostart area on whole machines: what the default machine's start-up programs give, the
// pages with the knowledge's texts, turning entries off in a backup session and back, and the
// weekly task's marker.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Velocor/engine/ZVTuningPossibilityAutostart.h"
#include "Velocor/engine/host/HeadlessHost.h"

using namespace zelvo::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AutostartTest : public TuningMachineTest {
 public:
  explicit AutostartTest(MachineOptions options = {}) : TuningMachineTest(options) {}

 protected:
  void SetUp() override {
    TuningMachineTest::SetUp();
    win::machine::SetProgramIs32Bit(true);  // the optimizer is a 32-bit program
  }
  std::vector<std::string> Scan() {
    host = std::make_unique<THeadlessHost>();
    EXPECT_TRUE(host->Scanner().AddArea(std::make_shared<TZVTuningPossibilityAutostartArea>()));
    EXPECT_TRUE(host->ScanAndWait());
    EXPECT_TRUE(host->AdvisorList.empty());
    std::vector<std::string> names;
    for (auto& p : host->QuickList) names.push_back(THeadlessHost::StoreName(*p));
    return names;
  }
  TZVTuningPossibilityCustomAutostart& Get(const std::string& storeName) {
    auto p = host->Find(storeName);
    EXPECT_TRUE(p) << storeName;
    return dynamic_cast<TZVTuningPossibilityCustomAutostart&>(*p);
  }
  static fs::path Host(const std::string& winPath) { return *win::HostPathFromWinPath(winPath); }
  // Every file of the task store and of the folders the Startup folders and their "disabled"
  // folders lie in, byte for byte.
  static std::string StoreSnapshot() {
    std::string out;
    for (const std::string& folder : {std::string("C:\\Windows\\System32\\Tasks"),
                                      TZVStartUpManager::CommonStartupFolder() + "\\..",
                                      TZVStartUpManager::UserStartupFolder() + "\\.."}) {
      std::vector<fs::path> files;
      for (const auto& e : fs::recursive_directory_iterator(Host(folder)))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        out += f.string() + "\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
      }
    }
    return out;
  }
  void TearDown() override {
    host.reset();
    win::machine::SetProgramIs32Bit(false);
    TuningMachineTest::TearDown();
  }
  std::unique_ptr<THeadlessHost> host;
};

class AutostartXpTest : public AutostartTest {
 public:
  AutostartXpTest() : AutostartTest({win::machine::WindowsVersion::XP, false}) {}
};

const std::vector<std::string> kDefaultFinds = {
    "autostart:autostartupdater_Lumen Paint Update:1", "autostart:autostartpreload_Tessera QuickStart:1",
    "autostart:autostartremove_Kiwi Sketch Tray:1", "autostart:autostartpreload_Quillpad Notes Fast Start.lnk:1",
    "autostart:autostartremove_Coupon Pop.lnk:1", "autostart:autostarttaskremove_Consolidator:1",
    "autostart:autostarttaskremove_OptinNotification:1"};

}  // namespace

TEST_F(AutostartTest, DefaultMachineGivesEachKindWithItsPage) {
  ASSERT_EQ(Scan(), kDefaultFinds);
  auto& preload = Get(kDefaultFinds[1]);
  EXPECT_EQ(preload.GetTitle(), "Tessera QuickStart");
  EXPECT_EQ(preload.GetSubTitle(), "Tessera Imaging");
  EXPECT_EQ(preload.GetCategory(), "Performance\\Startup");
  EXPECT_EQ(preload.GetKind(), kKindQuickOptimization);
  EXPECT_EQ(preload.GetDescriptionHTML(),
            "This utility loads part of the software for Tessera Image Viewer into memory during system startup, so "
            "that it can be started faster when needed.");
  EXPECT_TRUE(Has(preload.GetRecommendationHTML(), "no plans to use Tessera Image Viewer during"));
  const std::string settings = preload.GetSettingsHTML();
  EXPECT_TRUE(Has(settings, "Automatic startup of this utility ")) << settings;
  EXPECT_TRUE(Has(settings, "Every time the system starts up"));
  EXPECT_TRUE(Has(settings, "Never"));
  EXPECT_TRUE(preload.IsWindowsDefault());
  EXPECT_FALSE(preload.IsRecommendedSelected());
  EXPECT_FALSE(preload.IsModified());
  EXPECT_TRUE(preload.HandleMessage("#onChange:autostartpreload:F"));
  EXPECT_TRUE(preload.IsRecommendedSelected());
  EXPECT_TRUE(preload.IsModified());

  // Texts from the knowledge and the machine are escaped wherever they enter the page.
  auto& kiwi = Get(kDefaultFinds[2]);
  const std::string page = host->ShowPossibility(kiwi, true);
  EXPECT_TRUE(Has(page, "Kiwi &amp; Sons Software")) << page;
  EXPECT_FALSE(Has(page, "Kiwi & Sons"));
  EXPECT_TRUE(Has(page, "shows a &lt;Kiwi&gt; icon"));
  EXPECT_TRUE(Has(kiwi.GetDescriptionHTML(), "the maker&#39;s web site.<br>Kiwi Sketch starts the helper again when you "
                                             "choose &quot;Show templates&quot;"));
  EXPECT_TRUE(Has(page, "Non-recommended startup program"));
  EXPECT_TRUE(Has(kiwi.GetRecommendationHTML(), "The tray helper is not needed"));

  auto& updater = dynamic_cast<TZVTuningPossibilityAutostartUpdater&>(Get(kDefaultFinds[0]));
  EXPECT_FALSE(updater.TaskExists);
  EXPECT_TRUE(updater.RecommendedTask);
  EXPECT_TRUE(updater.IsWindowsDefault());
  EXPECT_EQ(updater.GetDescriptionHTML(),
            "This utility checks for updates for Lumen Paint every time your system starts up.");
  const std::string radio = updater.GetSettingsHTML();
  EXPECT_TRUE(Has(radio, "Automatic search for updates for Lumen Paint Update")) << radio;
  EXPECT_TRUE(Has(radio, "Once a week"));
  int list = 0, header = 0;
  HICON icon = nullptr;
  std::string source;
  EXPECT_EQ(updater.GetListIcon(list, icon), 1);
  EXPECT_EQ(updater.GetHeaderIcon(source, header), 1);
  EXPECT_EQ(std::make_pair(list, header), std::make_pair(2091, 2092));
}

TEST_F(AutostartXpTest, UpdaterIsNotOfferedOnXp) {
  // Nor are Vista's tasks there: XP has no Task Scheduler 2.0.
  std::vector<std::string> expected(kDefaultFinds.begin() + 1, kDefaultFinds.begin() + 5);
  EXPECT_EQ(Scan(), expected);
}

TEST_F(AutostartTest, TurningOffIsRecordedAndReversed) {
  ASSERT_EQ(Scan(), kDefaultFinds);
  const std::string startup = TZVStartUpManager::CommonStartupFolder();
  const fs::path shortcut = Host(startup + "\\Quillpad Notes Fast Start.lnk");
  ASSERT_TRUE(fs::exists(shortcut));
  const std::string before = StoreSnapshot();
  std::vector<PossibilityPtr> chosen;
  for (std::size_t i = 1; i < kDefaultFinds.size(); ++i) chosen.push_back(host->Find(kDefaultFinds[i]));
  for (auto& p : chosen) p->SelectRecommended();
  std::vector<bool> applied;
  const int session = host->CommitAll(chosen, true, applied);
  ASSERT_NE(session, 0);
  EXPECT_EQ(applied, std::vector<bool>(chosen.size(), true));
  EXPECT_FALSE(win::RegGetString(win::HKEY_CURRENT_USER, kRun, "Kiwi Sketch Tray"));
  EXPECT_FALSE(win::RegGetString(win::HKEY_LOCAL_MACHINE, kRun, "Tessera QuickStart", win::KEY_WOW64_64KEY));
  EXPECT_FALSE(fs::exists(shortcut));
  for (auto& p : chosen) EXPECT_FALSE(p->IsModified());

  // A new scan sees them off: each is now optimal.
  Scan();
  for (std::size_t i = 1; i < kDefaultFinds.size(); ++i) EXPECT_TRUE(host->Find(kDefaultFinds[i])->IsOptimal()) << i;

  ASSERT_EQ(UndoCenter::ReverseSession(session), 0u);
  EXPECT_EQ(win::RegGetString(win::HKEY_CURRENT_USER, kRun, "Kiwi Sketch Tray"),
            "C:\\Program Files (x86)\\Kiwi Sketch\\kstray.exe -min");
  EXPECT_EQ(win::RegGetString(win::HKEY_LOCAL_MACHINE, kRun, "Tessera QuickStart", win::KEY_WOW64_64KEY),
            "\"C:\\Program Files\\Tessera Viewer\\TesseraQuick.exe\" /preload");
  EXPECT_TRUE(fs::exists(shortcut));
  EXPECT_EQ(StoreSnapshot(), before);
}

TEST_F(AutostartTest, AFailedChangeIsReportedAndKeepsTheSelection) {
  ASSERT_EQ(Scan(), kDefaultFinds);
  auto& quill = Get(kDefaultFinds[3]);
  const std::string startup = TZVStartUpManager::CommonStartupFolder();
  // The shortcut went away behind the scan's back: nothing can be moved aside.
  fs::remove(Host(startup + "\\Quillpad Notes Fast Start.lnk"));
  quill.SelectRecommended();
  std::vector<bool> applied;
  ASSERT_NE(host->CommitAll({host->Find(kDefaultFinds[3])}, true, applied), 0);
  EXPECT_EQ(applied, std::vector<bool>{false});
  EXPECT_TRUE(quill.IsModified());
  EXPECT_TRUE(LogMentions("Quillpad Notes Fast Start.lnk could not be turned off"));
}

TEST(AutostartMarkerTest, FirstHalfOfTheIdsBytes) {
  struct Row {
    std::u16string id;
    const char* marker;  // as Python's zlib.crc32 gives it over the same bytes
  } const rows[] = {
      {u"abc", "zvident:15E87871"},
      {u"abd", "zvident:15E87871"},  // the same first three bytes
      {u"1:LUMEN PAINT UPDATE", "zvident:14972475"},
      {u"\u00e9\u20ac\U0001D11Ex", "zvident:87B426A0"},
      {u"", "zvident:00000000"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(TZVTuningPossibilityAutostartUpdater::GetTaskMarker(r.id), r.marker) << win::Utf16ToUtf8(r.id);
}
