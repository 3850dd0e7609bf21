// The write path's host call table: host code.
#include "Platform/core/HostCalls.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

namespace win::host {
namespace {

int HostOpen(const char* path, int flags, unsigned mode) { return ::open(path, flags, static_cast<mode_t>(mode)); }
long HostWrite(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
long HostPwrite(int fd, const void* data, std::size_t size, std::int64_t offset) {
  return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}
long HostPwritev(int fd, const ::iovec* pieces, int count, std::int64_t offset) {
  return ::pwritev(fd, pieces, count, static_cast<off_t>(offset));
}
int HostRenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int HostExchange(const char* a, const char* b) { return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE); }
long HostCopyRange(int in, int out, std::size_t size) { return ::copy_file_range(in, nullptr, out, nullptr, size, 0); }
int HostFtruncate(int fd, std::int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }
int HostFsyncFolder(const char* folder) {
  int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

constexpr CallTable kHost{HostOpen,   HostWrite,     HostPwrite,      ::fsync,        ::close,
                          ::rename,   HostRenameNoReplace, ::unlink, ::rmdir, HostFtruncate,
                          HostFsyncFolder, HostCopyRange, HostExchange, HostPwritev};
CallTable g_calls = kHost;

}  // namespace

CallTable& Calls() { return g_calls; }
const CallTable& HostCalls() { return kHost; }
void RestoreCalls() { g_calls = kHost; }

namespace {

// The one loop: `step(done)` writes what is left after the first `done` bytes of `size` and
// answers how many it wrote. An interrupted write is tried again; a write of nothing is EIO.
template <class Step>
bool WriteLoop(std::size_t size, Step step) {
  for (std::size_t done = 0; done < size;) {
    long const n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  return WriteLoop(size, [&](std::size_t done) { return g_calls.write(fd, p + done, size - done); });
}

bool PwriteAll(int fd, const void* data, std::size_t size, std::int64_t offset) {
  const char* p = static_cast<const char*>(data);
  return WriteLoop(size, [&](std::size_t done) {
    return g_calls.pwrite(fd, p + done, size - done, offset + static_cast<std::int64_t>(done));
  });
}

bool PwritevAll(int fd, ::iovec* pieces, std::size_t count, std::int64_t offset) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += pieces[i].iov_len;
  std::size_t first = 0, passed = 0;  // the pieces before `first` are written: `passed` bytes
  return WriteLoop(size, [&](std::size_t done) {
    // A short write stopped inside a piece: the rest of it goes first.
    while (passed < done || pieces[first].iov_len == 0) {
      std::size_t const step = std::min(done - passed, pieces[first].iov_len);
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + step;
      pieces[first].iov_len -= step;
      passed += step;
      if (pieces[first].iov_len == 0) ++first;
    }
    int const n = static_cast<int>(std::min<std::size_t>(count - first, IOV_MAX));
    return g_calls.pwritev(fd, pieces + first, n, offset + static_cast<std::int64_t>(done));
  });
}

}  // namespace win::host
