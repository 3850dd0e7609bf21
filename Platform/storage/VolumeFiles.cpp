// The files of FAT and NTFS volumes, read-only (shared logic over a ByteSource).
#include "Platform/storage/VolumeFiles.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "Platform/core/FileTypes.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/FileSystemRecords.h"
#include "Platform/storage/StorageInternal.h"

namespace win::storage {

namespace {

DWORD Corrupt(const FsError& e) {
  SetVolumeDiagnostic(e.message);
  return ERROR_DISK_CORRUPT;
}

// The parts of a '\'-separated path; empty parts (doubled or trailing separators) drop out.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

DWORD WithNormal(DWORD attributes) { return attributes ? attributes : FILE_ATTRIBUTE_NORMAL; }

// Whether any of `written` (sorted, none overlapping) meets [from, to).
bool Touches(const VolumeFiles::Spans& written, std::uint64_t from, std::uint64_t to) {
  auto it = std::partition_point(written.begin(), written.end(), [&](const auto& span) { return span.second <= from; });
  return it != written.end() && it->first < to;
}

// What both file systems share: a path is walked one folder at a time from the root.
class VolumeFilesBase : public VolumeFiles {
 public:
  DWORD List(std::string_view folder, std::vector<VolumeFileEntry>& out) const override {
    out.clear();
    VolumeFileEntry dir;
    DWORD rc = Stat(folder, dir);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_PATH_NOT_FOUND;
    if (rc != ERROR_SUCCESS) return rc;
    if (!(dir.attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
    return ListFolder(dir, out);
  }

  // A folder met twice on one path (an entry that leads back to its own folder or one above it)
  // is damage: the path would go round for ever, and a walk down it would never end.
  DWORD Stat(std::string_view path, VolumeFileEntry& out) const override {
    VolumeFileEntry current = Root();
    std::vector<std::string_view> parts = SplitPath(path);
    // The folders met so far: a path is a few folders deep, so a list beats a hashed set.
    std::vector<std::uint64_t> onPath;
    if (!parts.empty()) onPath.push_back(current.folderKey);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      bool last = i + 1 == parts.size();
      if (!(current.attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_PATH_NOT_FOUND;
      VolumeFileEntry next;
      DWORD rc = Find(current, parts[i], next);
      if (rc == ERROR_FILE_NOT_FOUND && !last) return ERROR_PATH_NOT_FOUND;
      if (rc != ERROR_SUCCESS) return rc;
      if ((next.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
          std::find(onPath.begin(), onPath.end(), next.folderKey) != onPath.end()) {
        std::string where;
        for (std::size_t j = 0; j <= i; ++j) where += (j ? "\\" : "") + std::string(parts[j]);
        return Corrupt(Fail(std::string(Facts().kind == FsKind::Ntfs ? "NTFS: " : "FAT: ") + "the folder " + where +
                            " is a folder met before on its own path"));
      }
      if (next.attributes & FILE_ATTRIBUTE_DIRECTORY) onPath.push_back(next.folderKey);
      current = std::move(next);
    }
    out = std::move(current);
    return ERROR_SUCCESS;
  }

 protected:
  virtual VolumeFileEntry Root() const = 0;
  virtual DWORD ListFolder(const VolumeFileEntry& folder, std::vector<VolumeFileEntry>& out) const = 0;
  // One name in a folder, by its long or its short name.
  virtual DWORD Find(const VolumeFileEntry& folder, std::string_view name, VolumeFileEntry& out) const {
    std::vector<VolumeFileEntry> entries;
    if (DWORD rc = ListFolder(folder, entries)) return rc;
    for (auto& e : entries) {
      if (NamesEqual(e.name, name) || (!e.shortName.empty() && NamesEqual(e.shortName, name))) {
        out = std::move(e);
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  }
};

// ---------------------------------------------------------------- FAT

// FAT keeps local time; Windows shows it in UTC with the bias in force now, as its FAT driver does.
std::uint64_t FatTimeToFileTime(std::uint16_t date, std::uint16_t time, std::uint8_t tenths) {
  if (date == 0) return 0;
  FILETIME local, utc;
  if (!DosDateTimeToFileTime(date, time, local)) return 0;
  std::uint64_t ticks = FileTimeToUInt64(local);
  if (tenths < 200) ticks += tenths * (kFileTimeTicksPerSecond / 100);  // units of 10 ms
  LocalFileTimeToFileTime(UInt64ToFileTime(ticks), utc);
  return FileTimeToUInt64(utc);
}

std::uint8_t ShortNameChecksum(const std::uint8_t* name11) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

// Windows refuses a long name with a character no file name may hold or with half a surrogate
// pair; such a name is garbage and the entry keeps its short name.
bool IsValidLongName(std::u16string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

std::string ShortNameText(const std::uint8_t* e, bool useCase) {
  std::uint8_t raw[11];
  std::memcpy(raw, e + kDirName, 11);
  if (raw[0] == kDirKanjiE5) raw[0] = kDirDeleted;
  std::size_t baseLen = 8, extLen = 3;
  while (baseLen > 0 && raw[baseLen - 1] == ' ') --baseLen;
  while (extLen > 0 && raw[8 + extLen - 1] == ' ') --extLen;
  std::uint8_t caseFlags = useCase ? e[kDirCaseFlags] : 0;
  auto part = [&](std::size_t at, std::size_t len, bool lower) {
    std::string s = OemToUtf8(raw + at, len);
    if (lower)
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  std::string name = part(0, baseLen, caseFlags & 0x08);
  if (extLen) name += "." + part(8, extLen, caseFlags & 0x10);
  return name;
}

// Collects a folder's entries from its 32-byte slots, joining long-name parts to their entry.
class FatFolderParser {
 public:
  // With `want`, keeps only the entry of that long or short name and stops there.
  FatFolderParser(std::vector<VolumeFileEntry>& out, bool fat32, std::optional<std::string_view> want = std::nullopt)
      : out_(out), want_(want), fat32_(fat32) {}

  // False once the folder's end marker (or the wanted entry) is seen.
  bool Feed(const std::uint8_t* e, std::uint64_t volumeOffset) {
    std::uint8_t first = e[kDirName];
    if (first == kDirEnd) return false;
    std::uint8_t attr = e[kDirAttributes];
    if (first == kDirDeleted) {
      expect_ = 0;
      started_ = false;
      return true;
    }
    if ((attr & kFatAttrLongNameMask) == kFatAttrLongName) {
      LongNamePart(e);
      return true;
    }
    bool haveLong = started_ && expect_ == 0 && checksum_ == ShortNameChecksum(e + kDirName);
    started_ = false;
    expect_ = 0;
    if ((attr & kFatAttrVolumeLabel) || first == '.') return true;
    VolumeFileEntry entry;
    std::string shortName = ShortNameText(e, false);
    if (haveLong) {
      std::u16string_view text(units_, parts_ * 13);
      text = text.substr(0, std::min(text.find(u'\0'), text.size()));
      if (IsValidLongName(text)) {
        entry.name = Utf16ToUtf8(text);
        if (entry.name != shortName) entry.shortName = shortName;
      }
    }
    if (entry.name.empty()) entry.name = ShortNameText(e, true);
    if (want_ && !NamesEqual(entry.name, *want_) && !(!entry.shortName.empty() && NamesEqual(entry.shortName, *want_)))
      return true;
    Fields(e, fat32_, entry);
    entry.fileId = volumeOffset;
    out_.push_back(std::move(entry));
    return !want_;
  }

  // What an entry takes from its short slot beside its names (the name bytes, the attributes and
  // the case flags, bytes 0 to 12, decide the names and whether the slot is an entry at all).
  // With `was`, the slot `entry` was taken from: a time whose bytes are as they were keeps the
  // value taken then (a re-point changes the clusters alone, and a time costs a zone look-up).
  static void Fields(const std::uint8_t* e, bool fat32, VolumeFileEntry& entry, const std::uint8_t* was = nullptr) {
    std::uint8_t const attr = e[kDirAttributes];
    entry.attributes = WithNormal(attr & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                          FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE));
    entry.size = (attr & kFatAttrDirectory) ? 0 : ReadLe32(e + kDirFileSize);
    auto same = [&](std::size_t from, std::size_t to) { return was && std::equal(e + from, e + to, was + from); };
    if (!same(kDirCreateTenths, kDirCreateDate + 2))
      entry.creationTime = FatTimeToFileTime(ReadLe16(e + kDirCreateDate), ReadLe16(e + kDirCreateTime), e[kDirCreateTenths]);
    if (!same(kDirAccessDate, kDirAccessDate + 2)) entry.lastAccessTime = FatTimeToFileTime(ReadLe16(e + kDirAccessDate), 0, 0);
    if (!same(kDirWriteTime, kDirWriteDate + 2))
      entry.lastWriteTime = FatTimeToFileTime(ReadLe16(e + kDirWriteDate), ReadLe16(e + kDirWriteTime), 0);
    entry.folderKey =
        (attr & kFatAttrDirectory) ? std::uint64_t(fat32 ? ReadLe16(e + kDirClusterHigh) : 0) << 16 | ReadLe16(e + kDirClusterLow) : 0;
  }
  static constexpr std::size_t kNamedBytes = 13;

 private:
  static constexpr unsigned kMaxParts = 20;  // 255 units, 13 per part

  void LongNamePart(const std::uint8_t* e) {
    unsigned order = e[kLfnOrder] & 0x1F;
    if (e[kLfnOrder] & 0x40) {
      if (order == 0 || order > kMaxParts) {
        started_ = false;
        return;
      }
      started_ = true;
      parts_ = order;
      expect_ = order;
      checksum_ = e[kLfnChecksum];
      std::fill(std::begin(units_), std::end(units_), u'\0');
    }
    // A part out of order or of another name ends the long name; the entry keeps its short one.
    // expect_ is 0 once a name is complete: a further part would index before units_.
    if (!started_ || expect_ == 0 || order != expect_ || e[kLfnChecksum] != checksum_) {
      started_ = false;
      expect_ = 0;
      return;
    }
    char16_t* at = units_ + (order - 1) * 13;
    for (std::size_t i = 0; i < 5; ++i) at[i] = ReadLe16(e + kLfnName1 + 2 * i);
    for (std::size_t i = 0; i < 6; ++i) at[5 + i] = ReadLe16(e + kLfnName2 + 2 * i);
    for (std::size_t i = 0; i < 2; ++i) at[11 + i] = ReadLe16(e + kLfnName3 + 2 * i);
    --expect_;
  }

  std::vector<VolumeFileEntry>& out_;
  std::optional<std::string_view> want_;
  bool fat32_;
  bool started_ = false;
  unsigned parts_ = 0, expect_ = 0;
  std::uint8_t checksum_ = 0;
  char16_t units_[kMaxParts * 13] = {};
};

class FatFiles final : public VolumeFilesBase {
 public:
  struct Extent {
    std::uint32_t cluster;
    std::uint32_t count;
  };

  FatFiles(std::shared_ptr<ByteSource> src, FileSystemFacts facts, const std::uint8_t* bs)
      : src_(std::move(src)), f_(std::move(facts)) {
    std::uint64_t rootEntries = ReadLe16(bs + kBpbRootEntries);
    rootSize_ = rootEntries * kDirEntrySize;
    rootOffset_ = f_.dataOffset - (rootSize_ + f_.bytesPerSector - 1) / f_.bytesPerSector * f_.bytesPerSector;
    rootCluster_ = f_.kind == FsKind::Fat32 ? ReadLe32(bs + kBpb32RootCluster) & 0x0FFFFFFF : 0;
  }
  const FileSystemFacts& Facts() const override { return f_; }

  // The folder entries, the table and the folders this view parsed are kept but where the writes
  // reach them: what a folder's index holds depends on its entry, its chain and its clusters.
  std::unique_ptr<VolumeFiles> Refreshed(const Spans& written) const override {
    FileSystemFacts facts;
    std::uint8_t bs[512];
    if (ReadFileSystemFacts(*src_, facts, false) || !src_->Read(0, bs, sizeof bs)) return nullptr;
    auto fresh = std::make_unique<FatFiles>(src_, std::move(facts), bs);
    const FileSystemFacts& n = fresh->f_;
    if (n.kind != f_.kind || n.fatOffset != f_.fatOffset || n.dataOffset != f_.dataOffset ||
        n.bytesPerCluster != f_.bytesPerCluster || n.clusterCount != f_.clusterCount ||
        fresh->rootCluster_ != rootCluster_ || fresh->rootOffset_ != rootOffset_)
      return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [chunk, entries] : table_) {
      auto [from, to] = TableBytes(chunk * kTableChunk, entries->size());
      if (!Touches(written, from, to)) fresh->table_.emplace(chunk, entries);
    }
    if (!Touches(written, f_.fatOffset, rootOffset_)) fresh->chains_ = chains_;
    for (const auto& [key, index] : folders_) {
      std::shared_ptr<const FolderIndex> kept = IndexStands(*index, key.first, written) ? index : Patched(index, key.first, written);
      if (!kept) continue;
      fresh->folders_.emplace(key, kept);
      fresh->AddRegions(kept, key.first);
      fresh->indexedEntries_ += kept->Weight();
    }
    return fresh;
  }

  DWORD Stream(std::uint64_t fileId, std::string_view stream, VolumeStream& out) const override {
    out = {};
    if (!stream.empty()) return ERROR_INVALID_NAME;
    std::vector<Extent> extents;
    if (fileId == kRootId) {
      if (f_.kind != FsKind::Fat32) {
        out.size = rootSize_;
        return ERROR_SUCCESS;
      }
      if (FsError err = FolderChain(rootCluster_, extents)) return Corrupt(err);
    } else {
      std::uint8_t e[kDirEntrySize];
      if (DWORD rc = EntryAt(fileId, e)) return rc;
      std::uint32_t const first = FirstCluster(e);
      if (e[kDirAttributes] & kFatAttrDirectory) {
        if (first != 0)
          if (FsError err = FolderChain(first, extents)) return Corrupt(err);
      } else {
        out.size = ReadLe32(e + kDirFileSize);
        std::uint64_t needed = (out.size + f_.bytesPerCluster - 1) / f_.bytesPerCluster;
        if (needed != 0)
          if (FsError err = FileChain(first, needed, extents)) return Corrupt(err);
      }
    }
    std::uint64_t vcn = 0;
    for (const Extent& x : extents) {
      out.runs.push_back({vcn, x.count, std::int64_t(x.cluster) - 2});
      vcn += x.count;
    }
    if (fileId == kRootId || out.size == 0) out.size = vcn * f_.bytesPerCluster;
    return ERROR_SUCCESS;
  }

  DWORD ReadStream(std::uint64_t fileId, std::string_view stream, std::uint64_t offset, void* buffer, std::size_t size,
                   std::size_t& got) const override {
    got = 0;
    if (!stream.empty()) return ERROR_INVALID_NAME;
    std::uint8_t e[kDirEntrySize];
    if (DWORD rc = EntryAt(fileId, e)) return rc;
    if (e[kDirAttributes] & kFatAttrDirectory) return ERROR_INVALID_FUNCTION;
    std::uint64_t fileSize = ReadLe32(e + kDirFileSize);
    if (offset >= fileSize || size == 0) return ERROR_SUCCESS;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, fileSize - offset));
    std::vector<Extent> extents;
    std::uint64_t needed = (fileSize + f_.bytesPerCluster - 1) / f_.bytesPerCluster;
    if (FsError err = FileChain(FirstCluster(e), needed, extents)) return Corrupt(err);
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint64_t extentStart = 0;  // byte offset in the file of the current extent
    for (const Extent& x : extents) {
      std::uint64_t bytes = std::uint64_t(x.count) * f_.bytesPerCluster;
      while (got < n && offset < extentStart + bytes) {
        std::uint64_t in = offset - extentStart;
        std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n - got, bytes - in));
        if (!src_->Read(ClusterOffset(x.cluster) + in, out + got, part))
          return Corrupt(Fail("FAT: a file's data cannot be read"));
        got += part;
        offset += part;
      }
      extentStart += bytes;
      if (got == n) break;
    }
    return ERROR_SUCCESS;
  }

 protected:
  VolumeFileEntry Root() const override {
    VolumeFileEntry root;
    root.attributes = FILE_ATTRIBUTE_DIRECTORY;
    root.fileId = kRootId;
    root.folderKey = rootCluster_;  // 0 for the fixed root, as a ".." entry names it
    return root;
  }

  DWORD ListFolder(const VolumeFileEntry& folder, std::vector<VolumeFileEntry>& out) const override {
    return ParseFolder(folder, out, std::nullopt);
  }

  // A look-up goes through the folder's names, parsed once for the view: a caller that opens the
  // files of a folder one by one (a defragmentation) would otherwise parse the folder for each.
  // A folder that cannot be parsed whole is searched as before, up to the name it holds.
  DWORD Find(const VolumeFileEntry& folder, std::string_view name, VolumeFileEntry& out) const override {
    if (std::shared_ptr<const FolderIndex> index = IndexOf(folder)) {
      const auto& byName = *index->byName;
      auto it = std::lower_bound(byName.begin(), byName.end(), name,
                                 [](const auto& named, std::string_view key) { return CompareNames(named.first, key) < 0; });
      if (it == byName.end() || !NamesEqual(it->first, name)) return ERROR_FILE_NOT_FOUND;
      out = index->entries[it->second];
      return ERROR_SUCCESS;
    }
    std::vector<VolumeFileEntry> found;
    if (DWORD rc = ParseFolder(folder, found, name)) return rc;
    if (found.empty()) return ERROR_FILE_NOT_FOUND;
    out = std::move(found.front());
    return ERROR_SUCCESS;
  }

 private:
  // A folder's entries in their on-disk order, and each long and short name's first entry; the
  // clusters it was read from (none for the fixed root).
  using Slot = std::array<std::uint8_t, kDirEntrySize>;
  struct FolderIndex {
    std::vector<VolumeFileEntry> entries;
    // Shared by an index and the ones patched from it, whose names are the same.
    // In the names' order, each name once (with the first entry that has it): one block of
    // memory that a look-up's few comparisons walk, where a tree's nodes lie all over the heap.
    std::shared_ptr<const std::vector<std::pair<std::string, std::size_t>>> byName;
    std::vector<Extent> extents;
    // Every slot of the folder as read (its clusters in the chain's order, or the fixed root),
    // and where each entry's slot lies in them, rising as the entries do.
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> bytesAt;
    // The folder's own entry and its clusters' FAT entries in the chain's order, as they were
    // read (none for a root), so that writes that gave them the same values leave the index whole.
    std::optional<Slot> self;
    std::vector<std::uint32_t> links;
    std::size_t Weight() const { return std::max(entries.size(), bytes.size() / kDirEntrySize); }
  };

  // With `index`, also what the index keeps of where the folder lies and of each entry's slot.
  DWORD ParseFolder(const VolumeFileEntry& folder, std::vector<VolumeFileEntry>& out, std::optional<std::string_view> want,
                    FolderIndex* index = nullptr) const {
    FatFolderParser parser(out, f_.kind == FsKind::Fat32, want);
    std::size_t fed = 0;  // bytes of the folder fed so far
    auto feed = [&](const std::uint8_t* e, std::uint64_t at) {
      std::size_t const had = out.size();
      bool const more = parser.Feed(e, at);
      if (index && out.size() > had) index->bytesAt.push_back(fed);
      fed += kDirEntrySize;
      return more;
    };
    if (folder.fileId == kRootId && f_.kind != FsKind::Fat32) {
      std::vector<std::uint8_t> bytes(rootSize_);
      if (!src_->Read(rootOffset_, bytes.data(), bytes.size())) return Corrupt(Fail("FAT: the root folder cannot be read"));
      for (std::size_t i = 0; i + kDirEntrySize <= bytes.size(); i += kDirEntrySize)
        if (!feed(&bytes[i], rootOffset_ + i)) break;
      if (index) index->bytes = std::move(bytes);
      return ERROR_SUCCESS;
    }
    std::uint32_t first = rootCluster_;
    if (folder.fileId != kRootId) {
      std::uint8_t e[kDirEntrySize];
      if (DWORD rc = EntryAt(folder.fileId, e))
        return rc == ERROR_FILE_NOT_FOUND ? Corrupt(Fail("FAT: a folder entry cannot be read")) : rc;
      first = FirstCluster(e);
      if (index) std::copy_n(e, kDirEntrySize, index->self.emplace().begin());
    }
    std::vector<Extent> extents;
    if (FsError err = FolderChain(first, extents)) return Corrupt(err);
    if (index) {
      index->extents = extents;
      for (const Extent& x : extents)
        for (std::uint32_t i = 0; i < x.count; ++i)
          if (NextCluster(x.cluster + i, index->links.emplace_back())) return Corrupt(Fail("FAT: a folder's chain cannot be read"));
    }
    std::vector<std::uint8_t> bytes;
    bool more = true;
    for (const Extent& x : extents) {
      bytes.resize(std::size_t(x.count) * f_.bytesPerCluster);
      if (!src_->Read(ClusterOffset(x.cluster), bytes.data(), bytes.size()))
        return Corrupt(Fail("FAT: a folder cannot be read"));
      for (std::size_t i = 0; more && i + kDirEntrySize <= bytes.size(); i += kDirEntrySize)
        more = feed(&bytes[i], ClusterOffset(x.cluster) + i);
      // An index keeps the whole folder, past its end marker too: a patch compares every slot.
      if (!index && !more) return ERROR_SUCCESS;
      if (index) index->bytes.insert(index->bytes.end(), bytes.begin(), bytes.end());
    }
    return ERROR_SUCCESS;
  }

  // A folder's index after writes that reached only its clusters: every slot that changed is an
  // entry's, with its names, attributes and case flags as they were (so the parse would find the
  // same entries under the same names), and takes the slot's other fields (its clusters, size and
  // times) as they are now. Null when the folder has to be parsed again.
  std::shared_ptr<const FolderIndex> Patched(const std::shared_ptr<const FolderIndex>& kept, std::uint64_t fileId,
                                             const Spans& written) const {
    const FolderIndex& index = *kept;
    bool const fixedRoot = fileId == kRootId && f_.kind != FsKind::Fat32;
    if (fileId != kRootId && Touches(written, fileId, fileId + kDirEntrySize)) {
      Slot now{};
      if (!index.self || !src_->Read(fileId, now.data(), now.size()) || now != *index.self) return nullptr;
    }
    std::vector<std::array<std::uint64_t, 3>> const regions = RegionsOf(index, fileId);
    if (!fixedRoot) {
      std::size_t link = 0;
      std::vector<std::uint32_t> links;
      for (const Extent& x : index.extents) {
        auto [from, to] = TableBytes(x.cluster, x.count);
        // A chain whose entries hold what they held is the same chain.
        if (Touches(written, from, to) &&
            (index.links.size() < link + x.count || ReadFatEntries(*src_, f_, x.cluster, x.count, links) ||
             !std::equal(links.begin(), links.end(), index.links.begin() + std::ptrdiff_t(link))))
          return nullptr;
        link += x.count;
      }
    }
    if (regions.empty() ? !index.bytes.empty() : regions.back()[1] - regions.back()[0] + regions.back()[2] != index.bytes.size())
      return nullptr;
    std::shared_ptr<FolderIndex> patched;
    std::vector<std::uint8_t> now;
    for (const auto& region : regions) {
      std::uint64_t const start = region[0], end = region[1], offset = region[2];
      auto first = std::partition_point(written.begin(), written.end(), [&](const auto& w) { return w.second <= start; });
      auto last = first;
      while (last != written.end() && last->first < end) ++last;
      if (first == last) continue;
      // The slots the spans meet, whole, read in one go.
      auto slotFloor = [&](std::uint64_t at) { return start + (std::max(at, start) - start) / kDirEntrySize * kDirEntrySize; };
      std::uint64_t const readFrom = slotFloor(first->first);
      std::uint64_t const readTo = std::min(end, slotFloor(std::prev(last)->second + kDirEntrySize - 1));
      now.resize(readTo - readFrom);
      if (!src_->Read(readFrom, now.data(), now.size())) return nullptr;
      for (auto span = first; span != last; ++span) {
        std::uint64_t const from = slotFloor(span->first);
        std::uint64_t const to = std::min(end, slotFloor(span->second + kDirEntrySize - 1));
        for (std::uint64_t slot = from; slot < to; slot += kDirEntrySize) {
          std::size_t const inIndex = offset + (slot - start);
          const std::uint8_t* e = now.data() + (slot - readFrom);
          const std::uint8_t* was = (patched ? patched->bytes : index.bytes).data() + inIndex;
          if (std::equal(e, e + kDirEntrySize, was)) continue;
          auto it = std::lower_bound(index.bytesAt.begin(), index.bytesAt.end(), inIndex);
          if (it == index.bytesAt.end() || *it != inIndex || !std::equal(e, e + FatFolderParser::kNamedBytes, was))
            return nullptr;
          if (!patched) patched = std::make_shared<FolderIndex>(index);
          std::size_t const i = std::size_t(it - index.bytesAt.begin());
          FatFolderParser::Fields(e, f_.kind == FsKind::Fat32, patched->entries[i], was);
          std::copy_n(e, kDirEntrySize, patched->bytes.begin() + std::ptrdiff_t(inIndex));
        }
      }
    }
    if (!patched) return kept;  // written with the bytes it held
    return patched;
  }

  // Keeps where an index's folder lies, for EntryAt. Called with mu_ held.
  void AddRegions(const std::shared_ptr<const FolderIndex>& index, std::uint64_t fileId) const {
    for (const auto& r : RegionsOf(*index, fileId)) regions_[r[0]] = {r[1], r[2], index};
  }

  // The folder's stretches of the disk in its chain's order: each one's start, end and where its
  // bytes start in the index's.
  std::vector<std::array<std::uint64_t, 3>> RegionsOf(const FolderIndex& index, std::uint64_t fileId) const {
    if (fileId == kRootId && f_.kind != FsKind::Fat32) return {{rootOffset_, rootOffset_ + rootSize_, 0}};
    std::vector<std::array<std::uint64_t, 3>> regions;
    std::uint64_t at = 0;
    for (const Extent& x : index.extents) {
      std::uint64_t const bytes = std::uint64_t(x.count) * f_.bytesPerCluster;
      regions.push_back({ClusterOffset(x.cluster), ClusterOffset(x.cluster) + bytes, at});
      at += bytes;
    }
    return regions;
  }

  // The bytes of the first FAT that hold `n` entries from `first`.
  std::pair<std::uint64_t, std::uint64_t> TableBytes(std::uint64_t first, std::uint64_t n) const {
    unsigned const bits = FatEntryBits(f_.kind);
    return {f_.fatOffset + first * bits / 8, f_.fatOffset + ((first + n) * bits + 7) / 8 + 1};
  }

  // Whether writes to `written` left a folder's index as it was: its entry in its parent, its
  // chain in the table and its clusters untouched.
  bool IndexStands(const FolderIndex& index, std::uint64_t fileId, const Spans& written) const {
    if (fileId == kRootId && f_.kind != FsKind::Fat32) return !Touches(written, rootOffset_, rootOffset_ + rootSize_);
    if (fileId != kRootId && Touches(written, fileId, fileId + kDirEntrySize)) return false;
    for (const Extent& x : index.extents) {
      auto [from, to] = TableBytes(x.cluster, x.count);
      if (Touches(written, from, to) ||
          Touches(written, ClusterOffset(x.cluster), ClusterOffset(x.cluster) + std::uint64_t(x.count) * f_.bytesPerCluster))
        return false;
    }
    return true;
  }

  std::shared_ptr<const FolderIndex> IndexOf(const VolumeFileEntry& folder) const {
    std::pair<std::uint64_t, std::uint64_t> const key{folder.fileId, folder.folderKey};
    {
      std::lock_guard<std::mutex> lock(mu_);
      DropIfMoved();
      if (auto it = folders_.find(key); it != folders_.end()) return it->second;
    }
    auto index = std::make_shared<FolderIndex>();
    if (ParseFolder(folder, index->entries, std::nullopt, index.get()) != ERROR_SUCCESS) return nullptr;
    auto byName = std::make_shared<std::vector<std::pair<std::string, std::size_t>>>();
    byName->reserve(index->entries.size());
    for (std::size_t i = 0; i < index->entries.size(); ++i) {
      byName->emplace_back(index->entries[i].name, i);
      if (!index->entries[i].shortName.empty()) byName->emplace_back(index->entries[i].shortName, i);
    }
    // Stable, so that of two entries under one name the first stays, as a parse finds it.
    std::stable_sort(byName->begin(), byName->end(),
                     [](const auto& a, const auto& b) { return CompareNames(a.first, b.first) < 0; });
    byName->erase(std::unique(byName->begin(), byName->end(),
                              [](const auto& a, const auto& b) { return NamesEqual(a.first, b.first); }),
                  byName->end());
    index->byName = std::move(byName);
    std::lock_guard<std::mutex> lock(mu_);
    if (indexedEntries_ + index->Weight() > kMaxIndexedEntries) {
      folders_.clear();
      regions_.clear();
      indexedEntries_ = 0;
    }
    indexedEntries_ += index->Weight();
    folders_[key] = index;
    AddRegions(index, folder.fileId);
    return index;
  }

  static constexpr std::uint64_t kRootId = 0;  // no entry lies at the volume's first byte
  static constexpr std::size_t kMaxIndexedEntries = 1u << 18;  // of all folders indexed at once
  static constexpr std::uint64_t kMaxFolderBytes = 65536 * kDirEntrySize;  // FAT's limit on a folder
  static constexpr std::uint64_t kTableChunk = 1u << 16;                   // FAT entries cached at once
  static constexpr std::size_t kMaxCachedChunks = 64;
  static constexpr std::size_t kMaxCachedChains = 256;

  std::uint64_t ClusterOffset(std::uint32_t cluster) const {
    return f_.dataOffset + std::uint64_t(cluster - 2) * f_.bytesPerCluster;
  }

  std::uint32_t FirstCluster(const std::uint8_t* e) const {
    std::uint32_t high = f_.kind == FsKind::Fat32 ? ReadLe16(e + kDirClusterHigh) : 0;
    return (high << 16) | ReadLe16(e + kDirClusterLow);
  }

  // The 32-byte entry a file id names: one this object handed out, so a slot inside the volume.
  // An entry that cannot be read is damage (ERROR_DISK_CORRUPT), not a missing file.
  // The view the image's calls are given now answers from the folders it parsed: a slot there is
  // what the disk holds while nothing but the moves it was told of changed the image.
  DWORD EntryAt(std::uint64_t fileId, std::uint8_t* e) const {
    if (fileId == kRootId || fileId % kDirEntrySize != 0 || fileId < rootOffset_ || fileId > src_->Size() - kDirEntrySize)
      return ERROR_FILE_NOT_FOUND;
    if (Current()) {
      std::lock_guard<std::mutex> lock(mu_);
      DropIfMoved();
      if (auto it = regions_.upper_bound(fileId); it != regions_.begin() && fileId < (--it)->second.end) {
        const FolderIndex& index = *it->second.index;
        std::size_t const inIndex = it->second.offset + (fileId - it->first);
        auto at = std::lower_bound(index.bytesAt.begin(), index.bytesAt.end(), inIndex);
        if (at != index.bytesAt.end() && *at == inIndex && inIndex + kDirEntrySize <= index.bytes.size()) {
          std::copy_n(index.bytes.begin() + std::ptrdiff_t(inIndex), kDirEntrySize, e);
          return ERROR_SUCCESS;  // only entries of files and folders are answered from here
        }
      }
    }
    if (!src_->Read(fileId, e, kDirEntrySize)) return Corrupt(Fail("FAT: a folder entry cannot be read"));
    bool const isFile = e[kDirName] != kDirEnd && e[kDirName] != kDirDeleted &&
                        (e[kDirAttributes] & kFatAttrLongNameMask) != kFatAttrLongName;
    return isFile ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }

  FsError NextCluster(std::uint32_t cluster, std::uint32_t& next) const {
    std::uint64_t chunk = cluster / kTableChunk;
    std::lock_guard<std::mutex> lock(mu_);
    DropIfMoved();
    auto it = table_.find(chunk);
    if (it == table_.end()) {
      if (table_.size() >= kMaxCachedChunks) table_.clear();
      std::uint64_t first = chunk * kTableChunk;
      std::uint64_t n = std::min(kTableChunk, f_.clusterCount + 2 - first);
      auto entries = std::make_shared<std::vector<std::uint32_t>>();
      if (FsError e = ReadFatEntries(*src_, f_, first, n, *entries)) return e;
      it = table_.emplace(chunk, std::move(entries)).first;
    }
    next = (*it->second)[cluster - chunk * kTableChunk];
    return {};
  }

  // What one walk of a chain found: its extents, whether its end marker came within the limit,
  // or the damage that stopped it.
  struct ChainWalk {
    std::vector<Extent> extents;
    bool ended = false;
    FsError error;
  };

  // Follows a chain for at most `limit` clusters, once per open: only this machine's own cluster
  // moves change the image under a view, and they drop what was kept, so a later call gets the
  // same walk, and a damaged chain the same error, at once.
  ChainWalk Chain(std::uint32_t first, std::uint64_t limit) const {
    std::pair<std::uint32_t, std::uint64_t> const key{first, limit};
    {
      std::lock_guard<std::mutex> lock(mu_);
      DropIfMoved();
      if (auto it = chains_.find(key); it != chains_.end()) return it->second;
    }
    ChainWalk walk;
    auto append = [&](std::uint32_t cluster) {
      if (!walk.extents.empty() && walk.extents.back().cluster + walk.extents.back().count == cluster) {
        ++walk.extents.back().count;
      } else {
        walk.extents.push_back({cluster, 1});
      }
      return true;
    };
    auto next = [&](std::uint32_t cluster, std::uint32_t& following) { return NextCluster(cluster, following); };
    if (FsError e = FollowFatChain(f_, first, limit, next, append, walk.ended)) {
      walk.error = e;
    } else {
      // A chain cut off by the limit may already have come back to a cluster it holds.
      std::vector<Extent> sorted = walk.extents;
      std::sort(sorted.begin(), sorted.end(), [](const Extent& a, const Extent& b) { return a.cluster < b.cluster; });
      for (std::size_t i = 1; i < sorted.size() && !walk.error; ++i)
        if (sorted[i - 1].cluster + sorted[i - 1].count > sorted[i].cluster) walk.error = Fail("FAT: a cluster chain has a loop");
    }
    if (walk.error) walk.extents.clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (chains_.size() >= kMaxCachedChains) chains_.clear();
    chains_.emplace(key, walk);
    return walk;
  }

  FsError FolderChain(std::uint32_t first, std::vector<Extent>& extents) const {
    ChainWalk walk = Chain(first, std::max<std::uint64_t>(1, kMaxFolderBytes / f_.bytesPerCluster));
    if (walk.error) return walk.error;
    if (!walk.ended) return Fail("FAT: a folder's cluster chain is longer than a folder may be");
    extents = std::move(walk.extents);
    return {};
  }

  FsError FileChain(std::uint32_t first, std::uint64_t needed, std::vector<Extent>& extents) const {
    // A chain longer than the volume has clusters can only be a loop or a lie; stop before walking it.
    if (needed > f_.clusterCount) return Fail("FAT: a file is larger than its volume");
    ChainWalk walk = Chain(first, needed);
    if (walk.error) return walk.error;
    std::uint64_t have = 0;
    for (const Extent& x : walk.extents) have += x.count;
    if (have < needed) return Fail("FAT: a file's cluster chain is shorter than its size");
    extents = std::move(walk.extents);
    return {};
  }

  std::shared_ptr<ByteSource> src_;
  FileSystemFacts f_;
  std::uint64_t rootOffset_ = 0, rootSize_ = 0;
  std::uint32_t rootCluster_ = 0;
  mutable std::mutex mu_;
  // Chunks of the table as read, shared with the views refreshed from this one (never changed once
  // read: a write that reaches a chunk leaves it out of the refreshed view), so a refresh after
  // each group's writes copies none of them.
  mutable std::unordered_map<std::uint64_t, std::shared_ptr<const std::vector<std::uint32_t>>> table_;
  mutable std::map<std::pair<std::uint32_t, std::uint64_t>, ChainWalk> chains_;
  mutable std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<const FolderIndex>> folders_;
  // Where each indexed folder lies on the disk, by its start: its end, where its bytes start in its
  // index, and the index.
  struct Region {
    std::uint64_t end, offset;
    std::shared_ptr<const FolderIndex> index;
  };
  mutable std::map<std::uint64_t, Region> regions_;
  mutable std::size_t indexedEntries_ = 0;
  mutable std::uint64_t seenChanges_ = ImageChanges();

  // Clusters moved since the table and chains were read: they are read again. Called with mu_ held.
  void DropIfMoved() const {
    if (seenChanges_ == ImageChanges()) return;
    table_.clear();
    chains_.clear();
    folders_.clear();
    regions_.clear();
    indexedEntries_ = 0;
    seenChanges_ = ImageChanges();
  }
};

// ---------------------------------------------------------------- NTFS

constexpr DWORD kNtfsShownAttributes = 0x7F27;  // FILE_ATTRIBUTE_* bits Windows reports, less folder and normal
constexpr std::uint8_t kNameWin32 = 1, kNameDos = 2;  // also 0 POSIX, 3 Win32 and DOS in one
constexpr char kIndexName[] = "$I30";                 // a folder's index of file names

// One data stream or index allocation of a file: its pieces may sit in extension records, each
// with its first VCN.
struct NtfsStream {
  std::uint32_t type = kAttrData;
  std::string name;
  bool sized = false;  // the piece holding the sizes (the resident value, or VCN 0) was seen
  bool resident = false;
  std::uint64_t residentRecord = 0;
  std::uint16_t flags = 0;
  std::uint64_t dataSize = 0, initializedSize = 0;
  std::vector<std::pair<std::uint64_t, std::vector<Run>>> pieces;
  std::vector<Run> runs;
  std::string error;  // pieces that do not join up
};

struct NtfsNode {
  std::uint64_t record = 0;
  std::uint16_t sequence = 0;
  bool baseSeen = false;  // the base record is in use
  bool folder = false;
  DWORD attributes = 0;
  std::uint64_t creationTime = 0, lastAccessTime = 0, lastWriteTime = 0;
  struct Name {
    std::uint64_t parent;
    std::uint8_t space;
    std::string text;
  };
  std::vector<Name> names;
  std::vector<NtfsStream> streams;

  NtfsStream* StreamOf(std::uint32_t type, std::string_view name) {
    for (auto& s : streams)
      if (s.type == type && NamesEqual(s.name, name)) return &s;
    return nullptr;
  }
  const NtfsStream* StreamOf(std::uint32_t type, std::string_view name) const {
    return const_cast<NtfsNode*>(this)->StreamOf(type, name);
  }
  NtfsStream& AddStream(std::uint32_t type, const std::string& name) {
    if (NtfsStream* s = StreamOf(type, name)) return *s;
    streams.push_back({});
    streams.back().type = type;
    streams.back().name = name;
    return streams.back();
  }
};

// A view's nodes, in blocks that a view and the views refreshed from it share, with the nodes
// refreshes read again beside them: a refresh copies what it read again, not every file of the
// volume (a group of moves rewrites a thousand records of a volume's many thousands, and each
// group refreshes).
class NtfsNodes {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const NtfsNode& operator[](std::size_t i) const {
    if (!changed_.empty()) {
      auto it = std::lower_bound(changed_.begin(), changed_.end(), i,
                                 [](const auto& c, std::size_t index) { return c.first < index; });
      if (it != changed_.end() && it->first == i) return *it->second;
    }
    return (*blocks_[i / kBlock])[i % kBlock];
  }

  // While the view is built, before another can share its blocks.
  NtfsNode& Add() {
    if (size_ % kBlock == 0) {
      blocks_.push_back(std::make_shared<Block>());
      blocks_.back()->reserve(kBlock);
    }
    ++size_;
    return blocks_.back()->emplace_back();
  }
  NtfsNode& Building(std::size_t i) { return (*blocks_[i / kBlock])[i % kBlock]; }

  // In a copy of a view, nodes put in place of others (by index, each at most once). They are kept
  // beside the blocks, each shared by the views refreshed after, rather than written into copies
  // of the blocks: a group's moves rewrite records all over the volume, and a copy of every block
  // one of them falls in would be a copy of nearly every file.
  // The nodes are made shared as they are read: a node moved into place after would be a
  // second copy of its names and streams' bookkeeping.
  void Replace(std::vector<std::pair<std::size_t, std::shared_ptr<const NtfsNode>>>&& changes) {
    if (changes.empty()) return;
    std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::size_t, std::shared_ptr<const NtfsNode>>> merged;
    merged.reserve(changed_.size() + changes.size());
    // The old list is this copy's own: its nodes are moved over, not shared again and let go.
    auto kept = changed_.begin();
    for (auto& change : changes) {
      for (; kept != changed_.end() && kept->first < change.first; ++kept) merged.push_back(std::move(*kept));
      if (kept != changed_.end() && kept->first == change.first) ++kept;
      merged.push_back(std::move(change));
    }
    merged.insert(merged.end(), std::make_move_iterator(kept), std::make_move_iterator(changed_.end()));
    changed_ = std::move(merged);
  }

 private:
  static constexpr std::size_t kBlock = 32;
  using Block = std::vector<NtfsNode>;
  std::vector<std::shared_ptr<Block>> blocks_;
  std::size_t size_ = 0;
  // Nodes read again by refreshes, by index: they stand in for those in the blocks.
  std::vector<std::pair<std::size_t, std::shared_ptr<const NtfsNode>>> changed_;
};

// What an extension record adds to its base record, kept apart until the base record is known
// to be the one it names (its number and its sequence number).
struct NtfsExtension {
  std::uint64_t base = 0;
  std::uint16_t baseSequence = 0;
  NtfsNode part;
};

class NtfsFiles final : public VolumeFilesBase {
 public:
  NtfsFiles(std::shared_ptr<ByteSource> src, FileSystemFacts facts) : src_(std::move(src)), f_(std::move(facts)) {}
  const FileSystemFacts& Facts() const override { return f_; }

  FsError Index() {
    if (FsError e = ReadMftMap(*src_, f_, mft_)) return e;
    std::uint64_t recSize = f_.bytesPerFileRecord;
    std::uint64_t used = std::min(mft_.size, mft_.initializedSize);
    if (used / f_.bytesPerCluster > f_.clusterCount) return Fail("NTFS: the MFT is larger than its volume");
    std::uint64_t count = used / recSize;
    // Read in pieces of 256 KiB into a buffer taken once and filled only by the reads: a buffer
    // of a few hundred pages comes from the heap, where a larger one would be mapped afresh and
    // fault in page by page.
    std::uint64_t batch = std::max<std::uint64_t>(1, (1u << 18) / recSize);
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::min(batch, std::max<std::uint64_t>(count, 1)) * recSize);
    std::vector<std::uint8_t> rec(recSize);
    for (std::uint64_t first = 0; first < count; first += batch) {
      std::uint64_t n = std::min(batch, count - first);
      if (FsError e = ReadRuns(*src_, f_, mft_.runs, first * recSize, bytes.get(), n * recSize)) return e;
      for (std::uint64_t i = 0; i < n; ++i) {
        std::copy_n(bytes.get() + i * recSize, recSize, rec.begin());
        if (FsError e = IndexRecord(first + i, rec, count)) return e;
      }
    }
    return Link();
  }

  // A move rewrites a file's record (its runs) and the clusters' bitmap, which this view does not
  // keep: a base record that keeps its names and has no extension is read again in place (a
  // metafile's, as the dirty mark in $Volume, with the facts); any other record the writes reach
  // (the MFT's own, an extension, a record coming into use or going out of it) sends the caller
  // to a fresh read.
  std::unique_ptr<VolumeFiles> Refreshed(const Spans& written) const override {
    std::uint64_t const recSize = f_.bytesPerFileRecord, bpc = f_.bytesPerCluster;
    std::uint64_t const count = std::min(mft_.size, mft_.initializedSize) / recSize;
    std::vector<std::uint64_t> records;
    for (const Run& r : mft_.runs) {
      if (r.lcn < 0) continue;
      std::uint64_t const start = std::uint64_t(r.lcn) * bpc, end = start + r.length * bpc;
      for (const auto& [lo, hi] : written) {
        if (hi <= start || end <= lo) continue;
        std::uint64_t const from = r.vcn * bpc + (std::max(lo, start) - start);
        std::uint64_t const to = r.vcn * bpc + (std::min(hi, end) - start);
        for (std::uint64_t n = from / recSize; n * recSize < to; ++n) records.push_back(n);
      }
    }
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
    auto fresh = std::make_unique<NtfsFiles>(*this);
    std::vector<std::pair<std::size_t, std::shared_ptr<const NtfsNode>>> changes;  // node, as its record reads now
    changes.reserve(records.size());
    // Records near each other are read together: a group's moves rewrite many records, often in
    // the order the files were made.
    constexpr std::uint64_t kNear = 16, kMaxBatch = 256;
    // Every byte of a batch used is read into first. The buffer is the thread's own, kept from one
    // refresh to the next: each group's commit refreshes, and memory fresh from the system costs a
    // fault for each page the kernel's copy first writes, and another where the records are parsed.
    thread_local std::vector<std::uint8_t> reused;
    std::uint8_t* batch = nullptr;
    std::vector<std::uint8_t> rec(recSize);
    std::uint64_t batchFirst = 0, batchCount = 0;
    bool metafiles = false;  // what the facts are read from ($Volume's flags: the dirty mark)
    for (std::size_t i = 0; i < records.size(); ++i) {
      std::uint64_t const number = records[i];
      // Past the MFT's initialized records nothing is read as a file (a fresh read stops there
      // too): a held block of records written whole reaches into them without changing a file.
      if (number >= count) break;
      metafiles = metafiles || (number < kMftFirstUserRecord && number != kMftRootFolder);
      if (number == 0 || links_->extensionRecords.count(number) || links_->extended.count(number)) return nullptr;
      if (number >= batchFirst + batchCount) {
        std::size_t j = i;
        while (j + 1 < records.size() && records[j + 1] - records[j] <= kNear && records[j + 1] - number < kMaxBatch &&
               records[j + 1] < count)
          ++j;
        batchFirst = number;
        batchCount = records[j] - number + 1;
        if (!batch) {
          if (reused.size() < kMaxBatch * recSize) reused.resize(kMaxBatch * recSize);
          batch = reused.data();
        }
        if (ReadRuns(*src_, f_, mft_.runs, number * recSize, batch, batchCount * recSize)) return nullptr;
      }
      std::copy_n(batch + (number - batchFirst) * recSize, recSize, rec.begin());
      RecordName const name(number);
      bool inUse = false;
      std::uint64_t baseRef = 0;
      if (RecordHeader(number, rec, count, name.text, inUse, baseRef)) return nullptr;
      if (inUse && (baseRef & kMftRecordNumberMask) != 0) return nullptr;  // an extension record
      auto old = links_->byRecord.find(number);
      bool const wasInUse = old != links_->byRecord.end() && nodes_[old->second].baseSeen;
      if (!inUse) {
        if (wasInUse) return nullptr;
        continue;
      }
      if (!wasInUse) return nullptr;
      auto made = std::make_shared<NtfsNode>();
      NtfsNode& now = *made;
      now.record = number;
      if (ReadBase(number, rec, name.text, now)) return nullptr;
      const NtfsNode& kept = nodes_[old->second];
      if (now.sequence != kept.sequence || now.folder != kept.folder || now.names.size() != kept.names.size()) return nullptr;
      for (std::size_t k = 0; k < now.names.size(); ++k)
        if (now.names[k].parent != kept.names[k].parent || now.names[k].space != kept.names[k].space ||
            now.names[k].text != kept.names[k].text)
          return nullptr;
      // Its number, sequence, kind and names are those kept; its times, attributes and streams new.
      JoinPieces(now);
      changes.emplace_back(old->second, std::move(made));
    }
    fresh->nodes_.Replace(std::move(changes));
    if (metafiles) {
      FileSystemFacts facts;
      if (ReadFileSystemFacts(*src_, facts, false) || facts.bytesPerCluster != f_.bytesPerCluster ||
          facts.bytesPerFileRecord != f_.bytesPerFileRecord || facts.mftStartLcn != f_.mftStartLcn ||
          facts.clusterCount != f_.clusterCount)
        return nullptr;
      fresh->f_ = std::move(facts);
    }
    return fresh;
  }

  DWORD ReadStream(std::uint64_t fileId, std::string_view stream, std::uint64_t offset, void* buffer, std::size_t size,
                   std::size_t& got) const override {
    got = 0;
    const NtfsNode* node = NodeOf(fileId);
    if (!node) return ERROR_FILE_NOT_FOUND;
    if (node->folder && stream.empty()) return ERROR_INVALID_FUNCTION;
    const NtfsStream* data = node->StreamOf(kAttrData, stream);
    if (!data) return stream.empty() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    if (offset >= data->dataSize || size == 0) return ERROR_SUCCESS;
    if (data->flags & (kAttrFlagCompressed | kAttrFlagEncrypted)) {
      SetVolumeDiagnostic("NTFS: compressed and encrypted data are not read");
      return ERROR_NOT_SUPPORTED;
    }
    if (!data->error.empty()) return Corrupt(Fail(data->error));
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, data->dataSize - offset));
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (data->resident) {
      std::vector<std::uint8_t> rec;
      Attribute value;
      bool present = false;
      if (FsError e = ReadMftRecord(*src_, f_, mft_, data->residentRecord, "a file record", rec)) return Corrupt(e);
      if (FsError e = FindAttribute(rec, kAttrData, "a file record", value, present, data->name)) return Corrupt(e);
      if (!present || value.nonResident || offset + n > value.valueLength)
        return Corrupt(Fail("NTFS: a file record changed under its reader"));
      std::memcpy(out, value.value + offset, n);
      got = n;
      return ERROR_SUCCESS;
    }
    // Past the initialized size a file reads as zeros.
    std::uint64_t init = std::min(data->initializedSize, data->dataSize);
    std::size_t fromDisk = offset < init ? static_cast<std::size_t>(std::min<std::uint64_t>(n, init - offset)) : 0;
    if (fromDisk)
      if (FsError e = ReadRuns(*src_, f_, data->runs, offset, out, fromDisk)) return Corrupt(e);
    std::memset(out + fromDisk, 0, n - fromDisk);
    got = n;
    return ERROR_SUCCESS;
  }

