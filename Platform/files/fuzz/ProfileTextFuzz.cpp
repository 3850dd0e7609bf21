// Fuzz target for the initialisation-file text (built with clang's -fsanitize=fuzzer when
// available; the tests also run it over cut and mutated files). Text only: no file is touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/files/ProfileText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& section : win::ProfileSectionNames(text)) {
    win::ProfileValue(text, section, "Key");
    for (const std::string& key : win::ProfileKeyNames(text, section))
      if (!win::ProfileValue(text, section, key)) std::abort();  // every key listed is read
    // A section's lines are never more than its text.
    std::size_t lineBytes = 0;
    for (const std::string& line : win::ProfileSectionLines(text, section)) lineBytes += line.size();
    if (lineBytes > text.size()) std::abort();
    // A value written is read back as written, and the rest of the file is kept.
    const std::string written = win::ProfileWithValue(text, section, "Key", std::string("v"));
    if (win::ProfileValue(written, section, "Key") != "v") std::abort();
    const std::string removed = win::ProfileWithoutSection(text, section);
    if (removed.size() > text.size()) std::abort();
  }
  if (win::ProfileWithValue(text, "Fuzz", "Key", std::nullopt).size() > text.size()) std::abort();
  return 0;
}
