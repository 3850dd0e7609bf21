#include "Units/ZVWinControl.h"

#include <algorithm>

#include <QPainter>

namespace Units {

TZVWinControl::TZVWinControl(QWidget* owner) : QWidget(owner) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TZVWinControl::SetBorderStyle(int style) {
  borderStyle_ = style == 0 ? 0 : 1;
  Redraw();
}

void TZVWinControl::Redraw() {
  const int b = borderStyle_ ? 1 : 0;
  const QSize size(std::max(0, width() - 2 * b), std::max(0, height() - 2 * b));
  if (surface_.size() != size) surface_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
  if (!surface_.isNull()) DrawControl(surface_);
  update();
}

void TZVWinControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int b = borderStyle_ ? 1 : 0;
  if (b) {
    p.setPen(ColorToQColor(clBtnShadow));
    p.drawRect(0, 0, width() - 1, height() - 1);
  }
  p.drawImage(b, b, surface_);
}

void TZVWinControl::resizeEvent(QResizeEvent*) { Redraw(); }

}  // namespace Units
