#pragma once
// The sector cache's fuzz target: an input is a run of reads, writes and invalidations on two
// memory devices sharing the cache, each read checked against the devices' bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Components/ZVVolumeScanner/Devices.h"

namespace ZVVolScan::fuzz {

// A device whose sectors are a vector; counts the reads that reach it.
class MemoryDevice : public TDevice {
 public:
  MemoryDevice(std::uint64_t sectors, std::uint8_t seed) : bytes(sectors * 512) {
    kind = 1;
    totalSectors = sectors;
    bytesPerSector = 512;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 512);
  }
  std::vector<std::uint8_t> bytes;
  int directReads = 0;
  bool failReads = false;

 protected:
  bool DirectRead(std::uint64_t sector, std::uint64_t count, void* buffer, bool) override {
    ++directReads;
    if (failReads || sector > totalSectors || count > totalSectors - sector) return false;
    if (count) std::memcpy(buffer, bytes.data() + sector * 512, count * 512);
    return true;
  }
  bool DirectWrite(std::uint64_t sector, std::uint16_t count, const void* buffer, bool, bool) override {
    if (sector > totalSectors || count > totalSectors - sector) return false;
    if (count) std::memcpy(bytes.data() + sector * 512, buffer, std::size_t(count) * 512);
    return true;
  }
};

// Runs one input; returns false when a read gave bytes other than the device's.
bool FuzzDeviceCache(const std::uint8_t* data, std::size_t size);

}  // namespace ZVVolScan::fuzz
