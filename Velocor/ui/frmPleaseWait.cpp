#include "Velocor/ui/frmPleaseWait.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "Units/ALProgressBar.h"
#include "Units/Graphics.h"
#include "Velocor/ui/VelocorPictures.h"

namespace {

constexpr Units::TColor kBandColor = 11420704;
constexpr Units::TColor kShadowColor = 11822150;
constexpr int kAfterB = 2000;
constexpr int kAfterA = 500;

TfrmWait* g_waitForm = nullptr;

QLabel* Text(QWidget* parent, const char* name, QRect rect, Units::TColor color, QFont font, Qt::Alignment align) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setGeometry(rect);
  label->setFont(font);
  label->setAlignment(align);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, Units::ColorToQColor(color));
  label->setPalette(p);
  return label;
}

QWidget* Band(QWidget* parent, int y) {
  auto* band = new QWidget(parent);
  band->setGeometry(0, y, 391, 48);
  band->setAutoFillBackground(true);
  QPalette p = band->palette();
  p.setColor(QPalette::Window, Units::ColorToQColor(kBandColor));
  band->setPalette(p);
  return band;
}

}  // namespace

TfrmWait::TfrmWait(QWidget* owner)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("frmWait");
  setFont(Units::WinFont("Tahoma", -11));
  setFixedSize(391, 183);
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  // It takes no input: the change runs on the main thread while it shows.
  setEnabled(false);

  QWidget* top = Band(this, 0);
  top->setObjectName("pnlTop");
  imgPicture = new QLabel(top);
  imgPicture->setObjectName("imgPicture");
  imgPicture->setGeometry(8, 8, 32, 32);
  lblCurrentAction = Text(top, "lblCurrentAction", QRect(48, 0, 335, 48), Units::clWhite,
                          Units::WinFont("Tahoma", -13, true), Qt::AlignLeft | Qt::AlignVCenter);

  pbPleaseWait = new Units::TALProgressBar(this);
  pbPleaseWait->setObjectName("pbPleaseWait");
  pbPleaseWait->setGeometry(0, 48, 391, 87);
  pbPleaseWait->SetBorderStyle(0);
  pbPleaseWait->SetBarColorStyle(Units::cs3Colors);
  pbPleaseWait->SetBarColor1(14980715);
  pbPleaseWait->SetBarColor2(15445645);
  pbPleaseWait->SetBarColor3(14980715);
  pbPleaseWait->SetDirection(Units::pdRightToLeft);
  pbPleaseWait->SetMax(100);
  pbPleaseWait->SetPosition(100);
  pbPleaseWait->SetShowPosText(false);
  const QFont bold = Units::WinFont("Tahoma", -11, true);
  Text(pbPleaseWait, "lblPleaseWaitShadow", QRect(1, 15, 391, 20), kShadowColor, bold, Qt::AlignCenter)
      ->setText("Please wait...");
  Text(pbPleaseWait, "lblPleaseWait", QRect(0, 14, 391, 20), Units::clWhite, bold, Qt::AlignCenter)
      ->setText("Please wait...");
  pbProgressNT = new Units::TALProgressBar(pbPleaseWait);
  pbProgressNT->setObjectName("pbProgressNT");
  pbProgressNT->setGeometry((391 - 180) / 2, 48, 180, 16);
  pbProgressNT->SetBarColor1(2087464);
  pbProgressNT->SetBarColor2(10678438);
  pbProgressNT->SetBackgroundColor(15912119);
  pbProgressNT->SetShowPosText(false);
  pbProgressNT->hide();

  QWidget* bottom = Band(this, 135);
  bottom->setObjectName("pnlBottom");
  lblFooterHint = Text(bottom, "lblFooterHint", QRect(8, 0, 375, 48), Units::clWhite, Units::WinFont("Tahoma", -11),
                       Qt::AlignCenter);
  lblFooterHint->setWordWrap(true);

  pictureTimer_.setSingleShot(false);
  QObject::connect(&pictureTimer_, &QTimer::timeout, this, [this] { PictureTimerTick(); });

  // Centred on the screen of the main window, else of the primary screen.
  QScreen* screen = QGuiApplication::primaryScreen();
  if (QWidget* main = QApplication::activeWindow()) screen = main->screen();
  if (screen) move(screen->availableGeometry().center() - rect().center());
}

TfrmWait::~TfrmWait() {
  if (g_waitForm == this) g_waitForm = nullptr;
}

void TfrmWait::LoadPicture(int id) {
  QImage image;
  if (VelocorPictures::Load(id, category_, image)) imgPicture->setPixmap(QPixmap::fromImage(image));
  shownPicture_ = id;
  ++pictureLoads_;
}

void TfrmWait::PictureTimerTick() {
  LoadPicture(phaseB_ ? pictureB_ : pictureA_);
  pictureTimer_.setInterval(phaseB_ ? kAfterB : kAfterA);
  phaseB_ = !phaseB_;
}

void ShowWaitForm(const std::string& Action, const std::string& Footer, int PictureA, int PictureB, int Category,
                  int SinglePicture) {
  HideWaitForm();
  auto* form = new TfrmWait;
  g_waitForm = form;
  form->lblCurrentAction->setText(QString::fromStdString(Action));
  form->lblFooterHint->setText(QString::fromStdString(Footer));
  form->pictureA_ = PictureA;
  form->pictureB_ = PictureB;
  form->category_ = Category;
  form->singlePicture_ = SinglePicture;
  // The change runs between events while it shows: the program's other windows take no input
  // meanwhile, as they would from a busy program, but keep painting.
  form->setWindowModality(Qt::ApplicationModal);
  form->show();
  // Every Windows the machine can be is of the NT line, so the picture always alternates.
  form->PictureTimerTick();
  form->pictureTimer_.start();
}

void UpdateWaitProgress(std::int64_t Position, std::int64_t Maximum) {
  if (!g_waitForm) return;
  g_waitForm->pbProgressNT->SetMax(Maximum);
  g_waitForm->pbProgressNT->SetPosition(Position);
  g_waitForm->pbProgressNT->show();
}

void HideWaitForm() {
  if (!g_waitForm) return;
  TfrmWait* form = g_waitForm;
  g_waitForm = nullptr;
  form->hide();
  delete form;
}

TfrmWait* WaitForm() { return g_waitForm; }
