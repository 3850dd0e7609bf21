// Fuzz target for the connection profiles reader: the file's bytes through the XML binding and
// the flattening into profiles (built with clang's -fsanitize=fuzzer as its own target; the tests
// replay the kept corpus through FuzzConnectionProfiles with every compiler).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Velocor/engine/ZVConnectionProfilesDataBinding.h"
#include "Velocor/engine/ZVInternetOptimization.h"

int FuzzConnectionProfiles(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TXMLConnectionProfiles doc;
  std::string error;
  if (!GetConnectionProfiles(bytes, doc, error)) {
    if (error.empty() || !doc.connectionTypes.empty()) std::abort();  // a refusal says why and keeps nothing
    return 0;
  }
  for (bool withTcpIp : {false, true}) {
    std::vector<TZVConnectionProfileEntry> entries;
    if (!ReadConnectionProfileEntries(doc, withTcpIp, entries, error)) {
      if (error.empty() || !entries.empty()) std::abort();
      continue;
    }
    std::size_t expected = 0;
    for (const auto& t : doc.connectionTypes)
      expected += t.connectionSpeeds.Items.empty() ? 1 : t.connectionSpeeds.Items.size();
    if (entries.size() != expected) std::abort();  // one profile per speed, or per type without speeds
    for (const auto& e : entries)
      if (e.BandwidthClass > kBandwidthFast || e.HasTcpIp != withTcpIp) std::abort();
  }
  return 0;
}

#ifdef ZELVO_CONNECTION_PROFILES_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return FuzzConnectionProfiles(data, size);
}
#endif
