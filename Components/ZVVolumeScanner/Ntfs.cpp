#include "Components/ZVVolumeScanner/Ntfs.h"

#include <algorithm>
#include <cstring>

#include "Platform/core/LittleEndian.h"

namespace ZVVolScan {

using namespace win::storage;
using win::ReadLe16;
using win::ReadLe32;
using win::ReadLe64;

namespace {

constexpr std::uint64_t kUpCaseRecord = 10;
constexpr std::size_t kUpCaseBytes = 65536 * 2;
// An index block: the VCN it says it is, and its index header with the offset of its entries.
constexpr std::size_t kIbVcn = 16;
constexpr std::size_t kIbHeader = 24;
constexpr std::size_t kIhEntriesOffset = 0;
constexpr std::size_t kFnCreation = 8, kFnWrite = 16, kFnAccess = 32, kFnDataSize = 48, kFnFlags = 56;

TNtfsAttribute Take(const Attribute& a) {
  TNtfsAttribute t;
  t.type = a.type;
  t.name = a.name;
  t.nonResident = a.nonResident;
  t.flags = a.flags;
  if (!a.nonResident) {
    t.value.assign(a.value, a.value + a.valueLength);
    t.dataSize = t.initializedSize = a.valueLength;
  } else {
    t.lowestVcn = a.startVcn;
    t.dataSize = a.dataSize;
    t.initializedSize = a.initializedSize;
    t.runs = a.runs;
  }
  return t;
}

}  // namespace

// ---------------------------------------------------------------- the drive's bytes

// The drive's sectors as bytes, for the shared record readers: reads of any size and offset,
// split into device reads whose sector count fits its 16 bits.
class TNTFSdrive::Source final : public ByteSource {
 public:
  explicit Source(TNTFSdrive& drive) : drive_(drive) {}
  // The drive's sectors; a drive given no count, or the whole device's, reaches one cylinder
  // past the device's count (a logical drive's geometry rounds its end down to whole
  // cylinders, short of the volume), and reads past the real end fail at the device.
  std::uint64_t Size() const override {
    constexpr std::uint64_t kCylinder = 255 * 63;
    std::uint32_t const bps = SectorSize();
    std::uint64_t sectors = drive_.totalSectors;
    std::uint64_t const whole = drive_.device && drive_.device->totalSectors > drive_.sectorOffset
                                    ? drive_.device->totalSectors - drive_.sectorOffset
                                    : 0;
    if (whole && (!sectors || sectors == whole)) sectors = whole + kCylinder;
    return sectors > ~std::uint64_t(0) / bps ? 0 : sectors * bps;
  }
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) const override {
    std::uint64_t const total = Size();
    if (offset > total || size > total - offset) return false;
    std::uint32_t const bps = SectorSize();
    auto* out = static_cast<std::uint8_t*>(buffer);
    // A partial first sector, whole sectors straight into the buffer, a partial last sector.
    if (offset % bps) {
      std::size_t const at = static_cast<std::size_t>(offset % bps);
      std::size_t const n = std::min<std::size_t>(size, bps - at);
      if (!Partial(offset / bps, at, out, n)) return false;
      out += n;
      offset += n;
      size -= n;
    }
    std::uint64_t whole = size / bps;
    std::uint64_t sector = offset / bps;
    while (whole > 0) {
      std::uint16_t const n = static_cast<std::uint16_t>(std::min<std::uint64_t>(whole, 0xFFFF));
      if (!drive_.ReadSec(sector, n, out, true)) return false;
      sector += n;
      whole -= n;
      out += std::size_t(n) * bps;
    }
    if (size % bps) return Partial(sector, 0, out, size % bps);
    return true;
  }

 private:
  std::uint32_t SectorSize() const {
    return drive_.device && drive_.device->bytesPerSector ? drive_.device->bytesPerSector : 512;
  }
  bool Partial(std::uint64_t sector, std::size_t at, std::uint8_t* out, std::size_t n) const {
    scratch_.resize(SectorSize());
    if (!drive_.ReadSec(sector, 1, scratch_.data(), true)) return false;
    std::memcpy(out, scratch_.data() + at, n);
    return true;
  }

