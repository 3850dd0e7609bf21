#pragma once
// The NTFS reader's fuzz target. An input is a volume given by its sectors that hold anything:
// the sector count of the volume (u32), then runs of [first sector (u32), sector count (u16),
// the sectors' bytes]; every other sector reads as zeros. The reader mounts it, builds the tree
// of deleted items, walks both trees, and reads every file to its end, then through the stream
// after seeks into it.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace ZVVolScan {
class TNTFSdrive;
}

namespace ZVVolScan::fuzz {

void FuzzNtfsReader(const std::uint8_t* data, std::size_t size);

// What the target does with a drive whose device is set: mount, both trees, every file read.
void ExerciseNtfsReader(TNTFSdrive& drive);

// The input that holds `sectors` of `image` (512-byte sectors), for a corpus entry.
std::vector<std::uint8_t> NtfsReaderInput(const std::vector<std::uint8_t>& image, const std::set<std::uint64_t>& sectors);

}  // namespace ZVVolScan::fuzz
