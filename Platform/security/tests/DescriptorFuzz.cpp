// Fuzz entry for the descriptor readers: libFuzzer calls it with arbitrary bytes, and
// DescriptorFuzzTest replays a corpus and mutations through it in every test run.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "Platform/security/SecurityDescriptor.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Whatever the bytes, reading either succeeds and survives a rewrite unchanged, or fails.
void FuzzBinary(std::span<const win::BYTE> bytes) {
  win::SecurityDescriptor sd;
  if (!win::MakeAbsoluteSD(bytes, &sd)) return;
  std::vector<win::BYTE> rewritten;
  Check(win::MakeSelfRelativeSD(sd, &rewritten));
  win::SecurityDescriptor again;
  Check(win::MakeAbsoluteSD(rewritten, &again));
  Check(again == sd);
  Check(win::GetSecurityDescriptorLength(rewritten) == rewritten.size());

  std::string text;
  if (win::ConvertSecurityDescriptorToStringSecurityDescriptor(sd, win::SDDL_REVISION_1, 0xF, &text)) {
    std::vector<win::BYTE> fromText;
    Check(win::ConvertStringSecurityDescriptorToSecurityDescriptor(text, win::SDDL_REVISION_1, &fromText));
    std::string textAgain;
    Check(win::ConvertSecurityDescriptorToStringSecurityDescriptor(fromText, win::SDDL_REVISION_1, 0xF, &textAgain));
    Check(textAgain == text);
  }
}

// Text that converts gives a valid descriptor.
void FuzzText(std::string_view text) {
  std::vector<win::BYTE> bytes;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptor(text, win::SDDL_REVISION_1, &bytes)) return;
  Check(win::IsValidSecurityDescriptor(bytes));
  FuzzBinary(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzBinary(std::span<const win::BYTE>(data, size));
  FuzzText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