  TNTFSdrive& drive_;
  mutable std::vector<std::uint8_t> scratch_;
};

// ---------------------------------------------------------------- file names

bool TNtfsFileName::Decode(const std::uint8_t* value, std::size_t size, TNtfsFileName& out) {
  if (size < kFnName) return false;
  std::size_t const units = value[kFnNameLength];
  if (kFnName + 2 * units > size || units == 0) return false;
  out.parent = ReadLe64(value + kFnParent);
  out.creationTime = ReadLe64(value + kFnCreation);
  out.writeTime = ReadLe64(value + kFnWrite);
  out.accessTime = ReadLe64(value + kFnAccess);
  out.dataSize = ReadLe64(value + kFnDataSize);
  out.flags = ReadLe32(value + kFnFlags);
  out.nameSpace = value[kFnNamespace];
  out.name.resize(units);
  for (std::size_t i = 0; i < units; ++i) out.name[i] = static_cast<char16_t>(ReadLe16(value + kFnName + 2 * i));
  return true;
}

// ---------------------------------------------------------------- mounting

TNTFSdrive::TNTFSdrive() : source_(std::make_unique<Source>(*this)) {
  dbg().DebugOut("Creating drive object... (TNTFSdrive.create)");
}

TNTFSdrive::~TNTFSdrive() { dbg().DebugOut("Destroying drive object... (TNTFSdrive.destroy)"); }

bool TNTFSdrive::Fail(const std::string& why, const char* where) {
  lastError_ = why;
  dbg().DebugOut(why + " (TNTFSdrive." + where + ")");
  return false;
}

void TNTFSdrive::NoteCut(const std::string& why) {
  listingCut_ = true;
  lastError_ = why;
  dbg().DebugOut(why + " (TNTFSdrive)");
}

bool TNTFSdrive::ReadSec(std::uint64_t sector, std::uint16_t count, void* buffer, bool showErrors) {
  if (!device || sector > ~std::uint64_t(0) - sectorOffset) return false;
  if (device->ReadSec(sector + sectorOffset, count, buffer, showErrors)) return true;
  dbg().DebugOut("error reading sector: " + std::to_string(sector) + ", count: " + std::to_string(count) +
                 " (TNTFSdrive.ReadSec) ");
  return false;
}

