// libFuzzer's entry for the account store's parsers.
#include <cstddef>
#include <cstdint>

void SamStoreFuzzOne(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SamStoreFuzzOne(data, size);
  return 0;
}
