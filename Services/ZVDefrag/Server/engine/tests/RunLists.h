#pragma once
// Run lists as the tests compare them: {next VCN, LCN} pairs, from the engine's runs or from a
// tool's runs ({vcn, length, lcn}).
#include <cstdint>
#include <utility>
#include <vector>

#include "Platform/storage/FileSystemReader.h"
#include "Services/ZVDefrag/Server/engine/FileRecord.h"

namespace zvdefrag::test {

using Runs = std::vector<std::pair<std::uint64_t, std::int64_t>>;

inline Runs Flat(const std::vector<SRun>& runs) {
  Runs out;
  for (const SRun& r : runs) out.emplace_back(r.NextVcn, r.Lcn);
  return out;
}

inline Runs Flat(const std::vector<win::storage::Run>& runs) {
  Runs out;
  for (const auto& r : runs) out.emplace_back(r.vcn + r.length, r.lcn);
  return out;
}

}  // namespace zvdefrag::test
