// Fuzz target for the office suite's history settings file: any bytes are read or refused with a
// sentence; what is read gives its entries, drops the first, and writes a file that reads again
// with exactly one entry fewer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Outside/Ravidoro/OpenOfficeProfile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Ravidoro::TOpenOfficeProfile profile;
  if (!profile.Parse(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (profile.Error().empty() || !profile.Items().empty()) std::abort();
    return 0;
  }
  const std::size_t before = profile.Items().size();
  std::string entry;
  for (const auto& item : profile.Items())
    if (entry.empty()) entry = item.Entry;
  if (entry.empty()) return 0;
  const int removed = profile.RemoveEntry(entry);
  if (removed < 1 || profile.Items().size() != before - static_cast<std::size_t>(removed)) std::abort();
  Ravidoro::TOpenOfficeProfile again;
  const std::string text = profile.Serialize();
  if (!again.Parse(text) || again.Items().size() != profile.Items().size()) std::abort();
  return 0;
}
