// The main window's pages in the real web engine: what the window writes into the details page
// is what the page's DOM holds, whatever the texts contain; and "Optimize all" sent by a page as
// the info box sends it, with a change that raises: the exception goes to the policy on the main
// thread (the process lives on), the session is closed, the change is named to the user, and the
// wait window paints while the run goes on.
#include <QTest>
#include <QTreeWidget>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "Components/winlayer/NTException.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Velocor/engine/ZVTuningPossibilityUnusedPrograms.h"
#include "Velocor/ui/WebEngineSetup.h"
#include "Velocor/ui/tests/PageScript.h"
#include "Velocor/ui/tests/WaitWindowOnScreen.h"
#include "Velocor/ui/ufrmMain.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"
#include "tools/testsupport/TestSupport.h"

namespace {

class Possibility : public TZVTuningPossibilityBase {
 public:
  Possibility(std::shared_ptr<IZVTuningPossibilityAreaScan> area, std::string title)
      : TZVTuningPossibilityBase(std::move(area), "t", "", kCategoryStartup, kKindQuickOptimization),
        title_(std::move(title)) {}
  std::string GetTitle() override { return title_; }
  std::uint8_t GetHeaderIcon(std::string&, int&) override { return 0; }
  std::string GetHTML() override {
    return "<h1 id=\"title\">" + title_ + "</h1><p id=\"path\">C:\\new\\x</p><div id=\"settings\">widgets</div>";
  }
  bool HandleMessage(const std::string&) override { return false; }
  bool IsWindowsDefault() override { return false; }
  void SelectWindowsDefault() override {}
  bool IsRecommendedSelected() override { return false; }
  void SelectRecommended() override {}
  bool IsModified() override { return false; }
  bool Apply() override { return OnApply ? OnApply() : true; }
  std::string GetRecommendationHTML() override { return {}; }
  std::string GetDescriptionHTML() override { return {}; }
  std::string GetSettingsHTML() override { return {}; }
  std::function<bool()> OnApply;

 private:
  std::string title_;
};

// Finds one possibility of the title; its Apply is `apply` when given.
class Area : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit Area(std::string title = "a\"b\r\nc", std::function<bool()> apply = {})
      : TZVTuningPossibilityAreaScanBase("engine"), title_(std::move(title)), apply_(std::move(apply)) {}

 protected:
  bool DoScan() override {
    auto p = std::make_shared<Possibility>(Self(), title_);
    p->OnApply = apply_;
    AddPossibility(p);
    return true;
  }

 private:
  std::string title_;
  std::function<bool()> apply_;
};

class DetailsPageEngineTest : public zelvo::test::MachineTest {};

// Starts a browser process and waits out optimize all's minimum of 3.5 s of real time: 6 to 15 s
// in all, as busy as the machine is.
TEST_F(DetailsPageEngineTest, OptimizeAllRaisingUnderAPageMessageReachesThePolicyAndTheWindowLivesOn) {
  PrepareWebEngineProcess();
  zelvo::test::QtTestApp();
  std::vector<std::string> log;
  struct RestoreSink {
    Corekit::LogSink previous;
    ~RestoreSink() { Corekit::SetLogSink(std::move(previous)); }
  } restore{Corekit::SetLogSink([&log](const std::string& line) { log.push_back(line); })};
  zelvo::test::ScriptedMessageBoxes boxes;
  {
    TfrmMainOptions options;
    // A change that fails as a service's does when the service is gone.
    options.RegisterAreas = [](TZVTuningPossibilityScanner& s) {
      s.AddArea(std::make_shared<Area>("WebClient", []() -> bool {
        throw winlayer::ENTException("1060: The specified service does not exist as an installed service.\r\n", 1060);
      }));
    };
    options.FirstArgument = "/optimization";
    TfrmMain w(options);
    w.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.FinishedScans() >= 1; }, 30000));
    ASSERT_TRUE(w.Actions().actQuickOptOptimizeAllEnabled());

    // A page of the info box's browser, which then asks for optimize all as the info box does.
    TBrowserView& infoBox = w.Browser(TBrowserRole::InfoBox);
    bool loaded = false;
    infoBox.OnLoadFinished = [&](bool) { loaded = true; };
    infoBox.LoadHtml("<html><body>info</body></html>", QUrl("about:blank"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded; }, 30000));
    TWaitWindowWatch watch;
    infoBox.ExecScript("alert('#optimizeall');");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.Actions().OptimizeAllRunning(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Actions().OptimizeAllRunning(); }, 30000));

    // Named once, its reason on one line; the session closed; the exception went to the policy.
    // (The tests' program folder has no data folder: the header's pictures are named as missing.)
    std::vector<std::string> named;
    for (const auto& box : boxes.Boxes())
      if (box.text.find("Pacemoor") == std::string::npos && box.text.find("ico_alpha_") == std::string::npos)
        named.push_back(box.text);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0],
              "The recommendation \"WebClient\" (1060: The specified service does not exist as an installed service.) "
              "could not be applied. It stays in the list.");
    const auto ids = UndoCenter::SessionIds();
    ASSERT_EQ(ids.size(), 1u);
    UndoCenter::Session session;
    ASSERT_EQ(UndoCenter::ReadSession(ids[0], session), 0);
    EXPECT_TRUE(session.ended);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return line.find("exception swallowed") != std::string::npos && line.find("1060") != std::string::npos;
    }));
    EXPECT_EQ(WaitForm(), nullptr);
    EXPECT_GT(watch.WithBar, 0) << watch.Samples << " samples";

    // The window goes on: its row stays listed and optimize all can run again.
    EXPECT_EQ(w.Counts().QuickOpen[0], 1);
    EXPECT_TRUE(w.Actions().actQuickOptOptimizeAllEnabled());
    bool listed = false;
    for (QTreeWidgetItemIterator it(w.PossibilityTree()); *it; ++it) listed |= (*it)->text(0) == "WebClient";
    EXPECT_TRUE(listed);
  }
}


