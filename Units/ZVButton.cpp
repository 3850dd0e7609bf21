#include "Units/ZVButton.h"

#include <algorithm>
#include <mutex>

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QTimer>

#include "Outside/Corekit/Zvregistry.h"
#include "Units/Imagehelper.h"

namespace Units {

const char* const kSkinPartNames[kSkinParts] = {"tl", "ml", "bl", "tm", "mm", "bm", "tr", "mr", "br"};
const char* const kSkinStateNames[kSkinStates] = {"def", "hot", "dwn", "dis"};

namespace {

enum Part { TL, ML, BL, TM, MM, BM, TR, MR, BR };

struct Skins {
  std::mutex mutex;
  TZVButtonGraphics web{"web"}, light{"light"};
  std::vector<TZVButtonGraphics*> loaded;
};
Skins& AllSkins() {
  static Skins s;
  return s;
}

const QImage& SkinImage(const TZVButtonGraphics& skin, int part, int state) {
  return skin.images[kSkinStates * part + state];
}

QString QtText(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The caption as shown: "&&" is one "&", a single "&" marks the accelerator and is not shown.
QString WithoutAccelerators(const QString& caption) {
  QString out;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    if (caption[i] == u'&' && i + 1 < caption.size()) ++i;
    else if (caption[i] == u'&') continue;
    out += caption[i];
  }
  return out;
}

QImage Stretched(const QImage& image, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  if (image.width() == width && image.height() == height) return image;
  return image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

bool LoadSkinImage(const std::string& name, QImage& image) {
  return Imagehelper::LoadBitmap32FromPNG(Zvregistry::CurAppDataDir() + name, image);
}

void LoadButtonSkin(TZVButtonGraphics& skin) {
  auto& all = AllSkins();
  std::lock_guard lock(all.mutex);
  if (skin.attempted) return;
  skin.attempted = true;
  all.loaded.push_back(&skin);
  int loaded = 0;
  for (int state = 0; state < kSkinStates && loaded == kSkinParts * state; ++state) {
    for (int part = 0; part < kSkinParts; ++part) {
      const std::string name = "btn_" + skin.style + "_" + kSkinStateNames[state] + "_" + kSkinPartNames[part] + ".png";
      if (!LoadSkinImage(name, skin.images[kSkinStates * part + state])) break;
      ++loaded;
    }
  }
  skin.complete = loaded == kSkinParts * kSkinStates;
}

void FreeButtonSkins() {
  auto& all = AllSkins();
  std::lock_guard lock(all.mutex);
  for (TZVButtonGraphics* skin : all.loaded) {
    for (QImage& image : skin->images) image = QImage();
    skin->attempted = skin->complete = false;
  }
  all.loaded.clear();
}

void GetDataFolder(std::string& folder) { folder = Zvregistry::CurAppDir() + "data\\"; }

// ---- the focus button ------------------------------------------------------------------------

TFocusButton::TFocusButton(TZVButton* button, QWidget* parent) : QPushButton(parent), button_(button) {
  setGeometry(-10, -10, 0, 0);
  setAutoDefault(false);
  // Enter, Space, the accelerator and the default and cancel keys all end here.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (!button_) return;
    if (focusPolicy() != Qt::NoFocus) setFocus(Qt::OtherFocusReason);
    if (button_->dropdownMenu_ || button_->dxDropdownMenu_)
      button_->OpenDropdown();
    else
      button_->Click();
  });
}

void TFocusButton::SetCancel(bool cancel) {
  if (cancel == Cancel()) return;
  if (cancel) {
    cancel_ = new QShortcut(QKeySequence(Qt::Key_Escape), this, this, [this] { click(); }, Qt::WindowShortcut);
  } else {
    delete cancel_;
    cancel_ = nullptr;
  }
}

void TFocusButton::focusInEvent(QFocusEvent* event) {
  QPushButton::focusInEvent(event);
  if (button_) button_->focused_ = true, button_->update();
}

void TFocusButton::focusOutEvent(QFocusEvent* event) {
  QPushButton::focusOutEvent(event);
  if (button_) button_->focused_ = false, button_->update();
}

// ---- the button ------------------------------------------------------------------------------

TZVButton::TZVButton(QWidget* owner) : QWidget(owner), skin_(&AllSkins().web) {
  resize(23, 22);
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
  focusButton_ = new TFocusButton(this, owner ? owner : this);
  focusButton_->show();
}

TZVButton::~TZVButton() {
  if (focusButton_) focusButton_->button_ = nullptr;
  delete focusButton_.data();
}

void TZVButton::SetCaption(const std::string& caption) {
  caption_ = caption;
  // The focus button carries the caption too, so its accelerator works.
  if (focusButton_) focusButton_->setText(QtText(caption));
  update();
}

TZVButtonStyle TZVButton::ButtonStyle() const { return skin_ == &AllSkins().light ? btStyleLight : btStyleWeb; }

void TZVButton::SetButtonStyle(int style) {
  if (style == btStyleWeb) skin_ = &AllSkins().web;
  else if (style == btStyleLight) skin_ = &AllSkins().light;
  else return;
  update();
}

void TZVButton::SetFlat(bool flat) { flat_ = flat, update(); }
void TZVButton::SetAutoWidth(bool v) { autoWidth_ = v, update(); }
void TZVButton::SetSpacing(int v) { spacing_ = v, update(); }
void TZVButton::SetMargin(int v) { margin_ = std::max(-1, v); }
void TZVButton::SetGlyphAlignment(TGlyphAlignment v) { glyphAlignment_ = v, update(); }
void TZVButton::SetFontColor(TColor v) { fontColor_ = v, update(); }

void TZVButton::SetGlyphFileName(const std::string& name) {
  glyphFileName_ = name;
  if (!name.empty()) {
    QImage loaded;
    if (Imagehelper::LoadBitmap32FromPNG(Zvregistry::CurAppDataDir() + name, loaded)) glyph_ = loaded;
  }
  update();
}

void TZVButton::SetGlyph(const QImage& glyph) {
  glyph_ = glyph.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  update();
}

void TZVButton::SetDropdownMenu(QMenu* menu) {
  dropdownMenu_ = menu;
  if (menu) dxDropdownMenu_ = nullptr;
  update();
}

void TZVButton::SetDxDropdownMenu(QMenu* menu) {
  dxDropdownMenu_ = menu;
  if (menu) dropdownMenu_ = nullptr;
  update();
}

bool TZVButton::Default() const { return focusButton_ && focusButton_->isDefault(); }
void TZVButton::SetDefault(bool v) {
  if (focusButton_) focusButton_->setDefault(v);
}
bool TZVButton::Cancel() const { return focusButton_ && focusButton_->Cancel(); }
void TZVButton::SetCancel(bool v) {
  if (focusButton_) focusButton_->SetCancel(v);
}
bool TZVButton::TabStop() const { return focusButton_ && focusButton_->focusPolicy() != Qt::NoFocus; }
void TZVButton::SetTabStop(bool v) {
  if (focusButton_) focusButton_->setFocusPolicy(v ? Qt::StrongFocus : Qt::NoFocus);
}

void TZVButton::Click() {
  if (OnClick) OnClick();
}

// ---- groups ----

void TZVButton::SetGroupIndex(int v) {
  groupIndex_ = v;
  BroadcastPressed();
}

void TZVButton::SetAllowAllUp(bool v) {
  allowAllUp_ = v;
  BroadcastPressed();
}

void TZVButton::SetDown(bool v) {
  if (groupIndex_ == 0) v = false;
  if (v == down_) return;
  if (down_ && !allowAllUp_) return;  // the one down button of its group stays down
  down_ = v;
  if (isEnabled()) state_ = v ? 3 : 0;
  update();
  if (v) BroadcastPressed();
}

void TZVButton::BroadcastPressed() {
  if (groupIndex_ == 0 || !parentWidget()) return;
  // No meta-object of its own, so its siblings are told apart by their C++ type.
  for (QWidget* child : parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (auto* other = dynamic_cast<TZVButton*>(child); other && other != this) other->ButtonPressed(groupIndex_, this);
}

void TZVButton::ButtonPressed(int groupIndex, TZVButton* sender) {
  if (groupIndex != groupIndex_) return;
  if (sender->down_ && down_) {
    down_ = false;
    state_ = 0;
    update();
  }
  allowAllUp_ = sender->allowAllUp_;
}

// ---- mouse and keyboard ----

bool TZVButton::Inside(const QPoint& p) const {
  // The last row and the last column are the button's own; one beyond is outside.
  return p.x() >= 0 && p.x() < width() && p.y() >= 0 && p.y() < height();
}

void TZVButton::SetHot(bool hot) {
  hot = hot && isEnabled() && window()->isEnabled();
  if (hot == hot_) return;
  hot_ = hot;
  update();
}

void TZVButton::enterEvent(QEnterEvent*) {
  if (!QWidget::mouseGrabber() || QWidget::mouseGrabber() == this) SetHot(true);
}

void TZVButton::leaveEvent(QEvent*) {
  if (!tracking_) SetHot(false);
}

void TZVButton::mousePressEvent(QMouseEvent* event) {
  if (focusButton_ && focusButton_->focusPolicy() != Qt::NoFocus && focusButton_->isEnabled()) {
    focusButton_->setFocus(Qt::MouseFocusReason);
    focused_ = false;  // the mouse shows no focus rectangle
  }
  if (event->button() != Qt::LeftButton || !isEnabled()) return;
  if (!down_) {
    state_ = 2;
    update();
  }
  if (!dropdownMenu_ && !dxDropdownMenu_) {
    tracking_ = true;
  } else if (dropDownOpen_) {
    state_ = 0;  // this press closed the menu; it does not open it again
    update();
  } else {
    OpenDropdown();
  }
}

void TZVButton::mouseMoveEvent(QMouseEvent* event) {
  if (tracking_) {
    const int state = down_ ? 3 : Inside(event->position().toPoint()) ? 2 : 0;
    if (state != state_) state_ = state, update();
  } else if (!hot_) {
    SetHot(Inside(event->position().toPoint()));
  }
}

void TZVButton::mouseReleaseEvent(QMouseEvent* event) {
  if (!tracking_) return;
  tracking_ = false;
  const bool inside = Inside(event->position().toPoint());
  if (groupIndex_ == 0) {
    state_ = 0;
    hot_ = false;
    if (inside) update();
  } else if (inside) {
    SetDown(!down_);
    if (!down_) state_ = 0;
    update();
  } else if (down_) {
    state_ = 3;
    update();
  }
  if (inside) Click();
  SetHot(Inside(mapFromGlobal(QCursor::pos())) && underMouse());
}

void TZVButton::mouseDoubleClickEvent(QMouseEvent* event) {
  mousePressEvent(event);
  if (down_ && OnDblClick) OnDblClick();
}

void TZVButton::OpenDropdown() {
  QMenu* menu = dropdownMenu_ ? dropdownMenu_ : dxDropdownMenu_;
  if (!menu) return;
  dropDownOpen_ = true;
  state_ = 2;
  update();
  menu->exec(mapToGlobal(QPoint(0, height())));
  state_ = 0;
  SetHot(underMouse());
  update();
  // A press that closed the menu arrives before this ends the open state, so it does not reopen.
  QTimer::singleShot(1, this, [this] { dropDownOpen_ = false; });
}

void TZVButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    if (focusButton_) focusButton_->setEnabled(isEnabled());
    if (!isEnabled()) SetHot(false);
    update();
  } else if (event->type() == QEvent::FontChange) {
    update();
  } else if (event->type() == QEvent::ParentChange) {
    PlaceFocusButton();
  }
  QWidget::changeEvent(event);
}

