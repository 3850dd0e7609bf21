// The write path's host call table: host code.
#include "Platform/core/HostCalls.h"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace win::host {
namespace {

int HostOpen(const char* path, int flags, unsigned mode) { return ::open(path, flags, static_cast<mode_t>(mode)); }
long HostWrite(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
long HostPwrite(int fd, const void* data, std::size_t size, std::int64_t offset) {
  return ::pwrite(fd, data, size, static_cast<off_t>(offset));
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
                          HostFsyncFolder, HostCopyRange, HostExchange};
CallTable g_calls = kHost;

}  // namespace

CallTable& Calls() { return g_calls; }
const CallTable& HostCalls() { return kHost; }
void RestoreCalls() { g_calls = kHost; }

namespace {

// The one loop: at `*offset` onwards with pwrite when an offset is given, else at the file's
// position.
bool WriteWhole(int fd, const void* data, std::size_t size, const std::int64_t* offset) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    long n = offset ? g_calls.pwrite(fd, p + done, size - done, *offset + static_cast<std::int64_t>(done))
                    : g_calls.write(fd, p + done, size - done);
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

bool WriteAll(int fd, const void* data, std::size_t size) { return WriteWhole(fd, data, size, nullptr); }

bool PwriteAll(int fd, const void* data, std::size_t size, std::int64_t offset) {
  return WriteWhole(fd, data, size, &offset);
}

}  // namespace win::host
