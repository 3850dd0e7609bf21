// Host processes and sockets: the log writer, starting it, and a client's calls to it.
#include "Platform/eventlog/EventLogWriter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/MachineProgram.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/eventlog/EventLogFile.h"
#include "Platform/eventlog/EventLogStore.h"
#include "Platform/eventlog/EventLogWire.h"
#include "Platform/registry/MachineInfo.h"
#include "Platform/security/Accounts.h"
#include "Platform/security/PeerAdmission.h"
#include "Platform/security/Sid.h"

#ifndef ZELVO_EVENTLOG_WRITER_PATH
#define ZELVO_EVENTLOG_WRITER_PATH ""
#endif

namespace win::evlog {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSocketName = "writer.sock";
constexpr const char* kWriterLock = "writer.lock";
constexpr const char* kUsersLock = "writer-users.lock";
constexpr int kStartTimeoutMs = 10000;
constexpr int kCallTimeoutMs = 30000;
// Room for the largest request in one packet, whatever the host's default.
constexpr int kSocketBuffer = int(kMaxRequest) + 4096;

// A socket address for `name` in the folder `dirFd` refers to: through /proc, so the machine
// folder may be as deep as it likes and the folder is the one that was checked.
bool AddressIn(int dirFd, const char* name, sockaddr_un* addr, socklen_t* len) {
  std::string path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  *addr = {};
  addr->sun_family = AF_UNIX;
  path.copy(addr->sun_path, path.size());
  *len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// The log folder, opened as a path, when it is the owner's real folder.
int OpenLogFolder(unsigned owner) {
  int fd = ::open(LogFolder().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != owner || (st.st_mode & 0022)) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

std::optional<ucred> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

std::string WriterPath() {
  return machine::MachineProgramPath("zelvo-eventlog-writer", "ZELVO_EVENTLOG_WRITER", ZELVO_EVENTLOG_WRITER_PATH);
}

DWORD SpawnWriter() {
  return machine::StartMachineProgram({WriterPath(), machine::Folder().string(), "3"}, kStartTimeoutMs);
}

struct UsersLock {
  std::mutex mutex;
  std::filesystem::path machine;
  std::optional<PrivateFileLock> lock;
};

UsersLock& Users() {
  static UsersLock* users = new UsersLock;  // held until the process ends
  return *users;
}

}  // namespace

std::filesystem::path WriterSocketPath() { return LogFolder() / kSocketName; }

DWORD EnsureWriter() {
  if (!IsLogOwner()) return ERROR_ACCESS_DENIED;
  if (DWORD rc = EnsureLogFolder(); rc != ERROR_SUCCESS) return rc;
  UsersLock& users = Users();
  std::lock_guard guard(users.mutex);
  std::filesystem::path machine = machine::Folder();
  if (!users.lock || !users.lock->Held() || users.machine != machine) {
    users.lock.reset();
    users.machine = machine;
    // Held shared while this process lives: the writer does not end under a user of the log.
    users.lock.emplace(LogFolder() / kUsersLock, PrivateFileLock::Shared);
    if (!users.lock->Held()) return users.lock->Error();
  }
  int fd = OpenPrivateLockFile(LogFolder() / kWriterLock);
  if (fd < 0) return WinErrorFromErrno(errno);
  bool running = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return running ? ERROR_SUCCESS : SpawnWriter();
}

// --- A client ------------------------------------------------------------------------------------

WriterConnection::~WriterConnection() {
  if (fd_ >= 0) ::close(fd_);
}

DWORD WriterConnection::Call(const std::vector<BYTE>& request) {
  if (fd_ >= 0) {
    // The writer drops a connection that was idle for long: start afresh before sending.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    unsigned const owner = LogOwner();
    int dir = OpenLogFolder(owner);
    if (dir < 0) return RPC_S_SERVER_UNAVAILABLE;
    sockaddr_un addr;
    socklen_t len;
    int fd = -1;
    if (AddressIn(dir, kSocketName, &addr, &len)) fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
      // Only the owner's writer is believed.
      auto peer = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? PeerOf(fd) : std::nullopt;
      if (!peer || unsigned(peer->uid) != owner) {
        ::close(fd);
        fd = -1;
      }
    }
    ::close(dir);
    if (fd < 0) return RPC_S_SERVER_UNAVAILABLE;
    fd_ = fd;
  }
  auto fail = [&] {
    ::close(fd_);
    fd_ = -1;
    return RPC_S_SERVER_UNAVAILABLE;
  };
  // One sequenced packet, sent whole or not at all: only EINTR is retried.
  ssize_t sent;
  while ((sent = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  // A writer that turns this account away ("busy") answers at once and closes, perhaps before
  // the request went: its answer is read either way.
  bool const whole = sent == ssize_t(request.size());
  BYTE reply[64];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, whole ? kCallTimeoutMs : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    ssize_t got = ::recv(fd_, reply, sizeof(reply), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail();
    auto result = DecodeResult(reply, std::size_t(got));
    if (!result || (!whole && *result != ERROR_BUSY)) return fail();
    if (*result == ERROR_BUSY) fail();  // the writer has closed this connection
    return *result;
  }
}

// --- The writer ----------------------------------------------------------------------------------

namespace {

struct Client {
  int fd = -1;
  unsigned uid = 0;
  bool trusted = false;  // the owner or root: may write any log with any SID
  Clock::time_point lastRequest;
  Clock::time_point windowStart;
  unsigned inWindow = 0;
  std::string lastSource, lastLog;  // the log of the source it reported to last
  std::string computerName;          // read once per connection
  bool Throttled(Clock::time_point now) const {
    return !trusted && inWindow >= kMaxRecordsPerSecond && now - windowStart < std::chrono::seconds(1);
  }
};

bool ValidType(WORD type) {
  return type == EVENTLOG_SUCCESS || type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_WARNING_TYPE ||
         type == EVENTLOG_INFORMATION_TYPE || type == EVENTLOG_AUDIT_SUCCESS || type == EVENTLOG_AUDIT_FAILURE;
}

DWORD NowSeconds() {
  return DWORD(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count());
}

class Writer {
 public:
  explicit Writer(int readyFd)
      : readyFd_(readyFd),
        admission_(PeerAdmission::Limits{kMaxConnectionsPerAccount, std::chrono::milliseconds(kStrangerIdleMs)},
                   [owner = CurrentAccount()](unsigned uid) { return uid == owner || IsAlwaysServedPeer(uid); }) {}

  int Run() {
    unsigned const owner = CurrentAccount();
    if (LogOwner() != owner) return Ready(ERROR_ACCESS_DENIED);
    if (DWORD rc = EnsureLogFolder(); rc != ERROR_SUCCESS) return Ready(rc);
    lock_ = OpenPrivateLockFile(LogFolder() / kWriterLock);
    if (lock_ < 0) return Ready(WinErrorFromErrno(errno));
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
      // Another writer runs: that is what was asked for.
      return Ready(errno == EWOULDBLOCK ? ERROR_SUCCESS : WinErrorFromErrno(errno));
    }
    users_ = OpenPrivateLockFile(LogFolder() / kUsersLock);
    dir_ = OpenLogFolder(owner);
    if (users_ < 0 || dir_ < 0) return Ready(WinErrorFromErrno(errno));
    sockaddr_un addr;
    socklen_t len;
    if (!AddressIn(dir_, kSocketName, &addr, &len)) return Ready(ERROR_FILENAME_EXCED_RANGE);
    ::unlinkat(dir_, kSocketName, 0);  // a writer before this one left it
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_, 64) != 0)
      return Ready(WinErrorFromErrno(errno));
    // Every account may connect; the folder stays the owner's alone.
    if (::fchmodat(dir_, kSocketName, 0666, 0) != 0) return Ready(WinErrorFromErrno(errno));
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
    // The machine going (the log folder removed or moved, or the machine folder moved) ends the
    // writer. The log folder's own removal is not reported while this process holds it open, so
    // its parent is watched for it.
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 ||
        ::inotify_add_watch(watch_, machine::Folder().c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0)
      return Ready(WinErrorFromErrno(errno));
    buffer_.resize(kMaxRequest + 1);
    lastActivity_ = Clock::now();
    Ready(ERROR_SUCCESS);
    Loop();
    ::unlinkat(dir_, kSocketName, 0);
    return 0;
  }

  ~Writer() {
    for (Client& c : clients_) ::close(c.fd);
    for (int fd : {listen_, watch_, dir_, users_, lock_})
      if (fd >= 0) ::close(fd);
  }

 private:
  int Ready(DWORD result) {
    if (readyFd_ >= 0) {
      std::vector<BYTE> b;
      AppendLe32(b, result);
      (void)!::write(readyFd_, b.data(), b.size());
      ::close(readyFd_);
      readyFd_ = -1;
    }
    return result == ERROR_SUCCESS ? 0 : 1;
  }

  bool MachineGone() {
    alignas(inotify_event) char events[4096];
    while (::read(watch_, events, sizeof(events)) > 0) {
    }
    struct stat held {}, named {};
    if (::fstat(dir_, &held) != 0 || held.st_nlink == 0) return true;
    return ::stat(LogFolder().c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev;
  }

  void Loop() {
    for (;;) {
      Clock::time_point now = Clock::now();
      // A listening socket resting after the host ran out of descriptors is polled for nothing.
      std::vector<pollfd> fds = {{listen_, short(admission_.ListenerResting(now) ? 0 : POLLIN), 0},
                                 {watch_, POLLIN, 0}};
      std::vector<std::size_t> polled;
      Clock::time_point wake = now + std::chrono::milliseconds(kWriterIdleMs);
      if (clients_.empty()) wake = lastActivity_ + std::chrono::milliseconds(kWriterIdleMs);
      if (auto due = admission_.NextTimeout(now)) wake = std::min(wake, *due);
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        const Client& c = clients_[i];
        wake = std::min(wake, c.lastRequest + std::chrono::milliseconds(kClientIdleMs));
        if (c.Throttled(now)) {
          // Its requests wait in its socket until its next second begins.
          wake = std::min(wake, c.windowStart + std::chrono::seconds(1));
          continue;
        }
        fds.push_back({c.fd, POLLIN, 0});
        polled.push_back(i);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
      int n = ::poll(fds.data(), fds.size(), int(std::clamp<long long>(wait + 1, 0, kWriterIdleMs)));
      if (n < 0 && errno != EINTR) return;
      if (MachineGone()) return;
      now = Clock::now();
      std::vector<bool> drop(clients_.size(), false);
      // One request from each client in turn.
      for (std::size_t k = 0; k < polled.size(); ++k)
        if (fds[k + 2].revents && !Serve(clients_[polled[k]], now)) drop[polled[k]] = true;
      std::vector<std::uint64_t> const late = admission_.Expired(now);
      for (std::size_t i = 0; i < clients_.size(); ++i)
        if (now - clients_[i].lastRequest > std::chrono::milliseconds(kClientIdleMs) ||
            std::find(late.begin(), late.end(), std::uint64_t(clients_[i].fd)) != late.end())
          drop[i] = true;
      for (std::size_t i = clients_.size(); i-- > 0;) {
        if (!drop[i]) continue;
        admission_.Drop(std::uint64_t(clients_[i].fd));
        ::close(clients_[i].fd);
        clients_.erase(clients_.begin() + long(i));
      }
      if (fds[0].revents & POLLIN) Accept(now);
      if (clients_.empty() && now - lastActivity_ >= std::chrono::milliseconds(kWriterIdleMs)) {
        // Nobody has used the log for a while: end unless an owner's process still holds it
        // open. The lock stays taken until the end, so such a process starts a new writer.
        if (::flock(users_, LOCK_EX | LOCK_NB) == 0) return;
        lastActivity_ = now;
      }
    }
  }

  // Another account holds at most a few connections, answered "busy" beyond them; the owner,
  // root and the administrators are always served. With no descriptor left, the oldest idle
  // stranger makes room or the listening socket rests for a moment.
  void Accept(Clock::time_point now) {
    for (int i = 0; i < 64; ++i) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::optional<std::uint64_t> room = admission_.OnAcceptFailed(errno, now);
        if (!room) return;
        auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.fd == int(*room); });
        admission_.Drop(*room);
        if (it != clients_.end()) {
          ::close(it->fd);
          clients_.erase(it);
        }
        continue;
      }
      auto peer = PeerOf(fd);
      Client c;
      c.fd = fd;
      c.uid = peer ? unsigned(peer->uid) : ~0u;
      c.trusted = peer && (c.uid == CurrentAccount() || c.uid == 0);
      c.lastRequest = c.windowStart = now;
      if (!peer || admission_.Admit(std::uint64_t(fd), c.uid, now) == PeerAdmission::Verdict::Busy) {
        std::vector<BYTE> busy = EncodeResult(ERROR_BUSY);
        (void)!::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ShutAfterAnswer(fd);
        ::close(fd);
        continue;
      }
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
      clients_.push_back(std::move(c));
      lastActivity_ = now;
    }
  }

  // Takes one request of `c` and answers it. False: the client is to be dropped.
  bool Serve(Client& c, Clock::time_point now) {
    iovec iov{buffer_.data(), buffer_.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(c.fd, &msg, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0 || (msg.msg_flags & MSG_TRUNC)) return false;
    auto request = DecodeRequest(buffer_.data(), std::size_t(n));
    if (!request) return false;
    c.lastRequest = lastActivity_ = now;
    admission_.Active(std::uint64_t(c.fd), now);
    if (now - c.windowStart >= std::chrono::seconds(1)) {
      c.windowStart = now;
      c.inWindow = 0;
    }
    ++c.inWindow;
    DWORD result = request->type == kReport ? Report(c, std::move(request->record)) : Clear(c, request->logName);
    std::vector<BYTE> reply = EncodeResult(result);
    return ::send(c.fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(reply.size());
  }

  DWORD Report(Client& c, EventLogRecord r) {
    if (!ValidType(r.eventType) || r.sourceName.empty()) return ERROR_INVALID_PARAMETER;
    if (!c.trusted) {
      // Whatever SID came with it, a record of another account names that account.
      r.userSid = SidOfHostUser(c.uid).ToBytes();
    } else if (!r.userSid.empty()) {
      std::size_t used = 0;
      if (!Sid::FromBytes(r.userSid, &used) || used != r.userSid.size()) return ERROR_INVALID_PARAMETER;
    }
    r.timeWritten = NowSeconds();
    if (c.computerName.empty()) c.computerName = machine::ComputerName();
    r.computerName = c.computerName;
    if (c.lastSource != r.sourceName) {
      c.lastLog = LogNameForSource(r.sourceName);
      c.lastSource = r.sourceName;
    }
    if (!c.trusted && !IsOpenToEveryone(c.lastLog)) return ERROR_ACCESS_DENIED;
    return AppendRecord(c.lastLog, std::move(r));
  }

  DWORD Clear(const Client& c, const std::string& log) {
    if (c.uid != 0) return ERROR_ACCESS_DENIED;
    std::string resolved = LogNameForSource(log);
    if (!NamesEqual(resolved, log)) return ERROR_INVALID_PARAMETER;
    return ClearLog(resolved);
  }

  int readyFd_ = -1;
  int lock_ = -1, users_ = -1, dir_ = -1, listen_ = -1, watch_ = -1;
  PeerAdmission admission_;
  std::vector<Client> clients_;
  std::vector<BYTE> buffer_;
  Clock::time_point lastActivity_;
};

}  // namespace

int RunWriter(const std::filesystem::path& machineFolder, int readyFd) {
  ::setenv("ZELVO_MACHINE", machineFolder.c_str(), 1);
  machine::ResetCaches();
  std::signal(SIGPIPE, SIG_IGN);
  Writer writer(readyFd);
  return writer.Run();
}

}  // namespace win::evlog
