#pragma once
// Small helpers over Task Scheduler 1.0's trigger records, shared by the programs that read or
// write the weekly maintenance task.
#include "Platform/core/WinTypes.h"

namespace MsTaskUtils {

// Number of set bits of a 16-bit day or week mask.
int CountBits(win::WORD mask);

// The weekday index (0 Sunday to 6 Saturday) of a day mask with exactly one of its seven day
// bits set (Sunday 1 ... Saturday 64); -1 for any other mask.
int WeekdayIndexOfMask(win::WORD mask);

}  // namespace MsTaskUtils
