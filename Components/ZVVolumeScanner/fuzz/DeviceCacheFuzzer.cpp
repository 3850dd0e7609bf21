#include "Components/ZVVolumeScanner/fuzz/DeviceCacheFuzzer.h"

#include <cstdlib>

namespace ZVVolScan::fuzz {

bool FuzzDeviceCache(const std::uint8_t* data, std::size_t size) {
  bool const before = optCacheEnabled.exchange(true);
  MemoryDevice devices[2] = {MemoryDevice(400, 1), MemoryDevice(150, 2)};
  for (auto& d : devices) {
    d.cacheLineSize = 16;
    d.UseCache(true);
  }
  bool good = true;
  std::vector<std::uint8_t> buffer;
  for (std::size_t i = 0; i + 5 <= size; i += 5) {
    MemoryDevice& d = devices[data[i] & 1];
    std::uint64_t const sector = (std::uint64_t(data[i + 1]) | std::uint64_t(data[i + 2]) << 8) % (d.totalSectors + 8);
    auto const count = static_cast<std::uint16_t>(data[i + 3] % 64);
    switch ((data[i] >> 1) % 5) {
      case 0:
      case 1: {
        buffer.assign(std::size_t(count) * 512, 0xEE);
        bool const inside = sector + count <= d.totalSectors;
        bool const ok = d.ReadSec(sector, count, buffer.data(), false);
        if (ok != inside) good = false;
        if (ok && inside && std::memcmp(buffer.data(), d.bytes.data() + sector * 512, buffer.size()) != 0) good = false;
        break;
      }
      case 2: {
        buffer.assign(std::size_t(count) * 512, data[i + 4]);
        d.WriteSec(sector, count, buffer.data(), false, false);
        break;
      }
      case 3: d.InvalidateCache(); break;
      case 4: d.cacheLineSize = 1u + data[i + 4] / 2u; break;
    }
  }
  optCacheEnabled = before;
  return good;
}

}  // namespace ZVVolScan::fuzz

#ifdef ZELVO_DEVICE_CACHE_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!ZVVolScan::fuzz::FuzzDeviceCache(data, size)) std::abort();
  return 0;
}
#endif
