// libFuzzer entry of the recommended services list reader (clang builds only).
#include <cstddef>
#include <cstdint>

int FuzzWizardServicesList(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return FuzzWizardServicesList(data, size);
}
