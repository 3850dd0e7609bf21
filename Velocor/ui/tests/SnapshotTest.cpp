// The optimizer's window as the machine's tooling pictures it: real areas on a fresh machine, the
// real web engine, offscreen. The pictures are read for what they show: which header tab is drawn
// selected, and the overview boxes' own pictures.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "Platform/core/MachineFolder.h"
#include "Platform/registry/MachineInfo.h"
#include "Velocor/ui/VelocorSnapshot.h"
#include "Velocor/ui/WebEngineSetup.h"
#include "Velocor/ui/tests/PageScript.h"
#include "Velocor/ui/ufrmMain.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

namespace {

QWebEngineView& View(TfrmMain& w, TBrowserRole role) { return *qobject_cast<QWebEngineView*>(w.Browser(role).Widget()); }

// The whole pixels of the page element `selector`, in the window's coordinates (empty when the
// page has no such element).
QRect InWindow(TfrmMain& w, TBrowserRole role, const std::string& selector) {
  QWebEngineView& view = View(w, role);
  const QVariantList r =
      Evaluate(view, QString::fromStdString("(function () { var e = document.querySelector(" + JsonQuote(selector) +
                                            "); if (!e) return []; var r = e.getBoundingClientRect();"
                                            "return [r.left, r.top, r.right, r.bottom]; })()"))
          .toList();
  if (r.size() != 4) return {};
  const QPoint topLeft(static_cast<int>(std::ceil(r[0].toDouble())), static_cast<int>(std::ceil(r[1].toDouble())));
  const QPoint bottomRight(static_cast<int>(std::floor(r[2].toDouble())) - 1,
                           static_cast<int>(std::floor(r[3].toDouble())) - 1);
  return QRect(view.mapTo(&w, topLeft), view.mapTo(&w, bottomRight));
}

// True when the picture shows the one-pixel-wide picture file `strip` (of the data folder's
// Pacemoor) stretched over `cell`: in some column of the cell (the rest may hold text), in nine
// rows of ten at least.
bool ShowsStrip(const QImage& picture, const QRect& cell, const std::string& strip) {
  const QImage file(QString::fromStdString((win::machine::DataFolder() / "Pacemoor" / strip).string()));
  if (file.isNull() || cell.height() < 4 || !picture.rect().contains(cell)) return false;
  for (int x = cell.left(); x <= cell.right(); x += 2) {
    int same = 0;
    for (int y = 0; y < cell.height(); ++y) {
      const QRgb want = file.pixel(0, y * file.height() / cell.height());
      const QRgb got = picture.pixel(x, cell.top() + y);
      if (std::abs(qRed(want) - qRed(got)) <= 3 && std::abs(qGreen(want) - qGreen(got)) <= 3 &&
          std::abs(qBlue(want) - qBlue(got)) <= 3)
        ++same;
    }
    if (same * 10 >= cell.height() * 9) return true;
  }
  return false;
}

// How the picture draws a header tab: "selected", "normal", "hover" or "disabled" by the tab
// pictures its middle cell shows; "" for none of them.
std::string TabInPicture(const QImage& picture, TfrmMain& w, const std::string& tab) {
  const QRect cell = InWindow(w, TBrowserRole::TabBar, "#" + tab + "\\.m");
  for (const std::string state : {"selected", "normal", "hover", "disabled"}) {
    const std::string strip = "first_tab" + (state == "normal" ? std::string() : "_" + state) + "_m.png";
    if (ShowsStrip(picture, cell, strip)) return state;
  }
  return "";
}

// The optimizer runs as a 32-bit program (its start-up sets it so), and sees the registry's
// 32-bit view, where the default machine keeps its memory-freeing program's start entry.
class SnapshotTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    win::machine::SetProgramIs32Bit(true);
  }
  void TearDown() override {
    win::machine::SetProgramIs32Bit(false);
    MachineTest::TearDown();
  }
};

std::vector<std::string> ShownGroups(TfrmMain& w) {
  std::vector<std::string> groups;  // as shown: a group without advice is hidden
  for (int i = 0; i < w.PossibilityTree()->topLevelItemCount(); ++i)
    if (QTreeWidgetItem* group = w.PossibilityTree()->topLevelItem(i); !group->isHidden() && group->childCount() > 0)
      groups.push_back(group->text(0).toStdString());
  return groups;
}

