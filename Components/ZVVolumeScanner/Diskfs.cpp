#include "Components/ZVVolumeScanner/Diskfs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "Components/ZVVolumeScanner/Helpers.h"
#include "Components/ZVVolumeScanner/SaveTarget.h"
#include "Outside/Corekit/Stringhelper.h"
#include "Platform/core/CodePages.h"
#include "Platform/core/FileTypes.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/Storage.h"
#include "Platform/ui/MessageBox.h"

namespace ZVVolScan {

namespace {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) { return win::ReadLe32(p); }

std::uint8_t ShortNameChecksum(const std::uint8_t* name11) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

// The 13 UTF-16 characters of one long-name entry.
void LongNameChars(const std::uint8_t* raw, char16_t* out) {
  static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; i < 13; ++i) out[i] = static_cast<char16_t>(Le16(raw + kOffsets[i]));
}

// UTF-16 up to its terminating zero (padding 0xFFFF after it is dropped too), as UTF-8.
std::string LongNameText(std::u16string_view chars) {
  std::u16string_view name = chars.substr(0, chars.find(u'\0'));
  while (!name.empty() && name.back() == 0xFFFF) name.remove_suffix(1);
  return win::Utf16ToUtf8(name);
}

// Bytes of the OEM page (850) as UTF-8; every byte has a character there.
std::string OemText(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return {};
  char16_t wide[16] = {};
  int const n = win::MultiByteToWideChar(win::CP_OEMCP, 0, reinterpret_cast<const char*>(bytes), static_cast<int>(size),
                                         wide, 16);
  return win::Utf16ToUtf8(std::u16string_view(wide, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// The 8.3 name of a short entry: blanks at the ends of both parts dropped, the lower-case flags
// of the entry honoured, a first byte 0x05 read as 0xE5 and a deleted entry's lost first
// character shown as "_".
std::string ShortName(const std::uint8_t* raw) {
  std::uint8_t base[8], ext[3];
  std::memcpy(base, raw, 8);
  std::memcpy(ext, raw + 8, 3);
  bool const deleted = raw[0] == 0xE5;
  if (raw[0] == 0x05) base[0] = 0xE5;
  std::size_t baseLength = 8, extLength = 3;
  while (baseLength && base[baseLength - 1] == ' ') --baseLength;
  while (extLength && ext[extLength - 1] == ' ') --extLength;
  auto lower = [](std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<std::uint8_t>(p[i] + 32);
  };
  if (raw[12] & 0x08) lower(base, baseLength);
  if (raw[12] & 0x10) lower(ext, extLength);
  std::string name = deleted ? "_" + OemText(base + 1, baseLength ? baseLength - 1 : 0) : OemText(base, baseLength);
  if (extLength) name += "." + OemText(ext, extLength);
  return name;
}

}  // namespace

std::uint32_t TDirEntry::FirstCluster() const { return std::uint32_t(Word(20)) << 16 | Word(26); }
std::uint32_t TDirEntry::Size() const { return Le32(raw + 28); }

// ---------------------------------------------------------------- TFATdrive: mounting

TFATdrive::~TFATdrive() = default;

bool TFATdrive::ReadSec(std::uint64_t sector, std::uint16_t count, void* buffer, bool showErrors) {
  if (!device) return false;
  return device->ReadSec(sector + sectorOffset, count, buffer, showErrors);
}

bool TFATdrive::Refuse(const std::string& why) {
  lastError_ = why;
  dbg().DebugOut(why + " (FATdrive.CalcDriveInfo)");
  return false;
}

void TFATdrive::NoteCut(const std::string& why) {
  listingCut_ = true;
  lastError_ = why;
  dbg().DebugOut(why + " (TFATdrive)");
}

bool TFATdrive::MountDrive(bool) {
  std::uint32_t const sectorSize = device && device->bytesPerSector ? device->bytesPerSector : 512;
  std::vector<std::uint8_t> boot(std::max<std::uint32_t>(sectorSize, 512));
  if (!ReadSec(bootSector - sectorOffset, 1, boot.data(), true)) {
    lastError_ = "the boot sector cannot be read";
    return false;
  }
  if (!CalcDriveInfo(boot.data(), boot.size())) return false;
  dbg().DebugOut("Mounting drive: " + name + " (TFATdrive.MountDrive)");
  for (int i = 0; i < 4; ++i) startDirs_[i] = std::make_unique<TFATDirectory>(this, i < 2 ? rootCluster : 0, i < 2 ? rootDirSector : 0);
  startDirs_[2]->children = std::make_unique<std::vector<TCustomDirectory::Child>>();
  startDirs_[3]->children = std::make_unique<std::vector<TCustomDirectory::Child>>();
  return true;
}

bool TFATdrive::CalcDriveInfo(const std::uint8_t* b, std::size_t size) {
  if (size < 512) return Refuse("boot sector shorter than 512 bytes");
  std::memcpy(bootSec, b, sizeof bootSec);
  std::uint32_t const bps = Le16(b + 11), spc = b[13];
  if (bps == 0) return Refuse("bad parameter in boot sector: Bytes Per Sector = 0 !");
  if (spc == 0) return Refuse("bad parameter in boot sector: Sectors Per Cluster = 0 !");
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096)
    return Refuse("bad parameter in boot sector: Bytes Per Sector = " + std::to_string(bps) + " !");
  if (device && device->bytesPerSector && device->bytesPerSector != bps)
    return Refuse("boot sector disagrees with its device: " + std::to_string(bps) + " bytes per sector on a device of " +
                  std::to_string(device->bytesPerSector));
  if (spc & (spc - 1)) return Refuse("bad parameter in boot sector: Sectors Per Cluster = " + std::to_string(spc) + " !");
  std::uint32_t const reserved = Le16(b + 14), fats = b[16], rootEntries = Le16(b + 17);
  std::uint64_t const total = Le16(b + 19) ? Le16(b + 19) : Le32(b + 32);
  std::uint32_t const spf = Le16(b + 22) ? Le16(b + 22) : Le32(b + 36);
  if (reserved == 0 || fats == 0 || spf == 0 || total == 0)
    return Refuse("bad parameters in boot sector: reserved sectors, FAT count, FAT size and volume size must not be 0");
  std::uint32_t const rootSectors = (rootEntries * 32 + bps - 1) / bps;
  std::uint64_t const firstData = std::uint64_t(fats) * spf + reserved + rootSectors;
  if (firstData >= total) return Refuse("boot sector places the data area past the end of the volume");
  std::uint64_t const clusters = (total - firstData) / spc;
  std::uint8_t const type = clusters < 4085 ? 1 : clusters < 65525 ? 2 : 3;
  bool const fat32Layout = Le16(b + 22) == 0;
  if ((type == 3) != fat32Layout || (type == 3) != (rootEntries == 0))
    return Refuse("boot sector disagrees with itself: " + std::to_string(clusters) + " clusters in a " +
                  (fat32Layout ? "FAT32" : "FAT12/16") + " layout");
  if (clusters > 0x0FFFFFF5) return Refuse("boot sector gives more clusters than FAT32 can number");
  std::uint64_t const entriesInFat = std::uint64_t(spf) * bps * 8 / (type == 1 ? 12 : type == 2 ? 16 : 32);
  if (entriesInFat < clusters + 2) return Refuse("boot sector gives a FAT too small for its clusters");
  bytesPerSector = bps;
  sectorsPerCluster = spc;
  bytesPerCluster = bps * spc;  // 32-bit: 64 KiB and more stay whole
  reservedSectors = reserved;
  numberOfFats = fats;
  rootDirSectors = rootSectors;
  sectorsPerFat = spf;
  firstDataSector = firstData;
  fsTotalSectors = total;
  dataSectors = total - firstData;
  clusterCount = static_cast<std::uint32_t>(clusters);
  fatType = type;
  if (type == 3) {
    rootCluster = Le32(b + 44);
    if (!ValidCluster(rootCluster))
      return Refuse("bad parameter in boot sector: root directory cluster " + std::to_string(rootCluster) +
                    " outside the volume");
    rootDirSector = Cluster2Sec(rootCluster);
  } else {
    rootCluster = 0;
    rootDirSector = std::uint64_t(fats) * spf + reserved;
  }
  fatBuffer_.assign(2 * std::size_t(bps), 0);
  dirBuffer_.assign(std::max<std::size_t>(bps, kDirWindowBytes), 0);
  dataBuffer_.assign(bps, 0);
  fatValid_ = dirValid_ = dataValid_ = false;
  fatToFollow = 1;
  name.assign(reinterpret_cast<const char*>(b + (type == 3 ? 71 : 43)), 11);
  return true;
}

// ---------------------------------------------------------------- clusters and the FAT

std::uint64_t TFATdrive::Cluster2Sec(std::uint32_t cluster) const {
  return std::uint64_t(cluster - 2) * sectorsPerCluster + firstDataSector;
}

std::uint32_t TFATdrive::Sec2Cluster(std::uint64_t sector, std::uint32_t& sectorInCluster) const {
  std::uint64_t const rel = sector - firstDataSector;
  sectorInCluster = static_cast<std::uint32_t>(rel % sectorsPerCluster);
  return static_cast<std::uint32_t>(rel / sectorsPerCluster + 2);
}

const std::uint8_t* TFATdrive::ReadDirSector(std::uint64_t sector) {
  if (dirValid_ && sector >= dirHeld_ && sector - dirHeld_ < dirCount_)
    return dirBuffer_.data() + (sector - dirHeld_) * bytesPerSector;
  dirValid_ = false;
  // The window ends at the volume's end; where it cannot be read whole (a bad sector ahead, a
  // short device) the sector is read alone, as it always could be.
  std::uint64_t count = dirBuffer_.size() / bytesPerSector;
  count = sector < totalSectors ? std::min(count, totalSectors - sector) : 1;
  if (count <= 1 || !ReadSec(sector, static_cast<std::uint16_t>(count), dirBuffer_.data(), false)) {
    count = 1;
    if (!ReadSec(sector, 1, dirBuffer_.data(), false)) return nullptr;
  }
  dirHeld_ = sector;
  dirCount_ = count;
  dirValid_ = true;
  return dirBuffer_.data();
}

void TFATdrive::ForgetReads() { fatValid_ = dirValid_ = dataValid_ = false; }

bool TFATdrive::ReadBuffered(std::uint64_t sector, std::vector<std::uint8_t>& buffer, std::uint64_t& held, bool& valid) {
  if (valid && held == sector) return true;
  valid = false;
  if (!ReadSec(sector, 1, buffer.data(), false)) return false;
  held = sector;
  valid = true;
  return true;
}

std::uint32_t TFATdrive::GetFAT(std::uint32_t cluster, std::uint8_t copy) {
  if (!ValidCluster(cluster) || copy >= numberOfFats) return 0;
  std::uint64_t const offset = fatType == 2 ? 2ull * cluster : fatType == 3 ? 4ull * cluster : cluster + cluster / 2ull;
  std::uint64_t const sector = offset / bytesPerSector + std::uint64_t(copy) * sectorsPerFat + reservedSectors;
  std::size_t const at = offset % bytesPerSector;
  if (!ReadBuffered(sector, fatBuffer_, fatHeld_, fatValid_)) return 0;
  if (fatType == 1 && at == bytesPerSector - 1) {
    // The entry's second byte is the first of the next sector.
    if (!ReadSec(sector + 1, 1, fatBuffer_.data() + bytesPerSector, false)) return 0;
  }
  const std::uint8_t* p = fatBuffer_.data() + at;
  if (fatType == 2) return Le16(p);
  if (fatType == 3) return Le32(p) & 0x0FFFFFFF;
  std::uint16_t const v = static_cast<std::uint16_t>(p[0] | p[1] << 8);
  return cluster & 1 ? v >> 4 : v & 0xFFF;
}

std::uint32_t TFATdrive::GetClusterMask(std::uint8_t entryClass) const {
  static constexpr std::uint32_t kEnd[] = {0, 0xFFF, 0xFFFF, 0x0FFFFFFF}, kBad[] = {0, 0xFF7, 0xFFF7, 0x0FFFFFF7};
  if (fatType < 1 || fatType > 3) return 0;
  return entryClass == 8 ? kEnd[fatType] : entryClass == 4 ? kBad[fatType] : 0;
}

bool TFATdrive::IsEOF(std::uint32_t value) const { return value > GetClusterMask(4); }

std::uint8_t TFATdrive::EntryClass(std::uint32_t value) const {
  if (IsEOF(value)) return 8;
  if (value > GetClusterMask(4) - 7) return 4;
  return value == 0 ? 2 : 1;
}

// Steps to the next cluster of a chain. False at its end; a chain that leaves the volume, meets
// a free or bad entry, or comes back to a cluster it had (a loop, found within a few laps of it)
// is noted as damage.
bool TFATdrive::NextCluster(std::uint32_t& cluster, std::uint8_t follow, TFatChainWalk& chain, bool quiet) {
  if (follow == 0) {
    // Clusters one after another: they end at the volume's end and never come round.
    if (!ValidCluster(cluster + 1)) return false;
    ++cluster;
    return true;
  }
  std::uint32_t const next = GetFAT(cluster, static_cast<std::uint8_t>(follow - 1));
  if (IsEOF(next)) return false;
  if (!ValidCluster(next) || EntryClass(GetFAT(next, static_cast<std::uint8_t>(follow - 1))) == 2) {
    if (quiet) return false;
    NoteCut("the chain after cluster " + std::to_string(cluster) + " leads to " + std::to_string(next) +
            ", outside the chain's clusters");
    return false;
  }
  if (chain.loop.Loops(next)) {
    chain.repeatsFrom = LoopStart(chain, follow) + chain.loop.LoopLength();
    if (quiet) return false;
    NoteCut("a cluster chain runs round (cluster " + std::to_string(cluster) + " leads back to " + std::to_string(next) +
            ")");
    return false;
  }
  cluster = next;
  return true;
}

// The step at which a chain known to run round enters its loop: a walker set the loop's length
// ahead of another meets it there. Every cluster on the way was checked by the walk that found the
// loop; a FAT that reads otherwise now ends the search at the steps that walk took.
std::uint64_t TFATdrive::LoopStart(const TFatChainWalk& chain, std::uint8_t follow) {
  auto step = [&](std::uint32_t c) { return GetFAT(c, static_cast<std::uint8_t>(follow - 1)); };
  std::uint32_t behind = chain.first, ahead = chain.first;
  for (std::uint64_t i = chain.loop.LoopLength(); i > 0; --i) ahead = step(ahead);
  std::uint64_t start = 0;
  while (behind != ahead && start < chain.Steps()) {
    behind = step(behind);
    ahead = step(ahead);
    ++start;
  }
  return start;
}

// Steps `cluster` on `steps` clusters along its chain; false when the chain ends or is damaged first.
bool TFATdrive::StepChain(std::uint32_t& cluster, std::uint64_t steps, std::uint8_t follow, TFatChainWalk& chain) {
  std::uint32_t at = cluster;
  bool const cut = listingCut_;
  for (; steps > 0; --steps)
    if (!NextCluster(at, follow, chain)) {
      listingCut_ = cut;  // a file's chain is not a listing
      return false;
    }
  cluster = at;
  return true;
}

// ---------------------------------------------------------------- folders

bool TFATdrive::GetNextRecord(TFatPosition& pos, TDirEntry& entry) {
  std::uint32_t const perSector = bytesPerSector / 32;
  std::uint64_t sector = 0;
  if (pos.cluster == 0) {
    // The fixed root: its sectors and no more.
    if (pos.index / perSector >= rootDirSectors) return false;
    sector = pos.sector + pos.index / perSector;
  } else {
    if (!ValidCluster(pos.cluster)) {
      if (pos.quiet) return false;
      NoteCut("a folder starts at cluster " + std::to_string(pos.cluster) + ", outside the volume");
      return false;
    }
    if (pos.index >= bytesPerCluster / 32) {
      if (!NextCluster(pos.cluster, fatToFollow, pos.chain, pos.quiet)) return false;
      pos.index = 0;
    }
    sector = Cluster2Sec(pos.cluster) + pos.index / perSector;
  }
  const std::uint8_t* const bytes = ReadDirSector(sector);
  if (!bytes) {
    if (pos.quiet) return false;
    NoteCut("sector " + std::to_string(sector) + " of a folder cannot be read");
    return false;
  }
  std::memcpy(entry.raw, bytes + (pos.index % perSector) * 32, 32);
  ++pos.index;
  return true;
}

bool TFATdrive::FindNextEntry(TFatPosition& pos, TDirEntry& entry, std::string& name, bool showDeleted) {
  // The long name being gathered: its parts in disk order (the name's last part first). The
  // drive's own buffers, kept between calls, so an entry costs no allocation.
  std::vector<TLongNamePart>& parts = longNameParts_;
  parts.clear();
  int expected = 0;  // the order number the next live part must have; 0 when none is pending
  std::uint8_t checksum = 0;
  bool deletedRun = false;
  for (;;) {
    if (!GetNextRecord(pos, entry)) return false;
    std::uint8_t const first = entry.raw[0];
    if (first == 0) return false;
    if (entry.Attributes() == kFatAttrLongName) {
      TLongNamePart chars;
      LongNameChars(entry.raw, chars.data());
      if (first == 0xE5) {
        if (!deletedRun || entry.raw[13] != checksum) parts.clear();
        deletedRun = true;
        expected = 0;
        checksum = entry.raw[13];
        parts.push_back(chars);
      } else if ((first & 0x40) && entry.Word(26) == 0 && (first & 0x1F) >= 1 && (first & 0x1F) <= 20) {
        parts.assign(1, chars);
        deletedRun = false;
        expected = (first & 0x1F) - 1;
        checksum = entry.raw[13];
      } else if (!deletedRun && expected > 0 && first == expected && entry.raw[13] == checksum && entry.Word(26) == 0) {
        parts.push_back(chars);
        --expected;
      } else {
        parts.clear();  // a part out of its place: an orphan, dropped
        deletedRun = false;
        expected = 0;
      }
      continue;
    }
    bool const deleted = first == 0xE5;
    if (deleted && !showDeleted) {
      parts.clear();
      deletedRun = false;
      continue;
    }
    // The long name belongs to this entry when its parts are complete and its checksum is this
    // entry's; for a deleted entry, whose first byte is lost, when some first byte gives it.
    bool belongs = false;
    if (!parts.empty() && !deletedRun && expected == 0 && !deleted) {
      belongs = ShortNameChecksum(entry.raw) == checksum;
    } else if (!parts.empty() && deletedRun && deleted) {
      std::uint8_t probe[11];
      std::memcpy(probe, entry.raw, 11);
      for (int c = 0; c < 256 && !belongs; ++c) {
        probe[0] = static_cast<std::uint8_t>(c);
        belongs = ShortNameChecksum(probe) == checksum;
      }
    }
    if (belongs) {
      std::u16string& whole = longName_;
      whole.clear();
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) whole.append(it->data(), it->size());
      name = LongNameText(whole);
    } else {
      name = ShortName(entry.raw);
    }
    if (name.empty()) name = ShortName(entry.raw);
    return true;
  }
}

