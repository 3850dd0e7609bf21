// FAT and NTFS on-disk structures, read-only (shared logic; the file source is host code below).
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/FileSystemRecords.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

namespace win::storage {

namespace {
// Code page 437 above ASCII, as Windows' OEM code page of a US machine maps it.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
}  // namespace

std::string OemToUtf8(const std::uint8_t* p, std::size_t n) {
  std::u16string text;
  text.reserve(n);
  for (std::size_t i = 0; i < n; ++i) text += p[i] < 0x80 ? static_cast<char16_t>(p[i]) : kCp437High[p[i] - 0x80];
  return Utf16ToUtf8(text);
}

// ---------------------------------------------------------------- FAT

unsigned FatEntryBits(FsKind k) { return k == FsKind::Fat12 ? 12 : k == FsKind::Fat16 ? 16 : 32; }

FsError ReadFatEntries(const ByteSource& src, const FileSystemFacts& f, std::uint64_t first, std::uint64_t n,
                       std::vector<std::uint32_t>& out) {
  out.clear();
  if (n == 0) return {};
  unsigned bits = FatEntryBits(f.kind);
  std::uint64_t startByte = first * bits / 8;
  std::uint64_t endByte = ((first + n) * bits + 7) / 8;
  if (bits != 12) {
    // Read straight into the entries' own memory and widened there, from the last entry down (an
    // entry's bytes lie at or before the place it goes): a whole table is megabytes, and a buffer
    // of its own beside it cost a first touch of every page twice over.
    out.resize(n);
    auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
    if (!src.Read(f.fatOffset + startByte, bytes, endByte - startByte)) {
      out.clear();
      return Fail("FAT: the allocation table cannot be read");
    }
    if (bits == 16) {
      for (std::uint64_t i = n; i-- > 0;) out[i] = ReadLe16(bytes + 2 * i);
    } else {
      for (std::uint64_t i = 0; i < n; ++i) out[i] = ReadLe32(bytes + 4 * i) & 0x0FFFFFFF;
    }
    return {};
  }
  std::vector<std::uint8_t> raw(endByte - startByte + 1);
  if (!src.Read(f.fatOffset + startByte, raw.data(), raw.size() - 1)) return Fail("FAT: the allocation table cannot be read");
  out.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t c = first + i;
    std::uint64_t off = c + c / 2 - startByte;
    std::uint16_t v = ReadLe16(&raw[off]);
    out[i] = (c & 1) ? (v >> 4) : (v & 0xFFF);
  }
  return {};
}

bool IsFatEnd(FsKind k, std::uint32_t v) {
  return k == FsKind::Fat12 ? v >= 0xFF8 : k == FsKind::Fat16 ? v >= 0xFFF8 : v >= 0x0FFFFFF8;
}

FsError FollowFatChain(const FileSystemFacts& f, std::uint32_t first, std::uint64_t limit,
                       const std::function<FsError(std::uint32_t, std::uint32_t&)>& next,
                       const std::function<bool(std::uint32_t)>& visit, bool& ended) {
  ended = false;
  std::uint32_t cluster = first;
  ChainLoopFinder loop(first);
  for (std::uint64_t n = 0; n < limit; ++n) {
    if (cluster < 2 || cluster - 2 >= f.clusterCount) return Fail("FAT: a cluster chain leaves the volume");
    if (!visit(cluster)) return {};
    std::uint32_t following = 0;
    if (FsError e = next(cluster, following)) return e;
    if (IsFatEnd(f.kind, following)) {
      ended = true;
      return {};
    }
    if (following < 2) return Fail("FAT: a cluster chain runs into a free cluster");
    if (loop.Loops(following)) return Fail("FAT: a cluster chain has a loop");
    cluster = following;
  }
  return {};
}

// ---------------------------------------------------------------- NTFS records

constexpr std::size_t kFixupStride = 512;

namespace {
// What a record is called in messages, made into text only when a message is: a view reads every
// record of a volume through these checks, and most pass.
struct What {
  const char* text;
};
std::string operator+(const char* prefix, What w) { return std::string(prefix) + w.text; }
}  // namespace

FsError ApplyUpdateSequence(std::vector<std::uint8_t>& block, const char* signature, std::size_t headerEnd,
                            const char* what) {
  What const w{what};
  if (block.size() < kRecUsaCount + 2 || std::memcmp(block.data() + kRecSignature, signature, 4) != 0)
    return Fail("NTFS: " + w + " has no " + signature + " signature");
  std::size_t usaOff = ReadLe16(&block[kRecUsaOffset]);
  std::size_t usaCount = ReadLe16(&block[kRecUsaCount]);
  if (block.size() % kFixupStride != 0 || usaCount != block.size() / kFixupStride + 1 || usaOff < kRecUsaCount + 2 ||
      usaOff % 2 != 0 || usaOff + 2 * usaCount > std::min(headerEnd, block.size()))
    return Fail("NTFS: " + w + " has an update sequence array out of bounds");
  for (std::size_t i = 1; i < usaCount; ++i) {
    std::size_t pos = i * kFixupStride - 2;
    if (block[pos] != block[usaOff] || block[pos + 1] != block[usaOff + 1])
      return Fail("NTFS: " + w + " fails its update sequence check");
    block[pos] = block[usaOff + 2 * i];
    block[pos + 1] = block[usaOff + 2 * i + 1];
  }
  return {};
}

