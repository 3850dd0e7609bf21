// The main window with fake possibilities found by fake areas on the scanner's own thread, and
// browsers that record what the window asks of them.
#include <fstream>
#include <future>
#include <map>

#include <QApplication>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/services/Services.h"
#include "Outside/HelpRouter/HelpRouter.h"
#include "Outside/Viewkit/Viewkit.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/ui/WindowMessages.h"
#include "Units/ZVButton.h"
#include "Velocor/engine/ZVQuestionnaire.h"
#include "Velocor/engine/ZVTuningPossibilityServices.h"
#include "Velocor/ui/OverviewTabEvents.h"
#include "Velocor/ui/tests/FakeAreas.h"
#include "Velocor/ui/ufrmMain.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"
#include "tools/testsupport/TestSupport.h"

using zelvo::test::Area;
using zelvo::test::FakeArea;
using zelvo::test::FakeFind;
using zelvo::test::FakePossibility;

namespace {

class FakeBrowser : public TBrowserView {
 public:
  explicit FakeBrowser(QWidget* parent) : widget(new QWidget(parent)) {}
  QWidget* Widget() override { return widget; }
  void LoadHtml(const QString& html, const QUrl&) override { Loaded = html.toStdString(); }
  void Navigate(const QUrl& url) override { Navigated.push_back(url.toString().toStdString()); }
  void ExecScript(const QString& code) override { Scripts.push_back(code.toStdString()); }
  QWidget* widget;
  std::string Loaded;
  std::vector<std::string> Navigated, Scripts;
};

std::vector<FakeFind> TypicalFinds() {
  return {
      {kCategoryStartup, "start open"},
      {kCategoryStartup, "start ignored", kKindQuickOptimization, false, true},
      {kCategoryServices, "service optimal", kKindQuickOptimization, false, false, true},
      {kCategoryInternet, "optimal and ignored", kKindQuickOptimization, false, true, true},
      {kCategorySystemSettings, "optimal but modified", kKindQuickOptimization, false, false, true, true},
      {"Performance\\Elsewhere", "no category"},
      {kCategoryVisualEffects, "hidden", kKindQuickOptimization, true},
      {kCategoryPrograms, "program open", kKindPerformanceAdvisor},
      {kCategoryHardware, "hardware ignored", kKindPerformanceAdvisor, false, true},
      {kCategoryHardware, "other kind", 7},
  };
}

class MainWindowTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    zelvo::test::QtTestApp();
    win::ClearRecordedPostedMessages();
  }

  // A window whose scanner runs `areas` (each area's finds in order).
  std::unique_ptr<TfrmMain> MakeWindow(std::vector<std::shared_ptr<IZVTuningPossibilityAreaScan>> areas,
                                       std::string firstArg = "") {
    TfrmMainOptions options;
    options.RegisterAreas = [areas](TZVTuningPossibilityScanner& scanner) {
      for (const auto& area : areas) scanner.AddArea(area);
    };
    options.MakeBrowser = [this](TBrowserRole role, QWidget* parent) {
      auto browser = std::make_unique<FakeBrowser>(parent);
      browsers[role] = browser.get();
      return browser;
    };
    options.FirstArgument = std::move(firstArg);
    return std::make_unique<TfrmMain>(std::move(options));
  }

  // The scan's start is handed to the main thread before any area runs: wait with events.
  static bool Entered(std::future<void>& entered) {
    return QTest::qWaitFor(
        [&] { return entered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
  }

  static bool WaitForScans(TfrmMain& w, int scans) {
    return QTest::qWaitFor([&] { return w.FinishedScans() >= scans; }, 10000);
  }

  std::vector<std::pair<win::WPARAM, win::LPARAM>> Broadcasts(win::UINT message) {
    std::vector<std::pair<win::WPARAM, win::LPARAM>> out;
    for (const auto& m : win::RecordedPostedMessages())
      if (m.message == message && m.window == win::HWND_BROADCAST) out.emplace_back(m.wParam, m.lParam);
    return out;
  }

  std::map<TBrowserRole, FakeBrowser*> browsers;
};

TEST_F(MainWindowTest, CountsByStateAndCategoryAndBroadcastsThem) {
  auto w = MakeWindow({Area("a", TypicalFinds())});
  ASSERT_TRUE(WaitForScans(*w, 1));
  EXPECT_FALSE(w->LastScanAborted());
  EXPECT_TRUE(w->ListTabsEnabled());
  EXPECT_EQ(w->QuickList().size(), 7u);
  EXPECT_EQ(w->AdvisorList().size(), 2u);  // the possibility of another kind is in neither list

  const auto& c = w->Counts();
  // Open: start open, no category, program open. Optimal: service, optimal+ignored, modified.
  // Ignored: start ignored, hardware ignored. Hidden counts nowhere.
  EXPECT_EQ(c.Open, 3);
  EXPECT_EQ(c.Optimal, 3);
  EXPECT_EQ(c.Ignored, 2);
  EXPECT_EQ(c.QuickOpen, (std::array<int, 5>{1, 0, 0, 0, 0}));
  EXPECT_EQ(c.QuickIgnored, (std::array<int, 5>{1, 0, 0, 0, 0}));
  EXPECT_EQ(c.QuickOptimal, (std::array<int, 5>{0, 1, 1, 1, 0}));
  EXPECT_EQ(c.AdvisorOpen, (std::array<int, 3>{1, 0, 0}));
  EXPECT_EQ(c.AdvisorIgnored, (std::array<int, 3>{0, 0, 1}));
  EXPECT_EQ(c.AdvisorOptimal, (std::array<int, 3>{0, 0, 0}));

  ASSERT_NE(w->UpdateMessage(), 0u);
  EXPECT_EQ(w->UpdateMessage(), win::RegisterWindowMessage("VelocorUpdate"));
  using B = std::vector<std::pair<win::WPARAM, win::LPARAM>>;
  EXPECT_EQ(Broadcasts(w->UpdateMessage()), (B{{1, 3}, {2, 2}, {3, 3}, {0, 0}}));
  EXPECT_TRUE(w->IgnoredButton()->isVisibleTo(w.get()));
  EXPECT_EQ(w->IgnoredButton()->text().toStdString(), "2 recommendations hidden");

  // The quick list: everything that needs attention, grouped; the optimal-but-modified row stays.
  w->ShowQuickTab();
  EXPECT_EQ(w->ListMode(), 1);
  std::vector<std::string> rows;
  for (QTreeWidgetItemIterator it(w->PossibilityTree()); *it; ++it)
    if (!(*it)->isHidden()) rows.push_back((*it)->text(0).toStdString());
  EXPECT_EQ(rows, (std::vector<std::string>{"System start", "start open", "System settings", "optimal but modified",
                                            "no category"}));

  // The info box counts the open recommendations of the list shown, and offers "Optimize all" on
  // the quick list only.
  std::string value;
  ASSERT_TRUE(w->GetInfoBoxField("PossibilityCount", value));
  EXPECT_EQ(value, "1");
  ASSERT_TRUE(w->GetInfoBoxField("optimizeallvisible", value));
  EXPECT_EQ(value, "1");
  w->ShowOverviewTab();
  ASSERT_TRUE(w->GetInfoBoxField("possibilitycount", value));
  EXPECT_EQ(value, "0");
}

TEST_F(MainWindowTest, AnAbortedScanLeavesListsCountsAndDisabledTabs) {
  auto first = Area("first", TypicalFinds());
  auto second = Area("second", {{kCategoryStartup, "late find"}});
  auto w = MakeWindow({first, second});
  ASSERT_TRUE(WaitForScans(*w, 1));
  const auto quick = w->QuickList();
  const int open = w->Counts().Open;
  win::ClearRecordedPostedMessages();

  std::promise<void> gate;
  first->Gate = gate.get_future().share();
  first->Entered = {};
  auto entered = first->Entered.get_future();
  ASSERT_TRUE(w->Scanner().Start());
  ASSERT_TRUE(Entered(entered));
  w->Scanner().Stop(false);
  gate.set_value();
  ASSERT_TRUE(WaitForScans(*w, 2));
  EXPECT_TRUE(w->LastScanAborted());
  EXPECT_EQ(w->QuickList(), quick);
  EXPECT_EQ(w->Counts().Open, open);
  EXPECT_FALSE(w->ListTabsEnabled());
  EXPECT_TRUE(Broadcasts(w->UpdateMessage()).empty());
}

TEST_F(MainWindowTest, ClosingDuringAScanServesHandOversUntilTheScanEnds) {
  auto area = Area("slow", TypicalFinds());
  std::promise<void> gate;
  area->Gate = gate.get_future().share();
  std::atomic<bool> handedOver{false};
  // The scan still needs the main thread after the window has begun to close.
  area->AfterGate = [&] { win::MainThreadDispatcher::Synchronize([&] { handedOver = true; }); };
  auto entered = area->Entered.get_future();
  auto w = MakeWindow({area});
  ASSERT_TRUE(Entered(entered));
  bool handled = false;
  w->OnScanHandled = [&] { handled = true; };
  // Opened only once the window's destruction waits for the scan.
  win::MainThreadDispatcher::Queue([&] { gate.set_value(); });
  w.reset();
  EXPECT_TRUE(handedOver);
  EXPECT_FALSE(handled);
}

TEST_F(MainWindowTest, ButtonsFollowSelectionAndList) {
  auto w = MakeWindow({Area(
      "a", {{kCategoryStartup, "quick one"},
            {kCategoryPrograms, "advisor modified", kKindPerformanceAdvisor, false, false, false, true},
            {kCategoryHardware, "advisor unmodified", kKindPerformanceAdvisor}})});
  ASSERT_TRUE(WaitForScans(*w, 1));
  auto* accept = w->CommitButton();
  auto* hide = w->IgnoreButton();
  auto selectedTitle = [&] { return w->SelectedPossibility() ? w->SelectedPossibility()->GetTitle() : ""; };

  w->ShowQuickTab();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->SelectedPossibility() != nullptr; }));
  EXPECT_EQ(selectedTitle(), "quick one");
  EXPECT_TRUE(accept->isVisibleTo(w.get()));
  EXPECT_TRUE(accept->isEnabled());
  EXPECT_EQ(accept->Caption(), "Accept recommendation");
  EXPECT_TRUE(hide->isEnabled());

  // Advisor list: possibilities of that kind keep the commit button hidden (the base's answer).
  // The details page's messages reach the selected possibility through the window's actions.
  browsers[TBrowserRole::Details]->OnPageMessage("#onChange:name:1");
  EXPECT_EQ(static_cast<FakePossibility&>(*w->SelectedPossibility()).Messages,
            std::vector<std::string>{"#onChange:name:1"});
  EXPECT_FALSE(w->DetailsLoaded());
  browsers[TBrowserRole::Details]->OnPageMessage("#onLoad");
  EXPECT_TRUE(w->DetailsLoaded());

  w->ShowAdvisorTab();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->SelectedPossibility() != nullptr; }));
  EXPECT_EQ(selectedTitle(), "advisor modified");
  EXPECT_FALSE(accept->isVisibleTo(w.get()));
  EXPECT_TRUE(hide->isEnabled());

  // Removing rows moves the selection on; removing the last clears the page and the buttons.
  w->RemovePossibilityNode(*w->SelectedPossibility());
  EXPECT_EQ(selectedTitle(), "advisor unmodified");
  w->RemovePossibilityNode(*w->SelectedPossibility());
  EXPECT_EQ(w->SelectedPossibility(), nullptr);
  EXPECT_FALSE(accept->isVisibleTo(w.get()));
  EXPECT_FALSE(hide->isEnabled());
  EXPECT_EQ(browsers[TBrowserRole::Details]->Scripts.back(), "document.body.innerHTML = \"\";");

  w->ShowQuickTab();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->SelectedPossibility() != nullptr; }));
  w->RemovePossibilityNode(*w->SelectedPossibility());
  EXPECT_TRUE(accept->isVisibleTo(w.get()));
  EXPECT_FALSE(accept->isEnabled());
  EXPECT_FALSE(hide->isEnabled());
}

