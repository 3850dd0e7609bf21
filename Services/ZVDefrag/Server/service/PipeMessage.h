#pragma once
// One framed message of the service's pipe, in either direction: the 64-byte header, its checks,
// the reassembly of received parts and the splitting of outgoing messages into parts of at most
// 8192 bytes. Header bytes are read and written with little-endian getters, never cast in place.
//
// Contract: every operation on outside bytes checks each length and offset against what it was
// given; a failure leaves the message in status Bad with a Windows error code and no buffer, or
// unchanged for a refused part. Buffers are never sized from a claim above MaxMessageBytes.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Services/ZVDefrag/Server/engine/ThreadCritical.h"

namespace zvdefrag {

// The service's pipe, for its server and its clients.
inline constexpr char kServicePipeName[] = "\\\\.\\pipe\\ZelvoDefrag";

constexpr std::size_t kPipeHeaderSize = 64;
constexpr std::size_t kPipePartBytes = 8192;
constexpr std::size_t kPipePartPayload = kPipePartBytes - kPipeHeaderSize;  // 8128
constexpr std::uint64_t kPipeMagic = 0x676172666544565AULL;                 // "ZVDefrag" read little-endian

// Header field offsets.
namespace hdr {
constexpr std::size_t Magic = 0, VersionMinor = 8, VersionMajor = 10, HeaderSize = 12, ConnectionId = 16,
                      MessageId = 24, PartCount = 32, PartIndex = 36, TotalSize = 40, PartSize = 44, Code = 48,
                      Param = 52, Result = 56, Reserved = 60;
}

// Errors of the protocol that the machine's error table does not name.
constexpr std::uint32_t kErrorBadMagic = 1217;        // ERROR_INVALID_MESSAGENAME
constexpr std::uint32_t kErrorAlreadyInitialized = 1247;
constexpr std::uint32_t kErrorBadMessageId = 6700;

enum EPipeMessageCode : std::uint32_t {
  PipeMessage_Authenticate = 1,
  PipeMessage_Disconnect = 2,
  PipeMessage_RescanVolumes = 3,
  PipeMessage_VolumeList = 4,
  PipeMessage_RefreshVolumeInfo = 5,
  PipeMessage_VolumeInfo = 6,
  PipeMessage_ClusterBitmap = 7,
  PipeMessage_VolumeStatus = 8,
  PipeMessage_VolumeControl = 9,
  PipeMessage_VolumeProgress = 10,
  PipeMessage_VolumeStatistics = 11,
  PipeMessage_ClusterBlockInfos = 12,
  PipeMessage_GetVolumeEvents = 13,
  PipeMessage_SetVolumeEvents = 14,
  PipeMessage_VolumeEvent = 15,
  PipeMessage_ModifiedClusters = 16,
  PipeMessage_ClusterBlockInfosEx = 17,
  PipeMessage_ModifiedBlockInfos = 18,
};

enum EPipeMessageStatus : std::uint32_t {
  PipeMessageStatus_Bad = 0,
  PipeMessageStatus_Complete = 1,
  PipeMessageStatus_Parts = 2,
  PipeMessageStatus_Assembled = 3,
};

// The limits a connection holds a client to. The defaults are the service's settings.
struct SPipeLimits {
  std::uint32_t MaxMessageBytes = 1u << 20;  // a received TotalSize above this is refused unread
  std::uint32_t MaxIncomplete = 4;           // messages per connection still waiting for parts
  std::int64_t IncompleteSeconds = 30;       // an incomplete message is dropped this long after its last part
  std::uint32_t MaxUnauthenticatedBytes = 256;
};
SPipeLimits PipeLimits();
void SetPipeLimits(const SPipeLimits& limits);  // tests and the service's settings

// The header checks in their fixed order; 0 when every check passes.
std::uint32_t ValidatePipeHeader(const std::uint8_t* bytes, std::size_t count, bool outgoing);

// MessageId of the next message the server starts itself: 2, 4, 6, ... shared by all connections.
std::uint64_t NextServerMessageId();

std::int64_t PipeClockSeconds();

class IPipeMessage : public ILockable {
 public:
  virtual ~IPipeMessage() = default;
  virtual bool IsValid() = 0;
  virtual bool IsOutgoing() = 0;
  virtual std::uint32_t GetStatus() = 0;
  virtual std::uint32_t GetError() = 0;
  virtual std::int64_t GetCreationTime() = 0;
  virtual std::uint64_t GetConnectionId() = 0;
  virtual std::uint64_t GetMessageId() = 0;
  virtual std::uint32_t GetPartCount() = 0;
  virtual std::uint32_t GetPartIndex() = 0;
  virtual std::uint32_t GetTotalSize() = 0;
  virtual std::uint32_t GetPartSize() = 0;
  virtual std::uint32_t GetCode() = 0;
  virtual std::uint32_t GetParam() = 0;
  virtual std::uint32_t GetResult() = 0;
  virtual std::uint16_t GetVersionMajor() = 0;
  virtual std::uint16_t GetVersionMinor() = 0;
  virtual std::uint8_t* GetPayload() = 0;
  virtual bool AppendPart(IPipeMessage& part) = 0;
  virtual bool BeginSend() = 0;
  virtual bool NextPart() = 0;
  // Whether NextPart would find the next part's bytes ready without waiting for the payload's
  // writer (false after the last part).
  virtual bool NextPartReady() = 0;
  virtual bool CopyPart(std::uint8_t* destination, std::size_t& size) = 0;
  // The part being sent without copying its payload: its header copied into `header`
  // (kPipeHeaderSize bytes), and where its payload lies. The payload stays in place, unchanged,
  // while the message lives.
  virtual bool GetPart(std::uint8_t* header, const std::uint8_t*& payload, std::size_t& payloadBytes) = 0;
};

class CPipeMessage final : public TLockable<IPipeMessage> {
 public:
  // From the bytes of one received part.
  CPipeMessage(const std::uint8_t* bytes, std::size_t count);
  // A new message the server sends; the payload starts zeroed.
  CPipeMessage(std::uint64_t connectionId, std::uint64_t messageId, std::uint16_t major, std::uint16_t minor,
               std::uint32_t code, std::uint32_t param, std::uint32_t payloadSize, std::uint32_t result);
  ~CPipeMessage() override;
  CPipeMessage(const CPipeMessage&) = delete;
  CPipeMessage& operator=(const CPipeMessage&) = delete;

