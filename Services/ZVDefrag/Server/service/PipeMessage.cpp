// Framing of the service's pipe messages: header checks, reassembly and splitting.
#include "Services/ZVDefrag/Server/service/PipeMessage.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Services/ZVDefrag/Server/service/PipePayload.h"

namespace zvdefrag {

namespace {

std::mutex g_LimitsLock;
SPipeLimits g_Limits;
std::atomic<std::uint64_t> g_ServerMessageCounter{0};

std::uint32_t Le32(const std::uint8_t* p, std::size_t at) { return win::ReadLe32(p + at); }
std::uint64_t Le64(const std::uint8_t* p, std::size_t at) { return win::ReadLe64(p + at); }
}  // namespace

SPipeLimits PipeLimits() {
  std::lock_guard lock(g_LimitsLock);
  return g_Limits;
}

void SetPipeLimits(const SPipeLimits& limits) {
  std::lock_guard lock(g_LimitsLock);
  g_Limits = limits;
}

std::uint64_t NextServerMessageId() { return 2 * (g_ServerMessageCounter.fetch_add(1) + 1); }

std::int64_t PipeClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint32_t ValidatePipeHeader(const std::uint8_t* b, std::size_t count, bool outgoing) {
  if (!b || count < kPipeHeaderSize) return win::ERROR_INVALID_PARAMETER;
  if (Le64(b, hdr::Magic) != kPipeMagic) return kErrorBadMagic;
  std::uint16_t minor = win::ReadLe16(b + hdr::VersionMinor), major = win::ReadLe16(b + hdr::VersionMajor);
  if (major != 1 || minor > 1) return win::ERROR_REVISION_MISMATCH;
  std::uint32_t headerSize = Le32(b, hdr::HeaderSize), partCount = Le32(b, hdr::PartCount),
                partIndex = Le32(b, hdr::PartIndex), totalSize = Le32(b, hdr::TotalSize),
                partSize = Le32(b, hdr::PartSize), code = Le32(b, hdr::Code);
  if (headerSize < kPipeHeaderSize || partCount == 0 || partIndex == 0 || partIndex > partCount)
    return win::ERROR_INVALID_DATA;
  if (partSize > totalSize || std::uint64_t{headerSize} + partSize > count) return win::ERROR_INVALID_DATA;
  if (Le64(b, hdr::ConnectionId) == 0 && (outgoing || code != PipeMessage_Authenticate)) return win::ERROR_INVALID_INDEX;
  std::uint64_t messageId = Le64(b, hdr::MessageId);
  if (messageId == 0 || (!outgoing && messageId % 2 == 0)) return kErrorBadMessageId;
  if (partIndex == 1 && partCount == 1 && partSize != totalSize) return win::ERROR_INVALID_DATA;
  if (code == 0 || code > PipeMessage_ModifiedBlockInfos) return win::ERROR_INVALID_DATATYPE;
  if (code >= PipeMessage_ModifiedClusters && minor == 0) return win::ERROR_INVALID_DATATYPE;
  return 0;
}

CPipeMessage::CPipeMessage(const std::uint8_t* bytes, std::size_t count) : m_Outgoing(false) {
  m_CreationTime = PipeClockSeconds();
  std::uint32_t error = ValidatePipeHeader(bytes, count, false);
  if (error == 0) {
    std::uint32_t partIndex = Le32(bytes, hdr::PartIndex), partSize = Le32(bytes, hdr::PartSize),
                  totalSize = Le32(bytes, hdr::TotalSize);
    std::uint32_t room = partIndex == 1 ? totalSize : partSize;
    // A first part sizes the whole message's buffer: a claim above the limit is never allocated.
    if (room > PipeLimits().MaxMessageBytes) {
      error = win::ERROR_NOT_ENOUGH_MEMORY;
    } else if (!Allocate(room, win::ReadLe16(bytes + hdr::VersionMajor), win::ReadLe16(bytes + hdr::VersionMinor))) {
      error = win::ERROR_NOT_ENOUGH_MEMORY;
    } else {
      std::memcpy(m_Buffer, bytes, kPipeHeaderSize);
      win::WriteLe32(m_Buffer + hdr::HeaderSize, kPipeHeaderSize);
      win::WriteLe32(m_Buffer + hdr::TotalSize, totalSize);
      win::WriteLe32(m_Buffer + hdr::PartSize, partSize);
      std::memcpy(m_Buffer + kPipeHeaderSize, bytes + Le32(bytes, hdr::HeaderSize), partSize);
      if (partIndex == 1 && Le32(bytes, hdr::PartCount) > 1) m_Status = PipeMessageStatus_Parts;
    }
  }
  if (error != 0) {
    m_Status = PipeMessageStatus_Bad;
    m_Error = error;
  }
}

CPipeMessage::CPipeMessage(std::uint64_t connectionId, std::uint64_t messageId, std::uint16_t major,
                           std::uint16_t minor, std::uint32_t code, std::uint32_t param, std::uint32_t payloadSize,
                           std::uint32_t result)
    : m_Outgoing(true) {
  m_CreationTime = PipeClockSeconds();
  if (!Allocate(payloadSize, major, minor)) {
    m_Error = win::ERROR_NOT_ENOUGH_MEMORY;
    return;
  }
  win::WriteLe64(m_Buffer + hdr::ConnectionId, connectionId);
  win::WriteLe64(m_Buffer + hdr::MessageId, messageId);
  win::WriteLe32(m_Buffer + hdr::Code, code);
  win::WriteLe32(m_Buffer + hdr::Param, param);
  win::WriteLe32(m_Buffer + hdr::Result, result);
  win::WriteLe32(m_Buffer + hdr::Reserved, 0);
}

CPipeMessage::~CPipeMessage() { std::free(m_Buffer); }

bool CPipeMessage::Allocate(std::uint32_t payloadSize, std::uint16_t major, std::uint16_t minor) {
  if (payloadSize >= 0xFFFFFFC0u) return false;
  std::size_t bytes = kPipeHeaderSize + payloadSize;
  // Zeroed by the allocator: a large buffer comes as fresh pages that are zero already, so a
  // reply of megabytes is not written over once before its content is.
  auto* buffer = static_cast<std::uint8_t*>(std::calloc(bytes, 1));
  if (!buffer) return false;
  win::WriteLe64(buffer + hdr::Magic, kPipeMagic);
  win::WriteLe16(buffer + hdr::VersionMajor, major);
  win::WriteLe16(buffer + hdr::VersionMinor, minor);
  win::WriteLe32(buffer + hdr::HeaderSize, kPipeHeaderSize);
  win::WriteLe32(buffer + hdr::PartCount, 1);
  win::WriteLe32(buffer + hdr::PartIndex, 1);
  win::WriteLe32(buffer + hdr::TotalSize, payloadSize);
  win::WriteLe32(buffer + hdr::PartSize, payloadSize);
  m_Buffer = buffer;
  m_Room = payloadSize;
  return true;
}

std::uint32_t CPipeMessage::Field32(std::size_t at) const { return m_Buffer ? Le32(m_Buffer, at) : 0; }
std::uint64_t CPipeMessage::Field64(std::size_t at) const { return m_Buffer ? Le64(m_Buffer, at) : 0; }
void CPipeMessage::Set32(std::size_t at, std::uint32_t v) { win::WriteLe32(m_Buffer + at, v); }

std::uint32_t CPipeMessage::GetResult() { return m_Buffer ? Le32(m_Buffer, hdr::Result) : win::ERROR_INTERNAL_ERROR; }
std::uint16_t CPipeMessage::GetVersionMajor() { return m_Buffer ? win::ReadLe16(m_Buffer + hdr::VersionMajor) : 0; }
std::uint16_t CPipeMessage::GetVersionMinor() { return m_Buffer ? win::ReadLe16(m_Buffer + hdr::VersionMinor) : 0; }

bool CPipeMessage::IsValid() {
  if (m_Status == PipeMessageStatus_Bad || !m_Buffer) {
    m_Error = win::ERROR_INVALID_DATA;
    return false;
  }
  LockShared();
  CSharedLockGuard guard(m_Lock);
  std::uint32_t error = ValidatePipeHeader(m_Buffer, kPipeHeaderSize + Field32(hdr::PartSize), m_Outgoing);
  if (error != 0) m_Error = error;
  return error == 0;
}

bool CPipeMessage::AppendPart(IPipeMessage& part) {
  LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  if (m_Outgoing || m_Status != PipeMessageStatus_Parts || !m_Buffer) {
    m_Error = win::ERROR_NOT_SUPPORTED;
    return false;
  }
  part.LockShared();
  CObjectSharedGuard partGuard(part);
  std::uint32_t received = Field32(hdr::PartSize), partSize = part.GetPartSize();
  bool fits = !part.IsOutgoing() && part.GetStatus() == PipeMessageStatus_Complete && part.GetPayload() &&
              part.GetConnectionId() == GetConnectionId() && part.GetMessageId() == GetMessageId() &&
              part.GetPartCount() == GetPartCount() && part.GetCode() == GetCode() &&
              part.GetParam() == GetParam() && part.GetPartIndex() == GetPartIndex() + 1 && partSize != 0 &&
              std::uint64_t{received} + partSize <= GetTotalSize() && std::uint64_t{received} + partSize <= m_Room;
  if (!fits) {
    m_Error = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  std::memcpy(m_Buffer + kPipeHeaderSize + received, part.GetPayload(), partSize);
  Set32(hdr::PartIndex, GetPartIndex() + 1);
  Set32(hdr::PartSize, received + partSize);
  m_CreationTime = PipeClockSeconds();
  if (GetPartIndex() == GetPartCount())
    m_Status = Field32(hdr::PartSize) == GetTotalSize() ? PipeMessageStatus_Assembled : PipeMessageStatus_Bad;
  return true;
}

bool CPipeMessage::BeginSend() {
  LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  if (!m_Outgoing || m_Status != PipeMessageStatus_Complete || !m_Buffer || GetPartCount() != 1 ||
      GetPartIndex() != 1 || GetTotalSize() != GetPartSize()) {
    m_Error = win::ERROR_NOT_SUPPORTED;
    return false;
  }
  std::uint32_t total = GetTotalSize();
  if (kPipeHeaderSize + std::uint64_t{total} > kPipePartBytes) {
    Set32(hdr::PartSize, kPipePartPayload);
    Set32(hdr::PartCount, static_cast<std::uint32_t>((total - 1) / kPipePartPayload + 1));
    m_Status = PipeMessageStatus_Parts;
  }
  return true;
}

void CPipeMessage::HoldBack(std::uint32_t readyBytes) { m_Published.store(readyBytes, std::memory_order_release); }

void CPipeMessage::Publish(std::uint32_t readyBytes) {
  {
    std::lock_guard lock(m_PublishLock);
    m_Published.store(readyBytes, std::memory_order_release);
  }
  m_PublishEvent.notify_all();
}

void CPipeMessage::Abandon() {
  {
    std::lock_guard lock(m_PublishLock);
    m_Abandoned = true;
  }
  m_PublishEvent.notify_all();
}

bool CPipeMessage::WaitPublished(std::uint64_t end) {
  if (m_Published.load(std::memory_order_acquire) >= end) return true;
  std::unique_lock lock(m_PublishLock);
  m_PublishEvent.wait(lock, [&] { return m_Published.load(std::memory_order_acquire) >= end || m_Abandoned; });
  return m_Published.load(std::memory_order_acquire) >= end;
}

std::uint64_t CPipeMessage::NextPartEnd() const {
  std::uint64_t const n = Field32(hdr::PartIndex);
  return std::min<std::uint64_t>((n + 1) * kPipePartPayload, Field32(hdr::TotalSize));
}

bool CPipeMessage::NextPartReady() {
  if (GetPartIndex() >= GetPartCount()) return false;
  return !m_Outgoing || !m_Buffer || m_Published.load(std::memory_order_acquire) >= NextPartEnd();
}

bool CPipeMessage::NextPart() {
  {
    // The next part's bytes must be final before they are sent.
    if (m_Outgoing && m_Buffer && !WaitPublished(NextPartEnd())) {
      m_Error = win::ERROR_OPERATION_ABORTED;
      return false;
    }
  }
  LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  std::uint32_t n = GetPartIndex();
  if (!m_Outgoing || m_Status != PipeMessageStatus_Parts || !m_Buffer || n == 0 || n >= GetPartCount() ||
      GetTotalSize() < GetPartSize()) {
    m_Error = win::ERROR_NOT_SUPPORTED;
    return false;
  }
  std::uint32_t total = GetTotalSize();
  std::uint32_t size = kPipePartPayload;
  if (n + 1 == GetPartCount() && total % kPipePartPayload != 0) size = total % kPipePartPayload;
  Set32(hdr::PartIndex, n + 1);
  Set32(hdr::PartSize, size);
  // The part is copied from where it lies: moving it to the front first would pass over every
  // byte of a large reply once more.
  m_PartOffset = std::size_t{n} * kPipePartPayload;
  return true;
}

bool CPipeMessage::GetPart(std::uint8_t* header, const std::uint8_t*& payload, std::size_t& payloadBytes) {
  // Later parts waited in NextPart; the first waits here.
  if (m_Outgoing && m_Buffer && GetPartIndex() == 1 && !WaitPublished(std::min<std::size_t>(GetPartSize(), m_Room))) {
    m_Error = win::ERROR_OPERATION_ABORTED;
    return false;
  }
  LockShared();
  CSharedLockGuard guard(m_Lock);
  if (!m_Buffer) {
    m_Error = win::ERROR_INVALID_DATA;
    return false;
  }
  // The buffer is never moved once made, and bytes below the published mark are final.
  std::memcpy(header, m_Buffer, kPipeHeaderSize);
  payload = m_Buffer + kPipeHeaderSize + m_PartOffset;
  payloadBytes = std::min<std::size_t>(Field32(hdr::PartSize), m_Room - m_PartOffset);
  return true;
}

bool CPipeMessage::CopyPart(std::uint8_t* destination, std::size_t& size) {
  std::uint8_t header[kPipeHeaderSize];
  const std::uint8_t* payload = nullptr;
  std::size_t partBytes = 0;
  if (!GetPart(header, payload, partBytes)) return false;
  std::size_t const needed = kPipeHeaderSize + partBytes;
  std::size_t const copied = std::min(size, needed);
  std::memcpy(destination, header, std::min(copied, kPipeHeaderSize));
  if (copied > kPipeHeaderSize) std::memcpy(destination + kPipeHeaderSize, payload, copied - kPipeHeaderSize);
  if (size >= needed) {
    size = needed;
    return true;
  }
  size = needed;
  m_Error = win::ERROR_MORE_DATA;
  return false;
}

}  // namespace zvdefrag
