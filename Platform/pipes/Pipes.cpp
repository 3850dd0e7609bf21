// Host code: named pipes over AF_UNIX sockets of sequenced packets with peer credentials.
#include "Platform/pipes/Pipes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/core/FileTypes.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/security/Token.h"

namespace win {

namespace {

constexpr unsigned kRoot = 0;
constexpr std::size_t kMaxKey = 80;
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}
HANDLE FailHandle(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

using Fd = UniqueFd;

// The file name a pipe name is kept under, or none for a name the machine cannot keep.
std::optional<std::string> KeyOf(std::string_view name) {
  if (name.size() < kPipePrefix.size() || !NamesEqual(name.substr(0, kPipePrefix.size()), kPipePrefix))
    return std::nullopt;
  std::string key = UpcaseName(name.substr(kPipePrefix.size()));
  if (key.empty() || key == "." || key == ".." || key.size() > kMaxKey || !IsValidUtf8(key) ||
      key.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  return key;
}

// A folder the pipes depend on: a real folder of root's that nobody else may change.
bool IsRootsFolder(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == kRoot && !OthersMayWrite(st.st_mode);
}

// The pipe folder, opened so that nothing can be swapped under it once checked: the machine
// folder, `run/` and `run/pipe/` must each be root's and closed to other accounts.
// `create` makes `run/pipe/` when missing (root only).
DWORD OpenPipeFolder(bool create, Fd& out) {
  std::filesystem::path const run = machine::RunFolder();
  Fd machineFolder(::open(run.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!machineFolder) return WinErrorFromErrno(errno);
  if (!IsRootsFolder(machineFolder.get())) return ERROR_ACCESS_DENIED;
  Fd runFolder(::openat(machineFolder.get(), "run", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!runFolder) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  if (!IsRootsFolder(runFolder.get())) return ERROR_ACCESS_DENIED;
  if (create && ::mkdirat(runFolder.get(), "pipe", 0755) == 0) {
    // Made exactly 0755 whatever the umask: clients of every account reach the sockets.
    Fd made(::openat(runFolder.get(), "pipe", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made) ::fchmod(made.get(), 0755);
  } else if (create && errno != EEXIST) {
    return WinErrorFromErrno(errno);
  }
  Fd pipeFolder(::openat(runFolder.get(), "pipe", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pipeFolder) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  if (!IsRootsFolder(pipeFolder.get())) return ERROR_ACCESS_DENIED;
  out = std::move(pipeFolder);
  return ERROR_SUCCESS;
}

// The address of `name` inside an open folder: the folder is reached through its descriptor, so
// the socket is bound or reached in the very folder that was checked.
socklen_t AddressIn(int folder, const std::string& name, sockaddr_un& addr) {
  return socklen_t(SocketAddressInFolder(folder, name, &addr, sizeof addr));
}

// One name served by this process: the listening socket all its instances share, and the lock
// on "<key>.lock" that tells other processes the server is alive (a server that dies drops it).
struct Listener {
  std::string key;
  Fd folder;
  Fd lock;
  Fd socket;
  DWORD maxInstances = PIPE_UNLIMITED_INSTANCES;
  DWORD instances = 0;  // guarded by g_listenersMutex

  ~Listener() {
    if (socket) ::unlinkat(folder.get(), key.c_str(), 0);  // before the lock goes
  }
};

std::mutex g_listenersMutex;
std::map<std::string, std::weak_ptr<Listener>>& Listeners() {
  static auto* listeners = new std::map<std::string, std::weak_ptr<Listener>>();
  return *listeners;
}

// Takes the name for this process. Sets `live` (and gives ERROR_SUCCESS with no listener) when a
// server in another process holds it.
DWORD TakeName(const std::string& key, std::shared_ptr<Listener>& out, bool& live) {
  live = false;
  auto l = std::make_shared<Listener>();
  l->key = key;
  if (DWORD rc = OpenPipeFolder(true, l->folder)) return rc;
  std::string const lockPath = "/proc/self/fd/" + std::to_string(l->folder.get()) + "/" + key + ".lock";
  l->lock = Fd(OpenOwnedFile(lockPath, O_RDWR | O_CREAT, 0600, kRoot));
  if (!l->lock) return ERROR_ACCESS_DENIED;
  if (::flock(l->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return WinErrorFromErrno(errno);
    live = true;
    return ERROR_SUCCESS;
  }
  // The name is ours now. What is left under it is a dead server's socket, replaced; a socket or
  // anything else not root's is refused.
  struct stat st{};
  if (::fstatat(l->folder.get(), key.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != kRoot) return ERROR_ACCESS_DENIED;
    if (::unlinkat(l->folder.get(), key.c_str(), 0) != 0) return WinErrorFromErrno(errno);
  } else if (errno != ENOENT) {
    return WinErrorFromErrno(errno);
  }
  sockaddr_un addr{};
  socklen_t const len = AddressIn(l->folder.get(), key, addr);
  if (len == 0) return ERROR_INVALID_NAME;
  Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return WinErrorFromErrno(errno);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return WinErrorFromErrno(errno);
  l->socket = std::move(s);  // from here the destructor removes the name again
  // Every account may connect; only root could make the name.
  if (::fchmodat(l->folder.get(), key.c_str(), 0666, 0) != 0 || ::listen(l->socket.get(), SOMAXCONN) != 0)
    return WinErrorFromErrno(errno);
  out = std::move(l);
  return ERROR_SUCCESS;
}

enum class PipeState { Listening, Connected, Disconnected };

// One end of a pipe: a server's instance, or a client's connection.
// The handle table knows pipes as objects of another kind; this area tells them apart itself.
class PipeObject final : public kernel::KernelObject {
 public:
  kernel::ObjectType Type() const override { return kernel::ObjectType::Other; }

  ~PipeObject() override {
    // The last instance of a name gives it up under the lock, so that a new first instance in
    // this process never meets its own lock still held.
    std::lock_guard lock(g_listenersMutex);
    if (listener) --listener->instances;
    listener.reset();
  }

  bool server = false;
  bool overlapped = false;
  std::shared_ptr<Listener> listener;  // a server's; null for one that can never connect
  Fd wake;                             // a server's: ends a blocking ConnectNamedPipe

  std::mutex mutex;  // guards what follows
  PipeState state = PipeState::Listening;
  std::shared_ptr<Fd> connection;  // held by each read and write while it runs
  unsigned peerUid = 0;
  bool readFromPeer = false;
  std::uint64_t disconnects = 0;
};

std::shared_ptr<PipeObject> PipeOf(HANDLE h, ACCESS_MASK needed = 0) {
  std::shared_ptr<kernel::KernelObject> object = kernel::ReferenceHandle(h, needed);
  if (!object) return nullptr;  // the table's error
  auto pipe = std::dynamic_pointer_cast<PipeObject>(object);
  if (!pipe) SetLastError(ERROR_INVALID_HANDLE);
  return pipe;
}

unsigned PeerUidOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return unsigned(-1);
  return unsigned(cred.uid);
}

// Takes a waiting client, if there is one: ERROR_SUCCESS, ERROR_IO_PENDING, or the host error.
DWORD AcceptOne(PipeObject& p) {
  int fd = ::accept4(p.listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_IO_PENDING : WinErrorFromErrno(errno);
  std::lock_guard lock(p.mutex);
  p.connection = std::make_shared<Fd>(fd);
  p.peerUid = PeerUidOf(fd);
  p.readFromPeer = false;
  p.state = PipeState::Connected;
  return ERROR_SUCCESS;
}

// The connection of a pipe for a read or a write, or null with the Windows error of its state.
std::shared_ptr<Fd> ConnectionFor(PipeObject& p) {
  std::lock_guard lock(p.mutex);
  if (p.state == PipeState::Connected && p.connection) return p.connection;
  SetLastError(!p.server ? ERROR_PIPE_NOT_CONNECTED
               : p.state == PipeState::Listening ? ERROR_PIPE_LISTENING
                                                   : ERROR_PIPE_NOT_CONNECTED);
  return nullptr;
}

}  // namespace

HANDLE CreateNamedPipe(std::string_view name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                       DWORD /*outBufferSize*/, DWORD /*inBufferSize*/, DWORD /*defaultTimeOut*/) {
  std::optional<std::string> key = KeyOf(name);
  if (!key) return FailHandle(ERROR_INVALID_NAME);
  DWORD const access = openMode & PIPE_ACCESS_DUPLEX;
  if (access == 0 || (openMode & ~(PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED |
                                    FILE_FLAG_WRITE_THROUGH)) ||
      !(pipeMode & PIPE_TYPE_MESSAGE) || (pipeMode & PIPE_NOWAIT) || maxInstances == 0 ||
      maxInstances > PIPE_UNLIMITED_INSTANCES)
    return FailHandle(ERROR_INVALID_PARAMETER);
  bool const first = (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;

  auto pipe = std::make_shared<PipeObject>();
  pipe->server = true;
  pipe->overlapped = (openMode & FILE_FLAG_OVERLAPPED) != 0;
  pipe->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!pipe->wake) return FailHandle(WinErrorFromErrno(errno));
  {
    std::lock_guard lock(g_listenersMutex);
    std::shared_ptr<Listener> listener = Listeners()[*key].lock();
    if (listener && first) return FailHandle(ERROR_ACCESS_DENIED);
    if (!listener) {
      bool live = false;
      if (DWORD rc = TakeName(*key, listener, live)) return FailHandle(rc);
      if (live && first) return FailHandle(ERROR_ACCESS_DENIED);
      if (listener) {
        listener->maxInstances = maxInstances;
        Listeners()[*key] = listener;
      }
    }
    if (listener) {
      if (listener->instances >= listener->maxInstances) return FailHandle(ERROR_PIPE_BUSY);
      ++listener->instances;
      pipe->listener = std::move(listener);
    }
  }
  ACCESS_MASK granted = SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  if (access & PIPE_ACCESS_INBOUND) granted |= FILE_READ_DATA;
  if (access & PIPE_ACCESS_OUTBOUND) granted |= FILE_WRITE_DATA;
  return kernel::InsertHandle(std::move(pipe), granted);
}

bool ConnectNamedPipe(HANDLE pipe) {
  auto p = PipeOf(pipe);
  if (!p) return false;
  if (!p->server) return Fail(ERROR_INVALID_FUNCTION);
  std::uint64_t disconnects;
  {
    std::lock_guard lock(p->mutex);
    if (p->state == PipeState::Connected) return Fail(ERROR_PIPE_CONNECTED);
    disconnects = p->disconnects;
  }
  if (!p->listener) return Fail(ERROR_PIPE_BUSY);
  for (;;) {
    DWORD rc = AcceptOne(*p);
    if (rc == ERROR_SUCCESS) return p->overlapped ? Fail(ERROR_PIPE_CONNECTED) : true;
    if (rc != ERROR_IO_PENDING) return Fail(rc);
    if (p->overlapped) return Fail(ERROR_IO_PENDING);
    pollfd waits[2] = {{p->listener->socket.get(), POLLIN, 0}, {p->wake.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return Fail(WinErrorFromErrno(errno));
    std::lock_guard lock(p->mutex);
    if (p->disconnects != disconnects) return Fail(ERROR_PIPE_NOT_CONNECTED);
  }
}

bool DisconnectNamedPipe(HANDLE pipe) {
  auto p = PipeOf(pipe);
  if (!p) return false;
  if (!p->server) return Fail(ERROR_INVALID_FUNCTION);
  std::lock_guard lock(p->mutex);
  // A read or write still running on another thread holds the descriptor; shutting it down
  // ends that call, and the descriptor closes with its last holder.
  if (p->connection) ::shutdown(p->connection->get(), SHUT_RDWR);
  p->connection.reset();
  p->state = PipeState::Disconnected;
  ++p->disconnects;
  std::uint64_t one = 1;
  (void)!::write(p->wake.get(), &one, sizeof one);
  return true;
}

bool ImpersonateNamedPipeClient(HANDLE pipe) {
  auto p = PipeOf(pipe);
  if (!p) return false;
  unsigned uid;
  {
    std::lock_guard lock(p->mutex);
    if (!p->server || p->state != PipeState::Connected || !p->readFromPeer || p->peerUid == unsigned(-1))
      return Fail(ERROR_CANNOT_IMPERSONATE);
    uid = p->peerUid;
  }
  return ImpersonateHostUser(uid, SecurityImpersonation);
}

namespace pipes {

int PipeWaitDescriptor(HANDLE pipe) {
  auto p = PipeOf(pipe);
  if (!p) return -1;
  std::lock_guard lock(p->mutex);
  if (p->state == PipeState::Connected && p->connection) return p->connection->get();
  DWORD const error = !p->server ? ERROR_PIPE_NOT_CONNECTED : !p->listener ? ERROR_PIPE_BUSY : ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return -1;
  }
  return p->listener->socket.get();
}

bool GetPipePeerUid(HANDLE pipe, unsigned* uid) {
  auto p = PipeOf(pipe);
  if (!p) return false;
  std::lock_guard lock(p->mutex);
  if (p->state != PipeState::Connected || p->peerUid == unsigned(-1)) return Fail(ERROR_PIPE_NOT_CONNECTED);
  *uid = p->peerUid;
  return true;
}

bool IsPipePath(std::string_view fileName) {
  return fileName.size() >= kPipePrefix.size() && NamesEqual(fileName.substr(0, kPipePrefix.size()), kPipePrefix);
}

// How long a client waits for a place in a full queue before it is told the pipe is busy.
constexpr int kQueueWaitMs = 2000;

HANDLE OpenPipeClient(std::string_view fileName, ACCESS_MASK desiredAccess) {
  std::optional<std::string> key = KeyOf(fileName);
  if (!key) return FailHandle(ERROR_INVALID_NAME);
  Fd folder;
  if (DWORD rc = OpenPipeFolder(false, folder)) return FailHandle(rc);
  struct stat st{};
  if (::fstatat(folder.get(), key->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return FailHandle(errno == ENOENT ? ERROR_FILE_NOT_FOUND : WinErrorFromErrno(errno));
  if (!S_ISSOCK(st.st_mode) || st.st_uid != kRoot) return FailHandle(ERROR_ACCESS_DENIED);
  sockaddr_un addr{};
  socklen_t const len = AddressIn(folder.get(), *key, addr);
  if (len == 0) return FailHandle(ERROR_INVALID_NAME);
  // A server whose queue is full is reported busy, after a short wait for a place in it: the
  // host hands free places to waiting clients in turn, so another account connecting as fast as
  // it can never keeps this client out, as a client that only tried again now and then would be.
  Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!s) return FailHandle(WinErrorFromErrno(errno));
  timeval wait{kQueueWaitMs / 1000, (kQueueWaitMs % 1000) * 1000};
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  int connected;
  while ((connected = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), len)) != 0 && errno == EINTR) {
  }
  if (connected != 0) {
    if (errno == EAGAIN || errno == EINPROGRESS) return FailHandle(ERROR_PIPE_BUSY);
    if (errno == ECONNREFUSED) return FailHandle(ERROR_FILE_NOT_FOUND);  // a dead server's socket
    return FailHandle(WinErrorFromErrno(errno));
  }
  wait = timeval{};
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);

  auto pipe = std::make_shared<PipeObject>();
  pipe->state = PipeState::Connected;
  pipe->peerUid = PeerUidOf(s.get());
  pipe->connection = std::make_shared<Fd>(std::move(s));
  return kernel::InsertHandle(std::move(pipe), desiredAccess | SYNCHRONIZE);
}

bool IsPipeHandle(HANDLE handle) {
  DWORD const lastError = GetLastError();
  bool const pipe = std::dynamic_pointer_cast<PipeObject>(kernel::ReferenceHandle(handle, 0)) != nullptr;
  SetLastError(lastError);
  return pipe;
}

bool ReadPipe(HANDLE pipe, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  auto p = PipeOf(pipe, FILE_READ_DATA);
  if (!p) return false;
  std::shared_ptr<Fd> c = ConnectionFor(*p);
  if (!c) return false;
  ssize_t n;
  do n = ::recv(c->get(), buffer, bytesToRead, MSG_TRUNC);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(errno == ECONNRESET ? ERROR_BROKEN_PIPE : WinErrorFromErrno(errno));
  // No message is empty (a write of nothing sends nothing), so nothing read is the end.
  if (n == 0) return Fail(ERROR_BROKEN_PIPE);
  {
    std::lock_guard lock(p->mutex);
    p->readFromPeer = true;
  }
  DWORD const got = std::size_t(n) > bytesToRead ? bytesToRead : DWORD(n);
  if (bytesRead) *bytesRead = got;
  return std::size_t(n) > bytesToRead ? Fail(ERROR_MORE_DATA) : true;
}

namespace {

// One message of the pieces in `pieces`, sent as they lie.
bool SendPieces(HANDLE pipe, iovec* pieces, int count, DWORD* bytesWritten) {
  if (bytesWritten) *bytesWritten = 0;
  auto p = PipeOf(pipe, FILE_WRITE_DATA);
  if (!p) return false;
  std::shared_ptr<Fd> c = ConnectionFor(*p);
  if (!c) return false;
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (total > 0xFFFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);
  if (total > 0) {
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n;
    do n = ::sendmsg(c->get(), &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return Fail(ERROR_NO_DATA);
      if (errno == EMSGSIZE) return Fail(ERROR_INVALID_PARAMETER);
      return Fail(WinErrorFromErrno(errno));
    }
  }
  if (bytesWritten) *bytesWritten = static_cast<DWORD>(total);
  return true;
}

}  // namespace

bool WritePipe(HANDLE pipe, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) {
  iovec piece{const_cast<void*>(buffer), bytesToWrite};
  return SendPieces(pipe, &piece, 1, bytesWritten);
}

bool WritePipeGathered(HANDLE pipe, const void* head, DWORD headBytes, const void* body, DWORD bodyBytes,
                       DWORD* bytesWritten) {
  iovec pieces[2] = {{const_cast<void*>(head), headBytes}, {const_cast<void*>(body), bodyBytes}};
  return SendPieces(pipe, pieces, 2, bytesWritten);
}

bool ReadPipeMessages(HANDLE pipe, PipeReadSlot* slots, DWORD count, DWORD* messagesRead) {
  if (messagesRead) *messagesRead = 0;
  if (!slots || count == 0) return Fail(ERROR_INVALID_PARAMETER);
  auto p = PipeOf(pipe, FILE_READ_DATA);
  if (!p) return false;
  std::shared_ptr<Fd> c = ConnectionFor(*p);
  if (!c) return false;
  constexpr DWORD kBatch = 64;
  count = std::min(count, kBatch);
  iovec pieces[kBatch];
  mmsghdr messages[kBatch]{};
  for (DWORD i = 0; i < count; ++i) {
    pieces[i] = {slots[i].buffer, slots[i].capacity};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    slots[i].bytes = 0;
    slots[i].truncated = false;
  }
  int n;
  // Waits for the first message only; those behind it are taken if already there.
  do n = ::recvmmsg(c->get(), messages, count, MSG_WAITFORONE, nullptr);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(errno == ECONNRESET ? ERROR_BROKEN_PIPE : WinErrorFromErrno(errno));
  // No message is empty, so an empty one is the end; messages before it still count.
  int got = 0;
  while (got < n && messages[got].msg_len > 0) ++got;
  if (got == 0) return Fail(ERROR_BROKEN_PIPE);
  {
    std::lock_guard lock(p->mutex);
    p->readFromPeer = true;
  }
  for (int i = 0; i < got; ++i) {
    slots[i].truncated = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    slots[i].bytes = std::min<DWORD>(messages[i].msg_len, slots[i].capacity);
  }
  if (messagesRead) *messagesRead = static_cast<DWORD>(got);
  return true;
}

bool WritePipeMessages(HANDLE pipe, const PipeGatheredMessage* messages, DWORD count, DWORD* messagesWritten) {
  if (messagesWritten) *messagesWritten = 0;
  auto p = PipeOf(pipe, FILE_WRITE_DATA);
  if (!p) return false;
  std::shared_ptr<Fd> c = ConnectionFor(*p);
  if (!c) return false;
  constexpr DWORD kBatch = 64;
  iovec pieces[kBatch][2];
  mmsghdr batch[kBatch];
  DWORD done = 0;
  while (done < count) {
    DWORD const take = std::min(count - done, kBatch);
    DWORD filled = 0;
    for (DWORD i = 0; i < take; ++i) {
      PipeGatheredMessage const& m = messages[done + i];
      // A write of nothing sends nothing, as with WritePipe.
      if (std::uint64_t{m.headBytes} + m.bodyBytes == 0) continue;
      pieces[filled][0] = {const_cast<void*>(m.head), m.headBytes};
      pieces[filled][1] = {const_cast<void*>(m.body), m.bodyBytes};
      batch[filled] = {};
      batch[filled].msg_hdr.msg_iov = pieces[filled];
      batch[filled].msg_hdr.msg_iovlen = 2;
      ++filled;
    }
    DWORD sent = 0;
    while (sent < filled) {
      int n;
      do n = ::sendmmsg(c->get(), batch + sent, filled - sent, MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        // Messages are whole or not sent at all: those of the batch before `sent` went out.
        if (messagesWritten) *messagesWritten = done + (take == filled ? sent : 0);
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return Fail(ERROR_NO_DATA);
        if (errno == EMSGSIZE) return Fail(ERROR_INVALID_PARAMETER);
        return Fail(WinErrorFromErrno(errno));
      }
      sent += static_cast<DWORD>(n);
    }
    done += take;
    if (messagesWritten) *messagesWritten = done;
  }
  return true;
}

bool FlushPipe(HANDLE pipe) {
  auto p = PipeOf(pipe, FILE_WRITE_DATA);
  if (!p) return false;
  return ConnectionFor(*p) != nullptr;
}

}  // namespace pipes
}  // namespace win
