// Shared logic: the shortcut reader, a parser of outside bytes (every length and offset checked).
#include "Platform/shell/ShellLink.h"

#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

namespace win {

namespace {

constexpr std::uint32_t kHeaderSize = 0x4C;
constexpr std::uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::uint32_t kHasLinkTargetIdList = 0x01;
constexpr std::uint32_t kHasLinkInfo = 0x02;
constexpr std::uint32_t kHasName = 0x04;
constexpr std::uint32_t kHasRelativePath = 0x08;
constexpr std::uint32_t kIsUnicode = 0x80;
constexpr std::uint32_t kVolumeIdAndLocalBasePath = 0x01;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Has(std::size_t offset, std::size_t count) const { return offset <= size_ && count <= size_ - offset; }
  std::uint16_t U16(std::size_t at) const { return win::ReadLe16(data_ + at); }
  std::uint32_t U32(std::size_t at) const { return win::ReadLe32(data_ + at); }
  const std::uint8_t* At(std::size_t at) const { return data_ + at; }
  std::size_t Size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// A zero-terminated ANSI string inside [begin, end); bytes above 0x7F are read as Latin-1.
std::optional<std::string> AnsiZ(const Reader& r, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    std::uint8_t c = *r.At(i);
    if (c == 0) return out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return std::nullopt;
}

// A zero-terminated UTF-16LE string inside [begin, end).
std::optional<std::string> UnicodeZ(const Reader& r, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i + 1 < end; i += 2)
    if (r.U16(i) == 0) return win::Utf16LEBytesToUtf8(r.At(begin), i - begin);
  return std::nullopt;
}

}  // namespace

namespace {

// A counted string of the string-data section at `pos`, moving `pos` past it.
std::optional<std::string> CountedString(const Reader& r, std::size_t& pos, bool unicode) {
  if (!r.Has(pos, 2)) return std::nullopt;
  const std::size_t chars = r.U16(pos);
  const std::size_t bytes = unicode ? chars * 2 : chars;
  if (!r.Has(pos + 2, bytes)) return std::nullopt;
  std::optional<std::string> text;
  if (unicode) {
    text = win::Utf16LEBytesToUtf8(r.At(pos + 2), bytes);
  } else {
    std::vector<std::uint8_t> z(r.At(pos + 2), r.At(pos + 2) + bytes);
    z.push_back(0);
    Reader zr(z.data(), z.size());
    text = AnsiZ(zr, 0, z.size());
  }
  pos += 2 + bytes;
  return text;
}

}  // namespace