// Every row is at least as tall as its text wrapped into the list's width, long titles and
// group captions alike, before and after the list narrows: nothing is cut short with "...".
TEST_F(MainWindowTest, LongTitlesAndGroupCaptionsWrap) {
  std::string title = "A recommendation";
  for (int i = 0; i < 12; ++i) title += " whose title goes on";
  auto w = MakeWindow({Area("a", {{kCategoryPerformanceReducing, title, kKindPerformanceAdvisor}})});
  w->show();
  ASSERT_TRUE(WaitForScans(*w, 1));
  w->ShowAdvisorTab();
  QTreeWidget* tree = w->PossibilityTree();
  // The rows shown, and those among them lower than their text needs.
  const auto rows = [&](std::vector<std::string>* cut) {
    int shown = 0;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
      if ((*it)->isHidden()) continue;
      ++shown;
      const QVariant itemFont = (*it)->data(0, Qt::FontRole);
      const QFont font = itemFont.isValid() ? itemFont.value<QFont>().resolve(tree->font()) : tree->font();
      // The whole width is more than the text gets, so this is the least height it needs.
      const QRect text = QFontMetrics(font).boundingRect(QRect(0, 0, tree->viewport()->width(), 100000),
                                                         Qt::TextWordWrap, (*it)->text(0));
      if (tree->visualItemRect(*it).height() < text.height()) cut->push_back((*it)->text(0).toStdString());
    }
    return shown;
  };
  std::vector<std::string> cut;
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->SelectedPossibility() != nullptr; }));
  EXPECT_EQ(rows(&cut), 2);  // the group "Functions that negatively impact performance" and the row
  EXPECT_TRUE(cut.empty()) << cut.front();
  const int before = tree->visualItemRect(tree->topLevelItem(1)->child(0)).height();
  auto* splitter = w->findChild<QSplitter*>();
  ASSERT_NE(splitter, nullptr);
  splitter->setSizes({1, 2000});  // the list as narrow as it goes
  // The list measures its rows again once the event loop runs.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    return tree->visualItemRect(tree->topLevelItem(1)->child(0)).height() > before;
  }));
  cut.clear();
  rows(&cut);
  EXPECT_TRUE(cut.empty()) << cut.front();
}