bool TNTFSdrive::MountDrive(bool) {
  dbg().DebugOut("Mounting drive...");
  // The boot sector, its sizes checked against each other and the volume, and $MFT's map: the
  // storage area's readers, which every NTFS reader of the system shares.
  if (FsError e = ReadFileSystemFacts(*source_, facts_, false)) return Fail(e, "MountDrive");
  if (facts_.kind != FsKind::Ntfs) return Fail("not an NTFS volume", "MountDrive");
  if (!source_->Read(0, bootSec, sizeof bootSec)) return Fail("the boot sector cannot be read", "MountDrive");
  if (device && device->bytesPerSector && device->bytesPerSector != facts_.bytesPerSector)
    return Fail("boot sector disagrees with its device: " + std::to_string(facts_.bytesPerSector) +
                    " bytes per sector on a device of " + std::to_string(device->bytesPerSector),
                "MountDrive");
  bytesPerSector = facts_.bytesPerSector;
  bytesPerCluster = facts_.bytesPerCluster;
  sectorsPerCluster = bytesPerCluster / bytesPerSector;
  bytesPerFileRecord = facts_.bytesPerFileRecord;
  mftStartLcn = facts_.mftStartLcn;
  clusterCount = facts_.clusterCount;
  volumeSectors = facts_.totalSectors;
  // Clusters per index block: a count of clusters, or (negative) the power of two of the bytes.
  auto const perBlock = static_cast<std::int8_t>(bootSec[0x44]);
  std::uint64_t const blockBytes = perBlock > 0 ? std::uint64_t(perBlock) * bytesPerCluster
                                   : perBlock < 0 && perBlock >= -31 ? std::uint64_t(1) << -perBlock
                                                                     : 0;
  if (!IsPow2(blockBytes) || blockBytes < 512 || blockBytes > 65536)
    return Fail("bad parameter in boot sector: index blocks of " + std::to_string(blockBytes) +
                    " bytes (512 bytes to 64 KiB are read)",
                "MountDrive");
  bytesPerIndexBlock = static_cast<std::uint32_t>(blockBytes);
  dbg().DebugOut("BytesPerIndexBlock: " + std::to_string(bytesPerIndexBlock));
  dbg().DebugOut("bootb.ClustersPerFileRecord: " + std::to_string(static_cast<std::int8_t>(bootSec[0x40])));
  dbg().DebugOut("bootb.MFTStartLcn: " + std::to_string(mftStartLcn));
  dbg().DebugOut("bootb.SectorsPerCluster: " + std::to_string(sectorsPerCluster));
  dbg().DebugOut("bootb.BytesPerSector: " + std::to_string(bytesPerSector));
  if (!LoadMFT()) return false;

  name = facts_.label;
  TFileRecord volume;
  if (ReadFileRecord(kMftVolumeRecord, volume)) {
    TNtfsAttribute info;
    if (FindAttribute(volume, kAttrVolumeInformation, "", 0, info) && !info.nonResident && info.value.size() >= 12) {
      majorVersion = info.value[8];
      minorVersion = info.value[9];
      volumeFlags = ReadLe16(info.value.data() + 10);
      dbg().DebugOut("Volume MajorVersion: " + std::to_string(majorVersion) + ", MinorVersion: " +
                     std::to_string(minorVersion) + ", flags: " + std::to_string(volumeFlags) +
                     " (TNTFSdrive.MountDrive)");
      if (volumeFlags & 1) dbg().DebugOut("Dirty flag set! run chkdsk /f (TNTFSdrive.MountDrive)");
    } else {
      dbg().DebugOut("ERR Attribute \"VolumeInformation\" not found... (TNTFSdrive.MountDrive)");
    }
  }
  dbg().DebugOut("Drive mounted: " + name + " (TNTFSdrive.MountDrive)");

  // $UpCase: the order of every folder's index. Without it names compare by their code units'
  // simple upper case.
  upcase_.clear();
  TFileRecord upcase;
  TNtfsAttribute table;
  std::vector<std::uint8_t> bytes;
  if (ReadFileRecord(kUpCaseRecord, upcase) && GatherAttribute(upcase, kUpCaseRecord, kAttrData, "", table) &&
      AttributeValueSize(table) == kUpCaseBytes && ReadAttribute(table, bytes)) {
    upcase_.resize(65536);
    for (std::size_t i = 0; i < upcase_.size(); ++i) upcase_[i] = static_cast<char16_t>(ReadLe16(bytes.data() + 2 * i));
  } else {
    dbg().DebugOut("$UpCase cannot be read: names compare by their simple upper case (TNTFSdrive.MountDrive)");
  }
  CreateStartItems();
  lastError_.clear();
  return true;
}

bool TNTFSdrive::LoadMFT() {
  dbg().DebugOut("Loading MFT... (TNTFSdrive.LoadMFT)");
  dbg().DebugOut("BytesPerFileRecord: " + std::to_string(bytesPerFileRecord));
  // The MFT's map (its runs, joined through its attribute list) and its bitmap, read whole.
  if (FsError e = records_.Open(*source_, facts_)) {
    mftRecord.clear();
    return Fail("Error reading MFT: " + e.message, "LoadMFT");
  }
  if (!ReadFileRecord(0, mftRecord)) {
    mftRecord.clear();
    return false;
  }
  dbg().DebugOut("...............MFT loaded... (TNTFSdrive.LoadMFT)");
  return true;
}