  DWORD Stream(std::uint64_t fileId, std::string_view stream, VolumeStream& out) const override {
    out = {};
    const NtfsNode* node = NodeOf(fileId);
    if (!node) return ERROR_FILE_NOT_FOUND;
    const NtfsStream* s = node->folder && stream.empty() ? node->StreamOf(kAttrIndexAllocation, kIndexName)
                                                         : node->StreamOf(kAttrData, stream);
    if (!s) return node->folder && stream.empty() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    if (!s->error.empty()) return Corrupt(Fail(s->error));
    out.size = s->dataSize;
    out.flags = s->flags;
    out.runs = s->runs;
    return ERROR_SUCCESS;
  }

 protected:
  VolumeFileEntry Root() const override {
    auto it = links_->byRecord.find(kMftRootFolder);
    return it == links_->byRecord.end() ? VolumeFileEntry{"", "", FILE_ATTRIBUTE_DIRECTORY, 0, 0, 0, 0, kMftRootFolder, kMftRootFolder}
                                 : EntryOf(nodes_[it->second], "", "");
  }

  DWORD ListFolder(const VolumeFileEntry& folder, std::vector<VolumeFileEntry>& out) const override {
    auto [begin, end] = ChildrenOf(folder.fileId & kMftRecordNumberMask);
    out.reserve(static_cast<std::size_t>(end - begin));
    for (auto it = begin; it != end; ++it) out.push_back(EntryOf(nodes_[it->node], it->name, it->shortName));
    return ERROR_SUCCESS;
  }

