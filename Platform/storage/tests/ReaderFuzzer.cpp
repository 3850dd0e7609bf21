// libFuzzer entry: any bytes as a volume, through the facts and the bitmap readers, then every
// folder listed and every file read through the volume's files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/tests/VolumeWalk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace win::storage;
  auto src = std::make_shared<MemorySource>(std::vector<std::uint8_t>(data, data + size));
  FileSystemFacts facts;
  if (!ReadFileSystemFacts(*src, facts)) {
    std::vector<std::uint8_t> bits;
    ReadVolumeBitmap(*src, facts, 0, std::min<std::uint64_t>(facts.clusterCount, 1u << 20), bits);
  }
  WalkVolumeFiles(src);
  std::vector<Run> runs;
  DecodeRunList(data, size, 0, runs);
  return 0;
}
