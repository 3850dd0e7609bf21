#include "Velocor/ui/ufrmQuestionnaire.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/ui/MessageBox.h"
#include "Units/Graphics.h"
#include "Units/ZVButton.h"
#include "Velocor/engine/ZVQuestionnaire.h"
#include "Velocor/ui/VelocorPictures.h"

namespace {

constexpr const char* kCaption = "Zelvo Velocor";
constexpr const char* kTypeCue = "Select your Internet access method.";
constexpr const char* kSpeedCue = "Select your Internet access speed.";
constexpr const char* kChoiceCue = "Select the one you prefer.";
constexpr const char* kRowCue = "Select";

constexpr int kComputerPicture = 10;
constexpr int kConnectionPicture = 9;
constexpr int kInternetPicture = 11;
constexpr int kNoInternetPicture = 25;
constexpr int kNotePicture = 4001;
constexpr int kNoteCategory = 4;

const char* const kVisualEffects[] = {
    "Do not optimize visual effects",
    "Maximum performance (regardless of visual appearance)",
    "Very good performance but some reduction in visual appearance",
    "A balance between performance and visual appearance",
    "Very good visual appearance but some reduction in performance",
    "Maximum display quality (regardless of performance)",
};
const char* const kYesSoonNo[] = {"Yes", "Soon, perhaps", "No"};
const char* const kDays[] = {"Not at all", "20 days", "40 days", "60 days", "80 days", "100 days"};
constexpr int kDayValues[] = {0, 20, 40, 60, 80, 100};

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

QLabel* Heading(const char* text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(Units::WinFont("Tahoma", -13, true));
  label->setWordWrap(true);
  return label;
}

QComboBox* Box(const char* name, const char* cue, QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  box->setPlaceholderText(cue);
  box->setCurrentIndex(-1);
  return box;
}

// A labelled row holding one box; its visibility is the row's.
QWidget* Row(const char* name, const char* caption, QComboBox* box, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(caption, row);
  label->setBuddy(box);
  label->setWordWrap(true);
  box->setParent(row);
  layout->addWidget(label, 3);
  layout->addWidget(box, 2);
  return row;
}

// The picture row: computer, connection and Internet joined by a green double line.
class TPictureRow : public QWidget {
 public:
  TPictureRow(QWidget* parent, QLabel*& computer, QLabel*& connection, QLabel*& internet, QLabel*& computerName)
      : QWidget(parent) {
    setObjectName("pbConnection");
    setFixedHeight(90);
    computer = Picture("imgComputer", 40);
    connection = Picture("imgConnection", 210);
    internet = Picture("imgInternet", 380);
    computerName = Caption("lblComputerName", "", 0);
    Caption("lblThisComputer", "(this computer)", 16);
    auto* net = Caption("lblInternet", "Internet", 0);
    net->move(internet->x() - 26, net->y());
    pictures_[0] = computer;
    pictures_[1] = connection;
    pictures_[2] = internet;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(QColor(0, 128, 0));
    const int middle = pictures_[0]->y() + pictures_[0]->height() / 2;
    for (int i = 0; i < 2; ++i) {
      const int from = pictures_[i]->geometry().right() + 1 + 10;
      const int to = pictures_[i + 1]->x() - 10;
      painter.drawLine(from, middle - 1, to, middle - 1);
      painter.drawLine(from, middle + 1, to, middle + 1);
    }
  }

 private:
  QLabel* Picture(const char* name, int x) {
    auto* label = new QLabel(this);
    label->setObjectName(name);
    label->setGeometry(x, 4, 48, 48);
    label->setAlignment(Qt::AlignCenter);
    return label;
  }
  QLabel* Caption(const char* name, const char* text, int dy) {
    auto* label = new QLabel(text, this);
    label->setObjectName(name);
    label->setGeometry(14, 56 + dy, 100, 16);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
  }
  QLabel* pictures_[3] = {};
};

}  // namespace

