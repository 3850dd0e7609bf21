// Shared logic: the shortcut reader and writer, a parser of outside bytes (every length and offset
// checked) and the bytes the machine's set-up and tests lay shortcuts out with.
#include "Platform/shell/ShellLink.h"

#include <algorithm>
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"

namespace win {

namespace {

constexpr std::uint32_t kHeaderSize = 0x4C;
constexpr std::uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// {20D04FE0-3AEA-1069-A2D8-08002B30309D}, the root item of a path on a drive.
constexpr std::uint8_t kMyComputerClsid[16] = {0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10,
                                               0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
constexpr std::uint32_t kVolumeIdAndLocalBasePath = 0x01;
constexpr std::uint32_t kCommonNetworkRelativeLink = 0x02;
constexpr std::uint32_t kValidDevice = 0x01;
constexpr std::uint32_t kValidNetType = 0x02;
constexpr std::uint32_t kWnncNetLanman = 0x00020000;
constexpr std::uint32_t kFileEntryExtension = 0xBEEF0004;
constexpr std::size_t kPathBlockSize = 0x314;  // the environment, icon and installer blocks
constexpr std::size_t kAnsiPathChars = 260;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Has(std::size_t offset, std::size_t count) const { return offset <= size_ && count <= size_ - offset; }
  std::uint16_t U16(std::size_t at) const { return win::ReadLe16(data_ + at); }
  std::uint32_t U32(std::size_t at) const { return win::ReadLe32(data_ + at); }
  std::uint64_t U64(std::size_t at) const { return win::ReadLe64(data_ + at); }
  const std::uint8_t* At(std::size_t at) const { return data_ + at; }
  std::size_t Size() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// A zero-terminated string inside [begin, end) in the ANSI code page Windows wrote it in (the
// machine's, Windows-1252, where 0x92 is a right single quotation mark and 0x96 an en dash).
std::optional<std::string> AnsiZ(const Reader& r, std::size_t begin, std::size_t end) {
  end = std::min(end, r.Size());
  for (std::size_t i = begin; i < end; ++i)
    if (*r.At(i) == 0) return AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(r.At(begin)), i - begin));
  return std::nullopt;
}

// A zero-terminated UTF-16LE string inside [begin, end).
std::optional<std::string> UnicodeZ(const Reader& r, std::size_t begin, std::size_t end) {
  end = std::min(end, r.Size());
  for (std::size_t i = begin; i + 1 < end; i += 2)
    if (r.U16(i) == 0) return win::Utf16LEBytesToUtf8(r.At(begin), i - begin);
  return std::nullopt;
}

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

// The name of one item of an item-ID list at [at, at + size): the root's folder, a volume's
// drive, a file entry's long name (else its short name). Nothing for an item of another kind.
struct IdItem {
  enum Kind { Other, MyComputer, Volume, FileEntry } kind = Other;
  std::string name;
};

IdItem ReadIdItem(const Reader& r, std::size_t at, std::size_t size) {
  IdItem item;
  const std::size_t end = at + size;
  const std::uint8_t type = *r.At(at + 2);
  if (type == 0x1F) {
    if (size >= 20 && std::memcmp(r.At(at + 4), kMyComputerClsid, 16) == 0) {
      item.kind = IdItem::MyComputer;
      item.name = "My Computer";
    }
    return item;
  }
  if ((type & 0x70) == 0x20) {
    if (auto name = AnsiZ(r, at + 3, end)) {
      item.kind = IdItem::Volume;
      item.name = *name;
    }
    return item;
  }
  if ((type & 0x70) != 0x30 || size < 16) return item;
  const bool unicodeName = (type & 0x04) != 0;
  std::optional<std::string> shortName = unicodeName ? UnicodeZ(r, at + 14, end) : AnsiZ(r, at + 14, end);
  if (!shortName) return item;
  item.kind = IdItem::FileEntry;
  item.name = *shortName;
  // The file entry's extension block: its own offset in the item is the item's last word.
  const std::size_t ext = r.U16(end - 2);
  if (ext < 14 || ext + 20 > size - 2) return item;
  const std::size_t extAt = at + ext;
  const std::size_t extSize = r.U16(extAt);
  const std::uint16_t version = r.U16(extAt + 2);
  if (r.U32(extAt + 4) != kFileEntryExtension || extSize < 20 || ext + extSize > size) return item;
  std::size_t name = 18;
  if (version >= 7) name += 2 + 8 + 8;
  name += 2;  // the localized name's size
  if (version >= 9) name += 4;
  if (version >= 8) name += 4;
  if (name >= extSize) return item;
  if (auto longName = UnicodeZ(r, extAt + name, extAt + extSize - 2); longName && !longName->empty())
    item.name = *longName;
  return item;
}

// The item-ID list at [begin, end): its items' names and, when it is a path on a drive below My
// Computer, that path.
std::string ReadIdList(const Reader& r, std::size_t begin, std::size_t end, ShellLink& link) {
  std::size_t pos = begin;
  std::vector<IdItem> items;
  while (true) {
    if (pos + 2 > end) return "The item-ID list has no terminating item.";
    const std::size_t itemSize = r.U16(pos);
    if (itemSize == 0) break;
    if (itemSize < 3 || itemSize > end - pos) return "An item of the item-ID list runs beyond the list.";
    items.push_back(ReadIdItem(r, pos, itemSize));
    link.idListNames.push_back(items.back().name);
    pos += itemSize;
  }
  if (items.size() >= 2 && items[0].kind == IdItem::MyComputer && items[1].kind == IdItem::Volume) {
    std::string path = items[1].name;
    bool valid = !path.empty();
    for (std::size_t i = 2; i < items.size() && valid; ++i) {
      valid = items[i].kind == IdItem::FileEntry && !items[i].name.empty();
      if (!path.empty() && path.back() != '\\') path += '\\';
      path += items[i].name;
    }
    if (valid) link.idListPath = path;
  }
  return {};
}

std::string JoinSuffix(std::string base, const std::optional<std::string>& suffix) {
  if (suffix && !suffix->empty()) {
    if (!base.empty() && base.back() != '\\') base += '\\';
    base += *suffix;
  }
  return base;
}

// The link info at `pos`; moves `pos` past it.
std::string ReadLinkInfo(const Reader& r, std::size_t& pos, ShellLink& link) {
  if (!r.Has(pos, 0x1C)) return "The link info header runs beyond the end of the file.";
  const std::size_t infoSize = r.U32(pos);
  const std::size_t infoHeaderSize = r.U32(pos + 4);
  if (infoSize < 0x1C || !r.Has(pos, infoSize)) return "The link info size is out of range.";
  if (infoHeaderSize < 0x1C || infoHeaderSize > infoSize) return "The link info header size is out of range.";
  const std::size_t info = pos;
  const std::size_t infoEnd = pos + infoSize;
  const std::uint32_t infoFlags = r.U32(info + 8);
  auto field = [&](std::size_t rel) { return static_cast<std::size_t>(r.U32(info + rel)); };
  auto inside = [&](std::size_t offset) { return offset >= infoHeaderSize && offset < infoSize; };
  const bool unicodeOffsets = infoHeaderSize >= 0x24;
  std::optional<std::string> suffix;
  bool ansiPath = false;
  if (unicodeOffsets && inside(field(0x20))) suffix = UnicodeZ(r, info + field(0x20), infoEnd);
  if (!suffix && inside(field(0x18))) {
    suffix = AnsiZ(r, info + field(0x18), infoEnd);
    ansiPath = suffix && !suffix->empty();
  }
  if (infoFlags & kVolumeIdAndLocalBasePath) {
    std::optional<std::string> base;
    if (unicodeOffsets && inside(field(0x1C))) base = UnicodeZ(r, info + field(0x1C), infoEnd);
    if (!base && inside(field(0x10))) {
      base = AnsiZ(r, info + field(0x10), infoEnd);
      ansiPath = true;
    }
    if (!base) return "The local base path is missing or not terminated.";
    link.localPath = JoinSuffix(*base, suffix);
    link.localPathIsAnsi = ansiPath;
    const std::size_t volume = field(0x0C);
    if (!inside(volume) || volume + 0x10 > infoSize) return "The volume ID lies outside the link info.";
    const std::size_t v = info + volume;
    const std::size_t volumeSize = r.U32(v);
    if (volumeSize < 0x10 || volumeSize > infoSize - volume) return "The volume ID size is out of range.";
    link.driveType = r.U32(v + 4);
    link.driveSerial = r.U32(v + 8);
    const std::size_t labelAt = r.U32(v + 0x0C);
    std::optional<std::string> label;
    if (labelAt == 0x14 && volumeSize >= 0x14) {
      const std::size_t wide = r.U32(v + 0x10);
      if (wide >= 0x14 && wide < volumeSize) label = UnicodeZ(r, v + wide, v + volumeSize);
    } else if (labelAt >= 0x10 && labelAt < volumeSize) {
      label = AnsiZ(r, v + labelAt, v + volumeSize);
    }
    if (!label) return "The volume label is missing or not terminated.";
    link.volumeLabel = *label;
  }
  if (infoFlags & kCommonNetworkRelativeLink) {
    const std::size_t net = field(0x14);
    if (!inside(net) || net + 0x14 > infoSize) return "The network link lies outside the link info.";
    const std::size_t n = info + net;
    const std::size_t netSize = r.U32(n);
    if (netSize < 0x14 || netSize > infoSize - net) return "The network link size is out of range.";
    const std::uint32_t netFlags = r.U32(n + 4);
    const std::size_t nameAt = r.U32(n + 8);
    const std::size_t deviceAt = r.U32(n + 0x0C);
    std::optional<std::string> share, device;
    if (nameAt > 0x14 && netSize >= 0x1C) {
      const std::size_t wideName = r.U32(n + 0x14), wideDevice = r.U32(n + 0x18);
      if (wideName >= 0x1C && wideName < netSize) share = UnicodeZ(r, n + wideName, n + netSize);
      if ((netFlags & kValidDevice) && wideDevice >= 0x1C && wideDevice < netSize)
        device = UnicodeZ(r, n + wideDevice, n + netSize);
    }
    if (!share && nameAt >= 0x14 && nameAt < netSize) share = AnsiZ(r, n + nameAt, n + netSize);
    if (!device && (netFlags & kValidDevice) && deviceAt >= 0x14 && deviceAt < netSize)
      device = AnsiZ(r, n + deviceAt, n + netSize);
    if (!share) return "The network share name is missing or not terminated.";
    link.networkShare = *share;
    link.networkPath = JoinSuffix(*share, suffix);
    if (device && !device->empty()) link.deviceName = *device;
  }
  pos = infoEnd;
  return {};
}

// A path block (environment target, icon environment, installer descriptor): a 260-byte ANSI
// text and a 520-byte Unicode one; the Unicode one when it is set.
std::optional<std::string> PathBlock(const Reader& r, std::size_t at) {
  auto wide = UnicodeZ(r, at + 8 + kAnsiPathChars, at + kPathBlockSize);
  if (wide && !wide->empty()) return wide;
  return AnsiZ(r, at + 8, at + 8 + kAnsiPathChars);
}

std::string ReadExtraData(const Reader& r, std::size_t pos, ShellLink& link) {
  while (pos < r.Size()) {
    if (!r.Has(pos, 4)) return "The extra data runs beyond the end of the file.";
    const std::size_t blockSize = r.U32(pos);
    if (blockSize < 4) return {};  // the terminal block
    if (blockSize < 8) return "An extra data block is shorter than its header.";
    if (!r.Has(pos, blockSize)) return "An extra data block runs beyond the end of the file.";
    const std::uint32_t signature = r.U32(pos + 4);
    if (signature == EXP_SZ_LINK_SIG || signature == EXP_SZ_ICON_SIG || signature == EXP_DARWIN_ID_SIG) {
      if (blockSize < kPathBlockSize) return "A path block is shorter than 788 bytes.";
      auto text = PathBlock(r, pos);
      if (!text) return "The text of a path block is not terminated.";
      (signature == EXP_SZ_LINK_SIG ? link.environmentTarget
       : signature == EXP_SZ_ICON_SIG ? link.iconEnvironment
                                      : link.installerId) = *text;
    }
    pos += blockSize;
  }
  return {};
}

// Whether two paths are the same once both are in the ANSI code page (a character it lacks is "?").
bool SameInAnsi(std::string_view a, std::string_view b) {
  const auto ansiA = Utf8ToAnsi(a), ansiB = Utf8ToAnsi(b);
  return ansiA && ansiB && NamesEqual(AnsiToUtf8(*ansiA), AnsiToUtf8(*ansiB));
}

}  // namespace

