// Fuzz target for page messages: every generator kind takes the same text (built with clang's
// -fsanitize=fuzzer when available; the tests also run it over mutated inputs).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Velocor/engine/ZVSettingGenerators.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string msg(reinterpret_cast<const char*>(data), size);
  TZVSettingGeneratorChooseOne radio("c", "r");
  radio.AddOption("A", "a", true, false, false, "");
  TZVSettingGeneratorCheckBox box("c", "b");
  TZVSettingGeneratorCheckBoxNew list("c", "l");
  list.AddOption("X", false, "x", false, false);
  TZVSettingGeneratorLink link("c", "k");
  link.AddOption("Go", "t", "", "", "go");
  TZVSettingGeneratorChooseOneNumeric numeric("c", "n", 20, 1);
  numeric.AddOption(15, true, false);
  int taken = 0;
  for (TZVSettingGenerator* g : {static_cast<TZVSettingGenerator*>(&radio), static_cast<TZVSettingGenerator*>(&box),
                                 static_cast<TZVSettingGenerator*>(&list), static_cast<TZVSettingGenerator*>(&link),
                                 static_cast<TZVSettingGenerator*>(&numeric)})
    taken += g->HandleMessage(msg) ? 1 : 0;
  std::string html;
  numeric.GetHTML(html);
  if (taken > 1) std::abort();  // a message names one widget at most
  return 0;
}