TfrmQuestionnaire::TfrmQuestionnaire(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint) {
  setObjectName("frmQuestionnaire");
  setWindowTitle(kCaption);
  setFont(Units::WinFont("Tahoma", -11));
  setModal(true);

  std::string error;
  const std::string file = Zvregistry::CurAppDataDir() + "Pacemoor\\connectionProfiles.xml";
  if (!LoadConnectionProfilesFile(file, profiles_, error)) {
    if (error.find(file) == std::string::npos) error = file + " is damaged: " + error;
    throw EConnectionProfilesUnreadable("The questionnaire cannot be shown. " + error + ".");
  }
  olderSystem_ = Zvregistry::CurrentOS() < 7;

  auto* outer = new QVBoxLayout(this);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("sbQuestions");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll_);
  auto* layout = new QVBoxLayout(page);
  scroll_->setWidget(page);
  outer->addWidget(scroll_);

  layout->addWidget(Heading("Please answer the following questions", page));
  auto* intro = new QLabel(
      "Zelvo Velocor needs answers to these questions to be able to make appropriate recommendations.", page);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  layout->addWidget(Heading("How is your computer usually connected to the Internet?", page));
  layout->addWidget(new TPictureRow(page, imgComputer, imgConnection, imgInternet, lblComputerName));
  connectionLayout_ = new QVBoxLayout;
  layout->addLayout(connectionLayout_);
  cbeConnectionTypes = Box("cbeConnectionTypes", kTypeCue, page);
  cbeConnectionTypes->setIconSize(QSize(16, 16));
  connectionLayout_->addWidget(cbeConnectionTypes);
  pnlConnSpeed = new QWidget(page);
  pnlConnSpeed->setObjectName("pnlConnSpeed");
  auto* speedLayout = new QHBoxLayout(pnlConnSpeed);
  speedLayout->setContentsMargins(0, 0, 0, 0);
  cbeConnSpeed = Box("cbeConnSpeed", kSpeedCue, pnlConnSpeed);
  speedLayout->addWidget(cbeConnSpeed);
  connectionLayout_->addWidget(pnlConnSpeed);
  pnlNote = new QWidget(page);
  pnlNote->setObjectName("pnlNote");
  auto* noteLayout = new QHBoxLayout(pnlNote);
  noteLayout->setContentsMargins(0, 0, 0, 0);
  imgNote = new QLabel(pnlNote);
  imgNote->setObjectName("imgNote");
  imgNote->setFixedSize(16, 16);
  lblNote = new QLabel(pnlNote);
  lblNote->setObjectName("lblNote");
  lblNote->setWordWrap(true);
  lblNote->setTextFormat(Qt::PlainText);  // the profiles file's text, never markup
  noteLayout->addWidget(imgNote, 0, Qt::AlignTop);
  noteLayout->addWidget(lblNote, 1);
  connectionLayout_->addWidget(pnlNote);
  pnlConnSpeed->hide();
  pnlNote->hide();

  layout->addWidget(Heading("What criteria should be used to optimize visual effects? ", page));
  cbeVisualEffects = Box("cbeVisualEffects", kChoiceCue, page);
  for (const char* item : kVisualEffects) cbeVisualEffects->addItem(item);
  cbeVisualEffects->setCurrentIndex(-1);
  layout->addWidget(cbeVisualEffects);

  lblDevicesHeading = Heading("Which services and devices do you use on this computer?", page);
  lblDevicesHeading->setObjectName("lblDevicesHeading");
  layout->addWidget(lblDevicesHeading);
  cbePenInput = Box("cbePenInput", kRowCue, page);
  cbeCorporate = Box("cbeCorporate", kRowCue, page);
  cbePrinters = Box("cbePrinters", kRowCue, page);
  for (QComboBox* box : {cbePenInput, cbeCorporate, cbePrinters}) {
    for (const char* item : kYesSoonNo) box->addItem(item);
    box->setCurrentIndex(-1);
  }
  pnlPenInput = Row("pnlPenInput", "I use either a &pen or tablet as an input device", cbePenInput, page);
  pnlCorporate = Row("pnlCorporate", "I use this computer to access a &company network:", cbeCorporate, page);
  pnlPrinters = Row("pnlPrinters", "I use a p&rinter:", cbePrinters, page);
  for (QWidget* row : {pnlPenInput, pnlCorporate, pnlPrinters}) layout->addWidget(row);

  layout->addWidget(Heading("How many days should a program remain unused before we recommend removing it?", page));
  cbeUnusedProgramsDays = Box("cbeUnusedProgramsDays", kRowCue, page);
  for (const char* item : kDays) cbeUnusedProgramsDays->addItem(item);
  cbeUnusedProgramsDays->setCurrentIndex(-1);
  layout->addWidget(cbeUnusedProgramsDays);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnOK = new Units::TZVButton(this);
  btnOK->setObjectName("btnOK");
  btnOK->SetCaption("OK");
  btnOK->SetDefault(true);
  btnOK->OnClick = [this] { actOKExecute(); };
  btnCancel = new Units::TZVButton(this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->SetCaption("Cancel");
  btnCancel->SetCancel(true);
  btnCancel->OnClick = [this] { reject(); };
  for (Units::TZVButton* b : {btnOK, btnCancel}) {
    b->setFixedSize(80, 23);
    buttons->addWidget(b);
  }
  outer->addLayout(buttons);

  // Creation: the note icon and the three pictures, the computer's name.
  SetPicture(imgNote, kNotePicture, kNoteCategory);
  SetPicture(imgComputer, kComputerPicture, VelocorPictures::kCategory);
  SetConnectionPicture(kConnectionPicture);
  SetInternetPicture(kInternetPicture);
  const std::string name = Zvregistry::ZVExpandEnvStrings("%COMPUTERNAME%");
  lblComputerName->setText(name == "%COMPUTERNAME%" ? QString() : Q(name));

  QObject::connect(cbeConnectionTypes, &QComboBox::currentIndexChanged, this, [this] { cbeConnectionTypesChange(); });
  QObject::connect(cbeConnSpeed, &QComboBox::currentIndexChanged, this, [this] { cbeConnSpeedChange(); });
  for (QComboBox* box : {cbeConnectionTypes, cbeConnSpeed, cbeVisualEffects, cbePenInput, cbeCorporate, cbePrinters,
                         cbeUnusedProgramsDays})
    QObject::connect(box, &QComboBox::currentIndexChanged, this, [this] { actOKUpdate(); });

  // A window taller than the screen less 50 pixels starts at the top edge with exactly that height.
  resize(525, 700);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    if (height() > area.height() - 50) {
      resize(width(), area.height() - 50);
      move(area.center().x() - width() / 2, area.top());
    } else {
      move(area.center() - rect().center());
    }
  }
  actOKUpdate();
}

