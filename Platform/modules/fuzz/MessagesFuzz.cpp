// libFuzzer entry for message tables and the FormatMessage escapes: the first byte chooses which,
// the rest is a message table to look numbers up in, or a text to format with two arguments.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "Platform/modules/Messages.h"

int FuzzMessages(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const win::BYTE> rest(data + 1, size - 1);
  if (data[0] & 1) {
    std::string text;
    for (win::DWORD id : {0u, 1u, 100u, 1833u, 0xFFFFFFFFu}) (void)win::modules::FindMessage(rest, id, text);
  } else {
    std::string const args[] = {"%1 %2!s!", "0x10"};
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    (void)win::modules::ExpandMessage(text, args, false, 0);
    (void)win::modules::ExpandMessage(text, args, data[0] & 2, 80);
  }
  return 0;
}

#ifdef ZELVO_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return FuzzMessages(data, size); }
#endif
