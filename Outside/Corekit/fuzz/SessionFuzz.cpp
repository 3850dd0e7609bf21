// Fuzz target for the undo centre's session files (built with clang's -fsanitize=fuzzer when
// available; the tests also run it over mutated inputs).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Outside/Corekit/UndoCenter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UndoCenter::Session session;
  const std::string text(reinterpret_cast<const char*>(data), size);
  return UndoCenter::ParseSession(text, session) == 0 && session.id < 0 ? 1 : 0;
}
