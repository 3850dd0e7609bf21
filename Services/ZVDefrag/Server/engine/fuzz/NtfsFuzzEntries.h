#pragma once
// The engine's fuzz entries, shared by the libFuzzer targets and the tests that replay their
// seeds: any bytes as mapping pairs, and any bytes as an MFT of 1024-byte records.
#include <cstddef>
#include <cstdint>

namespace zvdefrag::fuzz {

void MappingPairsInput(const std::uint8_t* data, std::size_t size);
void NtfsRecordsInput(const std::uint8_t* data, std::size_t size);

}  // namespace zvdefrag::fuzz
