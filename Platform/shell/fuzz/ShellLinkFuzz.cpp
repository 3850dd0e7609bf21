// Fuzz target for the shortcut reader (built with clang's -fsanitize=fuzzer when available;
// the tests also run it over a fixed set of mutated inputs).
#include <cstddef>
#include <cstdint>

#include "Platform/shell/ShellLink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = win::ReadShellLinkTarget(data, size, "C:\\Links");
  (void)result;
  return 0;
}