ShellLinkResult ReadShellLinkTarget(const std::uint8_t* data, std::size_t size, std::string_view linkFolder) {
  Reader r(data, size);
  if (!r.Has(0, kHeaderSize)) return {std::nullopt, "The file is shorter than a shortcut header."};
  if (r.U32(0) != kHeaderSize) return {std::nullopt, "The header size is not 76 bytes."};
  if (std::memcmp(r.At(4), kLinkClsid, 16) != 0) return {std::nullopt, "The file is not a shell link."};
  ShellLinkResult result;
  result.isShellLink = true;
  auto fail = [&](const char* why) {
    result.error = why;
    return result;
  };
  const std::uint32_t flags = r.U32(20);
  std::size_t pos = kHeaderSize;
  if (flags & kHasLinkTargetIdList) {
    if (!r.Has(pos, 2)) return fail("The item-ID list size lies beyond the end of the file.");
    std::size_t idListSize = r.U16(pos);
    if (!r.Has(pos + 2, idListSize)) return fail("The item-ID list runs beyond the end of the file.");
    pos += 2 + idListSize;
  }
  if (flags & kHasLinkInfo) {
    if (!r.Has(pos, 0x1C)) return fail("The link info header runs beyond the end of the file.");
    const std::size_t infoSize = r.U32(pos);
    const std::size_t infoHeaderSize = r.U32(pos + 4);
    if (infoSize < 0x1C || !r.Has(pos, infoSize)) return fail("The link info size is out of range.");
    if (infoHeaderSize < 0x1C || infoHeaderSize > infoSize) return fail("The link info header size is out of range.");
    const std::size_t infoEnd = pos + infoSize;
    const std::uint32_t infoFlags = r.U32(pos + 8);
    auto field = [&](std::size_t rel) { return static_cast<std::size_t>(r.U32(pos + rel)); };
    auto inside = [&](std::size_t offset) { return offset >= infoHeaderSize && offset < infoSize; };
    if (infoFlags & kVolumeIdAndLocalBasePath) {
      std::optional<std::string> base, suffix;
      if (infoHeaderSize >= 0x24 && inside(field(0x1C)))
        base = UnicodeZ(r, pos + field(0x1C), infoEnd);
      if (!base && inside(field(0x10))) base = AnsiZ(r, pos + field(0x10), infoEnd);
      if (infoHeaderSize >= 0x24 && inside(field(0x20)))
        suffix = UnicodeZ(r, pos + field(0x20), infoEnd);
      if (!suffix && inside(field(0x18))) suffix = AnsiZ(r, pos + field(0x18), infoEnd);
      if (!base) return fail("The local base path is missing or not terminated.");
      std::string target = *base;
      if (suffix && !suffix->empty()) {
        if (!target.empty() && target.back() != '\\') target += '\\';
        target += *suffix;
      }
      if (!target.empty()) result.target = target;
    }
    pos = infoEnd;
  }
  // String data: the name (the description) comes before the relative path. A target from the
  // link info stands even when the strings after it are damaged.
  const bool unicode = (flags & kIsUnicode) != 0;
  if (flags & kHasName) {
    auto name = CountedString(r, pos, unicode);
    if (!name) return result.target ? result : fail("A string runs beyond the end of the file.");
    result.description = *name;
  }
  if (!result.target && (flags & kHasRelativePath)) {
    auto rel = CountedString(r, pos, unicode);
    if (!rel) return fail("A string runs beyond the end of the file.");
    if (!rel->empty() && !linkFolder.empty()) {
      std::string folder(linkFolder);
      if (folder.back() != '\\') folder += '\\';
      result.target = folder + *rel;
    }
  }
  if (!result.target) result.error = "The shortcut names no file-system target.";
  return result;
}

std::vector<std::uint8_t> MakeShellLink(std::string_view targetPath) {
  std::vector<std::uint8_t> out(kHeaderSize, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, kHeaderSize);
  std::memcpy(out.data() + 4, kLinkClsid, 16);
  put32(20, kHasLinkInfo | kIsUnicode);
  put32(24, 0x20);  // FILE_ATTRIBUTE_ARCHIVE
  put32(60, 1);     // SW_SHOWNORMAL
  // Link info with the Unicode offsets: header 0x24, a minimal volume ID, the ANSI base path,
  // an empty ANSI suffix, then the Unicode base path and suffix.
  std::vector<std::uint8_t> volume = {0x11, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0};
  std::string ansi;
  for (char c : targetPath) ansi += (static_cast<unsigned char>(c) < 0x80) ? c : '?';
  std::vector<std::uint8_t> wide = win::Utf8ToUtf16LEBytes(targetPath, true);
  const std::uint32_t header = 0x24;
  const std::uint32_t volumeAt = header;
  const std::uint32_t baseAt = volumeAt + static_cast<std::uint32_t>(volume.size());
  const std::uint32_t suffixAt = baseAt + static_cast<std::uint32_t>(ansi.size()) + 1;
  const std::uint32_t wideBaseAt = suffixAt + 1;
  const std::uint32_t wideSuffixAt = wideBaseAt + static_cast<std::uint32_t>(wide.size());
  const std::uint32_t total = wideSuffixAt + 2;
  std::size_t info = out.size();
  out.resize(info + total, 0);
  put32(info + 0x00, total);
  put32(info + 0x04, header);
  put32(info + 0x08, kVolumeIdAndLocalBasePath);
  put32(info + 0x0C, volumeAt);
  put32(info + 0x10, baseAt);
  put32(info + 0x14, 0);
  put32(info + 0x18, suffixAt);
  put32(info + 0x1C, wideBaseAt);
  put32(info + 0x20, wideSuffixAt);
  std::memcpy(out.data() + info + volumeAt, volume.data(), volume.size());
  std::memcpy(out.data() + info + baseAt, ansi.data(), ansi.size());
  std::memcpy(out.data() + info + wideBaseAt, wide.data(), wide.size());
  out.resize(out.size() + 4, 0);  // no extra data blocks: the terminal block
  return out;
}

}  // namespace win
