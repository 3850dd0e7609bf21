// Fuzz target for the user-agent parser: any bytes as a user-agent string (built with clang's
// -fsanitize=fuzzer as its own target; the tests replay the kept corpus through FuzzUserAgent
// with every compiler).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ZVInstallHelper/ZVUserAgent.h"

int FuzzUserAgent(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ZVUserAgent::TIE7UserAgentSettings parsed = ZVUserAgent::ParseUserAgent(text);
  // Every field is a piece of the input, trimmed: never longer than it, never edged by a blank.
  for (const std::string* field : {&parsed.product, &parsed.compatible, &parsed.version, &parsed.platform}) {
    if (field->size() > size) std::abort();
    if (!field->empty() && (field->front() == ' ' || field->back() == ' ')) std::abort();
    if (text.find(*field) == std::string_view::npos) std::abort();
  }
  return 0;
}

#ifdef ZELVO_USER_AGENT_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return FuzzUserAgent(data, size); }
#endif
