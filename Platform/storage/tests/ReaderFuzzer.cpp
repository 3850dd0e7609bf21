// libFuzzer entry: any bytes as a volume, through the facts and the bitmap readers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/storage/FileSystemReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace win::storage;
  MemorySource src(std::vector<std::uint8_t>(data, data + size));
  FileSystemFacts facts;
  if (!ReadFileSystemFacts(src, facts)) {
    std::vector<std::uint8_t> bits;
    ReadVolumeBitmap(src, facts, 0, std::min<std::uint64_t>(facts.clusterCount, 1u << 20), bits);
  }
  std::vector<Run> runs;
  DecodeRunList(data, size, 0, runs);
  return 0;
}
