#pragma once
// The registry editor's text format ("Windows Registry Editor Version 5.00", .reg files).
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/registry/Registry.h"

namespace win {

// One change a .reg file asks for, in file order.
struct RegFileOp {
  enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
  Kind kind = Kind::CreateKey;
  HKEY root = nullptr;
  std::string path;       // below root
  std::string valueName;  // "" is the default value (@)
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  std::size_t line = 0;
};

struct RegFileResult {
  LONG error = ERROR_SUCCESS;  // ERROR_INVALID_DATA for a malformed file
  std::size_t line = 0;        // the offending line (1-based) when the file is malformed
  std::string message;         // "line 12: bad hex byte" and the like
  explicit operator bool() const { return error == ERROR_SUCCESS; }
};

// Parses a whole file held in memory: UTF-8 (with or without a byte-order mark) or UTF-16LE
// with its byte-order mark. Nothing is applied.
RegFileResult ParseRegFile(std::string_view bytes, std::vector<RegFileOp>* ops);

// Parses the whole file first, then applies it with each hive it touches in one transaction:
// a malformed file, or a change refused half-way, leaves the registry as it was. Keys and
// values are written in the 64-bit view, as the registry editor of a 64-bit Windows does.
RegFileResult ImportRegText(std::string_view bytes);
RegFileResult ImportRegFile(const std::filesystem::path& file);
// Applies parsed operations (as ImportRegText does after parsing).
RegFileResult ApplyRegFileOps(const std::vector<RegFileOp>& ops);

// Writes `subKey` below `root` and everything under it. `keyName` is the full name written in
// the file ("HKEY_LOCAL_MACHINE\SOFTWARE\Zelvo"). Every value comes back byte-exact when the
// text is imported again. UTF-16LE with a byte-order mark and CRLF line ends, as the registry
// editor writes, unless `utf8`.
LONG ExportRegText(HKEY root, std::string_view subKey, std::string* text, bool utf8 = false);
LONG ExportRegFile(HKEY root, std::string_view subKey, const std::filesystem::path& file, bool utf8 = false);

// "HKEY_LOCAL_MACHINE\Software\X" (or HKLM\..., HKCU\...) to a predefined key and a path.
bool SplitRegistryPath(std::string_view fullPath, HKEY* root, std::string* path);
std::string PredefinedKeyName(HKEY root);

}  // namespace win
