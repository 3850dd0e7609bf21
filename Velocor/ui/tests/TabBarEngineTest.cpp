// The main window's header page and the hosting of its pages in the real web engine: the page's
// script against the tab bar's external object, keys through the views, and the addresses a
// page may reach.
#include <QApplication>
#include <QDialog>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "Outside/HelpRouter/HelpRouter.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/registry/OutsideCalls.h"
#include "Velocor/ui/OverviewTabEvents.h"
#include "Velocor/ui/WebEngineSetup.h"
#include "Velocor/ui/tests/FakeAreas.h"
#include "Velocor/ui/tests/PageScript.h"
#include "Velocor/ui/ufrmMain.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

namespace {

QWebEngineView& View(TfrmMain& w, TBrowserRole role) { return *qobject_cast<QWebEngineView*>(w.Browser(role).Widget()); }

std::string Text(QWebEngineView& view, const QString& code) { return Evaluate(view, code).toString().toStdString(); }

// Runs a page function that answers a Promise and waits until it has settled.
void Settle(QWebEngineView& view, const QString& call) {
  Evaluate(view, "window.__settled = false; Promise.resolve(" + call + ").then(function () { window.__settled = true; });");
  EXPECT_TRUE(QTest::qWaitFor([&] { return Evaluate(view, "window.__settled === true").toBool(); }, 20000)) << call.toStdString();
}

// A user's mouse: events go to the engine's render widget, where the window system puts them.
QWidget& RenderWidget(QWebEngineView& view) { return view.focusProxy() ? *view.focusProxy() : view; }

void SendMouse(QWidget& target, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent event(type, QPointF(at), QPointF(target.mapToGlobal(at)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(&target, &event);
}

// Moves the pointer onto the middle of the page's element `selector` (as the page lays it out
// now), waits until the page has seen it there, then presses and releases the left button: the
// page decides by itself which of its elements takes the click.
void ClickWithMouse(QWebEngineView& view, const std::string& selector) {
  const QString element = QString::fromStdString("document.querySelector(" + JsonQuote(selector) + ")");
  const QVariantList box =
      Evaluate(view, "(function () { var e = " + element + "; if (!e) return [];"
                     "var r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()")
          .toList();
  ASSERT_EQ(box.size(), 2) << selector << " is not on the page";
  const QPoint at(static_cast<int>(box[0].toDouble()), static_cast<int>(box[1].toDouble()));
  QWidget& target = RenderWidget(view);
  Evaluate(view, "window.__pointer = null; document.addEventListener('mousemove', function (e) {"
                 "window.__pointer = [e.clientX, e.clientY]; }, {capture: true, once: true});");
  SendMouse(target, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Evaluate(view, "window.__pointer !== null").toBool(); }, 20000)) << selector;
  // What the pointer's coming shows (a hover frame) is laid out before the button goes down.
  Evaluate(view, "window.__framed = false; requestAnimationFrame(function () {"
                 "requestAnimationFrame(function () { window.__framed = true; }); });");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Evaluate(view, "window.__framed").toBool(); }, 20000)) << selector;
  SendMouse(target, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
  SendMouse(target, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
}

bool RewindoStarted() {
  for (const auto& call : win::machine::ReadOutsideCalls())
    if (call.commandLine.find("Rewindo.exe") != std::string::npos) return true;
  return false;
}

class TabBarEngineTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    PrepareWebEngineProcess();
    zelvo::test::QtTestApp();
  }
  static TfrmMainOptions NoAreas() {
    TfrmMainOptions options;
    options.RegisterAreas = [](TZVTuningPossibilityScanner&) {};
    return options;
  }
};