  DWORD Find(const VolumeFileEntry& folder, std::string_view name, VolumeFileEntry& out) const override {
    auto [begin, end] = ChildrenOf(folder.fileId & kMftRecordNumberMask);
    std::string key = UpcaseName(name);
    auto it = std::lower_bound(begin, end, key, [](const Child& c, const std::string& k) { return c.key < k; });
    if (it == end || it->key != key) {
      // A short name is not part of the order; look for it among the folder's entries.
      it = std::find_if(begin, end, [&](const Child& c) { return !c.shortName.empty() && NamesEqual(c.shortName, name); });
      if (it == end) return ERROR_FILE_NOT_FOUND;
    }
    out = EntryOf(nodes_[it->node], it->name, it->shortName);
    return ERROR_SUCCESS;
  }

 private:
  struct Child {
    std::uint64_t parent;
    std::string key;  // the upper-cased name: a folder's order and its look-up
    std::string name, shortName;
    std::size_t node;
  };
  using ChildIt = std::vector<Child>::const_iterator;

  NtfsNode& NodeFor(std::uint64_t record) {
    auto [it, added] = links_->byRecord.emplace(record, nodes_.size());
    if (added) {
      nodes_.Add().record = record;
    }
    return nodes_.Building(it->second);
  }

  const NtfsNode* NodeOf(std::uint64_t fileId) const {
    auto it = links_->byRecord.find(fileId & kMftRecordNumberMask);
    if (it == links_->byRecord.end()) return nullptr;
    const NtfsNode& node = nodes_[it->second];
    return node.baseSeen && node.sequence == (fileId >> 48) ? &node : nullptr;
  }

