// The library's dialogs, driven offscreen: their texts and object names, the OK button's rules,
// the port edits' key filter, and the components asking through them.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "Components/winlayer/InitComSecurity.h"
#include "Components/winlayer/NTFireWall.h"
#include "Components/winlayer/NTaskScheduler.h"
#include "Components/winlayer/WinlayerForms.h"
#include "Platform/hnetcfg/HNetCfg.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

using namespace winlayer;

namespace {

namespace fs = std::filesystem;

QStringList LabelTexts(QWidget& w) {
  QStringList texts;
  for (QLabel* l : w.findChildren<QLabel*>()) texts << l->text();
  return texts;
}

// Answers the next modal dialog once the prompt's own event loop runs.
template <typename Dialog>
void WhenShown(std::function<void(Dialog&)> answer) {
  QTimer::singleShot(0, [answer] {
    auto* dialog = dynamic_cast<Dialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr) << "the prompt shows its dialog modally";
    answer(*dialog);
  });
}

class WinlayerFormsTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    zelvo::test::QtTestApp();
    DoInitComSecurity();
    savedTasks_ = TaskDialogPrompts();
    savedPort_ = PortMappingDialogPrompt();
    InstallWinlayerForms();
  }
  void TearDown() override {
    TaskDialogPrompts() = savedTasks_;
    PortMappingDialogPrompt() = savedPort_;
    win::hnetcfg::SetInterfaceSource(nullptr);
    MachineTest::TearDown();
  }
  TaskPrompts savedTasks_;
  PortMappingPrompt savedPort_;
};

TEST_F(WinlayerFormsTest, TheAddTaskDialogWantsANameAndAProgram) {
  TFrmAddTask dialog;
  EXPECT_EQ(dialog.windowTitle(), "Add task");
  EXPECT_TRUE(LabelTexts(dialog).contains("Task Name"));
  EXPECT_TRUE(LabelTexts(dialog).contains("Application"));
  EXPECT_EQ(dialog.findChild<QPushButton*>("btnBrowse")->text(), "Browse ...");
  EXPECT_TRUE(dialog.btnOk->isDefault());
  struct Row {
    const char* name;
    const char* application;
    bool ok;
  } rows[] = {{"", "", false}, {"Backup", "", false}, {"  ", "C:\\b.exe", false},
              {"Backup", "  ", false}, {"Backup", "C:\\b.exe", true}};
  EXPECT_FALSE(dialog.btnOk->isEnabled());
  for (const Row& row : rows) {
    dialog.findChild<QLineEdit*>("edtTaskName")->setText(row.name);
    dialog.findChild<QLineEdit*>("edtApplication")->setText(row.application);
    EXPECT_EQ(dialog.btnOk->isEnabled(), row.ok) << "'" << row.name << "' / '" << row.application << "'";
  }
  // A headless screenshot, filled in, beside the test binary.
  dialog.show();
  const fs::path shot = fs::read_symlink("/proc/self/exe").parent_path() / "add-task.png";
  ASSERT_TRUE(dialog.grab().save(QString::fromStdString(shot.string()), "PNG"));
  EXPECT_GT(fs::file_size(shot), 1000u);
}

TEST_F(WinlayerFormsTest, TheComponentsAskThroughTheDialogs) {
  TNTaskScheduler scheduler;
  WhenShown<TFrmAddTask>([](TFrmAddTask& d) {
    QTest::keyClicks(d.edtTaskName, "Prompted");
    d.edtApplication->setText("C:\\Tools\\p.exe");
    QTest::mouseClick(d.btnOk, Qt::LeftButton);
  });
  TNTask* task = scheduler.Tasks().Add();
  EXPECT_EQ(task->Name(), "Prompted");
  EXPECT_EQ(task->ApplicationName(), "C:\\Tools\\p.exe");

  WhenShown<TFrmCreateTrigger>([](TFrmCreateTrigger& d) {
    EXPECT_EQ(d.windowTitle(), "Create trigger");
    EXPECT_EQ(d.rgbTriggerType->title(), "Trigger Type");
    EXPECT_EQ(d.SelectedType(), 0) << "one time only first";
    QStringList items;
    for (QRadioButton* b : d.rgbTriggerType->findChildren<QRadioButton*>()) items << b->text();
    EXPECT_EQ(items.size(), 8);
    EXPECT_EQ(items.value(4), "Monthly (On day of week)");
    d.SelectType(2);
    QTest::mouseClick(d.btnOk, Qt::LeftButton);
  });
  EXPECT_EQ(task->Triggers().Add()->TriggerType(), win::TASK_TIME_TRIGGER_WEEKLY);

  WhenShown<TFrmAddTask>([](TFrmAddTask& d) { QTest::mouseClick(d.btnCancel, Qt::LeftButton); });
  EXPECT_THROW(scheduler.Tasks().Add(), EAbort);

  win::hnetcfg::SetInterfaceSource([] {
    return std::vector<win::hnetcfg::HostInterface>{{"eth0", "e1000", "up", 1, false, true}};
  });
  TNTFirewall firewall;
  WhenShown<TFrmAddPort>([](TFrmAddPort& d) {
    EXPECT_EQ(d.windowTitle(), "Port Mapping Properties");
    EXPECT_TRUE(LabelTexts(d).contains("Name or IP address of the host here the service is running "));
    EXPECT_EQ(d.rgrProtocol->title(), "IP Protocol");
    EXPECT_FALSE(d.btnOk->isEnabled());
    QTest::keyClicks(d.edtName, "Game");
    QTest::keyClicks(d.edtAddress, "192.168.0.9");
    QTest::keyClicks(d.edtExternalPort, "27a01-5");  // only digits and a few marks go through
    QTest::keyClicks(d.edtInternalPort, "2x7015");
    EXPECT_EQ(d.edtExternalPort->text(), "27015");
    EXPECT_EQ(d.edtInternalPort->text(), "27015");
    d.rbUdp->setChecked(true);
    EXPECT_TRUE(d.btnOk->isEnabled());
    QTest::mouseClick(d.btnOk, Qt::LeftButton);
  });
  TNTPortMapping* game = firewall.Connections().GetItem(0)->PortMappings().Add();
  EXPECT_EQ(game->Name(), "Game");
  EXPECT_EQ(game->IPProtocol(), win::NAT_PROTOCOL_UDP);
  EXPECT_EQ(game->ExternalPort(), 27015);
  EXPECT_EQ(game->TargetIPAddress(), "192.168.0.9");
}

TEST_F(WinlayerFormsTest, AReadOnlyPortDialogChangesNothing) {
  TFrmAddPort dialog;
  dialog.SetReadOnly();
  EXPECT_TRUE(dialog.edtName->isReadOnly());
  EXPECT_TRUE(dialog.edtInternalPort->isReadOnly());
  EXPECT_FALSE(dialog.rgrProtocol->isEnabled());
  EXPECT_TRUE(dialog.rbTcp->isChecked());
}

}  // namespace
