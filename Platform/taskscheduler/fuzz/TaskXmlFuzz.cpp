// Fuzz target for the task document reader (built with clang's -fsanitize=fuzzer when available;
// the tests replay its corpus). Whatever reads must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/taskscheduler/TaskDefinition.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  win::TaskDefinitionData task;
  if (win::ParseTaskXml(std::string_view(reinterpret_cast<const char*>(data), size), &task) != win::S_OK) return 0;
  win::TaskDefinitionData again;
  if (win::ParseTaskXml(win::TaskXmlBytes(task), &again) != win::S_OK || !(again == task)) std::abort();
  return 0;
}
