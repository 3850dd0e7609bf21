// A client's connection to the service's pipe: reading, reassembly, the writer thread, and the
// end of the connection.
#include "Services/ZVDefrag/Server/service/PipeConnection.h"

#include <chrono>
#include <new>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"

namespace zvdefrag {

namespace {

constexpr std::uint32_t kErrorNotEnoughQuota = 1816;

std::atomic<std::uint64_t> g_ConnectionCounter{0};

// The connection table: a leaf lock, never held while anything else is taken.
std::mutex g_TableLock;
std::map<std::uint64_t, std::weak_ptr<CPipeInstance>>& Table() {
  static auto* table = new std::map<std::uint64_t, std::weak_ptr<CPipeInstance>>();
  return *table;
}

}  // namespace

std::uint64_t NextPipeConnectionId() { return g_ConnectionCounter.fetch_add(1) + 1; }

std::shared_ptr<CPipeInstance> CPipeInstance::Find(std::uint64_t connectionId) {
  std::lock_guard lock(g_TableLock);
  auto it = Table().find(connectionId);
  return it == Table().end() ? nullptr : it->second.lock();
}

CPipeInstance::CPipeInstance(std::shared_ptr<IPipeTransport> transport, std::uint64_t connectionId)
    : m_Transport(std::move(transport)), m_ConnectionId(connectionId) {}

CPipeInstance::~CPipeInstance() {
  Disconnect(false, 0);
  {
    std::lock_guard lock(m_OutgoingLock);
    m_WriterStop = true;
  }
  m_SendEvent.notify_all();
  if (m_Writer.joinable()) {
    // The writer may itself drop the last reference when it ends the connection.
    if (m_Writer.get_id() == std::this_thread::get_id())
      m_Writer.detach();
    else
      m_Writer.join();
  }
  if (m_Registered) {
    std::lock_guard lock(g_TableLock);
    auto it = Table().find(m_ConnectionId);
    if (it != Table().end() && it->second.expired()) Table().erase(it);
  }
}

void CPipeInstance::Start() {
  {
    std::lock_guard lock(g_TableLock);
    Table()[m_ConnectionId] = weak_from_this();
    m_Registered = true;
  }
  m_Writer = std::thread([this] { WriterLoop(); });
}

void CPipeInstance::SetConnected() {
  std::uint32_t expected = PipeInstanceState_Created;
  if (!m_State.compare_exchange_strong(expected, PipeInstanceState_Connected)) {
    expected = PipeInstanceState_Connecting;
    m_State.compare_exchange_strong(expected, PipeInstanceState_Connected);
  }
}

std::string CPipeInstance::GetUserName() {
  std::lock_guard lock(m_IdentityLock);
  return m_UserName;
}

void CPipeInstance::SetIdentity(const std::string& user, bool administrator, bool limited) {
  std::lock_guard lock(m_IdentityLock);
  m_UserName = user;
  m_IsAdministrator = administrator;
  m_IsLimitedElevation = limited;
}

void CPipeInstance::UseVolumeList(const std::shared_ptr<IVolumeList>& list) {
  std::lock_guard lock(m_ListLock);
  m_VolumeList = list;
}

bool CPipeInstance::OnReadComplete(std::uint32_t error, const std::uint8_t* bytes, std::size_t count) {
  if (error != 0) {
    Disconnect(false, error);
    return false;
  }
  if (GetState() != PipeInstanceState_Connected) return false;
  if (!m_Authenticated) {
    // Before authentication nothing but one small single-part code 1 is taken, so no buffer is
    // ever sized from a stranger's claim.
    bool single = bytes && count >= kPipeHeaderSize && count <= PipeLimits().MaxUnauthenticatedBytes &&
                  win::ReadLe32(bytes + hdr::Code) == PipeMessage_Authenticate &&
                  win::ReadLe32(bytes + hdr::PartCount) == 1;
    if (!single) {
      Disconnect(false, win::ERROR_NOT_AUTHENTICATED);
      return false;
    }
  }
  std::shared_ptr<CPipeMessage> message;
  try {
    message = std::make_shared<CPipeMessage>(bytes, count);
  } catch (const std::bad_alloc&) {
    Disconnect(true, win::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  if (message->GetStatus() == PipeMessageStatus_Bad) {
    Disconnect(true, message->GetError());
    return false;
  }
  if (m_VersionMajor == 0) {
    m_VersionMajor = message->GetVersionMajor();
    m_VersionMinor = message->GetVersionMinor();
  } else if (message->GetVersionMajor() != m_VersionMajor || message->GetVersionMinor() != m_VersionMinor) {
    Disconnect(true, win::ERROR_REVISION_MISMATCH);
    return false;
  }
  if (message->GetCode() != PipeMessage_Authenticate && message->GetConnectionId() != m_ConnectionId) {
    Disconnect(true, win::ERROR_INVALID_INDEX);
    return false;
  }
  QueueIncoming(message);
  return GetState() == PipeInstanceState_Connected;
}

void CPipeInstance::DispatchHeld(const std::shared_ptr<IPipeMessage>& message) {
  message->LockShared();
  CObjectSharedGuard guard(*message);
  Dispatch(message);
}

void CPipeInstance::QueueIncoming(const std::shared_ptr<IPipeMessage>& message) {
  message->LockShared();
  CObjectSharedGuard guard(*message);
  if (message->GetPartCount() == 1) {
    Dispatch(message);
    return;
  }
  std::shared_ptr<IPipeMessage> complete;
  {
    std::lock_guard lock(m_IncomingLock);
    std::uint64_t id = message->GetMessageId();
    auto it = m_Incoming.find(id);
    if (message->GetPartIndex() == 1) {
      if (it != m_Incoming.end()) {
        m_LastError = kErrorAlreadyInitialized;
        return;
      }
      if (m_Incoming.size() >= PipeLimits().MaxIncomplete) {
        m_LastError = kErrorNotEnoughQuota;
        return;
      }
      m_Incoming.emplace(id, message);
      return;
    }
    if (it == m_Incoming.end()) {
      m_LastError = win::ERROR_NOT_FOUND;
      return;
    }
    if (!it->second->AppendPart(*message)) {
      m_Incoming.erase(it);
      m_LastError = win::ERROR_INVALID_INDEX;
      return;
    }
    if (it->second->GetPartIndex() >= it->second->GetPartCount()) {
      // Parts that add up to less than the size the first one claimed make no request.
      if (it->second->GetStatus() == PipeMessageStatus_Assembled)
        complete = it->second;
      else
        m_LastError = win::ERROR_INVALID_DATA;
      m_Incoming.erase(it);
    }
  }
  if (complete) DispatchHeld(complete);
}

void CPipeInstance::DropStaleIncoming(std::int64_t nowSeconds) {
  std::lock_guard lock(m_IncomingLock);
  std::int64_t limit = PipeLimits().IncompleteSeconds;
  for (auto it = m_Incoming.begin(); it != m_Incoming.end();) {
    if (nowSeconds - it->second->GetCreationTime() >= limit)
      it = m_Incoming.erase(it);
    else
      ++it;
  }
}

std::size_t CPipeInstance::IncompleteCount() {
  std::lock_guard lock(m_IncomingLock);
  return m_Incoming.size();
}

bool CPipeInstance::Send(const std::shared_ptr<IPipeMessage>& message) {
  if (!message) {
    m_LastError = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  message->LockShared();
  CObjectSharedGuard guard(*message);
  if (!message->IsValid() || !message->IsOutgoing() || message->GetConnectionId() != m_ConnectionId ||
      message->GetPartIndex() != 1 || message->GetPartCount() != 1) {
    m_LastError = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  {
    std::lock_guard lock(m_OutgoingLock);
    if (m_Outgoing.count(message->GetMessageId())) {
      m_LastError = win::ERROR_ALREADY_EXISTS;
      return false;
    }
    if (!message->BeginSend()) {
      m_LastError = message->GetError();
      return false;
    }
    m_Outgoing.emplace(message->GetMessageId(), message);
  }
  m_SendEvent.notify_all();
  return true;
}

std::uint32_t IPipeTransport::WritePartGathered(const std::uint8_t* header, std::size_t headerBytes,
                                                const std::uint8_t* payload, std::size_t payloadBytes) {
  std::vector<std::uint8_t> joined(header, header + headerBytes);
  joined.insert(joined.end(), payload, payload + payloadBytes);
  return WritePart(joined.data(), joined.size());
}

std::uint32_t IPipeTransport::WriteParts(const SPart* parts, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t const error =
        WritePartGathered(parts[i].Header, parts[i].HeaderBytes, parts[i].Payload, parts[i].PayloadBytes);
    if (error != 0) return error;
  }
  return 0;
}

std::uint32_t CPipeInstance::WriteMessage(IPipeMessage& message) {
  // Each part goes out from where its payload lies, behind a copy of its header: a part is
  // never copied whole on its way to the pipe. The parts whose bytes are ready go out together,
  // one system call for many rather than one each; a part not yet ready is not waited for
  // while others could be sent.
  constexpr std::size_t kBatchParts = 64;  // about 512 KiB
  std::uint8_t headers[kBatchParts][kPipeHeaderSize];
  IPipeTransport::SPart parts[kBatchParts];
  for (;;) {
    std::size_t count = 0;
    bool last = false;
    for (;;) {
      const std::uint8_t* payload = nullptr;
      std::size_t payloadBytes = 0;
      if (!message.GetPart(headers[count], payload, payloadBytes)) return win::ERROR_INTERNAL_ERROR;
      parts[count] = {headers[count], kPipeHeaderSize, payload, payloadBytes};
      ++count;
      last = message.GetPartIndex() >= message.GetPartCount();
      if (last || count == kBatchParts || !message.NextPartReady()) break;
      if (!message.NextPart()) return win::ERROR_INTERNAL_ERROR;
    }
    std::uint32_t const error = m_Transport->WriteParts(parts, count);
    if (error != 0 || last) return error;
    // Waits, if need be, for the payload's writer to finish the next part.
    if (!message.NextPart()) return win::ERROR_INTERNAL_ERROR;
  }
}

void CPipeInstance::WriterLoop() {
  std::uint32_t result = 0;
  while (Running()) {
    std::shared_ptr<IPipeMessage> message;
    {
      std::unique_lock lock(m_OutgoingLock);
      m_SendEvent.wait_for(lock, std::chrono::seconds(5),
                           [this] { return m_WriterStop || !m_Outgoing.empty() || !Running(); });
      if (m_WriterStop) break;
      if (m_Outgoing.empty()) continue;
      message = m_Outgoing.begin()->second;
      m_Outgoing.erase(m_Outgoing.begin());
      m_Writing = true;
    }
    result = WriteMessage(*message);
    {
      std::lock_guard lock(m_OutgoingLock);
      m_Writing = false;
    }
    m_WrittenEvent.notify_all();
    if (result != 0 || message->GetCode() == PipeMessage_Disconnect) break;
  }
  m_WriterResult = result;
  {
    std::lock_guard lock(m_OutgoingLock);
    m_WriterEnded = true;
  }
  m_WrittenEvent.notify_all();
  // A reply that could not be written ends the connection: the client must not wait for it.
  if (result != 0) Disconnect(false, result);
}

bool CPipeInstance::DrainOutgoing(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_OutgoingLock);
  return m_WrittenEvent.wait_for(lock, timeout, [this] { return m_WriterEnded || (m_Outgoing.empty() && !m_Writing); });
}

bool CPipeInstance::Disconnect(bool notify, std::uint32_t reason) {
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  std::uint32_t state = m_State.load();
  if (state == PipeInstanceState_Disconnecting || state == PipeInstanceState_Closed) return true;
  m_State = PipeInstanceState_Disconnecting;
  if (reason != 0) m_LastError = reason;
  std::shared_ptr<IVolumeList> list;
  {
    std::lock_guard lock(m_ListLock);
    list = m_VolumeList.lock();
  }
  // Subscriptions and the cursors in every volume's modified-extent log go with the connection.
  if (list) list->UnsubscribeAll(m_ConnectionId, nullptr, kVolumeEventMaskAll);
  {
    std::lock_guard lock(m_IncomingLock);
    m_Incoming.clear();
  }
  {
    std::lock_guard lock(m_OutgoingLock);
    m_Outgoing.clear();
  }
  if (notify && m_Authenticated) {
    std::shared_ptr<IPipeMessage> notice;
    try {
      notice = std::make_shared<CPipeMessage>(m_ConnectionId, NextServerMessageId(), m_VersionMajor.load(),
                                              m_VersionMinor.load(), PipeMessage_Disconnect, 0, 0, reason);
    } catch (const std::bad_alloc&) {
    }
    if (notice && Send(notice)) {
      std::unique_lock lock(m_OutgoingLock);
      bool ended = m_WrittenEvent.wait_for(lock, std::chrono::milliseconds(1000), [this] { return m_WriterEnded; });
      lock.unlock();
      if (ended) m_Transport->Flush();
    }
  }
  m_Authenticated = false;
  m_State = PipeInstanceState_Closed;
  m_Transport->Close();
  {
    std::lock_guard lock(m_OutgoingLock);
    m_Outgoing.clear();
  }
  m_SendEvent.notify_all();
  if (OnClosed) OnClosed();
  return true;
}

}  // namespace zvdefrag