ShellLinkRead ReadShellLink(const std::uint8_t* data, std::size_t size) {
  ShellLinkRead out;
  Reader r(data, size);
  if (!r.Has(0, kHeaderSize)) {
    out.error = "The file is shorter than a shortcut header.";
    return out;
  }
  if (r.U32(0) != kHeaderSize) {
    out.error = "The header size is not 76 bytes.";
    return out;
  }
  if (std::memcmp(r.At(4), kLinkClsid, 16) != 0) {
    out.error = "The file is not a shell link.";
    return out;
  }
  out.isShellLink = true;
  ShellLink& link = out.link;
  link.flags = r.U32(0x14);
  link.fileAttributes = r.U32(0x18);
  link.creationTime = r.U64(0x1C);
  link.accessTime = r.U64(0x24);
  link.writeTime = r.U64(0x2C);
  link.fileSize = r.U32(0x34);
  link.iconIndex = static_cast<std::int32_t>(r.U32(0x38));
  link.showCommand = r.U32(0x3C);
  link.hotKey = r.U16(0x40);
  std::size_t pos = kHeaderSize;
  if (link.flags & SLDF_HAS_ID_LIST) {
    if (!r.Has(pos, 2)) {
      out.error = "The item-ID list size lies beyond the end of the file.";
      return out;
    }
    const std::size_t idListSize = r.U16(pos);
    if (!r.Has(pos + 2, idListSize)) {
      out.error = "The item-ID list runs beyond the end of the file.";
      return out;
    }
    // A list the reader cannot follow leaves no path from it; the rest of the link still counts.
    ShellLink items;
    if (ReadIdList(r, pos + 2, pos + 2 + idListSize, items).empty()) {
      link.idListPath = items.idListPath;
      link.idListNames = std::move(items.idListNames);
    }
    pos += 2 + idListSize;
  }
  if ((link.flags & SLDF_HAS_LINK_INFO) && !(link.flags & SLDF_FORCE_NO_LINKINFO)) {
    if (std::string e = ReadLinkInfo(r, pos, link); !e.empty()) {
      out.error = e;
      return out;
    }
  } else if (link.flags & SLDF_HAS_LINK_INFO) {
    // Present but to be ignored: skipped by its size.
    if (!r.Has(pos, 4) || r.U32(pos) < 4 || !r.Has(pos, r.U32(pos))) {
      out.error = "The link info size is out of range.";
      return out;
    }
    pos += r.U32(pos);
  }
  const bool unicode = (link.flags & SLDF_UNICODE) != 0;
  struct StringPart {
    std::uint32_t flag;
    std::optional<std::string>* field;
  } strings[] = {{SLDF_HAS_NAME, &link.description},
                 {SLDF_HAS_RELPATH, &link.relativePath},
                 {SLDF_HAS_WORKINGDIR, &link.workingDirectory},
                 {SLDF_HAS_ARGS, &link.arguments},
                 {SLDF_HAS_ICONLOCATION, &link.iconLocation}};
  for (const StringPart& s : strings) {
    if (!(link.flags & s.flag)) continue;
    auto text = CountedString(r, pos, unicode);
    if (!text) {
      out.error = "A string runs beyond the end of the file.";
      return out;
    }
    *s.field = std::move(*text);
  }
  out.error = ReadExtraData(r, pos, link);
  return out;
}