void TZVButton::PlaceFocusButton() {
  if (!focusButton_) return;
  QWidget* parent = parentWidget() ? parentWidget() : this;
  if (focusButton_->parentWidget() != parent) {
    focusButton_->setParent(parent);
    focusButton_->setGeometry(-10, -10, 0, 0);
    focusButton_->show();
  }
}

// ---- painting ----

TZVButton::TFaceParts TZVButton::FaceParts() const {
  const QString shown = WithoutAccelerators(QtText(caption_));
  const QFontMetrics metrics(font());
  TFaceParts parts;
  parts.Caption = QSize(shown.isEmpty() ? 0 : metrics.horizontalAdvance(shown), metrics.height());
  parts.Glyph = glyph_.isNull() ? QSize(0, 16) : QSize(glyph_.width() + spacing_, glyph_.height());
  parts.Arrow = dropdownMenu_ || dxDropdownMenu_ ? QSize(9, 3) : QSize(0, 0);
  return parts;
}

int TZVButton::FaceWidth() const { return FaceParts().Width() + 12; }

void TZVButton::paintEvent(QPaintEvent*) {
  const QImage& face = PaintFace();
  if (face.size() != size()) return;  // AutoWidth resized the button; the resize repaints
  QPainter(this).drawImage(0, 0, face);
}

