#pragma once
// The process-wide server of the service's named pipe. One listener thread keeps one instance
// listening, completes connections, reads every connection's parts and hands them to the
// connection (so requests of all clients run one at a time, on the listener), and keeps house:
// after 5 seconds without a connection or a read it reaps closed connections and, with no client
// left, lets the volumes fall back to target state 0. The listener waits over epoll on the
// pipes' descriptors instead of completion routines.
//
// Lock order: Stop sets the state and wakes the listener before it takes the server's lock, and
// joins the listener without holding it; the listener takes the server's lock only briefly (to
// add or reap connections) and never while it calls into a connection. A listener that ends
// while the server runs stops the server with its error, so the host's Wait returns.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Services/ZVDefrag/Server/engine/VolumeList.h"
#include "Services/ZVDefrag/Server/service/PipeDispatch.h"

namespace zvdefrag {

enum EPipeServerState : std::uint32_t {
  PipeServerState_Stopped = 0,
  PipeServerState_Starting = 1,
  PipeServerState_Stopping = 2,
  PipeServerState_Running = 3,
};

// The service's settings for its pipe (tests shorten or rename them).
struct SPipeServerSettings {
  std::string PipeName = kServicePipeName;
  // Connections not yet authenticated that one account (not root, not an administrator) may
  // hold; more are told "busy" (ERROR_PIPE_BUSY) and closed at once.
  std::uint32_t MaxUnauthenticated = 4;
  std::uint32_t AuthenticateMilliseconds = 5000;  // one not authenticated by then is closed
  std::uint32_t IdleMilliseconds = 5000;          // quiet time before housekeeping
  std::uint32_t MaxInstances = 255;               // of the pipe: the listening one and every connection
};
SPipeServerSettings PipeServerSettings();
void SetPipeServerSettings(const SPipeServerSettings& settings);

class CPipeServer : public std::enable_shared_from_this<CPipeServer> {
 public:
  // The live server, or with `create` a new one when there is none. It lives while held.
  static std::shared_ptr<CPipeServer> GetInstance(bool create);
  CPipeServer();
  ~CPipeServer();
  CPipeServer(const CPipeServer&) = delete;
  CPipeServer& operator=(const CPipeServer&) = delete;

  std::uint32_t GetState() const;
  std::uint32_t GetLastError() const;
  // True once running (1056 recorded when it already was); false with the last error:
  // 1056 when another process serves the pipe, 1061 while stopping, else the listener's error.
  bool Start();
  // True once stopped, every authenticated client told with notice 1072 (1062 recorded when it
  // was not running); 1061 while starting.
  bool Stop();
  bool Pause();     // never supported: 1052 running, 1062 stopped, else 1061
  bool Continue();  // starts a stopped server; 1056 when running
  // Returns once the server has stopped (at once, with 1062, when it is).
  bool Wait();
  std::size_t GetInstanceCount() const;  // the listening instance and every connection

 private:
  struct Connection;
  void ListenerMain();
  std::uint32_t Listen();
  // Ends every connection with notice 1072 in parallel, releases the volume list; state 0.
  void FinishStop(std::uint32_t error);
  void Record(std::uint32_t error);

  mutable std::mutex m_Lock;
  std::condition_variable m_Changed;  // state changes, the listener's start, the stop
  std::uint32_t m_State = PipeServerState_Stopped;
  std::uint32_t m_LastError = 0;
  bool m_ListenerReady = false;     // set by the listener once it listens (or has ended)
  std::uint32_t m_ListenerExit = 0;  // the listener's result once it has ended before running
  bool m_ListenerEnded = false;
  std::thread m_Listener;
  int m_Wake = -1;  // eventfd: Stop wakes the listener through it
  std::shared_ptr<IVolumeList> m_VolumeList;
  std::map<std::uint64_t, std::shared_ptr<Connection>> m_Connections;
  bool m_Listening = false;
};

}  // namespace zvdefrag
