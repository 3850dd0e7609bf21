#pragma once
// Text: UTF-8 everywhere, UTF-16LE only where bytes are fixed; Windows name comparison.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win {

// Converts between UTF-8 and UTF-16. Invalid sequences become U+FFFD; nothing is dropped silently.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Strict checks for parsers that must refuse bad input rather than repair it.
bool IsValidUtf8(std::string_view utf8);

// The machine's ANSI code page, Windows-1252 (WideCharToMultiByte with CP_ACP): a character it
// cannot hold becomes '?', the default character. Invalid UTF-8 is refused (nullopt).
std::optional<std::string> Utf8ToAnsi(std::string_view utf8);
// The other way: text in the ANSI code page as UTF-8, every byte one character (the five bytes
// Windows-1252 leaves undefined become the C1 control of the same number, as Windows reads them).
std::string AnsiToUtf8(std::string_view ansi);

// UTF-16LE bytes, as stored on disk and on the wire. Odd trailing bytes are refused (nullopt).
std::vector<std::uint8_t> Utf8ToUtf16LEBytes(std::string_view utf8, bool withTerminator = false);
std::optional<std::string> Utf16LEBytesToUtf8(const std::uint8_t* data, std::size_t size);

// Windows names (keys, values, services, files, objects) compare case-insensitively with
// Windows' simple upper-case mapping, not the host locale.
std::string UpcaseName(std::string_view name);
int CompareNames(std::string_view a, std::string_view b);  // <0, 0, >0
bool NamesEqual(std::string_view a, std::string_view b);

struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareNames(a, b) < 0; }
};

// What Trim drops by default: blanks and line ends. kBlanks keeps line ends, for formats whose
// lines were already split and where a stray carriage return is content.
inline constexpr std::string_view kWhitespace = " \t\r\n";
inline constexpr std::string_view kBlanks = " \t";

// A-Z to a-z; every other byte as it is (names compared without the locale).
std::string AsciiLower(std::string_view text);

// Drops the characters of `set` from both ends. The result points into `text`.
std::string_view Trim(std::string_view text, std::string_view set = kWhitespace);

// One field of a tab-separated line: a backslash, tab, carriage return or line feed inside it is
// escaped ("\\", "\t", "\r", "\n"), so no field can forge another field or another row.
// Unescaping refuses (nullopt) a lone trailing backslash or any other escape.
std::string EscapeTsvField(std::string_view field);
std::optional<std::string> UnescapeTsvField(std::string_view field);

// True when `text` begins with `prefix`, ASCII letters compared without regard to case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Splits on a separator, keeping empty parts.
std::vector<std::string> SplitString(std::string_view text, char separator);

}  // namespace win
