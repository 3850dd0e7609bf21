// The skinned button, painted offscreen and read back pixel by pixel, and driven by mouse and
// keyboard events: its nine slices, a skin with a missing image, the disabled look, AutoWidth,
// groups, the drop-down menu and the hidden focus button's roles.
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "Platform/core/MachineFolder.h"
#include "Units/ZVButton.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using namespace Units;
using namespace zelvo::test;

namespace {

// Solid slices of distinct sizes: left parts 3 wide, right parts 5 wide, top parts 4 high, bottom
// parts 2 high; every part and state its own colour.
QSize SliceSize(int part) {
  const int w[3] = {3, 6, 5}, h[3] = {4, 6, 2};  // by column (l, m, r) and row (t, m, b)
  const char* name = kSkinPartNames[part];
  const int row = name[0] == 't' ? 0 : name[0] == 'm' ? 1 : 2;
  const int col = name[1] == 'l' ? 0 : name[1] == 'm' ? 1 : 2;
  return {w[col], h[row]};
}
QRgb SliceColour(int part, int state) { return qRgb(20 + 25 * part, 30 + 60 * state, 200 - 10 * part); }

void WriteSolidSkin(const fs::path& folder, const char* style) {
  for (int state = 0; state < kSkinStates; ++state)
    for (int part = 0; part < kSkinParts; ++part) {
      QImage slice(SliceSize(part), QImage::Format_ARGB32);
      slice.fill(SliceColour(part, state));
      const fs::path file = folder / (std::string("btn_") + style + "_" + kSkinStateNames[state] + "_" +
                                      kSkinPartNames[part] + ".png");
      ASSERT_TRUE(slice.save(QString::fromStdString(file.string()), "PNG"));
    }
}

// Within `tolerance` in each channel.
::testing::AssertionResult Near(QRgb actual, QRgb expected, int tolerance = 0) {
  if (std::abs(qRed(actual) - qRed(expected)) <= tolerance && std::abs(qGreen(actual) - qGreen(expected)) <= tolerance &&
      std::abs(qBlue(actual) - qBlue(expected)) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hex << "0x" << (actual & 0xFFFFFF) << " is not 0x" << (expected & 0xFFFFFF);
}

QImage Solid(int size, QRgb colour) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(colour);
  return image;
}

QRgb Faded(QRgb c) { return qRgb((qRed(c) + 255) / 2, (qGreen(c) + 255) / 2, (qBlue(c) + 255) / 2); }

// A white parent and the data folder the button's skins come from, set before anything paints.
class ButtonTest : public MachineTest {
 protected:
  void SetUp() override {
    QtTestApp();
    MachineTest::SetUp();
    previousData_ = win::machine::DataFolder();
    parent_ = std::make_unique<QWidget>();
    parent_->resize(300, 100);
    QPalette white = parent_->palette();
    white.setColor(QPalette::Window, Qt::white);
    parent_->setPalette(white);
  }
  void TearDown() override {
    parent_.reset();
    FreeButtonSkins();
    ::setenv("ZELVO_DATA", previousData_.c_str(), 1);
    MachineTest::TearDown();
  }
  void UseData(const fs::path& folder) { ::setenv("ZELVO_DATA", folder.c_str(), 1); }
  void UseSolidWebSkin() {
    WriteSolidSkin(data_.path(), "web");
    UseData(data_.path());
  }