bool TNTFSdrive::MftRecordInUse(std::uint64_t index) const {
  const std::vector<std::uint8_t>& bits = records_.InUse();
  return index / 8 < bits.size() && (bits[index / 8] >> (index % 8)) & 1;
}

// ---------------------------------------------------------------- records and attributes

bool TNTFSdrive::ReadFileRecord(std::uint64_t index, TFileRecord& record) {
  if (records_.Count() == 0) return Fail("the MFT is not loaded", "ReadFileRecord");
  if (index >= records_.Count())
    return Fail("record " + std::to_string(index) + " lies beyond the MFT", "ReadFileRecord");
  if (FsError e = records_.Read(index, record)) return Fail(e, "ReadFileRecord");
  return true;
}

bool TNTFSdrive::FindAttribute(const TFileRecord& record, std::uint32_t type, std::string_view attrName, int index,
                               TNtfsAttribute& found) {
  int seen = 0;
  bool present = false;
  FsError e = ForEachAttribute(record, "a file record", [&](const Attribute& a) {
    if (a.type != type || a.name != attrName) return true;
    if (seen++ < index) return true;
    found = Take(a);
    present = true;
    return false;
  });
  if (e) return Fail(e, "FindAttribute");
  return present;
}

bool TNTFSdrive::FindAttributeFileName(const TFileRecord& record, TNtfsFileName& out) {
  // Win32 names first; a POSIX name (what a name that differs only in case, or a hard link
  // made outside Windows, has) next; a DOS name last.
  int best = -1;
  FsError e = ForEachAttribute(record, "a file record", [&](const Attribute& a) {
    if (a.type != kAttrFileName || a.nonResident) return true;
    TNtfsFileName n;
    if (!TNtfsFileName::Decode(a.value, a.valueLength, n)) return true;
    int const rank = n.nameSpace == 1 || n.nameSpace == 3 ? 3 : n.nameSpace == 0 ? 2 : 1;
    if (rank > best) {
      best = rank;
      out = std::move(n);
    }
    return best < 3;
  });
  if (e) return Fail(e, "FindAttributeFileName");
  return best > 0;
}

bool TNTFSdrive::ReadAttributeList(const TFileRecord& record, std::vector<AttributeListEntry>& entries) {
  entries.clear();
  TNtfsAttribute list;
  if (!FindAttribute(record, kAttrAttributeList, "", 0, list)) return false;
  std::vector<std::uint8_t> value;
  if (list.nonResident && list.dataSize > kMaxAttributeListBytes)
    return Fail("an attribute list is longer than any may be", "ReadAttributeList");
  // A long list lives in clusters of its own, mapped by the runs of the attribute's header.
  if (!ReadAttribute(list, value, kMaxAttributeListBytes)) return false;
  if (FsError e = DecodeAttributeList(value.data(), value.size(), entries)) {
    entries.clear();
    return Fail(e, "ReadAttributeList");
  }
  return true;
}

bool TNTFSdrive::FindAttributeListEntry(const std::vector<AttributeListEntry>& entries, std::uint32_t type,
                                        std::string_view attrName, int index, AttributeListEntry& entry) {
  int seen = 0;
  for (const AttributeListEntry& e : entries)
    if (e.type == type && e.name == attrName && seen++ == index) {
      entry = e;
      return true;
    }
  return false;
}

