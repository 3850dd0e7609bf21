#pragma once
// What a client and the log writer say to each other over the writer's socket.
//
// Every log of the machine belongs to the machine's owner; another account's records reach a log
// only through the writer, a process of the owner (EventLogWriter.h). One request or reply is
// one packet of a sequenced-packet AF_UNIX socket, little-endian:
//   request: magic "ZELW" (u32 0x574c455a), type (u32), payload length (u32), payload
//     kReport: the record as Windows' EVENTLOGRECORD (EventLogFile.h); the writer numbers it,
//              stamps the time written, the computer name and, for another account, the SID
//     kClear:  the log's name, UTF-8, 1..kMaxLogName bytes
//   reply:   magic, kResult, the Windows error of the request
// The payload length must be exactly what follows; anything else is refused, and the writer
// drops a client that sends it.
#include <optional>
#include <string>
#include <vector>

#include "Platform/eventlog/EventLog.h"

namespace win::evlog {

constexpr DWORD kWireMagic = 0x574c455a;
constexpr DWORD kReport = 1;
constexpr DWORD kClear = 2;
constexpr DWORD kResult = 3;
constexpr std::size_t kWireHeaderSize = 12;
constexpr std::size_t kMaxLogName = 256;
constexpr std::size_t kMaxRequest = kWireHeaderSize + 0x3FFFF;  // the largest record

struct Request {
  DWORD type = 0;
  EventLogRecord record;  // kReport
  std::string logName;    // kClear
};

// nullopt when the record is too large to report.
std::optional<std::vector<BYTE>> EncodeReport(const EventLogRecord& record);
std::vector<BYTE> EncodeClear(const std::string& logName);
std::vector<BYTE> EncodeResult(DWORD error);

// Checks every length against `size`. nullopt, with `*why` saying what is wrong, for anything
// malformed.
std::optional<Request> DecodeRequest(const BYTE* data, std::size_t size, std::string* why = nullptr);
std::optional<DWORD> DecodeResult(const BYTE* data, std::size_t size);

}  // namespace win::evlog
