// Shared logic: the maintenance starter's sequence over BRMUtils.
#include "BriskoStarter/BriskoStarter.h"

#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Synch.h"
#include "Platform/process/Process.h"
#include "Units/BRMUtils.h"

namespace BriskoStarter {

using namespace win;

bool IsOffSchedule() {
  BRMUtils::WeeklyTrigger trigger;
  if (!BRMUtils::ReadWeeklyTrigger(trigger)) return false;
  SYSTEMTIME now;
  FileTimeToSystemTime(BRMUtils::LocalNow(), now);
  return now.wDayOfWeek != trigger.weekday || now.wHour != trigger.hour || now.wMinute != trigger.minute;
}

namespace {

// The question under the mutex. Creating it is the one test of whether another starter asks: an
// open first and a create after it would let two starters that start together both ask.
bool AskUnderMutex(bool& anotherIsAsking) {
  anotherIsAsking = false;
  SetLastError(ERROR_SUCCESS);
  HANDLE mutex = CreateMutex(nullptr, true, kQuestionMutexName);
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    anotherIsAsking = true;
    return false;
  }
  // A mutex that cannot be made does not keep the question from being asked.
  const bool goAhead = BRMUtils::AskRestoreDefaultSchedule();
  if (mutex) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
  return goAhead;
}

}  // namespace

TRunOutcome Run(const SleepFunction& sleep) {
  if (BRMUtils::IsTaskCustomized()) {
    bool anotherIsAsking = false;
    if (!AskUnderMutex(anotherIsAsking)) return anotherIsAsking ? TRunOutcome::AnotherIsAsking : TRunOutcome::RestoreChosen;
  } else {
    FILETIME lastRun{};
    if (BRMUtils::ReadLastQuickCheckRun(lastRun)) {
      FILETIME scheduled;
      BRMUtils::GetLastScheduledTime(scheduled);
      if (!BRMUtils::IsRunMissed(lastRun, scheduled)) return TRunOutcome::Nothing;
    }
  }
  if (IsOffSchedule()) {
    if (sleep)
      sleep(kCatchUpDelayMs);
    else
      Sleep(kCatchUpDelayMs);
    BRMUtils::StartMaintenanceProgram("/schedulestart /brmmakeup", SW_SHOW);
    return TRunOutcome::CatchUpStart;
  }
  BRMUtils::StartMaintenanceProgram("/schedulestart", SW_SHOW);
  return TRunOutcome::ScheduledStart;
}

}  // namespace BriskoStarter