bool TFATdrive::StartsAsFolder(std::uint32_t cluster) {
  TFatPosition pos(cluster, 0, true);
  TDirEntry dot, dotdot;
  return GetNextRecord(pos, dot) && GetNextRecord(pos, dotdot) && std::memcmp(dot.raw, ".          ", 11) == 0 &&
         std::memcmp(dotdot.raw, "..         ", 11) == 0;
}

// ---------------------------------------------------------------- the tree

TFATDirectory::TFATDirectory(TFATdrive* owner, std::uint32_t cluster, std::uint64_t sector)
    : firstCluster(cluster), startSector(sector) {
  drive = owner;
}

std::string TFATDirectory::GetPath(const TCustomDirectory* stop) const {
  std::string path = name;
  for (const TCustomDirectory* p = parent; p && p != stop; p = p->parent) path = p->name + "\\" + path;
  return path;
}

std::string TFATFile::GetPath(const TCustomDirectory* stop) const { return parent ? parent->GetPath(stop) : ""; }

void TFATFile::ChangeListViewItem(TListItem& item) const {
  if (item.SubItems.size() < 3) item.SubItems.resize(3);
  item.Caption = name;
  // A FAT file's size is 32 bits on disk.
  item.SubItems[0] = LongWordToStr(static_cast<std::uint32_t>(size));
  item.SubItems[2] = std::to_string(firstCluster);
}