FsError ApplyFixups(std::vector<std::uint8_t>& rec, const char* what) {
  if (rec.size() < kRecHeaderSize || std::memcmp(rec.data() + kRecSignature, "FILE", 4) != 0)
    return Fail(std::string("NTFS: ") + what + " has no FILE signature");
  return ApplyUpdateSequence(rec, "FILE", ReadLe16(&rec[kRecFirstAttribute]), what);
}

FsError CheckRecordHeader(const std::vector<std::uint8_t>& rec, std::uint64_t index, const char* what) {
  What const w{what};
  if (rec.size() < kRecHeaderSize) return Fail("NTFS: " + w + " is shorter than a record header");
  std::uint64_t allocated = ReadLe32(&rec[kRecAllocatedSize]);
  if (allocated != rec.size())
    return Fail("NTFS: " + w + " is " + std::to_string(allocated) + " bytes long, not the boot sector's " +
                std::to_string(rec.size()));
  if (ReadLe32(&rec[kRecBytesInUse]) > allocated) return Fail("NTFS: " + w + " uses more bytes than it has");
  if (ReadLe16(&rec[kRecFirstAttribute]) >= kRecNumberedHeader && ReadLe32(&rec[kRecNumber]) != (index & 0xFFFFFFFFu))
    return Fail("NTFS: " + w + " says it is record " + std::to_string(ReadLe32(&rec[kRecNumber])) + ", not " +
                std::to_string(index));
  return {};
}

FsError DecodeAttributeList(const std::uint8_t* data, std::size_t size, std::vector<AttributeListEntry>& out) {
  out.clear();
  if (size > kMaxAttributeListBytes) return Fail("NTFS: an attribute list is longer than any may be");
  std::size_t pos = 0;
  // Every entry takes at least kAlMinimumSize bytes, so the loop ends.
  while (pos + kAlNameOffset + 1 <= size) {
    const std::uint8_t* e = data + pos;
    std::size_t length = ReadLe16(e + kAlLength);
    if (length == 0) return {};
    if (length < kAlMinimumSize || length > size - pos) return Fail("NTFS: an attribute list entry is out of bounds");
    AttributeListEntry entry;
    entry.type = ReadLe32(e + kAlType);
    std::size_t nameLength = e[kAlNameLength], nameOffset = e[kAlNameOffset];
    if (nameOffset > length || 2 * nameLength > length - nameOffset)
      return Fail("NTFS: an attribute list entry has its name out of bounds");
    if (nameLength) {
      auto text = Utf16LEBytesToUtf8(e + nameOffset, 2 * nameLength);
      if (!text) return Fail("NTFS: an attribute list entry has a name that is not UTF-16");
      entry.name = std::move(*text);
    }
    entry.lowestVcn = ReadLe64(e + kAlLowestVcn);
    entry.reference = ReadLe64(e + kAlReference);
    out.push_back(std::move(entry));
    pos += length;
  }
  return {};
}

