// Shared logic: trigger masks of Task Scheduler 1.0.
#include "Units/MsTaskUtils.h"

#include <bit>

namespace MsTaskUtils {

int CountBits(win::WORD mask) { return std::popcount(static_cast<unsigned>(mask)); }

int WeekdayIndexOfMask(win::WORD mask) {
  if (mask == 0 || mask > 64 || CountBits(mask) != 1) return -1;
  return std::countr_zero(static_cast<unsigned>(mask));
}

}  // namespace MsTaskUtils
