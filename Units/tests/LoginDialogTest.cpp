// The password dialog: its controls where the form puts them, the right and the wrong password,
// Cancel, and the gate showing it as its default prompt.
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvregistry.h"
#include "Units/ALProgressBar.h"
#include "Units/ZVButton.h"
#include "Units/uPassword.h"
#include "Units/ufrmPasswordLogin.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"
#include "tools/testsupport/TestSupport.h"

using namespace Units;
using namespace zelvo::test;

namespace {

constexpr const char* kWarning =
    "The password you entered is incorrect. Please make sure to use correct capitalization.";

class LoginDialogTest : public MachineTest {
 protected:
  void SetUp() override {
    QtTestApp();
    MachineTest::SetUp();
    using namespace Zvregistry;
    ASSERT_TRUE(SetProductRegDWORDValue(kProtectionSubKey, kProtectionEnabled, 1, true, false, false));
    ASSERT_TRUE(SetProductRegStringValue(kProtectionSubKey, kProtectionPasswordHash,
                                         "1e6947ac7fb3a9529a9726eb692c8cc5", true, false, false));
    ASSERT_TRUE(SetProductRegStringValue(kProtectionSubKey, kProtectionPasswordHint, "my <b>hint</b><img src=x>", true,
                                         false, false));
  }
};

// Runs `step` once the modal dialog is up.
void WhenShown(std::function<void(TfrmPasswordLogin&)> step) {
  QTimer::singleShot(0, [step] {
    ASSERT_NE(TfrmPasswordLogin::Current(), nullptr);
    step(*TfrmPasswordLogin::Current());
  });
}

}  // namespace

TEST_F(LoginDialogTest, ControlsSitWhereTheFormPutsThem) {
  TfrmPasswordLogin dialog;
  EXPECT_EQ(dialog.windowTitle(), "Kennwortabfrage");
  EXPECT_EQ(dialog.size(), QSize(426, 224));
  const struct {
    const char* name;
    QRect rect;
  } rows[] = {
      {"imgLock", {11, 18, 48, 48}},         {"Label5", {68, 13, 345, 25}},     {"ALProgressBar7", {68, 36, 295, 2}},
      {"lblIntro", {68, 52, 340, 42}},       {"edtPassword", {161, 98, 247, 20}}, {"Label3", {68, 131, 93, 42}},
      {"lblPasswordHint", {161, 131, 244, 42}}, {"btnOK", {248, 186, 80, 23}},    {"btnCancel", {331, 186, 80, 23}},
  };
  for (const auto& r : rows) {
    QWidget* w = dialog.findChild<QWidget*>(r.name);
    ASSERT_NE(w, nullptr) << r.name;
    EXPECT_EQ(w->geometry(), r.rect) << r.name;
  }
  EXPECT_EQ(dialog.Label1->pos(), QPoint(68, 101));
  EXPECT_EQ(dialog.Label1->buddy(), dialog.edtPassword);
  EXPECT_EQ(dialog.Label1->text(), "&Kennwort:");
  EXPECT_EQ(dialog.Label3->text(), "Kennworthinweis:");
  // The user's words as they stand: markup in them is shown, not obeyed.
  EXPECT_EQ(dialog.lblPasswordHint->text(), "my <b>hint</b><img src=x>");
  EXPECT_EQ(dialog.lblPasswordHint->textFormat(), Qt::PlainText);
  EXPECT_EQ(dialog.lblIntro->text(),
            "Zelvo is password protected. Please enter the correct password to start Zelvo.");
  EXPECT_EQ(dialog.imgLock->pixmap().size(), QSize(48, 48));
  EXPECT_EQ(dialog.edtPassword->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(dialog.btnOK->Default());
  EXPECT_TRUE(dialog.btnCancel->Cancel());
  EXPECT_EQ(dialog.btnOK->Caption(), "OK");
  EXPECT_EQ(dialog.btnCancel->Caption(), "Abbrechen");
  // The title rule: full, from BarColor1 to white.
  const QImage& rule = dialog.ALProgressBar7->Surface();
  ASSERT_EQ(rule.size(), QSize(295, 2));
  EXPECT_EQ(rule.pixel(0, 1), qRgb(0x73, 0x88, 0xEA));
  EXPECT_EQ(rule.pixel(294, 0), qRgb(255, 255, 255));

  // A headless screenshot, with a password typed, beside the test binary.
  dialog.show();
  QTest::keyClicks(dialog.edtPassword, "Secret");
  const auto shot = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "password-login.png";
  ASSERT_TRUE(dialog.grab().save(QString::fromStdString(shot.string())));
  EXPECT_GT(std::filesystem::file_size(shot), 0u);
}

TEST_F(LoginDialogTest, RightPasswordConfirmsWrongOneWarnsAndEmptiesTheEdit) {
  ScriptedMessageBoxes boxes(std::vector<int>{});
  TfrmPasswordLogin dialog;
  dialog.show();
  dialog.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  QTest::keyClicks(dialog.edtPassword, "secret");
  QTest::keyClick(dialog.edtPassword, Qt::Key_Return);  // the default button
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].caption, "Kennwortabfrage");
  EXPECT_EQ(boxes.Boxes()[0].text, kWarning);
  EXPECT_EQ(boxes.Boxes()[0].type, win::MB_OK | win::MB_ICONWARNING);
  EXPECT_EQ(dialog.edtPassword->text(), "");
  EXPECT_TRUE(dialog.edtPassword->hasFocus());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_FALSE(dialog.Confirmed());

  QTest::keyClicks(dialog.edtPassword, "Secret");
  dialog.btnOK->Click();
  EXPECT_TRUE(dialog.Confirmed());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(boxes.Boxes().size(), 1u);
}

TEST_F(LoginDialogTest, TheGateShowsTheDialogUntilTheRightPassword) {
  ScriptedMessageBoxes boxes(std::vector<int>{});
  WhenShown([](TfrmPasswordLogin& d) {
    d.edtPassword->setText("Secret ");
    d.btnOK->Click();
    d.edtPassword->setText("Secret");
    d.btnOK->Click();
  });
  EXPECT_TRUE(uPassword::PasswordGate(true));
  EXPECT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(TfrmPasswordLogin::Current(), nullptr);
  // Escape is Cancel, and so is closing the dialog: not confirmed, and without exitOnFailure the
  // gate returns.
  WhenShown([](TfrmPasswordLogin& d) { QTest::keyClick(d.edtPassword, Qt::Key_Escape); });
  EXPECT_FALSE(uPassword::PasswordGate(false));
  WhenShown([](TfrmPasswordLogin& d) { d.close(); });
  EXPECT_FALSE(uPassword::PasswordGate(false));
}

TEST_F(LoginDialogTest, CancelAtTheGateEndsTheProgramWithZero) {
  if (ChildRole() == "cancel") {
    QtTestApp();
    WhenShown([](TfrmPasswordLogin& d) { d.btnCancel->Click(); });
    uPassword::PasswordGate(true);
    std::exit(7);  // the gate returned: the test fails
  }
  EXPECT_EQ(RunSelfAsChild(CurrentTestName(), "cancel"), 0);
}
