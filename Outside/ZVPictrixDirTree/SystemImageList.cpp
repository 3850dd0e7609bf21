// The shell hands out its system image list to any caller that asks for an icon index; a root
// folder, taken as a folder whether or not it is there, is the cheapest thing to ask about.
#include "Outside/ZVPictrixDirTree/SystemImageList.h"

#include "Platform/core/FileTypes.h"

namespace Uicons {

win::HIMAGELIST GetSystemImageListHandle(bool large) {
  win::SHFILEINFO info;
  std::uintptr_t const list = win::SHGetFileInfo(
      "C:\\", win::FILE_ATTRIBUTE_DIRECTORY, &info,
      win::SHGFI_SYSICONINDEX | win::SHGFI_USEFILEATTRIBUTES | (large ? win::SHGFI_LARGEICON : win::SHGFI_SMALLICON));
  return reinterpret_cast<win::HIMAGELIST>(list);
}

}  // namespace Uicons