bool TFATDirectory::ChildIsSubDir() const {
  if (!children) return false;
  return std::any_of(children->begin(), children->end(), [](const Child& c) { return c.directory != nullptr; });
}

bool TFATDirectory::AddChildren(bool showDeleted, bool deletedOnly) {
  auto* fat = static_cast<TFATdrive*>(drive);
  children = std::make_unique<std::vector<Child>>();
  bool const cutBefore = fat->ListingCut();
  TFatPosition pos(firstCluster, startSector, (deleted & 1) != 0);
  std::vector<std::uint64_t> steps;  // the chain step each child was read at
  TDirEntry entry;
  std::string entryName;
  auto recoveryOf = [&](std::uint32_t cluster) -> std::uint8_t {
    return cluster > 1 && fat->EntryClass(fat->GetFAT(cluster, 0)) == 2 ? 1 : 2;
  };
  while (fat->FindNextEntry(pos, entry, entryName, showDeleted)) {
    std::uint8_t const attr = entry.Attributes();
    bool const deleted = entry.raw[0] == 0xE5;
    std::uint32_t const cluster = entry.FirstCluster();
    if (attr & kFatAttrDirectory) {
      if (attr & kFatAttrVolume) continue;
      if (std::memcmp(entry.raw, ".          ", 11) == 0 || std::memcmp(entry.raw, "..         ", 11) == 0) continue;
      if (!fat->ValidCluster(cluster)) continue;  // a folder with no clusters of the volume
      if (deleted && !fat->StartsAsFolder(cluster)) continue;  // its clusters hold something else now
      auto d = std::make_unique<TFATDirectory>(fat, cluster, 0);
      d->name = std::move(entryName);  // the next entry's name is made afresh
      d->writeTime = entry.Word(22);
      d->writeDate = entry.Word(24);
      d->accessDate = entry.Word(18);
      d->creationDate = entry.Word(16);
      d->parent = this;
      if (deleted) {
        d->deleted = 1;
        d->recovery = recoveryOf(cluster);
      }
      children->push_back({nullptr, std::move(d)});
      steps.push_back(pos.chain.Steps());
    } else if (!(attr & (kFatAttrDirectory | kFatAttrVolume))) {
      if (showDeleted && deletedOnly && !deleted) continue;
      auto f = std::make_unique<TFATFile>();
      f->name = std::move(entryName);
      f->drive = fat;
      f->firstCluster = cluster;
      f->attributes = attr;
      f->size = entry.Size();
      f->writeTime = entry.Word(22);
      f->writeDate = entry.Word(24);
      f->accessDate = entry.Word(18);
      f->creationDate = entry.Word(16);
      f->parent = this;
      if (deleted) {
        f->deleted = 1;
        f->recovery = recoveryOf(cluster);
      }
      children->push_back({std::move(f), nullptr});
      steps.push_back(pos.chain.Steps());
    }
  }
  if (pos.chain.repeatsFrom) {
    // The chain ran round: what was read in its laps after the first is there already.
    std::size_t kept = 0;
    while (kept < children->size() && steps[kept] < pos.chain.repeatsFrom) ++kept;
    children->resize(kept);
  }
  return cutBefore || !fat->ListingCut();
}

