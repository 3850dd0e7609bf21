// Host sockets: AF_UNIX sequenced packets with peer credentials.
#include "Platform/services/ServiceChannel.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"

namespace win::svcipc {

namespace {

// A socket address for `path`; one too long goes through a descriptor of its folder, held while
// the address lives.
class Address {
 public:
  explicit Address(const std::string& path) {
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    if (path.empty() || path[0] != '/') {
      errno = EINVAL;
      return;
    }
    std::string name = path;
    if (name.size() + 1 > sizeof addr_.sun_path) {
      std::filesystem::path const p(path);
      folder_ = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder_ < 0) return;
      name = "/proc/self/fd/" + std::to_string(folder_) + "/" + p.filename().string();
      if (name.size() + 1 > sizeof addr_.sun_path) {
        errno = ENAMETOOLONG;
        return;
      }
    }
    std::memcpy(addr_.sun_path, name.data(), name.size());
    len_ = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  }
  ~Address() {
    if (folder_ >= 0) ::close(folder_);
  }
  Address(const Address&) = delete;
  Address& operator=(const Address&) = delete;

  bool ok() const { return len_ != 0; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return len_; }
  const char* path() const { return addr_.sun_path; }

 private:
  sockaddr_un addr_;
  socklen_t len_ = 0;
  int folder_ = -1;
};

}  // namespace

std::vector<BYTE> Encode(const Message& m) {
  std::vector<BYTE> out;
  AppendLe32(out, m.type);
  AppendLe32(out, DWORD(m.nums.size()));
  for (DWORD n : m.nums) AppendLe32(out, n);
  AppendLe32(out, DWORD(m.text.size()));
  out.insert(out.end(), m.text.begin(), m.text.end());
  return out;
}

std::optional<Message> Decode(const BYTE* data, std::size_t size) {
  if (!data || size < 12 || size > kMaxMessage) return std::nullopt;
  Message m;
  m.type = ReadLe32(data);
  DWORD count = ReadLe32(data + 4);
  if (count > (size - 12) / 4) return std::nullopt;
  std::size_t pos = 8;
  for (DWORD i = 0; i < count; ++i, pos += 4) m.nums.push_back(ReadLe32(data + pos));
  if (size - pos < 4) return std::nullopt;
  DWORD textLen = ReadLe32(data + pos);
  pos += 4;
  if (textLen != size - pos) return std::nullopt;
  m.text.assign(reinterpret_cast<const char*>(data + pos), textLen);
  return m;
}

bool Send(int fd, const Message& m) {
  std::vector<BYTE> bytes = Encode(m);
  if (bytes.size() > kMaxMessage) return false;
  // A sequenced packet goes whole or not at all, so this is no file's write loop: only EINTR
  // is retried.
  for (;;) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n == ssize_t(bytes.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<Message> Receive(int fd, int timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (timedOut) *timedOut = true;
      return std::nullopt;
    }
    if (r < 0) return std::nullopt;
    break;
  }
  std::vector<BYTE> buf(kMaxMessage + 1);
  ssize_t n;
  do n = recv(fd, buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return Decode(buf.data(), std::size_t(n));
}

int Listen(const std::string& path) {
  Address addr(path);
  if (!addr.ok()) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(addr.path());
  // A long queue: when another account connects in a crowd, a client waits its turn in the
  // queue instead of racing the crowd for a free place each time one is accepted.
  if (bind(fd, addr.get(), addr.size()) != 0 || chmod(addr.path(), 0666) != 0 || listen(fd, SOMAXCONN) != 0) {
    int const err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int Connect(const std::string& path) {
  Address addr(path);
  if (!addr.ok()) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, addr.get(), addr.size()) != 0) {
    int const err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::optional<unsigned> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return unsigned(cred.uid);
}

std::filesystem::path SocketFolder() { return machine::RunFolder() / "svc"; }

std::string SocketNameFor(unsigned pid) { return (SocketFolder() / (std::to_string(pid) + ".sock")).string(); }

}  // namespace win::svcipc
