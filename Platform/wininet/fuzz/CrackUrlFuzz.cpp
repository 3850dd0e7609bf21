// Fuzz target for URL cracking: any bytes as a URL, with and without decoding, with small and
// ordinary buffers (built with clang's -fsanitize=fuzzer as its own target; the tests replay the
// kept corpus through FuzzCrackUrl with every compiler).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/wininet/WinInet.h"

int FuzzCrackUrl(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  for (win::DWORD flags : {win::DWORD(0), win::ICU_DECODE | win::ICU_ESCAPE}) {
    for (win::DWORD buffer : {win::DWORD(8), win::DWORD(1024)}) {
      win::URL_COMPONENTSA c;
      for (auto* b : {&c.Scheme, &c.HostName, &c.UserName, &c.Password, &c.UrlPath, &c.ExtraInfo}) b->Length = buffer;
      if (!win::InternetCrackUrlA(url, 0, flags, c)) continue;
      for (auto* b : {&c.Scheme, &c.HostName, &c.UserName, &c.Password, &c.UrlPath, &c.ExtraInfo}) {
        // What comes back fits its buffer with a terminator and holds no NUL.
        if (b->Text.size() + 1 > buffer || b->Text.find('\0') != std::string_view::npos) std::abort();
      }
    }
  }
  return 0;
}

#ifdef ZELVO_CRACK_URL_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return FuzzCrackUrl(data, size); }
#endif