TEST_F(DetailsPageEngineTest, TextsAndPathsArriveIntactAndTheQuickListDropsSettings) {
  PrepareWebEngineProcess();
  zelvo::test::QtTestApp();
  TfrmMainOptions options;
  options.RegisterAreas = [](TZVTuningPossibilityScanner& s) { s.AddArea(std::make_shared<Area>()); };
  options.FirstArgument = "/optimization";
  TfrmMain w(options);
  w.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.DetailsLoaded(); }, 30000));
  auto* view = qobject_cast<QWebEngineView*>(w.Browser(TBrowserRole::Details).Widget());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Evaluate(*view, "document.getElementById('title').textContent").toString().toStdString(), "a\"b c");
  EXPECT_EQ(Evaluate(*view, "document.getElementById('path').textContent").toString().toStdString(), "C:\\new\\x");
  EXPECT_TRUE(Evaluate(*view, "document.getElementById('settings') === null").toBool());
  // jQuery came inlined with the base page; the scheme is the page's class.
  EXPECT_EQ(Evaluate(*view, "typeof jQuery").toString().toStdString(), "function");
  EXPECT_EQ(Evaluate(*view, "document.documentElement.className").toString().toStdString(), "uiVista");
}

// An unused program's page in the browser: its answer buttons show the blocks of the answer given
// and no others, and a name holding markup arrives as text. Starts a browser process: 5 to 30 s,
// as busy as the machine is.
TEST_F(DetailsPageEngineTest, AnUnusedProgramsAnswerShowsItsOwnBlocksAndItsNameStaysText) {
  PrepareWebEngineProcess();
  zelvo::test::QtTestApp();
  class UnusedArea : public TZVTuningPossibilityAreaScanBase {
   public:
    UnusedArea() : TZVTuningPossibilityAreaScanBase("unusedprograms") {}

   protected:
    bool DoScan() override {
      auto app = std::make_unique<zvapps::TInstalledApp>();
      app->Name = "<b id=\"bold\">Lumen</b> & Co";
      app->Publisher = "<i>Lumen</i>";
      app->HelpLink = "http://lumen.example/";
      AddPossibility(std::make_shared<TZVTuningPossibilityUnusedProgram>(Self(), Corekit::Now() - 100, 1,
                                                                           std::move(app), "M32:Lumen"));
      return true;
    }
  };
  TfrmMainOptions options;
  options.RegisterAreas = [](TZVTuningPossibilityScanner& s) { s.AddArea(std::make_shared<UnusedArea>()); };
  options.FirstArgument = "/performance";
  TfrmMain w(options);
  w.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.DetailsLoaded(); }, 30000));
  auto* view = qobject_cast<QWebEngineView*>(w.Browser(TBrowserRole::Details).Widget());
  ASSERT_NE(view, nullptr);
  auto shown = [&](const char* id) {
    return Evaluate(*view, QString("(function(){var e=document.getElementById('%1');"
                                   "return e!==null && getComputedStyle(e).display!=='none';})()")
                               .arg(id))
        .toBool();
  };
  const char* blocks[] = {"recommendation", "settings", "Recommendation_KnowProgram0", "Recommendation_KnowProgram1",
                          "Option_KnowProgram0", "Option_KnowProgram1"};
  for (const char* id : blocks) EXPECT_FALSE(shown(id)) << id << " before an answer";

  Evaluate(*view, "document.getElementById('KnowProgram1').click()");
  for (const char* id : blocks) {
    const bool expected = std::string(id).find("KnowProgram0") == std::string::npos;
    EXPECT_EQ(shown(id), expected) << id << " after \"Yes, I recognize this program\"";
  }
  EXPECT_TRUE(Evaluate(*view, "document.getElementById('bold') === null").toBool());
  EXPECT_EQ(Evaluate(*view, "document.querySelector('.headerText').textContent").toString().toStdString(),
            "<b id=\"bold\">Lumen</b> & Co");
  EXPECT_NE(Evaluate(*view, "document.getElementById('description').textContent").toString().toStdString().find(
                "You have not used <b id=\"bold\">Lumen</b> & Co for at least 3 months."),
            std::string::npos);
}

}  // namespace