FsError ForEachAttribute(const std::vector<std::uint8_t>& rec, const char* what,
                         const std::function<bool(Attribute&)>& visit) {
  What const w{what};
  if (rec.size() < kRecHeaderSize) return Fail("NTFS: " + w + " is shorter than a record header");
  std::size_t first = ReadLe16(&rec[kRecFirstAttribute]);
  std::size_t inUse = ReadLe32(&rec[kRecBytesInUse]);
  if (inUse > rec.size() || first < kRecMinFirstAttribute || first >= inUse)
    return Fail("NTFS: " + w + " has its attributes out of bounds");
  std::size_t pos = first;
  // Every attribute takes at least 16 bytes, so a record holds a bounded number of them.
  for (std::size_t guard = 0; guard <= rec.size() / 16 && pos + 8 <= inUse; ++guard) {
    const std::uint8_t* a = &rec[pos];
    std::uint32_t t = ReadLe32(a + kAttrType);
    if (t == kAttrEnd) return {};
    std::uint32_t len = ReadLe32(a + kAttrLength);
    if (len < 16 || len % 8 != 0 || len > inUse - pos) return Fail("NTFS: " + w + " has an attribute length out of bounds");
    Attribute found;
    found.type = t;
    found.nonResident = a[kAttrNonResident] != 0;
    found.nameLength = a[kAttrNameLength];
    if (found.nameLength) {
      std::size_t nameOff = ReadLe16(a + kAttrNameOffset);
      if (nameOff > len || 2u * found.nameLength > len - nameOff) return Fail("NTFS: " + w + " has an attribute name out of bounds");
      auto text = Utf16LEBytesToUtf8(a + nameOff, 2u * found.nameLength);
      if (!text) return Fail("NTFS: " + w + " has an attribute name that is not UTF-16");
      found.name = std::move(*text);
    }
    found.flags = ReadLe16(a + kAttrFlags);
    if (!found.nonResident) {
      if (len < kAttrResidentHeaderSize) return Fail("NTFS: " + w + " has a resident attribute too short for its header");
      std::uint32_t vlen = ReadLe32(a + kAttrValueLength);
      std::uint32_t voff = ReadLe16(a + kAttrValueOffset);
      if (voff > len || vlen > len - voff) return Fail("NTFS: " + w + " has a resident value out of bounds");
      found.value = a + voff;
      found.valueLength = vlen;
      found.dataSize = vlen;
      found.initializedSize = vlen;
    } else {
      if (len < kAttrNonResidentHeaderSize)
        return Fail("NTFS: " + w + " has a non-resident attribute too short for its header");
      found.startVcn = ReadLe64(a + kAttrStartVcn);
      std::uint32_t runOff = ReadLe16(a + kAttrRunListOffset);
      if (runOff < kAttrNonResidentHeaderSize || runOff >= len) return Fail("NTFS: " + w + " has its run list out of bounds");
      found.dataSize = ReadLe64(a + kAttrDataSize);
      found.initializedSize = ReadLe64(a + kAttrInitializedSize);
      if (FsError e = DecodeRunList(a + runOff, len - runOff, found.startVcn, found.runs))
        return Fail("NTFS: " + w + ": " + e.message);
    }
    if (!visit(found)) return {};
    pos += len;
  }
  return {};
}

FsError FindAttribute(const std::vector<std::uint8_t>& rec, std::uint32_t type, const char* what, Attribute& found,
                      bool& present, std::string_view name) {
  present = false;
  FsError e = ForEachAttribute(rec, what, [&](const Attribute& a) {
    if (a.type != type || a.name != name) return true;
    found = a;
    present = true;
    return false;
  });
  if (e) return e;
  if (present && found.nonResident && found.startVcn != 0)
    return Fail(std::string("NTFS: ") + what + " needs an attribute list, which this reader does not follow");
  return {};
}

// Reads `size` bytes at byte `offset` of a non-resident attribute's data.
FsError ReadRuns(const ByteSource& src, const FileSystemFacts& f, const std::vector<Run>& runs, std::uint64_t offset,
                 std::uint8_t* out, std::size_t size) {
  std::uint64_t bpc = f.bytesPerCluster;
  while (size > 0) {
    std::uint64_t vcn = offset / bpc;
    auto it = std::upper_bound(runs.begin(), runs.end(), vcn, [](std::uint64_t v, const Run& r) { return v < r.vcn; });
    if (it == runs.begin()) return Fail("NTFS: data beyond its run list");
    --it;
    if (vcn - it->vcn >= it->length) return Fail("NTFS: data beyond its run list");
    std::uint64_t inRun = (it->vcn + it->length) * bpc - offset;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(inRun, size));
    if (it->lcn < 0) {
      std::memset(out, 0, n);
    } else {
      std::uint64_t lcn = static_cast<std::uint64_t>(it->lcn) + (vcn - it->vcn);
      if (lcn >= f.clusterCount || it->length > f.clusterCount - static_cast<std::uint64_t>(it->lcn))
        return Fail("NTFS: a run lies outside the volume");
      if (!src.Read(lcn * bpc + offset % bpc, out, n)) return Fail("NTFS: a run cannot be read");
    }
    out += n;
    offset += n;
    size -= n;
  }
  return {};
}

namespace {
// $MFT's own record, read straight from its first cluster: it maps the rest of the MFT.
FsError ReadFirstMftRecord(const ByteSource& src, const FileSystemFacts& f, std::vector<std::uint8_t>& rec) {
  rec.assign(f.bytesPerFileRecord, 0);
  if (!src.Read(f.mftStartLcn * f.bytesPerCluster, rec.data(), rec.size()))
    return Fail("NTFS: the MFT's first record cannot be read");
  if (FsError e = ApplyFixups(rec, "the $MFT record")) return e;
  return CheckRecordHeader(rec, 0, "the $MFT record");
}
}  // namespace

