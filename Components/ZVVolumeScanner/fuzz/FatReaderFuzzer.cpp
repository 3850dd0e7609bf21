#include "Components/ZVVolumeScanner/fuzz/FatReaderFuzzer.h"

#include <vector>

#include "Components/ZVVolumeScanner/Diskfs.h"
#include "Components/ZVVolumeScanner/fuzz/DeviceCacheFuzzer.h"

namespace ZVVolScan::fuzz {

void FuzzFatReader(const std::uint8_t* data, std::size_t size) {
  MemoryDevice device(0, 0);
  device.bytes.assign(data, data + size);
  device.bytes.resize((size + 511) / 512 * 512);
  // The device claims far more sectors than the input holds: reads past it fail, as a damaged
  // disk's would.
  device.totalSectors = device.bytes.size() / 512;
  TFATdrive drive;
  drive.device = &device;
  if (!drive.MountDrive(false)) return;
  std::vector<std::uint8_t> buffer(4096);
  std::size_t files = 0;
  drive.ScanRoot()->ForEachChild(
      [&](TCustomFile* file, TFATDirectory*) {
        if (!file || ++files > 64) return files <= 64;
        TFATFileInfo info;
        drive.ResetByCluster(static_cast<TFATFile*>(file)->firstCluster,
                             std::min<std::uint64_t>(static_cast<std::uint64_t>(file->size), 1u << 20), info);
        std::uint64_t read = 0;
        while (drive.BlockRead(info, buffer.size(), buffer.data(), file->deleted ? 0 : 1, read) && read) {
        }
        // The stream, moved into the chain where a damaged one may not reach.
        TFATStream stream(&drive, info.startCluster, info.size, file->deleted ? 0 : 1);
        for (std::uint64_t at : {info.size / 2, info.size - (info.size > 0), info.size + 1}) {
          stream.Seek(static_cast<std::int64_t>(at), TFATStream::kFromBeginning);
          stream.Read(buffer.data(), 700);
        }
        return true;
      },
      true, false, true);
}

}  // namespace ZVVolScan::fuzz

#ifdef ZELVO_FAT_READER_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ZVVolScan::fuzz::FuzzFatReader(data, size);
  return 0;
}
#endif