bool TFATDirectory::SubDirFound(bool showDeleted) {
  if (children) return ChildIsSubDir();
  auto* fat = static_cast<TFATdrive*>(drive);
  TFatPosition pos(firstCluster, startSector);
  TDirEntry entry;
  std::string entryName;
  while (fat->FindNextEntry(pos, entry, entryName, showDeleted)) {
    if ((entry.Attributes() & kFatAttrDirectory) && std::memcmp(entry.raw, ".          ", 11) != 0 &&
        std::memcmp(entry.raw, "..         ", 11) != 0)
      return true;
  }
  return false;
}

bool TFATDirectory::ForEachChild(const ChildCallback& callback, bool showDeleted, bool deletedOnly, bool recursive) {
  std::set<std::uint32_t> entered;
  if (firstCluster) entered.insert(firstCluster);
  return Walk(callback, showDeleted, deletedOnly, recursive, entered);
}

bool TFATDirectory::Walk(const ChildCallback& callback, bool showDeleted, bool deletedOnly, bool recursive,
                         std::set<std::uint32_t>& entered) {
  if (!children) AddChildren(showDeleted, deletedOnly);
  bool result = true;
  for (Child& c : *children) {
    auto* dir = static_cast<TFATDirectory*>(c.directory.get());
    result = callback(c.file.get(), dir);
    if (!result) return false;
    if (recursive && dir) {
      if (!entered.insert(dir->firstCluster).second) {
        // A folder whose clusters another folder of this walk has: a loop on disk, or a deleted
        // folder over a live one. Entered once only.
        if (!dir->deleted) static_cast<TFATdrive*>(drive)->NoteCut("folder " + dir->GetPath(nullptr) + " is entered twice");
        continue;
      }
      if (!dir->Walk(callback, showDeleted, deletedOnly, recursive, entered)) return false;
    }
  }
  return result;
}

