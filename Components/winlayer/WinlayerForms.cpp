// The library's dialogs and the prompts that show them.
#include "Components/winlayer/WinlayerForms.h"

#include <QButtonGroup>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>

#include "Components/winlayer/NTFireWall.h"
#include "Components/winlayer/NTaskScheduler.h"

namespace winlayer {

namespace {

QLabel* FormLabel(QWidget* parent, const char* text, QRect rect) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setGeometry(rect);
  return label;
}

QLineEdit* FormEdit(QWidget* parent, const char* name, QRect rect) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setGeometry(rect);
  return edit;
}

QPushButton* FormButton(QWidget* parent, const char* name, const char* text, QRect rect) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setObjectName(name);
  button->setGeometry(rect);
  return button;
}

// Lets through backspace, tab, "%", "'", "." and the digits; drops every other key.
class PortKeyFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Tab) return false;
    const QString text = key->text();
    if (text.size() == 1) {
      const QChar c = text.front();
      if (c.isDigit() || c == QLatin1Char('%') || c == QLatin1Char('\'') || c == QLatin1Char('.')) return false;
    }
    // Movement and editing keys without text still move the caret; any typed character goes.
    return !text.isEmpty();
  }
};

}  // namespace

// ---- TFrmAddTask ----

TFrmAddTask::TFrmAddTask(QWidget* parent) : QDialog(parent) {
  setObjectName("FrmAddTask");
  setWindowTitle("Add task");
  setFixedSize(352, 136);
  FormLabel(this, "Task Name", {8, 12, 100, 16});
  edtTaskName = FormEdit(this, "edtTaskName", {8, 30, 336, 22});
  FormLabel(this, "Application", {8, 58, 100, 16});
  edtApplication = FormEdit(this, "edtApplication", {8, 76, 256, 22});
  btnBrowse = FormButton(this, "btnBrowse", "Browse ...", {270, 75, 74, 24});
  btnOk = FormButton(this, "btnOk", "Ok", {188, 106, 75, 24});
  btnCancel = FormButton(this, "btnCancel", "Cancel", {269, 106, 75, 24});
  btnOk->setDefault(true);
  btnOk->setEnabled(false);
  connect(edtTaskName, &QLineEdit::textChanged, this, [this] { SetButtonState(); });
  connect(edtApplication, &QLineEdit::textChanged, this, [this] { SetButtonState(); });
  connect(btnBrowse, &QPushButton::clicked, this, [this] { btnBrowseClick(); });
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFrmAddTask::SetButtonState() {
  btnOk->setEnabled(!edtTaskName->text().trimmed().isEmpty() && !edtApplication->text().trimmed().isEmpty());
}

void TFrmAddTask::btnBrowseClick() {
  QFileDialog dialog(this, QString(), QString(), kFilter);
  dialog.setFileMode(QFileDialog::ExistingFile);  // an existing path and file only
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
    edtApplication->setText(dialog.selectedFiles().front());
}

// ---- TFrmCreateTrigger ----

TFrmCreateTrigger::TFrmCreateTrigger(QWidget* parent) : QDialog(parent) {
  setObjectName("FrmCreateTrigger");
  setWindowTitle("Create trigger");
  resize(260, 300);
  rgbTriggerType = new QGroupBox("Trigger Type", this);
  rgbTriggerType->setObjectName("rgbTriggerType");
  rgbTriggerType->setGeometry(8, 8, 244, 244);
  auto* layout = new QVBoxLayout(rgbTriggerType);
  types = new QButtonGroup(this);
  static const char* const kTypes[] = {"One time only",      "Daily",
                                       "Weekly",             "Monthly (On date)",
                                       "Monthly (On day of week)", "When Computer Idle",
                                       "When Computer Starts", "On Logon"};
  for (int i = 0; i < 8; ++i) {
    auto* item = new QRadioButton(kTypes[i], rgbTriggerType);
    layout->addWidget(item);
    types->addButton(item, i);
  }
  types->button(0)->setChecked(true);
  btnOk = FormButton(this, "btnOk", "Ok", {96, 264, 75, 24});
  btnCancel = FormButton(this, "btnCancel", "Cancel", {177, 264, 75, 24});
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Centred on the screen.
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->geometry().center() - rect().center());
}

