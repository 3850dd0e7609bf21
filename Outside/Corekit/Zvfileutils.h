#pragma once
// Corekit's file unit: file-time conversion, the sub-folder test and the file lister.
#include <string>
#include <vector>

#include "Outside/Corekit/CorekitTypes.h"
#include "Platform/core/Time.h"

namespace Zvfileutils {

// A FILETIME (UTC) as a local date-time, with the zone's offset at that instant, so a local
// midnight stored as UTC comes back as that midnight on either side of a daylight-saving change.
// 0 for a FILETIME of 0 or one the platform cannot convert.
Corekit::TDateTime FileTimeToDateTime(const win::FILETIME& fileTime);

// True when `path` is `folder` itself or lies below it (Windows paths, compared without case,
// trailing delimiters ignored).
bool IsSubDir(const std::string& folder, const std::string& path);

// Appends the full Windows path of every file below `folder` whose name matches `mask` (Windows
// wildcards), subfolders included when `recursive`. Links are listed by the machine as reparse
// points and never entered, so the walk stays inside `folder`. At most `limit` files are added.
void AddFilesToList(const std::string& folder, const std::string& mask, std::vector<std::string>& list,
                    bool recursive, std::size_t limit = 100000);

}  // namespace Zvfileutils