const QImage& TZVButton::PaintFace() {
  if (width() <= 0) return face_;
  if (!flat_) {
    LoadButtonSkin(*skin_);
    if (!skin_->complete) flat_ = true;  // for good
  }
  PlaceFocusButton();

  if (isEnabled() && state_ == 1) state_ = down_ && groupIndex_ != 0 ? 3 : 0;
  if (!isEnabled()) state_ = 1, tracking_ = false;

  QImage work(size(), QImage::Format_ARGB32_Premultiplied);
  const QWidget* back = parentWidget() ? parentWidget() : this;
  work.fill(back->palette().color(back->backgroundRole()));
  const QImage background = work.copy();

  const int skinState = !isEnabled() ? 3 : (state_ == 2 || state_ == 3) ? 2 : hot_ ? 1 : 0;
  QRect content = rect();
  QPainter p(&work);
  if (flat_) {
    if (state_ == 2 || state_ == 3 || (hot_ && isEnabled())) {
      const bool sunken = state_ == 2 || state_ == 3;
      const QColor light = Qt::white, dark = ColorToQColor(clBtnShadow);
      p.setPen(sunken ? dark : light);
      p.drawLine(0, 0, width() - 1, 0);
      p.drawLine(0, 0, 0, height() - 1);
      p.setPen(sunken ? light : dark);
      p.drawLine(0, height() - 1, width() - 1, height() - 1);
      p.drawLine(width() - 1, 0, width() - 1, height() - 1);
    }
    content.adjust(1, 1, -1, -1);
  } else {
    auto img = [&](Part part) -> const QImage& { return SkinImage(*skin_, part, skinState); };
    const int w = width(), h = height();
    const int left = img(ML).width(), right = img(MR).width(), top = img(TM).height(), bottom = img(BM).height();
    p.drawImage(0, 0, img(TL));
    p.drawImage(0, h - img(BL).height(), img(BL));
    p.drawImage(w - img(TR).width(), 0, img(TR));
    p.drawImage(w - img(BR).width(), h - img(BR).height(), img(BR));
    p.drawImage(0, img(TL).height(), Stretched(img(ML), left, h - img(TL).height() - img(BL).height()));
    p.drawImage(w - right, img(TR).height(), Stretched(img(MR), right, h - img(TR).height() - img(BR).height()));
    p.drawImage(img(TL).width(), 0, Stretched(img(TM), w - img(TL).width() - img(TR).width(), top));
    p.drawImage(img(BL).width(), h - bottom, Stretched(img(BM), w - img(BL).width() - img(BR).width(), bottom));
    p.drawImage(left, top, Stretched(img(MM), w - left - right, h - top - bottom));
    content.adjust(2, 2, -2, -2);
  }

  if (isEnabled() && focused_) {
    QPen dots(Qt::black);
    dots.setDashPattern({1, 1});
    p.setPen(dots);
    p.drawRect(content.adjusted(1, 1, -2, -2));
  }

  const QPoint offset = (state_ == 2 || state_ == 3) ? QPoint(1, 1) : QPoint(0, 0);
  const QString caption = QtText(caption_);
  const QString shown = WithoutAccelerators(caption);
  p.setFont(font());
  const TFaceParts parts = FaceParts();
  const QSize captionSize = parts.Caption, glyphBox = parts.Glyph, arrowBox = parts.Arrow;
  const bool hasMenu = dropdownMenu_ || dxDropdownMenu_;
  const int totalWidth = parts.Width();
  const int totalHeight = std::max({captionSize.height(), glyphBox.height(), arrowBox.height()});

  if (autoWidth_ && FaceWidth() != width()) {
    p.end();
    resize(FaceWidth(), height());
    return face_;
  }

  const int x0 = content.left() + (content.width() - totalWidth) / 2;
  const int y0 = content.top() + (content.height() - totalHeight) / 2;
  auto centredY = [&](int h) { return y0 + (totalHeight - h) / 2; };
  const QRect glyphRect(QPoint(x0, centredY(glyphBox.height())), glyphBox);
  const QRect captionRect(QPoint(glyphRect.right() + 1, centredY(captionSize.height())), captionSize);
  const QRect arrowRect(QPoint(captionRect.right() + 1, centredY(arrowBox.height())), arrowBox);

  if (!glyph_.isNull()) {
    // A centred or right-aligned glyph is placed in the content box, never past its edge.
    int gx = glyphRect.left();
    const int room = content.width() - glyph_.width();
    if (glyphAlignment_ == gaCenter && room > 0) gx = content.left() + room / 2;
    if (glyphAlignment_ == gaRight && room > 0) gx = content.left() + room;
    p.setOpacity(!flat_ && !isEnabled() ? 128.0 / 255.0 : 1.0);
    p.drawImage(QPoint(gx, glyphRect.top()) + offset, glyph_);
    p.setOpacity(1.0);
  }

  const QColor textColor = !flat_ && !isEnabled() ? QColor(167, 169, 172) : ColorToQColor(fontColor_);
  p.setPen(textColor);
  const bool cues = keyboardCues_ && isEnabled();
  p.drawText(captionRect.translated(offset), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine |
                                                 (cues ? Qt::TextShowMnemonic : Qt::TextHideMnemonic),
             cues ? caption : shown);

  if (hasMenu) {
    const QPoint a = arrowRect.topLeft() + QPoint(4, 0) + offset;
    p.fillRect(a.x(), a.y(), 5, 1, textColor);
    p.fillRect(a.x() + 1, a.y() + 1, 3, 1, textColor);
    p.fillRect(a.x() + 2, a.y() + 2, 1, 1, textColor);
  }

  if (!isEnabled()) {
    p.setOpacity(0.5);
    p.drawImage(0, 0, background);
  }
  p.end();
  face_ = work;
  return face_;
}

}  // namespace Units
