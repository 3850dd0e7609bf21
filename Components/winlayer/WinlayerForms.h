#pragma once
// The library's dialogs (Qt Widgets): the add-task and create-trigger dialogs of the Task
// Scheduler component and the port-mapping dialog of the firewall component. Each is made for
// one prompt and freed after it. InstallWinlayerForms makes the components ask through them.
#include <string>

#include <QDialog>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace winlayer {

// "Add task": a task's name and its program.
class TFrmAddTask : public QDialog {
 public:
  explicit TFrmAddTask(QWidget* parent = nullptr);
  // OK only while both texts, trimmed of blanks, are not empty.
  void SetButtonState();
  // Runs the open-file dialog and puts the chosen file into the application edit.
  void btnBrowseClick();
  QLineEdit* edtTaskName;
  QLineEdit* edtApplication;
  QPushButton* btnBrowse;
  QPushButton* btnOk;
  QPushButton* btnCancel;
  static constexpr const char* kFilter = "Executable (*.exe);;Any file (*.*)";
};

// "Create trigger": the trigger type, whose index is the TASK_TRIGGER_TYPE value.
class TFrmCreateTrigger : public QDialog {
 public:
  explicit TFrmCreateTrigger(QWidget* parent = nullptr);
  int SelectedType() const;
  void SelectType(int index);
  QGroupBox* rgbTriggerType;
  QButtonGroup* types;
  QPushButton* btnOk;
  QPushButton* btnCancel;
};

// "Port Mapping Properties": a port mapping's service, host, ports and protocol.
class TFrmAddPort : public QDialog {
 public:
  explicit TFrmAddPort(QWidget* parent = nullptr);
  // OK only while all four edits hold text.
  void SetButtonsState();
  // The four edits read-only with the parent's colour, the protocol group disabled.
  void SetReadOnly();
  bool Udp() const;
  QLineEdit* edtName;
  QLineEdit* edtAddress;
  QLineEdit* edtExternalPort;
  QLineEdit* edtInternalPort;
  QGroupBox* rgrProtocol;
  QRadioButton* rbTcp;
  QRadioButton* rbUdp;
  QPushButton* btnOk;
  QPushButton* btnCancel;
};

// The components' prompts through these dialogs, shown modally.
void InstallWinlayerForms();

}  // namespace winlayer
