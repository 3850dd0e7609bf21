#pragma once
// Vodudezi's shortcut unit: the target a shortcut file (.lnk, or a DOS program's .pif) points
// at, read through the machine's one shortcut reader.
#include <string>

namespace Shelllink {

// With `pathForm` the target path as IShellLink::GetPath resolves it: the environment-variable
// target expanded (a variable the machine does not know leaves the link's other parts to
// answer), else the link info's path, else the item-ID list's, else the relative path taken from
// the shortcut's folder; a short (8.3) local path that names nothing gives way to the item-ID
// list's long names. Without `pathForm` the same target as a command line, quoted and followed by
// the arguments. Empty when the file cannot be read, is no shortcut, or names no target.
std::string GetShellLinkTarget(const std::string& linkFile, bool pathForm);

}  // namespace Shelllink
