#pragma once
// Payloads of the pipe's volume requests and replies: the volume header and name a request
// carries, read with every offset checked, and the little-endian writers the reply builders use
// inside the room they computed beforehand.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/core/LittleEndian.h"
#include "Services/ZVDefrag/Server/engine/BackendTypes.h"
#include "Services/ZVDefrag/Server/service/PipeMessage.h"

namespace zvdefrag {

// Payload header sizes and fields shared by the volume codes.
namespace vol {
constexpr std::size_t HeaderSize = 0, Reserved = 4, NameLength = 8, NameOffset = 12;
constexpr std::size_t BareHeader = 16, StatusHeader = 24, EventsHeader = 24, BlockInfosHeader = 40;
}  // namespace vol

constexpr std::uint64_t RoundUp(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// The largest payload a reply can carry: TotalSize is 32 bits and a buffer holds the header too.
constexpr std::uint64_t kMaxReplyPayload = 0xFFFFFFC0u - 1;

// A volume request's payload header (the first H bytes) and name.
struct SVolumeRequest {
  bool Parsed = false;
  std::array<std::uint8_t, vol::BlockInfosHeader> Header{};
  std::vector<std::uint8_t> NameBytes;  // UTF-16LE as the client sent it
  std::string Name;                     // the same in UTF-8; empty when it is not valid UTF-16
  std::uint32_t Get32(std::size_t at) const;
  std::uint64_t Get64(std::size_t at) const;
  std::uint32_t NameUnits() const { return static_cast<std::uint32_t>(NameBytes.size() / 2); }
};

// Reads the header of `headerSize` bytes and the name from the request's payload (PartSize
// bytes). A payload or request HeaderSize below `headerSize` leaves Parsed false; a name that
// does not lie wholly inside the payload, behind the header, is left empty.
SVolumeRequest ParseVolumeRequest(IPipeMessage& request, std::size_t headerSize);

// One run of blocks of a block-info request or reply.
struct SBlockRun {
  std::uint64_t First;
  std::uint32_t Count;
};

// The range table of a code-17 request: `count` entries of 16 bytes at `offset`, wholly inside
// the payload, each with a nonzero BlockCount and zero InfoCount and DataOffset.
bool ParseRangeTable(IPipeMessage& request, std::uint32_t offset, std::uint32_t count, std::vector<SBlockRun>& runs);

// The runs of blocks that modified extents touch: each extent's blocks, joined where they overlap
// or meet, in ascending order. False when a block number does not fit the 32 bits of a range.
bool JoinBlockRanges(const std::vector<SClusterExtent>& extents, std::uint32_t clustersPerBlock,
                     std::vector<SBlockRun>& runs);

// Writes a volume header {headerSize, 0, name length, nameOffset} and the UTF-16LE name.
void PutVolumeHeader(std::uint8_t* payload, std::uint32_t headerSize, const std::vector<std::uint8_t>& nameBytes,
                     std::uint32_t nameOffset);

}  // namespace zvdefrag
