#pragma once
// The shell's file information by name: a file's type name from the machine's file classes
// (HKEY_CLASSES_ROOT) and its icon's index in the process's system image list.
//
// Type names: a folder is HKCR\Directory's default value ("File Folder"); a file with an
// extension whose class (HKCR\.ext's default value) has a non-empty default value takes that;
// any other extension is "<EXT> File" (upper-cased, without the dot), and a name without one
// "File". Icons: the system image list is one table for the process, shared by its large and
// small handles; index 0 is the generic document, 2 the generic program, 3 the folder. A class
// with a DefaultIcon value gets one index per distinct icon location; "%1" (an icon inside the
// file itself, as programs have) gives the program icon. The machine draws no icons: a list
// entry is its icon location, which ImageList_GetIconLocation gives back.
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace win {

struct SystemImageListTag;
using HIMAGELIST = SystemImageListTag*;

struct SHFILEINFO {
  void* hIcon = nullptr;  // never set: the machine has no icon handles
  int iIcon = 0;
  DWORD dwAttributes = 0;
  std::string szDisplayName;
  std::string szTypeName;  // at most 79 characters, as Windows' 80-character field holds
};

constexpr UINT SHGFI_LARGEICON = 0x0;
constexpr UINT SHGFI_SMALLICON = 0x1;
constexpr UINT SHGFI_USEFILEATTRIBUTES = 0x10;
constexpr UINT SHGFI_ICON = 0x100;
constexpr UINT SHGFI_DISPLAYNAME = 0x200;
constexpr UINT SHGFI_TYPENAME = 0x400;
constexpr UINT SHGFI_SYSICONINDEX = 0x4000;

// With SHGFI_USEFILEATTRIBUTES the path need not exist: `fileAttributes` stands for it (only
// FILE_ATTRIBUTE_DIRECTORY matters). Otherwise the path must exist, and its own attributes count.
// With SHGFI_SYSICONINDEX the result is the system image list (large, or small with
// SHGFI_SMALLICON); otherwise nonzero on success. 0 on failure (no `info`, or a path that does
// not exist), with the last error set. SHGFI_ICON leaves hIcon null: the machine has no icons.
std::uintptr_t SHGetFileInfo(std::string_view path, DWORD fileAttributes, SHFILEINFO* info, UINT flags);

// The number of entries of the system image list (either handle), and the icon location of one
// ("" for an index outside it, or a handle that is not the list's).
int ImageList_GetImageCount(HIMAGELIST list);
std::string ImageList_GetIconLocation(HIMAGELIST list, int index);

}  // namespace win
