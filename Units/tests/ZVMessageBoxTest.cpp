// The desktop's message boxes: a QMessageBox with the box's buttons, and its answer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "Platform/ui/MessageBox.h"
#include "Units/ZVMessageBox.h"
#include "tools/testsupport/QtTestApp.h"

using namespace win;

TEST(ZVMessageBoxTest, TheBoxShowsTheSetAndAnswersTheButtonPressed) {
  zelvo::test::QtTestApp();
  Units::InstallQtMessageBoxHandler();
  struct Row {
    const char* name;
    UINT type;
    int buttons;
    const char* press;  // the button's text; empty: Enter on the default button
    int answer;
  } const rows[] = {
      {"yes/no, Enter on the second", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, 2, "", IDNO},
      {"yes/no/cancel, Yes pressed", MB_YESNOCANCEL, 3, "&Yes", IDYES},
      {"cancel/try again/continue, Continue", MB_CANCELTRYCONTINUE | MB_ICONWARNING, 3, "&Continue", IDCONTINUE},
      {"ok", MB_OK | MB_ICONERROR, 1, "", IDOK},
  };
  for (auto const& r : rows) {
    QString seen;
    int count = 0;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      seen = box->windowTitle() + "|" + box->text();
      icon = box->icon();
      count = static_cast<int>(box->buttons().size());
      QAbstractButton* target = box->defaultButton();
      for (QAbstractButton* b : box->buttons())
        if (*r.press && b->text() == QString::fromUtf8(r.press)) target = b;
      if (target) target->click();
    });
    EXPECT_EQ(MessageBox(nullptr, "The text", "Zelvo", r.type), r.answer) << r.name;
    EXPECT_EQ(seen, "Zelvo|The text") << r.name;
    EXPECT_EQ(count, r.buttons) << r.name;
    EXPECT_EQ(icon == QMessageBox::NoIcon, (r.type & MB_ICONMASK) == 0) << r.name;
  }
  SetMessageBoxHandler({});
}
