// The install helper's writer of the maintenance task: the default task and its replacement,
// deletion, the scheduler's texts, and a stopped "Schedule" service enabled at the user's word.
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/com/Com.h"
#include "Platform/core/WinError.h"
#include "Platform/taskscheduler/TaskDefinition.h"
#include "Platform/ui/MessageBox.h"
#include "Units/BRMUtils.h"
#include "ZVInstallHelper/BRMTask.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace win;

constexpr const char* kStarter = "C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\BriskoStarter.exe";
constexpr const char* kBrisko = "C:\\Program Files\\Zelvo Software\\Zelvo Utilities\\Brisko.exe";

class BRMTaskTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    previousBox_ = SetMessageBoxHandler([this](HWND, const std::string& text, const std::string&, UINT) {
      boxes_.push_back(text);
      return answer_;
    });
  }
  void TearDown() override {
    BRMTask::Finalization();
    SetMessageBoxHandler(previousBox_);
    CoUninitialize();
    MachineTest::TearDown();
  }

  static std::string Application() {
    auto task = BRMTask::FindTask(BRMUtils::kTaskName);
    std::string text;
    if (task) task->GetApplicationName(&text);
    return text;
  }
  static WORD TriggerCount() {
    auto task = BRMTask::FindTask(BRMUtils::kTaskName);
    WORD count = 0;
    if (task) task->GetTriggerCount(&count);
    return count;
  }

  int answer_ = IDYES;
  std::vector<std::string> boxes_;
  MessageBoxHandler previousBox_;
};

TEST_F(BRMTaskTest, TheDefaultTaskIsKeptUnlessReplacedAndDeletedByName) {
  ASSERT_EQ(BRMTask::CreateDefaultTask(BRMUtils::kTaskName, BRMUtils::kTaskComment, kStarter, "/schedulestart", false,
                                       false),
            S_OK);
  EXPECT_EQ(Application(), kStarter);
  EXPECT_EQ(TriggerCount(), 3);
  EXPECT_FALSE(BRMUtils::IsTaskCustomized());
  BRMUtils::WeeklyTrigger weekly{-1, -1, -1};
  EXPECT_TRUE(BRMUtils::ReadWeeklyTrigger(weekly));
  EXPECT_EQ(std::tuple(weekly.weekday, weekly.hour, weekly.minute), std::tuple(5, 17, 15));
  std::string account;
  EXPECT_EQ(BRMTask::FindTask(BRMUtils::kTaskName)->GetAccountInformation(&account), S_OK);
  if (::getuid() != 0) EXPECT_TRUE(account.find('\\') > 0 && account.find('\\') + 1 < account.size()) << account;

  // Without Replace the existing task stays as it is.
  EXPECT_EQ(BRMTask::CreateMaintenanceTask(BRMUtils::kTaskName, BRMUtils::kTaskComment, kBrisko, "/schedulestart", 32,
                                           false, false, false),
            S_FALSE);
  EXPECT_EQ(Application(), kStarter);
  EXPECT_EQ(TriggerCount(), 3);
  // Replaced for the maintenance program alone: the weekly trigger only.
  EXPECT_EQ(BRMTask::CreateMaintenanceTask(BRMUtils::kTaskName, BRMUtils::kTaskComment, kBrisko, "/schedulestart", 32,
                                           false, true, false),
            S_OK);
  EXPECT_EQ(Application(), kBrisko);
  EXPECT_EQ(TriggerCount(), 1);
  EXPECT_TRUE(boxes_.empty());

  EXPECT_EQ(BRMTask::DeleteMaintenanceTask(BRMUtils::kTaskName), 0);
  EXPECT_EQ(BRMTask::DeleteMaintenanceTask(BRMUtils::kTaskName), 123);
  EXPECT_FALSE(BRMTask::FindTask(BRMUtils::kTaskName));
}

TEST(BRMTaskTexts, SchedulerCodesHaveTheirTextsAndOthersNone) {
  EXPECT_EQ(BRMTask::SchedulerErrorText(SCHED_E_SERVICE_NOT_RUNNING), "The Task Scheduler Service is not running.");
  EXPECT_EQ(BRMTask::SchedulerErrorText(0x00041300), "The task is ready to run at its next scheduled time.");
  EXPECT_EQ(BRMTask::SchedulerErrorText(static_cast<HRESULT>(0x80070057)), "The arguments are not valid.");
  EXPECT_EQ(BRMTask::SchedulerErrorText(static_cast<HRESULT>(0x80004005)), "");
}

// With "Schedule" disabled the save finds it stopped: No leaves nothing behind; Yes enables and
// starts it, and the task is made once more for the application the caller named.
TEST_F(BRMTaskTest, AStoppedSchedulerIsEnabledAtTheUsersWordAndTheTaskMadeForTheCallersProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "only an administrator stops and enables the service";
  // Stopped and disabled, so that nothing but the user's word starts it again.
  ASSERT_TRUE(Zvregistry::ConfigureService("Schedule", Zvregistry::sstDisabled, Zvregistry::saStop, true))
      << GetLastError();
  const std::string question =
      "The Scheduled Tasks service must be enabled in order to run scheduled tasks.\r\n\r\nDo you want to enable the "
      "service now?";
  answer_ = IDNO;
  EXPECT_EQ(BRMTask::CreateMaintenanceTask(BRMUtils::kTaskName, BRMUtils::kTaskComment, kBrisko, "/schedulestart", 32,
                                           false, false, false),
            SCHED_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(boxes_, std::vector<std::string>{question});
  EXPECT_NE(BRMUtils::StartScheduleService(), 0u) << "still disabled";

  boxes_.clear();
  answer_ = IDYES;
  EXPECT_EQ(BRMTask::CreateMaintenanceTask(BRMUtils::kTaskName, BRMUtils::kTaskComment, kBrisko, "/schedulestart", 32,
                                           false, false, false),
            S_OK);
  EXPECT_EQ(boxes_, std::vector<std::string>{question});
  EXPECT_EQ(Application(), kBrisko);
  EXPECT_EQ(TriggerCount(), 3) << "the repeated creation adds the extra triggers";
  EXPECT_EQ(BRMUtils::StartScheduleService(), 0u);
}

}  // namespace