std::optional<std::string> ShellLinkPath(const ShellLink& link, std::string_view linkFolder,
                                         const PathExpander& expand) {
  if ((link.flags & SLDF_HAS_EXP_SZ) && link.environmentTarget && !link.environmentTarget->empty() && expand) {
    if (auto expanded = expand(*link.environmentTarget); expanded && !expanded->empty()) return expanded;
  }
  if (link.localPath && !link.localPath->empty()) {
    // An ANSI path holds only what the code page can; where the item-ID list names the same file,
    // its long names are the Unicode ones.
    if (link.localPathIsAnsi && link.idListPath && SameInAnsi(*link.idListPath, *link.localPath)) return link.idListPath;
    return link.localPath;
  }
  if (link.networkPath && !link.networkPath->empty()) {
    if (link.deviceName && link.networkShare) {
      std::string rest = link.networkPath->substr(std::min(link.networkShare->size(), link.networkPath->size()));
      return *link.deviceName + (rest.empty() ? std::string("\\") : rest);
    }
    return link.networkPath;
  }
  if (link.idListPath && !link.idListPath->empty()) return link.idListPath;
  if (link.relativePath && !link.relativePath->empty() && !linkFolder.empty()) {
    std::string folder(linkFolder);
    if (folder.back() != '\\') folder += '\\';
    return folder + *link.relativePath;
  }
  return std::nullopt;
}

