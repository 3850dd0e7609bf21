#include "Velocor/ui/VelocorSnapshot.h"

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "Units/ZVDisplay.h"
#include "Velocor/ui/ufrmMain.h"

namespace {

struct TSnapshot {
  std::string File;
  bool Scanned = false;
  bool Taken = false;
  int Tries = 0;
};

bool HasRows(TfrmMain& window) {
  for (QTreeWidgetItemIterator it(window.PossibilityTree()); *it; ++it)
    if ((*it)->flags() & Qt::ItemIsSelectable) return true;
  return false;
}

// A page has drawn when its part of the picture is not one flat colour.
bool Drawn(const QImage& picture, TfrmMain& window, TBrowserRole role) {
  QWidget* view = window.Browser(role).Widget();
  if (!view->isVisibleTo(&window)) return true;
  const QRect r = QRect(view->mapTo(&window, QPoint(0, 0)), view->size()).intersected(picture.rect());
  if (r.isEmpty()) return true;
  const QRgb first = picture.pixel(r.topLeft());
  for (int y = r.top(); y <= r.bottom(); y += 2)
    for (int x = r.left(); x <= r.right(); x += 2)
      if (picture.pixel(x, y) != first) return true;
  return false;
}

bool PagesLoaded(TfrmMain& window) {
  if (!window.TabBarLoaded()) return false;
  if (window.ListMode() == 0) return window.OverviewLoaded();
  return window.DetailsLoaded() || !HasRows(window);
}

void Save(const std::shared_ptr<TSnapshot>& s, const QImage& picture) {
  s->Taken = true;
  const bool saved = Units::SaveSnapshot(picture, s->File, "Velocor");
  QApplication::exit(saved ? 0 : 1);
}

// Looks again every 100 ms until the pages have loaded and drawn; after 30 s the picture is taken
// as it is.
void TryTake(TfrmMain& window, const std::shared_ptr<TSnapshot>& s) {
  if (s->Taken) return;
  if (++s->Tries > 300) {
    Save(s, window.grab().toImage());
    return;
  }
  if (PagesLoaded(window)) {
    const QImage picture = window.grab().toImage();
    bool drawn = true;
    for (TBrowserRole role : {TBrowserRole::TabBar, TBrowserRole::Overview, TBrowserRole::InfoBox, TBrowserRole::Details})
      drawn = drawn && Drawn(picture, window, role);
    if (drawn) {
      Save(s, picture);
      return;
    }
  }
  QTimer::singleShot(100, &window, [&window, s] { TryTake(window, s); });
}

}  // namespace

void ArmSnapshot(TfrmMain& window, const std::string& file) {
  auto s = std::make_shared<TSnapshot>();
  s->File = file;
  window.OnScanHandled = [&window, s] {
    if (s->Scanned || window.LastScanAborted()) return;
    s->Scanned = true;
    TryTake(window, s);
  };
}

void TakeSnapshotWhenLoaded(TfrmMain& window, const std::string& file) {
  auto s = std::make_shared<TSnapshot>();
  s->File = file;
  s->Scanned = true;
  TryTake(window, s);
}
