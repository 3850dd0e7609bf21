// Fuzz target for the record a file's descriptor is kept in (its extended attribute). Bytes
// only: no file is touched. A record accepted must hold a descriptor the security calls read,
// and writing it again must give the same record.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "Platform/files/FilesInternal.h"
#include "Platform/security/SecurityDescriptor.h"

// The files tests carry another fuzz entry, so this one has its own name there and becomes
// libFuzzer's entry only in the fuzz target.
int DescriptorAttributeFuzzOne(const std::uint8_t* data, std::size_t size) {
  std::span<const win::BYTE> value(data, size);
  std::vector<win::BYTE> descriptor;
  if (!win::files::ParseDescriptorAttribute(value, &descriptor)) return 0;
  if (!win::IsValidSecurityDescriptor(descriptor)) std::abort();
  std::vector<win::BYTE> again = win::files::MakeDescriptorAttribute(descriptor);
  if (again.size() != size || !std::equal(again.begin(), again.end(), value.begin())) std::abort();
  return 0;
}

#ifdef ZELVO_DESCRIPTOR_ATTRIBUTE_FUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return DescriptorAttributeFuzzOne(data, size);
}
#endif
