// Host sockets: AF_UNIX sequenced packets with peer credentials.
#include "Platform/services/ServiceChannel.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"

namespace win::svcipc {

namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  if (!path.empty() && path[0] == '@') addr->sun_path[0] = '\0';
  *len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
  return true;
}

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
  sockaddr_un addr;
  socklen_t len;
  if (!FillAddress(path, &addr, &len)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (path[0] != '@') unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Connect(const std::string& path) {
  sockaddr_un addr;
  socklen_t len;
  if (path.empty() || !FillAddress(path, &addr, &len)) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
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

std::string SocketNameFor(unsigned pid) {
  std::string path = (machine::RunFolder() / ("svc-" + std::to_string(pid) + ".sock")).string();
  if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
  return "@zelvo-svc-" + std::to_string(pid) + "-" + std::to_string(std::hash<std::string>{}(path));
}

}  // namespace win::svcipc