bool TFATdrive::ScanDrive(const std::string& fileMask, bool showDeleted, bool deletedOnly) {
  dbg().DebugOut("Scanning drive using filemask: " + fileMask + " (TFATdrive.ScanDrive)");
  cancel = false;
  listingCut_ = false;
  lastError_.clear();
  TFATDirectory* root = ScanRoot();
  if (root) {
    bool const all = fileMask.empty() || fileMask == "*";
    root->ForEachChild(
        [&](TCustomFile* file, TFATDirectory* dir) {
          if (cancel) return false;
          const std::string& itemName = file ? file->name : dir->name;
          void* item = file ? static_cast<void*>(file) : static_cast<void*>(dir);
          bool stop = false;
          if (onProgress) onProgress(this, item, file ? file->GetPath(nullptr) : dir->GetPath(nullptr), -1, stop);
          bool matches = all || Stringhelper::MatchWildCard(itemName, fileMask, '?', '*', false);
          if (dir && deletedOnly && !(dir->deleted & 1)) matches = false;
          if (matches && onFoundItem) onFoundItem(this, item);
          if (stop) {
            CancelScan();
            return false;
          }
          return !cancel.load();
        },
        showDeleted, deletedOnly, true);
  }
  dbg().DebugOut("...............................done...(TFATdrive.ScanDrive)");
  if (onScanDone) onScanDone(this);
  return !listingCut_;
}

