// libFuzzer target over the pipe protocol's framing, reassembly and payload views.
#include "Services/ZVDefrag/Server/service/fuzz/PipeFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return zvdefrag::PipeFuzzOne(data, size);
}
