#pragma once
// TALProgressBar: the suite's progress bar. A bar of one colour, a two- or three-colour gradient
// or a tiled image, in any of four directions, over 64-bit limits, with an optional percentage
// text that changes colour where the bar covers it and an optional vertical caption.
//
// Whatever Min, Max and Position hold, the bar paints inside its surface: the filled length is
// (Position - Min) / (Max - Min) of the surface, rounded to the nearest pixel with ties to even,
// and nothing when Position <= Min or Max = Min.
#include <cstdint>
#include <functional>
#include <string>

#include <QFont>
#include <QImage>

#include "Units/ZVWinControl.h"

namespace Units {

enum TProgressDirection { pdLeftToRight, pdRightToLeft, pdBottomToTop, pdTopToBottom };
enum TBarColorStyle { cs1Color, cs2Colors, cs3Colors };

// Windows' MulDiv: a * b / c rounded to the nearest integer, halves away from zero; -1 when c is 0
// or the result does not fit.
int MulDiv(int a, int b, int c);

// Colour of step `index` (1..count) of a gradient from c1 to c2; a step outside that range throws
// std::range_error "ColorIndex can't be less than 1 or greater than <count>". One step is c1.
std::uint32_t GradientColor(TColor c1, TColor c2, int index, int count);

class TALProgressBar : public TZVWinControl {
 public:
  explicit TALProgressBar(QWidget* owner);

  TColor BackgroundColor() const { return backgroundColor_; }
  void SetBackgroundColor(TColor v);
  const QImage& BarBitmap() const { return barBitmap_; }
  void SetBarBitmap(const QImage& v);
  TColor BarColor1() const { return barColor1_; }
  void SetBarColor1(TColor v);
  TColor BarColor2() const { return barColor2_; }
  void SetBarColor2(TColor v);
  TColor BarColor3() const { return barColor3_; }
  void SetBarColor3(TColor v);
  TBarColorStyle BarColorStyle() const { return barColorStyle_; }
  void SetBarColorStyle(TBarColorStyle v);
  TProgressDirection Direction() const { return direction_; }
  void SetDirection(TProgressDirection v);

  std::int64_t Max() const { return max_; }
  void SetMax(std::int64_t v);
  std::int64_t Min() const { return min_; }
  void SetMin(std::int64_t v);
  std::int64_t Position() const { return position_; }
  // Ignored when equal to the position, above Max or below Min.
  void SetPosition(std::int64_t v);

  const std::string& PosTextPrefix() const { return posTextPrefix_; }
  void SetPosTextPrefix(const std::string& v);
  const std::string& PosTextSuffix() const { return posTextSuffix_; }
  void SetPosTextSuffix(const std::string& v);
  bool ShowPosText() const { return showPosText_; }
  void SetShowPosText(bool v);
  bool FontShadow() const { return fontShadow_; }
  void SetFontShadow(bool v);
  TColor InBarFontColor() const { return inBarFontColor_; }
  void SetInBarFontColor(TColor v);
  const std::string& VerticalText() const { return verticalText_; }
  void SetVerticalText(const std::string& v);
  int VerticalBorder() const { return verticalBorder_; }
  void SetVerticalBorder(int v);
  const QFont& Font() const { return font_; }
  void SetFont(const QFont& v);
  TColor FontColor() const { return fontColor_; }
  void SetFontColor(TColor v);

  // The text the bar shows: prefix, percentage, suffix.
  std::string PositionText() const;
  // Where the filled part ends on the surface (x for horizontal bars, y for vertical ones).
  int FillBoundary() const { return fillBoundary_; }

  // The colour depth the bar draws for; the screen's, unless a test sets its own.
  using TScreenDepth = std::function<int()>;
  static void SetScreenDepth(TScreenDepth depth);

 protected:
  void DrawControl(QImage& surface) override;

 private:
  void Changed(bool rebuild);
  void DrawGradient(QImage& target) const;
  void DrawPositionText(QImage& surface);
  void DrawVerticalText(QImage& surface);

  TColor backgroundColor_ = clBtnFace;
  QImage barBitmap_;
  TColor barColor1_ = 0x800000;
  TColor barColor2_ = 0xFFFF00;
  TColor barColor3_ = 0xFFFFFF;
  TBarColorStyle barColorStyle_ = cs2Colors;
  TProgressDirection direction_ = pdLeftToRight;
  std::int64_t max_ = 100;
  std::int64_t min_ = 0;
  std::int64_t position_ = 100;
  std::string posTextPrefix_;
  std::string posTextSuffix_ = "%";
  bool showPosText_ = true;
  bool fontShadow_ = false;
  TColor inBarFontColor_ = 0xFFFFFF;
  std::string verticalText_;
  int verticalBorder_ = 10;
  QFont font_;
  TColor fontColor_ = clWindowText;

  QImage cache_;
  bool rebuild_ = true;
  int fillBoundary_ = 0;
};

}  // namespace Units