FsError ReadMftMap(const ByteSource& src, const FileSystemFacts& f, MftMap& map) {
  std::vector<std::uint8_t> rec;
  if (FsError e = ReadFirstMftRecord(src, f, rec)) return e;
  Attribute mftData, list;
  bool present = false, hasList = false;
  if (FsError e = FindAttribute(rec, kAttrData, "the $MFT record", mftData, present)) return e;
  if (!present || !mftData.nonResident) return Fail("NTFS: the $MFT record has no data attribute");
  if (FsError e = FindAttribute(rec, kAttrAttributeList, "the $MFT record", list, hasList)) return e;
  map.runs = std::move(mftData.runs);
  map.size = mftData.dataSize;
  map.initializedSize = mftData.initializedSize;
  if (!hasList) return {};

  // A fragmented MFT keeps the rest of its run list in records its first runs already map.
  std::vector<std::uint8_t> value;
  if (!list.nonResident) {
    value.assign(list.value, list.value + list.valueLength);
  } else {
    if (list.dataSize > kMaxAttributeListBytes) return Fail("NTFS: the $MFT record's attribute list is longer than any may be");
    value.resize(static_cast<std::size_t>(list.dataSize));
    if (FsError e = ReadRuns(src, f, list.runs, 0, value.data(), value.size())) return e;
  }
  std::vector<AttributeListEntry> entries;
  if (FsError e = DecodeAttributeList(value.data(), value.size(), entries)) return e;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.lowestVcn < b.lowestVcn; });
  for (const AttributeListEntry& entry : entries) {
    std::uint64_t const number = entry.reference & kMftRecordNumberMask;
    if (entry.type != kAttrData || !entry.name.empty() || number == 0) continue;
    std::uint64_t const mapped = map.runs.empty() ? 0 : map.runs.back().vcn + map.runs.back().length;
    if (entry.lowestVcn != mapped) return Fail("NTFS: the MFT's run lists do not join up");
    if ((number + 1) * f.bytesPerFileRecord > mapped * f.bytesPerCluster)
      return Fail("NTFS: an extension record of the MFT lies beyond the part of the MFT mapped before it");
    std::vector<std::uint8_t> extension;
    if (FsError e = ReadMftRecord(src, f, map, number, "an extension record of $MFT", extension)) return e;
    if ((ReadLe64(&extension[kRecBaseRecord]) & kMftRecordNumberMask) != 0)
      return Fail("NTFS: an extension record of $MFT belongs to another record");
    FsError found;
    bool joined = false;
    if (FsError e = ForEachAttribute(extension, "an extension record of $MFT", [&](const Attribute& a) {
          if (a.type != kAttrData || !a.name.empty() || !a.nonResident || a.startVcn != entry.lowestVcn) return true;
          map.runs.insert(map.runs.end(), a.runs.begin(), a.runs.end());
          joined = true;
          return false;
        }))
      return e;
    if (!joined) return Fail("NTFS: an extension record of $MFT lacks the piece its list names");
  }
  return {};
}

FsError ReadMftRecord(const ByteSource& src, const FileSystemFacts& f, const MftMap& mft, std::uint64_t index,
                      const char* what, std::vector<std::uint8_t>& rec) {
  rec.assign(f.bytesPerFileRecord, 0);
  if (index > mft.size / f.bytesPerFileRecord || (index + 1) * f.bytesPerFileRecord > mft.size)
    return Fail(std::string("NTFS: ") + what + " lies beyond the MFT");
  if (FsError e = ReadRuns(src, f, mft.runs, index * f.bytesPerFileRecord, rec.data(), rec.size())) return e;
  if (FsError e = ApplyFixups(rec, what)) return e;
  return CheckRecordHeader(rec, index, what);
}

FsError NtfsRecords::Open(const ByteSource& source, const FileSystemFacts& facts) {
  source_ = &source;
  facts_ = &facts;
  if (FsError e = ReadMftMap(source, facts, map_)) return e;
  map_.size = map_.initializedSize = std::min(map_.size, map_.initializedSize);
  if (map_.size / facts.bytesPerCluster > facts.clusterCount) return Fail("NTFS: the MFT is larger than its volume");
  std::vector<std::uint8_t> rec;
  if (FsError e = ReadFirstMftRecord(source, facts, rec)) return e;
  Attribute bitmap;
  bool hasBitmap = false;
  if (FsError e = FindAttribute(rec, kAttrBitmap, "the $MFT record", bitmap, hasBitmap)) return e;
  if (!hasBitmap) return Fail("NTFS: the $MFT record has no bitmap");
  count_ = map_.size / facts.bytesPerFileRecord;
  // Bits past the records the MFT holds say nothing; the bitmap is read no further.
  std::uint64_t const bytes = std::min<std::uint64_t>(bitmap.dataSize, (count_ + 7) / 8);
  inUse_.assign(bytes, 0);
  if (!bitmap.nonResident) {
    std::memcpy(inUse_.data(), bitmap.value, std::min<std::size_t>(bytes, bitmap.valueLength));
  } else if (bytes != 0) {
    if (std::min(bitmap.initializedSize, bitmap.dataSize) < bytes) return Fail("NTFS: the MFT's bitmap is shorter than it says");
    if (FsError e = ReadRuns(source, facts, bitmap.runs, 0, inUse_.data(), inUse_.size())) return e;
  }
  return {};
}