// The three pictures as the program takes them for its command lines, each in a window of its
// own whose snapshot is armed before the first scan: the overview, "/optimization" and
// "/performance" (the list is opened while the header may still be loading). About 20 to 60 s
// under the sanitizers on a busy machine: three windows scan the default machine with the real
// areas and load their pages in the engine.
TEST_F(SnapshotTest, EachPictureShowsItsPageUnderTheHeaderThatSelectsIt) {
  PrepareWebEngineProcess();
  zelvo::test::QtTestApp();
  zelvo::test::TempDir dir;
  const char* tabs[] = {"pnlOverview", "pnlPossibilities1", "pnlPossibilities2"};
  struct Run {
    const char* argument;
    std::uint8_t mode;
  };
  for (const Run& r : {Run{"", 0}, Run{"/optimization", 1}, Run{"/performance", 2}}) {
    const std::string name = r.mode == 0 ? "overview" : r.argument + 1;
    const std::string file = (dir.path() / (name + ".png")).string();
    TfrmMainOptions options;
    options.FirstArgument = r.argument;
    TfrmMain w(options);
    ArmSnapshot(w, file);
    w.show();
    ASSERT_EQ(QApplication::exec(), 0) << name;
    EXPECT_EQ(w.ListMode(), r.mode) << name;
    const QImage picture(QString::fromStdString(file));
    ASSERT_FALSE(picture.isNull()) << name;
    EXPECT_EQ(picture.size(), w.size()) << name;
    if (const char* keep = std::getenv("SNAPSHOT_KEEP")) picture.save(QString(keep) + "/" + QString::fromStdString(name) + ".png");

    // The header selects the page's own tab; the others are drawn enabled, as the scan left them.
    for (int t = 0; t < 3; ++t)
      EXPECT_EQ(TabInPicture(picture, w, tabs[t]), t == r.mode ? "selected" : "normal") << name << ": " << tabs[t];

    if (r.mode == 0) {
      // Every category line keeps its count inside its box, at the window's width.
      EXPECT_EQ(Evaluate(View(w, TBrowserRole::Overview),
                         "(function () { var over = ''; document.querySelectorAll('.roundImgContentBox').forEach(function (box) {"
                         "var body = box.querySelector('.roundImgContentBoxBody').getBoundingClientRect();"
                         "box.querySelectorAll('.optimizationCategory > *').forEach(function (e) {"
                         "if (!over && e.getBoundingClientRect().right > body.right - 1) over = e.parentNode.id + ': ' + e.textContent; });"
                         "}); return over; })()")
                    .toString()
                    .toStdString(),
                "");
      // Both boxes are drawn with their header and footer pictures.
      for (const char* box : {"QuickOptSummary", "PerfAdvisorSummary"}) {
        EXPECT_TRUE(ShowsStrip(picture, InWindow(w, TBrowserRole::Overview, std::string("#") + box + "\\.Header"), "header_m.png"))
            << box;
        EXPECT_TRUE(ShowsStrip(picture, InWindow(w, TBrowserRole::Overview, std::string("#") + box + "\\.Footer"), "footer_m.png"))
            << box;
      }
      continue;
    }
    // The list shows its first recommendation, drawn selected, and the details page shows it.
    ASSERT_NE(w.SelectedPossibility(), nullptr) << name;
    QTreeWidget& tree = *w.PossibilityTree();
    const QRect row(tree.viewport()->mapTo(&w, tree.visualItemRect(tree.currentItem()).topLeft()),
                    tree.visualItemRect(tree.currentItem()).size());
    const QRgb atRowEnd = picture.pixel(row.right() - 2, row.center().y());
    bool highlighted = false;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
      highlighted = highlighted || QColor(atRowEnd) == tree.palette().color(group, QPalette::Highlight);
    EXPECT_TRUE(highlighted) << name << ": " << QColor(atRowEnd).name().toStdString();
    EXPECT_EQ(Evaluate(View(w, TBrowserRole::Details), "document.querySelector('.headerText').textContent").toString().toStdString(),
              w.SelectedPossibility()->GetTitle())
        << name;
    EXPECT_TRUE(Evaluate(View(w, TBrowserRole::Details), "document.getElementById('settings') === null").toBool() == (r.mode == 1))
        << name;
    // The quick list's groups include the programs that start with Windows and the visual
    // effects; the advisor list groups the default machine's advice as the overview's three
    // advisor lines do.
    const std::vector<std::string> groups = ShownGroups(w);
    const std::vector<const char*> expected =
        r.mode == 1 ? std::vector<const char*>{"System start", "Visual effects"}
                    : std::vector<const char*>{"Programs not used", "Functions that negatively impact performance", "Hardware"};
    for (const char* group : expected) EXPECT_NE(std::find(groups.begin(), groups.end(), group), groups.end()) << group;

    if (r.mode != 2) continue;
    // A picture saved before the event loop runs (as while the start pumps events by hand) still
    // ends the loop once it runs.
    const std::string early = (dir.path() / "early.png").string();
    TakeSnapshotWhenLoaded(w, early);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(early); }, 60000));
    QTimer::singleShot(60000, &w, [] { QApplication::exit(2); });
    EXPECT_EQ(QApplication::exec(), 0) << "the loop did not end after the early picture";
  }
}

}  // namespace