// At the window's smallest size the buttons under the details page show their captions whole,
// with their pictures and the drop-down arrow.
TEST_F(MainWindowTest, DetailsButtonsShowTheirCaptionsWhole) {
  auto w = MakeWindow({Area("a", {{kCategoryStartup, "quick one"}})});
  ASSERT_TRUE(WaitForScans(*w, 1));
  w->ShowQuickTab();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->SelectedPossibility() != nullptr; }));
  w->resize(w->minimumSize());
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  for (Units::TZVButton* button : {w->CommitButton(), w->IgnoreButton()})
    EXPECT_GE(button->width(), button->FaceWidth()) << button->Caption();
}

TEST_F(MainWindowTest, ConfirmSelectionIsEnabledOnlyForAPendingChange) {
  // An advisor-list possibility that shows the commit button.
  class Committable : public FakePossibility {
   public:
    using FakePossibility::FakePossibility;
    bool IsCommitHidden() override { return false; }
  };
  class CommittableArea : public TZVTuningPossibilityAreaScanBase {
   public:
    CommittableArea() : TZVTuningPossibilityAreaScanBase("c") {}
    std::shared_ptr<Committable> Item = std::make_shared<Committable>(
        FakeFind{kCategoryPrograms, "committable", kKindPerformanceAdvisor});

   protected:
    bool DoScan() override {
      AddPossibility(Item);
      return true;
    }
  };
  auto area = std::make_shared<CommittableArea>();
  TfrmMainOptions options;
  options.RegisterAreas = [area](TZVTuningPossibilityScanner& s) { s.AddArea(area); };
  options.MakeBrowser = [](TBrowserRole, QWidget* parent) { return std::make_unique<FakeBrowser>(parent); };
  TfrmMain w(options);
  ASSERT_TRUE(WaitForScans(w, 1));
  w.ShowAdvisorTab();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.SelectedPossibility() != nullptr; }));
  EXPECT_TRUE(w.CommitButton()->isVisibleTo(&w));
  EXPECT_EQ(w.CommitButton()->Caption(), "Confirm selection");
  EXPECT_FALSE(w.CommitButton()->isEnabled());
  area->Item->s.Modified = true;
  w.UpdateActionButtons();
  EXPECT_TRUE(w.CommitButton()->isEnabled());
}