FsError NtfsRecords::HighestInUse(std::uint64_t index, std::uint64_t& found) const {
  std::uint64_t const limit = std::min<std::uint64_t>(count_, inUse_.size() * 8);
  std::uint64_t i = index >= limit ? limit : index + 1;
  // Whole bytes at a time: a long run of free records costs an eighth of its length.
  while (i-- > 0) {
    if (i % 8 == 7 && inUse_[i / 8] == 0) {
      i -= 7;
      continue;
    }
    if (inUse_[i / 8] & (1u << (i % 8))) {
      found = i;
      return {};
    }
  }
  return Fail("NTFS: no record of the MFT is in use");
}

FsError NtfsRecords::Read(std::uint64_t index, std::vector<std::uint8_t>& record) const {
  std::string what = "file record " + std::to_string(index);
  return ReadMftRecord(*source_, *facts_, map_, index, what.c_str(), record);
}

namespace {

std::uint64_t CountZeroBits(const std::vector<std::uint8_t>& bits, std::uint64_t count) {
  std::uint64_t used = 0;
  std::uint64_t full = count / 8;
  for (std::uint64_t i = 0; i < full; ++i) used += static_cast<unsigned>(std::popcount(bits[i]));
  if (count % 8) used += static_cast<unsigned>(std::popcount(static_cast<std::uint8_t>(bits[full] & ((1u << (count % 8)) - 1))));
  return count - used;
}

// Looks for the volume-label entry in one folder block; returns true when the folder ends here.
bool ScanLabel(const std::uint8_t* p, std::size_t size, FileSystemFacts& f) {
  for (std::size_t i = 0; i + kDirEntrySize <= size; i += kDirEntrySize) {
    const std::uint8_t* e = p + i;
    if (e[kDirName] == kDirEnd) return true;
    if (e[kDirName] == kDirDeleted) continue;
    std::uint8_t attr = e[kDirAttributes];
    if ((attr & kFatAttrLongNameMask) == kFatAttrLongName) continue;
    if ((attr & kFatAttrVolumeLabel) && !(attr & kFatAttrDirectory)) {
      std::size_t len = 11;
      while (len > 0 && e[len - 1] == ' ') --len;
      f.label = OemToUtf8(e + kDirName, len);
      return true;
    }
  }
  return false;
}

// FAT[0] holds the media descriptor (0xF0 or 0xF8 to 0xFF) with every higher bit set. Like
// fsck.fat, the volume is refused when no copy of the table starts so.
FsError CheckMediaEntry(const ByteSource& src, const FileSystemFacts& f, std::uint32_t fats, std::uint64_t fatSize) {
  std::uint32_t const high = f.kind == FsKind::Fat12 ? 0xF00 : f.kind == FsKind::Fat16 ? 0xFF00 : 0x0FFFFF00;
  FileSystemFacts copy = f;
  std::vector<std::uint32_t> entry;
  for (std::uint32_t i = 0; i < fats; ++i) {
    copy.fatOffset = f.fatOffset + i * fatSize * f.bytesPerSector;
    if (FsError e = ReadFatEntries(src, copy, 0, 1, entry)) return e;
    std::uint32_t const media = entry[0] & 0xFF;
    if ((entry[0] & high) == high && (media == 0xF0 || media >= 0xF8)) return {};
  }
  return Fail("FAT: no allocation table starts with a media descriptor");
}

FsError ReadFat(const ByteSource& src, const std::uint8_t* bs, FileSystemFacts& f) {
  std::uint32_t bps = ReadLe16(bs + kBpbBytesPerSector);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
    return Fail("FAT boot sector: bytes per sector " + std::to_string(bps) + " is not 512, 1024, 2048 or 4096");
  std::uint32_t spc = bs[kBpbSectorsPerCluster];
  if (!IsPow2(spc)) return Fail("FAT boot sector: sectors per cluster " + std::to_string(spc) + " is not a power of two");
  if (std::uint64_t(bps) * spc > kMaxClusterBytes) return Fail("FAT boot sector: the cluster size is too large");
  std::uint32_t reserved = ReadLe16(bs + kBpbReservedSectors);
  if (reserved == 0) return Fail("FAT boot sector: no reserved sectors");
  std::uint32_t fats = bs[kBpbNumberOfFats];
  if (fats == 0 || fats > 16) return Fail("FAT boot sector: number of FATs " + std::to_string(fats) + " is out of range");
  std::uint32_t rootEntries = ReadLe16(bs + kBpbRootEntries);
  std::uint64_t total = ReadLe16(bs + kBpbTotalSectors16) ? ReadLe16(bs + kBpbTotalSectors16) : ReadLe32(bs + kBpbTotalSectors32);
  if (total == 0) return Fail("FAT boot sector: the sector count is zero");
  std::uint64_t fatSize = ReadLe16(bs + kBpbFatSize16) ? ReadLe16(bs + kBpbFatSize16) : ReadLe32(bs + kBpbFatSize32);
  if (fatSize == 0) return Fail("FAT boot sector: the FAT size is zero");
  if (total > src.Size() / bps) return Fail("FAT boot sector: the file system is larger than its volume");
  std::uint64_t rootSectors = (std::uint64_t(rootEntries) * 32 + bps - 1) / bps;
  std::uint64_t firstData = reserved + fats * fatSize + rootSectors;
  if (firstData >= total) return Fail("FAT boot sector: the volume has no data area");
  std::uint64_t clusters = (total - firstData) / spc;
  if (clusters == 0) return Fail("FAT boot sector: the volume has no clusters");
  f.kind = clusters < 4085 ? FsKind::Fat12 : clusters < 65525 ? FsKind::Fat16 : FsKind::Fat32;
  bool fat32 = f.kind == FsKind::Fat32;
  if (fat32 && (rootEntries != 0 || ReadLe16(bs + kBpbFatSize16) != 0))
    return Fail("FAT boot sector: a FAT32 volume cannot have a fixed root folder");
  if (!fat32 && rootEntries == 0) return Fail("FAT boot sector: the root folder has no entries");
  if (((clusters + 2) * FatEntryBits(f.kind) + 7) / 8 > fatSize * bps)
    return Fail("FAT boot sector: the FAT is too small for the cluster count");
  f.fileSystemName = fat32 ? "FAT32" : "FAT";
  f.bytesPerSector = bps;
  f.bytesPerCluster = bps * spc;
  f.totalSectors = total;
  f.clusterCount = clusters;
  f.fatOffset = std::uint64_t(reserved) * bps;
  f.dataOffset = firstData * bps;
  std::size_t ext = fat32 ? kFat32ExtendedBoot : kFat16ExtendedBoot;
  std::uint8_t signature = bs[ext + kExtBootSignature];
  f.serial = signature == 0x28 || signature == 0x29 ? ReadLe32(bs + ext + kExtVolumeSerial) : 0;
  if (FsError e = CheckMediaEntry(src, f, fats, fatSize)) return e;

  // The label Windows shows is the root folder's volume-label entry.
  if (!fat32) {
    std::uint64_t rootOffset = (reserved + fats * fatSize) * bps;
    std::vector<std::uint8_t> root(rootEntries * 32ull);
    if (!src.Read(rootOffset, root.data(), root.size())) return Fail("FAT: the root folder cannot be read");
    ScanLabel(root.data(), root.size(), f);
  } else {
    std::vector<std::uint8_t> block(f.bytesPerCluster);
    std::vector<std::uint32_t> entry;
    FsError readError;
    bool ended = false;
    FsError e = FollowFatChain(
        f, ReadLe32(bs + kBpb32RootCluster) & 0x0FFFFFFF, clusters,
        [&](std::uint32_t cluster, std::uint32_t& next) {
          if (FsError err = ReadFatEntries(src, f, cluster, 1, entry)) return err;
          next = entry[0];
          return FsError{};
        },
        [&](std::uint32_t cluster) {
          if (!src.Read(f.dataOffset + std::uint64_t(cluster - 2) * f.bytesPerCluster, block.data(), block.size())) {
            readError = Fail("FAT32: the root folder cannot be read");
            return false;
          }
          return !ScanLabel(block.data(), block.size(), f);
        },
        ended);
    if (e) return Fail("FAT32: the root folder cannot be followed: " + e.message);
    if (readError) return readError;
  }
  return {};
}

FsError FatBitmap(const ByteSource& src, const FileSystemFacts& f, std::uint64_t start, std::uint64_t count,
                  std::vector<std::uint8_t>& bits) {
  bits.assign((count + 7) / 8, 0);
  constexpr std::uint64_t kChunk = 1u << 16;
  std::vector<std::uint32_t> entries;
  for (std::uint64_t done = 0; done < count; done += kChunk) {
    std::uint64_t n = std::min(kChunk, count - done);
    if (FsError e = ReadFatEntries(src, f, start + done + 2, n, entries)) return e;
    for (std::uint64_t i = 0; i < n; ++i)
      if (entries[i] != 0) bits[(done + i) / 8] |= static_cast<std::uint8_t>(1u << ((done + i) % 8));
  }
  return {};
}

FsError ReadNtfs(const ByteSource& src, const std::uint8_t* bs, FileSystemFacts& f, bool countFree) {
  std::uint32_t bps = ReadLe16(bs + kBpbBytesPerSector);
  if (!IsPow2(bps) || bps < 256 || bps > 4096)
    return Fail("NTFS boot sector: bytes per sector " + std::to_string(bps) + " is out of range");
  std::uint32_t raw = bs[kBpbSectorsPerCluster];
  std::uint32_t spc = raw <= 0x80 ? raw : (raw >= 0xF4 ? (1u << (256 - raw)) : 0);
  if (!IsPow2(spc)) return Fail("NTFS boot sector: sectors per cluster is not a power of two");
  if (std::uint64_t(bps) * spc > kMaxClusterBytes) return Fail("NTFS boot sector: the cluster size is too large");
  f.kind = FsKind::Ntfs;
  f.fileSystemName = "NTFS";
  f.bytesPerSector = bps;
  f.bytesPerCluster = bps * spc;
  f.totalSectors = ReadLe64(bs + kNtfsTotalSectors);
  if (f.totalSectors == 0 || f.totalSectors > src.Size() / bps)
    return Fail("NTFS boot sector: the sector count does not fit the volume");
  f.clusterCount = f.totalSectors / spc;
  if (f.clusterCount == 0) return Fail("NTFS boot sector: the volume has no clusters");
  f.mftStartLcn = ReadLe64(bs + kNtfsMftLcn);
  f.mft2StartLcn = ReadLe64(bs + kNtfsMftMirrorLcn);
  if (f.mftStartLcn >= f.clusterCount || f.mft2StartLcn >= f.clusterCount)
    return Fail("NTFS boot sector: the MFT lies outside the volume");
  auto cpr = static_cast<std::int8_t>(bs[kNtfsClustersPerFileRecord]);
  std::uint64_t recSize = cpr > 0 ? std::uint64_t(cpr) * f.bytesPerCluster : (cpr < 0 && cpr >= -31 ? 1ull << -cpr : 0);
  if (!IsPow2(recSize) || recSize < 512 || recSize > 65536)
    return Fail("NTFS boot sector: the file record size is out of range");
  f.bytesPerFileRecord = static_cast<std::uint32_t>(recSize);
  f.serial = ReadLe64(bs + kNtfsVolumeSerial);

  MftMap mft;
  if (FsError e = ReadMftMap(src, f, mft)) return e;
  f.mftValidDataLength = mft.initializedSize;
  std::vector<std::uint8_t> rec;
  bool present = false;

  if (FsError e = ReadMftRecord(src, f, mft, kMftVolumeRecord, "the $Volume record", rec)) return e;
  Attribute name;
  if (FsError e = FindAttribute(rec, kAttrVolumeName, "the $Volume record", name, present)) return e;
  if (present && !name.nonResident) {
    if (name.valueLength % 2 != 0 || name.valueLength > 256) return Fail("NTFS: the volume name has a bad length");
    auto text = Utf16LEBytesToUtf8(name.value, name.valueLength);
    if (!text) return Fail("NTFS: the volume name is not UTF-16");
    f.label = *text;
  }

  if (FsError e = ReadMftRecord(src, f, mft, kMftBitmapRecord, "the $Bitmap record", rec)) return e;
  Attribute bitmap;
  if (FsError e = FindAttribute(rec, kAttrData, "the $Bitmap record", bitmap, present)) return e;
  if (!present) return Fail("NTFS: the $Bitmap record has no data attribute");
  if (bitmap.dataSize < (f.clusterCount + 7) / 8) return Fail("NTFS: the cluster bitmap is shorter than the volume");
  f.bitmapDataSize = bitmap.dataSize;
  if (bitmap.nonResident) {
    f.bitmapRuns = std::move(bitmap.runs);
  } else {
    f.residentBitmap.assign(bitmap.value, bitmap.value + bitmap.valueLength);
  }
  // Windows works the zone out at mount time; it starts with the MFT and spans an eighth of the volume.
  f.mftZoneStart = f.mftStartLcn;
  f.mftZoneEnd = std::min(f.clusterCount - 1, f.mftStartLcn + f.clusterCount / 8);
  if (countFree) return CountFreeClusters(src, f);
  return {};
}

}  // namespace

