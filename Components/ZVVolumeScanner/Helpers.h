#pragma once
// Small routines of the raw-disk units for showing disk data as text (hex digits, bit strings,
// DOS dates), path shortening and a few volume queries. Texts are single-byte; routines that
// give a "short" text give at most 255 characters. Every routine reads and writes only the
// bytes it is given.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Platform/shell/ShellFileInfo.h"

namespace ZVVolScan {

// "\\" becomes one backslash and "\n" one carriage return (0x0D); a backslash before any other
// character drops both, and a backslash at the very end is dropped.
std::string ConvertFmtString(std::string_view text);

// "DD.MM.YYYY hh:mm" and "DD.MM.YYYY" of a DOS time and date.
std::string fsTimeDate2Str(std::uint16_t time, std::uint16_t date);
std::string fsDate2Str(std::uint16_t date);

// Each UTF-16 unit's low byte, up to `maxCount` units or the first zero unit.
std::string Unicode2ASCII(std::span<const char16_t> text, std::uint8_t maxCount);

std::string LongWordToStr(std::uint32_t value);
std::string Byte2Hex(std::uint8_t value);
std::string Word2Hex(std::uint16_t value);  // high byte first
std::string Word2Bin(std::uint16_t value);  // bit 15 first
std::string Byte2Bin(std::uint8_t value);   // bit 7 first
// The reverse of Word2Bin's order: character k (from 1) equal to '1' sets bit k - 1; at most
// the first 16 characters count.
std::uint16_t Bin2Word(std::string_view text);

// The bytes as one little-endian number in upper-case hex, the last byte first; at most the
// first 127 bytes (a short text).
std::string Data2Hex(std::span<const std::uint8_t> data);
// The reverse of Data2Hex: the last pair of hex digits becomes byte 0, the pair before it byte
// 1, and so on, for as many pairs as the text holds and the destination takes; a pair that is
// not hex gives 0. Returns the number of bytes written.
std::size_t Hex2Data(std::string_view text, std::span<std::uint8_t> destination);
// Whether `data` begins with the text's characters.
bool IsDataEqual(std::span<const std::uint8_t> data, std::string_view text);
// At how many of the first `count` positions the two differ (0: equal); positions past the end
// of either are not compared.
std::size_t BytesEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t count);

// The line that starts at `cursor` (before `end`), without its ending; `cursor` moves past the
// ending: CR LF, a lone CR or a lone LF. A line is cut at 255 characters (a short text); the
// cursor then stops at the first character not taken.
std::string GetNextTextLine(const char*& cursor, const char* end);

std::string replace(std::string_view text, char oldChar, char newChar);

// A path that fits in `maxLength` characters is kept. Otherwise its head (up to and including
// the first backslash), "..." and the longest tail from a later backslash that fits; with no
// tail that fits, the shortest one; with no later backslash, the path unchanged.
std::string AbbreviatePath(std::string_view path, std::size_t maxLength);

bool IsWinNT();

// The shell's view of a name, taken as a file or folder by `fileAttributes` (the name need not
// exist): the system image list (large or small icons), a name's index in it, and its type name
// ("Text Document", "TXT File", "File Folder"; at most 79 characters). ShellGetFileInfo
// gives the index and the type name; ShellGetFileType the type name alone, false when the shell
// gives none.
win::HIMAGELIST ShellGetSystemImageList(bool large);
int ShellGetIconIndex(std::string_view path, std::uint32_t fileAttributes);
int ShellGetFileInfo(std::string_view path, std::uint32_t fileAttributes, std::string& typeName);
bool ShellGetFileType(std::string_view path, std::uint32_t fileAttributes, std::string& typeName);
// Free bytes of the drive of `rootPath`; 0 when it cannot be read.
std::uint64_t NewDiskFree(const std::string& rootPath);
// "X:\" of a path beginning with its drive letter; "" for an empty path.
std::string GetRootPath(std::string_view path);
// The part after the last backslash.
std::string ExtractFileNameFaster(std::string_view path);

}  // namespace ZVVolScan
