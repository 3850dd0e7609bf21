#pragma once
// Corekit's file utilities used by the installed-application packages.
#include "Outside/Corekit/CorekitTypes.h"
#include "Platform/core/Time.h"

namespace Zvfileutils {

// A FILETIME (UTC) as a local date-time, with the zone's offset at that instant, so a local
// midnight stored as UTC comes back as that midnight on either side of a daylight-saving change.
// 0 for a FILETIME of 0 or one the platform cannot convert.
Corekit::TDateTime FileTimeToDateTime(const win::FILETIME& fileTime);

}  // namespace Zvfileutils