std::string ShellLinkCommandLine(std::string_view target, std::string_view arguments) {
  std::string line = "\"" + std::string(target) + "\"";
  if (!arguments.empty()) line += " " + std::string(arguments);
  return line;
}

ShellLinkResult ReadShellLinkTarget(const std::uint8_t* data, std::size_t size, std::string_view linkFolder) {
  ShellLinkRead read = ReadShellLink(data, size);
  ShellLinkResult result;
  result.isShellLink = read.isShellLink;
  if (!read.isShellLink) {
    result.error = read.error;
    return result;
  }
  result.target = ShellLinkPath(read.link, linkFolder);
  result.description = read.link.description;
  if (!result.target)
    result.error = read.error.empty() ? "The shortcut names no file-system target." : read.error;
  return result;
}

// ---- the writer ----

namespace {

using Bytes = std::vector<std::uint8_t>;

// Text in the ANSI code page as the writer keeps it: ASCII, each other character one `mark`.
std::string AnsiOf(std::string_view text, char mark = '?') {
  std::string ansi;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) ansi += c;
    else if ((u & 0xC0) != 0x80) ansi += mark;  // one mark per character, not per byte
  }
  return ansi;
}

void AppendAnsiZ(Bytes& out, std::string_view text) {
  const std::string ansi = AnsiOf(text);
  out.insert(out.end(), ansi.begin(), ansi.end());
  out.push_back(0);
}