TfrmQuestionnaire::~TfrmQuestionnaire() = default;

std::string TfrmQuestionnaire::LookupProfileText(const std::string& id) const {
  return profiles_.ResolveResourceString(id);
}

void TfrmQuestionnaire::SetPicture(QLabel* target, int id, int category) {
  QImage image;
  if (VelocorPictures::Load(id, category, image)) target->setPixmap(QPixmap::fromImage(image));
  else target->clear();
}

void TfrmQuestionnaire::SetConnectionPicture(int id) {
  connectionPicture_ = id;
  SetPicture(imgConnection, id, VelocorPictures::kCategory);
}

void TfrmQuestionnaire::SetInternetPicture(int id) {
  internetPicture_ = id;
  SetPicture(imgInternet, id, VelocorPictures::kCategory);
}

void TfrmQuestionnaire::ShowNote(const std::string& rsInfo) {
  if (rsInfo.empty()) {
    pnlNote->hide();
    return;
  }
  lblNote->setText(Q(LookupProfileText(rsInfo)));
  pnlNote->show();
}

void TfrmQuestionnaire::Relayout() {
  if (QWidget* page = scroll_->widget()) page->adjustSize();
}

const TXMLConnectionTypeType* TfrmQuestionnaire::SelectedType() const {
  const int i = cbeConnectionTypes->currentIndex();
  if (i < 0) return nullptr;
  const int type = cbeConnectionTypes->itemData(i).toInt();
  return type >= 0 && type < static_cast<int>(profiles_.connectionTypes.size())
             ? &profiles_.connectionTypes[static_cast<std::size_t>(type)]
             : nullptr;
}

const TXMLConnectionSpeedType* TfrmQuestionnaire::SelectedSpeed() const {
  const TXMLConnectionTypeType* type = SelectedType();
  const int i = cbeConnSpeed->currentIndex();
  if (!type || i < 0 || i >= static_cast<int>(type->connectionSpeeds.Items.size())) return nullptr;
  return &type->connectionSpeeds.Items[static_cast<std::size_t>(i)];
}

