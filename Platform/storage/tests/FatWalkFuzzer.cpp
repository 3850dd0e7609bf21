// libFuzzer entry for the FAT folder walk. The boot sector is fixed and sound, so every input
// reaches what the walk parses: the allocation table's chains and the folders' 32-byte entries.
//
// Input: byte 0 picks the layout (its value modulo 3: FAT12, FAT16, FAT32); bytes 1-4 (little
// endian) say how many of the following bytes fill the allocation table from its start; the
// rest fills the data area from its start (FAT12/16: the fixed root folder, then cluster 2;
// FAT32: cluster 2, the root folder). Everything else reads as zeros.
#include "Platform/storage/tests/FatWalkFuzzer.h"

#include <algorithm>
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/storage/FileSystemRecords.h"
#include "Platform/storage/tests/VolumeWalk.h"

namespace win::storage::fatwalk {

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::size_t kHeader = 5;

struct Layout {
  unsigned bits;
  std::uint32_t totalSectors;
  std::uint32_t reserved;
  std::uint32_t rootEntries;  // 0 on FAT32
};
// One 512-byte sector per cluster; cluster counts well inside each kind's range.
constexpr Layout kLayouts[] = {{12, 4096, 1, 256}, {16, 16384, 1, 256}, {32, 80000, 32, 0}};

std::uint32_t FatSectors(const Layout& l) { return ((l.totalSectors + 2) * l.bits / 8 + kSector - 1) / kSector; }
std::uint64_t FatStart(const Layout& l) { return std::uint64_t(l.reserved) * kSector; }
std::uint64_t DataStart(const Layout& l) { return FatStart(l) + std::uint64_t(FatSectors(l)) * kSector; }
std::uint64_t DataEnd(const Layout& l) { return std::uint64_t(l.totalSectors) * kSector; }

// The volume: a made boot sector, and the input's two pieces over zeros.
class FuzzVolume final : public ByteSource {
 public:
  FuzzVolume(const Layout& l, const std::uint8_t* fat, std::size_t fatSize, const std::uint8_t* data, std::size_t dataSize)
      : layout_(l),
        fat_(fat, fat + std::min<std::uint64_t>(fatSize, DataStart(l) - FatStart(l))),
        data_(data, data + std::min<std::uint64_t>(dataSize, DataEnd(l) - DataStart(l))) {
    boot_[kBootJump] = 0xEB;
    boot_[kBootJump + 1] = 0x3C;
    boot_[kBootJump + 2] = 0x90;
    std::memcpy(boot_.data() + kBootOemName, "ZELVOFUZ", 8);
    WriteLe16(boot_, kBpbBytesPerSector, kSector);
    boot_[kBpbSectorsPerCluster] = 1;
    WriteLe16(boot_, kBpbReservedSectors, static_cast<std::uint16_t>(l.reserved));
    boot_[kBpbNumberOfFats] = 1;
    WriteLe16(boot_, kBpbRootEntries, static_cast<std::uint16_t>(l.rootEntries));
    boot_[kBpbMedia] = 0xF8;
    WriteLe32(boot_, kBpbTotalSectors32, l.totalSectors);
    if (l.bits == 32) {
      WriteLe32(boot_, kBpbFatSize32, FatSectors(l));
      WriteLe32(boot_, kBpb32RootCluster, 2);
    } else {
      WriteLe16(boot_, kBpbFatSize16, static_cast<std::uint16_t>(FatSectors(l)));
    }
    boot_[kBootSignature] = 0x55;
    boot_[kBootSignature + 1] = 0xAA;
  }
  std::uint64_t Size() const override { return DataEnd(layout_); }
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) const override {
    if (offset > Size() || size > Size() - offset) return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memset(out, 0, size);
    Lay(offset, out, size, 0, boot_.data(), boot_.size());
    Lay(offset, out, size, FatStart(layout_), fat_.data(), fat_.size());
    Lay(offset, out, size, DataStart(layout_), data_.data(), data_.size());
    return true;
  }

 private:
  // Copies what of `piece` (lying at `at`) falls inside [offset, offset + size).
  static void Lay(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::uint64_t at, const std::uint8_t* piece,
                  std::size_t length) {
    std::uint64_t const from = std::max(offset, at), to = std::min<std::uint64_t>(offset + size, at + length);
    if (from < to) std::memcpy(out + (from - offset), piece + (from - at), to - from);
  }

  Layout layout_;
  std::vector<std::uint8_t> boot_ = std::vector<std::uint8_t>(kSector, 0);
  std::vector<std::uint8_t> fat_, data_;
};

}  // namespace

std::shared_ptr<ByteSource> VolumeFromInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return nullptr;
  const Layout& l = kLayouts[data[0] % 3];
  std::size_t const fatBytes = std::min<std::size_t>(ReadLe32(data + 1), size - kHeader);
  return std::make_shared<FuzzVolume>(l, data + kHeader, fatBytes, data + kHeader + fatBytes, size - kHeader - fatBytes);
}

std::vector<std::uint8_t> InputFromImage(const ByteSource& image, std::string& error) {
  FileSystemFacts f;
  if (FsError e = ReadFileSystemFacts(image, f, false)) {
    error = e.message;
    return {};
  }
  std::uint8_t boot[kSector];
  if (!image.Read(0, boot, sizeof boot)) {
    error = "the boot sector cannot be read";
    return {};
  }
  std::uint8_t const kind = f.kind == FsKind::Fat12 ? 0 : f.kind == FsKind::Fat16 ? 1 : f.kind == FsKind::Fat32 ? 2 : 3;
  if (kind == 3 || f.bytesPerCluster != kSector || ReadLe16(boot + kBpbRootEntries) != kLayouts[kind].rootEntries ||
      f.clusterCount + 2 > std::uint64_t(FatSectors(kLayouts[kind])) * kSector * 8 / kLayouts[kind].bits) {
    error = "not a layout of the fuzz target: 512-byte clusters, 256 root entries on FAT12/16, few enough clusters";
    return {};
  }
  // The first table and the data area, each without the zeros that end it.
  auto piece = [&](std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint8_t> bytes(to - from);
    if (!image.Read(from, bytes.data(), bytes.size())) bytes.clear();
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
    return bytes;
  };
  std::uint64_t const dataArea = f.kind == FsKind::Fat32 ? f.dataOffset : f.dataOffset - 256 * kDirEntrySize;
  std::uint64_t const fatEnd = f.fatOffset + ((f.clusterCount + 2) * kLayouts[kind].bits + 7) / 8;
  std::vector<std::uint8_t> fat = piece(f.fatOffset, fatEnd), data = piece(dataArea, image.Size());
  std::vector<std::uint8_t> input(kHeader);
  input[0] = kind;
  WriteLe32(input, 1, static_cast<std::uint32_t>(fat.size()));
  input.insert(input.end(), fat.begin(), fat.end());
  input.insert(input.end(), data.begin(), data.end());
  return input;
}

void FuzzOne(const std::uint8_t* data, std::size_t size) {
  if (auto volume = VolumeFromInput(data, size)) WalkVolumeFiles(volume);
}

}  // namespace win::storage::fatwalk

#ifdef ZELVO_FAT_WALK_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  win::storage::fatwalk::FuzzOne(data, size);
  return 0;
}
#endif
