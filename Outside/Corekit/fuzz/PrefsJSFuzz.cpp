// Fuzz target for the prefs.js parser (built with clang's -fsanitize=fuzzer when available; the
// tests replay its corpus, fuzz/prefsjs-corpus, and mutated fixtures): any bytes load and come
// back unchanged, and a pref set afterwards reads back while every other byte stays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Outside/Corekit/PrefsJSEditor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Corekit::TPrefsJSEditor e;
  e.LoadText(text);
  if (e.Text() != text) std::abort();
  e.GetUserPrefStringValueDef("a", "");
  e.GetUserPrefIntegerValueDef("a", 0);
  const bool had = e.HasUserPref("fuzz.pref");
  if (!e.SetUserPrefIntegerValue("fuzz.pref", 42, true)) std::abort();
  if (e.GetUserPrefIntegerValueDef("fuzz.pref", 0) != 42) std::abort();
  // A new pref is one line added before or after the rest.
  const std::string after = e.Text();
  if (!had && after.compare(0, text.size(), text) != 0 &&
      (after.size() < text.size() || after.compare(after.size() - text.size(), text.size(), text) != 0))
    std::abort();
  // What the editor writes reads back the same.
  Corekit::TPrefsJSEditor again;
  again.LoadText(e.Text());
  if (again.GetUserPrefIntegerValueDef("fuzz.pref", 0) != 42) std::abort();
  return 0;
}
