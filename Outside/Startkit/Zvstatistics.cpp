#include "Outside/Startkit/Zvstatistics.h"

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Time.h"

namespace Zvstatistics {

namespace {

constexpr const char* kSubKey = TZVStatic_Linkrit::kSubKey;

int ReadCount(const char* name) {
  win::DWORD value = 0;
  return Zvregistry::GetProductRegDWORDValue(kSubKey, name, value) ? static_cast<int>(value) : 0;
}

bool WriteCount(const char* name, int value) {
  return Zvregistry::SetProductRegDWORDValue(kSubKey, name, static_cast<win::DWORD>(value < 0 ? 0 : value),
                                             /*createKey=*/true, /*allUsers=*/false, /*record=*/false);
}

int CurrentMonth() {
  win::SYSTEMTIME now{};
  win::GetLocalTime(now);
  return now.wYear * 100 + now.wMonth;
}

}  // namespace

bool TZVStatic_Linkrit::SetLastCleanDate(Corekit::TDateTime when) {
  return Zvregistry::SetProductRegDateTimeValue(kSubKey, "LastCleanDate", when, true, false, false);
}

Corekit::TDateTime TZVStatic_Linkrit::GetLastCleanDate() const {
  Corekit::TDateTime when = 0;
  return Zvregistry::GetProductRegDateTimeValue(kSubKey, "LastCleanDate", when) ? when : 0;
}

int TZVStatic_Linkrit::GetFixedTotal() const { return ReadCount("FixedTotal"); }
bool TZVStatic_Linkrit::SetFixedTotal(int value) { return WriteCount("FixedTotal", value); }

int TZVStatic_Linkrit::GetFixedThisMonth() const {
  return ReadCount("FixedMonth") == CurrentMonth() ? ReadCount("FixedThisMonth") : 0;
}

bool TZVStatic_Linkrit::SetFixedThisMonth(int value) {
  return WriteCount("FixedMonth", CurrentMonth()) && WriteCount("FixedThisMonth", value);
}

TZVStatistics& Statistics() {
  static TZVStatistics statistics;
  return statistics;
}

}  // namespace Zvstatistics
