// Shared logic: cluster moves on FAT12, FAT16 and FAT32 volumes, and their recovery (over the
// VolumeImage a move is given; no host call of its own).
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/FileSystemRecords.h"
#include "Platform/storage/StorageInternal.h"
#include "Platform/storage/VolumeMoves.h"

namespace win::storage {
namespace {

constexpr std::size_t kBpbFsInfoSector = 48;  // FAT32
constexpr std::size_t kFat16BootState = 37;   // bit 0: the volume was not cleanly unmounted
constexpr std::size_t kFat32BootState = 65;
constexpr std::uint8_t kBootStateDirty = 0x01;
constexpr std::size_t kFsInfoLeadSignature = 0;
constexpr std::size_t kFsInfoStructSignature = 484;
constexpr std::size_t kFsInfoFreeCount = 488;
constexpr std::uint32_t kFsInfoLead = 0x41615252;
constexpr std::uint32_t kFsInfoStruct = 0x61417272;
constexpr std::uint32_t kFsInfoUnknown = 0xFFFFFFFF;
constexpr std::uint64_t kCopyChunkBytes = 1u << 20;
constexpr std::uint64_t kFatGroupGap = 4096;  // entries further apart than this are written apart
constexpr std::uint64_t kFatHeldBlock = 4096;  // the unit a held write of the table is widened to
constexpr std::uint64_t kRootId = 0;          // the root folder's id in the volume's files

// Where the volume keeps what a move changes.
struct Layout {
  FileSystemFacts facts;
  unsigned fats = 0;
  std::uint64_t fatBytes = 0;
  std::uint64_t fsInfo = 0;  // 0: none to keep in step
  std::uint64_t bootState = 0;
  std::uint32_t rootCluster = 0;  // FAT32
  unsigned bits = 0;  // of an entry of the table, asked for with every entry a move reads or writes

