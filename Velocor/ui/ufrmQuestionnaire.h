#pragma once
// TfrmQuestionnaire: the modal dialog in which the user says how the machine is used - the
// internet connection (type and speed, from the connection profiles file), the criterion for
// visual effects, pen, company network and printer (asked only where detection did not decide),
// and after how many days an unused program is worth removing. LoadAnswers fills it from a
// questionnaire model; OK writes the answers back into that model, which stores them.
//
// Contract of OK: every answer is checked before any is written. An answer the model would
// refuse (a profile identifier it does not know) is shown in a message box and the dialog stays
// open with nothing written; a setter that fails all the same is shown the same way and the
// dialog stays open too. Only when every setter succeeded does the dialog end with OK, so a
// caller that broadcasts or rescans after OK never does so for answers that were not stored.
#include <stdexcept>
#include <string>

#include <QDialog>

#include "Velocor/engine/ZVConnectionProfilesDataBinding.h"

class QComboBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class QWidget;
class TZVQuestionnaire;

namespace Units {
class TZVButton;
}

// The connection profiles file cannot be loaded. The text is for the user: it names the file
// and the reader's reason.
class EConnectionProfilesUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TfrmQuestionnaire : public QDialog {
 public:
  // Loads the connection profiles file of the data folder; throws EConnectionProfilesUnreadable
  // when it cannot be loaded, so the dialog is never shown without it.
  explicit TfrmQuestionnaire(QWidget* owner = nullptr);
  ~TfrmQuestionnaire() override;

  // Fills the dialog from the model and remembers it; call before showing the dialog.
  void LoadAnswers(TZVQuestionnaire& questionnaire);
  // The i18n text of the profiles file's resource string `id` (without regard to case), else
  // "could not find resource string with id "<id>"!".
  std::string LookupProfileText(const std::string& id) const;

  // Whether OK may be pressed now (also kept as the OK button's enabled state).
  bool actOKUpdate();
  // Checks and writes the answers; True when they were stored and the dialog ended with OK.
  bool actOKExecute();

  void cbeConnectionTypesChange();
  void cbeConnSpeedChange();

  // The connection type and speed selected, or null (the placeholder counts as none).
  const TXMLConnectionTypeType* SelectedType() const;
  const TXMLConnectionSpeedType* SelectedSpeed() const;
  // Whether the placeholder item of older systems is in the type box.
  bool HasPlaceholder() const { return placeholder_; }
  // Picture numbers now shown in the row (connection and Internet), for the picture row's tests.
  int ConnectionPicture() const { return connectionPicture_; }
  int InternetPicture() const { return internetPicture_; }

  QLabel* lblComputerName;
  QLabel* imgComputer;
  QLabel* imgConnection;
  QLabel* imgInternet;
  QComboBox* cbeConnectionTypes;
  QWidget* pnlConnSpeed;
  QComboBox* cbeConnSpeed;
  QWidget* pnlNote;
  QLabel* imgNote;
  QLabel* lblNote;
  QComboBox* cbeVisualEffects;
  QLabel* lblDevicesHeading;
  QWidget* pnlPenInput;
  QComboBox* cbePenInput;
  QWidget* pnlCorporate;
  QComboBox* cbeCorporate;
  QWidget* pnlPrinters;
  QComboBox* cbePrinters;
  QComboBox* cbeUnusedProgramsDays;
  Units::TZVButton* btnOK;
  Units::TZVButton* btnCancel;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void SetPicture(QLabel* target, int id, int category);
  void SetConnectionPicture(int id);
  void SetInternetPicture(int id);
  void ShowNote(const std::string& rsInfo);
  void Relayout();

  TXMLConnectionProfiles profiles_;
  TZVQuestionnaire* questionnaire_ = nullptr;
  bool placeholder_ = false;
  bool olderSystem_ = false;
  int connectionPicture_ = 0;
  int internetPicture_ = 0;
  QScrollArea* scroll_;
  QVBoxLayout* connectionLayout_;
};