// Starts the engine with four pages: about 5 to 15 s, as busy as the machine is.
TEST_F(TabBarEngineTest, TheHeaderPageTalksToTheTabBar) {
  TfrmMain w(NoAreas());
  TZVHTMLTabbedNav& nav = w.TabBar();
  // Sent before the page has reported itself loaded: the captions wait and run in order.
  nav.ChangeTabCaption("pnlOverview", "&First");
  nav.ChangeTabCaption("pnlOverview", "Second &view");
  w.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.TabBarLoaded() && nav.QueuedScripts() == 0; }, 60000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.FinishedScans() >= 1; }, 30000));
  QWebEngineView& page = View(w, TBrowserRole::TabBar);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Text(page, "document.getElementById('pnlOverview.Caption').textContent") == "Second view"; }, 20000));
  EXPECT_EQ(Text(page, "document.getElementById('pnlOverview.Caption').accessKey"), "v");
  // What changed meanwhile (the scan enabled the list tabs) reaches the page once it has loaded.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Text(page, "document.getElementById('pnlPossibilities2').className") == "nav_tab_normal"; }, 20000));
  EXPECT_EQ(Text(page, "document.getElementById('Tabs').getAttribute('activeTabId')"), "pnlOverview");

  // "&Overview" shows Overview with the access key O, and the page publishes its keys.
  Evaluate(page, "changeTabCaption('pnlOverview', '&Overview')");
  EXPECT_EQ(Text(page, "document.getElementById('pnlOverview.Caption').textContent"), "Overview");
  EXPECT_EQ(Text(page, "document.getElementById('pnlOverview.Caption').accessKey"), "O");
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.External().AccessKeys().contains('O'); }, 20000));
  EXPECT_TRUE(nav.External().HasAccessKey('Q'));

  // A host that answers "false" keeps the old tab on a click.
  bool refuse = true;
  int asked = 0;
  nav.NavOnBeforeTabChange = [&](TZVHTMLTabbedNav&, const std::string&, const std::string& to, bool& allow) {
    ++asked;
    allow = !refuse;
    if (allow) w.NavOnBeforeTabChange(to);
  };
  Settle(page, "handleTabClick(document.getElementById('pnlPossibilities1'))");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(Text(page, "document.getElementById('pnlOverview').className"), "nav_tab_selected");
  EXPECT_EQ(Text(page, "document.getElementById('pnlPossibilities1').getAttribute('active')"), "false");
  EXPECT_EQ(nav.GetActiveTabName(), "pnlOverview");
  refuse = false;
  Settle(page, "handleTabClick(document.getElementById('pnlPossibilities1'))");
  ASSERT_TRUE(QTest::qWaitFor([&] { return nav.GetActiveTabName() == "pnlPossibilities1"; }, 20000));
  EXPECT_EQ(w.ListMode(), 1);
  EXPECT_EQ(Text(page, "document.getElementById('pnlPossibilities1').className"), "nav_tab_selected");
  // An update of the selected tab keeps its selected look.
  nav.NavTabs().FindTab("pnlPossibilities1")->SetCaption("&Quick optimization!");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Text(page, "document.getElementById('pnlPossibilities1.Caption').textContent") == "Quick optimization!"; },
      20000));
  EXPECT_EQ(Text(page, "document.getElementById('pnlPossibilities1').className"), "nav_tab_selected");

  // Arrows skip a disabled tab.
  nav.NavTabs().FindTab("pnlPossibilities2")->SetEnabled(false);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Text(page, "document.getElementById('pnlPossibilities2').getAttribute('enabled')") == "false"; }, 20000));
  Evaluate(page,
           "document.getElementById('Tabs').setAttribute('hoveredTabId', 'pnlPossibilities1');"
           "handleTabKeyDown(document.getElementById('pnlPossibilities1'), {keyCode: 39, preventDefault: function () {}});");
  EXPECT_EQ(Text(page, "document.getElementById('Tabs').getAttribute('hoveredTabId')"), "pnlOverview");

  // Leaving the page: within 500 ms of a released Tab key the host moves the focus on (the quick
  // tab is active, so to the list); later, the page's first control takes it.
  int next = 0;
  nav.NavOnSelectNextControl = [&, window = nav.NavOnSelectNextControl](TZVHTMLTabbedNav& sender) {
    ++next;
    window(sender);
  };
  // (Focus events are sent as the engine sends them to a focused page; this one has no window focus.)
  Evaluate(page, "document.dispatchEvent(new KeyboardEvent('keyup', {key: 'Tab', bubbles: true}));"
                 "document.getElementById('lastTabEventGenerator').dispatchEvent(new FocusEvent('focus'));");
  ASSERT_TRUE(QTest::qWaitFor([&] { return next == 1; }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Evaluate(page, "tabKeyPressed").toBool(); }, 20000));
  Evaluate(page, "document.getElementById('lastTabEventGenerator').dispatchEvent(new FocusEvent('focus'));");
  EXPECT_EQ(Text(page, "document.activeElement.id"), "pnlOverview.CaptionCont");
  EXPECT_EQ(next, 1);

  // The window's own move after the header: the list on a list tab, the overview page on its tab.
  EXPECT_EQ(w.focusWidget(), w.PossibilityTree());
  w.ShowOverviewTab();
  nav.External().selectNextControl();
  QWidget* focus = w.focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_TRUE(focus == &View(w, TBrowserRole::Overview) || View(w, TBrowserRole::Overview).isAncestorOf(focus))
      << focus->metaObject()->className();
}

