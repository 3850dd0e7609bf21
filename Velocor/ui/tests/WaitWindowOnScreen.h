#pragma once
// Tests of the wait window: what the screen holds of it, which is what the event loop painted.
#include <QColor>
#include <QImage>
#include <QRect>
#include <QScreen>
#include <QTimer>

#include "Units/ALProgressBar.h"
#include "Velocor/ui/frmPleaseWait.h"

// Whether a pixel of the small bar's own green is on the screen within the bar (its ground and
// the band around it are blue).
inline bool WaitBarOnScreen(TfrmWait& form) {
  const QImage shot = form.screen()->grabWindow(form.winId()).toImage();
  const QRect bar(form.pbProgressNT->mapTo(&form, QPoint(0, 0)), form.pbProgressNT->size());
  for (int y = bar.top(); y <= bar.bottom(); ++y)
    for (int x = bar.left(); x <= bar.right(); ++x) {
      const QColor c = shot.valid(x, y) ? shot.pixelColor(x, y) : QColor();
      if (c.green() > c.red() + 40 && c.green() > c.blue() + 40) return true;
    }
  return false;
}

// Looks at the wait window every 100 ms while the event loop runs: how often it was there, how
// often its bar was on the screen, and how many pictures it had loaded when last seen.
class TWaitWindowWatch {
 public:
  TWaitWindowWatch() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      TfrmWait* form = WaitForm();
      if (!form) return;
      ++Samples;
      if (WaitBarOnScreen(*form)) ++WithBar;
      PictureLoads = form->PictureLoads();
    });
    timer_.start(100);
  }

  int Samples = 0;
  int WithBar = 0;
  int PictureLoads = 0;

 private:
  QTimer timer_;
};
