// The gradient progress bar, drawn offscreen and read back pixel by pixel: its colours and fill
// against the reference figures of bar_reference.py, its limits and its position text.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "Units/ALProgressBar.h"
#include "tools/testsupport/QtTestApp.h"

using namespace Units;

namespace {

constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();

struct Case {
  const char* name;
  int width, height;  // of the surface
  TProgressDirection direction;
  TBarColorStyle style;
  TColor c1, c2, c3;
  std::int64_t min, max, position;
  int depth = 32;
  int border = 0;
};

const char* DirectionWord(TProgressDirection d) {
  switch (d) {
    case pdLeftToRight: return "ltr";
    case pdRightToLeft: return "rtl";
    case pdBottomToTop: return "btt";
    case pdTopToBottom: return "ttb";
  }
  return "?";
}

// The reference script's line for each case, in order.
std::vector<std::string> Reference(const std::vector<Case>& cases) {
  std::ostringstream input;
  char buf[512];
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::snprintf(buf, sizeof buf, "%zu %d %d %s %d %06X %06X %06X F0F0F0 %lld %lld %lld %d\n", i, c.width,
                  c.height, DirectionWord(c.direction), static_cast<int>(c.style) + 1, c.c1, c.c2, c.c3,
                  static_cast<long long>(c.min), static_cast<long long>(c.max), static_cast<long long>(c.position),
                  c.depth);
    input << buf;
  }
  const std::string inputFile = ::testing::TempDir() + "bar-cases.txt";
  FILE* f = std::fopen(inputFile.c_str(), "w");
  std::fputs(input.str().c_str(), f);
  std::fclose(f);
  const std::string command = "python3 '" ZELVO_BAR_REFERENCE "' < '" + inputFile + "'";
  FILE* p = ::popen(command.c_str(), "r");
  std::vector<std::string> lines;
  std::string line;
  for (int ch; p && (ch = std::fgetc(p)) != EOF;) {
    if (ch == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(ch);
    }
  }
  if (p) ::pclose(p);
  return lines;
}

// The same figures read from a drawn bar: boundary, text and the pixels along its middle.
std::string Drawn(TALProgressBar& bar, const Case& c, std::size_t index) {
  const QImage& s = bar.Surface();
  const bool horizontal = c.direction == pdLeftToRight || c.direction == pdRightToLeft;
  std::string out = std::to_string(index) + " " + std::to_string(bar.FillBoundary()) + " " + bar.PositionText();
  const int length = horizontal ? s.width() : s.height();
  char hex[8];
  for (int i = 0; i < length; ++i) {
    const QRgb px = horizontal ? s.pixel(i, s.height() / 2) : s.pixel(s.width() / 2, i);
    std::snprintf(hex, sizeof hex, " %02X%02X%02X", qRed(px), qGreen(px), qBlue(px));
    out += hex;
  }
  return out;
}

class ProgressBarTest : public ::testing::Test {
 protected:
  void SetUp() override { zelvo::test::QtTestApp(); }
  void TearDown() override { TALProgressBar::SetScreenDepth(nullptr); }
};

}  // namespace

TEST_F(ProgressBarTest, ColoursAndFillMatchTheReference) {
  const std::vector<Case> cases = {
      {"columns of five", 5, 1, pdLeftToRight, cs2Colors, 0x000000, 0xFFFFFF, 0, 0, 100, 100},
      {"ties to even 1", 20, 3, pdLeftToRight, cs2Colors, 0x000000, 0xFFFFFF, 0, 0, 8, 1},
      {"ties to even 3", 20, 3, pdLeftToRight, cs2Colors, 0x000000, 0xFFFFFF, 0, 0, 8, 3},
      {"ties to even 5", 20, 3, pdLeftToRight, cs2Colors, 0x000000, 0xFFFFFF, 0, 0, 8, 5},
      {"ties to even 7", 20, 3, pdLeftToRight, cs2Colors, 0x000000, 0xFFFFFF, 0, 0, 8, 7},
      {"min equals max", 20, 3, pdLeftToRight, cs2Colors, 0x000000, 0xFFFFFF, 0, 5, 5, 5},
      {"one step", 1, 4, pdLeftToRight, cs2Colors, 0x3366CC, 0xFFFFFF, 0, 0, 100, 100},
      {"three colours", 11, 2, pdLeftToRight, cs3Colors, 0x0000FF, 0x00FF00, 0xFF0000, 0, 100, 100},
      {"three colours backwards", 11, 2, pdRightToLeft, cs3Colors, 0x0000FF, 0x00FF00, 0xFF0000, 0, 10, 4},
      {"upwards", 3, 9, pdBottomToTop, cs2Colors, 0x102030, 0xF0E0D0, 0, -50, 50, 0},
      {"downwards, bordered", 4, 12, pdTopToBottom, cs3Colors, 0x000000, 0x808080, 0xFFFFFF, 0, 3, 2, 32, 1},
      {"depth 15", 8, 2, pdLeftToRight, cs3Colors, 0x3366CC, 0xFFFFFF, 0x000000, 0, 4, 3, 15},
      {"depth 16", 8, 2, pdLeftToRight, cs2Colors, 0x3366CC, 0xFFFFFF, 0x000000, 0, 4, 3, 16},
      {"one colour", 8, 2, pdRightToLeft, cs1Color, 0x3366CC, 0xFFFFFF, 0x000000, 0, 4, 3},
      {"widest limits, middle", 20, 2, pdLeftToRight, cs2Colors, 0, 0xFFFFFF, 0, kLow, kHigh, 0},
      {"widest limits, full", 20, 2, pdLeftToRight, cs2Colors, 0, 0xFFFFFF, 0, kLow, kHigh, kHigh},
      {"widest limits, one above", 20, 2, pdRightToLeft, cs2Colors, 0, 0xFFFFFF, 0, kLow, kHigh, kLow + 1},
      {"one apart at the top", 20, 2, pdTopToBottom, cs2Colors, 0, 0xFFFFFF, 0, kHigh - 1, kHigh, kHigh},
  };
  const auto expected = Reference(cases);
  ASSERT_EQ(expected.size(), cases.size()) << "the reference script failed";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    TALProgressBar::SetScreenDepth([d = c.depth] { return d; });
    TALProgressBar bar(nullptr);
    bar.SetShowPosText(false);
    bar.SetBorderStyle(c.border);
    bar.resize(c.width + 2 * c.border, c.height + 2 * c.border);
    bar.SetBackgroundColor(0xF0F0F0);
    bar.SetBarColorStyle(c.style);
    bar.SetDirection(c.direction);
    bar.SetBarColor1(c.c1);
    bar.SetBarColor2(c.c2);
    bar.SetBarColor3(c.c3);
    // Widest first, so every position is accepted.
    bar.SetMin(kLow);
    bar.SetMax(kHigh);
    bar.SetPosition(c.position);
    bar.SetMin(c.min);
    bar.SetMax(c.max);
    ASSERT_EQ(bar.Position(), c.position);
    bar.Redraw();
    EXPECT_EQ(Drawn(bar, c, i), expected[i]);
  }
}

