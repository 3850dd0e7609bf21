#pragma once
// The base of the suite's windowed controls that paint themselves: a 32-bit ARGB surface of the
// client area inside the border, which the control draws on whenever it is redrawn.
#include <QImage>
#include <QWidget>

#include "Units/Graphics.h"

namespace Units {

class TZVWinControl : public QWidget {
 public:
  explicit TZVWinControl(QWidget* owner);

  // 0 none, 1 a single one-pixel frame.
  int BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(int style);

  // The surface as last drawn; the size of the client area less the border.
  const QImage& Surface() const { return surface_; }
  // Draws the surface again now (sizing it to the client area) and schedules a repaint.
  void Redraw();

 protected:
  // Draws the whole surface.
  virtual void DrawControl(QImage& surface) = 0;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QImage surface_;
  int borderStyle_ = 1;
};

}  // namespace Units
