#pragma once
// Corekit's text routines that the installed-applications package and the volume scanner call.
#include <string>
#include <string_view>
#include <vector>

namespace Stringhelper {

// The term test: True when `text` holds one of `terms`. Flag 0 looks for each term anywhere in
// the text; flag 1 only for whole words (bounded by the text's ends or by characters that are
// not letters or digits). Letters compare without case (Windows' simple upper-case mapping);
// an empty term never matches.
bool IsIn(const std::vector<std::string>& terms, std::string_view text, int flag = 0);

// The Installer's compressed form of a braced GUID ({12345678-9ABC-DEF0-1234-56789ABCDEF0}):
// the first three groups reversed character by character, the last two byte by byte (each pair
// of hex digits swapped), without braces and dashes; 32 characters. Anything not shaped like a
// braced GUID gives an empty text.
std::string GUIDStringToCompressedGUIDString(std::string_view guid);

// Whether the whole of `text` matches `mask`, in which `anyChar` stands for exactly one
// character and `anyRun` for any run of characters (none included); every other character of
// the mask stands for itself, compared without case (Windows' simple upper-case mapping) unless
// `caseSensitive`. Characters are whole UTF-8 characters. The time taken grows with the product
// of the two lengths at most, whatever the mask.
bool MatchWildCard(std::string_view text, std::string_view mask, char anyChar = '?', char anyRun = '*',
                   bool caseSensitive = false);

// `text` with every occurrence of `oldText` replaced by `newText`, left to right, each
// replacement's result not searched again; an empty `oldText` changes nothing.
std::string Replace(std::string_view text, std::string_view oldText, std::string_view newText);

// A menu text without its accelerator marks: each "&" goes, "&&" leaves one "&".
std::string RemoveAccelChar(std::string_view text);

// `text` fit to stand in HTML text or an attribute value: &, <, >, " and ' become entities.
std::string HtmlEscape(std::string_view text);
// `text` without any quotation mark.
std::string RemoveQuotationMarks(std::string_view text);

// The `index`-th field (counted from 1) of `text` split at `separator`; empty for an index past
// the last field or below 1, or an empty separator.
std::string ParamX(std::string_view text, int index, std::string_view separator);

// Indirect resource strings ("@%SystemRoot%\system32\shell32.dll,-8496"): the module file
// (the text between "@" and the last comma, %NAME% expanded) and the string's number (the
// digits after the comma and an optional "-"). False, with both left empty, for any other shape
// or a number above 65535.
bool ExtractResFileAndIDFromString(std::string_view text, std::string& resFile, unsigned& id);
// String `id` of a module's string table (a full path, or a bare name in the system folder);
// empty when the module or the string is missing.
std::string GetResourceString(const std::string& resFile, unsigned id);
}  // namespace Stringhelper