void AppendWideZ(Bytes& out, std::string_view text) {
  const Bytes wide = Utf8ToUtf16LEBytes(text, true);
  out.insert(out.end(), wide.begin(), wide.end());
}

Bytes IdItemBytes(std::uint8_t type, const Bytes& body) {
  Bytes item;
  AppendLe16(item, static_cast<std::uint16_t>(body.size() + 3));
  item.push_back(type);
  item.insert(item.end(), body.begin(), body.end());
  return item;
}

// A file entry item with its short name and, in the extension block, its long name.
Bytes FileEntryItem(std::string_view longName, bool folder) {
  Bytes item = {0, 0, static_cast<std::uint8_t>(folder ? 0x31 : 0x32), 0};
  AppendLe32(item, 0);  // size
  AppendLe32(item, 0);  // modification time (FAT)
  AppendLe16(item, folder ? 0x10 : 0x20);
  AppendAnsiZ(item, ShortNameOf(longName));
  if (item.size() % 2) item.push_back(0);
  const std::size_t ext = item.size();
  AppendLe16(item, 0);  // its size, set below
  AppendLe16(item, 3);
  AppendLe32(item, kFileEntryExtension);
  AppendLe32(item, 0);     // creation time (FAT)
  AppendLe32(item, 0);     // access time (FAT)
  AppendLe16(item, 0x14);  // as the oldest shell writes it
  AppendLe16(item, 0);     // no localized name
  AppendWideZ(item, longName);
  AppendLe16(item, static_cast<std::uint16_t>(ext));
  WriteLe16(item, ext, static_cast<std::uint16_t>(item.size() - ext));
  WriteLe16(item, 0, static_cast<std::uint16_t>(item.size()));
  return item;
}

Bytes IdListBytes(std::string_view path) {
  Bytes list;
  Bytes root = {0x50};
  root.insert(root.end(), std::begin(kMyComputerClsid), std::end(kMyComputerClsid));
  Bytes items = IdItemBytes(0x1F, root);
  std::vector<std::string> parts = SplitString(path, '\\');
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  if (!parts.empty()) {
    Bytes volume;
    AppendAnsiZ(volume, parts[0] + "\\");
    volume.resize(22, 0);
    const Bytes v = IdItemBytes(0x2F, volume);
    items.insert(items.end(), v.begin(), v.end());
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const Bytes f = FileEntryItem(parts[i], i + 1 < parts.size());
      items.insert(items.end(), f.begin(), f.end());
    }
  }
  AppendLe16(list, static_cast<std::uint16_t>(items.size() + 2));
  list.insert(list.end(), items.begin(), items.end());
  AppendLe16(list, 0);
  return list;
}