TEST_F(ProgressBarTest, PositionOutsideTheLimitsIsRefusedAndMaxPullsItDown) {
  TALProgressBar bar(nullptr);
  EXPECT_EQ(bar.Position(), 100);
  bar.SetPosition(40);
  bar.SetPosition(101);
  bar.SetPosition(-1);
  EXPECT_EQ(bar.Position(), 40);
  bar.SetMax(30);
  EXPECT_EQ(bar.Position(), 30);
  EXPECT_EQ(bar.FillBoundary(), bar.Surface().width());
  EXPECT_EQ(bar.PositionText(), "100%");
  bar.SetMin(50);  // changes nothing else: the bar is empty, the text as the figures fall
  EXPECT_EQ(bar.Position(), 30);
  EXPECT_EQ(bar.FillBoundary(), 0);
  EXPECT_EQ(bar.PositionText(), "100%");
  bar.SetMin(kLow);
  bar.SetMax(kLow + 1);
  bar.SetMin(kHigh);  // far apart the other way round: still inside the surface
  EXPECT_EQ(bar.FillBoundary(), 0);
  EXPECT_FALSE(bar.PositionText().empty());
}

TEST_F(ProgressBarTest, GradientStepsOutsideTheirRangeAreARangeError) {
  EXPECT_EQ(GradientColor(0x3366CC, 0xFFFFFF, 1, 1), qRgb(0xCC, 0x66, 0x33));
  for (int index : {0, 4}) {
    try {
      GradientColor(0, 0xFFFFFF, index, 3);
      ADD_FAILURE() << index;
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "ColorIndex can't be less than 1 or greater than 3");
    }
  }
  EXPECT_EQ(MulDiv(3, 255, 4), 191);
  EXPECT_EQ(MulDiv(2, 255, 4), 128);
  EXPECT_EQ(MulDiv(2, -255, 4), -128);
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
}

TEST_F(ProgressBarTest, TextOverTheBarIsInTheInBarColourSplitAtTheBarsEnd) {
  for (TProgressDirection d : {pdLeftToRight, pdRightToLeft, pdTopToBottom, pdBottomToTop}) {
    SCOPED_TRACE(DirectionWord(d));
    const bool horizontal = d == pdLeftToRight || d == pdRightToLeft;
    TALProgressBar bar(nullptr);
    bar.SetBorderStyle(0);
    bar.resize(horizontal ? 200 : 40, horizontal ? 40 : 200);
    bar.SetDirection(d);
    bar.SetBarColorStyle(cs1Color);
    bar.SetBarColor1(0x000000);
    bar.SetBackgroundColor(0xFFFFFF);
    bar.SetFontColor(0x00FF00);
    bar.SetInBarFontColor(0x0000FF);
    QFont font("DejaVu Sans");
    font.setPixelSize(24);
    bar.SetFont(font);
    bar.SetPosition(50);
    EXPECT_EQ(bar.PositionText(), "50%");
    const QImage& s = bar.Surface();
    const int boundary = bar.FillBoundary();
    const bool barBefore = d == pdLeftToRight || d == pdTopToBottom;
    int onBar = 0, off = 0;
    for (int y = 0; y < s.height(); ++y)
      for (int x = 0; x < s.width(); ++x) {
        const QRgb px = s.pixel(x, y);
        const bool before = (horizontal ? x : y) < boundary;
        if (px == qRgb(255, 0, 0)) {
          ++onBar;
          EXPECT_EQ(before, barBefore) << x << "," << y;
        }
        if (px == qRgb(0, 255, 0)) {
          ++off;
          EXPECT_NE(before, barBefore) << x << "," << y;
        }
      }
    EXPECT_GT(onBar, 0);
    EXPECT_GT(off, 0);
  }
}
