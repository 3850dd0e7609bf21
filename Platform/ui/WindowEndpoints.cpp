// Host code: created windows as AF_UNIX endpoints in the machine's `run/windows/` folder, served
// over epoll on the thread that created them, and the machine-wide numbers of registered messages.
#include "Platform/ui/WindowEndpoints.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/OwnedFiles.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/KernelInternal.h"
#include "Platform/security/PeerAdmission.h"

namespace win {

namespace windows {

namespace {

constexpr std::uint32_t kMagic = 0x314D575A;  // "ZWM1"
constexpr std::size_t kReplySize = 16;
constexpr UINT kFirstNumber = 0xC000;
constexpr UINT kNumbers = 0x4000;
constexpr std::size_t kMaxKey = 1024;
// Connections of each other account waiting to be read and refused, and how long one may wait.
constexpr std::size_t kMaxRefusedWaiting = 4;
constexpr std::chrono::milliseconds kRefusedWaitMs{5000};

using Fd = UniqueFd;

unsigned Me() { return unsigned(::geteuid()); }
DWORD ThisThread() { return DWORD(::syscall(SYS_gettid)); }

// The window folder: sticky and open to every account (each account's endpoints are its own
// files, which no other account can remove or replace), made by the owner of `run/`.
// Only `create` makes what is missing (a look-up never makes a machine folder).
DWORD OpenWindowFolder(Fd& out, bool create) {
  std::error_code ec;
  if (!std::filesystem::is_directory(machine::Folder(), ec)) return ERROR_FILE_NOT_FOUND;
  std::filesystem::path const run = create ? machine::RunFolder() : machine::Folder() / "run";
  Fd runFolder(::open(run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!runFolder) return WinErrorFromErrno(errno);
  struct stat rst{};
  if (::fstat(runFolder.get(), &rst) != 0 || OthersMayWrite(rst.st_mode)) return ERROR_ACCESS_DENIED;
  if (create && rst.st_uid == Me() && ::mkdirat(runFolder.get(), "windows", 01777) == 0) {
    Fd made(::openat(runFolder.get(), "windows", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made) ::fchmod(made.get(), 01777);
  }
  Fd folder(::openat(runFolder.get(), "windows", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  struct stat st{};
  if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != rst.st_uid ||
      (st.st_mode & 07777) != 01777)
    return ERROR_ACCESS_DENIED;
  out = std::move(folder);
  return ERROR_SUCCESS;
}

// The socket address of `name` in an open folder, reached through its descriptor.
socklen_t AddressIn(int folder, const std::string& name, sockaddr_un& addr) {
  return socklen_t(SocketAddressInFolder(folder, name, &addr, sizeof addr));
}

// A window's endpoint: "w.<account>.<pid>.<process start>.<number>".
std::string EndpointName(unsigned account, DWORD pid, std::uint64_t start, unsigned index) {
  return "w." + std::to_string(account) + "." + std::to_string(pid) + "." + std::to_string(start) + "." +
         std::to_string(index);
}

// A window's class name and title: "n.<account>.<pid>.<process start>.<number>", the class, a
// zero byte and the title, written whole before the endpoint is bound.
std::string NamesFileName(const std::string& endpoint) { return "n" + endpoint.substr(1); }
constexpr std::size_t kMaxNamesFile = 2 * kMaxWindowText + 1;

struct EndpointId {
  unsigned account = 0;
  DWORD pid = 0;
  std::uint64_t start = 0;
  unsigned index = 0;
};
// An endpoint's name, or with `prefix` 'n' its names file's.
std::optional<EndpointId> ParseEndpointName(const std::string& name, char prefix = 'w') {
  if (name.size() < 2 || name[0] != prefix || name[1] != '.') return std::nullopt;
  std::uint64_t v[4];
  const char* p = name.c_str() + 2;
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    errno = 0;
    v[i] = std::strtoull(p, &end, 10);
    if (end == p || errno || (i < 3 ? *end != '.' : *end != 0)) return std::nullopt;
    p = end + 1;
  }
  if (v[0] > 0xFFFFFFFFu || v[1] == 0 || v[1] > (0xFFFFFFFFu >> kIndexBits) || v[3] == 0 || v[3] > kMaxIndex) return std::nullopt;
  return EndpointId{unsigned(v[0]), DWORD(v[1]), v[2], unsigned(v[3])};
}

// The effective account of a running process ("Uid:" of its status; /proc's own owner is root
// for a process that changed its account).
std::optional<unsigned> ProcessAccount(DWORD pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned real = 0, effective = 0;
    if (std::sscanf(line.c_str() + 4, "%u %u", &real, &effective) == 2) return effective;
    return std::nullopt;
  }
  return std::nullopt;
}

bool HandleParts(HWND window, DWORD& pid, unsigned& index) {
  auto const v = reinterpret_cast<std::uintptr_t>(window);
  if (v > 0xFFFFFFFFu || window == HWND_BROADCAST) return false;
  pid = DWORD(v >> kIndexBits);
  index = unsigned(v & kMaxIndex);
  return pid != 0 && index != 0;
}

// A created window found by its handle: its endpoint's name, checked to be a socket of the
// process's own account in the window folder.
struct Target {
  Fd folder;
  std::string name;
  unsigned account = 0;
};
bool FindTarget(HWND window, Target& t) {
  DWORD pid = 0;
  unsigned index = 0;
  if (!HandleParts(window, pid, index)) return false;
  std::uint64_t const start = kernel::ProcessStartTime(pid);
  if (start == 0 || !kernel::ProcessAlive(pid, start)) return false;
  std::optional<unsigned> account = ProcessAccount(pid);
  if (!account || OpenWindowFolder(t.folder, false) != ERROR_SUCCESS) return false;
  t.name = EndpointName(*account, pid, start, index);
  struct stat st{};
  if (::fstatat(t.folder.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != *account)
    return false;
  t.account = *account;
  return true;
}

// The class name and title a live window's process wrote for it; false when there are none
// (a window made without them) or the file is not that account's whole, bounded file.
bool ReadNames(const Target& t, std::string& className, std::string& title) {
  std::string const name = NamesFileName(t.name);
  Fd f(::openat(t.folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != t.account ||
      std::uint64_t(st.st_size) > kMaxNamesFile)
    return false;
  std::string bytes(std::size_t(st.st_size), '\0');
  if (::read(f.get(), bytes.data(), bytes.size()) != ssize_t(bytes.size())) return false;
  std::size_t const zero = bytes.find('\0');
  if (zero == std::string::npos) return false;
  className = bytes.substr(0, zero);
  title = bytes.substr(zero + 1);
  return true;
}

Fd Connect(const Target& t, DWORD& error) {
  sockaddr_un addr{};
  socklen_t const len = AddressIn(t.folder.get(), t.name, addr);
  Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s || len == 0) {
    error = s ? ERROR_INVALID_WINDOW_HANDLE : WinErrorFromErrno(errno);
    return {};
  }
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // A full queue is a process that takes nothing: a hung window.
    error = errno == EAGAIN ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE;
    return {};
  }
  return s;
}

// This process's windows and the connections waiting to be served.
struct OwnWindow {
  Fd listener;
  std::string name;
  WindowProc proc;
  WindowRaise raise;
  DWORD thread = 0;
};
struct Connection {
  bool admitted = false;
};
struct Endpoints {
  std::mutex mutex;
  Fd epoll;
  Fd folder;  // the folder the windows are bound in
  std::map<unsigned, OwnWindow> windows;
  std::map<int, unsigned> listeners;  // listening descriptor -> window number
  std::map<int, Connection> connections;
  // Only this account and root are served; every other account holds a few connections at most.
  PeerAdmission strangers{PeerAdmission::Limits{kMaxRefusedWaiting, kRefusedWaitMs},
                          [](unsigned uid) { return uid == Me() || uid == 0; }};
  std::uint64_t start = 0;
  unsigned nextIndex = 1;
};
Endpoints& E() {
  static auto* e = new Endpoints();  // lives for the process: served from any late caller
  return *e;
}

DWORD EnsureEpoll(Endpoints& e) {
  if (e.epoll) return ERROR_SUCCESS;
  e.epoll = Fd(::epoll_create1(EPOLL_CLOEXEC));
  return e.epoll ? ERROR_SUCCESS : WinErrorFromErrno(errno);
}

// Removes this account's endpoints of processes that ended (a handle dies with its process).
void SweepDeadEndpoints(int folder) {
  Fd copy(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = copy ? ::fdopendir(copy.get()) : nullptr;
  if (!dir) return;
  copy.release();  // the stream owns it now
  while (dirent* d = ::readdir(dir)) {
    std::string const name = d->d_name;
    std::optional<EndpointId> id = ParseEndpointName(name);
    if (!id) id = ParseEndpointName(name, 'n');
    if (!id || id->account != Me()) continue;
    if (kernel::ProcessAlive(id->pid, id->start)) continue;
    ::unlinkat(folder, name.c_str(), 0);
  }
  ::closedir(dir);
}

// Writes a window's names file whole under a temporary name and links it into place.
DWORD WriteNames(int folder, const std::string& name, std::string_view className, std::string_view title) {
  std::string tmp;
  Fd out(CreateFileBeside(PathInOpenFolder(folder, "." + name), 0644, true, tmp));
  if (!out) return WinErrorFromErrno(errno);
  std::string const tmpName = std::filesystem::path(tmp).filename();
  std::string bytes(className);
  bytes.push_back('\0');
  bytes.append(title);
  bool const written = ::write(out.get(), bytes.data(), bytes.size()) == ssize_t(bytes.size());
  int const renamed = written ? ::renameat(folder, tmpName.c_str(), folder, name.c_str()) : -1;
  DWORD const rc = written ? WinErrorFromErrno(errno) : ERROR_WRITE_FAULT;
  if (renamed != 0) {
    ::unlinkat(folder, tmpName.c_str(), 0);
    return rc;
  }
  return ERROR_SUCCESS;
}

void Reply(int fd, DWORD status, LRESULT result) {
  std::uint8_t bytes[kReplySize] = {};
  WriteLe32(bytes, status);
  WriteLe64(bytes + 8, std::uint64_t(result));
  (void)!::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void DropConnection(Endpoints& e, int fd) {
  e.strangers.Drop(std::uint64_t(fd));
  ::epoll_ctl(e.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
  e.connections.erase(fd);
  ::close(fd);
}

// Serves one ready descriptor; true when a message or request was delivered or refused.
bool ServeOne(int fd) {
  Endpoints& e = E();
  std::unique_lock lock(e.mutex);
  if (auto l = e.listeners.find(fd); l != e.listeners.end()) {
    auto const now = PeerAdmission::Clock::now();
    for (std::uint64_t late : e.strangers.Expired(now)) DropConnection(e, int(late));
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0 && errno == EINTR) continue;
      if (c < 0) {
        // Out of descriptors: another account's oldest waiting connection makes room.
        std::optional<std::uint64_t> room = e.strangers.OnAcceptFailed(errno, now);
        if (!room) break;
        DropConnection(e, int(*room));
        continue;
      }
      std::optional<unsigned> const uid = SocketPeerUid(c);
      PeerAdmission::Verdict const verdict = uid ? e.strangers.Admit(std::uint64_t(c), *uid, now) : PeerAdmission::Verdict::Busy;
      bool const admitted = verdict == PeerAdmission::Verdict::Served;
      if (verdict == PeerAdmission::Verdict::Busy) {
        // Other accounts hold no more than a few of this process's descriptors each.
        Reply(c, ERROR_BUSY, 0);
        ShutAfterAnswer(c);
        ::close(c);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = c;
      if (::epoll_ctl(e.epoll.get(), EPOLL_CTL_ADD, c, &ev) != 0) {
        e.strangers.Drop(std::uint64_t(c));
        ::close(c);
        continue;
      }
      e.connections[c] = Connection{admitted};
    }
    return false;
  }
  auto c = e.connections.find(fd);
  if (c == e.connections.end()) return false;
  std::uint8_t bytes[kRequestSize + 1];
  ssize_t const n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  bool const admitted = c->second.admitted;
  std::optional<Request> request = n > 0 ? ParseRequest(bytes, std::size_t(n)) : std::nullopt;
  if (!request) {
    DropConnection(e, fd);
    return false;
  }
  if (!admitted) {
    // Another account's message: dropped; a sender that waits learns why. The request is read
    // first, so the answer is not lost to a reset.
    if (request->kind == RequestKind::Send) Reply(fd, ERROR_ACCESS_DENIED, 0);
    DropConnection(e, fd);
    return true;
  }
  auto w = e.windows.find(request->index);
  if (w == e.windows.end()) {
    if (request->kind == RequestKind::Send) Reply(fd, ERROR_INVALID_WINDOW_HANDLE, 0);
    DropConnection(e, fd);
    return true;
  }
  WindowProc const proc = w->second.proc;
  WindowRaise const raise = w->second.raise;
  HWND const window = MakeWindowHandle(DWORD(::getpid()), request->index);
  // The connection stays registered (so no other thread reuses its number) while the window's
  // code runs unlocked: it may create windows or send messages itself.
  ::epoll_ctl(e.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
  lock.unlock();
  LRESULT result = 0;
  if (request->kind == RequestKind::Raise) {
    if (raise) raise();
  } else if (proc) {
    result = proc(window, request->message, request->wParam, request->lParam);
  }
  if (request->kind == RequestKind::Send) Reply(fd, ERROR_SUCCESS, result);
  lock.lock();
  e.connections.erase(fd);
  ::close(fd);
  return true;
}

// The own window a send from this thread may call at once.
std::optional<WindowProc> DirectProc(HWND window) {
  DWORD pid = 0;
  unsigned index = 0;
  if (!HandleParts(window, pid, index) || pid != DWORD(::getpid())) return std::nullopt;
  Endpoints& e = E();
  std::lock_guard lock(e.mutex);
  auto w = e.windows.find(index);
  if (w == e.windows.end() || w->second.thread != ThisThread()) return std::nullopt;
  return w->second.proc;
}

bool ServesWindows() {
  Endpoints& e = E();
  std::lock_guard lock(e.mutex);
  for (auto const& [index, w] : e.windows)
    if (w.thread == ThisThread()) return true;
  return false;
}

}  // namespace

std::vector<std::uint8_t> EncodeRequest(const Request& r) {
  std::vector<std::uint8_t> bytes(kRequestSize);
  WriteLe32(bytes.data(), kMagic);
  WriteLe32(bytes.data() + 4, std::uint32_t(r.kind));
  WriteLe32(bytes.data() + 8, r.index);
  WriteLe32(bytes.data() + 12, r.message);
  WriteLe64(bytes.data() + 16, std::uint64_t(r.wParam));
  WriteLe64(bytes.data() + 24, std::uint64_t(r.lParam));
  return bytes;
}

std::optional<Request> ParseRequest(const std::uint8_t* data, std::size_t size) {
  if (!data || size != kRequestSize || ReadLe32(data) != kMagic) return std::nullopt;
  std::uint32_t const kind = ReadLe32(data + 4);
  if (kind < 1 || kind > 3) return std::nullopt;
  Request r;
  r.kind = RequestKind(kind);
  r.index = ReadLe32(data + 8);
  if (r.index == 0 || r.index > kMaxIndex) return std::nullopt;
  r.message = ReadLe32(data + 12);
  r.wParam = WPARAM(ReadLe64(data + 16));
  r.lParam = LPARAM(ReadLe64(data + 24));
  return r;
}

bool WindowNames(HWND window, std::string& className, std::string& title) {
  Target t;
  return FindTarget(window, t) && ReadNames(t, className, title);
}

bool IsCreatedWindow(HWND window, unsigned* account) {
  Target t;
  if (!FindTarget(window, t)) return false;
  if (account) *account = t.account;
  return true;
}

DWORD PostToWindow(HWND window, RequestKind kind, UINT message, WPARAM wParam, LPARAM lParam) {
  Target t;
  if (!FindTarget(window, t)) return ERROR_INVALID_WINDOW_HANDLE;
  DWORD error = ERROR_SUCCESS;
  Fd s = Connect(t, error);
  if (!s) return error;
  Request r{kind, unsigned(reinterpret_cast<std::uintptr_t>(window) & kMaxIndex), message, wParam, lParam};
  std::vector<std::uint8_t> const bytes = EncodeRequest(r);
  if (::send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
    return ERROR_INVALID_WINDOW_HANDLE;
  return ERROR_SUCCESS;
}

DWORD SendToWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                   std::optional<DWORD> timeout, LRESULT& result) {
  if (std::optional<WindowProc> proc = DirectProc(window)) {
    result = *proc ? (*proc)(window, message, wParam, lParam) : 0;
    return ERROR_SUCCESS;
  }
  Target t;
  if (!FindTarget(window, t)) return ERROR_INVALID_WINDOW_HANDLE;
  DWORD error = ERROR_SUCCESS;
  Fd s = Connect(t, error);
  if (!s) return error;
  Request r{RequestKind::Send, unsigned(reinterpret_cast<std::uintptr_t>(window) & kMaxIndex), message, wParam, lParam};
  std::vector<std::uint8_t> const bytes = EncodeRequest(r);
  // A request that could not be sent leaves no answer to read: the wait below ends with an error.
  (void)!::send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // A thread that serves windows keeps serving its own while it waits, unless told to block.
  int const own = (!(flags & SMTO_BLOCK) && ServesWindows()) ? WindowMessageWaitHandle() : -1;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout.value_or(0));
  for (;;) {
    int wait = -1;
    if (timeout) {
      auto const left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return ERROR_TIMEOUT;
      wait = int(left);
    }
    pollfd fds[2] = {{s.get(), POLLIN, 0}, {own, POLLIN, 0}};
    int const n = ::poll(fds, own >= 0 ? 2 : 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WinErrorFromErrno(errno);
    if (n == 0) return ERROR_TIMEOUT;
    if (own >= 0 && (fds[1].revents & POLLIN)) ServeWindowMessages(0);
    if (fds[0].revents == 0) continue;
    std::uint8_t reply[kReplySize];
    ssize_t const got = ::recv(s.get(), reply, sizeof reply, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // The window went away (or its process ended) before it answered.
    if (got != ssize_t(kReplySize)) return ERROR_INVALID_WINDOW_HANDLE;
    DWORD const status = ReadLe32(reply);
    result = LRESULT(ReadLe64(reply + 8));
    return status;
  }
}

// Every live window of the machine with its account.
std::vector<std::pair<HWND, unsigned>> LiveWindows() {
  std::vector<std::pair<HWND, unsigned>> found;
  Fd folder;
  if (OpenWindowFolder(folder, false) != ERROR_SUCCESS) return found;
  DIR* dir = ::fdopendir(::dup(folder.get()));
  if (!dir) return found;
  while (dirent* d = ::readdir(dir)) {
    std::optional<EndpointId> id = ParseEndpointName(d->d_name);
    if (id && kernel::ProcessAlive(id->pid, id->start)) found.emplace_back(MakeWindowHandle(id->pid, id->index), id->account);
  }
  ::closedir(dir);
  return found;
}

void BroadcastToWindows(UINT message, WPARAM wParam, LPARAM lParam) {
  for (auto const& [w, account] : LiveWindows())
    if (Me() == 0 || account == Me()) PostToWindow(w, RequestKind::Post, message, wParam, lParam);
}

std::optional<UINT> ClaimMessageNumber(const std::string& key, bool& full) {
  full = false;
  if (key.size() > kMaxKey) return std::nullopt;
  Fd folder;
  if (OpenWindowFolder(folder, true) != ERROR_SUCCESS) return std::nullopt;
  // Every process starts at the name's own place and takes the first number that holds the name
  // or is free, so all of them meet at the same number. A claim is one link of a whole file,
  // which either happens or finds the number taken.
  std::uint32_t hash = 2166136261u;
  for (unsigned char ch : key) hash = (hash ^ ch) * 16777619u;
  for (UINT i = 0; i < kNumbers;) {
    UINT const number = kFirstNumber + (hash + i) % kNumbers;
    std::string const name = "m." + std::to_string(number);
    Fd f(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f) {
      struct stat st{};
      char text[kMaxKey + 1];
      ssize_t n = (::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode)) ? ::read(f.get(), text, sizeof text) : -1;
      if (n >= 0 && std::string_view(text, std::size_t(n)) == key) return number;
      ++i;
      continue;
    }
    if (errno != ENOENT) {
      ++i;
      continue;
    }
    std::string tmp;
    Fd out(CreateFileBeside(PathInOpenFolder(folder.get(), "." + name),
                            0644, true, tmp));
    if (!out) return std::nullopt;
    std::string const tmpName = std::filesystem::path(tmp).filename();
    bool const written = ::write(out.get(), key.data(), key.size()) == ssize_t(key.size());
    int const linked = written ? ::linkat(folder.get(), tmpName.c_str(), folder.get(), name.c_str(), 0) : -1;
    int const linkError = errno;
    ::unlinkat(folder.get(), tmpName.c_str(), 0);
    if (linked == 0) return number;
    if (!written || linkError != EEXIST) return std::nullopt;
    // Another process claimed this number first: look at what it holds.
  }
  full = true;
  return std::nullopt;
}

}  // namespace windows

using namespace windows;

HWND CreateWindowHandle(WindowProc proc, WindowRaise raise, std::string_view className, std::string_view windowName) {
  if (className.size() > kMaxWindowText || windowName.size() > kMaxWindowText ||
      className.find('\0') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Endpoints& e = E();
  std::lock_guard lock(e.mutex);
  if (DWORD rc = EnsureEpoll(e)) {
    SetLastError(rc);
    return nullptr;
  }
  if (e.windows.empty()) {
    Fd folder;
    if (DWORD rc = OpenWindowFolder(folder, true)) {
      SetLastError(rc);
      return nullptr;
    }
    SweepDeadEndpoints(folder.get());
    e.folder = std::move(folder);
    e.start = kernel::ProcessStartTime(DWORD(::getpid()));
  }
  // Numbers go round, so a handle just destroyed is not given out again at once.
  unsigned index = 0;
  for (unsigned tried = 0; tried < kMaxIndex && !index; ++tried) {
    unsigned const candidate = e.nextIndex;
    e.nextIndex = e.nextIndex % kMaxIndex + 1;
    if (!e.windows.count(candidate)) index = candidate;
  }
  if (!index) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  OwnWindow w;
  w.name = EndpointName(Me(), DWORD(::getpid()), e.start, index);
  sockaddr_un addr{};
  socklen_t const len = AddressIn(e.folder.get(), w.name, addr);
  w.listener = Fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!w.listener || len == 0) {
    SetLastError(w.listener ? ERROR_INVALID_NAME : WinErrorFromErrno(errno));
    return nullptr;
  }
  // The names are there before the window can be found, so no one finds it without them.
  std::string const namesFile = NamesFileName(w.name);
  if (DWORD rc = WriteNames(e.folder.get(), namesFile, className, windowName)) {
    SetLastError(rc);
    return nullptr;
  }
  if (::bind(w.listener.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    DWORD const rc = WinErrorFromErrno(errno);
    ::unlinkat(e.folder.get(), namesFile.c_str(), 0);
    SetLastError(rc);
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = w.listener.get();
  // Every account may connect; the receiver decides by the peer's credentials.
  if (::fchmodat(e.folder.get(), w.name.c_str(), 0666, 0) != 0 || ::listen(w.listener.get(), SOMAXCONN) != 0 ||
      ::epoll_ctl(e.epoll.get(), EPOLL_CTL_ADD, w.listener.get(), &ev) != 0) {
    DWORD const rc = WinErrorFromErrno(errno);
    ::unlinkat(e.folder.get(), w.name.c_str(), 0);
    ::unlinkat(e.folder.get(), namesFile.c_str(), 0);
    SetLastError(rc);
    return nullptr;
  }
  w.proc = std::move(proc);
  w.raise = std::move(raise);
  w.thread = ThisThread();
  e.listeners[w.listener.get()] = index;
  e.windows.emplace(index, std::move(w));
  return MakeWindowHandle(DWORD(::getpid()), index);
}

bool DestroyWindow(HWND window) {
  DWORD pid = 0;
  unsigned index = 0;
  Endpoints& e = E();
  std::lock_guard lock(e.mutex);
  auto w = HandleParts(window, pid, index) && pid == DWORD(::getpid()) ? e.windows.find(index) : e.windows.end();
  if (w == e.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  ::unlinkat(e.folder.get(), w->second.name.c_str(), 0);
  ::unlinkat(e.folder.get(), NamesFileName(w->second.name).c_str(), 0);
  ::epoll_ctl(e.epoll.get(), EPOLL_CTL_DEL, w->second.listener.get(), nullptr);
  e.listeners.erase(w->second.listener.get());
  e.windows.erase(w);
  return true;
}

int WindowMessageWaitHandle() {
  Endpoints& e = E();
  std::lock_guard lock(e.mutex);
  if (DWORD rc = EnsureEpoll(e)) {
    SetLastError(rc);
    return -1;
  }
  return e.epoll.get();
}

std::size_t ServeWindowMessages(DWORD milliseconds) {
  int const epfd = WindowMessageWaitHandle();
  if (epfd < 0) return 0;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::size_t served = 0;
  for (;;) {
    int wait = 0;
    if (served == 0) {
      auto const left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      wait = left > 0 ? int(left) : 0;
    }
    epoll_event events[16];
    int const n = ::epoll_wait(epfd, events, 16, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < n; ++i)
      if (ServeOne(events[i].data.fd)) ++served;
  }
  return served;
}

bool IsWindow(HWND window) { return IsCreatedWindow(window); }

HWND FindWindow(std::optional<std::string_view> className, std::optional<std::string_view> windowName) {
  for (auto const& [w, account] : LiveWindows()) {
    std::string cls, title;
    if (!WindowNames(w, cls, title)) continue;
    if (className && !NamesEqual(cls, *className)) continue;
    if (windowName && !NamesEqual(title, *windowName)) continue;
    return w;
  }
  return nullptr;
}

int GetClassName(HWND window, std::string& className) {
  std::string title;
  if (!WindowNames(window, className, title)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return int(className.size());
}

int GetWindowText(HWND window, std::string& text) {
  std::string cls;
  text.clear();
  if (!WindowNames(window, cls, text)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return int(text.size());
}

bool EnumWindows(const std::function<bool(HWND window)>& callback) {
  for (auto const& [w, account] : LiveWindows())
    if (!callback(w)) return false;
  return true;
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) {
  DWORD pid = 0;
  unsigned index = 0;
  if (!IsCreatedWindow(window) || !HandleParts(window, pid, index)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  DWORD thread = pid;  // another process's windows are its main thread's
  if (pid == DWORD(::getpid())) {
    Endpoints& e = E();
    std::lock_guard lock(e.mutex);
    if (auto w = e.windows.find(index); w != e.windows.end()) thread = w->second.thread;
  }
  if (processId) *processId = pid;
  return thread;
}

bool SetForegroundWindow(HWND window) {
  if (DWORD rc = PostToWindow(window, RequestKind::Raise, 0, 0, 0)) {
    SetLastError(rc);
    return false;
  }
  return true;
}

}  // namespace win