TEST_F(MainWindowTest, DetailsScriptRemovesSettingsOnTheQuickListUnlessKept) {
  auto w = MakeWindow({Area(
                          "a", {{kCategoryStartup, "quick"}, {kCategoryPrograms, "advisor", kKindPerformanceAdvisor}})},
                      "/OPTIMIZATION");
  ASSERT_TRUE(WaitForScans(*w, 1));
  // "/optimization" (any case) opens the quick list after the scan.
  EXPECT_EQ(w->ListMode(), 1);
  auto& scripts = browsers[TBrowserRole::Details]->Scripts;
  const std::string remove = "$(\"#settings\").remove();";
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->SelectedPossibility() != nullptr; }));
  EXPECT_NE(scripts.back().find(remove), std::string::npos);

  auto* keep = w->findChild<QShortcut*>("KeepSettings");
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->key(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F9));
  emit keep->activated();
  EXPECT_TRUE(w->KeepSettings());
  w->ShowPossibility();
  EXPECT_EQ(scripts.back().find(remove), std::string::npos);
  w->ShowAdvisorTab();
  emit keep->activated();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->SelectedPossibility() != nullptr; }));
  EXPECT_EQ(scripts.back().find(remove), std::string::npos);

  // Each list rebuild asks for the info box once the event loop runs.
  const int reloads = w->InfoBoxReloads();
  w->ShowQuickTab();
  EXPECT_EQ(w->InfoBoxReloads(), reloads);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->InfoBoxReloads() > reloads; }));
}

