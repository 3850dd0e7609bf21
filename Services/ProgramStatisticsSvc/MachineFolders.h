#pragma once
// The shell folders the service asks the machine for (SHGetFolderPath of the common folders),
// read from the machine's Shell Folders key as the shell keeps them there.
#include <optional>
#include <string>

namespace zvprogst {

std::optional<std::string> CommonAppDataFolder();  // CSIDL_COMMON_APPDATA
std::optional<std::string> CommonStartMenuFolder();  // CSIDL_COMMON_STARTMENU
std::optional<std::string> CommonDesktopFolder();  // CSIDL_COMMON_DESKTOPDIRECTORY
std::optional<std::string> WindowsFolder();  // CSIDL_WINDOWS

}  // namespace zvprogst
