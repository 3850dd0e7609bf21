#include "Units/ZVMessageBox.h"

#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QPushButton>
#include <QMessageBox>
#include <QString>

#include "Platform/ui/MessageBox.h"

namespace Units {

namespace {

QMessageBox::StandardButton StandardButtonFor(int answer) {
  switch (answer) {
    case win::IDOK: return QMessageBox::Ok;
    case win::IDCANCEL: return QMessageBox::Cancel;
    case win::IDABORT: return QMessageBox::Abort;
    case win::IDRETRY: return QMessageBox::Retry;
    case win::IDIGNORE: return QMessageBox::Ignore;
    case win::IDYES: return QMessageBox::Yes;
    case win::IDNO: return QMessageBox::No;
    case win::IDTRYAGAIN: return QMessageBox::Retry;
    case win::IDCONTINUE: return QMessageBox::Ignore;
    default: return QMessageBox::NoButton;
  }
}

QMessageBox::Icon IconFor(win::UINT type) {
  switch (type & win::MB_ICONMASK) {
    case win::MB_ICONHAND: return QMessageBox::Critical;
    case win::MB_ICONQUESTION: return QMessageBox::Question;
    case win::MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case win::MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

int Show(const std::string& text, const std::string& caption, win::UINT type) {
  QMessageBox box(IconFor(type), QString::fromStdString(caption), QString::fromStdString(text));
  int answers[3] = {};
  QPushButton* buttons[3] = {};
  for (int i = 0; i < 3; ++i) {
    answers[i] = win::MessageBoxButton(type, i + 1);
    if (answers[i] == 0) continue;
    buttons[i] = box.addButton(StandardButtonFor(answers[i]));
    // Try again and Continue have no standard button of their own: name them as Windows does.
    if (answers[i] == win::IDTRYAGAIN) buttons[i]->setText(QStringLiteral("&Try Again"));
    if (answers[i] == win::IDCONTINUE) buttons[i]->setText(QStringLiteral("&Continue"));
  }
  int def = win::MessageBoxDefaultAnswer(type);
  for (int i = 0; i < 3; ++i)
    if (buttons[i] && answers[i] == def) box.setDefaultButton(buttons[i]);
  box.exec();
  for (int i = 0; i < 3; ++i)
    if (buttons[i] && box.clickedButton() == buttons[i]) return answers[i];
  return win::IDCANCEL;
}

}  // namespace

void InstallQtMessageBoxHandler() {
  win::SetMessageBoxHandler([](win::HWND, const std::string& text, const std::string& caption, win::UINT type) {
    return Show(text, caption, type);
  });
}

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return platform && *platform;
}

}  // namespace

void ShowBoxesThroughQtWhenThereIsADisplay(int& argc, char** argv) {
  if (!HasDisplay()) return;
  win::SetMessageBoxHandler([&argc, argv](win::HWND owner, const std::string& text, const std::string& caption,
                                          win::UINT type) {
    static std::unique_ptr<QApplication> app;
    if (!app) {
      app = std::make_unique<QApplication>(argc, argv);
      InstallQtMessageBoxHandler();
    }
    return win::MessageBox(owner, text, caption, type);
  });
}

}  // namespace Units