// ---------------------------------------------------------------- file reading

bool TFATdrive::ResetByCluster(std::uint32_t firstCluster, std::uint64_t size, TFATFileInfo& info) {
  info = {};
  info.startCluster = info.currentCluster = firstCluster;
  info.chain = TFatChainWalk(firstCluster);
  info.size = size;
  return true;
}

bool TFATdrive::BlockRead(TFATFileInfo& info, std::uint64_t count, void* buffer, std::uint8_t follow, std::uint64_t& read) {
  read = 0;
  if (info.position >= info.size) return info.position == info.size;
  std::uint64_t const want = std::min(count, info.size - info.position);
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (!info.chainChecked) CheckFileChain(info, follow);
  while (read < want) {
    if (info.position >= info.readable) {
      lastError_ = "the file's chain runs round before its size (" + std::to_string(info.readable) + " of " +
                   std::to_string(info.size) + " bytes)";
      return false;
    }
    if (!ValidCluster(info.currentCluster)) {
      lastError_ = "the file's chain leaves the volume at cluster " + std::to_string(info.currentCluster);
      return false;
    }
    std::uint64_t const inCluster = info.position % bytesPerCluster;
    std::uint64_t const sector = Cluster2Sec(info.currentCluster) + inCluster / bytesPerSector;
    if (!ReadBuffered(sector, dataBuffer_, dataHeld_, dataValid_)) {
      lastError_ = "sector " + std::to_string(sector) + " of the file cannot be read";
      return false;
    }
    std::size_t const at = inCluster % bytesPerSector;
    std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(bytesPerSector - at, want - read));
    std::memcpy(out + read, dataBuffer_.data() + at, n);
    read += n;
    info.position += n;
    if (info.position % bytesPerCluster == 0 && info.position < info.size) {
      if (!StepChain(info.currentCluster, 1, follow, info.chain)) {
        lastError_ = std::string(info.chain.repeatsFrom ? "the file's chain runs round" : "the file's chain ends") +
                     " before its size (" + std::to_string(info.position) + " of " + std::to_string(info.size) +
                     " bytes)";
        return false;
      }
    }
  }
  return true;
}

