#pragma once
// The shell folders the service asks the machine for (SHGetFolderPath of the common folders),
// read from the machine's Shell Folders key as the shell keeps them there.
#include <optional>
#include <string>

#include "Outside/ZVPSAPI/StatisticsFormat.h"

namespace zvprogst {

using zvpsapi::CommonAppDataFolder;  // CSIDL_COMMON_APPDATA
using zvpsapi::WindowsFolder;        // CSIDL_WINDOWS
std::optional<std::string> CommonStartMenuFolder();  // CSIDL_COMMON_STARTMENU
std::optional<std::string> CommonDesktopFolder();    // CSIDL_COMMON_DESKTOPDIRECTORY

}  // namespace zvprogst
