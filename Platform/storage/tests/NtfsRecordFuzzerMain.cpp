// libFuzzer entry of the NTFS record parser (clang builds only).
#include <cstddef>
#include <cstdint>

namespace win::storage {
int FuzzNtfsRecord(const std::uint8_t* data, std::size_t size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return win::storage::FuzzNtfsRecord(data, size);
}