Bytes LinkInfoBytes(const ShellLink& link, const ShellLinkShape& shape) {
  const std::uint32_t header = shape.unicodeLinkInfo ? 0x24 : 0x1C;
  Bytes info(header, 0);
  std::uint32_t flags = 0;
  std::string base, suffix;
  if (link.localPath) {
    flags |= kVolumeIdAndLocalBasePath;
    base = *link.localPath;
    WriteLe32(info, 0x0C, static_cast<std::uint32_t>(info.size()));
    Bytes volume;
    AppendLe32(volume, 0);
    AppendLe32(volume, link.driveType.value_or(3));  // DRIVE_FIXED
    AppendLe32(volume, link.driveSerial);
    AppendLe32(volume, 0x10);
    AppendAnsiZ(volume, link.volumeLabel);
    WriteLe32(volume, 0, static_cast<std::uint32_t>(volume.size()));
    info.insert(info.end(), volume.begin(), volume.end());
    WriteLe32(info, 0x10, static_cast<std::uint32_t>(info.size()));
    AppendAnsiZ(info, base);
  } else if (link.networkPath) {
    flags |= kCommonNetworkRelativeLink;
    // "\\server\share" is the share; what follows is the common suffix.
    const std::string& path = *link.networkPath;
    std::size_t cut = path.find('\\', 2);
    cut = cut == std::string::npos ? path.size() : path.find('\\', cut + 1);
    const std::string share = link.networkShare.value_or(path.substr(0, std::min(cut, path.size())));
    if (path.size() > share.size() + 1) suffix = path.substr(share.size() + 1);
    WriteLe32(info, 0x14, static_cast<std::uint32_t>(info.size()));
    Bytes net;
    AppendLe32(net, 0);
    AppendLe32(net, kValidNetType | (link.deviceName ? kValidDevice : 0));
    AppendLe32(net, 0x14);
    AppendLe32(net, 0);
    AppendLe32(net, kWnncNetLanman);
    AppendAnsiZ(net, share);
    if (link.deviceName) {
      WriteLe32(net, 0x0C, static_cast<std::uint32_t>(net.size()));
      AppendAnsiZ(net, *link.deviceName);
    }
    WriteLe32(net, 0, static_cast<std::uint32_t>(net.size()));
    info.insert(info.end(), net.begin(), net.end());
  }
  WriteLe32(info, 0x18, static_cast<std::uint32_t>(info.size()));
  AppendAnsiZ(info, suffix);
  if (shape.unicodeLinkInfo) {
    if (link.localPath) {
      WriteLe32(info, 0x1C, static_cast<std::uint32_t>(info.size()));
      AppendWideZ(info, base);
    }
    WriteLe32(info, 0x20, static_cast<std::uint32_t>(info.size()));
    AppendWideZ(info, suffix);
  }
  WriteLe32(info, 0x00, static_cast<std::uint32_t>(info.size()));
  WriteLe32(info, 0x04, header);
  WriteLe32(info, 0x08, flags);
  return info;
}

void AppendCounted(Bytes& out, std::string_view text, bool unicode) {
  if (unicode) {
    const Bytes wide = Utf8ToUtf16LEBytes(text, false);
    AppendLe16(out, static_cast<std::uint16_t>(wide.size() / 2));
    out.insert(out.end(), wide.begin(), wide.end());
  } else {
    const std::string ansi = AnsiOf(text);
    AppendLe16(out, static_cast<std::uint16_t>(ansi.size()));
    out.insert(out.end(), ansi.begin(), ansi.end());
  }
}

void AppendPathBlock(Bytes& out, std::uint32_t signature, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + kPathBlockSize, 0);
  WriteLe32(out, at, static_cast<std::uint32_t>(kPathBlockSize));
  WriteLe32(out, at + 4, signature);
  const std::string ansi = AnsiOf(text).substr(0, kAnsiPathChars - 1);
  std::memcpy(out.data() + at + 8, ansi.data(), ansi.size());
  Bytes wide = Utf8ToUtf16LEBytes(text, false);
  wide.resize(std::min(wide.size(), (kAnsiPathChars - 1) * 2));
  std::memcpy(out.data() + at + 8 + kAnsiPathChars, wide.data(), wide.size());
}

}  // namespace

