#pragma once
// Where the raw-disk readers save a file or folder brought back from a volume: names from disk
// become one component of a path inside the chosen folder, and problems go to a message box.
#include <string>

#include "Platform/core/WinTypes.h"

namespace ZVVolScan {

// A name from disk as one component of a path inside the save folder: no separators, no drive
// colon, no "." or "..", no control characters.
std::string SafeComponent(const std::string& name);
// `folder` and `name` joined by one backslash.
std::string JoinPath(const std::string& folder, const std::string& name);
// A warning (or, with MB_ICONERROR, an error) with an OK button.
void SaveWarning(const std::string& text, win::UINT icon);
void SaveWarning(const std::string& text);

}  // namespace ZVVolScan
