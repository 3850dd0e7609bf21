// Shared logic: the writer's requests and replies (outside bytes, bounds-checked).
#include "Platform/eventlog/EventLogWire.h"

#include <algorithm>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/eventlog/EventLogFile.h"

namespace win::evlog {

namespace {

std::vector<BYTE> Envelope(DWORD type, std::size_t payload) {
  std::vector<BYTE> out;
  out.reserve(kWireHeaderSize + payload);
  AppendLe32(out, kWireMagic);
  AppendLe32(out, type);
  AppendLe32(out, DWORD(payload));
  return out;
}

std::nullopt_t Refuse(std::string* why, const char* text) {
  if (why) *why = text;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<BYTE>> EncodeReport(const EventLogRecord& record) {
  auto bytes = EncodeRecord(record);
  if (!bytes) return std::nullopt;
  std::vector<BYTE> out = Envelope(kReport, bytes->size());
  out.insert(out.end(), bytes->begin(), bytes->end());
  return out;
}

std::vector<BYTE> EncodeClear(const std::string& logName) {
  std::vector<BYTE> out = Envelope(kClear, logName.size());
  out.insert(out.end(), logName.begin(), logName.end());
  return out;
}

std::vector<BYTE> EncodeResult(DWORD error) {
  std::vector<BYTE> out = Envelope(kResult, 4);
  AppendLe32(out, error);
  return out;
}

std::optional<Request> DecodeRequest(const BYTE* data, std::size_t size, std::string* why) {
  if (!data || size < kWireHeaderSize) return Refuse(why, "shorter than a request header");
  if (size > kMaxRequest) return Refuse(why, "larger than the largest request");
  if (ReadLe32(data) != kWireMagic) return Refuse(why, "not a request (magic)");
  DWORD const length = ReadLe32(data + 8);
  if (length != size - kWireHeaderSize) return Refuse(why, "payload length does not match the packet");
  const BYTE* payload = data + kWireHeaderSize;
  Request r;
  r.type = ReadLe32(data + 4);
  switch (r.type) {
    case kReport: {
      std::size_t used = 0;
      auto record = DecodeRecord(payload, length, &used);
      if (!record) return Refuse(why, "the record is malformed");
      if (used != length) return Refuse(why, "the record is not the whole payload");
      r.record = std::move(*record);
      return r;
    }
    case kClear: {
      if (length == 0 || length > kMaxLogName) return Refuse(why, "log name empty or too long");
      r.logName.assign(reinterpret_cast<const char*>(payload), length);
      if (r.logName.find('\0') != std::string::npos || !IsValidUtf8(r.logName))
        return Refuse(why, "log name is not UTF-8 text");
      return r;
    }
    default:
      return Refuse(why, "unknown request type");
  }
}

std::optional<DWORD> DecodeResult(const BYTE* data, std::size_t size) {
  if (!data || size != kWireHeaderSize + 4 || ReadLe32(data) != kWireMagic || ReadLe32(data + 4) != kResult ||
      ReadLe32(data + 8) != 4)
    return std::nullopt;
  return ReadLe32(data + kWireHeaderSize);
}

}  // namespace win::evlog
