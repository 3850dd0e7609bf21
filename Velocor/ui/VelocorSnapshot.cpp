#include "Velocor/ui/VelocorSnapshot.h"

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "Velocor/ui/ufrmMain.h"

namespace {

struct TSnapshot {
  std::string File;
  bool Scanned = false;
  bool Loaded = false;
  bool Taken = false;
};

bool HasRows(TfrmMain& window) {
  for (QTreeWidgetItemIterator it(window.PossibilityTree()); *it; ++it)
    if ((*it)->flags() & Qt::ItemIsSelectable) return true;
  return false;
}

void TryTake(TfrmMain& window, const std::shared_ptr<TSnapshot>& s) {
  if (!s->Scanned || !s->Loaded || s->Taken) return;
  s->Taken = true;
  // The page has its body; give the engine's compositor a few frames to show it.
  QTimer::singleShot(500, &window, [&window, s] {
    const QImage picture = window.grab().toImage();
    const bool saved = picture.save(QString::fromStdString(s->File), "PNG");
    if (!saved) std::fprintf(stderr, "Velocor: cannot save the snapshot to %s\n", s->File.c_str());
    QApplication::exit(saved ? 0 : 1);
  });
}

}  // namespace

void ArmSnapshot(TfrmMain& window, const std::string& file) {
  auto s = std::make_shared<TSnapshot>();
  s->File = file;
  window.OnScanHandled = [&window, s] {
    if (s->Scanned || window.LastScanAborted()) return;
    s->Scanned = true;
    // The picture shows a list: the quick list unless another was asked for.
    if (window.ListMode() == 0) window.ShowQuickTab();
    if (!HasRows(window)) s->Loaded = true;
    TryTake(window, s);
  };
  window.OnDetailsLoaded = [&window, s] {
    if (!s->Scanned) return;
    s->Loaded = true;
    TryTake(window, s);
  };
}