bool TNTFSdrive::GatherAttribute(const TFileRecord& record, std::uint64_t recordNumber, std::uint32_t type,
                                 std::string_view attrName, TNtfsAttribute& found) {
  std::vector<TNtfsAttribute> pieces;
  auto collect = [&](const TFileRecord& rec) {
    return ForEachAttribute(rec, "a file record", [&](const Attribute& a) {
      if (a.type == type && a.name == attrName) pieces.push_back(Take(a));
      return true;
    });
  };
  if (FsError e = collect(record)) return Fail(e, "GatherAttribute");
  std::vector<AttributeListEntry> entries;
  if (ReadAttributeList(record, entries)) {
    bool const baseInUse = ReadLe16(&record[kRecFlags]) & kRecInUse;
    std::set<std::uint64_t> read{recordNumber};
    TFileRecord extension;
    for (const AttributeListEntry& entry : entries) {
      std::uint64_t const number = entry.reference & kMftRecordNumberMask;
      if (entry.type != type || entry.name != attrName || number == 0 || !read.insert(number).second) continue;
      // Only a record that says it belongs to this file, and is in use as the file is.
      if (!ReadFileRecord(number, extension)) continue;
      if ((ReadLe64(&extension[kRecBaseRecord]) & kMftRecordNumberMask) != recordNumber) continue;
      if (static_cast<bool>(ReadLe16(&extension[kRecFlags]) & kRecInUse) != baseInUse) continue;
      if (FsError e = collect(extension)) return Fail(e, "GatherAttribute");
    }
  }
  if (pieces.empty()) return false;
  if (pieces.size() == 1 || !pieces.front().nonResident) {
    found = std::move(pieces.front());
    return true;
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.lowestVcn < b.lowestVcn; });
  found = std::move(pieces.front());
  if (found.lowestVcn != 0) return Fail("an attribute's first piece is missing", "GatherAttribute");
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (!pieces[i].nonResident || pieces[i].lowestVcn != found.EndVcn())
      return Fail("the pieces of an attribute do not join up", "GatherAttribute");
    found.runs.insert(found.runs.end(), pieces[i].runs.begin(), pieces[i].runs.end());
  }
  return true;
}

std::uint64_t TNTFSdrive::AttributeAllocatedSize(const TNtfsAttribute& a) const {
  return a.nonResident ? (a.EndVcn() - a.lowestVcn) * bytesPerCluster : a.value.size();
}

// ---------------------------------------------------------------- runs and values

bool TNTFSdrive::FindRun(const TNtfsAttribute& a, std::uint64_t vcn, std::int64_t& lcn, std::uint64_t& count) {
  if (!a.nonResident) return false;
  auto it = std::upper_bound(a.runs.begin(), a.runs.end(), vcn, [](std::uint64_t v, const Run& r) { return v < r.vcn; });
  if (it == a.runs.begin()) return false;
  --it;
  if (vcn - it->vcn >= it->length) return false;
  lcn = it->lcn < 0 ? -1 : it->lcn + static_cast<std::int64_t>(vcn - it->vcn);
  count = it->length - (vcn - it->vcn);
  return true;
}

bool TNTFSdrive::ReadLCN(std::uint64_t lcn, std::uint64_t count, void* buffer) {
  if (lcn > clusterCount || count > clusterCount - lcn || count > (std::uint64_t(1) << 31) / bytesPerCluster)
    return Fail("clusters " + std::to_string(lcn) + " + " + std::to_string(count) + " lie outside the volume", "ReadLCN");
  if (!source_->Read(lcn * bytesPerCluster, buffer, static_cast<std::size_t>(count * bytesPerCluster)))
    return Fail("cluster " + std::to_string(lcn) + " cannot be read", "ReadLCN");
  return true;
}

bool TNTFSdrive::ReadExternalAttribute(const TNtfsAttribute& a, std::uint64_t vcn, std::uint64_t count, void* buffer) {
  if (!a.nonResident || vcn < a.lowestVcn || vcn > a.EndVcn() || count > a.EndVcn() - vcn ||
      count > (std::uint64_t(1) << 31) / bytesPerCluster)
    return Fail("Error finding run! FindRun (vcn: " + std::to_string(vcn) + ")", "ReadExternalAttribute");
  if (FsError e = ReadRuns(*source_, facts_, a.runs, vcn * bytesPerCluster, static_cast<std::uint8_t*>(buffer),
                           static_cast<std::size_t>(count * bytesPerCluster)))
    return Fail(e, "ReadExternalAttribute");
  return true;
}

