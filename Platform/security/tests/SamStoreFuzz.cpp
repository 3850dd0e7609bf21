// Fuzz entry for the account store's two files: libFuzzer calls it (SamStoreFuzzMain.cpp) with
// arbitrary bytes, and VerifiersTest replays seeds and mutations through it in every test run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/security/SamStore.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

// Whatever the bytes, a parse either fails or gives what its own formatting reads back as.
void SamStoreFuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  win::sam::Database db;
  if (win::sam::ParseDatabase(text, &db)) {
    std::string const formatted = win::sam::FormatDatabase(db);
    win::sam::Database again;
    Check(win::sam::ParseDatabase(formatted, &again));
    Check(win::sam::FormatDatabase(again) == formatted);
  }
  win::sam::VerifierTable verifiers;
  if (win::sam::ParseVerifiers(text, &verifiers)) {
    std::string const formatted = win::sam::FormatVerifiers(verifiers);
    win::sam::VerifierTable again;
    Check(win::sam::ParseVerifiers(formatted, &again));
    Check(win::sam::FormatVerifiers(again) == formatted);
  }
}
