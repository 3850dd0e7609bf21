// Shared logic: the client end of the service's pipe protocol.
#include "Services/ZVDefrag/Server/service/PipeClient.h"

#include <algorithm>
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/pipes/Pipes.h"
#include "Services/ZVDefrag/Server/service/PipePayload.h"

namespace zvdefrag {

namespace {
constexpr std::uint32_t kMaxReserve = 64u << 20;  // bytes set aside at once for a reply's payload
constexpr std::size_t kReadAhead = 16;             // parts taken in one read when they are queued
}  // namespace

std::vector<std::uint8_t> BuildPipeRequest(std::uint64_t connectionId, std::uint64_t messageId, std::uint32_t code,
                                           std::uint32_t param, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> m(kPipeHeaderSize + payload.size(), 0);
  std::memcpy(m.data(), "ZVDefrag", 8);
  win::WriteLe16(m, hdr::VersionMinor, 1);
  win::WriteLe16(m, hdr::VersionMajor, 1);
  win::WriteLe32(m, hdr::HeaderSize, kPipeHeaderSize);
  win::WriteLe64(m, hdr::ConnectionId, connectionId);
  win::WriteLe64(m, hdr::MessageId, messageId);
  win::WriteLe32(m, hdr::PartCount, 1);
  win::WriteLe32(m, hdr::PartIndex, 1);
  win::WriteLe32(m, hdr::TotalSize, static_cast<std::uint32_t>(payload.size()));
  win::WriteLe32(m, hdr::PartSize, static_cast<std::uint32_t>(payload.size()));
  win::WriteLe32(m, hdr::Code, code);
  win::WriteLe32(m, hdr::Param, param);
  if (!payload.empty()) std::memcpy(m.data() + kPipeHeaderSize, payload.data(), payload.size());
  return m;
}

std::vector<std::uint8_t> BuildVolumePayload(std::uint32_t headerSize, std::string_view volumeName,
                                             const std::vector<std::uint32_t>& extra) {
  std::vector<std::uint8_t> name = win::Utf8ToUtf16LEBytes(volumeName);
  std::vector<std::uint8_t> p(RoundUp(headerSize + name.size(), 8), 0);
  PutVolumeHeader(p.data(), headerSize, name, headerSize);
  for (std::size_t i = 0; i < extra.size() && vol::BareHeader + 4 * (i + 1) <= headerSize; ++i)
    win::WriteLe32(p.data() + vol::BareHeader + 4 * i, extra[i]);
  return p;
}

CPipeClient::~CPipeClient() { Close(); }

void CPipeClient::Close() {
  if (m_Pipe != win::INVALID_HANDLE_VALUE) win::CloseHandle(m_Pipe);
  m_Pipe = win::INVALID_HANDLE_VALUE;
  m_ConnectionId = 0;
  m_Notices.clear();
  m_ReadNext = m_ReadCount = 0;
}

bool CPipeClient::Connect(std::string_view pipeName) {
  Close();
  win::HANDLE pipe = win::CreateFile(pipeName, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_EXISTING, 0);
  if (pipe == win::INVALID_HANDLE_VALUE) return false;
  unsigned uid = 1;
  if (!win::pipes::GetPipePeerUid(pipe, &uid) || uid != 0) {
    win::CloseHandle(pipe);
    win::SetLastError(win::ERROR_ACCESS_DENIED);
    return false;
  }
  m_Pipe = pipe;
  return true;
}

bool CPipeClient::Authenticate() {
  SPipeReceived reply;
  m_Result = 0;
  if (!Call(PipeMessage_Authenticate, 0, {}, reply)) return false;
  m_Result = reply.Result;
  if (reply.Result != 0) return false;
  m_ConnectionId = reply.ConnectionId;
  return m_ConnectionId != 0;
}

std::uint64_t CPipeClient::Send(std::uint32_t code, std::uint32_t param, const std::vector<std::uint8_t>& payload) {
  if (kPipeHeaderSize + payload.size() > kPipePartBytes) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::uint64_t const id = m_NextMessageId;
  std::vector<std::uint8_t> bytes = BuildPipeRequest(m_ConnectionId, id, code, param, payload);
  win::DWORD written = 0;
  if (!win::WriteFile(m_Pipe, bytes.data(), win::DWORD(bytes.size()), &written)) return 0;
  m_NextMessageId += 2;
  return id;
}

bool CPipeClient::ReadPart(std::span<const std::uint8_t>& part) {
  if (m_ReadNext == m_ReadCount) {
    m_ReadNext = m_ReadCount = 0;
    m_ReadBuffer.resize(kReadAhead * win::kPipeMessageSize);
    m_ReadSizes.assign(kReadAhead, 0);
    win::pipes::PipeReadSlot slots[kReadAhead];
    for (std::size_t i = 0; i < kReadAhead; ++i)
      slots[i] = {m_ReadBuffer.data() + i * win::kPipeMessageSize, win::DWORD(win::kPipeMessageSize), 0, false};
    win::DWORD got = 0;
    if (!win::pipes::ReadPipeMessages(m_Pipe, slots, win::DWORD(kReadAhead), &got)) return false;
    for (std::size_t i = 0; i < got; ++i) {
      // A message longer than a part is no part; the read reports it as ReadFile would.
      m_ReadSizes[i] = slots[i].truncated ? win::DWORD(-1) : slots[i].bytes;
    }
    m_ReadCount = got;
  }
  std::size_t const at = m_ReadNext++;
  if (m_ReadSizes[at] == win::DWORD(-1)) {
    win::SetLastError(win::ERROR_MORE_DATA);
    return false;
  }
  part = {m_ReadBuffer.data() + at * win::kPipeMessageSize, m_ReadSizes[at]};
  return true;
}

bool CPipeClient::Receive(SPipeReceived& message) {
  auto bad = [] {
    win::SetLastError(win::ERROR_INVALID_DATA);
    return false;
  };
  message = {};
  std::span<const std::uint8_t> part;
  std::uint32_t partCount = 1, totalSize = 0;
  for (std::uint32_t index = 1; index <= partCount; ++index) {
    if (!ReadPart(part)) return false;
    // The server's parts pass the checks its own outgoing messages are held to.
    if (ValidatePipeHeader(part.data(), part.size(), true) != 0) return bad();
    std::uint32_t const headerSize = win::ReadLe32(part.data() + hdr::HeaderSize);
    std::uint32_t const partSize = win::ReadLe32(part.data() + hdr::PartSize);
    if (index == 1) {
      partCount = win::ReadLe32(part.data() + hdr::PartCount);
      totalSize = win::ReadLe32(part.data() + hdr::TotalSize);
      message.Code = win::ReadLe32(part.data() + hdr::Code);
      message.Param = win::ReadLe32(part.data() + hdr::Param);
      message.Result = win::ReadLe32(part.data() + hdr::Result);
      message.ConnectionId = win::ReadLe64(part.data() + hdr::ConnectionId);
      message.MessageId = win::ReadLe64(part.data() + hdr::MessageId);
      // One buffer for the whole payload, not one per doubling: a big reply is joined without
      // copying it over and over. Bounded, whatever the header claims.
      message.Payload.reserve(std::min<std::uint32_t>(totalSize, kMaxReserve));
    } else if (win::ReadLe64(part.data() + hdr::MessageId) != message.MessageId ||
               win::ReadLe32(part.data() + hdr::PartCount) != partCount) {
      return bad();
    }
    if (win::ReadLe32(part.data() + hdr::PartIndex) != index) return bad();
    if (std::uint64_t{message.Payload.size()} + partSize > totalSize) return bad();
    message.Payload.insert(message.Payload.end(), part.data() + headerSize, part.data() + headerSize + partSize);
  }
  if (message.Payload.size() != totalSize) return bad();
  return true;
}

bool CPipeClient::Call(std::uint32_t code, std::uint32_t param, const std::vector<std::uint8_t>& payload,
                       SPipeReceived& reply) {
  std::uint64_t const id = Send(code, param, payload);
  if (id == 0) {
    // A server that turned this client away (busy) may have closed before the request went (the
    // write then finds the pipe closing or broken): its notice is still there to read, and says
    // why.
    win::DWORD const failed = win::GetLastError();
    if (failed != win::ERROR_NO_DATA && failed != win::ERROR_BROKEN_PIPE) return false;
    if (Receive(reply) && Ended(reply)) return false;
    win::SetLastError(failed);
    return false;
  }
  while (Receive(reply)) {
    if (reply.MessageId == id) return true;
    if (Ended(reply)) return false;
    if (reply.Code == PipeMessage_VolumeEvent) m_Notices.push_back(reply);
  }
  return false;
}

// The server's notice that it ends the connection: its reason becomes the last error, not the
// broken pipe that the next read would give.
bool CPipeClient::Ended(const SPipeReceived& message) {
  if (message.Code != PipeMessage_Disconnect) return false;
  win::SetLastError(message.Result);
  return true;
}

bool CPipeClient::NextNotice(SPipeReceived& notice) {
  if (!m_Notices.empty()) {
    notice = std::move(m_Notices.front());
    m_Notices.pop_front();
    return true;
  }
  while (Receive(notice)) {
    if (notice.Code == PipeMessage_VolumeEvent) return true;
    if (Ended(notice)) return false;
  }
  return false;
}

bool CPipeClient::SetVolumeEvents(std::string_view volume, std::uint32_t values, std::uint32_t mask,
                                  SPipeReceived& reply) {
  return Call(PipeMessage_SetVolumeEvents, 0, BuildVolumePayload(vol::EventsHeader, volume, {values, mask}), reply);
}

bool CPipeClient::SetTargetState(std::string_view volume, std::uint32_t target, SPipeReceived& reply) {
  return Call(PipeMessage_VolumeControl, 0, BuildVolumePayload(vol::StatusHeader, volume, {0, target}), reply);
}

bool CPipeClient::GetStatistics(std::string_view volume, SPipeReceived& reply) {
  return Call(PipeMessage_VolumeStatistics, 0, BuildVolumePayload(vol::BareHeader, volume), reply);
}

}  // namespace zvdefrag
