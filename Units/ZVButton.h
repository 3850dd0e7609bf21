#pragma once
// TZVButton: the suite's push button, painted in nine slices from the PNG images of its style,
// with a speed button's groups and down state, a glyph, and an optional drop-down menu. The button
// itself never takes the keyboard focus: its hidden TFocusButton, a standard push button of no
// size on the same parent, carries the focus, the tab order, the default and cancel roles and
// the accelerator, and clicks the button when the keyboard does.
#include <functional>
#include <memory>
#include <string>

#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "Units/Graphics.h"

class QMenu;
class QShortcut;

namespace Units {

enum TZVButtonStyle { btStyleWeb = 0, btStyleLight = 1 };
enum TGlyphAlignment { gaLeft, gaCenter, gaRight };
enum TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };

// The nine parts and four states of a skin; image index = 4 x part + state.
constexpr int kSkinParts = 9;
constexpr int kSkinStates = 4;
extern const char* const kSkinPartNames[kSkinParts];    // tl ml bl tm mm bm tr mr br
extern const char* const kSkinStateNames[kSkinStates];  // def hot dwn dis

struct TZVButtonGraphics {
  std::string style;
  bool attempted = false;
  bool complete = false;
  QImage images[kSkinParts * kSkinStates];
};

// Loads a skin's 36 images from the data folder ("btn_<style>_<state>_<part>.png"), once per
// skin; the first image that fails stops the loading, and the skin is complete only with all 36.
void LoadButtonSkin(TZVButtonGraphics& skin);
bool LoadSkinImage(const std::string& name, QImage& image);
// Frees the images of every skin loaded so far; the next paint loads them again.
void FreeButtonSkins();
// The running program's folder followed by "data\", where the menu bars find their images.
void GetDataFolder(std::string& folder);

class TZVButton;

class TFocusButton : public QPushButton {
 public:
  TFocusButton(TZVButton* button, QWidget* parent);
  TZVButton* Button() const { return button_; }
  void SetCancel(bool cancel);
  bool Cancel() const { return cancel_ != nullptr; }

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  friend class TZVButton;
  TZVButton* button_;
  QShortcut* cancel_ = nullptr;
};

class TZVButton : public QWidget {
 public:
  explicit TZVButton(QWidget* owner);
  ~TZVButton() override;

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  TZVButtonStyle ButtonStyle() const;
  void SetButtonStyle(int style);
  bool Flat() const { return flat_; }
  void SetFlat(bool flat);
  bool AutoWidth() const { return autoWidth_; }
  void SetAutoWidth(bool v);
  int GroupIndex() const { return groupIndex_; }
  void SetGroupIndex(int v);
  bool AllowAllUp() const { return allowAllUp_; }
  void SetAllowAllUp(bool v);
  bool Down() const { return down_; }
  void SetDown(bool v);
  int Spacing() const { return spacing_; }
  void SetSpacing(int v);
  int Margin() const { return margin_; }
  void SetMargin(int v);
  TButtonLayout Layout() const { return layout_; }
  void SetLayout(TButtonLayout v) { layout_ = v; }
  TGlyphAlignment GlyphAlignment() const { return glyphAlignment_; }
  void SetGlyphAlignment(TGlyphAlignment v);
  const std::string& GlyphFileName() const { return glyphFileName_; }
  void SetGlyphFileName(const std::string& name);
  const QImage& Glyph() const { return glyph_; }
  void SetGlyph(const QImage& glyph);
  TColor FontColor() const { return fontColor_; }
  void SetFontColor(TColor v);

  // A menu shown under the button when it is pressed; the two kinds exclude each other.
  QMenu* DropdownMenu() const { return dropdownMenu_; }
  void SetDropdownMenu(QMenu* menu);
  QMenu* DxDropdownMenu() const { return dxDropdownMenu_; }
  void SetDxDropdownMenu(QMenu* menu);
  bool DropDownOpen() const { return dropDownOpen_; }

  // Kept by the focus button.
  bool Default() const;
  void SetDefault(bool v);
  bool Cancel() const;
  void SetCancel(bool v);
  bool TabStop() const;
  void SetTabStop(bool v);
  TFocusButton* FocusButton() const { return focusButton_.data(); }

  std::function<void()> OnClick;
  std::function<void()> OnDblClick;
  void Click();

  // Paints the face as it is now and returns it (the button's size, 32-bit ARGB).
  const QImage& PaintFace();
  // The width that shows the glyph, the caption and the drop-down arrow whole (what AutoWidth
  // gives the button).
  int FaceWidth() const;

  // 0 up, 1 disabled, 2 pressed, 3 down.
  int State() const { return state_; }
  bool Hot() const { return hot_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class TFocusButton;
  // The sizes of the face's glyph (with its spacing), caption and drop-down arrow.
  struct TFaceParts {
    QSize Caption, Glyph, Arrow;
    int Width() const { return Caption.width() + Glyph.width() + Arrow.width(); }
  };
  TFaceParts FaceParts() const;
  void OpenDropdown();
  void ButtonPressed(int groupIndex, TZVButton* sender);
  void BroadcastPressed();
  void PlaceFocusButton();
  void SetHot(bool hot);
  bool Inside(const QPoint& p) const;

  std::string caption_;
  TZVButtonGraphics* skin_;
  bool flat_ = false;
  bool autoWidth_ = false;
  int groupIndex_ = 0;
  bool allowAllUp_ = false;
  bool down_ = false;
  int spacing_ = 4;
  int margin_ = -1;
  TButtonLayout layout_ = blGlyphLeft;
  TGlyphAlignment glyphAlignment_ = gaLeft;
  std::string glyphFileName_;
  QImage glyph_;
  TColor fontColor_ = clWindowText;
  QMenu* dropdownMenu_ = nullptr;
  QMenu* dxDropdownMenu_ = nullptr;

  QPointer<TFocusButton> focusButton_;
  bool hot_ = false;
  bool tracking_ = false;
  bool dropDownOpen_ = false;
  bool focused_ = false;
  bool keyboardCues_ = true;
  int state_ = 0;
  QImage face_;
};

}  // namespace Units
