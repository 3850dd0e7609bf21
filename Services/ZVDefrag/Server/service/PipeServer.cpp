// The pipe server: the listener over epoll, connections on named-pipe instances, housekeeping,
// start and stop.
#include "Services/ZVDefrag/Server/service/PipeServer.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/pipes/Pipes.h"
#include "Platform/security/PeerAdmission.h"
#include "Services/ZVDefrag/Server/service/PipeTransport.h"

namespace zvdefrag {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kListenerKey = 0;  // connection ids start at 1
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
constexpr std::uint32_t kStoppingNotice = win::ERROR_SERVICE_MARKED_FOR_DELETE;

std::mutex g_SettingsLock;
SPipeServerSettings& Settings() {
  static auto* settings = new SPipeServerSettings();
  return *settings;
}

std::mutex g_InstanceLock;
std::weak_ptr<CPipeServer>& Instance() {
  static auto* instance = new std::weak_ptr<CPipeServer>();
  return *instance;
}

// An epoll set and the listening instance, both ended with the listener.
struct ListenerResources {
  int epoll = -1;
  win::HANDLE listening = win::INVALID_HANDLE_VALUE;
  ~ListenerResources() {
    if (listening != win::INVALID_HANDLE_VALUE) win::CloseHandle(listening);
    if (epoll >= 0) ::close(epoll);
  }
};

// Tells a client turned away at once why: the notice it reads instead of the broken pipe.
void SendBusyNotice(CNamedPipeTransport& transport, std::uint64_t connectionId) {
  CPipeMessage notice(connectionId, NextServerMessageId(), 1, 1, PipeMessage_Disconnect, 0, 0, win::ERROR_PIPE_BUSY);
  std::vector<std::uint8_t> bytes(kPipePartBytes);
  std::size_t size = bytes.size();
  if (notice.CopyPart(bytes.data(), size)) transport.WritePart(bytes.data(), size);
}

win::HANDLE CreateInstance(const SPipeServerSettings& settings, bool first) {
  win::DWORD const mode = win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED | (first ? win::FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return win::CreateNamedPipe(settings.PipeName, mode, win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE | win::PIPE_WAIT,
                              settings.MaxInstances, win::kPipeMessageSize, win::kPipeMessageSize, 30000);
}

}  // namespace

SPipeServerSettings PipeServerSettings() {
  std::lock_guard lock(g_SettingsLock);
  return Settings();
}

void SetPipeServerSettings(const SPipeServerSettings& settings) {
  std::lock_guard lock(g_SettingsLock);
  Settings() = settings;
}

// A connection as the listener keeps it: the instance, its transport, and a duplicate of its
// descriptor in the epoll set. The duplicate keeps the socket in the set until the listener
// itself removes it, whichever thread ends the connection.
struct CPipeServer::Connection {
  std::shared_ptr<CNamedPipeTransport> transport;
  std::shared_ptr<CPipeServerInstance> instance;
  int fd = -1;
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<CPipeServer> CPipeServer::GetInstance(bool create) {
  std::lock_guard lock(g_InstanceLock);
  std::shared_ptr<CPipeServer> server = Instance().lock();
  if (!server && create) {
    server = std::make_shared<CPipeServer>();
    Instance() = server;
  }
  return server;
}

CPipeServer::CPipeServer() : m_Wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CPipeServer::~CPipeServer() {
  if (GetState() != PipeServerState_Stopped) Stop();
  if (m_Listener.joinable()) m_Listener.join();
  if (m_Wake >= 0) ::close(m_Wake);
}

std::uint32_t CPipeServer::GetState() const {
  std::lock_guard lock(m_Lock);
  return m_State;
}

std::uint32_t CPipeServer::GetLastError() const {
  std::lock_guard lock(m_Lock);
  return m_LastError;
}

void CPipeServer::Record(std::uint32_t error) { m_LastError = error; }

std::size_t CPipeServer::GetInstanceCount() const {
  std::lock_guard lock(m_Lock);
  return m_Connections.size() + (m_Listening ? 1 : 0);
}

bool CPipeServer::Start() {
  std::unique_lock lock(m_Lock);
  switch (m_State) {
    case PipeServerState_Running: Record(win::ERROR_SERVICE_ALREADY_RUNNING); return true;
    case PipeServerState_Starting: break;
    case PipeServerState_Stopped: {
      if (m_Listener.joinable()) {  // a listener that ended by itself, done with everything
        std::thread ended = std::move(m_Listener);
        lock.unlock();
        ended.join();
        lock.lock();
        if (m_State != PipeServerState_Stopped) return Start();
      }
      if (m_Wake < 0) {
        Record(win::ERROR_SERVICE_NO_THREAD);
        return false;
      }
      std::uint64_t drain = 0;
      (void)!::read(m_Wake, &drain, sizeof drain);
      m_ListenerReady = m_ListenerEnded = false;
      m_ListenerExit = 0;
      m_State = PipeServerState_Starting;
      m_VolumeList = CVolumeList::GetInstance();
      try {
        m_Listener = std::thread([this] { ListenerMain(); });
      } catch (const std::system_error&) {
        m_State = PipeServerState_Stopped;
        m_VolumeList.reset();
        Record(win::ERROR_SERVICE_NO_THREAD);
        return false;
      }
      break;
    }
    default: Record(win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL); return false;
  }
  m_Changed.wait(lock, [this] { return m_ListenerReady || m_State != PipeServerState_Starting; });
  if (m_State == PipeServerState_Running) return true;
  if (!m_ListenerEnded) {
    Record(win::ERROR_SERVICE_NOT_ACTIVE);
    return false;
  }
  // The listener ended before it listened: its exit code is the start's error.
  std::thread ended = std::move(m_Listener);
  std::shared_ptr<IVolumeList> list = std::move(m_VolumeList);
  m_State = PipeServerState_Stopped;
  Record(m_ListenerExit != 0 && m_ListenerExit != 259 ? m_ListenerExit : win::ERROR_INTERNAL_ERROR);
  m_Changed.notify_all();
  lock.unlock();
  if (ended.joinable()) ended.join();
  return false;
}

bool CPipeServer::Stop() {
  std::unique_lock lock(m_Lock);
  switch (m_State) {
    case PipeServerState_Stopped: Record(win::ERROR_SERVICE_NOT_ACTIVE); return true;
    case PipeServerState_Stopping:
      m_Changed.wait(lock, [this] { return m_State == PipeServerState_Stopped; });
      return true;
    case PipeServerState_Running: break;
    default: Record(win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL); return false;
  }
  // Wake the listener first; it is joined without the lock, which it may need on its way out.
  m_State = PipeServerState_Stopping;
  std::uint64_t one = 1;
  (void)!::write(m_Wake, &one, sizeof one);
  std::thread listener = std::move(m_Listener);
  lock.unlock();
  if (listener.joinable()) listener.join();
  FinishStop(0);
  return true;
}

bool CPipeServer::Pause() {
  std::lock_guard lock(m_Lock);
  Record(m_State == PipeServerState_Running   ? win::ERROR_INVALID_SERVICE_CONTROL
         : m_State == PipeServerState_Stopped ? win::ERROR_SERVICE_NOT_ACTIVE
                                              : win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  return false;
}

bool CPipeServer::Continue() {
  {
    std::lock_guard lock(m_Lock);
    if (m_State == PipeServerState_Running) {
      Record(win::ERROR_SERVICE_ALREADY_RUNNING);
      return true;
    }
    if (m_State != PipeServerState_Stopped) {
      Record(win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
      return false;
    }
    Record(win::ERROR_SERVICE_NOT_ACTIVE);
  }
  return Start();
}

bool CPipeServer::Wait() {
  std::unique_lock lock(m_Lock);
  if (m_State == PipeServerState_Stopped) {
    Record(win::ERROR_SERVICE_NOT_ACTIVE);
    return true;
  }
  m_Changed.wait(lock, [this] { return m_State == PipeServerState_Stopped; });
  return true;
}

void CPipeServer::FinishStop(std::uint32_t error) {
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(m_Lock);
    connections.swap(m_Connections);
    m_Listening = false;
  }
  // In parallel: each disconnect may wait up to a second for its notice to be written.
  std::vector<std::thread> ends;
  for (auto& [id, c] : connections) {
    std::shared_ptr<CPipeServerInstance> instance = c->instance;
    try {
      ends.emplace_back([instance] { instance->Disconnect(true, kStoppingNotice); });
    } catch (const std::system_error&) {
      instance->Disconnect(true, kStoppingNotice);
    }
  }
  for (std::thread& t : ends) t.join();
  connections.clear();
  std::shared_ptr<IVolumeList> list;
  {
    std::lock_guard lock(m_Lock);
    list = std::move(m_VolumeList);
    m_State = PipeServerState_Stopped;
    if (error != 0) Record(error);
  }
  m_Changed.notify_all();
}

void CPipeServer::ListenerMain() {
  std::uint32_t const rc = Listen();
  std::unique_lock lock(m_Lock);
  m_ListenerEnded = true;
  m_ListenerExit = rc;
  if (!m_ListenerReady) {  // Start is waiting for this answer
    m_ListenerReady = true;
    lock.unlock();
    m_Changed.notify_all();
    return;
  }
  if (m_State == PipeServerState_Running) {
    // Ended by itself: the server stops with the listener's error, so the host's wait returns.
    m_State = PipeServerState_Stopping;
    lock.unlock();
    FinishStop(rc != 0 ? rc : win::ERROR_INTERNAL_ERROR);
  }
}

std::uint32_t CPipeServer::Listen() {
  SPipeServerSettings const settings = PipeServerSettings();
  ListenerResources r;
  r.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (r.epoll < 0) return win::WinErrorFromErrno(errno);

  r.listening = CreateInstance(settings, true);
  if (r.listening == win::INVALID_HANDLE_VALUE) {
    std::uint32_t const error = win::GetLastError();
    if (error == win::ERROR_ACCESS_DENIED) {
      // Another process serves the name when an ordinary instance can still be made.
      win::HANDLE ordinary = CreateInstance(settings, false);
      if (ordinary != win::INVALID_HANDLE_VALUE) {
        win::CloseHandle(ordinary);
        return win::ERROR_SERVICE_ALREADY_RUNNING;
      }
    }
    return error;
  }
  auto add = [&](int fd, std::uint64_t key) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = key;
    return ::epoll_ctl(r.epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  int const listenFd = win::pipes::PipeWaitDescriptor(r.listening);
  if (listenFd < 0) return win::GetLastError();
  if (!add(listenFd, kListenerKey) || !add(m_Wake, kWakeKey)) return win::WinErrorFromErrno(errno);

  // Connections not yet authenticated, counted per account: a stranger who keeps its share full
  // takes nothing from root, the administrators or another account.
  win::PeerAdmission admission(
      win::PeerAdmission::Limits{settings.MaxUnauthenticated, std::chrono::milliseconds(settings.AuthenticateMilliseconds)});
  bool resting = false;  // the listening instance is out of the wait set for a moment

  auto remove = [&](std::uint64_t id) {
    admission.Drop(id);
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(m_Lock);
      auto it = m_Connections.find(id);
      if (it == m_Connections.end()) return;
      c = it->second;
      m_Connections.erase(it);
    }
    ::epoll_ctl(r.epoll, EPOLL_CTL_DEL, c->fd, nullptr);
  };

  // A client on the listening instance becomes a connection; a fresh instance listens on.
  auto takeClient = [&]() -> std::uint32_t {
    if (!win::ConnectNamedPipe(r.listening)) {
      std::uint32_t const error = win::GetLastError();
      if (error == win::ERROR_IO_PENDING) return 0;  // another instance was quicker
      if (error == win::ERROR_TOO_MANY_OPEN_FILES || error == win::ERROR_NOT_ENOUGH_MEMORY) {
        // No descriptor for the client: the oldest idle stranger makes room, or the listening
        // instance rests for a moment rather than waking the wait again and again.
        int const host = error == win::ERROR_TOO_MANY_OPEN_FILES ? EMFILE : ENOMEM;
        if (std::optional<std::uint64_t> room = admission.OnAcceptFailed(host, Clock::now())) {
          std::shared_ptr<Connection> c;
          {
            std::lock_guard lock(m_Lock);
            if (auto it = m_Connections.find(*room); it != m_Connections.end()) c = it->second;
          }
          if (c) c->instance->Disconnect(false, win::ERROR_TIMEOUT);
          remove(*room);
        } else if (!resting) {
          ::epoll_ctl(r.epoll, EPOLL_CTL_DEL, listenFd, nullptr);
          resting = true;
        }
        return 0;
      }
      if (error != win::ERROR_PIPE_CONNECTED) return error;
    }
    auto transport = std::make_shared<CNamedPipeTransport>(r.listening);
    r.listening = CreateInstance(settings, false);
    std::uint32_t const createError = r.listening == win::INVALID_HANDLE_VALUE ? win::GetLastError() : 0;
    std::uint64_t const id = NextPipeConnectionId();
    unsigned uid = ~0u;
    win::PeerAdmission::Verdict const verdict = win::pipes::GetPipePeerUid(transport->Handle(), &uid)
                                                    ? admission.Admit(id, uid, Clock::now())
                                                    : win::PeerAdmission::Verdict::Busy;
    int const fd = win::pipes::PipeWaitDescriptor(transport->Handle());
    if (verdict == win::PeerAdmission::Verdict::Busy || fd < 0) {
      // Closed at once, with a word of why: no instance, no thread, no buffer for it.
      if (verdict == win::PeerAdmission::Verdict::Busy) {
        SendBusyNotice(*transport, id);
        win::ShutAfterAnswer(fd);
      }
      admission.Drop(id);
      transport->Close();
    } else {
      auto c = std::make_shared<Connection>();
      c->transport = transport;
      c->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (c->fd < 0) {
        admission.Drop(id);
        transport->Close();
      } else {
        c->instance = CPipeServerInstance::Create(transport, id);
        c->instance->SetConnected();
        {
          std::lock_guard lock(m_Lock);
          m_Connections[id] = c;
        }
        if (!add(c->fd, id)) {
          c->instance->Disconnect(false, win::WinErrorFromErrno(errno));
          remove(id);
        }
      }
    }
    return createError;
  };

  std::vector<std::uint8_t> buffer(win::kPipeMessageSize);
  auto readPart = [&](std::uint64_t id) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(m_Lock);
      auto it = m_Connections.find(id);
      if (it == m_Connections.end()) return;
      c = it->second;
    }
    win::DWORD got = 0;
    std::uint32_t error = 0;
    if (!win::ReadFile(c->transport->Handle(), buffer.data(), static_cast<win::DWORD>(buffer.size()), &got)) {
      error = win::GetLastError();
      got = 0;
    }
    bool const reading = c->instance->OnReadComplete(error, buffer.data(), got);
    if (c->instance->IsAuthenticated()) admission.Drop(id);  // served: no longer a stranger's slot
    if (!reading || c->instance->GetState() != PipeInstanceState_Connected) {
      c->instance->Disconnect(false, error);
      remove(id);
    }
  };

