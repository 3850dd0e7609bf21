#pragma once
// FAT and NTFS on-disk layouts and the record readers shared by the volume facts and the volume
// files (shared logic, internal to the storage area). Fields are read with the little-endian
// getters at these named offsets, never by casting a buffer in place.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/storage/FileSystemReader.h"

namespace win::storage {

// ---- Boot sector: the BIOS parameter block (FAT) and its NTFS variant.
constexpr std::size_t kBootJump = 0;
constexpr std::size_t kBootOemName = 3;
constexpr std::size_t kBpbBytesPerSector = 11;
constexpr std::size_t kBpbSectorsPerCluster = 13;
constexpr std::size_t kBpbReservedSectors = 14;
constexpr std::size_t kBpbNumberOfFats = 16;
constexpr std::size_t kBpbRootEntries = 17;
constexpr std::size_t kBpbTotalSectors16 = 19;
constexpr std::size_t kBpbMedia = 21;
constexpr std::size_t kBpbFatSize16 = 22;
constexpr std::size_t kBpbSectorsPerTrack = 24;
constexpr std::size_t kBpbHeads = 26;
constexpr std::size_t kBpbTotalSectors32 = 32;
constexpr std::size_t kBpbFatSize32 = 36;
constexpr std::size_t kBpb32RootCluster = 44;
constexpr std::size_t kBpb32FsInfoSector = 48;
constexpr std::size_t kFsInfoNextFree = 492;  // in the FSInfo sector: where to look for a free cluster, or ~0
constexpr std::size_t kFat16ExtendedBoot = 36;  // where the extended boot record starts
constexpr std::size_t kFat32ExtendedBoot = 64;
constexpr std::size_t kExtBootSignature = 2;  // within the extended boot record: 0x28 or 0x29 when a serial follows
constexpr std::size_t kExtVolumeSerial = 3;
constexpr std::size_t kBootSignature = 510;   // 0x55 0xAA
constexpr std::size_t kNtfsTotalSectors = 0x28;
constexpr std::size_t kNtfsMftLcn = 0x30;
constexpr std::size_t kNtfsMftMirrorLcn = 0x38;
constexpr std::size_t kNtfsClustersPerFileRecord = 0x40;
constexpr std::size_t kNtfsVolumeSerial = 0x48;

// ---- FAT folder entries, short and long-name parts.
constexpr std::size_t kDirEntrySize = 32;
constexpr std::size_t kDirName = 0;  // 8 + 3 bytes
constexpr std::size_t kDirAttributes = 11;
constexpr std::size_t kDirCaseFlags = 12;  // 0x08 base in lower case, 0x10 extension in lower case
constexpr std::size_t kDirCreateTenths = 13;
constexpr std::size_t kDirCreateTime = 14;
constexpr std::size_t kDirCreateDate = 16;
constexpr std::size_t kDirAccessDate = 18;
constexpr std::size_t kDirClusterHigh = 20;
constexpr std::size_t kDirWriteTime = 22;
constexpr std::size_t kDirWriteDate = 24;
constexpr std::size_t kDirClusterLow = 26;
constexpr std::size_t kDirFileSize = 28;
constexpr std::size_t kLfnOrder = 0;
constexpr std::size_t kLfnName1 = 1;   // 5 UTF-16 units
constexpr std::size_t kLfnChecksum = 13;
constexpr std::size_t kLfnName2 = 14;  // 6 units
constexpr std::size_t kLfnName3 = 28;  // 2 units
constexpr std::uint8_t kDirEnd = 0x00;
constexpr std::uint8_t kDirDeleted = 0xE5;
constexpr std::uint8_t kDirKanjiE5 = 0x05;  // a name whose first byte really is 0xE5
constexpr std::uint8_t kFatAttrVolumeLabel = 0x08;
constexpr std::uint8_t kFatAttrDirectory = 0x10;
constexpr std::uint8_t kFatAttrLongName = 0x0F;  // read-only|hidden|system|label: a long-name part
constexpr std::uint8_t kFatAttrLongNameMask = 0x3F;

// ---- NTFS file records and attributes.
constexpr std::size_t kRecSignature = 0;
constexpr std::size_t kRecUsaOffset = 4;
constexpr std::size_t kRecUsaCount = 6;
constexpr std::size_t kRecSequence = 0x10;
constexpr std::size_t kRecFirstAttribute = 0x14;
constexpr std::size_t kRecMinFirstAttribute = 0x18;  // the oldest record header ends here
constexpr std::size_t kRecFlags = 0x16;  // 0x01 in use, 0x02 a folder
constexpr std::size_t kRecBytesInUse = 0x18;
constexpr std::size_t kRecAllocatedSize = 0x1C;
constexpr std::size_t kRecBaseRecord = 0x20;
constexpr std::size_t kRecHeaderSize = 0x28;
constexpr std::size_t kRecNumber = 0x2C;           // u32, in headers that reach kRecNumberedHeader
constexpr std::size_t kRecNumberedHeader = 0x30;
constexpr std::uint16_t kRecInUse = 0x01;
constexpr std::uint16_t kRecIsFolder = 0x02;

constexpr std::size_t kAttrType = 0;
constexpr std::size_t kAttrLength = 4;
constexpr std::size_t kAttrNonResident = 8;
constexpr std::size_t kAttrNameLength = 9;
constexpr std::size_t kAttrNameOffset = 0x0A;
constexpr std::size_t kAttrFlags = 0x0C;  // 0x0001 compressed, 0x4000 encrypted, 0x8000 sparse
constexpr std::size_t kAttrValueLength = 0x10;  // resident
constexpr std::size_t kAttrValueOffset = 0x14;
constexpr std::size_t kAttrResidentHeaderSize = 0x18;
constexpr std::size_t kAttrStartVcn = 0x10;  // non-resident
constexpr std::size_t kAttrRunListOffset = 0x20;
constexpr std::size_t kAttrDataSize = 0x30;
constexpr std::size_t kAttrInitializedSize = 0x38;
constexpr std::size_t kAttrNonResidentHeaderSize = 0x40;
constexpr std::uint16_t kAttrFlagCompressed = 0x0001;
constexpr std::uint16_t kAttrFlagEncrypted = 0x4000;

constexpr std::uint32_t kAttrStandardInformation = 0x10;
constexpr std::uint32_t kAttrAttributeList = 0x20;
constexpr std::uint32_t kAttrFileName = 0x30;
constexpr std::uint32_t kAttrVolumeName = 0x60;
constexpr std::uint32_t kAttrVolumeInformation = 0x70;
constexpr std::uint32_t kAttrData = 0x80;
constexpr std::uint32_t kAttrIndexRoot = 0x90;
constexpr std::uint32_t kAttrIndexAllocation = 0xA0;
constexpr std::uint32_t kAttrBitmap = 0xB0;
constexpr std::uint32_t kAttrEnd = 0xFFFFFFFF;

// Entries of an attribute list ($ATTRIBUTE_LIST's value).
constexpr std::size_t kAlType = 0;
constexpr std::size_t kAlLength = 4;  // u16
constexpr std::size_t kAlNameLength = 6;
constexpr std::size_t kAlNameOffset = 7;
constexpr std::size_t kAlLowestVcn = 8;
constexpr std::size_t kAlReference = 0x10;
constexpr std::size_t kAlMinimumSize = 0x1A;
// Windows never lets an attribute list grow past this; a longer one is damage, refused unread.
constexpr std::uint64_t kMaxAttributeListBytes = 256 * 1024;

constexpr std::size_t kSiCreationTime = 0x00;
constexpr std::size_t kSiWriteTime = 0x08;
constexpr std::size_t kSiAccessTime = 0x18;
constexpr std::size_t kSiFileAttributes = 0x20;
constexpr std::size_t kSiMinimumSize = 0x24;

constexpr std::size_t kFnParent = 0x00;
constexpr std::size_t kFnNameLength = 0x40;  // in UTF-16 units
constexpr std::size_t kFnNamespace = 0x41;   // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
constexpr std::size_t kFnName = 0x42;

constexpr std::uint64_t kMftRecordNumberMask = 0x0000FFFFFFFFFFFFull;
constexpr std::uint64_t kMftVolumeRecord = 3;
constexpr std::uint64_t kMftRootFolder = 5;
constexpr std::uint64_t kMftBitmapRecord = 6;
constexpr std::uint64_t kMftFirstUserRecord = 24;  // below: metafiles and their reserve

// ---- Shared readers.
constexpr std::uint64_t kMaxClusterBytes = 2u * 1024 * 1024;

inline FsError Fail(std::string text) { return FsError{std::move(text)}; }
inline bool IsPow2(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
// Bytes in the OEM code page (437, as on a US machine) as UTF-8: FAT keeps labels and short names so.
std::string OemToUtf8(const std::uint8_t* p, std::size_t n);

unsigned FatEntryBits(FsKind k);
bool IsFatEnd(FsKind k, std::uint32_t v);

// Finds a loop in a cluster chain as it is walked, whatever the volume's size and without keeping
// the clusters seen (Brent's cycle finding): the chain is compared with one cluster kept from it,
// taken anew at each power of two, so a chain that comes back on itself is found within three
// times its length. Every reader of FAT chains uses it, so all of them call a chain a loop at
// the same step.
class ChainLoopFinder {
 public:
  explicit ChainLoopFinder(std::uint32_t first = 0) : kept_(first) {}
  // Takes the cluster the chain steps to; true when the chain has had it before (a loop).
  bool Loops(std::uint32_t following) {
    ++steps_;
    if (following == kept_) return true;
    if (++sinceKept_ == power_) {
      kept_ = following;
      power_ *= 2;
      sinceKept_ = 0;
    }
    return false;
  }
  // Steps taken so far (clusters after the first).
  std::uint64_t Steps() const { return steps_; }
  // Once Loops has said true: how many clusters the loop has.
  std::uint64_t LoopLength() const { return sinceKept_ + 1; }

 private:
  std::uint32_t kept_;
  std::uint64_t power_ = 1, sinceKept_ = 0, steps_ = 0;
};

// Follows a FAT chain from `first`: `next` gives a cluster's FAT entry, `visit` sees each cluster
// in order and returns false to stop there. It stops at the end marker (`ended` set) or after
// `limit` clusters. A chain that leaves the volume, runs into a free cluster or comes back on
// itself is an error; a loop is found within three times the chain's length, whatever the size
// of the volume.
FsError FollowFatChain(const FileSystemFacts& f, std::uint32_t first, std::uint64_t limit,
                       const std::function<FsError(std::uint32_t cluster, std::uint32_t& next)>& next,
                       const std::function<bool(std::uint32_t cluster)>& visit, bool& ended);
// Entries [first, first + n) of the first FAT.
FsError ReadFatEntries(const ByteSource& src, const FileSystemFacts& f, std::uint64_t first, std::uint64_t n,
                       std::vector<std::uint32_t>& out);

// Checks the signature ("FILE", "INDX") and undoes the update sequence of a multi-sector block
// read whole: one entry per 512 bytes, the array inside the block's header (before `headerEnd`),
// and every sector's last two bytes equal to the sequence number (a torn write fails).
FsError ApplyUpdateSequence(std::vector<std::uint8_t>& block, const char* signature, std::size_t headerEnd,
                            const char* what);
// Checks the FILE signature and undoes the update sequence of a record read whole: one entry per
// 512 bytes of the record, the array inside the header before the first attribute.
FsError ApplyFixups(std::vector<std::uint8_t>& rec, const char* what);
// Checks what a record says of itself against where it was read: its allocated size is the boot
// sector's record size, its bytes in use fit, and (where the header keeps it) its number is `index`.
FsError CheckRecordHeader(const std::vector<std::uint8_t>& rec, std::uint64_t index, const char* what);

struct AttributeListEntry {
  std::uint32_t type = 0;
  std::string name;
  std::uint64_t lowestVcn = 0;
  std::uint64_t reference = 0;  // the record holding that piece of the attribute
};
// The entries of an attribute list, up to its end or a zero-length entry.
FsError DecodeAttributeList(const std::uint8_t* data, std::size_t size, std::vector<AttributeListEntry>& out);

struct Attribute {
  std::uint32_t type = 0;
  bool nonResident = false;
  std::uint8_t nameLength = 0;
  std::string name;  // UTF-8
  std::uint16_t flags = 0;
  const std::uint8_t* value = nullptr;  // resident value, inside the record
  std::uint32_t valueLength = 0;
  std::uint64_t startVcn = 0;
  std::uint64_t dataSize = 0;         // meaningful where startVcn is 0
  std::uint64_t initializedSize = 0;
  std::vector<Run> runs;
};

// Calls `visit` for every attribute of a fixed-up record, in order, each checked against the
// record's bounds (run lists decoded); `visit` returns false to stop. The attribute is the
// visitor's to take from (its run list, moved out rather than copied).
FsError ForEachAttribute(const std::vector<std::uint8_t>& rec, const char* what,
                         const std::function<bool(Attribute&)>& visit);
// The first attribute of a type and name ("" unnamed).
FsError FindAttribute(const std::vector<std::uint8_t>& rec, std::uint32_t type, const char* what, Attribute& found,
                      bool& present, std::string_view name = {});

// Reads `size` bytes at byte `offset` of a non-resident attribute's data.
FsError ReadRuns(const ByteSource& src, const FileSystemFacts& f, const std::vector<Run>& runs, std::uint64_t offset,
                 std::uint8_t* out, std::size_t size);

// The run list and size of the MFT, from $MFT's own record.
FsError ReadMftMap(const ByteSource& src, const FileSystemFacts& f, MftMap& map);
FsError ReadMftRecord(const ByteSource& src, const FileSystemFacts& f, const MftMap& mft, std::uint64_t index,
                      const char* what, std::vector<std::uint8_t>& rec);

}  // namespace win::storage
