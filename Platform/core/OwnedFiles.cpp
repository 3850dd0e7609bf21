// Opens and folders that hold the line between accounts: host file system calls.
#include "Platform/core/OwnedFiles.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/core/HostCalls.h"
#include "Platform/core/HostIds.h"
#include "Platform/core/KeptFile.h"
#include "Platform/core/WinError.h"

namespace win {

unsigned CurrentAccount() { return host::EffectiveUid(); }

std::optional<std::string> ReadAllFromFd(int fd) { return ReadWholeFd(fd); }

bool IsOwnedRegularFile(int fd, unsigned owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // One link only: a hard link planted in a shared folder would share the owner of its target.
  return S_ISREG(st.st_mode) && st.st_uid == owner && st.st_nlink == 1;
}

bool LostItsName(int fd, unsigned owner) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner && st.st_nlink == 0;
}

bool OthersMayWrite(unsigned mode) { return (mode & 0022) != 0 && !(mode & S_ISVTX); }

std::uint64_t RandomBits() {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(m);
  return gen();
}

std::string UniqueFileSuffix() {
  static std::atomic<unsigned> counter{0};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d.%u.%016llx", static_cast<int>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(RandomBits()));
  return buf;
}

int CreateFileBeside(const std::filesystem::path& target, unsigned mode, bool exactMode, std::string& name) {
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    name = target.string() + ".tmp." + UniqueFileSuffix();
    fd = exactMode ? OpenOwnedFile(name, O_WRONLY | O_CREAT | O_EXCL, mode, CurrentAccount())
                   : host::Calls().open(name.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  return fd;
}

namespace {

int Refuse(int fd) {
  host::Calls().close(fd);
  errno = EACCES;
  return -1;
}

}  // namespace

int OpenOwnedFile(const std::filesystem::path& path, int flags, unsigned mode, unsigned owner) {
  // Never wait in the open itself: a FIFO planted under the name would block it for ever. The
  // descriptor is refused below anyway, and takes the caller's blocking mode once accepted.
  int const base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Through the write path's table, so a test can fail or stop a replace at its first step.
  auto& calls = host::Calls();
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (flags & O_CREAT) {
      int fd = calls.open(path.c_str(), base | O_CREAT | O_EXCL, mode & 07777);
      if (fd >= 0) {
        if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (::fchmod(fd, mode & 07777) != 0) {
          int const err = errno;
          calls.close(fd);
          calls.unlink(path.c_str());
          errno = err;
          return -1;
        }
        return fd;
      }
      if (errno != EEXIST) return -1;
      if (flags & O_EXCL) return -1;
    }
    int fd = calls.open(path.c_str(), base, 0);
    if (fd < 0) {
      // A link, or a FIFO or device with nobody on the other side: not a file of ours.
      if (errno == ELOOP || errno == ENXIO) errno = EACCES;
      // Gone between the two opens: try the create again.
      if (errno == ENOENT && (flags & O_CREAT)) continue;
      return -1;
    }
    if (!IsOwnedRegularFile(fd, owner)) {
      // Replaced between the open and the check: a reader taking that for "not ours" would see
      // no file at all. The name now holds the new one.
      if (LostItsName(fd, owner)) {
        calls.close(fd);
        continue;
      }
      return Refuse(fd);
    }
    if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if ((flags & O_TRUNC) && calls.ftruncate(fd, 0) != 0) {
      int const err = errno;
      calls.close(fd);
      errno = err;
      return -1;
    }
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

DWORD EnsureOwnedFolder(const std::filesystem::path& folder, unsigned mode, unsigned owner) {
  if (::mkdir(folder.c_str(), mode & 07777) == 0) {
    if (::chmod(folder.c_str(), mode & 07777) != 0) return WinErrorFromErrno(errno);
    return ERROR_SUCCESS;
  }
  if (errno != EEXIST) return WinErrorFromErrno(errno);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return WinErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != owner) return ERROR_ACCESS_DENIED;
  if ((st.st_mode & 07777) != (mode & 07777)) {
    if (st.st_uid == CurrentAccount()) {
      if (::chmod(folder.c_str(), mode & 07777) != 0) return WinErrorFromErrno(errno);
    } else if (OthersMayWrite(st.st_mode)) {
      // Others may write it and it is not sticky: nothing in it can be trusted.
      return ERROR_ACCESS_DENIED;
    }
  }
  return ERROR_SUCCESS;
}

DWORD CheckFolderHeldBy(const std::filesystem::path& folder, unsigned account, bool stickyLast) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(folder, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  std::vector<std::string> parts;
  for (const auto& part : real.relative_path()) parts.push_back(part.string());
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return WinErrorFromErrno(errno);
  for (std::size_t i = 0;; ++i) {
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return WinErrorFromErrno(errno);
    const bool last = i == parts.size();
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != account)) return ERROR_ACCESS_DENIED;
    const bool othersWrite = (st.st_mode & 0022) != 0;
    if (othersWrite && (!(st.st_mode & S_ISVTX) || (last && !stickyLast))) return ERROR_ACCESS_DENIED;
    if (last) return ERROR_SUCCESS;
    // A part swapped for a link since the path was resolved is refused, never followed.
    int const next = ::openat(at.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    at = UniqueFd(next);
  }
}

