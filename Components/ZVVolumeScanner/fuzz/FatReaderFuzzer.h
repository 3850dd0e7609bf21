#pragma once
// The FAT reader's fuzz target: an input is the start of a volume (boot sector, FATs, root and
// a few clusters) on a memory device; past its end every read fails. The reader mounts it,
// walks every folder with the deleted entries, and reads every file to its end, then through
// the stream after seeks into it.
#include <cstddef>
#include <cstdint>

namespace ZVVolScan::fuzz {

void FuzzFatReader(const std::uint8_t* data, std::size_t size);

}  // namespace ZVVolScan::fuzz
