#pragma once
// Version resources of image files (version.dll): GetFileVersionInfoSize and GetFileVersionInfo
// give the file's version resource as it is stored (a VS_VERSIONINFO block), VerQueryValue reads
// a value out of such a block. The block is the file's own bytes, and every length in it is
// checked before it is followed, so a damaged block gives false, never a read outside it.
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"

namespace win {

struct VS_FIXEDFILEINFO {
  DWORD dwSignature = 0;  // 0xFEEF04BD
  DWORD dwStrucVersion = 0;
  DWORD dwFileVersionMS = 0;
  DWORD dwFileVersionLS = 0;
  DWORD dwProductVersionMS = 0;
  DWORD dwProductVersionLS = 0;
  DWORD dwFileFlagsMask = 0;
  DWORD dwFileFlags = 0;
  DWORD dwFileOS = 0;
  DWORD dwFileType = 0;
  DWORD dwFileSubtype = 0;
  DWORD dwFileDateMS = 0;
  DWORD dwFileDateLS = 0;
};

// The size of the file's version resource, or 0 with the last error set: the error of opening
// the file (ERROR_FILE_NOT_FOUND, ...), ERROR_BAD_EXE_FORMAT for a file that is no image or is
// damaged, ERROR_RESOURCE_DATA_NOT_FOUND (1812) for an image without resources,
// ERROR_RESOURCE_TYPE_NOT_FOUND (1813) for one without a version resource. `handle` is set to 0.
DWORD GetFileVersionInfoSize(std::string_view fileName, DWORD* handle);
// The first `length` bytes of the file's version resource into `data` (resized to them); false
// with the last error set as above, or ERROR_INSUFFICIENT_BUFFER for a length of 0.
bool GetFileVersionInfo(std::string_view fileName, DWORD handle, DWORD length, std::vector<BYTE>& data);

// "\\": the fixed part (false when the block has none, or a damaged one).
bool VerQueryValue(const std::vector<BYTE>& block, std::string_view subBlock, VS_FIXEDFILEINFO* info);
// "\\StringFileInfo\\<language and code page>\\<name>": a text value, as UTF-8.
bool VerQueryValue(const std::vector<BYTE>& block, std::string_view subBlock, std::string* text);
// Any value as its bytes ("\\VarFileInfo\\Translation": language and code page words).
bool VerQueryValue(const std::vector<BYTE>& block, std::string_view subBlock, std::vector<BYTE>* bytes);

}  // namespace win
