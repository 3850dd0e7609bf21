// Volume request payloads: the checked reading of header and name, and the reply writers.
#include "Services/ZVDefrag/Server/service/PipePayload.h"

#include <algorithm>
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"

namespace zvdefrag {

std::uint32_t SVolumeRequest::Get32(std::size_t at) const { return win::ReadLe32(Header.data() + at); }
std::uint64_t SVolumeRequest::Get64(std::size_t at) const { return win::ReadLe64(Header.data() + at); }

SVolumeRequest ParseVolumeRequest(IPipeMessage& request, std::size_t headerSize) {
  SVolumeRequest v;
  const std::uint8_t* payload = request.GetPayload();
  std::uint64_t size = request.GetPartSize();
  if (!payload || headerSize > v.Header.size() || size < headerSize) return v;
  if (win::ReadLe32(payload + vol::HeaderSize) < headerSize) return v;
  std::copy(payload, payload + headerSize, v.Header.begin());
  v.Parsed = true;
  std::uint64_t length = v.Get32(vol::NameLength), offset = v.Get32(vol::NameOffset),
                declared = v.Get32(vol::HeaderSize);
  if (length == 0 || offset < declared || offset >= size || offset + 2 * length > size) return v;
  v.NameBytes.assign(payload + offset, payload + offset + 2 * length);
  if (auto utf8 = win::Utf16LEBytesToUtf8(v.NameBytes.data(), v.NameBytes.size())) v.Name = *utf8;
  return v;
}

bool ParseRangeTable(IPipeMessage& request, std::uint32_t offset, std::uint32_t count, std::vector<SBlockRun>& runs) {
  runs.clear();
  const std::uint8_t* payload = request.GetPayload();
  if (!payload || count == 0 || std::uint64_t{offset} + 16ull * count > request.GetPartSize()) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = payload + offset + 16ull * i;
    if (win::ReadLe32(e + 4) == 0 || win::ReadLe32(e + 8) != 0 || win::ReadLe32(e + 12) != 0) return false;
    runs.push_back({win::ReadLe32(e), win::ReadLe32(e + 4)});
  }
  return true;
}

bool JoinBlockRanges(const std::vector<SClusterExtent>& extents, std::uint32_t clustersPerBlock,
                     std::vector<SBlockRun>& runs) {
  runs.clear();
  if (clustersPerBlock == 0) return false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const SClusterExtent& e : extents) {
    if (e.ClusterCount == 0) continue;
    std::uint64_t last = e.FirstCluster + (e.ClusterCount - 1);
    if (last < e.FirstCluster) last = UINT64_MAX;
    spans.emplace_back(e.FirstCluster / clustersPerBlock, last / clustersPerBlock);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> joined;
  for (const auto& s : spans) {
    if (!joined.empty() && s.first <= joined.back().second + 1)
      joined.back().second = std::max(joined.back().second, s.second);
    else
      joined.push_back(s);
  }
  for (const auto& [first, last] : joined) {
    if (last > UINT32_MAX || last - first + 1 > UINT32_MAX) return false;
    runs.push_back({first, static_cast<std::uint32_t>(last - first + 1)});
  }
  return true;
}

void PutVolumeHeader(std::uint8_t* payload, std::uint32_t headerSize, const std::vector<std::uint8_t>& nameBytes,
                     std::uint32_t nameOffset) {
  win::WriteLe32(payload + vol::HeaderSize, headerSize);
  win::WriteLe32(payload + vol::Reserved, 0);
  win::WriteLe32(payload + vol::NameLength, static_cast<std::uint32_t>(nameBytes.size() / 2));
  win::WriteLe32(payload + vol::NameOffset, nameOffset);
  if (!nameBytes.empty()) std::memcpy(payload + nameOffset, nameBytes.data(), nameBytes.size());
}

}  // namespace zvdefrag
