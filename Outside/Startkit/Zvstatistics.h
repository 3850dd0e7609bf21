#pragma once
// The usage statistics the suite's programs keep about themselves, as values under the user's
// product key (Corekit's product settings). Linkrit's part lives in the subkey "Linkrit":
// "LastCleanDate" (a date-time), "FixedTotal" (problems fixed ever), and "FixedThisMonth" with
// "FixedMonth" (year * 100 + month the monthly count belongs to), so a count of an earlier month
// reads as 0. A value that is missing or unreadable reads as 0; writes are not part of any backup
// session (undoing a clean does not undo that it happened).
#include "Outside/Corekit/CorekitTypes.h"

namespace Zvstatistics {

class TZVStatic_Linkrit {
 public:
  static constexpr const char* kSubKey = "Linkrit";

  bool SetLastCleanDate(Corekit::TDateTime when);
  Corekit::TDateTime GetLastCleanDate() const;
  int GetFixedTotal() const;
  bool SetFixedTotal(int value);
  int GetFixedThisMonth() const;
  bool SetFixedThisMonth(int value);
};

class TZVStatistics {
 public:
  TZVStatic_Linkrit Linkrit;
};

// The process's one statistics object.
TZVStatistics& Statistics();

}  // namespace Zvstatistics
