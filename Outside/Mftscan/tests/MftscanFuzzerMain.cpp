// libFuzzer entry of the scanner's MFT tables (clang builds only).
#include <cstddef>
#include <cstdint>

namespace mftscan {
int FuzzMftChunk(const std::uint8_t* data, std::size_t size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return mftscan::FuzzMftChunk(data, size);
}
