#pragma once
// A usage history for a machine that has no statistics yet: the days the computer was used and
// which installed programs were started on them, written into the service's own database with
// the service's own code and key, so the optimizer's unused-programs tips have something to
// find on a fresh machine. Dated back from a given day.
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace zvprogst {

struct HistoryProgram {
  std::string productId;   // "M32:<Uninstall key>" and the like
  int firstStartDaysAgo = -1;  // the first day it was started; -1 never started
  int lastStartDaysAgo = -1;   // the last day it was started; started every day in between
  int startMenuEntries = 1;
  bool securityProduct = false;
};

// Writes `days` usage days ending with the day of `now` (every day a SYSTEM row), FirstRun on the
// first of them, each program's Start menu (and security product) row, and one start on each day
// it was started. ERROR_ALREADY_EXISTS, writing nothing, when the machine has a statistics
// database already; else the error of the database.
win::DWORD WriteUsageHistory(const std::vector<HistoryProgram>& programs, int days, std::int64_t now);

// The default machine's programs, a year of use: Tessera Image Viewer used lately, Lumen Paint
// long ago after a long use, the photo viewer long ago after a few days, Quillpad Notes and Kiwi
// Sketch never, and the antivirus program as a security product.
std::vector<HistoryProgram> DefaultHistoryPrograms();
inline constexpr int kDefaultHistoryDays = 365;

}  // namespace zvprogst
