// The raw-disk units' text helpers: hex and bit strings, DOS dates, path shortening.
#include "Components/ZVVolumeScanner/Helpers.h"

#include <algorithm>
#include <cstdio>

#include "Components/winlayer/DetectWinOS.h"
#include "Outside/ZVPictrixDirTree/SystemImageList.h"
#include "Platform/core/Strings.h"
#include "Platform/storage/Storage.h"

namespace ZVVolScan {

namespace {

constexpr std::size_t kShort = 255;
constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DosDate(std::uint16_t date) {
  char text[16];
  std::snprintf(text, sizeof text, "%02u.%02u.%02u", date & 0x1Fu, (date >> 5) & 0x0Fu, (date >> 9) + 1980u);
  return text;
}

}  // namespace

std::string ConvertFmtString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i >= text.size()) break;
    if (text[i] == '\\') out.push_back('\\');
    if (text[i] == 'n') out.push_back('\r');
  }
  return out;
}

std::string fsTimeDate2Str(std::uint16_t time, std::uint16_t date) {
  char text[8];
  std::snprintf(text, sizeof text, " %02u:%02u", (time >> 11) & 0x1Fu, (time >> 5) & 0x3Fu);
  return DosDate(date) + text;
}

std::string fsDate2Str(std::uint16_t date) { return DosDate(date); }

std::string Unicode2ASCII(std::span<const char16_t> text, std::uint8_t maxCount) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < maxCount && text[i] != 0; ++i)
    out.push_back(static_cast<char>(text[i] & 0xFF));
  return out;
}

std::string LongWordToStr(std::uint32_t value) { return std::to_string(value); }

std::string Byte2Hex(std::uint8_t value) { return {kHex[value >> 4], kHex[value & 0xF]}; }

std::string Word2Hex(std::uint16_t value) {
  return Byte2Hex(static_cast<std::uint8_t>(value >> 8)) + Byte2Hex(static_cast<std::uint8_t>(value));
}

std::string Word2Bin(std::uint16_t value) {
  std::string out;
  for (int bit = 15; bit >= 0; --bit) out.push_back((value >> bit) & 1 ? '1' : '0');
  return out;
}

std::string Byte2Bin(std::uint8_t value) { return Word2Bin(value).substr(8); }

std::uint16_t Bin2Word(std::string_view text) {
  std::uint16_t value = 0;
  for (std::size_t k = 0; k < text.size() && k < 16; ++k)
    if (text[k] == '1') value = static_cast<std::uint16_t>(value | (1u << k));
  return value;
}

std::string Data2Hex(std::span<const std::uint8_t> data) {
  std::size_t const count = std::min(data.size(), kShort / 2);
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = count; i-- > 0;) out += Byte2Hex(data[i]);
  return out;
}

std::size_t Hex2Data(std::string_view text, std::span<std::uint8_t> destination) {
  std::size_t const pairs = std::min(text.size() / 2, destination.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    std::size_t const at = text.size() - 2 * (i + 1);
    int const high = HexValue(text[at]), low = HexValue(text[at + 1]);
    destination[i] = high < 0 || low < 0 ? 0 : static_cast<std::uint8_t>(high << 4 | low);
  }
  return pairs;
}

bool IsDataEqual(std::span<const std::uint8_t> data, std::string_view text) {
  return data.size() >= text.size() &&
         std::equal(text.begin(), text.end(), data.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

std::size_t BytesEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t count) {
  count = std::min({count, a.size(), b.size()});
  std::size_t differ = 0;
  for (std::size_t i = 0; i < count; ++i) differ += a[i] != b[i];
  return differ;
}

std::string GetNextTextLine(const char*& cursor, const char* end) {
  std::string line;
  if (!cursor || !end) return line;
  while (cursor < end && *cursor != '\r' && *cursor != '\n' && line.size() < kShort) line.push_back(*cursor++);
  if (cursor < end && *cursor == '\r') {
    ++cursor;
    if (cursor < end && *cursor == '\n') ++cursor;
  } else if (cursor < end && *cursor == '\n') {
    ++cursor;
  }
  return line;
}

std::string replace(std::string_view text, char oldChar, char newChar) {
  std::string out(text);
  std::replace(out.begin(), out.end(), oldChar, newChar);
  return out;
}

std::string AbbreviatePath(std::string_view path, std::size_t maxLength) {
  std::u16string const wide = win::Utf8ToUtf16(path);
  if (wide.size() <= maxLength) return std::string(path);
  // Lengths count UTF-16 units, as the shown text does.
  std::size_t head = std::u16string::npos, tail = std::u16string::npos;
  for (std::size_t i = 0; i + 1 < wide.size(); ++i) {
    if (wide[i] != u'\\') continue;
    if (head == std::u16string::npos) {
      head = i + 1;
      continue;
    }
    tail = i;
    if (head + 3 + (wide.size() - tail) <= maxLength) break;
  }
  if (tail == std::u16string::npos) return std::string(path);
  return win::Utf16ToUtf8(wide.substr(0, head) + u"..." + wide.substr(tail));
}

bool IsWinNT() { return winlayer::IsWindowsNt(); }

win::HIMAGELIST ShellGetSystemImageList(bool large) { return Uicons::GetSystemImageListHandle(large); }

int ShellGetIconIndex(std::string_view path, std::uint32_t fileAttributes) {
  win::SHFILEINFO info;
  win::SHGetFileInfo(path, fileAttributes, &info, win::SHGFI_SYSICONINDEX | win::SHGFI_USEFILEATTRIBUTES);
  return info.iIcon;
}

int ShellGetFileInfo(std::string_view path, std::uint32_t fileAttributes, std::string& typeName) {
  win::SHFILEINFO info;
  win::SHGetFileInfo(path, fileAttributes, &info,
                     win::SHGFI_SYSICONINDEX | win::SHGFI_USEFILEATTRIBUTES | win::SHGFI_TYPENAME);
  typeName = info.szTypeName;
  return info.iIcon;
}

bool ShellGetFileType(std::string_view path, std::uint32_t fileAttributes, std::string& typeName) {
  win::SHFILEINFO info;
  if (!win::SHGetFileInfo(path, fileAttributes, &info, win::SHGFI_TYPENAME | win::SHGFI_USEFILEATTRIBUTES)) return false;
  typeName = info.szTypeName;
  return true;
}

std::uint64_t NewDiskFree(const std::string& rootPath) {
  win::ULONGLONG available = 0, total = 0, free = 0;
  return win::GetDiskFreeSpaceEx(rootPath, &available, &total, &free) ? free : 0;
}

std::string GetRootPath(std::string_view path) {
  if (path.empty()) return {};
  return std::string(1, path[0]) + ":\\";
}

std::string ExtractFileNameFaster(std::string_view path) {
  // UTF-8 never uses the backslash's byte inside a longer character, so the last one found is one.
  std::size_t const slash = path.rfind('\\');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace ZVVolScan
