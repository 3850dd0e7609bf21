#pragma once
// String resources of the machine's modules, as LoadString reads them from a module loaded as a
// data file. A module of the machine that carries strings holds its string table as text: the
// first line "STRINGTABLE", then one string per line, "<id><TAB><text>" (id 0 to 65535 in
// decimal, text UTF-8, "\n" and "\\" escaped). Lines of any other shape are ignored; a file over
// 1 MiB is not a string table.
#include <string>
#include <string_view>

#include "Platform/core/WinTypes.h"

namespace win::modules {

// The string `id` of the module file (a full Windows path, or a bare name in the system folder).
// Returns its length in UTF-16 units, or 0 with the last error set: ERROR_RESOURCE_NAME_NOT_FOUND
// (1814) for a module without that string, ERROR_RESOURCE_DATA_NOT_FOUND (1812) for a file that
// holds no string table, or the error of opening the file.
int LoadString(std::string_view moduleFile, UINT id, std::string& text);

// Parses a string table (the module file's bytes); false when the bytes are no string table.
bool FindStringInTable(std::string_view bytes, UINT id, std::string& text, bool& found);

}  // namespace win::modules