int SetAsideAt(int parent, const std::string& name, std::string* aside) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string const fresh = "." + name + ".set-aside." + UniqueFileSuffix();
    if (::renameat2(parent, name.c_str(), parent, fresh.c_str(), RENAME_NOREPLACE) == 0) {
      if (aside) *aside = fresh;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

namespace {

// Sets aside what is at `path` (see SetAsideAt); the folder is opened without following a link.
bool SetAsidePath(const std::filesystem::path& path) {
  int const parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return false;
  bool const moved = SetAsideAt(parent, path.filename().string()) == 0;
  ::close(parent);
  return moved;
}

}  // namespace

int OpenOwnFileTakingName(const std::filesystem::path& path, int flags, unsigned mode) {
  for (int attempt = 0;; ++attempt) {
    int const fd = OpenOwnedFile(path, flags, mode, CurrentAccount());
    // EISDIR: a folder where the file belongs; EACCES: anything else that is not ours.
    if (fd >= 0 || (errno != EACCES && errno != EISDIR) || attempt == 3) return fd;
    int const err = errno;
    if (!SetAsidePath(path)) {
      errno = err;
      return -1;
    }
  }
}

DWORD EnsureOwnFolderTakingName(const std::filesystem::path& folder, unsigned mode) {
  for (int attempt = 0;; ++attempt) {
    DWORD const rc = EnsureOwnedFolder(folder, mode, CurrentAccount());
    if (rc != ERROR_ACCESS_DENIED || attempt == 3 || !SetAsidePath(folder)) return rc;
  }
}

int OpenPrivateLockFile(const std::filesystem::path& path) {
  int const fd = OpenOwnedFile(path, O_RDWR | O_CREAT, 0600, CurrentAccount());
  // A lock file made before this rule may still be open to others: close it now.
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

namespace {
int Flock(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}
}  // namespace

int LockFileExclusive(int fd) { return Flock(fd, LOCK_EX); }
int LockFileShared(int fd) { return Flock(fd, LOCK_SH); }

PrivateFileLock::PrivateFileLock(const std::filesystem::path& path, Kind kind) {
  fd_ = OpenPrivateLockFile(path);
  if (fd_ >= 0 && Flock(fd_, kind == Shared ? LOCK_SH : LOCK_EX) != 0) {
    int const err = errno;
    ::close(fd_);
    fd_ = -1;
    errno = err;
  }
  if (fd_ < 0) error_ = WinErrorFromErrno(errno);
}

PrivateFileLock::~PrivateFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

PrivateFileLock::PrivateFileLock(PrivateFileLock&& other) noexcept : fd_(other.fd_), error_(other.error_) {
  other.fd_ = -1;
}

PrivateFileLock& PrivateFileLock::operator=(PrivateFileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string PathInOpenFolder(int folder, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

unsigned SocketAddressInFolder(int folder, const std::string& name, void* address, std::size_t size) {
  if (size < sizeof(sockaddr_un)) return 0;
  auto* addr = static_cast<sockaddr_un*>(address);
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string const path = PathInOpenFolder(folder, name);
  if (path.size() + 1 > sizeof addr->sun_path) return 0;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return unsigned(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

}  // namespace win
