// Fuzz entry for a pool message block: another instance writes it, so the reader must survive any
// bytes and take only a message whose parts lie inside the block.
#include <cstdint>
#include <cstdlib>

#include "Velocor/ui/ZVAppInstancePools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = Velocor::ParseAIPMessageBlock(data, size);
  if (message && Velocor::kAIPMessageHeaderSize + message->Data.size() > size) std::abort();
  return 0;
}
