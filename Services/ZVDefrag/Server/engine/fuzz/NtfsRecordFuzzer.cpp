// libFuzzer target: any bytes as an MFT of 1024-byte records, walked by the record reader.
#include "Services/ZVDefrag/Server/engine/fuzz/NtfsFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zvdefrag::fuzz::NtfsRecordsInput(data, size);
  return 0;
}