  std::uint64_t Entries() const { return facts.clusterCount + 2; }
  bool IsCluster(std::uint64_t c) const { return c >= 2 && c < Entries(); }
  std::uint64_t ClusterOffset(std::uint32_t c) const {
    return facts.dataOffset + std::uint64_t(c - 2) * facts.bytesPerCluster;
  }
  unsigned Bits() const { return bits; }
};

DWORD Damaged(const char* message) {
  SetVolumeDiagnostic(message);
  return ERROR_DISK_CORRUPT;
}

DWORD ReadLayout(const VolumeImage& image, Layout& l) {
  if (FsError e = ReadFileSystemFacts(image, l.facts, false)) {
    SetVolumeDiagnostic(e.message);
    return ERROR_UNRECOGNIZED_VOLUME;
  }
  if (l.facts.kind == FsKind::Ntfs) return ERROR_INVALID_FUNCTION;
  l.bits = FatEntryBits(l.facts.kind);
  std::uint8_t bs[512];
  if (DWORD rc = image.ReadAt(0, bs, sizeof bs)) return rc;
  bool const fat32 = l.facts.kind == FsKind::Fat32;
  std::uint64_t const sector = l.facts.bytesPerSector;
  std::uint64_t const fatSectors = ReadLe16(bs + kBpbFatSize16) ? ReadLe16(bs + kBpbFatSize16) : ReadLe32(bs + kBpbFatSize32);
  l.fats = bs[kBpbNumberOfFats];
  l.fatBytes = fatSectors * sector;
  if (l.fats == 0 || l.fatBytes * 8 / l.Bits() < l.Entries() ||
      l.facts.fatOffset + l.fats * l.fatBytes > std::min<std::uint64_t>(l.facts.dataOffset, image.Size()))
    return Damaged("FAT: the allocation tables do not fit their place");
  l.bootState = fat32 ? kFat32BootState : kFat16BootState;
  if (fat32) {
    l.rootCluster = ReadLe32(bs + kBpb32RootCluster) & 0x0FFFFFFF;
    std::uint64_t const infoSector = ReadLe16(bs + kBpbFsInfoSector);
    if (infoSector != 0 && infoSector != 0xFFFF && (infoSector + 1) * sector <= l.facts.fatOffset) {
      std::uint8_t info[512];
      if (DWORD rc = image.ReadAt(infoSector * sector, info, sizeof info)) return rc;
      if (ReadLe32(info + kFsInfoLeadSignature) == kFsInfoLead && ReadLe32(info + kFsInfoStructSignature) == kFsInfoStruct)
        l.fsInfo = infoSector * sector;
    }
  }
  return ERROR_SUCCESS;
}

// The first FAT, whole: the image as it is now.
DWORD ReadTable(const VolumeImage& image, const Layout& l, std::vector<std::uint32_t>& fat) {
  if (FsError e = ReadFatEntries(image, l.facts, 0, l.Entries(), fat)) {
    SetVolumeDiagnostic(e.message);
    return ERROR_DISK_CORRUPT;
  }
  return ERROR_SUCCESS;
}

bool SameEntry(const Layout& l, std::uint32_t a, std::uint32_t b) {
  return l.facts.kind == FsKind::Fat32 ? (a & 0x0FFFFFFF) == (b & 0x0FFFFFFF) : a == b;
}

// The byte of a FAT where entry `c` starts, and how many bytes it touches.
std::uint64_t EntryByte(const Layout& l, std::uint64_t c) { return l.Bits() == 12 ? c + c / 2 : c * l.Bits() / 8; }
std::uint64_t EntrySpan(const Layout& l) { return l.Bits() == 12 ? 2 : l.Bits() / 8; }

void PatchEntry(const Layout& l, std::uint8_t* at, std::uint64_t c, std::uint32_t value) {
  switch (l.Bits()) {
    case 12: {
      std::uint16_t v = ReadLe16(at);
      v = (c & 1) ? static_cast<std::uint16_t>((v & 0x000F) | ((value & 0xFFF) << 4))
                  : static_cast<std::uint16_t>((v & 0xF000) | (value & 0xFFF));
      WriteLe16(at, v);
      break;
    }
    case 16: WriteLe16(at, static_cast<std::uint16_t>(value)); break;
    default: WriteLe32(at, (ReadLe32(at) & 0xF0000000) | (value & 0x0FFFFFFF)); break;
  }
}

std::uint32_t EntryValue(const Layout& l, const std::uint8_t* at, std::uint64_t c) {
  switch (l.Bits()) {
    case 12: return (c & 1) ? ReadLe16(at) >> 4 : ReadLe16(at) & 0xFFFu;
    case 16: return ReadLe16(at);
    default: return ReadLe32(at) & 0x0FFFFFFF;
  }
}

// Whether entries [first, first + n) of the first FAT are all free, read in one go into `bytes`.
DWORD EntriesFree(const VolumeImage& image, const Layout& l, std::uint64_t first, std::uint64_t n,
                  std::vector<std::uint8_t>& bytes, bool& free) {
  free = true;
  if (n == 0) return ERROR_SUCCESS;
  std::uint64_t const lo = EntryByte(l, first), hi = EntryByte(l, first + n - 1) + EntrySpan(l);
  bytes.resize(hi - lo);
  if (DWORD rc = image.ReadAt(l.facts.fatOffset + lo, bytes.data(), bytes.size())) return rc;
  for (std::uint64_t c = first; free && c < first + n; ++c) free = EntryValue(l, &bytes[EntryByte(l, c) - lo], c) == 0;
  return ERROR_SUCCESS;
}

using Changes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // cluster, new entry

// Writes entries into every FAT, nearby entries in one write, each copy patched from its own bytes.
// `changes` comes back sorted.
DWORD WriteEntries(VolumeImage& image, const Layout& l, Changes& changes) {
  std::sort(changes.begin(), changes.end());
  bool const held = image.Holding();
  for (unsigned copy = 0; copy < l.fats; ++copy) {
    std::uint64_t const base = l.facts.fatOffset + copy * l.fatBytes;
    for (std::size_t i = 0; i < changes.size();) {
      std::uint64_t lo = EntryByte(l, changes[i].first);
      std::size_t j = i + 1;
      if (held) {
        // Held, the table is read from the disk once per block and patched where it is held: the
        // next moves' entries mostly lie in a block an earlier move already holds. Each block is
        // held on its own (an entry of FAT12 across a block's end joins the two), so a group's
        // table is never copied into a larger whole; its other bytes keep their values, and a
        // group writes only the bytes it changes.
        lo -= lo % kFatHeldBlock;
        std::uint64_t const blockEnd = std::min(l.fatBytes, lo + kFatHeldBlock);
        while (j < changes.size() && EntryByte(l, changes[j].first) < blockEnd) ++j;
      } else {
        while (j < changes.size() && EntryByte(l, changes[j].first) <= EntryByte(l, changes[j - 1].first) + kFatGroupGap)
          ++j;
      }
      std::uint64_t const hi = std::max(held ? std::min(l.fatBytes, lo + kFatHeldBlock) : 0,
                                        EntryByte(l, changes[j - 1].first) + EntrySpan(l));
      auto patch = [&](std::uint8_t* bytes) {
        for (std::size_t k = i; k < j; ++k)
          PatchEntry(l, bytes + (EntryByte(l, changes[k].first) - lo), changes[k].first, changes[k].second);
      };
      if (held) {
        DWORD rc = ERROR_SUCCESS;
        std::uint8_t* bytes = image.HeldRange(base + lo, hi - lo, rc);
        if (!bytes) return rc;
        patch(bytes);
      } else {
        std::vector<std::uint8_t> bytes(hi - lo);
        if (DWORD rc = image.ReadAt(base + lo, bytes.data(), bytes.size())) return rc;
        patch(bytes.data());
        if (DWORD rc = image.WriteAt(base + lo, bytes.data(), bytes.size())) return rc;
      }
      i = j;
    }
  }
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- folder entries

bool IsLiveEntry(const std::uint8_t* e) {
  return e[kDirName] != kDirEnd && e[kDirName] != kDirDeleted &&
         (e[kDirAttributes] & kFatAttrLongNameMask) != kFatAttrLongName && !(e[kDirAttributes] & kFatAttrVolumeLabel);
}

std::uint32_t EntryCluster(const Layout& l, const std::uint8_t* e) {
  std::uint32_t high = l.facts.kind == FsKind::Fat32 ? ReadLe16(e + kDirClusterHigh) : 0;
  return (high << 16) | ReadLe16(e + kDirClusterLow);
}

// A file's folder entry, at the volume offset the volume's files gave as its id; it must still
// be a live entry of the same kind (a deleted file is not moved).
// `read` gets the entry's 32 bytes (by default straight from the image).
template <class Read>
DWORD ReadEntry(const VolumeImage& image, const Layout& l, std::uint64_t at, bool folder, std::uint8_t* e, Read&& read) {
  if (at % kDirEntrySize != 0 || at < l.facts.fatOffset + l.fats * l.fatBytes || at > image.Size() - kDirEntrySize)
    return ERROR_FILE_NOT_FOUND;
  if (DWORD rc = read(at, e)) return rc;
  if (!IsLiveEntry(e) || ((e[kDirAttributes] & kFatAttrDirectory) != 0) != folder) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

// `known`: the entry's bytes as they are, when the caller has them; `written` gets them as written.
DWORD WriteEntryCluster(VolumeImage& image, const Layout& l, std::uint64_t at, std::uint32_t cluster,
                        const std::uint8_t* known = nullptr, std::uint8_t* written = nullptr) {
  std::uint8_t e[kDirEntrySize];
  if (known) std::memcpy(e, known, sizeof e);
  else if (DWORD rc = image.ReadAt(at, e, sizeof e)) return rc;
  if (l.facts.kind == FsKind::Fat32) WriteLe16(e + kDirClusterHigh, static_cast<std::uint16_t>(cluster >> 16));
  WriteLe16(e + kDirClusterLow, static_cast<std::uint16_t>(cluster));
  if (written) std::memcpy(written, e, sizeof e);
  return image.WriteAt(at, e, sizeof e);
}

// A chain from its first cluster, every step checked: inside the volume, no free cluster, no loop
// (found within a few laps of it, whatever the volume's size).
DWORD ChainOf(const Layout& l, const std::vector<std::uint32_t>& fat, std::uint32_t first, std::vector<std::uint32_t>& chain) {
  chain.clear();
  if (first == 0) return ERROR_SUCCESS;
  ChainLoopFinder loop(first);
  for (std::uint32_t c = first;;) {
    if (!l.IsCluster(c)) return Damaged("FAT: a cluster chain leaves the volume");
    if (!chain.empty() && loop.Loops(c)) return Damaged("FAT: a cluster chain has a loop");
    chain.push_back(c);
    std::uint32_t const next = fat[c];
    if (IsFatEnd(l.facts.kind, next)) return ERROR_SUCCESS;
    if (next < 2) return Damaged("FAT: a cluster chain runs into a free cluster");
    c = next;
  }
}

// ---------------------------------------------------------------- the intent record

// Everything a move needs, in the record's own words.
struct Move {
  std::uint64_t fileId = 0;
  bool linkIsEntry = false;       // the window starts the file: its folder entry points at it
  std::uint64_t linkAt = 0;       // the entry's volume offset, or the cluster whose entry points at it
  std::uint32_t next = 0;         // the entry of the window's last cluster (end marker or the next cluster)
  std::uint32_t target = 0;       // first new cluster; the new ones are contiguous
  std::vector<std::uint32_t> old;  // the window's clusters in file order
  std::string stamp;               // the image as the plan found it (StampOf); empty in a record without one

  std::uint32_t Count() const { return static_cast<std::uint32_t>(old.size()); }
};

std::string Encode(const Move& m) {
  std::string out;
  // Room for the fields and every run at once: grown a field at a time, the record took several
  // allocations of every move's plan.
  std::size_t runs = 0;
  for (std::size_t i = 0; i < m.old.size(); ++i) runs += i == 0 || m.old[i] != m.old[i - 1] + 1;
  out.reserve(136 + 22 * runs + m.stamp.size());
  auto put = [&out](std::string_view word, std::uint64_t value, char after) {
    char digits[24];
    out += word;
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    out += after;
  };
  put("file ", m.fileId, '\n');
  put(m.linkIsEntry ? "link entry " : "link cluster ", m.linkAt, '\n');
  put("next ", m.next, '\n');
  put("target ", m.target, '\n');
  put("old ", m.old.size(), '\n');
  // As runs: a window is mostly a few of them.
  for (std::size_t i = 0; i < m.old.size();) {
    std::size_t j = i + 1;
    while (j < m.old.size() && m.old[j] == m.old[j - 1] + 1) ++j;
    put("", m.old[i], ' ');
    put("", j - i, '\n');
    i = j;
  }
  if (!m.stamp.empty()) out.append("stamp ").append(m.stamp) += '\n';
  return out;
}

// The words of a record, one at a time (a move's few fields are read at every step of it).
class Words {
 public:
  explicit Words(std::string_view text) : text_(text) {}
  bool Next(std::string_view& word) {
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (pos_ < text_.size() && space(text_[pos_])) ++pos_;
    std::size_t const start = pos_;
    while (pos_ < text_.size() && !space(text_[pos_])) ++pos_;
    word = text_.substr(start, pos_ - start);
    return !word.empty();
  }
  bool Is(std::string_view want) {
    std::string_view word;
    return Next(word) && word == want;
  }
  template <typename T>
  bool Number(T& value) {
    std::string_view word;
    if (!Next(word)) return false;
    auto const [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    return ec == std::errc() && end == word.data() + word.size();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The record's fields, each checked against the volume before anything is touched.
DWORD Decode(const std::string& text, const Layout& l, Move& m) {
  Words in(text);
  std::string_view linkKind, word;
  std::uint64_t count = 0;
  bool ok = in.Is("file") && in.Number(m.fileId) && in.Is("link") && in.Next(linkKind) && in.Number(m.linkAt) &&
            (linkKind == "entry" || linkKind == "cluster") && in.Is("next") && in.Number(m.next) &&
            in.Is("target") && in.Number(m.target) && in.Is("old") && in.Number(count);
  ok = ok && count > 0 && count <= l.facts.clusterCount && l.IsCluster(m.target) &&
       std::uint64_t(m.target) + count <= l.Entries();
  m.linkIsEntry = linkKind == "entry";
  ok = ok && (m.linkIsEntry ? m.linkAt % kDirEntrySize == 0 && m.linkAt <= l.facts.dataOffset + l.facts.clusterCount * l.facts.bytesPerCluster
                            : l.IsCluster(m.linkAt));
  m.old.clear();
  while (ok && m.old.size() < count) {
    std::uint64_t start = 0, length = 0;
    ok = in.Number(start) && in.Number(length) && length > 0 && length <= count - m.old.size() && l.IsCluster(start) &&
         start + length <= l.Entries();
    for (std::uint64_t i = 0; ok && i < length; ++i) m.old.push_back(static_cast<std::uint32_t>(start + i));
  }
  m.stamp.clear();
  if (ok && in.Next(word)) {
    ok = word == "stamp" && in.Next(word);
    m.stamp = word;
  }
  return ok ? ERROR_SUCCESS : Damaged("a cluster move's intent record is damaged");
}

// ---------------------------------------------------------------- steps

// What a mover keeps for its copies from one move to the next, so a move allocates none.
struct CopyBuffers {
  std::vector<std::uint8_t> from, to;
};

// Reads the window's old clusters [i, j) (its chunk's) into `out`, one after the other, each run of
// side-by-side clusters in one read. (Reading through the clusters between two runs as well
// saves a call but copies their bytes, which costs as much here.)
DWORD ReadOld(const VolumeImage& image, const Layout& l, const Move& m, std::size_t i, std::size_t j, std::uint8_t* out) {
  std::uint64_t const bpc = l.facts.bytesPerCluster;
  while (i < j) {
    std::size_t k = i + 1;
    while (k < j && m.old[k] == m.old[k - 1] + 1) ++k;
    if (DWORD rc = image.ReadAt(l.ClusterOffset(m.old[i]), out, static_cast<std::size_t>((k - i) * bpc))) return rc;
    out += (k - i) * bpc;
    i = k;
  }
  return ERROR_SUCCESS;
}

// Copies (or, with `compare`, checks) the window's data cluster by cluster, in chunks.
DWORD CopyClusters(VolumeImage& image, const Layout& l, const Move& m, bool compare, bool& equal, CopyBuffers& buf) {
  equal = true;
  std::uint64_t const bpc = l.facts.bytesPerCluster;
  std::size_t const perChunk = static_cast<std::size_t>(std::max<std::uint64_t>(1, kCopyChunkBytes / bpc));
  for (std::size_t i = 0; i < m.old.size();) {
    std::uint64_t const dest = l.ClusterOffset(static_cast<std::uint32_t>(m.target + i));
    if (compare) {
      // A chunk of old clusters that lie side by side goes in one read.
      std::size_t j = i + 1;
      while (j < m.old.size() && j - i < perChunk && m.old[j] == m.old[j - 1] + 1) ++j;
      std::size_t const bytes = static_cast<std::size_t>((j - i) * bpc);
      std::uint64_t const source = l.ClusterOffset(m.old[i]);
      buf.from.resize(bytes);
      buf.to.resize(bytes);
      if (DWORD rc = image.ReadAt(source, buf.from.data(), bytes)) return rc;
      if (DWORD rc = image.ReadAt(dest, buf.to.data(), bytes)) return rc;
      if (std::memcmp(buf.from.data(), buf.to.data(), bytes) != 0) {
        equal = false;
        return ERROR_SUCCESS;
      }
      i = j;
      continue;
    }
    // The new clusters lie side by side: a chunk of them is written in one go, wherever its old
    // ones lie.
    std::size_t const j = std::min(m.old.size(), i + perChunk);
    std::size_t const bytes = static_cast<std::size_t>((j - i) * bpc);
    if (image.Holding()) {
      // Read straight into memory the image then holds (an earlier group's, given back, or pages
      // already in memory).
      VolumeImage::Bytes held = image.Buffer(bytes);
      if (DWORD rc = ReadOld(image, l, m, i, j, held.data())) return rc;
      if (DWORD rc = image.WriteAt(dest, std::move(held))) return rc;
    } else {
      buf.from.resize(bytes);
      if (DWORD rc = ReadOld(image, l, m, i, j, buf.from.data())) return rc;
      if (DWORD rc = image.WriteAt(dest, buf.from.data(), bytes)) return rc;
    }
    i = j;
  }
  return ERROR_SUCCESS;
}

// `clusters` in order, each pointing at the next and the last at `next`.
void AddChain(Changes& changes, const std::vector<std::uint32_t>& clusters, std::uint32_t next) {
  for (std::size_t i = 0; i < clusters.size(); ++i)
    changes.emplace_back(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : next);
}

void AddFree(Changes& changes, const std::vector<std::uint32_t>& clusters) {
  for (std::uint32_t c : clusters) changes.emplace_back(c, 0);
}

std::vector<std::uint32_t> NewClusters(const Move& m) {
  std::vector<std::uint32_t> t(m.old.size());
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint32_t>(m.target + i);
  return t;
}

DWORD ReadFsInfoFree(const VolumeImage& image, const Layout& l, std::uint32_t& free) {
  std::uint8_t b[4];
  if (DWORD rc = image.ReadAt(l.fsInfo + kFsInfoFreeCount, b, sizeof b)) return rc;
  free = ReadLe32(b);
  return ERROR_SUCCESS;
}

DWORD WriteFsInfoFree(VolumeImage& image, const Layout& l, std::uint32_t free) {
  std::uint8_t b[4];
  WriteLe32(b, free);
  return image.WriteAt(l.fsInfo + kFsInfoFreeCount, b, sizeof b);
}

// Moves FSInfo's free count by `delta` clusters, then by `then` (each step kept inside the
// volume), when it keeps one.
DWORD AdjustFsInfo(VolumeImage& image, const Layout& l, std::int64_t delta, std::int64_t then = 0) {
  if (!l.fsInfo) return ERROR_SUCCESS;
  std::uint32_t free = 0;
  if (DWORD rc = ReadFsInfoFree(image, l, free)) return rc;
  if (free == kFsInfoUnknown) return ERROR_SUCCESS;
  auto step = [&](std::int64_t from, std::int64_t by) {
    return std::clamp<std::int64_t>(from + by, 0, std::int64_t(l.facts.clusterCount));
  };
  std::int64_t const now = step(step(std::int64_t(free), delta), then);
  return WriteFsInfoFree(image, l, static_cast<std::uint32_t>(now));
}

// The image as a move's plan finds it, but for what the moves themselves write: its size, every
// entry of the first FAT except those of the windows' old and new clusters and of the clusters
// that link to the windows, and the files' folder entries except their first cluster. Another
// writer that allocates or frees anything else, or changes a file's entry, changes the stamp.
DWORD StampOf(const VolumeImage& image, const Layout& l, const std::vector<std::uint32_t>& fat,
              const std::vector<Move>& moves, std::string& stamp) {
  std::vector<std::uint8_t> mine(l.Entries(), 0);
  for (const Move& m : moves) {
    for (std::uint32_t c : m.old) mine[c] = 1;
    std::fill_n(mine.begin() + m.target, m.old.size(), std::uint8_t{1});  // Decode keeps them inside
    if (!m.linkIsEntry) mine[m.linkAt] = 1;
  }
  MoveStamp hash;
  hash.Add64(image.Size());
  for (const Move& m : moves) hash.Add64(m.fileId);
  // The same bytes as one Add64 per entry, handed over in blocks: a call per entry cost more than the hash.
  constexpr std::size_t kBlockEntries = 4096;
  std::uint8_t block[8 * kBlockEntries];
  std::size_t filled = 0;
  for (std::uint64_t c = 2; c < l.Entries(); ++c) {
    std::uint64_t const v = mine[c] ? ~std::uint64_t(0) : fat[c];
    std::uint8_t* const out = block + filled;
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    filled += 8;
    if (filled == sizeof block || c + 1 == l.Entries()) {
      hash.Add(block, filled);
      filled = 0;
    }
  }
  for (const Move& m : moves) {
    if (m.fileId == kRootId) continue;
    std::uint8_t e[kDirEntrySize];
    if (m.fileId > image.Size() - kDirEntrySize) return Damaged("a cluster move's intent record is damaged");
    if (DWORD rc = image.ReadAt(m.fileId, e, sizeof e)) return rc;
    WriteLe16(e + kDirClusterHigh, 0);
    WriteLe16(e + kDirClusterLow, 0);
    hash.Add(e, sizeof e);
  }
  stamp = hash.Hex();
  return ERROR_SUCCESS;
}

// A group's stamp: what StampOf hashes, with the first FAT taken by blocks of kStampBlock
// entries, each block hashed on its own and the blocks' digests then, so a digest can be kept
// while its block's entries stay as they are. `kept` (may be null) has a digest for each block
// of `fat` that none of the moves' entries lies in, where `known` says so; the blocks this call
// hashes without a move's entry are kept in it. `read` gets a folder entry's 32 bytes.
constexpr std::uint64_t kStampBlock = 1024;
constexpr std::string_view kBlockStampForm = "blocks-";  // an earlier form is the digest alone

struct StampBlocks {
  std::vector<std::string> digests;
  std::vector<bool> known;
  // The moves' entries of the stamp being made, by block (a counting sort: `start[b]` to
  // `start[b + 1]` of `byBlock` are block b's), and where each block's next one goes.
  std::vector<std::uint32_t> mine, byBlock, start, cursor;

  void Forget(std::uint64_t entries) {
    std::uint64_t const blocks = entries > 2 ? (entries - 2 + kStampBlock - 1) / kStampBlock : 0;
    digests.assign(blocks, std::string());
    known.assign(blocks, false);
  }
  void Changed(std::uint32_t c) {
    if (c >= 2 && (c - 2) / kStampBlock < known.size()) known[(c - 2) / kStampBlock] = false;
  }
};

template <class Read>
DWORD BlockStampOf(const VolumeImage& image, const Layout& l, const std::vector<std::uint32_t>& fat,
                   const std::vector<Move>& moves, StampBlocks* kept, Read&& read, std::string& stamp) {
  std::uint64_t const entries = l.Entries();
  std::uint64_t const blocks = (entries - 2 + kStampBlock - 1) / kStampBlock;
  StampBlocks local;
  StampBlocks& marks = kept ? *kept : local;
  std::vector<std::uint32_t>& mine = marks.mine;
  mine.clear();
  for (const Move& m : moves) {
    mine.insert(mine.end(), m.old.begin(), m.old.end());
    for (std::uint32_t i = 0; i < m.Count(); ++i) mine.push_back(m.target + i);  // Decode keeps them inside
    if (!m.linkIsEntry) mine.push_back(static_cast<std::uint32_t>(m.linkAt));
  }
  // A block's entries are then masked where its moves' are, without a mark per entry of the table.
  std::vector<std::uint32_t>& start = marks.start;
  start.assign(blocks + 1, 0);
  for (std::uint32_t c : mine) ++start[(c - 2) / kStampBlock + 1];
  for (std::uint64_t b = 0; b < blocks; ++b) start[b + 1] += start[b];
  marks.cursor.assign(start.begin(), start.end() - 1);
  marks.byBlock.resize(mine.size());
  for (std::uint32_t c : mine) marks.byBlock[marks.cursor[(c - 2) / kStampBlock]++] = c;
  MoveStamp hash;
  hash.Add64(image.Size());
  for (const Move& m : moves) hash.Add64(m.fileId);
  hash.Add64(blocks);
  std::uint8_t bytes[4 * kStampBlock];
  for (std::uint64_t b = 0; b < blocks; ++b) {
    std::uint64_t const first = 2 + b * kStampBlock, end = std::min(entries, first + kStampBlock);
    bool const touched = start[b + 1] > start[b];
    if (!touched && kept && kept->known[b]) {
      hash.Add(kept->digests[b].data(), kept->digests[b].size());
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bytes, fat.data() + first, 4 * (end - first));
    } else {
      for (std::uint64_t c = first; c < end; ++c) WriteLe32(bytes + 4 * (c - first), fat[c]);
    }
    // A move's entry becomes a value no entry has (they are at most 28 bits).
    for (std::uint32_t i = start[b]; i < start[b + 1]; ++i)
      WriteLe32(bytes + 4 * (marks.byBlock[i] - first), ~std::uint32_t(0));
    MoveStamp block;
    block.Add(bytes, 4 * (end - first));
    std::string digest = block.Hex();
    hash.Add(digest.data(), digest.size());
    if (!touched && kept) {
      kept->digests[b] = std::move(digest);
      kept->known[b] = true;
    }
  }
  for (const Move& m : moves) {
    if (m.fileId == kRootId) continue;
    std::uint8_t e[kDirEntrySize];
    if (m.fileId > image.Size() - kDirEntrySize) return Damaged("a cluster move's intent record is damaged");
    if (DWORD rc = read(m.fileId, e)) return rc;
    WriteLe16(e + kDirClusterHigh, 0);
    WriteLe16(e + kDirClusterLow, 0);
    hash.Add(e, sizeof e);
  }
  stamp.assign(kBlockStampForm);
  stamp += hash.Hex();
  return ERROR_SUCCESS;
}

// Every chain of the volume from the folder entries that start it: none runs into a cluster that
// another chain (or an earlier part of its own) holds, none leaves the volume or ends in a free
// cluster. Bounded: each cluster is taken once, each folder walked once.
DWORD CheckChains(const VolumeImage& image, const Layout& l, const std::vector<std::uint32_t>& fat) {
  std::vector<bool> owned(l.Entries(), false);
  auto take = [&](std::uint32_t first, std::vector<std::uint32_t>* chain) -> DWORD {
    for (std::uint32_t c = first;;) {
      if (!l.IsCluster(c)) return Damaged("FAT: a cluster chain leaves the volume");
      if (owned[c]) return Damaged("FAT: two cluster chains share clusters, or a chain loops (cross-linked files)");
      owned[c] = true;
      if (chain) chain->push_back(c);
      std::uint32_t const next = fat[c];
      if (IsFatEnd(l.facts.kind, next)) return ERROR_SUCCESS;
      if (next < 2) return Damaged("FAT: a cluster chain runs into a free cluster");
      c = next;
    }
  };
  std::uint64_t const bpc = l.facts.bytesPerCluster;
  // A folder's clusters, side by side ones in one read: a folder mostly grows into the clusters
  // after its last, and a volume's folders are read whole here before the first move.
  auto readFolder = [&](const std::vector<std::uint32_t>& chain, std::vector<std::uint8_t>& bytes) -> DWORD {
    bytes.resize(chain.size() * bpc);
    for (std::size_t i = 0; i < chain.size();) {
      std::size_t j = i + 1;
      while (j < chain.size() && chain[j] == chain[j - 1] + 1) ++j;
      if (DWORD rc = image.ReadAt(l.ClusterOffset(chain[i]), bytes.data() + i * bpc, (j - i) * bpc)) return rc;
      i = j;
    }
    return ERROR_SUCCESS;
  };
  std::vector<std::vector<std::uint8_t>> folders;  // the bytes of folders still to walk
  if (l.facts.kind == FsKind::Fat32) {
    std::vector<std::uint32_t> chain;
    if (DWORD rc = take(l.rootCluster, &chain)) return rc;
    std::vector<std::uint8_t> bytes;
    if (DWORD rc = readFolder(chain, bytes)) return rc;
    folders.push_back(std::move(bytes));
  } else {
    std::uint64_t const root = l.facts.fatOffset + l.fats * l.fatBytes;
    std::vector<std::uint8_t> bytes(l.facts.dataOffset - root);
    if (DWORD rc = image.ReadAt(root, bytes.data(), bytes.size())) return rc;
    folders.push_back(std::move(bytes));
  }
  while (!folders.empty()) {
    std::vector<std::uint8_t> const folder = std::move(folders.back());
    folders.pop_back();
    for (std::size_t at = 0; at + kDirEntrySize <= folder.size(); at += kDirEntrySize) {
      const std::uint8_t* e = folder.data() + at;
      if (e[kDirName] == kDirEnd) break;
      if (!IsLiveEntry(e) || e[kDirName] == '.') continue;
      std::uint32_t const first = EntryCluster(l, e);
      if (first == 0) continue;
      bool const isFolder = (e[kDirAttributes] & kFatAttrDirectory) != 0;
      std::vector<std::uint32_t> chain;
      if (DWORD rc = take(first, isFolder ? &chain : nullptr)) return rc;
      if (!isFolder) continue;
      std::vector<std::uint8_t> bytes;
      if (DWORD rc = readFolder(chain, bytes)) return rc;
      folders.push_back(std::move(bytes));
    }
  }
  return ERROR_SUCCESS;
}

class FatMover final : public VolumeMover {
 public:
  std::string_view Name() const override { return "fat"; }

  DWORD SetDirty(VolumeImage& image, bool dirty, bool* wasDirty) override {
    bool const cached = Fresh(image);  // the mark lies outside the table kept
    Layout l;
    if (DWORD rc = ReadLayout(image, l)) return rc;
    std::uint8_t state = 0;
    if (DWORD rc = image.ReadAt(l.bootState, &state, 1)) return rc;
    if (wasDirty) *wasDirty = (state & kBootStateDirty) != 0;
    std::uint8_t const want = dirty ? (state | kBootStateDirty) : (state & ~kBootStateDirty);
    if (want != state) {
      if (DWORD rc = image.WriteAt(l.bootState, &want, 1)) return rc;
    }
    if (cached) table_.changes = image.Changes();
    return image.Sync();
  }

  DWORD Plan(VolumeImage& image, const MoveRequest& request, std::string& record, bool stamped) override {
    if (DWORD rc = Load(image)) return rc;
    const Layout& l = table_.l;
    const std::vector<std::uint32_t>& fat = table_.fat;
    // Nothing held: a new group begins (the last one written or dropped), so none carried is its.
    if (image.PendingBytes() == 0) carriedCount_ = 0;
    if (!request.stream.empty()) return ERROR_INVALID_PARAMETER;  // FAT keeps no named streams
    std::uint32_t first = 0;
    std::uint8_t e[kDirEntrySize] = {};
    if (request.fileId == kRootId) {
      // FAT12 and FAT16 keep their root folder outside the clusters.
      if (!request.folder || l.facts.kind != FsKind::Fat32) return ERROR_INVALID_PARAMETER;
      first = l.rootCluster;
    } else {
      if (DWORD rc = ReadEntry(image, l, request.fileId, request.folder, e,
                               [&](std::uint64_t at, std::uint8_t* out) { return folder_.Read(image, l, at, out); }))
        return rc;
      first = EntryCluster(l, e);
    }
    std::vector<std::uint32_t>& chain = chain_;
    if (DWORD rc = ChainOf(l, fat, first, chain)) return rc;
    std::uint64_t const vcn = static_cast<std::uint64_t>(request.startingVcn);
    std::uint64_t const lcn = static_cast<std::uint64_t>(request.startingLcn);
    std::uint64_t const count = request.clusterCount;
    // A folder's first cluster is what its entries' ".." and its own "." name: it stays.
    if (count == 0 || vcn >= chain.size() || count > chain.size() - vcn || (request.folder && vcn == 0))
      return ERROR_INVALID_PARAMETER;
    if (lcn >= l.facts.clusterCount || count > l.facts.clusterCount - lcn) return ERROR_INVALID_PARAMETER;
    for (std::uint64_t i = 0; i < count; ++i)
      if (fat[lcn + 2 + i] != 0) return ERROR_INVALID_PARAMETER;
    // The plan is made in the last one's place (its memory kept), which no record names meanwhile.
    plannedRecord_.clear();
    Move& m = planned_;
    m.fileId = request.fileId;
    m.linkIsEntry = vcn == 0;
    m.linkAt = vcn == 0 ? request.fileId : chain[vcn - 1];
    m.next = fat[chain[vcn + count - 1]];
    m.target = static_cast<std::uint32_t>(lcn + 2);
    m.old.assign(chain.begin() + static_cast<std::ptrdiff_t>(vcn), chain.begin() + static_cast<std::ptrdiff_t>(vcn + count));
    // A window whose clusters some other chain also runs into would free that chain's clusters:
    // each of them is pointed at by the cluster before it in the file alone (the window's first by
    // none when the folder entry starts it).
    for (std::size_t i = 0; i < m.old.size(); ++i) {
      std::uint32_t const expected = i == 0 && m.linkIsEntry ? 0 : 1;
      if (table_.refs[m.old[i]] != expected)
        return Damaged("FAT: another cluster chain runs into the clusters to move (cross-linked files)");
    }
    m.stamp.clear();
    if (stamped) {
      if (DWORD rc = StampOf(image, l, fat, {m}, m.stamp)) return rc;
    }
    record = Encode(m);
    plannedRecord_ = record;
    std::memcpy(plannedEntry_, e, sizeof e);
    plannedOn_ = &image;
    plannedChanges_ = image.Changes();
    return ERROR_SUCCESS;
  }

  DWORD Carry(VolumeImage& image, const std::string& record) override {
    // The table kept follows the move's own writes: the FAT's go through Apply, the others (the
    // copy, a folder entry, FSInfo) lie outside it.
    bool const cached = Fresh(image);
    bool const folderKept = folder_.Kept(image);
    Layout read;
    if (!cached) {
      if (DWORD rc = ReadLayout(image, read)) return rc;
    }
    const Layout& l = cached ? table_.l : read;
    Move decoded;
    const Move* move = nullptr;
    if (DWORD rc = MoveOf(record, l, decoded, move)) return rc;
    const Move& m = *move;
    // The folder entry as Plan read it, while nothing has written the image since: the move's own
    // writes below go to free clusters and the tables, never to a folder in use.
    const std::uint8_t* const entry =
        move == &planned_ && m.linkIsEntry && plannedOn_ == &image && image.Changes() == plannedChanges_
            ? plannedEntry_
            : nullptr;
    auto entries = [&](Changes& changes) {
      DWORD const rc = WriteEntries(image, l, changes);
      if (!rc && cached) Apply(changes);
      return rc;
    };
    // Held, the steps' syncs do nothing and their writes reach the disk together at the group's
    // commit: the new chain, the re-pointed entry and the frees (all different entries) go into
    // the table in one pass, and FSInfo's count, taken and given back, is read and written once.
    bool const held = image.Holding();
    Changes& changes = changes_;
    changes.clear();
    bool equal = false;
    // 1. Copy, and read the copy back. The copy needs no sync of its own: nothing points at the
    // new clusters until the re-point, and the sync before it takes the copy with the new chain.
    // A held copy is not read back: its group's commit writes and syncs it, and a read here would
    // only give the memory it was just copied into.
    if (DWORD rc = CopyClusters(image, l, m, false, equal, copy_)) return rc;
    if (!image.Holding()) {
      if (DWORD rc = CopyClusters(image, l, m, true, equal, copy_)) return rc;
      if (!equal) return ERROR_CRC;
    }
    // 2. The new clusters become a chain of their own, not yet the file's.
    for (std::uint32_t i = 0; i < m.Count(); ++i)
      changes.emplace_back(m.target + i, i + 1 < m.Count() ? m.target + i + 1 : m.next);
    if (!held) {
      if (DWORD rc = entries(changes)) return rc;
      if (DWORD rc = AdjustFsInfo(image, l, -std::int64_t(m.Count()))) return rc;
      if (DWORD rc = image.Sync()) return rc;
      changes.clear();
    }
    // 3. Re-point the file: from here on the move is done.
    if (m.linkIsEntry) {
      std::uint8_t written[kDirEntrySize];
      if (DWORD rc = WriteEntryCluster(image, l, m.linkAt, m.target, entry, written)) return rc;
      folder_.Wrote(m.linkAt, written);
    } else {
      changes.emplace_back(static_cast<std::uint32_t>(m.linkAt), m.target);
      if (!held) {
        if (DWORD rc = entries(changes)) return rc;
        changes.clear();
      }
    }
    if (!held) {
      if (DWORD rc = image.Sync()) return rc;
    }
    // 4. Free the old clusters last.
    AddFree(changes, m.old);
    if (DWORD rc = entries(changes)) return rc;
    if (held) {
      if (DWORD rc = AdjustFsInfo(image, l, -std::int64_t(m.Count()), std::int64_t(m.Count()))) return rc;
    } else if (DWORD rc = AdjustFsInfo(image, l, std::int64_t(m.Count()))) {
      return rc;
    }
    if (DWORD rc = image.Sync()) return rc;
    if (cached) table_.changes = image.Changes();
    // The folder cluster kept is none of the copy's (they were free) and has the entry written.
    if (folderKept && !folder_.Meets(l.ClusterOffset(m.target), std::uint64_t(m.Count()) * l.facts.bytesPerCluster))
      folder_.changes = image.Changes();
    if (held && move == &planned_) {
      // Kept for the group's stamp, which gets the group's records back (their memory reused).
      if (carriedCount_ == carried_.size()) carried_.emplace_back();
      carried_[carriedCount_].record = record;
      carried_[carriedCount_].move = m;
      ++carriedCount_;
    }
    return ERROR_SUCCESS;
  }

  DWORD Recover(VolumeImage& image, const std::string& record) override {
    table_.image = nullptr;  // read anew after what recovery writes
    Layout l;
    Move m;
    std::vector<std::uint32_t> fat;
    if (DWORD rc = ReadMove(image, record, l, m, fat)) return rc;
    // Forward only when the first FAT links the whole new chain and the data there is the source's.
    std::uint32_t link = 0;
    if (m.linkIsEntry) {
      std::uint8_t e[kDirEntrySize];
      if (m.linkAt > image.Size() - kDirEntrySize) return Damaged("a cluster move's intent record is damaged");
      if (DWORD rc = image.ReadAt(m.linkAt, e, sizeof e)) return rc;
      link = EntryCluster(l, e);
    } else {
      link = fat[m.linkAt];
    }
    std::vector<std::uint32_t> const fresh = NewClusters(m);
    bool forward = SameEntry(l, link, m.target);
    for (std::size_t i = 0; forward && i < fresh.size(); ++i)
      forward = SameEntry(l, fat[fresh[i]], i + 1 < fresh.size() ? fresh[i + 1] : m.next);
    if (forward) {
      bool equal = false;
      if (DWORD rc = CopyClusters(image, l, m, true, equal, copy_)) return rc;
      forward = equal;
    }
    // Every FAT copy gets the same entries, whichever way it goes.
    Changes changes;
    AddChain(changes, forward ? fresh : m.old, m.next);
    AddFree(changes, forward ? m.old : fresh);
    if (!m.linkIsEntry) changes.emplace_back(static_cast<std::uint32_t>(m.linkAt), forward ? m.target : m.old.front());
    if (DWORD rc = WriteEntries(image, l, changes)) return rc;
    if (m.linkIsEntry) {
      if (DWORD rc = WriteEntryCluster(image, l, m.linkAt, forward ? m.target : m.old.front())) return rc;
    }
    if (DWORD rc = image.Sync()) return rc;
    return ReconcileFsInfo(image, l);
  }

  DWORD Matches(const VolumeImage& image, const std::string& record) override {
    Layout l;
    Move m;
    std::vector<std::uint32_t> fat;
    if (DWORD rc = ReadMove(image, record, l, m, fat)) return rc;
    if (m.stamp.empty()) return ERROR_FILE_INVALID;  // nothing to know the image by
    std::string now;
    if (DWORD rc = StampOf(image, l, fat, {m}, now)) return rc;
    return now == m.stamp ? ERROR_SUCCESS : ERROR_FILE_INVALID;
  }

  DWORD Claim(const VolumeImage& disk, const std::string& record, std::uint64_t& at, std::uint64_t& bytes,
              bool& free) override {
    // The table's layout is the same volume's: a move writes nothing its layout is read from.
    Layout read;
    if (!table_.image) {
      if (DWORD rc = ReadLayout(disk, read)) return rc;
    }
    const Layout& l = table_.image ? table_.l : read;
    Move decoded;
    const Move* move = nullptr;
    if (DWORD rc = MoveOf(record, l, decoded, move)) return rc;
    const Move& m = *move;
    if (move == &planned_ && DiskKnown()) {
      free = true;
      for (std::uint32_t c = m.target; free && c < m.target + m.Count(); ++c) free = DiskFree(c);
    } else if (DWORD rc = EntriesFree(disk, l, m.target, m.Count(), copy_.from, free)) {
      return rc;
    }
    at = l.ClusterOffset(m.target);
    bytes = std::uint64_t(m.Count()) * l.facts.bytesPerCluster;
    return ERROR_SUCCESS;
  }

  DWORD GroupStamp(const VolumeImage& image, const std::vector<std::string>& records, std::string& stamp) override {
    // At a commit the table kept is the image as the group leaves it, which gives the same stamp
    // as the disk before the group: the FAT is not read again for it, the digests of its blocks
    // that no move of the group touches are the ones kept while their entries stayed as they
    // were (every change of the table kept goes through Load or Apply, which forget them), and
    // the folder entries come from the folder clusters kept where they hold them (good while the
    // image's Changes say no write but the mover's own reached it).
    bool const cached = Fresh(image);
    Layout read;
    std::vector<std::uint32_t> fat;
    if (!cached) {
      if (DWORD rc = ReadLayout(image, read)) return rc;
    }
    const Layout& l = cached ? table_.l : read;
    std::vector<Move>& moves = stampMoves_;
    moves.resize(records.size());
    // A record this mover planned and carried in the open group is exactly what Plan encoded from
    // its move, which decodes to that move again: taken as it is. Any other is decoded.
    std::size_t k = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (k < carriedCount_ && carried_[k].record == records[i]) {
        moves[i] = carried_[k++].move;
      } else if (DWORD rc = Decode(records[i], l, moves[i])) {
        return rc;
      }
    }
    if (cached)
      return BlockStampOf(image, l, table_.fat, moves, &table_.blocks,
                          [&](std::uint64_t at, std::uint8_t* out) { return folder_.Peek(image, at, out); }, stamp);
    if (DWORD rc = ReadTable(image, l, fat)) return rc;
    return BlockStampOf(image, l, fat, moves, nullptr,
                        [&](std::uint64_t at, std::uint8_t* out) { return image.ReadAt(at, out, kDirEntrySize); }, stamp);
  }

  DWORD EarlierGroupStamp(const VolumeImage& image, const std::vector<std::string>& records, std::string& stamp) override {
    Layout l;
    std::vector<std::uint32_t> fat;
    if (DWORD rc = ReadLayout(image, l)) return rc;
    std::vector<Move> moves(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
      if (DWORD rc = Decode(records[i], l, moves[i])) return rc;
    if (DWORD rc = ReadTable(image, l, fat)) return rc;
    return StampOf(image, l, fat, moves, stamp);
  }

  DWORD Settle(VolumeImage& image) override {
    settled_ = Fresh(image);
    folderSettled_ = folder_.Kept(image);
    return ERROR_SUCCESS;
  }

  void Committed(const VolumeImage& image) override {
    // The group's bytes are on the disk as the image held them: the table kept is still right, and
    // it is now the disk's.
    if (settled_ && table_.image == &image) {
      table_.changes = image.Changes();
      table_.diskKnown = true;
      for (std::uint32_t c : table_.log) table_.touched[c] = false;
      table_.log.clear();
    }
    // Likewise the folder clusters kept: they were what reads of the image gave at Settle, and the
    // disk now has exactly those bytes.
    if (folderSettled_ && folder_.image == &image) folder_.changes = image.Changes();
    settled_ = false;
    folderSettled_ = false;
  }

  // The table read for the check is the one the first move plans on.
  DWORD CheckVolume(const VolumeImage& image) override {
    if (DWORD rc = Load(image)) return rc;
    return CheckChains(image, table_.l, table_.fat);
  }

 private:
  // What the mover keeps of the image it moves on between its calls: the layout, the first FAT as
  // the image (the open group's writes included) has it, and how many entries point at each
  // cluster. Good while the image's Changes are what they were after the mover's last own write.
  struct Table {
    const VolumeImage* image = nullptr;  // null: nothing kept
    std::uint64_t changes = 0;
    Layout l;
    std::vector<std::uint32_t> fat;
    std::vector<std::uint32_t> refs;
    // Which clusters are free on the disk, without the open group's writes: as `fat` says but
    // where the group changed an entry (`touched`, listed in `log`), as `freeBefore` says. Known
    // from a table read while nothing was held, or from a group's commit, until the table is read
    // again.
    bool diskKnown = false;
    std::vector<bool> touched, freeBefore;
    std::vector<std::uint32_t> log;
    StampBlocks blocks;  // digests of `fat`'s blocks for a group's stamp
  };
  Table table_;
  CopyBuffers copy_;
  Changes changes_;  // a move's entries, its memory kept from one move to the next
  std::vector<Move> stampMoves_;  // a group's moves as its stamp decodes them, likewise
  // The moves carried in the open group, with their records, in order: the first carriedCount_.
  struct Carried {
    std::string record;
    Move move;
  };
  std::vector<Carried> carried_;
  std::size_t carriedCount_ = 0;
  std::vector<std::uint32_t> chain_;  // the chain a plan reads, likewise
  // The folder clusters files' entries were last read from, as the image has them: a folder's
  // files are mostly moved one after the other, a few folders' files interleaved, and each move
  // reads its entry. Good while the image's Changes are what they were after the mover's last own
  // write (the entries it re-pointed written in here too).
  struct FolderClusters {
    static constexpr std::size_t kKept = 32;
    struct Cluster {
      std::uint64_t at = 0;
      std::vector<std::uint8_t> bytes;
    };
    const VolumeImage* image = nullptr;
    std::uint64_t changes = 0;
    std::vector<Cluster> kept;
    std::size_t next = 0;  // the one a new cluster replaces once all are taken

    bool Kept(const VolumeImage& on) const { return image == &on && changes == on.Changes(); }
    const Cluster* Holding(std::uint64_t entry) const {
      for (const Cluster& c : kept)
        if (entry >= c.at && entry - c.at < c.bytes.size()) return &c;
      return nullptr;
    }
    Cluster* Holding(std::uint64_t entry) {
      return const_cast<Cluster*>(static_cast<const FolderClusters*>(this)->Holding(entry));
    }
    // Whether [from, from + size) meets a cluster kept.
    bool Meets(std::uint64_t from, std::uint64_t size) const {
      for (const Cluster& c : kept)
        if (from < c.at + c.bytes.size() && c.at < from + size) return true;
      return false;
    }
    DWORD Read(const VolumeImage& on, const Layout& l, std::uint64_t entry, std::uint8_t* out) {
      if (entry < l.facts.dataOffset) return on.ReadAt(entry, out, kDirEntrySize);  // FAT12/16's root folder
      if (!Kept(on)) {
        kept.clear();
        next = 0;
        image = &on;
        changes = on.Changes();
      }
      Cluster* c = Holding(entry);
      if (!c) {
        std::uint64_t const at = entry - (entry - l.facts.dataOffset) % l.facts.bytesPerCluster;
        if (at + l.facts.bytesPerCluster > on.Size()) return on.ReadAt(entry, out, kDirEntrySize);
        if (kept.size() < kKept) {
          c = &kept.emplace_back();
        } else {
          c = &kept[next];
          next = (next + 1) % kKept;
        }
        c->at = at;
        c->bytes.resize(l.facts.bytesPerCluster);
        if (DWORD rc = on.ReadAt(at, c->bytes.data(), c->bytes.size())) {
          image = nullptr;
          return rc;
        }
      }
      std::memcpy(out, c->bytes.data() + (entry - c->at), kDirEntrySize);
      return ERROR_SUCCESS;
    }
    // The same bytes as Read, from a cluster kept or else straight from the image, without taking
    // a cluster in (a group's entries are too many to keep, and the plans' are the ones to keep).
    DWORD Peek(const VolumeImage& on, std::uint64_t entry, std::uint8_t* out) const {
      const Cluster* c = Kept(on) ? Holding(entry) : nullptr;
      if (!c || entry + kDirEntrySize > c->at + c->bytes.size()) return on.ReadAt(entry, out, kDirEntrySize);
      std::memcpy(out, c->bytes.data() + (entry - c->at), kDirEntrySize);
      return ERROR_SUCCESS;
    }
    void Wrote(std::uint64_t entry, const std::uint8_t* e) {
      if (Cluster* c = image ? Holding(entry) : nullptr; c && entry + kDirEntrySize <= c->at + c->bytes.size())
        std::memcpy(c->bytes.data() + (entry - c->at), e, kDirEntrySize);
    }
  };
  FolderClusters folder_;
  // The move last planned, as Claim and Carry get it back in its record.
  std::string plannedRecord_;
  Move planned_;
  std::uint8_t plannedEntry_[kDirEntrySize] = {};  // the file's folder entry, as Plan read it
  const VolumeImage* plannedOn_ = nullptr;
  std::uint64_t plannedChanges_ = 0;  // the image's Changes when Plan ended
  bool settled_ = false;  // the table was the image's when the open group's commit began
  bool folderSettled_ = false;  // likewise the folder clusters kept

  // The record's move: the one just planned (its record is exactly what Plan encoded from it), or
  // the record decoded and checked.
  DWORD MoveOf(const std::string& record, const Layout& l, Move& decoded, const Move*& m) const {
    if (!plannedRecord_.empty() && record == plannedRecord_) {
      m = &planned_;
      return ERROR_SUCCESS;
    }
    m = &decoded;
    return Decode(record, l, decoded);
  }

  bool Fresh(const VolumeImage& image) const { return table_.image == &image && table_.changes == image.Changes(); }

  // Whether the disk's first FAT can be told from the table kept: the move last planned was
  // planned on it (so the disk is that image's without its held writes) and nothing wrote since.
  bool DiskKnown() const {
    return table_.diskKnown && table_.image && plannedOn_ == table_.image && Fresh(*table_.image) &&
           plannedChanges_ == table_.changes;
  }
  bool DiskFree(std::uint32_t c) const { return table_.touched[c] ? table_.freeBefore[c] : table_.fat[c] == 0; }

  DWORD Load(const VolumeImage& image) {
    if (Fresh(image)) return ERROR_SUCCESS;
    table_.image = nullptr;
    table_.log.clear();
    // Read while nothing is held, the table is the disk's too.
    table_.diskKnown = image.PendingBytes() == 0;
    if (DWORD rc = ReadLayout(image, table_.l)) return rc;
    if (DWORD rc = ReadTable(image, table_.l, table_.fat)) return rc;
    const Layout& l = table_.l;
    table_.refs.assign(l.Entries(), 0);
    table_.touched.assign(l.Entries(), false);
    table_.freeBefore.assign(l.Entries(), false);
    table_.blocks.Forget(l.Entries());
    for (std::uint64_t c = 2; c < l.Entries(); ++c)
      if (l.IsCluster(table_.fat[c])) ++table_.refs[table_.fat[c]];
    table_.image = &image;
    table_.changes = image.Changes();
    return ERROR_SUCCESS;
  }

  // Entries the mover wrote, into the table kept.
  void Apply(const Changes& changes) {
    const Layout& l = table_.l;
    std::uint32_t const mask = l.Bits() == 12 ? 0xFFF : l.Bits() == 16 ? 0xFFFF : 0x0FFFFFFF;
    for (const auto& [c, value] : changes) {
      std::uint32_t& entry = table_.fat[c];
      table_.blocks.Changed(c);
      if (table_.diskKnown && !table_.touched[c]) {
        table_.touched[c] = true;
        table_.freeBefore[c] = entry == 0;
        table_.log.push_back(c);
      }
      if (l.IsCluster(entry)) --table_.refs[entry];
      entry = value & mask;
      if (l.IsCluster(entry)) ++table_.refs[entry];
    }
  }

  // The volume's layout, the record's move checked against it, and the first FAT as it is now.
  static DWORD ReadMove(const VolumeImage& image, const std::string& record, Layout& l, Move& m,
                        std::vector<std::uint32_t>& fat) {
    if (DWORD rc = ReadLayout(image, l)) return rc;
    if (DWORD rc = Decode(record, l, m)) return rc;
    return ReadTable(image, l, fat);
  }

  // FSInfo's free count made what the first FAT says.
  static DWORD ReconcileFsInfo(VolumeImage& image, const Layout& l) {
    if (!l.fsInfo) return ERROR_SUCCESS;
    std::vector<std::uint32_t> fat;
    if (DWORD rc = ReadTable(image, l, fat)) return rc;
    std::uint32_t const free = static_cast<std::uint32_t>(std::count(fat.begin() + 2, fat.end(), 0u));
    std::uint32_t kept = 0;
    if (DWORD rc = ReadFsInfoFree(image, l, kept)) return rc;
    if (kept == free) return ERROR_SUCCESS;
    if (DWORD rc = WriteFsInfoFree(image, l, free)) return rc;
    return image.Sync();
  }
};

}  // namespace

std::unique_ptr<VolumeMover> MakeFatMover() { return std::make_unique<FatMover>(); }

}  // namespace win::storage