  // Housekeeping, after a quiet spell: closed connections go and, with no client left, the
  // volumes fall back to target state 0 (an optimizing one once it is done).
  auto keepHouse = [&] {
    std::vector<std::uint64_t> closed;
    {
      std::lock_guard lock(m_Lock);
      for (auto& [id, c] : m_Connections)
        if (c->instance->GetState() == PipeInstanceState_Closed) closed.push_back(id);
    }
    for (std::uint64_t id : closed) remove(id);
    std::shared_ptr<IVolumeList> list;
    {
      std::lock_guard lock(m_Lock);
      if (!m_Connections.empty()) return;
      list = m_VolumeList;
    }
    if (!list) return;
    list->LockShared();
    CObjectSharedGuard guard(*list);
    for (std::size_t i = 0, n = list->GetCount(); i < n; ++i) {
      std::shared_ptr<IVolume> v = list->GetVolume(i);
      if (!v) continue;
      std::uint32_t const state = v->GetState();
      if (v->GetTargetState() == 6) {
        if (state == 6) v->SetTargetState(0);
      } else if (state != 0) {
        v->SetTargetState(0);
      }
    }
  };

  // Connections that have not authenticated in time are closed, and stale parts dropped.
  auto enforceDeadlines = [&](Clock::time_point now) -> Clock::time_point {
    Clock::time_point next = now + std::chrono::milliseconds(settings.IdleMilliseconds);
    if (resting && !admission.ListenerResting(now)) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = kListenerKey;
      if (::epoll_ctl(r.epoll, EPOLL_CTL_ADD, listenFd, &ev) == 0) resting = false;
    }
    if (std::optional<Clock::time_point> due = admission.NextTimeout(now); due && *due < next) next = *due;
    std::vector<std::shared_ptr<Connection>> late;
    {
      std::lock_guard lock(m_Lock);
      for (std::uint64_t id : admission.Expired(now)) {
        admission.Waiting(id);  // counted until its hang-up removes it, but closed only once
        if (auto it = m_Connections.find(id); it != m_Connections.end()) late.push_back(it->second);
      }
    }
    for (auto& c : late) c->instance->Disconnect(false, win::ERROR_TIMEOUT);  // its hang-up removes it
    std::int64_t const seconds = PipeClockSeconds();
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(m_Lock);
      for (auto& [id, c] : m_Connections) all.push_back(c);
    }
    for (auto& c : all) c->instance->DropStaleIncoming(seconds);
    return next;
  };

  // A client that came before the first connect is taken at once; otherwise the listening
  // socket wakes the wait.
  if (std::uint32_t rc = takeClient()) return rc;
  {
    std::lock_guard lock(m_Lock);
    if (m_State != PipeServerState_Starting) return 0;
    m_State = PipeServerState_Running;
    m_Listening = true;
    m_ListenerReady = true;
  }
  m_Changed.notify_all();

  Clock::time_point lastActivity = Clock::now();
  epoll_event events[64];
  for (;;) {
    {
      std::lock_guard lock(m_Lock);
      if (m_State != PipeServerState_Running) return 0;
    }
    Clock::time_point const now = Clock::now();
    Clock::time_point wakeAt = enforceDeadlines(now);
    Clock::time_point const idleAt = lastActivity + std::chrono::milliseconds(settings.IdleMilliseconds);
    if (idleAt < wakeAt) wakeAt = idleAt;
    auto const waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
    int const n = ::epoll_wait(r.epoll, events, 64, waitMs > 0 ? static_cast<int>(waitMs) + 1 : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return win::WinErrorFromErrno(errno);
    }
    if (n == 0) {
      if (Clock::now() >= idleAt) {
        keepHouse();
        lastActivity = Clock::now();
      }
      continue;
    }
    lastActivity = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::uint64_t const key = events[i].data.u64;
      if (key == kWakeKey) {
        std::uint64_t drain = 0;
        (void)!::read(m_Wake, &drain, sizeof drain);
      } else if (key == kListenerKey) {
        if (std::uint32_t rc = takeClient()) return rc;
      } else {
        readPart(key);
      }
    }
  }
}

}  // namespace zvdefrag
