#pragma once
// The fuzz entry of the pipe protocol, shared by the libFuzzer target and the replay test.
// Input: one flag byte (bit 0: the client has authenticated), then parts, each a 16-bit
// little-endian length followed by that many bytes, read by one connection in turn.
#include <cstddef>
#include <cstdint>

namespace zvdefrag {
int PipeFuzzOne(const std::uint8_t* data, std::size_t size);
}
