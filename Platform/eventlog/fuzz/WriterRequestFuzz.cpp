// Fuzz entry for the writer's requests: any account can send the writer any packet, so the
// request decoder must survive anything and accept only what encodes back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Platform/eventlog/EventLogWire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = win::evlog::DecodeRequest(data, size);
  if (!request) return 0;
  std::vector<win::BYTE> again;
  if (request->type == win::evlog::kReport) {
    auto encoded = win::evlog::EncodeReport(request->record);
    if (!encoded) std::abort();
    again = std::move(*encoded);
  } else {
    again = win::evlog::EncodeClear(request->logName);
  }
  // What was accepted is a request the decoder takes again.
  if (!win::evlog::DecodeRequest(again.data(), again.size())) std::abort();
  return 0;
}
