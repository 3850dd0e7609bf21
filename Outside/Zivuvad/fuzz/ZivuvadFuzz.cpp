// Fuzz target for the conditional-HTML parser and the inliner: any bytes as a template or a page
// (built with clang's -fsanitize=fuzzer as its own target; the tests replay the kept corpus
// through FuzzZivuvad with every compiler).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Outside/Zivuvad/Conditionalhtmlparser.h"
#include "Outside/Zivuvad/Inliner.h"

int FuzzZivuvad(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Fields answer with their own name: output can grow only by names that are in the input.
  std::string filled = Conditionalhtmlparser::ParseConditionalHTML(text, [](const std::string& n, std::string& v) {
    v = n;
    return n.size() % 2 == 0;
  });
  if (filled.size() > text.size()) std::abort();
  std::string inlined = Inliner::InlineExternalResources(text, [](const std::string& ref, std::string& content) {
    content = "</script></style>" + ref;
    return !ref.empty() && ref[0] != 'x';
  });
  (void)inlined;
  return 0;
}

#ifdef ZELVO_ZIVUVAD_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return FuzzZivuvad(data, size); }
#endif
