#include "Components/ZVVolumeScanner/fuzz/NtfsReaderFuzzer.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Components/ZVVolumeScanner/Ntfs.h"

namespace ZVVolScan::fuzz {

namespace {

constexpr std::uint64_t kMaxSectors = 1u << 16;  // 32 MiB: room for a small volume's layout

// The sectors an input gives; every other one reads as zeros.
class SparseDevice final : public TDevice {
 public:
  SparseDevice(const std::uint8_t* data, std::size_t size) {
    kind = 1;
    bytesPerSector = 512;
    std::size_t at = 4;
    if (size < at) return;
    totalSectors = std::min<std::uint64_t>(data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t(data[3]) << 24, kMaxSectors);
    while (at + 6 <= size) {
      std::uint64_t const first = data[at] | data[at + 1] << 8 | data[at + 2] << 16 | std::uint32_t(data[at + 3]) << 24;
      std::size_t const count = data[at + 4] | data[at + 5] << 8;
      at += 6;
      for (std::size_t i = 0; i < count && at + 512 <= size; ++i, at += 512)
        if (first + i < totalSectors) sectors_[first + i].assign(data + at, data + at + 512);
    }
  }

 protected:
  bool DirectRead(std::uint64_t sector, std::uint64_t count, void* buffer, bool) override {
    if (sector > totalSectors || count > totalSectors - sector) return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memset(out, 0, count * 512);
    for (auto it = sectors_.lower_bound(sector); it != sectors_.end() && it->first < sector + count; ++it)
      std::memcpy(out + (it->first - sector) * 512, it->second.data(), 512);
    return true;
  }

 private:
  std::map<std::uint64_t, std::vector<std::uint8_t>> sectors_;
};

}  // namespace

void FuzzNtfsReader(const std::uint8_t* data, std::size_t size) {
  SparseDevice device(data, size);
  TNTFSdrive drive;
  drive.device = &device;
  drive.totalSectors = device.totalSectors;
  ExerciseNtfsReader(drive);
}

void ExerciseNtfsReader(TNTFSdrive& drive) {
  if (!drive.MountDrive(false)) return;
  std::vector<std::uint8_t> buffer(4096);
  drive.ScanDrive("*", true, false);
  std::size_t files = 0;
  auto readAll = [&](TNTFSFile* file, TNTFSDirectory*) {
    if (!file || ++files > 64) return files <= 64;
    std::uint64_t const size = std::min<std::uint64_t>(static_cast<std::uint64_t>(file->size), 1u << 20);
    TNTFSfileInfo info;
    drive.resetByMFTfileRef(file->mftReference, size, info);
    std::uint64_t read = 0;
    while (drive.blockread(info, buffer.size(), buffer.data(), read) && read) {
    }
    TNTFSStream stream(&drive, file->mftReference, size);
    for (std::uint64_t at : {size / 2, size - (size > 0), size + 1}) {
      stream.Seek(static_cast<std::int64_t>(at), TNTFSStream::kFromBeginning);
      stream.Read(buffer.data(), 700);
    }
    return true;
  };
  drive.DeletedRoot()->ForEachChild(readAll, true);
  drive.LiveRoot()->ForEachChild(readAll, true);
}

std::vector<std::uint8_t> NtfsReaderInput(const std::vector<std::uint8_t>& image, const std::set<std::uint64_t>& sectors) {
  std::vector<std::uint8_t> out;
  auto put32 = [&](std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(image.size() / 512);
  for (auto it = sectors.begin(); it != sectors.end();) {
    std::uint64_t const first = *it;
    std::uint64_t count = 0;
    while (it != sectors.end() && *it == first + count && count < 0xFFFF) ++count, ++it;
    put32(first);
    out.push_back(static_cast<std::uint8_t>(count));
    out.push_back(static_cast<std::uint8_t>(count >> 8));
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(first * 512),
               image.begin() + static_cast<std::ptrdiff_t>((first + count) * 512));
  }
  return out;
}

}  // namespace ZVVolScan::fuzz

#ifdef ZELVO_NTFS_READER_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ZVVolScan::fuzz::FuzzNtfsReader(data, size);
  return 0;
}
#endif