  bool IsValid() override;
  bool IsOutgoing() override { return m_Outgoing; }
  std::uint32_t GetStatus() override { return m_Status.load(); }
  std::uint32_t GetError() override { return m_Error.load(); }
  std::int64_t GetCreationTime() override { return m_CreationTime.load(); }
  std::uint64_t GetConnectionId() override { return Field64(hdr::ConnectionId); }
  std::uint64_t GetMessageId() override { return Field64(hdr::MessageId); }
  std::uint32_t GetPartCount() override { return Field32(hdr::PartCount); }
  std::uint32_t GetPartIndex() override { return Field32(hdr::PartIndex); }
  std::uint32_t GetTotalSize() override { return Field32(hdr::TotalSize); }
  std::uint32_t GetPartSize() override { return Field32(hdr::PartSize); }
  std::uint32_t GetCode() override { return Field32(hdr::Code); }
  std::uint32_t GetParam() override { return Field32(hdr::Param); }
  std::uint32_t GetResult() override;
  std::uint16_t GetVersionMajor() override;
  std::uint16_t GetVersionMinor() override;
  std::uint8_t* GetPayload() override { return m_Buffer ? m_Buffer + kPipeHeaderSize : nullptr; }
  bool AppendPart(IPipeMessage& part) override;
  bool BeginSend() override;
  bool NextPart() override;
  bool NextPartReady() override;
  bool CopyPart(std::uint8_t* destination, std::size_t& size) override;
  bool GetPart(std::uint8_t* header, const std::uint8_t*& payload, std::size_t& payloadBytes) override;

  // Payload room of the buffer (TotalSize for a message being received or sent).
  std::size_t PayloadRoom() const { return m_Room; }

  // A reply sent while its payload is still being written: from HoldBack on, a part goes out
  // only once Publish has covered its bytes. The writer of the payload never waits for the
  // client; it ends with Publish of the whole payload or with Abandon, after which the parts
  // not yet covered are refused (the connection ends rather than leave the client waiting).
  // Bytes below the published mark are never written again by the payload's writer.
  void HoldBack(std::uint32_t readyBytes);
  void Publish(std::uint32_t readyBytes);
  void Abandon();

 private:
  bool Allocate(std::uint32_t payloadSize, std::uint16_t major, std::uint16_t minor);
  std::uint32_t Field32(std::size_t at) const;
  std::uint64_t Field64(std::size_t at) const;
  void Set32(std::size_t at, std::uint32_t v);

  bool m_Outgoing;
  std::atomic<std::uint32_t> m_Status{PipeMessageStatus_Complete};
  std::atomic<std::uint32_t> m_Error{0};
  std::atomic<std::int64_t> m_CreationTime{0};
  std::uint8_t* m_Buffer = nullptr;
  std::size_t m_Room = 0;
  std::size_t m_PartOffset = 0;  // where the payload of the part being sent starts

  // Waits until the payload's first `end` bytes are published; false when they never will be.
  bool WaitPublished(std::uint64_t end);
  std::uint64_t NextPartEnd() const;  // payload bytes that must be published before the next part goes
  std::atomic<std::uint32_t> m_Published{UINT32_MAX};
  std::atomic<bool> m_Abandoned{false};
  std::mutex m_PublishLock;
  std::condition_variable m_PublishEvent;
};

}  // namespace zvdefrag