// A user with a mouse, on the window as it is shown: the header's three buttons, its tabs, and
// the overview's category link, details link and optimize-all button, then its access key. Starts
// the engine with four pages and optimizes all once (3.5 s at least): about 15 to 45 s, as busy as
// the machine is.
TEST_F(TabBarEngineTest, TheHeaderTabsAndOverviewAnswerARealMouse) {
  using zelvo::test::FakeFind;
  TfrmMainOptions options;
  options.RegisterAreas = [](TZVTuningPossibilityScanner& scanner) {
    scanner.AddArea(zelvo::test::Area("a", {FakeFind{kCategoryStartup, "start one"}, FakeFind{kCategoryServices, "service one"},
                                            FakeFind{kCategoryServices, "service two"},
                                            FakeFind{kCategoryHardware, "hardware one", kKindPerformanceAdvisor}}));
  };
  TfrmMain w(options);
  int questionnaires = 0;
  w.Actions().ExecQuestionnaire = [&](TfrmQuestionnaire&) {
    ++questionnaires;
    return int(QDialog::Rejected);
  };
  w.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.TabBarLoaded() && w.FinishedScans() >= 1 && w.OverviewLoaded(); }, 60000));
  QWebEngineView& header = View(w, TBrowserRole::TabBar);
  QWebEngineView& overview = View(w, TBrowserRole::Overview);
  // The list tabs, enabled by the scan, have reached the page.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Text(header, "document.getElementById('pnlPossibilities1').getAttribute('enabled')") == "true"; }, 20000));

  const std::size_t topics = HelpRouter::ShownTopics().size();
  ClickWithMouse(header, "#btnHelp");
  ASSERT_TRUE(QTest::qWaitFor([&] { return HelpRouter::ShownTopics().size() == topics + 1; }, 20000)) << "Help";
  EXPECT_EQ(HelpRouter::ShownTopics().back(), "html\\vl_intro.htm");
  ClickWithMouse(header, "#btnChangeProfile");
  ASSERT_TRUE(QTest::qWaitFor([&] { return questionnaires == 1; }, 20000)) << "Change profile";
  ClickWithMouse(header, "#btnRewindo");
  ASSERT_TRUE(QTest::qWaitFor(RewindoStarted, 20000)) << "Rewindo";
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->objectName() == "HelpRouterWindow") top->close();

  const std::pair<const char*, int> tabs[] = {{"pnlPossibilities1", 1}, {"pnlPossibilities2", 2}, {"pnlOverview", 0}};
  for (const auto& [tabName, listMode] : tabs) {
    const std::string tab = tabName;
    const int mode = listMode;
    ClickWithMouse(header, "#" + tab + "\\.CaptionCont");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ListMode() == mode && w.TabBar().GetActiveTabName() == tab; }, 20000))
        << tab;
    EXPECT_EQ(Text(header, QString::fromStdString("document.getElementById('" + tab + "').className")), "nav_tab_selected")
        << tab;
  }

  // The overview's services line opens the quick list on its first service.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.OverviewLoaded(); }, 20000));
  ClickWithMouse(overview, "#qoc_Services a");
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.ListMode() == 1 && w.SelectedPossibility(); }, 20000)) << "category link";
  EXPECT_EQ(w.SelectedPossibility()->GetTitle(), "service one");
  w.ShowOverviewTab();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.OverviewLoaded() && overview.isVisible(); }, 20000));
  ClickWithMouse(overview, "#PerfAdvisorSummary\\.detailsLink");
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.ListMode() == 2; }, 20000)) << "details link";
  w.ShowOverviewTab();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.OverviewLoaded() && overview.isVisible(); }, 20000));
  ClickWithMouse(overview, "#QuickOptSummary\\.Button1\\.text");
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Actions().OptimizeAllRunning(); }, 20000)) << "optimize all";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Actions().OptimizeAllRunning(); }, 60000));

  // The keyboard on the overview page: Alt underlines its access key, Alt+O optimizes all.
  w.activateWindow();
  overview.setFocus();
  QTest::keyClick(&RenderWidget(overview), Qt::Key_Alt);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return Text(overview, "document.getElementById('QuickOptSummary.Button1.caption.accel').style.textDecoration") ==
               "underline";
      },
      20000));
  EXPECT_EQ(Text(overview, "document.getElementById('QuickOptSummary.Button1.caption.accel').textContent"), "O");
  EXPECT_EQ(Text(overview, "document.getElementById('PerfAdvisorSummary.detailsLink').textContent"), "Details");
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.OverviewExternal().HasAccessKey('O'); }, 20000));
  QTest::keyClick(&RenderWidget(overview), Qt::Key_O, Qt::AltModifier);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.Actions().OptimizeAllRunning(); }, 20000)) << "Alt+O";
}

