// Partition tables of disk images, MBR and GPT, read-only (shared logic over a ByteSource).
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/FileSystemRecords.h"

namespace win::storage {

namespace {

constexpr std::uint64_t kSectorSize = 512;

// The master boot record: four slots of 16 bytes, then the boot signature.
constexpr std::size_t kMbrFirstSlot = 446;
constexpr std::size_t kMbrSlotSize = 16;
constexpr std::size_t kMbrSlotCount = 4;
constexpr std::size_t kMbrSlotStatus = 0;  // 0x00, or 0x80 for the active partition
constexpr std::size_t kMbrSlotType = 4;
constexpr std::size_t kMbrSlotFirstSector = 8;
constexpr std::size_t kMbrSlotSectors = 12;
constexpr std::uint8_t kMbrTypeGptProtective = 0xEE;

// The GPT header in the second sector, and each of its partition entries.
constexpr std::uint64_t kGptHeaderSector = 1;
constexpr std::size_t kGptSignature = 0;  // "EFI PART"
constexpr std::size_t kGptEntriesSector = 72;
constexpr std::size_t kGptEntryCount = 80;
constexpr std::size_t kGptEntrySize = 84;
constexpr std::size_t kGptEntryTypeGuid = 0;
constexpr std::size_t kGptEntryFirstSector = 32;
constexpr std::size_t kGptEntryLastSector = 40;  // inclusive
constexpr std::size_t kGptMinEntrySize = 128;
constexpr std::uint32_t kGptMaxEntries = 1024;  // far more than any tool makes; bounds what is read
constexpr std::uint32_t kGptMaxEntrySize = 4096;

FsError AddPartition(const ByteSource& disk, unsigned number, std::uint64_t firstSector, std::uint64_t sectors,
                     std::vector<Partition>& out) {
  std::uint64_t const limit = disk.Size() / kSectorSize;
  if (firstSector == 0 || firstSector > limit || sectors > limit - firstSector)
    return Fail("partition table: partition " + std::to_string(number) + " reaches past the disk");
  out.push_back({number, firstSector * kSectorSize, sectors * kSectorSize});
  return {};
}

FsError ReadGpt(const ByteSource& disk, std::vector<Partition>& out) {
  std::uint8_t header[kSectorSize];
  if (!disk.Read(kGptHeaderSector * kSectorSize, header, sizeof header))
    return Fail("partition table: the GPT header cannot be read");
  if (std::memcmp(header + kGptSignature, "EFI PART", 8) != 0)
    return Fail("partition table: a protective MBR without a GPT header");
  std::uint64_t const entriesSector = ReadLe64(header + kGptEntriesSector);
  std::uint32_t const count = ReadLe32(header + kGptEntryCount);
  std::uint32_t const entrySize = ReadLe32(header + kGptEntrySize);
  if (count > kGptMaxEntries || entrySize < kGptMinEntrySize || entrySize > kGptMaxEntrySize || entrySize % 8 != 0)
    return Fail("partition table: the GPT's entry count or size is out of range");
  std::uint64_t const bytes = std::uint64_t(count) * entrySize;
  if (entriesSector < 2 || entriesSector > disk.Size() / kSectorSize)
    return Fail("partition table: the GPT's entries lie outside the disk");
  std::vector<std::uint8_t> entries(bytes);
  if (!disk.Read(entriesSector * kSectorSize, entries.data(), entries.size()))
    return Fail("partition table: the GPT's entries cannot be read");
  static constexpr std::uint8_t kUnused[16] = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = entries.data() + std::size_t(i) * entrySize;
    if (std::memcmp(e + kGptEntryTypeGuid, kUnused, sizeof kUnused) == 0) continue;
    std::uint64_t const first = ReadLe64(e + kGptEntryFirstSector), last = ReadLe64(e + kGptEntryLastSector);
    if (last < first) return Fail("partition table: GPT entry " + std::to_string(i + 1) + " ends before it starts");
    if (FsError err = AddPartition(disk, i + 1, first, last - first + 1, out)) return err;
  }
  return {};
}

}  // namespace

FsError ReadPartitionTable(const ByteSource& disk, std::vector<Partition>& partitions) {
  partitions.clear();
  std::uint8_t mbr[kSectorSize];
  if (!disk.Read(0, mbr, sizeof mbr)) return Fail("partition table: the first sector cannot be read");
  if (mbr[kBootSignature] != 0x55 || mbr[kBootSignature + 1] != 0xAA)
    return Fail("partition table: the first sector has no boot signature");
  for (std::size_t i = 0; i < kMbrSlotCount; ++i) {
    const std::uint8_t* slot = mbr + kMbrFirstSlot + i * kMbrSlotSize;
    if (slot[kMbrSlotStatus] != 0x00 && slot[kMbrSlotStatus] != 0x80)
      return Fail("partition table: the first sector holds no MBR");
  }
  for (std::size_t i = 0; i < kMbrSlotCount; ++i) {
    const std::uint8_t* slot = mbr + kMbrFirstSlot + i * kMbrSlotSize;
    if (slot[kMbrSlotType] == kMbrTypeGptProtective) return ReadGpt(disk, partitions);
  }
  for (std::size_t i = 0; i < kMbrSlotCount; ++i) {
    const std::uint8_t* slot = mbr + kMbrFirstSlot + i * kMbrSlotSize;
    std::uint32_t const sectors = ReadLe32(slot + kMbrSlotSectors);
    if (slot[kMbrSlotType] == 0 || sectors == 0) continue;
    if (FsError e = AddPartition(disk, static_cast<unsigned>(i + 1), ReadLe32(slot + kMbrSlotFirstSector), sectors, partitions))
      return e;
  }
  if (partitions.empty()) return Fail("partition table: the disk has no partitions");
  return {};
}

}  // namespace win::storage