  // What a record's name is in messages about it.
  // Made for every record a view reads, so without the formatting of a printf.
  struct RecordName {
    char text[40];
    explicit RecordName(std::uint64_t number) {
      constexpr std::string_view kPrefix = "file record ";
      std::copy(kPrefix.begin(), kPrefix.end(), text);
      *std::to_chars(text + kPrefix.size(), text + sizeof text - 1, number).ptr = '\0';
    }
  };

  // A record's header, its update sequence undone: `inUse` false for a record no file uses, else
  // `baseRef` its base record's reference (0 for a base record).
  static FsError RecordHeader(std::uint64_t number, std::vector<std::uint8_t>& rec, std::uint64_t count,
                              const char* what, bool& inUse, std::uint64_t& baseRef) {
    inUse = false;
    if (std::memcmp(rec.data() + kRecSignature, "FILE", 4) != 0) return {};  // never used, or left by chkdsk
    if (!(ReadLe16(&rec[kRecFlags]) & kRecInUse)) return {};
    if (FsError e = ApplyFixups(rec, what)) return e;
    if (FsError e = CheckRecordHeader(rec, number, what)) return e;
    baseRef = ReadLe64(&rec[kRecBaseRecord]);
    if ((baseRef & kMftRecordNumberMask) >= count)
      return Fail("NTFS: " + std::string(what) + " names a base record beyond the MFT");
    inUse = true;
    return {};
  }