TEST_F(MainWindowTest, TextsBecomeJsonStringsThatNothingEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"C:\\new\\x", R"("C:\\new\\x")"},
      {"a\nb\rc\td\x01", R"("a\nb\rc\td\u0001")"},
      {"</script><!--", R"("\u003c/script>\u003c!--")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      {"\xC3\xA4", "\"\xC3\xA4\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out) << c.in;
  const std::string script = DetailsScript("a\"b\r\nc", false);
  EXPECT_NE(script.find(R"(a\"b c)"), std::string::npos) << script;
  EXPECT_EQ(script.find("remove()"), std::string::npos);
}

TEST_F(MainWindowTest, BasePageGetsSchemeInlinedScriptAndEncodedBaseAddress) {
  zelvo::test::TempDir dir;
  const auto data = dir.path() / "da (1)'x";
  std::filesystem::create_directories(data / "Pacemoor");
  std::ofstream(data / "Pacemoor" / "tw_tuning_possibility_base.htm")
      << "<html class=\"#UIScheme#\"><base href=\"#BaseHref#\"><script src=\"x.js\"></script>"
         "<script src=\"../outside.js\"></script></html>";
  std::ofstream(data / "Pacemoor" / "x.js") << "var s = '</script>';";
  std::ofstream(dir.path() / "outside.js") << "outside";
  zelvo::test::ScopedEnv folder("ZELVO_DATA", data.string());
  const std::string page = BuildDetailsBasePage();
  EXPECT_NE(page.find("class=\"uiVista\""), std::string::npos) << page;
  EXPECT_NE(page.find("<script>var s = '<\\/script>';</script>"), std::string::npos) << page;
  EXPECT_NE(page.find("<script src=\"../outside.js\"></script>"), std::string::npos) << page;
  const std::string href = "file://" + dir.path().string() + "/da%20%281%29%27x/Pacemoor/";
  EXPECT_NE(page.find("href=\"" + href + "\""), std::string::npos) << page;
  std::filesystem::remove(data / "Pacemoor" / "tw_tuning_possibility_base.htm");
  EXPECT_EQ(BuildDetailsBasePage(), "");
}

}  // namespace

