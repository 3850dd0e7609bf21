#pragma once
// Shared logic: a client of the defragmentation service's pipe. It opens the machine's pipe,
// makes sure root serves it, authenticates, sends single-part requests and reads replies and
// event notices whole, joining their parts.
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Services/ZVDefrag/Server/service/PipeMessage.h"

namespace zvdefrag {

// One message from the server: the header fields a client reads and the joined payload.
struct SPipeReceived {
  std::uint32_t Code = 0, Param = 0, Result = 0;
  std::uint64_t ConnectionId = 0, MessageId = 0;
  std::vector<std::uint8_t> Payload;
};

// The bytes of a client's single-part request: header and payload.
std::vector<std::uint8_t> BuildPipeRequest(std::uint64_t connectionId, std::uint64_t messageId, std::uint32_t code,
                                           std::uint32_t param, const std::vector<std::uint8_t>& payload);

// A volume request's payload: the volume header of `headerSize` bytes, `extra` written after
// its first 16 bytes, the UTF-16LE name behind it and zero padding to a multiple of 8.
std::vector<std::uint8_t> BuildVolumePayload(std::uint32_t headerSize, std::string_view volumeName,
                                             const std::vector<std::uint32_t>& extra = {});

class CPipeClient {
 public:
  CPipeClient() = default;
  ~CPipeClient();
  CPipeClient(const CPipeClient&) = delete;
  CPipeClient& operator=(const CPipeClient&) = delete;

  // Opens the pipe. False with the last error of the open, or ERROR_ACCESS_DENIED when the
  // server at the other end is not root's, so nobody else can stand in for the service.
  bool Connect(std::string_view pipeName = kServicePipeName);
  // Code 1. True when admitted; otherwise Result() holds the server's answer (5 for an account
  // that is not an administrator) or the last error says why nothing came.
  bool Authenticate();

  // Sends a request; its message id (odd) or 0 with the last error.
  std::uint64_t Send(std::uint32_t code, std::uint32_t param, const std::vector<std::uint8_t>& payload = {});
  // The next message from the server, parts joined. False with the last error of the read
  // (ERROR_BROKEN_PIPE once the server has gone) or ERROR_INVALID_DATA for bytes that break
  // the framing.
  bool Receive(SPipeReceived& message);
  // Sends a request and waits for its reply; notices that come first are kept for NextNotice.
  // True when the reply came, whatever its Result.
  bool Call(std::uint32_t code, std::uint32_t param, const std::vector<std::uint8_t>& payload, SPipeReceived& reply);
  // The next code-15 notice: a kept one first, else from the pipe.
  bool NextNotice(SPipeReceived& notice);

  // The volume requests.
  bool ListVolumes(SPipeReceived& reply) { return Call(PipeMessage_VolumeList, 0, {}, reply); }
  bool SetVolumeEvents(std::string_view volume, std::uint32_t values, std::uint32_t mask, SPipeReceived& reply);
  bool SetTargetState(std::string_view volume, std::uint32_t target, SPipeReceived& reply);
  bool GetStatistics(std::string_view volume, SPipeReceived& reply);

  win::HANDLE Handle() const { return m_Pipe; }
  std::uint64_t ConnectionId() const { return m_ConnectionId; }
  std::uint32_t Result() const { return m_Result; }
  void Close();

 private:
  static bool Ended(const SPipeReceived& message);
  // The next part from the server: its bytes stay valid until the next call. Parts already
  // queued behind it are taken in the same read, so a long reply wakes the client less often.
  bool ReadPart(std::span<const std::uint8_t>& part);

  win::HANDLE m_Pipe = win::INVALID_HANDLE_VALUE;
  std::uint64_t m_ConnectionId = 0;
  std::uint64_t m_NextMessageId = 1;
  std::uint32_t m_Result = 0;
  std::deque<SPipeReceived> m_Notices;
  std::vector<std::uint8_t> m_ReadBuffer;  // room for kReadAhead parts, one message each
  std::vector<win::DWORD> m_ReadSizes;     // bytes of each part read into it
  std::size_t m_ReadNext = 0, m_ReadCount = 0;
};

}  // namespace zvdefrag