void TfrmQuestionnaire::LoadAnswers(TZVQuestionnaire& questionnaire) {
  questionnaire_ = &questionnaire;
  {
    const QSignalBlocker block(cbeConnectionTypes);
    cbeConnectionTypes->clear();
    placeholder_ = olderSystem_;
    if (placeholder_) cbeConnectionTypes->addItem(kTypeCue, -1);
    for (std::size_t i = 0; i < profiles_.connectionTypes.size(); ++i) {
      const TXMLConnectionTypeType& type = profiles_.connectionTypes[i];
      QImage icon;
      QIcon itemIcon;
      if (auto small = type.smallIconId.Value(); small && VelocorPictures::Load(*small, VelocorPictures::kCategory, icon))
        itemIcon = QIcon(QPixmap::fromImage(icon));
      cbeConnectionTypes->addItem(itemIcon, Q(LookupProfileText(type.rsCaption)), static_cast<int>(i));
    }
    const int types = static_cast<int>(profiles_.connectionTypes.size());
    if (cbeConnectionTypes->maxVisibleItems() < types) cbeConnectionTypes->setMaxVisibleItems(std::min(types, 20));
    cbeConnectionTypes->setCurrentIndex(-1);
  }
  cbeConnectionTypesChange();

  const std::string id = questionnaire.GetInternetProfileId();
  const int first = placeholder_ ? 1 : 0;
  bool matched = false;
  for (std::size_t t = 0; !id.empty() && !matched && t < profiles_.connectionTypes.size(); ++t) {
    const TXMLConnectionTypeType& type = profiles_.connectionTypes[t];
    const auto& speeds = type.connectionSpeeds.Items;
    int speed = -1;
    if (type.id != id)
      for (std::size_t s = 0; s < speeds.size() && speed < 0; ++s)
        if (speeds[s].id == id) speed = static_cast<int>(s);
    if (type.id != id && speed < 0) continue;
    matched = true;
    {
      const QSignalBlocker block(cbeConnectionTypes);
      cbeConnectionTypes->setCurrentIndex(first + static_cast<int>(t));
    }
    cbeConnectionTypesChange();
    if (speed >= 0) {
      {
        const QSignalBlocker block(cbeConnSpeed);
        cbeConnSpeed->setCurrentIndex(speed);
      }
      cbeConnSpeedChange();
    }
  }
  if (!matched && placeholder_) {
    const QSignalBlocker block(cbeConnectionTypes);
    cbeConnectionTypes->setCurrentIndex(0);
  }

  const int effects = questionnaire.GetVisualEffects();
  cbeVisualEffects->setCurrentIndex(effects != 0 ? effects - 1 : -1);

  pnlPenInput->setHidden(questionnaire.IsPenInputDetected());
  pnlPrinters->setHidden(questionnaire.IsPrintersDetected());
  pnlCorporate->setHidden(questionnaire.IsCorporateUseDetected());
  if (!pnlPenInput->isHidden()) cbePenInput->setCurrentIndex(questionnaire.GetPenInput() - 1);
  if (!pnlPrinters->isHidden()) cbePrinters->setCurrentIndex(questionnaire.GetPrinters() - 1);
  if (!pnlCorporate->isHidden()) {
    const int corporate = questionnaire.GetCorporateUse();
    cbeCorporate->setCurrentIndex(corporate >= 1 && corporate <= 3 ? corporate - 1 : -1);
  }

  const int days = questionnaire.GetUnusedProgramsDayLimit();
  if (days == -1) cbeUnusedProgramsDays->setCurrentIndex(-1);
  else if (days == 0) cbeUnusedProgramsDays->setCurrentIndex(0);
  else if (days > 0) cbeUnusedProgramsDays->setCurrentIndex(days <= 30 ? 1 : days <= 50 ? 2 : days <= 70 ? 3 : days <= 90 ? 4 : 5);

  lblDevicesHeading->setHidden(pnlPenInput->isHidden() && pnlPrinters->isHidden() && pnlCorporate->isHidden());
  Relayout();
  actOKUpdate();
}

