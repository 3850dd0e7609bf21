// libFuzzer target: any bytes as an NTFS attribute's mapping pairs.
#include "Services/ZVDefrag/Server/engine/fuzz/NtfsFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zvdefrag::fuzz::MappingPairsInput(data, size);
  return 0;
}