// Starts the engine with four pages: about 5 to 15 s, as busy as the machine is.
TEST_F(TabBarEngineTest, HostingKeysScriptAndAddresses) {
  TfrmMain w(NoAreas());
  // Script for the details page sent while it loads runs once it has loaded, in order.
  w.ExecScript(TBrowserRole::Details, "window.__early = 1;");
  w.ExecScript(TBrowserRole::Details, "window.__early += 1;");
  w.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.TabBarLoaded() && w.FinishedScans() >= 1; }, 60000));
  QWebEngineView& details = View(w, TBrowserRole::Details);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Evaluate(details, "window.__early").toInt() == 2; }, 20000));

  // A stand-in overview page with an access key the header has not.
  QWebEngineView& overview = View(w, TBrowserRole::Overview);
  QSignalSpy loaded(overview.page(), &QWebEnginePage::loadFinished);
  w.Browser(TBrowserRole::Overview)
      .LoadHtml("<html><body><a id='d' accesskey='d' href='#' onclick='window.__clicked = (window.__clicked || 0) + 1; "
                "return false;'>Show <u>d</u>etails</a></body></html>",
                QUrl("zelvo://res/"));
  ASSERT_TRUE(loaded.wait(20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.OverviewExternal().HasAccessKey('D'); }, 20000));

  // Alt+D in the list on the quick tab: the overview tab comes and the key runs there.
  w.ShowQuickTab();
  ASSERT_EQ(w.ListMode(), 1);
  EXPECT_FALSE(View(w, TBrowserRole::Overview).isVisibleTo(&w));
  QTest::keyClick(w.PossibilityTree(), Qt::Key_D, Qt::AltModifier);
  EXPECT_EQ(w.TabBar().GetActiveTabName(), "pnlOverview");
  EXPECT_EQ(w.ListMode(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Evaluate(overview, "window.__clicked").toInt() == 1; }, 20000));
  EXPECT_TRUE(w.AcceleratorsShown());

  // F1 in a page shows the introduction topic and the page still gets the key; F5 reloads nothing.
  Evaluate(overview, "window.__keys = ''; document.addEventListener('keydown', function (e) { window.__keys += e.key + ','; });");
  QSignalSpy started(overview.page(), &QWebEnginePage::loadStarted);
  QWidget* target = overview.focusProxy() ? overview.focusProxy() : &overview;
  const std::size_t topics = HelpRouter::ShownTopics().size();
  w.activateWindow();
  overview.setFocus();
  QTest::keyClick(target, Qt::Key_F1);
  QTest::keyClick(target, Qt::Key_F5);
  QTest::keyClick(target, Qt::Key_R, Qt::ControlModifier);
  QTest::keyClick(target, Qt::Key_Z);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Text(overview, "window.__keys").find("z") != std::string::npos; }, 20000));
  EXPECT_EQ(Text(overview, "window.__keys").find("F1"), 0u) << Text(overview, "window.__keys");
  EXPECT_EQ(Text(overview, "window.__keys").find("F5"), std::string::npos);
  EXPECT_EQ(started.count(), 0);
  ASSERT_EQ(HelpRouter::ShownTopics().size(), topics + 1);
  EXPECT_EQ(HelpRouter::ShownTopics().back(), "html\\vl_intro.htm");
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->objectName() == "HelpRouterWindow") top->close();

  // Header alerts show nothing and the page goes on.
  QWebEngineView& header = View(w, TBrowserRole::TabBar);
  Evaluate(header, "alert('tab caption element not found. id:x'); window.__after = 1;");
  EXPECT_EQ(Evaluate(header, "window.__after").toInt(), 1);

  // Addresses: the details page reaches its own folder only; the program's pages no files.
  const std::string inside = QUrl::fromLocalFile(QString::fromStdString(
                                                     (win::machine::DataFolder() / "Pacemoor" / "first_tab_l.png").string()))
                                 .toString()
                                 .toStdString();
  const std::string outside =
      QUrl::fromLocalFile(QString::fromStdString((win::machine::DataFolder() / "btn_light_def_tl.png").string()))
          .toString()
          .toStdString();
  const QString probe =
      "window.__probe = {}; ['%1', '%2'].forEach(function (u, i) { var img = new Image();"
      "img.onload = function () { window.__probe[i] = 'loaded'; }; img.onerror = function () { window.__probe[i] = 'refused'; };"
      "img.src = u; });";
  Evaluate(details, probe.arg(QString::fromStdString(inside), QString::fromStdString(outside)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Evaluate(details, "Object.keys(window.__probe).length").toInt() == 2; }, 20000));
  EXPECT_EQ(Text(details, "window.__probe[0]"), "loaded");
  EXPECT_EQ(Text(details, "window.__probe[1]"), "refused");
  Evaluate(header, probe.arg(QString::fromStdString(inside), "file:///zelvo/Pacemoor/first_tab_l.png"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Evaluate(header, "Object.keys(window.__probe).length").toInt() == 2; }, 20000));
  EXPECT_EQ(Text(header, "window.__probe[0]"), "refused");
  EXPECT_EQ(Text(header, "window.__probe[1]"), "refused");
  // Navigating away is refused: the page stays.
  Evaluate(details, QString("window.__stay = 1; location.href = '%1';").arg(QString::fromStdString(outside)));
  Evaluate(header, "window.__stay = 1; location.href = 'https://example.com/';");
  EXPECT_EQ(Evaluate(details, "window.__stay").toInt(), 1);
  EXPECT_EQ(Evaluate(header, "window.__stay").toInt(), 1);
}

}  // namespace