  // A base record's own facts, with its attributes added to `node`.
  static FsError ReadBase(std::uint64_t number, const std::vector<std::uint8_t>& rec, const char* what, NtfsNode& node) {
    node.baseSeen = true;
    node.sequence = ReadLe16(&rec[kRecSequence]);
    node.folder = ReadLe16(&rec[kRecFlags]) & kRecIsFolder;
    return ReadAttributes(number, rec, what, false, node);
  }

  FsError IndexRecord(std::uint64_t number, std::vector<std::uint8_t>& rec, std::uint64_t count) {
    RecordName const name(number);
    bool inUse = false;
    std::uint64_t baseRef = 0;
    if (FsError e = RecordHeader(number, rec, count, name.text, inUse, baseRef)) return e;
    if (!inUse) return {};
    std::uint64_t const base = baseRef & kMftRecordNumberMask;
    if (!base) return ReadBase(number, rec, name.text, NodeFor(number));
    extensions_.push_back({base, static_cast<std::uint16_t>(baseRef >> 48), {}});
    links_->extensionRecords.insert(number);
    return ReadAttributes(number, rec, name.text, true, extensions_.back().part);
  }

  // The names, times and streams of a record (an extension's, `extension`) added to `node`.
  static FsError ReadAttributes(std::uint64_t number, const std::vector<std::uint8_t>& rec, const char* what,
                                bool extension, NtfsNode& node) {
    bool const base = !extension;
    FsError bad;
    // Called by reference: a function object of this many captures would otherwise be copied to
    // the heap at each of the volume's records.
    auto const visit = [&](Attribute& a) {
      if (a.type == kAttrStandardInformation && base && !a.nonResident && a.valueLength >= kSiMinimumSize) {
        node.creationTime = ReadLe64(a.value + kSiCreationTime);
        node.lastWriteTime = ReadLe64(a.value + kSiWriteTime);
        node.lastAccessTime = ReadLe64(a.value + kSiAccessTime);
        node.attributes = ReadLe32(a.value + kSiFileAttributes);
      } else if (a.type == kAttrFileName && !a.nonResident) {
        if (a.valueLength < kFnName || a.valueLength < kFnName + 2u * a.value[kFnNameLength]) {
          bad = Fail("NTFS: " + std::string(what) + " has a file name longer than its attribute");
          return false;
        }
        auto text = Utf16LEBytesToUtf8(a.value + kFnName, 2u * a.value[kFnNameLength]);
        if (!text || text->empty()) {
          bad = Fail("NTFS: " + std::string(what) + " has a file name that is not UTF-16");
          return false;
        }
        if (node.names.empty()) node.names.reserve(2);  // a long name and its short one, mostly
        node.names.push_back({ReadLe64(a.value + kFnParent), a.value[kFnNamespace], std::move(*text)});
      } else if (a.type == kAttrData || (a.type == kAttrIndexAllocation && a.name == kIndexName)) {
        NtfsStream& s = node.AddStream(a.type, a.name);
        if (!a.nonResident) {
          s.sized = s.resident = true;
          s.residentRecord = number;
          s.dataSize = s.initializedSize = a.valueLength;
        } else {
          if (a.startVcn == 0) {
            s.sized = true;
            s.dataSize = a.dataSize;
            s.initializedSize = a.initializedSize;
            s.flags = a.flags;
          }
          s.pieces.emplace_back(a.startVcn, std::move(a.runs));
        }
      }
      return true;
    };
    FsError e = ForEachAttribute(rec, what, std::ref(visit));
    if (e) return e;
    return bad;
  }