int TFrmCreateTrigger::SelectedType() const { return types->checkedId(); }

void TFrmCreateTrigger::SelectType(int index) {
  if (QAbstractButton* b = types->button(index)) b->setChecked(true);
}

// ---- TFrmAddPort ----

TFrmAddPort::TFrmAddPort(QWidget* parent) : QDialog(parent) {
  setObjectName("FrmAddPort");
  setWindowTitle("Port Mapping Properties");
  setFixedSize(400, 236);
  FormLabel(this, "Description of the service", {8, 8, 384, 16});
  edtName = FormEdit(this, "edtName", {8, 26, 384, 22});
  FormLabel(this, "Name or IP address of the host here the service is running ", {8, 54, 384, 16});
  edtAddress = FormEdit(this, "edtAddress", {8, 72, 384, 22});
  FormLabel(this, "External port number for this service", {8, 104, 236, 16});
  edtExternalPort = FormEdit(this, "edtExternalPort", {8, 122, 120, 22});
  FormLabel(this, "Internal port number for this service", {8, 150, 236, 16});
  edtInternalPort = FormEdit(this, "edtInternalPort", {8, 168, 120, 22});
  rgrProtocol = new QGroupBox("IP Protocol", this);
  rgrProtocol->setObjectName("rgrProtocol");
  rgrProtocol->setGeometry(250, 104, 142, 80);
  auto* layout = new QVBoxLayout(rgrProtocol);
  rbTcp = new QRadioButton("TCP", rgrProtocol);
  rbUdp = new QRadioButton("UDP", rgrProtocol);
  layout->addWidget(rbTcp);
  layout->addWidget(rbUdp);
  rbTcp->setChecked(true);
  btnOk = FormButton(this, "btnOk", "Ok", {236, 202, 75, 24});
  btnCancel = FormButton(this, "btnCancel", "Cancel", {317, 202, 75, 24});
  btnOk->setEnabled(false);
  for (QLineEdit* edit : {edtName, edtAddress, edtExternalPort, edtInternalPort})
    connect(edit, &QLineEdit::textChanged, this, [this] { SetButtonsState(); });
  auto* ports = new PortKeyFilter(this);
  edtExternalPort->installEventFilter(ports);
  edtInternalPort->installEventFilter(ports);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFrmAddPort::SetButtonsState() {
  btnOk->setEnabled(!edtName->text().isEmpty() && !edtAddress->text().isEmpty() &&
                    !edtExternalPort->text().isEmpty() && !edtInternalPort->text().isEmpty());
}

void TFrmAddPort::SetReadOnly() {
  for (QLineEdit* edit : {edtName, edtAddress, edtExternalPort, edtInternalPort}) {
    edit->setReadOnly(true);
    QPalette p = edit->palette();
    p.setColor(QPalette::Base, palette().color(QPalette::Window));
    edit->setPalette(p);
  }
  rgrProtocol->setEnabled(false);
}

bool TFrmAddPort::Udp() const { return rbUdp->isChecked(); }

void InstallWinlayerForms() {
  TaskDialogPrompts().AddTask = [](std::string& name, std::string& application) {
    TFrmAddTask dialog;
    if (dialog.exec() != QDialog::Accepted) return false;
    name = dialog.edtTaskName->text().trimmed().toStdString();
    application = dialog.edtApplication->text().trimmed().toStdString();
    return true;
  };
  TaskDialogPrompts().CreateTrigger = [](int& type) {
    TFrmCreateTrigger dialog;
    if (dialog.exec() != QDialog::Accepted) return false;
    type = dialog.SelectedType();
    return true;
  };
  PortMappingDialogPrompt() = [](PortMappingAnswer& answer) {
    TFrmAddPort dialog;
    if (dialog.exec() != QDialog::Accepted) return false;
    answer.name = dialog.edtName->text().toStdString();
    answer.address = dialog.edtAddress->text().toStdString();
    answer.externalPort = dialog.edtExternalPort->text().toStdString();
    answer.internalPort = dialog.edtInternalPort->text().toStdString();
    answer.udp = dialog.Udp();
    return true;
  };
}

}  // namespace winlayer