// A loop that brings a chain back inside the file's size starts within it and is found within
// three times its length, so the walk stops there; what lies further is no part of the file.
void TFATdrive::CheckFileChain(TFATFileInfo& info, std::uint8_t follow) {
  info.chainChecked = true;
  if (follow == 0 || !ValidCluster(info.startCluster)) return;
  std::uint64_t const needed = (info.size + bytesPerCluster - 1) / bytesPerCluster;
  TFatChainWalk chain(info.startCluster);
  std::uint32_t cluster = info.startCluster;
  for (std::uint64_t i = 0; i < 4 * needed + 2 && NextCluster(cluster, follow, chain, true); ++i) {
  }
  if (chain.repeatsFrom && chain.repeatsFrom < needed) info.readable = chain.repeatsFrom * std::uint64_t(bytesPerCluster);
}

bool TFATdrive::GetRecPosCluster(std::uint32_t& cluster, std::uint64_t position, std::uint8_t follow) {
  TFatChainWalk chain(cluster);
  return StepChain(cluster, position / bytesPerCluster, follow, chain);
}

bool TFATdrive::Seek(TFATFileInfo& info, std::uint64_t position, std::uint8_t follow) {
  if (info.startCluster == 0 || position >= info.size) return false;
  std::uint32_t cluster = info.startCluster;
  TFatChainWalk chain(cluster);
  if (!StepChain(cluster, position / bytesPerCluster, follow, chain)) {
    lastError_ = std::string(chain.repeatsFrom ? "the file's chain runs round" : "the file's chain ends") +
                 " before byte " + std::to_string(position) + " of " + std::to_string(info.size);
    return false;
  }
  info.currentCluster = cluster;
  // A later read goes on along the same walk, so a loop behind this point is still found.
  info.chain = chain;
  info.position = position;
  return true;
}

TFATStream::TFATStream(TFATdrive* drive, std::uint32_t firstCluster, std::uint64_t size, std::uint8_t fatToFollow)
    : drive_(drive), size_(size), firstCluster_(firstCluster), fatToFollow_(fatToFollow) {
  drive_->ResetByCluster(firstCluster, size, info_);
}

std::uint64_t TFATStream::Read(void* buffer, std::uint64_t count) {
  if (count == 0 || position_ >= size_) return 0;
  // The record follows the stream's position, not the other way round: a seek the drive could not
  // carry out is tried again here, and failing, fails the read.
  if (info_.position != position_ && !drive_->Seek(info_, position_, fatToFollow_)) {
    failed_ = true;
    return 0;
  }
  std::uint64_t read = 0;
  if (!drive_->BlockRead(info_, count, buffer, fatToFollow_, read)) failed_ = true;
  position_ += read;
  return read;
}

std::int64_t TFATStream::Seek(std::int64_t offset, int origin) {
  std::int64_t const target = SeekTarget(position_, size_, offset, origin);
  if (target < 0) return -1;
  position_ = static_cast<std::uint64_t>(target);
  if (position_ < size_) drive_->Seek(info_, position_, fatToFollow_);
  return target;
}

// ---------------------------------------------------------------- saving

namespace {

win::FILETIME FatTimeUtc(std::uint16_t date, std::uint16_t time) {
  win::FILETIME local{}, utc{};
  if (!win::DosDateTimeToFileTime(date, time, local)) return {};
  win::LocalFileTimeToFileTime(local, utc);
  return utc;
}

}  // namespace