namespace {

// The window's placement: preferred size within the screen at first, then as the user left it,
// brought back onto the screen when it was saved elsewhere.
// The header as the window sets it up, its actions, the details page's script queue and the
// routing of keys by the pages' published access keys, with browsers that only record.
TEST_F(MainWindowTest, HeaderActionsScriptQueueAndKeys) {
  auto w = MakeWindow({Area("a", {{kCategoryPrograms, "advisor", kKindPerformanceAdvisor}})});
  TZVHTMLTabbedNav& nav = w->TabBar();
  ASSERT_EQ(nav.NavTabs().Count(), 3);
  EXPECT_EQ(nav.GetActiveTabName(), "pnlOverview");
  EXPECT_EQ(nav.NavTabs()[1].Name(), "pnlPossibilities1");
  EXPECT_EQ(nav.NavTabs()[1].Caption(), "&Quick optimization");
  EXPECT_EQ(nav.NavTabs()[2].BoundControl()->objectName(), "pnlPossibilities");
  ASSERT_EQ(nav.NavButtons().Count(), 3);
  EXPECT_EQ(nav.NavButtons()[0].Caption(), "&Rewindo");
  EXPECT_EQ(nav.NavButtons()[1].Action()->Name, "actShowQuestionnaire");
  EXPECT_EQ(nav.NavButtons()[2].Hint(), "Help");
  EXPECT_EQ(w->Browser(TBrowserRole::TabBar).Widget()->height(), 130);
  // The header page was built from the program's resources and loaded.
  const std::string& header = browsers[TBrowserRole::TabBar]->Loaded;
  EXPECT_NE(header.find("id=\"pnlPossibilities2\""), std::string::npos);
  EXPECT_NE(header.find("TabbedNavigation.js"), std::string::npos);
  ASSERT_TRUE(WaitForScans(*w, 1));
  EXPECT_TRUE(w->ListTabsEnabled());

  // executeAction runs a listed action only while it is enabled: no quick recommendation is
  // open, so optimize all does not start.
  w->OverviewExternal().executeAction("ACTQUICKOPTOPTIMIZEALL");
  EXPECT_FALSE(w->Actions().OptimizeAllRunning());
  w->OverviewExternal().executeAction("");
  w->OverviewExternal().executeAction("actNoSuchAction");

  // Alt and a letter from the list: the tab bar's key runs there; the overview's opens the
  // overview tab and runs there; another goes on.
  nav.External().PublishAccessKeys("oqp");
  w->OverviewExternal().PublishAccessKeys("D");
  w->ShowAdvisorTab();
  EXPECT_EQ(w->ListMode(), 2);
  auto& tabScripts = browsers[TBrowserRole::TabBar]->Scripts;
  auto& overviewScripts = browsers[TBrowserRole::Overview]->Scripts;
  EXPECT_TRUE(w->ChildKey(Qt::Key_Q));
  ASSERT_FALSE(tabScripts.empty());
  EXPECT_EQ(tabScripts.back(), "if (window.zelvoAccessKey) zelvoAccessKey(\"Q\");");
  EXPECT_TRUE(w->ChildKey(Qt::Key_D));
  EXPECT_EQ(w->ListMode(), 0);
  EXPECT_EQ(nav.GetActiveTabName(), "pnlOverview");
  ASSERT_FALSE(overviewScripts.empty());
  EXPECT_EQ(overviewScripts.back(), "if (window.zelvoAccessKey) zelvoAccessKey(\"D\");");
  const std::size_t offered = overviewScripts.size();
  EXPECT_FALSE(w->ChildKey(Qt::Key_D)) << "on the overview tab the key is offered, not claimed";
  EXPECT_EQ(overviewScripts.size(), offered + 1);
  EXPECT_FALSE(w->ChildKey(Qt::Key_Z));
  // Keys from a page go to the other keyboard-facing page when it has them.
  EXPECT_TRUE(browsers[TBrowserRole::Overview]->OnAltKey(Qt::Key_P));
  EXPECT_EQ(tabScripts.back(), "if (window.zelvoAccessKey) zelvoAccessKey(\"P\");");

  // F1 anywhere shows the introduction topic.
  const std::size_t shown = HelpRouter::ShownTopics().size();
  QTest::keyClick(w->PossibilityTree(), Qt::Key_F1);
  browsers[TBrowserRole::Overview]->OnHelpKey();
  ASSERT_EQ(HelpRouter::ShownTopics().size(), shown + 2);
  EXPECT_EQ(HelpRouter::ShownTopics().back(), "html\\vl_intro.htm");
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->objectName() == "HelpRouterWindow") top->close();
}

// The rows of the list in order, with their texts.
std::vector<QTreeWidgetItem*> Rows(QTreeWidget& tree) {
  std::vector<QTreeWidgetItem*> rows;
  for (QTreeWidgetItemIterator it(&tree); *it; ++it)
    if ((*it)->flags() & Qt::ItemIsSelectable) rows.push_back(*it);
  return rows;
}