void TfrmQuestionnaire::cbeConnectionTypesChange() {
  try {
    const QSignalBlocker block(cbeConnSpeed);
    cbeConnSpeed->clear();
    const TXMLConnectionTypeType* type = SelectedType();
    if (!type) {
      if (olderSystem_) {
        pnlConnSpeed->hide();
        pnlNote->hide();
        SetConnectionPicture(kConnectionPicture);
      }
    } else {
      pnlConnSpeed->setHidden(type->connectionSpeeds.Items.empty());
      ShowNote(type->rsInfo);
      cbeConnSpeed->setPlaceholderText(Q(LookupProfileText(type->connectionSpeeds.rsCueBanner)));
      SetConnectionPicture(type->iconId.Value().value_or(kConnectionPicture));
      SetInternetPicture(SameText(type->id, "ctNoInternet") ? kNoInternetPicture : kInternetPicture);
      for (const TXMLConnectionSpeedType& speed : type->connectionSpeeds.Items)
        cbeConnSpeed->addItem(Q(LookupProfileText(speed.rsCaption)));
      cbeConnSpeed->setCurrentIndex(-1);
    }
  } catch (const std::exception& e) {
    win::MessageBox(nullptr, e.what(), kCaption, win::MB_OK | win::MB_ICONERROR);
  }
  // The speed row always sits right under the type box (the layout keeps it there).
  Relayout();
  actOKUpdate();
}

void TfrmQuestionnaire::cbeConnSpeedChange() {
  if (const TXMLConnectionSpeedType* speed = SelectedSpeed()) {
    if (auto icon = speed->iconId.Value()) SetConnectionPicture(*icon);
    if (const TXMLConnectionTypeType* type = SelectedType())
      ShowNote(!speed->rsInfo.empty() ? speed->rsInfo : type->rsInfo);
  }
  Relayout();
  actOKUpdate();
}

bool TfrmQuestionnaire::actOKUpdate() {
  const TXMLConnectionTypeType* type = SelectedType();
  const auto rowAnswered = [](QWidget* row, QComboBox* box) { return row->isHidden() || box->currentIndex() >= 0; };
  const bool enabled = type && (type->connectionSpeeds.Items.empty() || SelectedSpeed()) &&
                       cbeVisualEffects->currentIndex() >= 0 && rowAnswered(pnlPenInput, cbePenInput) &&
                       rowAnswered(pnlCorporate, cbeCorporate) && rowAnswered(pnlPrinters, cbePrinters) &&
                       cbeUnusedProgramsDays->currentIndex() >= 0;
  btnOK->setEnabled(enabled);
  return enabled;
}

bool TfrmQuestionnaire::actOKExecute() {
  if (!actOKUpdate()) return false;
  if (questionnaire_) {
    try {
      // Every answer is checked before the first is written, so a refused one leaves the stored
      // answers as they were.
      std::string profile;
      if (const TXMLConnectionSpeedType* speed = SelectedSpeed()) profile = speed->id;
      else if (const TXMLConnectionTypeType* type = SelectedType()) profile = type->id;
      else throw std::runtime_error("no internet profile has been selected.");
      questionnaire_->CheckInternetProfileId(profile);
      const int days = cbeUnusedProgramsDays->currentIndex();

      questionnaire_->SetVisualEffects(static_cast<std::uint8_t>(cbeVisualEffects->currentIndex() + 1));
      questionnaire_->SetInternetProfileById(profile);
      if (!pnlPenInput->isHidden()) questionnaire_->SetPenInput(static_cast<std::uint8_t>(cbePenInput->currentIndex() + 1));
      if (!pnlPrinters->isHidden()) questionnaire_->SetPrinters(static_cast<std::uint8_t>(cbePrinters->currentIndex() + 1));
      if (!pnlCorporate->isHidden())
        questionnaire_->SetCorporateUse(static_cast<std::uint8_t>(cbeCorporate->currentIndex() + 1));
      questionnaire_->SetUnusedProgramsDayLimit(days >= 0 ? kDayValues[days] : -1);
    } catch (const std::exception& e) {
      win::MessageBox(nullptr, e.what(), kCaption, win::MB_OK | win::MB_ICONERROR);
      return false;
    }
  }
  accept();
  return true;
}

void TfrmQuestionnaire::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  Relayout();
}