bool TFATFile::SaveTo(const std::string& path, std::uint8_t follow) {
  auto* fat = static_cast<TFATdrive*>(drive);
  std::string const target = JoinPath(path, SafeComponent(name));
  if (fat->onStart) fat->onStart(this, this, target);
  TSaveFile out(target);
  if (!out.Open()) {
    SaveWarning("The file " + target + " cannot be written.");
    return false;
  }
  win::HANDLE const h = out.Handle();
  TFATFileInfo info;
  fat->ResetByCluster(firstCluster, static_cast<std::uint64_t>(size), info);
  std::vector<std::uint8_t> block(65536);
  bool readOk = true, writeOk = true, cancel = false;
  std::uint64_t done = 0;
  for (;;) {
    std::uint64_t got = 0;
    readOk = fat->BlockRead(info, block.size(), block.data(), follow, got);
    if (!readOk) {
      SaveWarning("Reading " + name + " from " + (fat->device ? fat->device->name : std::string()) + " failed at cluster " +
           std::to_string(info.currentCluster) + " (size " + std::to_string(size) + "): " + fat->LastError());
      break;
    }
    done += got;
    int const percent = size > 0 ? static_cast<int>((done * 100 + static_cast<std::uint64_t>(size) / 2) / static_cast<std::uint64_t>(size)) : 100;
    if (fat->onProgress) fat->onProgress(this, this, target, percent, cancel);
    win::DWORD written = 0;
    if (got && !(win::WriteFile(h, block.data(), static_cast<win::DWORD>(got), &written) && written == got)) {
      writeOk = false;
      SaveWarning("The file " + target + " cannot be written.");
      break;
    }
    if (got == 0 || cancel) break;
  }
  bool const whole = readOk && writeOk && !cancel && done == static_cast<std::uint64_t>(size);
  if (whole && writeTime | writeDate) {
    win::FILETIME const t = FatTimeUtc(writeDate, writeTime);
    win::SetFileTime(h, nullptr, nullptr, &t);
  }
  // What was saved is not the file unless whole: no part of it is left to pass for it.
  if (!whole) return false;
  if (!out.Commit()) {
    SaveWarning("The file " + target + " cannot be written.");
    return false;
  }
  win::SetFileAttributes(target, attributes & (win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN |
                                               win::FILE_ATTRIBUTE_SYSTEM | win::FILE_ATTRIBUTE_ARCHIVE));
  if (fat->onEnd) fat->onEnd(this, this, target);
  return true;
}

bool TFATdrive::SaveFile(TFATFile& file, const std::string& path, std::uint8_t follow, bool& overwriteAll) {
  bool room = true;
  if (!MayWriteFile(JoinPath(path, SafeComponent(file.name)), path, file.name, static_cast<std::uint64_t>(file.size),
                    overwriteAll, room))
    return true;
  if (!room) return false;
  return file.SaveTo(path, follow);
}

bool TFATdrive::SaveDirectory(TFATDirectory& directory, const std::string& path, bool showDeleted, bool deletedOnly,
                              bool recursive, std::uint8_t follow, bool& overwriteAll, bool& overwriteFiles) {
  std::string const target = JoinPath(path, SafeComponent(directory.name));
  bool cancelled = false;
  if (onProgress) onProgress(this, &directory, target, -1, cancelled);
  if (cancelled) return true;
  if (win::GetFileAttributes(target) == win::INVALID_FILE_ATTRIBUTES) {
    if (!win::CreateDirectory(target)) {
      SaveWarning("The folder " + target + " cannot be made.");
      return false;
    }
  } else if (!overwriteAll) {
    int const answer = win::MessageBox(nullptr, "The folder " + directory.name + " exists already.\r\r" +
                                                    "Overwrite its files? (Cancel: overwrite in every folder)",
                                       "Saving", win::MB_ICONQUESTION | win::MB_YESNOCANCEL);
    if (answer == win::IDNO) return true;
    overwriteFiles = true;
    if (answer == win::IDCANCEL) overwriteAll = true;
  }
  bool const hadChildren = directory.children != nullptr;
  if (!hadChildren && !directory.AddChildren(showDeleted, deletedOnly)) {
    SaveWarning("The folder " + directory.name + " cannot be read whole: " + LastError());
    directory.children.reset();
    return false;
  }
  bool ok = true;
  for (auto& c : *directory.children) {
    if (c.file) ok = SaveFile(static_cast<TFATFile&>(*c.file), target, follow, overwriteFiles);
    else if (recursive) {
      auto& sub = static_cast<TFATDirectory&>(*c.directory);
      bool subFiles = overwriteFiles;
      ok = SaveDirectory(sub, target, showDeleted, deletedOnly, recursive, follow, overwriteAll, subFiles);
    }
    if (!ok) break;
  }
  if (!hadChildren) directory.children.reset();
  return ok;
}

bool TFATdrive::SaveItem(TCustomFile* file, TFATDirectory* directory, const std::string& path, std::uint8_t follow) {
  bool overwriteAll = false, overwriteFiles = false;
  if (file) return SaveFile(static_cast<TFATFile&>(*file), path, follow, overwriteAll);
  if (directory) return SaveDirectory(*directory, path, true, true, true, follow, overwriteAll, overwriteFiles);
  return false;
}

}  // namespace ZVVolScan
