// Fuzz target for the program knowledge file's reader: any bytes give a table or a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Outside/Vodudezi/ProgramKnowledge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  auto table = Vodudezi::ParseProgramKnowledge(std::string_view(reinterpret_cast<const char*>(data), size), error);
  if (!table && error.empty()) std::abort();  // a refusal always says why
  if (table && table->size() > Vodudezi::kMaxKnowledgePrograms) std::abort();
  return 0;
}
