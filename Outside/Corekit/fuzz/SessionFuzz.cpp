// Fuzz target for the undo centre's session files (built with clang's -fsanitize=fuzzer when
// available; the tests also run it over mutated inputs).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Outside/Corekit/UndoCenter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UndoCenter::Session session;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A session that parses never has a negative number.
  if (UndoCenter::ParseSession(text, session) == 0 && session.id < 0) std::abort();
  return 0;
}
