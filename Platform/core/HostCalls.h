#pragma once
// The host calls of the machine's write path, in one replaceable table.
//
// Every place the machine writes a file that must survive a crash (atomic replace, moves with
// write-through, the files area's writes, the stores) makes its host calls through this table
// rather than calling the host directly. Tests swap entries to fail the N-th write, to stop the
// sequence after any step as a crash would, or to tear a write in half, and then check what is
// left on disk. Production code never changes the table.
#include <cstddef>
#include <cstdint>

struct iovec;  // <sys/uio.h>

namespace win::host {

struct CallTable {
  int (*open)(const char* path, int flags, unsigned mode);  // open(2); O_CLOEXEC is the caller's
  long (*write)(int fd, const void* data, std::size_t size);
  long (*pwrite)(int fd, const void* data, std::size_t size, std::int64_t offset);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*renameNoReplace)(const char* from, const char* to);  // EEXIST rather than replace `to`
  int (*unlink)(const char* path);
  int (*rmdir)(const char* path);
  int (*ftruncate)(int fd, std::int64_t size);
  int (*fsyncFolder)(const char* folder);  // opens the folder, fsyncs it, closes it
  // copy_file_range(2) from the current offsets: the kernel's copy, a write of `out` all the same.
  long (*copyRange)(int in, int out, std::size_t size);
  // Swaps what two names point at, in one step (EINVAL where the file system cannot).
  int (*exchange)(const char* a, const char* b);
  // pwritev(2): the buffers one after another from `offset`, in one call (of at most IOV_MAX).
  long (*pwritev)(int fd, const ::iovec* pieces, int count, std::int64_t offset);
};

// The table in use. Tests replace entries and restore them with RestoreCalls.
CallTable& Calls();
// The host's own functions.
const CallTable& HostCalls();
void RestoreCalls();

// The one loop that writes a whole buffer through the table: retries EINTR and short writes.
// False with errno set when a write fails.
bool WriteAll(int fd, const void* data, std::size_t size);
bool PwriteAll(int fd, const void* data, std::size_t size, std::int64_t offset);
// The same for buffers that lie one after another from `offset` in the file: as few calls as the
// host takes them in. `pieces` is used up: a short write moves on the buffer it stopped in.
bool PwritevAll(int fd, ::iovec* pieces, std::size_t count, std::int64_t offset);

}  // namespace win::host
