#pragma once
// Shortcut files laid out byte by byte as the Windows shell writes them, apart from the machine's
// own writer (which keeps ANSI text as ASCII and "?"): the link info in its oldest, ANSI-only
// form with the path's bytes in the code page as given, an item-ID list of file entries whose
// extension blocks hold the long names in UTF-16, and string data in ANSI. Fixtures that must
// hold bytes 0x80-0x9F of Windows-1252, or a name the code page lacks, are made here; lnkinfo
// reads them as the shell's own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::test {

struct LnkSpec {
  std::string ansiPath;          // the link info's local path as raw ANSI bytes; empty: no link info
  std::vector<std::string> ids;  // the item-ID list below My Computer: "C:\", then each long name (UTF-8)
  std::string ansiArguments;     // raw ANSI bytes of the arguments; empty: none
  std::uint32_t driveType = 3;   // DRIVE_FIXED
};

namespace lnk_detail {

using Bytes = std::vector<std::uint8_t>;

inline void Le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void Set16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Z(Bytes& b, std::string_view raw) {
  b.insert(b.end(), raw.begin(), raw.end());
  b.push_back(0);
}

// UTF-8 to UTF-16LE with its terminator (the test's own, small and strict enough for fixtures).
inline void WideZ(Bytes& b, std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0) cp = c & 0x07, n = 4;
    else if (c >= 0xE0) cp = c & 0x0F, n = 3;
    else if (c >= 0xC0) cp = c & 0x1F, n = 2;
    for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      Le16(b, 0xD800 + (cp >> 10));
      Le16(b, 0xDC00 + (cp & 0x3FF));
    } else {
      Le16(b, cp);
    }
  }
  Le16(b, 0);
}

// A file entry: type, FAT time, attributes, an 8.3 name of ASCII letters, and the version-3
// extension block with the long name.
inline Bytes FileEntry(std::string_view longName, bool folder, int n) {
  Bytes item = {0, 0, static_cast<std::uint8_t>(folder ? 0x31 : 0x32), 0};
  Le32(item, 0);
  Le32(item, 0);
  Le16(item, folder ? 0x10 : 0x20);
  std::string shortName = "ITEM" + std::to_string(n) + "~1";
  Z(item, shortName);
  if (item.size() % 2) item.push_back(0);
  const std::size_t ext = item.size();
  Le16(item, 0);
  Le16(item, 3);
  Le32(item, 0xBEEF0004);
  Le32(item, 0);
  Le32(item, 0);
  Le16(item, 0x14);
  Le16(item, 0);
  WideZ(item, longName);
  Le16(item, static_cast<std::uint32_t>(ext));
  Set16(item, ext, static_cast<std::uint32_t>(item.size() - ext));
  Set16(item, 0, static_cast<std::uint32_t>(item.size()));
  return item;
}

}  // namespace lnk_detail

inline std::vector<std::uint8_t> LnkBytes(const LnkSpec& spec) {
  using namespace lnk_detail;
  std::uint32_t flags = 0;
  if (!spec.ids.empty()) flags |= 0x01;
  if (!spec.ansiPath.empty()) flags |= 0x02;
  if (!spec.ansiArguments.empty()) flags |= 0x20;  // strings in ANSI: no 0x80 flag
  Bytes b;
  Le32(b, 0x4C);
  const std::uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  b.insert(b.end(), std::begin(clsid), std::end(clsid));
  Le32(b, flags);
  Le32(b, 0x20);
  b.resize(0x3C, 0);  // times, size, icon
  Le32(b, 1);          // SW_SHOWNORMAL
  b.resize(0x4C, 0);
  if (!spec.ids.empty()) {
    Bytes items = {0x14, 0, 0x1F, 0x50, 0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10,
                   0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
    Bytes volume = {0, 0, 0x2F};
    Z(volume, spec.ids[0]);
    volume.resize(25, 0);
    Set16(volume, 0, static_cast<std::uint32_t>(volume.size()));
    items.insert(items.end(), volume.begin(), volume.end());
    for (std::size_t i = 1; i < spec.ids.size(); ++i) {
      const Bytes entry = FileEntry(spec.ids[i], i + 1 < spec.ids.size(), static_cast<int>(i));
      items.insert(items.end(), entry.begin(), entry.end());
    }
    Le16(b, static_cast<std::uint32_t>(items.size() + 2));
    b.insert(b.end(), items.begin(), items.end());
    Le16(b, 0);
  }
  if (!spec.ansiPath.empty()) {
    Bytes info(0x1C, 0);
    Set32(info, 0x0C, 0x1C);
    Le32(info, 0x11);
    Le32(info, spec.driveType);
    Le32(info, 0x2468ACE0);
    Le32(info, 0x10);
    info.push_back(0);  // no volume label
    Set32(info, 0x10, static_cast<std::uint32_t>(info.size()));
    Z(info, spec.ansiPath);
    Set32(info, 0x18, static_cast<std::uint32_t>(info.size()));
    info.push_back(0);  // no common suffix
    Set32(info, 0x00, static_cast<std::uint32_t>(info.size()));
    Set32(info, 0x04, 0x1C);
    Set32(info, 0x08, 1);  // volume ID and local base path
    b.insert(b.end(), info.begin(), info.end());
  }
  if (!spec.ansiArguments.empty()) {
    Le16(b, static_cast<std::uint32_t>(spec.ansiArguments.size()));
    b.insert(b.end(), spec.ansiArguments.begin(), spec.ansiArguments.end());
  }
  Le32(b, 0);  // the terminal block
  return b;
}

}  // namespace zelvo::test
