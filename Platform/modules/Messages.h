#pragma once
// Message files and FormatMessage. A message file is a Windows image (PE) whose message table
// (resource type 11) holds numbered texts; LoadLibraryEx with LOAD_LIBRARY_AS_DATAFILE maps it
// as data only: its table is read through the image reader (PeImage.h), and no code of any
// module is loaded for it, whatever the file is. FreeLibrary releases such a module too.
//
// FormatMessage follows Windows' escapes: %1 to %99 insert an argument, optionally with a printf
// form (%1!s!, %2!x!, %3!08lu!), %0 ends the output, %n gives CR LF, %r CR, %t a tab, and "%%",
// "% ", "%.", "%!" the character after the percent sign. Arguments are texts: a numeric form
// reads its argument as a number (decimal or 0x hex) and inserts the text unchanged when it is
// none. An insert beyond the arguments given, or with a form this reader does not know, stays
// as written; inserted text is never read for escapes again.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/modules/MachineModules.h"

namespace win::modules {

constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

constexpr WORD RT_MESSAGETABLE = 11;

// As a data file (one of the three data flags above), a module file is opened as an image: a
// Windows drive path, a `\\<computer>\C$\...` path of the network, or a host path. The file must
// be a regular file and an image (ERROR_BAD_EXE_FORMAT otherwise). Without a data flag, this is
// LoadLibrary. `file` must be null (ERROR_INVALID_PARAMETER).
HMODULE LoadLibraryEx(std::string_view fileName, HANDLE file, DWORD flags);
bool IsDataModule(HMODULE module);
bool FreeDataModule(HMODULE module);

// One text of a message table (the resource's bytes). ERROR_MR_MID_NOT_FOUND (317) when the
// table lacks the number, ERROR_INVALID_DATA when the bytes do not hold together.
DWORD FindMessage(std::span<const BYTE> table, DWORD messageId, std::string& text);

// Formats the message `messageId` of a data module (FORMAT_MESSAGE_FROM_HMODULE), of the
// system's table (FORMAT_MESSAGE_FROM_SYSTEM, after the module when both are given), or the
// text `source` (FORMAT_MESSAGE_FROM_STRING). `languageId` 0 or English (0x409). Returns the
// length of `out` (bytes), or 0 with the last error: ERROR_MR_MID_NOT_FOUND, ERROR_INVALID_HANDLE
// for a module that is no data module, ERROR_RESOURCE_TYPE_NOT_FOUND for a module without a
// message table, ERROR_INSUFFICIENT_BUFFER when the result with its terminator exceeds `size`
// characters, ERROR_INVALID_PARAMETER for flags naming no source or two.
DWORD FormatMessage(DWORD flags, HMODULE module, std::string_view source, DWORD messageId, DWORD languageId,
                    std::string& out, DWORD size, std::span<const std::string> arguments);

// The escapes and inserts over one text, as FormatMessage applies them.
std::string ExpandMessage(std::string_view text, std::span<const std::string> arguments, bool ignoreInserts,
                          DWORD maxWidth);

}  // namespace win::modules
