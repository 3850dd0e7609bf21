// The optimizer's window as the machine's tooling pictures it: real areas on a fresh machine, the
// real web engine, offscreen.
#include <algorithm>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QTreeWidget>
#include <QWebEngineView>

#include <gtest/gtest.h>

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

class SnapshotTest : public zelvo::test::MachineTest {};

TEST_F(SnapshotTest, FreshMachinePictureHasListRowsAndAFilledDetailsPage) {
  PrepareWebEngineProcess();
  zelvo::test::QtTestApp();
  zelvo::test::TempDir dir;
  const std::string file = (dir.path() / "velocor.png").string();
  TfrmMain w;
  ArmSnapshot(w, file);
  w.show();
  ASSERT_EQ(QApplication::exec(), 0);

  EXPECT_EQ(w.ListMode(), 1);
  // The quick list's groups include the programs that start with Windows.
  std::vector<std::string> groups;
  for (int i = 0; i < w.PossibilityTree()->topLevelItemCount(); ++i)
    groups.push_back(w.PossibilityTree()->topLevelItem(i)->text(0).toStdString());
  EXPECT_NE(std::find(groups.begin(), groups.end(), "System start"), groups.end());
  ASSERT_NE(w.SelectedPossibility(), nullptr);
  auto* view = qobject_cast<QWebEngineView*>(w.Browser(TBrowserRole::Details).Widget());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Evaluate(*view, "document.querySelector('.headerText').textContent").toString().toStdString(),
            w.SelectedPossibility()->GetTitle());
  EXPECT_TRUE(Evaluate(*view, "document.getElementById('settings') === null").toBool());

  QImage picture(QString::fromStdString(file));
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(picture.size(), w.size());
  const QRect details(view->mapTo(&w, QPoint(0, 0)), view->size());
  auto* tree = w.PossibilityTree()->viewport();
  const QRect rows(tree->mapTo(&w, QPoint(0, 0)), tree->size());
  // Text of the page and of the rows; a blank view or list would have none.
  EXPECT_GT(DarkPixels(picture, details), 200);
  EXPECT_GT(DarkPixels(picture, rows), 200);
}

}  // namespace