std::vector<std::uint8_t> MakeShellLink(const ShellLink& link, const ShellLinkShape& shape) {
  std::uint32_t flags = link.flags & ~(SLDF_HAS_ID_LIST | SLDF_HAS_LINK_INFO | SLDF_HAS_NAME | SLDF_HAS_RELPATH |
                                       SLDF_HAS_WORKINGDIR | SLDF_HAS_ARGS | SLDF_HAS_ICONLOCATION | SLDF_UNICODE);
  if (link.idListPath) flags |= SLDF_HAS_ID_LIST;
  if (link.localPath || link.networkPath) flags |= SLDF_HAS_LINK_INFO;
  if (link.description) flags |= SLDF_HAS_NAME;
  if (link.relativePath) flags |= SLDF_HAS_RELPATH;
  if (link.workingDirectory) flags |= SLDF_HAS_WORKINGDIR;
  if (link.arguments) flags |= SLDF_HAS_ARGS;
  if (link.iconLocation) flags |= SLDF_HAS_ICONLOCATION;
  if (shape.unicode) flags |= SLDF_UNICODE;
  if (link.environmentTarget) flags |= SLDF_HAS_EXP_SZ;
  if (link.iconEnvironment) flags |= SLDF_HAS_EXP_ICON_SZ;
  if (link.installerId) flags |= SLDF_HAS_DARWINID;

  Bytes out;
  AppendLe32(out, kHeaderSize);
  out.insert(out.end(), std::begin(kLinkClsid), std::end(kLinkClsid));
  AppendLe32(out, flags);
  AppendLe32(out, link.fileAttributes);
  AppendLe64(out, link.creationTime);
  AppendLe64(out, link.accessTime);
  AppendLe64(out, link.writeTime);
  AppendLe32(out, link.fileSize);
  AppendLe32(out, static_cast<std::uint32_t>(link.iconIndex));
  AppendLe32(out, link.showCommand);
  AppendLe16(out, link.hotKey);
  out.resize(kHeaderSize, 0);
  if (link.idListPath) {
    const Bytes list = IdListBytes(*link.idListPath);
    out.insert(out.end(), list.begin(), list.end());
  }
  if (flags & SLDF_HAS_LINK_INFO) {
    const Bytes info = LinkInfoBytes(link, shape);
    out.insert(out.end(), info.begin(), info.end());
  }
  for (const auto* text : {&link.description, &link.relativePath, &link.workingDirectory, &link.arguments,
                           &link.iconLocation})
    if (*text) AppendCounted(out, **text, shape.unicode);
  if (link.environmentTarget) AppendPathBlock(out, EXP_SZ_LINK_SIG, *link.environmentTarget);
  if (link.installerId) AppendPathBlock(out, EXP_DARWIN_ID_SIG, *link.installerId);
  if (link.iconEnvironment) AppendPathBlock(out, EXP_SZ_ICON_SIG, *link.iconEnvironment);
  AppendLe32(out, 0);  // the terminal block
  return out;
}

std::vector<std::uint8_t> MakeShellLink(std::string_view targetPath) {
  ShellLink link;
  link.localPath = std::string(targetPath);
  link.driveType = 3;
  return MakeShellLink(link);
}

// ---- program information files ----

