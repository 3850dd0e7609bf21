#pragma once
// A bare client of the service's pipe for the server's and the host's tests: whole requests
// without payload, and the header fields of what comes back.
#include <cstdint>
#include <vector>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/pipes/Pipes.h"
#include "Services/ZVDefrag/Server/service/PipeClient.h"
#include "Services/ZVDefrag/Server/service/PipeMessage.h"

namespace zvdefrag::test {

inline constexpr const char* kPipe = kServicePipeName;

inline win::HANDLE OpenPipe() {
  return win::CreateFile(kPipe, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_EXISTING, 0);
}

// A client's single-part request with no payload.
inline std::vector<std::uint8_t> Request(std::uint64_t connectionId, std::uint64_t messageId, std::uint32_t code) {
  return BuildPipeRequest(connectionId, messageId, code, 0, {});
}

inline bool Send(win::HANDLE pipe, const std::vector<std::uint8_t>& bytes) {
  win::DWORD written = 0;
  return win::WriteFile(pipe, bytes.data(), win::DWORD(bytes.size()), &written);
}

struct Reply {
  std::uint32_t error = 0;  // of ReadFile
  std::uint32_t code = 0, result = 0;
  std::uint64_t connectionId = 0;
};

inline Reply ReadReply(win::HANDLE pipe) {
  std::vector<std::uint8_t> buffer(win::kPipeMessageSize);
  win::DWORD got = 0;
  Reply r;
  if (!win::ReadFile(pipe, buffer.data(), win::DWORD(buffer.size()), &got)) {
    r.error = win::GetLastError();
    return r;
  }
  if (got < kPipeHeaderSize) return r;
  r.code = win::ReadLe32(buffer.data() + hdr::Code);
  r.result = win::ReadLe32(buffer.data() + hdr::Result);
  r.connectionId = win::ReadLe64(buffer.data() + hdr::ConnectionId);
  return r;
}

// Authenticates; the connection id the server gave, 0 when refused. The server counts the client
// as admitted before its reply leaves, so a stop right after this still tells it.
inline std::uint64_t Authenticate(win::HANDLE pipe) {
  if (!Send(pipe, Request(0, 1, PipeMessage_Authenticate))) return 0;
  Reply r = ReadReply(pipe);
  if (r.error != 0 || r.code != PipeMessage_Authenticate || r.result != 0) return 0;
  return r.connectionId;
}

}  // namespace zvdefrag::test
