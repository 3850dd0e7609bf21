// The optimizer's window as the machine's tooling pictures it: real areas on a fresh machine, the
// real web engine, offscreen.
#include <algorithm>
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

// Pixels in `rect` of `picture` that are clearly darker than the background (text, icons, lines).
int DarkPixels(const QImage& picture, const QRect& rect) {
  int dark = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if (qGray(picture.pixel(x, y)) < 128) ++dark;
  return dark;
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

// One window in the real engine (about 10 to 40 s): the overview as a fresh start shows it, then
// the quick list, then the advisor list.
TEST_F(SnapshotTest, TheOverviewUnderItsHeaderAndTheQuickAndAdvisorLists) {
  PrepareWebEngineProcess();
  zelvo::test::QtTestApp();
  zelvo::test::TempDir dir;
  const std::string overviewFile = (dir.path() / "overview.png").string();
  TfrmMain w;
  ArmSnapshot(w, overviewFile);
  w.show();
  ASSERT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(w.ListMode(), 0);
  {
    QImage picture(QString::fromStdString(overviewFile));
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), w.size());
    if (const char* keep = std::getenv("SNAPSHOT_KEEP")) picture.save(QString(keep) + "/overview.png");
    QWidget* header = w.Browser(TBrowserRole::TabBar).Widget();
    QWidget* overview = w.Browser(TBrowserRole::Overview).Widget();
    EXPECT_EQ(header->height(), 130);
    // The header's logo text and tab captions, and the overview's boxes with their texts.
    EXPECT_GT(DarkPixels(picture, QRect(header->mapTo(&w, QPoint(0, 0)), header->size())), 200);
    EXPECT_GT(DarkPixels(picture, QRect(overview->mapTo(&w, QPoint(0, 0)), overview->size())), 200);
    auto* view = qobject_cast<QWebEngineView*>(overview);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(Evaluate(*view, "document.getElementById('QuickOptSummary') !== null").toBool());
  }

  const std::string file = (dir.path() / "velocor.png").string();
  w.ShowQuickTab();
  TakeSnapshotWhenLoaded(w, file);
  ASSERT_EQ(QApplication::exec(), 0);
  EXPECT_EQ(w.ListMode(), 1);
  // The quick list's groups include the programs that start with Windows and the visual effects.
  std::vector<std::string> groups;
  for (int i = 0; i < w.PossibilityTree()->topLevelItemCount(); ++i)
    groups.push_back(w.PossibilityTree()->topLevelItem(i)->text(0).toStdString());
  EXPECT_NE(std::find(groups.begin(), groups.end(), "System start"), groups.end());
  EXPECT_NE(std::find(groups.begin(), groups.end(), "Visual effects"), groups.end());
  ASSERT_NE(w.SelectedPossibility(), nullptr);
  auto* view = qobject_cast<QWebEngineView*>(w.Browser(TBrowserRole::Details).Widget());
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return Evaluate(*view, "document.querySelector('.headerText') ? document.querySelector('.headerText').textContent : ''")
               .toString()
               .toStdString() == w.SelectedPossibility()->GetTitle();
  }, 20000));
  EXPECT_TRUE(Evaluate(*view, "document.getElementById('settings') === null").toBool());

  QImage picture(QString::fromStdString(file));
  ASSERT_FALSE(picture.isNull());
  if (const char* keep = std::getenv("SNAPSHOT_KEEP")) picture.save(QString(keep) + "/quick.png");
  const QRect details(view->mapTo(&w, QPoint(0, 0)), view->size());
  auto* tree = w.PossibilityTree()->viewport();
  const QRect rows(tree->mapTo(&w, QPoint(0, 0)), tree->size());
  // Text of the page and of the rows; a blank view or list would have none.
  EXPECT_GT(DarkPixels(picture, details), 200);
  EXPECT_GT(DarkPixels(picture, rows), 200);

  // "/performance"'s picture: the advisor list groups the default machine's advice as the
  // overview's three advisor boxes do.
  const std::string advisorFile = (dir.path() / "advisor.png").string();
  w.ShowAdvisorTab();
  // The advisor list with its first advice's details, not the quick list's still shown, before the
  // picture.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return w.ListMode() == 2 && w.SelectedPossibility() &&
           Evaluate(*view, "document.querySelector('.headerText') ? document.querySelector('.headerText').textContent : ''")
                   .toString()
                   .toStdString() == w.SelectedPossibility()->GetTitle();
  }, 20000));
  // From inside the loop: the pages being loaded, the picture is taken at once, and its end of the
  // loop must come after the loop has begun.
  QTimer::singleShot(0, &w, [&] { TakeSnapshotWhenLoaded(w, advisorFile); });
  ASSERT_EQ(QApplication::exec(), 0);
  std::vector<std::string> advisorGroups;  // as shown: a group without advice is hidden
  for (int i = 0; i < w.PossibilityTree()->topLevelItemCount(); ++i)
    if (QTreeWidgetItem* group = w.PossibilityTree()->topLevelItem(i); !group->isHidden() && group->childCount() > 0)
      advisorGroups.push_back(group->text(0).toStdString());
  for (const char* group : {"Programs not used", "Functions that negatively impact performance", "Hardware"})
    EXPECT_NE(std::find(advisorGroups.begin(), advisorGroups.end(), group), advisorGroups.end()) << group;
  QImage advisor(QString::fromStdString(advisorFile));
  ASSERT_FALSE(advisor.isNull());
  if (const char* keep = std::getenv("SNAPSHOT_KEEP")) advisor.save(QString(keep) + "/advisor.png");
  EXPECT_GT(DarkPixels(advisor, QRect(tree->mapTo(&w, QPoint(0, 0)), tree->size())), 200);
}

}  // namespace
