#include "Outside/Corekit/Zvfileutils.h"

#include <ctime>

namespace Zvfileutils {

Corekit::TDateTime FileTimeToDateTime(const win::FILETIME& fileTime) {
  if (win::FileTimeToUInt64(fileTime) == 0) return 0.0;
  win::SYSTEMTIME utc, local;
  if (!win::FileTimeToSystemTime(fileTime, utc) || !win::SystemTimeToTzSpecificLocalTime(utc, local)) return 0.0;
  // The local fields read as UTC give the local seconds since 1970, day 25569 of the date-time.
  std::tm tm{};
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  const double seconds = static_cast<double>(timegm(&tm)) + local.wMilliseconds / 1000.0;
  return seconds / 86400.0 + 25569.0;
}

}  // namespace Zvfileutils
