#include "Units/ALProgressBar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace Units {

namespace {

struct DepthSource {
  std::mutex mutex;
  TALProgressBar::TScreenDepth depth;
};
DepthSource& Depth() {
  static DepthSource d;
  return d;
}

int ScreenDepth() {
  {
    auto& d = Depth();
    std::lock_guard lock(d.mutex);
    if (d.depth) return d.depth();
  }
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->depth() : 32;
}

// b - a of two 64-bit values, exactly, as a double's sign and size.
double Difference(std::int64_t b, std::int64_t a) {
  return b >= a ? static_cast<double>(static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a))
                : -static_cast<double>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// The filled length of `length` pixels: never outside 0..length, whatever the limits hold.
int FilledLength(std::int64_t position, std::int64_t min, std::int64_t max, int length) {
  if (position <= min || max <= min) return 0;
  const double filled = std::nearbyint(Difference(position, min) / Difference(max, min) * length);
  return static_cast<int>(std::clamp(filled, 0.0, static_cast<double>(length)));
}

int Channel(TColor c, int shift) { return static_cast<int>((c >> shift) & 0xFF); }

TColor Resolved(TColor c) {
  const QColor q = ColorToQColor(c);
  return static_cast<TColor>(q.red()) | static_cast<TColor>(q.green()) << 8 | static_cast<TColor>(q.blue()) << 16;
}

QString Text(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  std::int64_t q = product / c;
  const std::int64_t r = product % c;
  // Halves go away from zero.
  if (2 * (r < 0 ? -r : r) >= (c < 0 ? -static_cast<std::int64_t>(c) : c)) q += ((product < 0) != (c < 0)) ? -1 : 1;
  if (q > std::numeric_limits<int>::max() || q < std::numeric_limits<int>::min()) return -1;
  return static_cast<int>(q);
}

std::uint32_t GradientColor(TColor c1, TColor c2, int index, int count) {
  if (index < 1 || index > count)
    throw std::range_error("ColorIndex can't be less than 1 or greater than " + std::to_string(count));
  c1 = Resolved(c1);
  c2 = Resolved(c2);
  int rgb[3];
  for (int k = 0; k < 3; ++k) {
    const int a = Channel(c1, 8 * k), b = Channel(c2, 8 * k);
    // One step is the first colour; MulDiv's -1 for a zero divisor is no colour.
    rgb[k] = count == 1 ? a : a + MulDiv(index - 1, b - a, count - 1);
  }
  return qRgb(rgb[0], rgb[1], rgb[2]);
}

TALProgressBar::TALProgressBar(QWidget* owner) : TZVWinControl(owner) {
  font_ = QWidget::font();
  resize(200, 20);
}

void TALProgressBar::SetScreenDepth(TScreenDepth depth) {
  auto& d = Depth();
  std::lock_guard lock(d.mutex);
  d.depth = std::move(depth);
}

void TALProgressBar::Changed(bool rebuild) {
  rebuild_ = rebuild_ || rebuild;
  Redraw();
}

void TALProgressBar::SetBackgroundColor(TColor v) { backgroundColor_ = v, Changed(true); }
void TALProgressBar::SetBarBitmap(const QImage& v) {
  barBitmap_ = v.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  Changed(true);
}
void TALProgressBar::SetBarColor1(TColor v) { barColor1_ = v, Changed(true); }
void TALProgressBar::SetBarColor2(TColor v) { barColor2_ = v, Changed(true); }
void TALProgressBar::SetBarColor3(TColor v) { barColor3_ = v, Changed(true); }
void TALProgressBar::SetBarColorStyle(TBarColorStyle v) { barColorStyle_ = v, Changed(true); }
void TALProgressBar::SetDirection(TProgressDirection v) { direction_ = v, Changed(true); }

void TALProgressBar::SetMax(std::int64_t v) {
  max_ = v;
  if (position_ > max_) position_ = max_;
  Changed(false);
}
void TALProgressBar::SetMin(std::int64_t v) { min_ = v, Changed(false); }
void TALProgressBar::SetPosition(std::int64_t v) {
  if (v == position_ || v > max_ || v < min_) return;
  position_ = v;
  Changed(false);
}
void TALProgressBar::SetPosTextPrefix(const std::string& v) { posTextPrefix_ = v, Changed(false); }
void TALProgressBar::SetPosTextSuffix(const std::string& v) { posTextSuffix_ = v, Changed(false); }
void TALProgressBar::SetShowPosText(bool v) { showPosText_ = v, Changed(false); }
void TALProgressBar::SetFontShadow(bool v) { fontShadow_ = v, Changed(false); }
void TALProgressBar::SetInBarFontColor(TColor v) { inBarFontColor_ = v, Changed(false); }
void TALProgressBar::SetVerticalText(const std::string& v) { verticalText_ = v, Changed(false); }
void TALProgressBar::SetVerticalBorder(int v) { verticalBorder_ = v, Changed(false); }
void TALProgressBar::SetFont(const QFont& v) { font_ = v, Changed(false); }
void TALProgressBar::SetFontColor(TColor v) { fontColor_ = v, Changed(false); }

std::string TALProgressBar::PositionText() const {
  double percent = 0;
  if (max_ != min_) percent = std::nearbyint(100.0 / Difference(max_, min_) * Difference(position_, min_));
  // Printed, not converted: a percentage of far-apart limits need not fit any integer.
  char number[400];
  std::snprintf(number, sizeof number, "%.0f", percent == 0 ? 0.0 : percent);
  return posTextPrefix_ + number + posTextSuffix_;
}

void TALProgressBar::DrawGradient(QImage& target) const {
  const bool horizontal = direction_ == pdLeftToRight || direction_ == pdRightToLeft;
  const bool forward = direction_ == pdLeftToRight || direction_ == pdTopToBottom;
  const int extent = horizontal ? target.width() : target.height();
  struct Run {
    TColor from, to;
    int count;
  };
  Run runs[2];
  int n = 0;
  if (barColorStyle_ == cs3Colors) {
    const int half = extent / 2;
    runs[n++] = forward ? Run{barColor1_, barColor2_, half} : Run{barColor3_, barColor2_, half};
    runs[n++] = forward ? Run{barColor2_, barColor3_, extent - half} : Run{barColor2_, barColor1_, extent - half};
  } else {
    runs[n++] = forward ? Run{barColor1_, barColor2_, extent} : Run{barColor2_, barColor1_, extent};
  }
  QPainter p(&target);
  int at = 0;
  for (int r = 0; r < n; ++r) {
    for (int i = 1; i <= runs[r].count; ++i, ++at) {
      const QColor c = QColor::fromRgb(GradientColor(runs[r].from, runs[r].to, i, runs[r].count));
      if (horizontal)
        p.fillRect(at, 0, 1, target.height(), c);
      else
        p.fillRect(0, at, target.width(), 1, c);
    }
  }
}

void TALProgressBar::DrawControl(QImage& surface) {
  const bool highColor = ScreenDepth() > 15;
  if (barBitmap_.isNull() && (barColorStyle_ == cs1Color || !highColor)) {
    surface.fill(ColorToQColor(barColor1_));
  } else {
    if (rebuild_ || cache_.size() != surface.size()) {
      cache_ = QImage(surface.size(), QImage::Format_ARGB32_Premultiplied);
      if (barBitmap_.isNull()) {
        DrawGradient(cache_);
      } else {
        QPainter p(&cache_);
        for (int y = 0; y < cache_.height(); y += barBitmap_.height())
          for (int x = 0; x < cache_.width(); x += barBitmap_.width()) p.drawImage(x, y, barBitmap_);
      }
    }
    surface = cache_.copy();
  }
  rebuild_ = false;

  const bool horizontal = direction_ == pdLeftToRight || direction_ == pdRightToLeft;
  // Vertical bars are measured on the surface too, not on the control with its border.
  const int length = horizontal ? surface.width() : surface.height();
  const int filled = FilledLength(position_, min_, max_, length);
  const int empty = length - filled;
  QPainter p(&surface);
  const QColor bg = ColorToQColor(backgroundColor_);
  switch (direction_) {
    case pdLeftToRight:
      p.fillRect(filled, 0, empty, surface.height(), bg);
      fillBoundary_ = filled;
      break;
    case pdRightToLeft:
      p.fillRect(0, 0, empty, surface.height(), bg);
      fillBoundary_ = empty;
      break;
    case pdTopToBottom:
      p.fillRect(0, filled, surface.width(), empty, bg);
      fillBoundary_ = filled;
      break;
    case pdBottomToTop:
      p.fillRect(0, 0, surface.width(), empty, bg);
      fillBoundary_ = empty;
      break;
  }
  p.end();
  if (showPosText_) DrawPositionText(surface);
  if (!verticalText_.empty()) DrawVerticalText(surface);
}

void TALProgressBar::DrawPositionText(QImage& surface) {
  const QString text = Text(PositionText());
  const QFontMetrics metrics(font_);
  const int tw = metrics.horizontalAdvance(text), th = metrics.height();
  const int x = surface.width() / 2 - tw / 2, y = surface.height() / 2 - th / 2;
  if (tw <= 0 || th <= 0) return;
  if (fontShadow_) {
    QPainter p(&surface);
    p.setFont(font_);
    p.setPen(Qt::black);
    for (QPoint d : {QPoint(1, 0), QPoint(0, 1), QPoint(-1, 0), QPoint(0, -1)})
      p.drawText(QPoint(x, y + metrics.ascent()) + d, text);
  }
  const QRect box(x, y, tw, th);
  QImage outside = surface.copy(box), onBar = surface.copy(box);
  for (auto [image, color] : {std::pair{&outside, fontColor_}, std::pair{&onBar, inBarFontColor_}}) {
    QPainter p(image);
    p.setFont(font_);
    p.setPen(ColorToQColor(color));
    p.drawText(QPoint(0, metrics.ascent()), text);
  }
  const bool horizontal = direction_ == pdLeftToRight || direction_ == pdRightToLeft;
  const int split = std::clamp(fillBoundary_ - (horizontal ? x : y), 0, horizontal ? tw : th);
  // Which image lies before the boundary: the bar's for the directions that fill from the start.
  const bool barFirst = direction_ == pdLeftToRight || direction_ == pdTopToBottom;
  const QImage& first = barFirst ? onBar : outside;
  const QImage& second = barFirst ? outside : onBar;
  QPainter p(&surface);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  if (horizontal) {
    p.drawImage(QPoint(x, y), first, QRect(0, 0, split, th));
    p.drawImage(QPoint(x + split, y), second, QRect(split, 0, tw - split, th));
  } else {
    p.drawImage(QPoint(x, y), first, QRect(0, 0, tw, split));
    p.drawImage(QPoint(x, y + split), second, QRect(0, split, tw, th - split));
  }
}

void TALProgressBar::DrawVerticalText(QImage& surface) {
  QFont font(font_.family());
  font.setPixelSize(font_.pixelSize() > 0 ? font_.pixelSize() : QFontMetrics(font_).height());
  font.setWeight(QFont::Bold);
  font.setStyleStrategy(QFont::PreferAntialias);
  const QFontMetrics metrics(font);
  const int x = (surface.width() - metrics.height()) / 2, y = surface.height() - verticalBorder_;
  QPainter p(&surface);
  p.setFont(font);
  p.setPen(ColorToQColor(inBarFontColor_));
  p.translate(x, y);
  p.rotate(-90);  // reading upwards
  p.drawText(QPoint(0, metrics.ascent()), Text(verticalText_));
}

}  // namespace Units
