// Fuzz target for the cached slow application information (built with clang's -fsanitize=fuzzer
// when available; the tests also run it over cut and mutated values).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Platform/shell/SlowInfoCache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = win::shell::ParseSlowInfoCache(data, size);
  // A record is taken only from a value holding its whole fixed part; its name fits the record.
  if (r && size < win::shell::kSlowInfoCacheFixedSize) std::abort();
  if (r && r->image && r->image->size() > 3 * win::shell::kSlowInfoCacheNameUnits) std::abort();
  return 0;
}
