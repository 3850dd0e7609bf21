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

void PutVolumeHeader(std::uint8_t* payload, std::uint32_t headerSize, const std::vector<std::uint8_t>& nameBytes,
                     std::uint32_t nameOffset) {
  PutLe32(payload + vol::HeaderSize, headerSize);
  PutLe32(payload + vol::Reserved, 0);
  PutLe32(payload + vol::NameLength, static_cast<std::uint32_t>(nameBytes.size() / 2));
  PutLe32(payload + vol::NameOffset, nameOffset);
  if (!nameBytes.empty()) std::memcpy(payload + nameOffset, nameBytes.data(), nameBytes.size());
}

}  // namespace zvdefrag