WindowSource::WindowSource(std::shared_ptr<const ByteSource> base, std::uint64_t offset, std::uint64_t size)
    : base_(std::move(base)), offset_(offset) {
  std::uint64_t const whole = base_->Size();
  size_ = offset < whole ? std::min(size, whole - offset) : 0;
}

bool WindowSource::Read(std::uint64_t offset, void* buffer, std::size_t size) const {
  if (offset > size_ || size > size_ - offset) return false;
  return base_->Read(offset_ + offset, buffer, size);
}

bool MemorySource::Read(std::uint64_t offset, void* buffer, std::size_t size) const {
  if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
  if (size) std::memcpy(buffer, bytes_.data() + offset, size);
  return true;
}

namespace {
// Host code: a file or block device read with pread.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) const override {
    if (offset > size_ || size > size_ - offset) return false;
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
      ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<std::uint64_t>(n);
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};
}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const std::string& hostPath) {
  int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) size = bytes;
  }
  return std::make_unique<FileSource>(fd, size);
}

FsError DecodeRunList(const std::uint8_t* data, std::size_t size, std::uint64_t startVcn, std::vector<Run>& runs) {
  runs.clear();
  std::uint64_t vcn = startVcn;
  std::int64_t lcn = 0;
  std::size_t i = 0;
  while (i < size) {
    std::uint8_t h = data[i];
    if (h == 0) return {};
    unsigned ls = h & 0x0F, os = h >> 4;
    if (ls == 0 || ls > 8 || os > 8) return Fail("run list: a run header is malformed");
    if (size - i - 1 < ls + os) return Fail("run list: a run reaches past the attribute");
    std::uint64_t length = 0;
    for (unsigned k = 0; k < ls; ++k) length |= std::uint64_t(data[i + 1 + k]) << (8 * k);
    if (length == 0 || length > (1ull << 48)) return Fail("run list: a run length is out of range");
    Run r{vcn, length, -1};
    if (os > 0) {
      std::uint64_t delta = 0;
      for (unsigned k = 0; k < os; ++k) delta |= std::uint64_t(data[i + 1 + ls + k]) << (8 * k);
      if (os < 8 && (delta >> (8 * os - 1)) & 1) delta |= ~0ull << (8 * os);  // sign-extend
      auto d = static_cast<std::int64_t>(delta);
      if ((d > 0 && lcn > (std::int64_t(1) << 48)) || (d < -(std::int64_t(1) << 48)) || d > (std::int64_t(1) << 48))
        return Fail("run list: a run offset is out of range");
      lcn += d;
      if (lcn < 0) return Fail("run list: a run starts before the volume");
      r.lcn = lcn;
    }
    runs.push_back(r);
    if (runs.size() > (1u << 20)) return Fail("run list: too many runs");
    vcn += length;
    i += 1 + ls + os;
  }
  return Fail("run list: no end marker");
}

