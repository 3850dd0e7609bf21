// Fuzz target for the .reg parser (built with clang's -fsanitize=fuzzer when available; the
// tests also run it over mutated inputs). Parsing only: nothing is applied.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "Platform/registry/RegFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<win::RegFileOp> ops;
  win::RegFileResult r = win::ParseRegFile(std::string_view(reinterpret_cast<const char*>(data), size), &ops);
  // A refused file always names the line at fault.
  if (!r && r.line <= 0) std::abort();
  return 0;
}
