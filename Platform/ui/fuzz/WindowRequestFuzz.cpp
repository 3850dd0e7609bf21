// Fuzz entry for the requests a window's process reads: any account can connect to a window, so
// the decoder must survive anything and accept only what encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Platform/ui/WindowEndpoints.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = win::windows::ParseRequest(data, size);
  if (!request) return 0;
  auto again = win::windows::EncodeRequest(*request);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
