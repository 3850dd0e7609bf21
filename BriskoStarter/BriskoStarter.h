#pragma once
// The maintenance starter's decision: started by the weekly maintenance task (at its weekly time,
// hourly and at logon), it starts the maintenance program when the weekly run is due, catches up
// a missed run after a short wait, and offers once to restore a schedule the user changed.
//
// The unit runs in the calling thread and keeps no state between runs; the program's main runs
// BRMUtils' initialization first.
#include <functional>

#include "Platform/core/WinTypes.h"

namespace BriskoStarter {

// Only one starter asks the restore question at a time.
inline constexpr const char* kQuestionMutexName = "6785BD7A-A7BF-4590-AA7D-8B3C2D3CDAFD";
// How long a catch-up start waits, so that the logon rush is over first.
inline constexpr win::DWORD kCatchUpDelayMs = 120000;

// True unless local now is the trigger's weekday, hour and minute (a start by the weekly
// trigger itself); false when the task's weekly trigger cannot be read.
bool IsOffSchedule();

// What one run did.
enum class TRunOutcome {
  Nothing,              // the weekly run is not due
  AnotherIsAsking,      // another starter shows the restore question
  RestoreChosen,        // the default schedule is being restored
  ScheduledStart,       // "/schedulestart" at once
  CatchUpStart,         // "/schedulestart /brmmakeup" after the wait
};

using SleepFunction = std::function<void(win::DWORD milliseconds)>;

// One run of the starter's sequence; `sleep` is the machine's Sleep unless given.
TRunOutcome Run(const SleepFunction& sleep = {});

}  // namespace BriskoStarter