namespace {

constexpr std::size_t kPifBasicSize = 0x171;
constexpr std::size_t kPifTitle = 0x02, kPifTitleSize = 30;
constexpr std::size_t kPifProgram = 0x24, kPifProgramSize = 63;
constexpr std::size_t kPifDirectory = 0x65, kPifDirectorySize = 64;
constexpr std::size_t kPifParameters = 0xA5, kPifParametersSize = 64;
constexpr char kPifExtended[16] = "MICROSOFT PIFEX";
constexpr char kPif386[16] = "WINDOWS 386 3.0";
constexpr std::size_t kPifSectionHeader = 22;  // name, next heading, data offset, data size
constexpr std::size_t kPif386Size = 0x68, kPif386Parameters = 0x28;
constexpr std::size_t kPifMaxSections = 32;

// A fixed field: its text up to the first zero or the field's end, trailing blanks dropped.
std::string PifField(const Reader& r, std::size_t at, std::size_t size) {
  std::vector<std::uint8_t> z(r.At(at), r.At(at) + size);
  z.push_back(0);
  Reader zr(z.data(), z.size());
  std::string text = *AnsiZ(zr, 0, z.size());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void PutPifField(Bytes& out, std::size_t at, std::size_t size, std::string_view text, char pad) {
  const std::string ansi = AnsiOf(text).substr(0, pad == ' ' ? size : size - 1);
  std::memset(out.data() + at, pad, size);
  std::memcpy(out.data() + at, ansi.data(), ansi.size());
}

}  // namespace

PifRead ReadPif(const std::uint8_t* data, std::size_t size) {
  PifRead out;
  Reader r(data, size);
  if (!r.Has(0, kPifBasicSize)) {
    out.error = "The file is shorter than a program information file.";
    return out;
  }
  PifFile pif;
  pif.title = PifField(r, kPifTitle, kPifTitleSize);
  pif.program = PifField(r, kPifProgram, kPifProgramSize);
  pif.workingDirectory = PifField(r, kPifDirectory, kPifDirectorySize);
  pif.arguments = PifField(r, kPifParameters, kPifParametersSize);
  if (pif.program.empty()) {
    out.error = "The program information file names no program.";
    return out;
  }
  // Later sections, chained by their headings; each heading lies after the one before it.
  if (r.Has(kPifBasicSize, kPifSectionHeader) && std::memcmp(r.At(kPifBasicSize), kPifExtended, 16) == 0) {
    std::size_t heading = kPifBasicSize;
    for (std::size_t n = 0; n < kPifMaxSections; ++n) {
      if (!r.Has(heading, kPifSectionHeader)) {
        out.error = "A section heading runs beyond the end of the file.";
        return out;
      }
      const std::size_t next = r.U16(heading + 16);
      const std::size_t dataAt = r.U16(heading + 18);
      const std::size_t dataSize = r.U16(heading + 20);
      if (!r.Has(dataAt, dataSize)) {
        out.error = "A section's data runs beyond the end of the file.";
        return out;
      }
      if (std::memcmp(r.At(heading), kPif386, 16) == 0 && dataSize >= kPif386Size) {
        std::string parameters = PifField(r, dataAt + kPif386Parameters, kPifParametersSize);
        if (!parameters.empty()) pif.arguments = parameters;
      }
      if (next == 0xFFFF) break;
      if (next <= heading) {
        out.error = "A section heading points back into the file.";
        return out;
      }
      heading = next;
    }
  }
  out.pif = std::move(pif);
  return out;
}

std::vector<std::uint8_t> MakePif(const PifFile& pif) {
  const std::size_t heading386 = kPifBasicSize + kPifSectionHeader;
  const std::size_t data386 = heading386 + kPifSectionHeader;
  Bytes out(data386 + kPif386Size, 0);
  PutPifField(out, kPifTitle, kPifTitleSize, pif.title, ' ');
  WriteLe16(out, 0x20, 640);  // most memory, KB
  WriteLe16(out, 0x22, 128);  // least memory, KB
  PutPifField(out, kPifProgram, kPifProgramSize, pif.program, 0);
  PutPifField(out, kPifDirectory, kPifDirectorySize, pif.workingDirectory, 0);
  PutPifField(out, kPifParameters, kPifParametersSize, pif.arguments, 0);
  std::memcpy(out.data() + kPifBasicSize, kPifExtended, 16);
  WriteLe16(out, kPifBasicSize + 16, static_cast<std::uint16_t>(heading386));
  WriteLe16(out, kPifBasicSize + 18, 0);
  WriteLe16(out, kPifBasicSize + 20, static_cast<std::uint16_t>(kPifBasicSize));
  std::memcpy(out.data() + heading386, kPif386, 16);
  WriteLe16(out, heading386 + 16, 0xFFFF);
  WriteLe16(out, heading386 + 18, static_cast<std::uint16_t>(data386));
  WriteLe16(out, heading386 + 20, static_cast<std::uint16_t>(kPif386Size));
  PutPifField(out, data386 + kPif386Parameters, kPifParametersSize, pif.arguments, 0);
  return out;
}

}  // namespace win