  // Credits each extension record to its base record, when that record is in use with the
  // sequence number the extension names: a reused base number does not take a stale extension.
  void MergeExtensions() {
    for (NtfsExtension& x : extensions_) {
      auto it = links_->byRecord.find(x.base);
      if (it == links_->byRecord.end()) continue;
      NtfsNode& node = nodes_.Building(it->second);
      if (!node.baseSeen || node.sequence != x.baseSequence) continue;
      links_->extended.insert(x.base);
      for (auto& n : x.part.names) node.names.push_back(std::move(n));
      for (NtfsStream& piece : x.part.streams) {
        NtfsStream& s = node.AddStream(piece.type, piece.name);
        if (piece.sized) {
          s.sized = true;
          s.resident = s.resident || piece.resident;
          s.residentRecord = piece.residentRecord;
          s.dataSize = piece.dataSize;
          s.initializedSize = piece.initializedSize;
          s.flags = piece.flags;
        }
        for (auto& p : piece.pieces) s.pieces.push_back(std::move(p));
      }
    }
    extensions_.clear();
  }

  // Joins each of a file's streams from its pieces.
  static void JoinPieces(NtfsNode& node) {
    for (NtfsStream& s : node.streams) {
      if (s.pieces.empty()) continue;
      // A stream in one piece (most are) takes its runs as they are.
      if (s.pieces.size() == 1 && s.pieces.front().first == 0 && !s.resident && s.runs.empty()) {
        s.runs = std::move(s.pieces.front().second);
        s.pieces = {};
        continue;
      }
      std::sort(s.pieces.begin(), s.pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::uint64_t vcn = 0;
      for (auto& [start, runs] : s.pieces) {
        if (start != vcn) {
          s.error = "NTFS: a stream of file record " + std::to_string(node.record) + " has a gap in its run lists";
          break;
        }
        for (const Run& r : runs) vcn = r.vcn + r.length;
        s.runs.insert(s.runs.end(), runs.begin(), runs.end());
      }
      if (s.resident && !s.runs.empty())
        s.error = "NTFS: file record " + std::to_string(node.record) + " has a stream both resident and not";
      s.pieces.clear();
    }
  }

  // Joins each stream's pieces and files every name under its folder.
  FsError Link() {
    MergeExtensions();
    for (std::size_t i = 0; i < nodes_.size(); ++i) JoinPieces(nodes_.Building(i));
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const NtfsNode& node = nodes_[i];
      if (!node.baseSeen) continue;
      // Every name is an entry of its folder (hard links too), except a DOS name: that is the
      // short name of the Win32 name beside it, and stands alone only where there is none.
      for (const auto& n : node.names) {
        auto pairedIn = [&](std::uint8_t space) {
          for (const auto& other : node.names)
            if (other.parent == n.parent && other.space == space) return &other;
          return static_cast<const NtfsNode::Name*>(nullptr);
        };
        if (n.space == kNameDos && pairedIn(kNameWin32)) continue;
        std::uint64_t parentRecord = n.parent & kMftRecordNumberMask;
        if (parentRecord == node.record) continue;  // the root is its own parent
        auto p = links_->byRecord.find(parentRecord);
        if (p == links_->byRecord.end() || !nodes_[p->second].baseSeen || !nodes_[p->second].folder ||
            nodes_[p->second].sequence != (n.parent >> 48))
          continue;  // left behind by a folder since deleted
        if (parentRecord == kMftRootFolder && node.record < kMftFirstUserRecord && n.text[0] == '$') continue;
        const NtfsNode::Name* dos = n.space == kNameWin32 ? pairedIn(kNameDos) : nullptr;
        links_->children.push_back({parentRecord, UpcaseName(n.text), n.text, dos ? dos->text : std::string(), i});
      }
    }
    std::sort(links_->children.begin(), links_->children.end(), [](const Child& a, const Child& b) {
      return a.parent != b.parent ? a.parent < b.parent : a.key < b.key;
    });
    for (std::size_t i = 0; i < links_->children.size();) {
      std::size_t j = i;
      while (j < links_->children.size() && links_->children[j].parent == links_->children[i].parent) ++j;
      links_->folders[links_->children[i].parent] = {i, j};
      i = j;
    }
    return {};
  }

