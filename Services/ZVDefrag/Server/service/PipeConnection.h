#pragma once
// One client's connection to the service's pipe: it checks and reassembles the parts the
// transport reads, hands each complete request to Dispatch, and writes replies and notices on a
// writer thread of its own, lowest MessageId first.
//
// Lock order, from outside in: the connection's lock (Disconnect) -> the volume list and volume
// locks (UnsubscribeAll) -> the outgoing queue's lock -> a message's own lock. A volume's event
// sink runs with the volume locked: it finds the connection by its id in the connection table
// (a leaf lock, released before anything else), reads the connection's state atomically and
// takes only the outgoing queue's lock, through Send. Nothing that holds the outgoing queue's
// lock calls into the engine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Services/ZVDefrag/Server/engine/ThreadCritical.h"
#include "Services/ZVDefrag/Server/engine/VolumeList.h"
#include "Services/ZVDefrag/Server/service/PipeMessage.h"

namespace zvdefrag {

// What a connection needs of the pipe under it. The named-pipe instance implements it; tests
// implement it in memory.
class IPipeTransport {
 public:
  virtual ~IPipeTransport() = default;
  // Writes one part as one pipe message: 0, or the Windows error of the write.
  virtual std::uint32_t WritePart(const std::uint8_t* bytes, std::size_t count) = 0;
  // The same for a part whose header and payload lie apart; by default joined, then WritePart.
  virtual std::uint32_t WritePartGathered(const std::uint8_t* header, std::size_t headerBytes,
                                          const std::uint8_t* payload, std::size_t payloadBytes);
  // Several parts, each its own pipe message, in order: 0, or the Windows error of the write.
  // By default one WritePartGathered each; a transport that can hand them over in one call does.
  struct SPart {
    const std::uint8_t* Header;
    std::size_t HeaderBytes;
    const std::uint8_t* Payload;
    std::size_t PayloadBytes;
  };
  virtual std::uint32_t WriteParts(const SPart* parts, std::size_t count);
  virtual void Flush() = 0;
  // Cancels pending I/O and disconnects: the client reads end of file.
  virtual void Close() = 0;
  // Makes the calling thread impersonate the client; RevertToSelf ends it.
  virtual bool ImpersonateClient() = 0;
};

enum EPipeInstanceState : std::uint32_t {
  PipeInstanceState_Failed = 0,
  PipeInstanceState_Created = 1,
  PipeInstanceState_Connecting = 2,
  PipeInstanceState_Connected = 3,
  PipeInstanceState_Disconnecting = 4,
  PipeInstanceState_Closed = 5,
};

// Connection identifiers: 1, 2, 3, ... for the life of the process.
std::uint64_t NextPipeConnectionId();

class CPipeInstance : public std::enable_shared_from_this<CPipeInstance> {
 public:
  CPipeInstance(std::shared_ptr<IPipeTransport> transport, std::uint64_t connectionId);
  virtual ~CPipeInstance();
  CPipeInstance(const CPipeInstance&) = delete;
  CPipeInstance& operator=(const CPipeInstance&) = delete;

  // Enters the connection table (so volume events can find it) and starts the writer.
  void Start();
  // The client is there: reads are taken from now on.
  void SetConnected();

  std::uint32_t GetState() const { return m_State.load(); }
  std::uint32_t GetLastError() const { return m_LastError.load(); }
  std::uint64_t GetConnectionId() const { return m_ConnectionId; }
  std::uint16_t GetVersionMajor() const { return m_VersionMajor.load(); }
  std::uint16_t GetVersionMinor() const { return m_VersionMinor.load(); }
  std::string GetUserName();
  bool IsAuthenticated() const { return m_Authenticated.load(); }
  bool IsAdministrator() const { return m_IsAdministrator.load(); }
  bool IsLimitedElevation() const { return m_IsLimitedElevation.load(); }
  // Exit code of the writer thread once it ended (259 while it runs).
  std::uint32_t WriterResult() const { return m_WriterResult.load(); }

  // The read of one part completed (error 0) or failed. True while the transport should go on
  // reading; false once the connection is ending.
  bool OnReadComplete(std::uint32_t error, const std::uint8_t* bytes, std::size_t count);
  // Queues a reply or notice; false with the last error when it is not queued.
  bool Send(const std::shared_ptr<IPipeMessage>& message);
  // Ends the connection, with a disconnect notice to an authenticated client when `notify`.
  // Only the first call does the work.
  bool Disconnect(bool notify, std::uint32_t reason);
  // Drops incomplete messages whose last part is older than the limit allows. The server's
  // listener calls it for every connection each time it wakes, busy or idle.
  void DropStaleIncoming(std::int64_t nowSeconds);
  std::size_t IncompleteCount();

  // Called once the connection has closed (the server's disconnect event).
  std::function<void()> OnClosed;

  // The connection with this id while it lives, else null.
  static std::shared_ptr<CPipeInstance> Find(std::uint64_t connectionId);

 protected:
  // Runs one complete request, with the message held shared; true when its reply was queued.
  virtual bool Dispatch(const std::shared_ptr<IPipeMessage>& message) = 0;
  void SetLastError(std::uint32_t error) { m_LastError = error; }
  void SetIdentity(const std::string& user, bool administrator, bool limited);
  void SetAuthenticated() { m_Authenticated = true; }
  // The volume list whose volumes hold this connection's subscriptions and cursors.
  void UseVolumeList(const std::shared_ptr<IVolumeList>& list);
  IPipeTransport& Transport() { return *m_Transport; }
  // Waits until everything queued has been written (or the writer ended); false on time-out.
  bool DrainOutgoing(std::chrono::milliseconds timeout);

 private:
  void QueueIncoming(const std::shared_ptr<IPipeMessage>& message);
  void DispatchHeld(const std::shared_ptr<IPipeMessage>& message);
  void WriterLoop();
  std::uint32_t WriteMessage(IPipeMessage& message);
  bool Running() const {
    std::uint32_t s = m_State.load();
    return s >= PipeInstanceState_Created && s <= PipeInstanceState_Disconnecting;
  }

  CThreadCritical m_Lock;
  std::shared_ptr<IPipeTransport> m_Transport;
  const std::uint64_t m_ConnectionId;
  std::atomic<std::uint16_t> m_VersionMajor{0}, m_VersionMinor{0};
  std::atomic<std::uint32_t> m_State{PipeInstanceState_Created};
  std::atomic<std::uint32_t> m_LastError{0};

  std::mutex m_IncomingLock;
  std::map<std::uint64_t, std::shared_ptr<IPipeMessage>> m_Incoming;

  std::mutex m_OutgoingLock;
  std::condition_variable m_SendEvent;
  bool m_WriterStop = false;
  bool m_WriterEnded = false;
  bool m_Writing = false;
  std::condition_variable m_WrittenEvent;  // a message was written, or the writer ended
  std::map<std::uint64_t, std::shared_ptr<IPipeMessage>> m_Outgoing;
  std::thread m_Writer;
  std::atomic<std::uint32_t> m_WriterResult{259};

  std::mutex m_IdentityLock;
  std::string m_UserName;
  std::atomic<bool> m_IsAdministrator{false}, m_IsLimitedElevation{false};
  std::atomic<bool> m_Authenticated{false};

  std::mutex m_ListLock;
  std::weak_ptr<IVolumeList> m_VolumeList;
  bool m_Registered = false;
};

}  // namespace zvdefrag