  std::unique_ptr<QWidget> parent_;
  fs::path previousData_;
  TempDir data_;
};

void Press(QWidget* w, QPoint at) { QTest::mousePress(w, Qt::LeftButton, {}, at); }
void Release(QWidget* w, QPoint at) { QTest::mouseRelease(w, Qt::LeftButton, {}, at); }
void Move(QWidget* w, QPoint at) {
  QMouseEvent move(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(w, &move);
}

}  // namespace

TEST_F(ButtonTest, NineSlicesFillTheirPlacesInEveryState) {
  UseSolidWebSkin();
  enum Part { TL, ML, BL, TM, MM, BM, TR, MR, BR };
  // Points of a 40 x 30 button and the slice that covers each.
  const struct {
    QPoint at;
    Part part;
  } points[] = {{{0, 0}, TL},   {{2, 3}, TL},   {{3, 0}, TM},   {{34, 3}, TM},  {{35, 0}, TR},  {{39, 3}, TR},
                {{0, 4}, ML},   {{2, 27}, ML},  {{3, 4}, MM},   {{34, 27}, MM}, {{20, 15}, MM}, {{35, 4}, MR},
                {{39, 27}, MR}, {{0, 28}, BL},  {{2, 29}, BL},  {{3, 28}, BM},  {{34, 29}, BM}, {{35, 28}, BR},
                {{39, 29}, BR}};
  const struct {
    const char* name;
    int state;
    std::function<void(TZVButton&)> make;
  } rows[] = {
      {"def", 0, [](TZVButton&) {}},
      {"hot", 1, [](TZVButton& b) {
         QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
         QApplication::sendEvent(&b, &enter);
       }},
      {"dwn", 2, [](TZVButton& b) { b.SetGroupIndex(1), b.SetDown(true); }},
      {"dis", 3, [](TZVButton& b) { b.setEnabled(false); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TZVButton button(parent_.get());
    button.setGeometry(10, 10, 40, 30);
    row.make(button);
    const QImage& face = button.PaintFace();
    ASSERT_EQ(face.size(), QSize(40, 30));
    EXPECT_FALSE(button.Flat());
    for (const auto& pt : points) {
      const QRgb colour = SliceColour(pt.part, row.state);
      EXPECT_TRUE(Near(face.pixel(pt.at), row.state == 3 ? Faded(colour) : colour, row.state == 3 ? 1 : 0))
          << kSkinPartNames[pt.part] << " at " << pt.at.x() << "," << pt.at.y();
    }
  }
}

TEST_F(ButtonTest, AMissingLightHotMiddleLeavesLightButtonsFlatAndWebOnesSkinned) {
  for (const auto& e : fs::directory_iterator(previousData_))
    if (e.path().filename().string().rfind("btn_", 0) == 0 && e.path().filename() != "btn_light_hot_mm.png")
      fs::copy_file(e.path(), data_.path() / e.path().filename());
  UseData(data_.path());
  QImage webMiddle;
  ASSERT_TRUE(webMiddle.load(QString::fromStdString((previousData_ / "btn_web_def_mm.png").string())));

  TZVButton light(parent_.get()), web(parent_.get()), laterLight(parent_.get());
  for (TZVButton* b : {&light, &web, &laterLight}) b->setGeometry(0, 0, 60, 24);
  light.SetButtonStyle(btStyleLight);
  laterLight.SetButtonStyle(btStyleLight);
  EXPECT_EQ(light.ButtonStyle(), btStyleLight);

  const QImage lightFace = light.PaintFace();
  EXPECT_TRUE(light.Flat());
  EXPECT_EQ(lightFace.pixel(30, 12), qRgb(255, 255, 255));  // no skin, no edge: the parent shows
  EXPECT_EQ(lightFace.pixel(0, 0), qRgb(255, 255, 255));
  const QImage webFace = web.PaintFace();
  EXPECT_FALSE(web.Flat());
  EXPECT_TRUE(Near(webFace.pixel(30, 12), webMiddle.pixel(webMiddle.width() / 2, 12 - 4), 2));
  laterLight.PaintFace();
  EXPECT_TRUE(laterLight.Flat());
}

TEST_F(ButtonTest, DisabledFacesFadeWithGreyCaptionAndHalfGlyph) {
  UseSolidWebSkin();
  TZVButton button(parent_.get());
  button.setGeometry(0, 0, 120, 40);
  button.SetGlyph(Solid(10, qRgb(255, 0, 0)));
  QFont font("DejaVu Sans");
  font.setPixelSize(20);
  button.setFont(font);
  button.SetCaption("&MMM");
  button.setEnabled(false);
  const QImage& face = button.PaintFace();
  const QRgb middle = SliceColour(4, 3);
  const QRgb halfGlyph = qRgb((255 * 128 + qRed(middle) * 127) / 255, (qGreen(middle) * 127) / 255,
                              (qBlue(middle) * 127) / 255);
  bool glyphSeen = false, greySeen = false, enabledColourSeen = false;
  for (int y = 0; y < face.height(); ++y)
    for (int x = 0; x < face.width(); ++x) {
      glyphSeen = glyphSeen || Near(face.pixel(x, y), Faded(halfGlyph), 2);
      greySeen = greySeen || Near(face.pixel(x, y), Faded(qRgb(167, 169, 172)), 1);
      enabledColourSeen = enabledColourSeen || qRed(face.pixel(x, y)) < 100;
    }
  EXPECT_TRUE(glyphSeen);
  EXPECT_TRUE(greySeen);
  EXPECT_FALSE(enabledColourSeen);  // nothing is drawn at full strength
  EXPECT_FALSE(button.FocusButton()->isEnabled());
}

TEST_F(ButtonTest, AutoWidthFollowsTheContentPlusTwelve) {
  TZVButton button(parent_.get());
  button.setGeometry(0, 0, 200, 24);
  button.SetFlat(true);
  button.SetAutoWidth(true);
  const QFontMetrics metrics(button.font());
  const QImage glyph = Solid(16, qRgb(255, 0, 0));
  QMenu menu;
  const struct {
    const char* name;
    const char* caption;
    bool glyph;
    bool menu;
    int extra;  // beyond the caption's width
  } rows[] = {
      {"caption", "Short", false, false, 0},
      {"longer caption", "A much longer caption", false, false, 0},
      {"accelerator not counted", "&Open", false, false, 0},
      {"glyph and spacing", "Open", true, false, 16 + 4},
      {"drop-down arrow", "Open", false, true, 9},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    button.SetCaption(r.caption);
    button.SetGlyph(r.glyph ? glyph : QImage());
    button.SetDropdownMenu(r.menu ? &menu : nullptr);
    button.PaintFace();  // resizes
    const QImage& face = button.PaintFace();
    const int expected = metrics.horizontalAdvance(QString(r.caption).remove('&')) + r.extra + 12;
    EXPECT_EQ(button.width(), expected);
    EXPECT_EQ(face.width(), expected);
  }
}

TEST_F(ButtonTest, GlyphsStayInsideTheContentBox) {
  UseSolidWebSkin();
  TZVButton button(parent_.get());
  button.setGeometry(0, 0, 60, 24);
  button.SetGlyph(Solid(10, qRgb(255, 0, 0)));
  // The content box is 2 pixels inside a skinned face: x 2..57.
  for (auto [alignment, left] : {std::pair{gaLeft, 2 + (56 - 14) / 2}, std::pair{gaCenter, 2 + (56 - 10) / 2},
                                 std::pair{gaRight, 2 + 56 - 10}}) {
    SCOPED_TRACE(alignment);
    button.SetGlyphAlignment(alignment);
    const QImage& face = button.PaintFace();
    int first = -1, last = -1;
    for (int x = 0; x < face.width(); ++x)
      if (face.pixel(x, 12) == qRgb(255, 0, 0)) {
        if (first < 0) first = x;
        last = x;
      }
    EXPECT_EQ(first, left);
    EXPECT_EQ(last, left + 9);
  }
}

TEST_F(ButtonTest, GroupsKeepOneButtonDownAndTheLastRowIsInside) {
  TZVButton a(parent_.get()), b(parent_.get()), c(parent_.get()), loose(parent_.get());
  int clicks = 0;
  for (TZVButton* x : {&a, &b, &c}) x->SetGroupIndex(1), x->setGeometry(0, 0, 40, 20);
  b.OnClick = [&] { ++clicks; };
  loose.SetDown(true);
  EXPECT_FALSE(loose.Down());  // no group, no down state

  a.SetDown(true);
  b.SetDown(true);
  EXPECT_FALSE(a.Down());
  EXPECT_TRUE(b.Down());
  b.SetDown(false);
  EXPECT_TRUE(b.Down());  // the one down button of a group without AllowAllUp
  c.SetAllowAllUp(true);  // broadcast: the group takes it
  EXPECT_TRUE(a.AllowAllUp());
  EXPECT_TRUE(b.AllowAllUp());
  b.SetDown(false);
  EXPECT_FALSE(b.Down());

  // A click inside toggles the down state; the last row is inside, the row below is not.
  Press(&b, {5, 5});
  Move(&b, {5, 20});
  EXPECT_EQ(b.State(), 0);
  Move(&b, {5, 19});
  EXPECT_EQ(b.State(), 2);
  Release(&b, {39, 19});
  EXPECT_TRUE(b.Down());
  EXPECT_EQ(clicks, 1);
  Press(&b, {5, 5});
  Release(&b, {5, 20});
  EXPECT_TRUE(b.Down());
  EXPECT_EQ(clicks, 1);
}

TEST_F(ButtonTest, PressingWhileTheDropDownIsOpenClosesItWithoutReopening) {
  UseSolidWebSkin();
  parent_->show();
  TZVButton button(parent_.get());
  button.setGeometry(10, 10, 60, 24);
  button.show();
  QMenu menu;
  menu.addAction("Item");
  int shown = 0, clicks = 0;
  button.OnClick = [&] { ++clicks; };
  QObject::connect(&menu, &QMenu::aboutToShow, [&] { ++shown; });
  QRgb whileOpen = 0;
  auto closeSoon = [&] {
    QTimer::singleShot(0, &menu, [&] {
      EXPECT_TRUE(button.DropDownOpen());
      EXPECT_EQ(button.State(), 2);
      whileOpen = button.PaintFace().pixel(30, 12);
      menu.close();
    });
  };
  button.SetDxDropdownMenu(&menu);
  closeSoon();
  Press(&button, {5, 5});
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(whileOpen, SliceColour(4, 2));  // pressed while open
  EXPECT_EQ(button.State(), 0);
  // The press that closed the menu reaches the button while the menu still counts as open.
  Press(&button, {5, 5});
  Release(&button, {5, 5});
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(button.State(), 0);
  EXPECT_TRUE(Near(button.PaintFace().pixel(30, 12), SliceColour(4, 0)) ||
              Near(button.PaintFace().pixel(30, 12), SliceColour(4, 1)));
  // Once that moment has passed, a press opens it again; Enter on the focus button does too.
  // (Waited for, not timed: on a loaded machine the moment's timer can run late.)
  ASSERT_TRUE(QTest::qWaitFor([&] { return !button.DropDownOpen(); }, 5000));
  closeSoon();
  Press(&button, {5, 5});
  EXPECT_EQ(shown, 2);
  closeSoon();
  button.FocusButton()->click();
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(button.DropdownMenu(), nullptr);
  button.SetDropdownMenu(&menu);
  EXPECT_EQ(button.DxDropdownMenu(), nullptr);
}

TEST_F(ButtonTest, TheFocusButtonCarriesFocusTabOrderDefaultCancelAndAccelerator) {
  QDialog dialog;
  QLineEdit edit(&dialog);
  TZVButton ok(&dialog), cancel(&dialog), apply(&dialog);
  ok.SetCaption("OK");
  ok.SetDefault(true);
  cancel.SetCaption("Cancel");
  cancel.SetCancel(true);
  apply.SetCaption("&Apply");
  QWidget::setTabOrder(&edit, ok.FocusButton());
  QWidget::setTabOrder(ok.FocusButton(), cancel.FocusButton());
  std::string clicked;
  ok.OnClick = [&] { clicked += "ok "; };
  cancel.OnClick = [&] { clicked += "cancel "; };
  apply.OnClick = [&] { clicked += "apply "; };
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  edit.setFocus();
  EXPECT_TRUE(ok.Default());
  EXPECT_TRUE(cancel.Cancel());
  EXPECT_EQ(ok.FocusButton()->geometry(), QRect(-10, -10, 0, 0));

  QTest::keyClick(&edit, Qt::Key_Return);
  QTest::keyClick(&edit, Qt::Key_Escape);
  QTest::keyClick(&edit, Qt::Key_A, Qt::AltModifier);
  // An accelerator clicks the way a push button does: after showing the press for a moment.
  EXPECT_TRUE(QTest::qWaitFor([&] { return clicked == "ok cancel apply "; })) << clicked;
  EXPECT_TRUE(dialog.isVisible());

  edit.setFocus();
  QTest::keyClick(&edit, Qt::Key_Tab);
  EXPECT_TRUE(ok.FocusButton()->hasFocus());
  QTest::keyClick(ok.FocusButton(), Qt::Key_Tab);
  EXPECT_TRUE(cancel.FocusButton()->hasFocus());
  QTest::keyClick(cancel.FocusButton(), Qt::Key_Space);
  EXPECT_EQ(clicked, "ok cancel apply cancel ");
  EXPECT_FALSE(ok.focusPolicy() != Qt::NoFocus);  // the button itself never takes the focus
}
