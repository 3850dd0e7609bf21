#pragma once
// TfrmPasswordLogin: the dialog that asks for the suite's program password. OK checks the entered
// password against the stored digest: a right one closes the dialog confirmed, a wrong one is
// answered with a warning and another try, without a limit. Cancel, or closing the dialog any
// other way, leaves it unconfirmed.
#include <QDialog>

class QLabel;
class QLineEdit;

namespace Units {

class TALProgressBar;
class TZVButton;

class TfrmPasswordLogin : public QDialog {
 public:
  explicit TfrmPasswordLogin(QWidget* parent = nullptr);
  ~TfrmPasswordLogin() override;

  bool Confirmed() const { return confirmed_; }

  void FormCreate();
  void btnOKClick();
  void btnCancelClick();

  // The dialog being shown, or null.
  static TfrmPasswordLogin* Current();

  QLabel* imgLock;
  QLabel* Label5;
  TALProgressBar* ALProgressBar7;
  QLabel* lblIntro;
  QLabel* Label1;
  QLineEdit* edtPassword;
  QLabel* Label3;
  QLabel* lblPasswordHint;
  TZVButton* btnOK;
  TZVButton* btnCancel;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool confirmed_ = false;
};

// Shows the dialog modally and answers whether the password was confirmed; false at once when
// the program has no Qt application. The password gate's default prompt.
bool ShowPasswordLogin();

}  // namespace Units