  std::pair<ChildIt, ChildIt> ChildrenOf(std::uint64_t record) const {
    auto it = links_->folders.find(record);
    if (it == links_->folders.end()) return {links_->children.end(), links_->children.end()};
    return {links_->children.begin() + static_cast<std::ptrdiff_t>(it->second.first),
            links_->children.begin() + static_cast<std::ptrdiff_t>(it->second.second)};
  }

  VolumeFileEntry EntryOf(const NtfsNode& node, const std::string& name, const std::string& shortName) const {
    VolumeFileEntry e;
    e.name = name;
    e.shortName = shortName;
    e.attributes = WithNormal((node.attributes & kNtfsShownAttributes) | (node.folder ? FILE_ATTRIBUTE_DIRECTORY : 0));
    const NtfsStream* data = node.StreamOf(kAttrData, "");
    e.size = node.folder || !data ? 0 : data->dataSize;
    e.creationTime = node.creationTime;
    e.lastAccessTime = node.lastAccessTime;
    e.lastWriteTime = node.lastWriteTime;
    e.fileId = (std::uint64_t(node.sequence) << 48) | node.record;
    e.folderKey = node.record;
    return e;
  }

  std::shared_ptr<ByteSource> src_;
  FileSystemFacts f_;
  MftMap mft_;
  NtfsNodes nodes_;
  std::vector<NtfsExtension> extensions_;
  // What the records' numbers and names give: a refresh leaves it as it is (one that would
  // change it reads the volume afresh), so a view and the views refreshed from it share it.
  // Changed only while the view is built.
  struct Links {
    std::unordered_map<std::uint64_t, std::size_t> byRecord;
    std::unordered_set<std::uint64_t> extensionRecords;  // records in use as another's extension
    std::unordered_set<std::uint64_t> extended;          // base records that have extensions
    std::vector<Child> children;
    std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> folders;
  };
  std::shared_ptr<Links> links_ = std::make_shared<Links>();
};

}  // namespace

std::unique_ptr<VolumeFiles> VolumeFiles::Open(std::shared_ptr<ByteSource> source, std::string& error) {
  error.clear();
  if (!source) {
    error = "no volume";
    return nullptr;
  }
  FileSystemFacts facts;
  if (FsError e = ReadFileSystemFacts(*source, facts, false)) {
    error = e.message;
    return nullptr;
  }
  if (facts.kind == FsKind::Ntfs) {
    auto files = std::make_unique<NtfsFiles>(std::move(source), std::move(facts));
    if (FsError e = files->Index()) {
      error = e.message;
      return nullptr;
    }
    return files;
  }
  std::uint8_t bs[512];
  if (!source->Read(0, bs, sizeof bs)) {
    error = "the boot sector cannot be read";
    return nullptr;
  }
  return std::make_unique<FatFiles>(std::move(source), std::move(facts), bs);
}

}  // namespace win::storage
