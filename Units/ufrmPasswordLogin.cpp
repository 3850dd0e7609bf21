#include "Units/ufrmPasswordLogin.h"

#include <cstdio>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/ui/MessageBox.h"
#include "Units/ALProgressBar.h"
#include "Units/Graphics.h"
#include "Units/Imagehelper.h"
#include "Units/ZVButton.h"
#include "Units/ZVDisplay.h"
#include "Units/uPassword.h"

namespace Units {

namespace {

constexpr const char* kCaption = "Kennwortabfrage";
constexpr const char* kWrongPassword =
    "The password you entered is incorrect. Please make sure to use correct capitalization.";
constexpr const char* kIntro = "%0:s is password protected. Please enter the correct password to start %0:s.";
constexpr TColor kLabelColor = 1513239;
constexpr TColor kTitleColor = 12532006;
constexpr int kLockGraphic = 29;

TfrmPasswordLogin* g_current = nullptr;

QString ToQString(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QLabel* Label(QWidget* parent, const char* name, const QString& text, QRect rect, bool wrap, TColor color) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(wrap);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, ColorToQColor(color));
  label->setPalette(p);
  if (rect.size().isEmpty()) {
    label->move(rect.topLeft());
    label->adjustSize();  // auto size
  } else {
    label->setGeometry(rect);
  }
  return label;
}

}  // namespace

TfrmPasswordLogin::TfrmPasswordLogin(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName("frmPasswordLogin");
  setWindowTitle(kCaption);
  setFont(WinFont("Tahoma", -11));
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);
  setFixedSize(426, 224);

  imgLock = new QLabel(this);
  imgLock->setObjectName("imgLock");
  imgLock->setGeometry(11, 18, 48, 48);
  Label5 = Label(this, "Label5", kCaption, QRect(68, 13, 345, 25), false, kTitleColor);
  Label5->setFont(WinFont("Arial", -19, true));

  ALProgressBar7 = new TALProgressBar(this);
  ALProgressBar7->setObjectName("ALProgressBar7");
  ALProgressBar7->setGeometry(68, 36, 295, 2);
  ALProgressBar7->SetBorderStyle(0);
  ALProgressBar7->SetBackgroundColor(clBtnFace);
  ALProgressBar7->SetBarColor1(15370355);
  ALProgressBar7->SetBarColor2(clWhite);
  ALProgressBar7->SetMax(100);
  ALProgressBar7->SetPosition(100);
  ALProgressBar7->SetShowPosText(false);

  lblIntro = Label(this, "lblIntro", "", QRect(68, 52, 340, 42), true, kLabelColor);
  Label1 = Label(this, "Label1", "&Kennwort:", QRect(68, 101, 0, 0), false, kLabelColor);
  edtPassword = new QLineEdit(this);
  edtPassword->setObjectName("edtPassword");
  edtPassword->setGeometry(161, 98, 247, 20);
  edtPassword->setFont(WinFont("Wingdings", -11));
  edtPassword->setEchoMode(QLineEdit::Password);
  // Wingdings' "l" is a filled circle; the host draws the same circle as the mask.
  edtPassword->setStyleSheet("lineedit-password-character: 9679");
  Label1->setBuddy(edtPassword);
  Label3 = Label(this, "Label3", "Kennworthinweis:", QRect(68, 131, 93, 42), true, kLabelColor);
  lblPasswordHint = Label(this, "lblPasswordHint", "", QRect(161, 131, 244, 42), true, kLabelColor);

  btnOK = new TZVButton(this);
  btnOK->setObjectName("btnOK");
  btnOK->setGeometry(248, 186, 80, 23);
  btnOK->SetCaption("OK");
  btnOK->SetDefault(true);
  btnOK->OnClick = [this] { btnOKClick(); };
  btnCancel = new TZVButton(this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(331, 186, 80, 23);
  btnCancel->SetCaption("Abbrechen");
  btnCancel->SetCancel(true);
  btnCancel->OnClick = [this] { btnCancelClick(); };

  // btnCancel, ALProgressBar7, edtPassword, btnOK; the bar takes no focus.
  ALProgressBar7->setFocusPolicy(Qt::NoFocus);
  QWidget::setTabOrder(btnCancel->FocusButton(), edtPassword);
  QWidget::setTabOrder(edtPassword, btnOK->FocusButton());
  edtPassword->setFocus();

  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  g_current = this;
  FormCreate();
}

TfrmPasswordLogin::~TfrmPasswordLogin() {
  if (g_current == this) g_current = nullptr;
}

TfrmPasswordLogin* TfrmPasswordLogin::Current() { return g_current; }

void TfrmPasswordLogin::FormCreate() {
  QImage lock;
  if (Imagehelper::LoadGraphic(kLockGraphic, lock)) imgLock->setPixmap(QPixmap::fromImage(lock));
  std::string hint;
  uPassword::GetPasswordHint(hint);
  lblPasswordHint->setTextFormat(Qt::PlainText);  // the user's own words, never markup
  lblPasswordHint->setText(ToQString(hint));
  lblIntro->setText(QString(kIntro).replace("%0:s", ToQString(Zvregistry::AppNameShort())));
}

void TfrmPasswordLogin::btnOKClick() {
  if (uPassword::CheckPassword(edtPassword->text().toStdString())) {
    confirmed_ = true;
    accept();
    return;
  }
  win::MessageBox(nullptr, kWrongPassword, windowTitle().toStdString(), win::MB_OK | win::MB_ICONWARNING);
  edtPassword->clear();
  edtPassword->setFocus();
}

void TfrmPasswordLogin::btnCancelClick() { reject(); }

void TfrmPasswordLogin::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Anchored to the right and bottom edges.
  btnOK->move(width() - 426 + 248, height() - 224 + 186);
}

bool ShowPasswordLogin() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  if (NobodyAtTheScreen()) {
    // Nobody could type it: the program ends as when the password is not given.
    std::fprintf(stderr, "The program password is set, and there is no display to ask for it on.\n");
    return false;
  }
  TfrmPasswordLogin dialog;
  dialog.exec();
  return dialog.Confirmed();
}

}  // namespace Units