bool TNTFSdrive::ReadVCN(const TFileRecord& record, std::uint64_t recordNumber, std::uint32_t type, std::uint64_t vcn,
                         std::uint64_t count, void* buffer) {
  TNtfsAttribute a;
  if (!GatherAttribute(record, recordNumber, type, "", a)) return false;
  return ReadExternalAttribute(a, vcn, count, buffer);
}

bool TNTFSdrive::ReadAttribute(const TNtfsAttribute& a, std::vector<std::uint8_t>& out, std::uint64_t limit) {
  std::uint64_t const size = AttributeValueSize(a);
  if (size > limit) return Fail("an attribute of " + std::to_string(size) + " bytes is larger than read", "ReadAttribute");
  out.assign(static_cast<std::size_t>(size), 0);
  return BlockReadAttribute(a, out.data(), size, 0) == size;
}

std::uint64_t TNTFSdrive::BlockReadAttribute(const TNtfsAttribute& a, void* buffer, std::uint64_t count,
                                             std::uint64_t offset) {
  std::uint64_t const size = AttributeValueSize(a);
  if (offset >= size || count == 0) return 0;
  std::uint64_t const n = std::min(count, size - offset);
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (!a.nonResident) {
    std::memcpy(out, a.value.data() + offset, static_cast<std::size_t>(n));
    return n;
  }
  // Past the initialized size the value reads as zeros.
  std::uint64_t const init = std::min(a.initializedSize, size);
  std::uint64_t const fromDisk = offset < init ? std::min(n, init - offset) : 0;
  if (fromDisk) {
    if (FsError e = ReadRuns(*source_, facts_, a.runs, offset, out, static_cast<std::size_t>(fromDisk))) {
      Fail(e, "BlockReadAttribute");
      return 0;
    }
  }
  std::memset(out + fromDisk, 0, static_cast<std::size_t>(n - fromDisk));
  return n;
}

bool TNTFSdrive::ReadIndexBlock(const TNtfsAttribute& allocation, std::uint64_t vcn, std::vector<std::uint8_t>& block) {
  std::uint64_t const at = vcn * IndexVcnBytes();
  if (vcn > AttributeValueSize(allocation) / IndexVcnBytes() || at + bytesPerIndexBlock > AttributeValueSize(allocation))
    return Fail("index block " + std::to_string(vcn) + " lies beyond its index", "ReadIndexBlock");
  block.assign(bytesPerIndexBlock, 0);
  if (BlockReadAttribute(allocation, block.data(), bytesPerIndexBlock, at) != bytesPerIndexBlock) return false;
  std::size_t const headerEnd = kIbHeader + ReadLe32(&block[kIbHeader + kIhEntriesOffset]);
  std::string const what = "index block " + std::to_string(vcn);
  if (FsError e = ApplyUpdateSequence(block, "INDX", headerEnd, what.c_str())) return Fail(e, "ReadIndexBlock");
  if (ReadLe64(&block[kIbVcn]) != vcn) return Fail(what + " says it is block " + std::to_string(ReadLe64(&block[kIbVcn])), "ReadIndexBlock");
  return true;
}

bool TNTFSdrive::BitmapBitSet(std::uint64_t lcn) {
  if (lcn >= clusterCount) return false;
  std::uint64_t const first = lcn - lcn % 8;
  std::vector<std::uint8_t> bits;
  if (FsError e = ReadVolumeBitmap(*source_, facts_, first, std::min<std::uint64_t>(8, clusterCount - first), bits)) {
    Fail(e, "BitmapAttributeBitSet");
    return false;
  }
  return !bits.empty() && (bits[0] >> (lcn % 8)) & 1;
}

char16_t TNTFSdrive::UpCase(char16_t c) const {
  if (!upcase_.empty()) return upcase_[c];
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

int TNTFSdrive::CompareNames(std::u16string_view a, std::u16string_view b) const {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    char16_t const x = UpCase(a[i]), y = UpCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace ZVVolScan