FsError ReadFileSystemFacts(const ByteSource& source, FileSystemFacts& facts, bool countFree) {
  facts = FileSystemFacts{};
  std::uint8_t bs[512];
  if (!source.Read(0, bs, sizeof bs)) return Fail("the boot sector cannot be read");
  if (std::memcmp(bs + kBootOemName, "NTFS    ", 8) == 0) return ReadNtfs(source, bs, facts, countFree);
  if (bs[kBootSignature] != 0x55 || bs[kBootSignature + 1] != 0xAA) return Fail("the boot sector has no boot signature: not a FAT or NTFS volume");
  if (bs[kBootJump] != 0xEB && bs[kBootJump] != 0xE9) return Fail("the boot sector has no jump instruction: not a FAT or NTFS volume");
  if (FsError e = ReadFat(source, bs, facts)) return e;
  if (countFree) return CountFreeClusters(source, facts);
  return {};
}

FsError CountFreeClusters(const ByteSource& source, FileSystemFacts& facts) {
  std::vector<std::uint8_t> bits;
  if (FsError e = ReadVolumeBitmap(source, facts, 0, facts.clusterCount, bits)) return e;
  facts.freeClusters = CountZeroBits(bits, facts.clusterCount);
  return {};
}

FsError ReadVolumeBitmap(const ByteSource& source, const FileSystemFacts& f, std::uint64_t startLcn,
                         std::uint64_t count, std::vector<std::uint8_t>& bits) {
  if (startLcn % 8 != 0 || startLcn > f.clusterCount || count > f.clusterCount - startLcn)
    return Fail("volume bitmap: the range lies outside the volume");
  if (f.kind != FsKind::Ntfs) return FatBitmap(source, f, startLcn, count, bits);
  bits.assign((count + 7) / 8, 0);
  if (bits.empty()) return {};
  std::uint64_t first = startLcn / 8;
  if (first + bits.size() > f.bitmapDataSize) return Fail("NTFS: the cluster bitmap is shorter than the volume");
  if (!f.residentBitmap.empty() || f.bitmapRuns.empty()) {
    if (first + bits.size() > f.residentBitmap.size()) return Fail("NTFS: the cluster bitmap is shorter than the volume");
    std::memcpy(bits.data(), f.residentBitmap.data() + first, bits.size());
  } else if (FsError e = ReadRuns(source, f, f.bitmapRuns, first, bits.data(), bits.size())) {
    return e;
  }
  if (count % 8) bits.back() &= static_cast<std::uint8_t>((1u << (count % 8)) - 1);
  return {};
}

}  // namespace win::storage
