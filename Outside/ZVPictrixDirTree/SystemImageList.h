#pragma once
// ZVPictrixDirTree's unit Uicons: the handle of the shell's system image list.
#include "Platform/shell/ShellFileInfo.h"

namespace Uicons {

// The system image list of large (32x32) or small (16x16) icons; both share one set of entries.
win::HIMAGELIST GetSystemImageListHandle(bool large);

}  // namespace Uicons
