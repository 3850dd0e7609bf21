#pragma once
// The FAT folder walk's fuzz target (test code): an input is a FAT and a data area laid behind a
// fixed boot sector, so the fuzzer spends its time on chains and folder entries.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/storage/FileSystemReader.h"

namespace win::storage::fatwalk {

// The volume an input describes; null for an input too short to say.
std::shared_ptr<ByteSource> VolumeFromInput(const std::uint8_t* data, std::size_t size);
// The input that describes a real image of one of the target's layouts (a seed); empty with
// `error` set for any other image.
std::vector<std::uint8_t> InputFromImage(const ByteSource& image, std::string& error);
// Walks the input's volume: every folder listed, every file read.
void FuzzOne(const std::uint8_t* data, std::size_t size);

}  // namespace win::storage::fatwalk