// A service uninstalled between the scan and optimize all: its change fails and is named, and the
// list lives on: painted, the failed row marked with the reason, the others clickable, also after
// a change of tabs. About 5 to 15 s: optimize all keeps its wait window up for 3.5 s at least, and
// the services area reads the machine's services.
TEST_F(MainWindowTest, AServiceGoneBeforeOptimizeAllIsMarkedAndTheListLivesOn) {
  // No printers: three services of the default machine are to be disabled.
  ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue(kQuestionnaireStore, "Printers", 3, true, false, false));
  auto area = std::make_shared<TZVTuningPossibilityServicesArea>();
  std::string items;
  for (const char* name : {"Spooler", "Fax", "ehRecvr"})
    items += std::string("<item name=\"") + name + "\"><default_starttype>automatic</default_starttype>"
             "<optimized_starttype>disabled</optimized_starttype><condition_type>printers</condition_type>"
             "<condition_value>false</condition_value><DisplayName>" + name + " shown</DisplayName>"
             "<Description>Text</Description></item>";
  std::string reason;
  const std::string list = "<zelvo_tuningwizard_service><services><operation_system name=\"WinVista\">" + items +
                           "</operation_system></services></zelvo_tuningwizard_service>";
  ASSERT_TRUE(area->WizardServices.LoadFromText(list, Zvregistry::CurrentOS(), reason)) << reason;
  auto w = MakeWindow({area});
  ASSERT_TRUE(WaitForScans(*w, 1));
  w->show();  // the rows take the mouse only in a window on the screen
  w->ShowQuickTab();
  QTreeWidget& tree = *w->PossibilityTree();
  auto rowOf = [&](const std::string& title) -> QTreeWidgetItem* {
    for (QTreeWidgetItem* row : Rows(tree))
      if (row->text(0).startsWith(QString::fromStdString(title))) return row;
    return nullptr;
  };
  for (const char* title : {"Spooler shown", "Fax shown", "ehRecvr shown"}) ASSERT_NE(rowOf(title), nullptr) << title;

  win::SC_HANDLE manager = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  win::SC_HANDLE fax = win::OpenService(manager, "Fax", win::DELETE);
  ASSERT_TRUE(fax);
  ASSERT_TRUE(win::DeleteService(fax));
  win::CloseServiceHandle(fax);
  win::CloseServiceHandle(manager);

  zelvo::test::ScriptedMessageBoxes boxes;
  w->Actions().actQuickOptOptimizeAllExecute();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Actions().OptimizeAllRunning(); }, 60000));
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_NE(boxes.Boxes()[0].text.find("\"Fax shown\""), std::string::npos) << boxes.Boxes()[0].text;

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "after optimize all" : "after a change of tabs");
    EXPECT_TRUE(tree.updatesEnabled());
    QTreeWidgetItem* failed = rowOf("Fax shown");
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->text(0).contains(kCannotBeChecked)) << failed->text(0).toStdString();
    // What was applied before it is gone, what came after it was left alone; every row answers a
    // click of the mouse.
    EXPECT_EQ(rowOf("ehRecvr shown"), nullptr);
    EXPECT_NE(rowOf("Spooler shown"), nullptr);
    for (QTreeWidgetItem* row : Rows(tree)) {
      const QRect at = tree.visualItemRect(row);
      QTest::mouseClick(tree.viewport(), Qt::LeftButton, Qt::NoModifier, at.center());
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            return w->SelectedPossibility() &&
                   row->text(0).section('\n', 0, 0).toStdString() == w->SelectedPossibility()->GetTitle();
          },
          10000))
          << row->text(0).toStdString();
    }
    w->ShowAdvisorTab();
    w->ShowQuickTab();
  }
}

TEST_F(MainWindowTest, PlacementIsKeptPerUserAndStaysOnTheScreen) {
  QWidget form;
  form.setMinimumSize(300, 200);
  const QRect area = form.screen()->availableGeometry();
  Viewkit::LoadFormPlacement(form, "Pacemoor", 100000, 150);
  EXPECT_EQ(form.width(), area.width());
  EXPECT_EQ(form.height(), 200);  // never under the minimum

  form.setGeometry(area.left() + 10, area.top() + 20, 400, 300);
  ASSERT_TRUE(Viewkit::SaveFormPlacement(form, "Pacemoor"));
  QWidget again;
  Viewkit::LoadFormPlacement(again, "Pacemoor", 1060, 850);
  EXPECT_EQ(again.geometry(), QRect(area.left() + 10, area.top() + 20, 400, 300));

  form.setGeometry(area.right() + 5000, area.top() - 5000, 400, 300);
  ASSERT_TRUE(Viewkit::SaveFormPlacement(form, "Pacemoor"));
  Viewkit::LoadFormPlacement(again, "Pacemoor", 1060, 850);
  EXPECT_TRUE(area.contains(again.geometry())) << again.geometry().x() << "," << again.geometry().y();
  win::DWORD width = 0;
  EXPECT_TRUE(Zvregistry::GetProductRegDWORDValue("Placement\\Pacemoor", "Width", width));
  EXPECT_EQ(width, 400u);
}

}  // namespace
