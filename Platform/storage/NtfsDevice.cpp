// The NTFS library's device operations over an image (host code).
#include "Platform/storage/NtfsDevice.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <ntfs-3g/device.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

#include "Platform/core/HostCalls.h"
#include "Platform/core/WinError.h"

namespace win::storage {

struct NtfsDevice::State {
  std::string path;
  std::uint64_t offset = 0;
  int fd = -1;
  std::int64_t position = 0;  // for the library's seek/read/write, relative to the volume
  int firstErrno = 0;

  void Failed(int err) {
    if (firstErrno == 0) firstErrno = err != 0 ? err : EIO;
  }
};

namespace {

using State = NtfsDevice::State;

State& Of(ntfs_device* dev) { return *static_cast<State*>(dev->d_private); }

// The volume's offsets to the image's, refusing what would overflow.
bool ImageOffset(const State& s, s64 pos, s64 count, off_t& out) {
  if (pos < 0 || count < 0) return false;
  std::uint64_t const at = s.offset + static_cast<std::uint64_t>(pos);
  if (at < s.offset || at > static_cast<std::uint64_t>(LLONG_MAX) - static_cast<std::uint64_t>(count)) return false;
  out = static_cast<off_t>(at);
  return true;
}

int DevOpen(ntfs_device* dev, int flags) {
  State& s = Of(dev);
  if (NDevOpen(dev)) {
    errno = EBUSY;
    return -1;
  }
  // The library may ask for O_EXCL as it does for block devices; our exclusion is the caller's lock.
  int const access = flags & O_ACCMODE;
  int const fd = host::Calls().open(s.path.c_str(), access | O_CLOEXEC, 0);
  if (fd < 0) {
    s.Failed(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) ||
      (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= s.offset)) {
    int const err = errno;
    host::Calls().close(fd);
    errno = err != 0 ? err : EINVAL;
    return -1;
  }
  s.fd = fd;
  s.position = 0;
  if (access != O_RDWR) NDevSetReadOnly(dev);
  NDevSetOpen(dev);
  return 0;
}

int DevClose(ntfs_device* dev) {
  State& s = Of(dev);
  if (!NDevOpen(dev)) {
    errno = EBADF;
    return -1;
  }
  int rc = 0;
  if (NDevDirty(dev) && host::Calls().fsync(s.fd) != 0) {
    s.Failed(errno);
    rc = -1;
  }
  if (host::Calls().close(s.fd) != 0) {
    s.Failed(errno);
    rc = -1;
  }
  s.fd = -1;
  NDevClearOpen(dev);
  return rc;
}

s64 DevPread(ntfs_device* dev, void* buf, s64 count, s64 pos) {
  State& s = Of(dev);
  off_t at = 0;
  if (!ImageOffset(s, pos, count, at)) {
    errno = EINVAL;
    return -1;
  }
  char* p = static_cast<char*>(buf);
  s64 done = 0;
  while (done < count) {
    ssize_t const n = ::pread(s.fd, p + done, static_cast<std::size_t>(count - done), at + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      s.Failed(errno);
      return -1;
    }
    if (n == 0) break;  // the end of the image: the library sees a short read
    done += n;
  }
  return done;
}

s64 DevPwrite(ntfs_device* dev, const void* buf, s64 count, s64 pos) {
  State& s = Of(dev);
  if (NDevReadOnly(dev)) {
    errno = EROFS;
    return -1;
  }
  off_t at = 0;
  if (!ImageOffset(s, pos, count, at)) {
    errno = EINVAL;
    return -1;
  }
  NDevSetDirty(dev);
  if (!host::PwriteAll(s.fd, buf, static_cast<std::size_t>(count), at)) {
    s.Failed(errno);
    return -1;
  }
  return count;
}

s64 DevSeek(ntfs_device* dev, s64 offset, int whence) {
  State& s = Of(dev);
  s64 base = 0;
  if (whence == SEEK_CUR) {
    base = s.position;
  } else if (whence == SEEK_END) {
    struct stat st {};
    if (::fstat(s.fd, &st) != 0) return -1;
    base = static_cast<s64>(st.st_size) - static_cast<s64>(s.offset);
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  if ((offset > 0 && base > LLONG_MAX - offset) || base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  s.position = base + offset;
  return s.position;
}

s64 DevRead(ntfs_device* dev, void* buf, s64 count) {
  s64 const n = DevPread(dev, buf, count, Of(dev).position);
  if (n > 0) Of(dev).position += n;
  return n;
}

s64 DevWrite(ntfs_device* dev, const void* buf, s64 count) {
  s64 const n = DevPwrite(dev, buf, count, Of(dev).position);
  if (n > 0) Of(dev).position += n;
  return n;
}

int DevSync(ntfs_device* dev) {
  State& s = Of(dev);
  if (NDevReadOnly(dev)) return 0;
  if (host::Calls().fsync(s.fd) != 0) {
    s.Failed(errno);
    return -1;
  }
  NDevClearDirty(dev);
  return 0;
}

int DevStat(ntfs_device* dev, struct stat* buf) {
  State& s = Of(dev);
  if (::fstat(s.fd, buf) != 0) return -1;
  // The library sizes the volume from this: an image holds it from the offset on.
  if (S_ISREG(buf->st_mode)) buf->st_size -= static_cast<off_t>(s.offset);
  return 0;
}

// The geometry and block-size requests are for block devices; the library does without them.
int DevIoctl(ntfs_device*, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

ntfs_device_operations g_operations = {DevOpen, DevClose,  DevSeek, DevRead, DevWrite,
                                       DevPread, DevPwrite, DevSync, DevStat, DevIoctl};

}  // namespace

std::unique_ptr<NtfsDevice> NtfsDevice::Mount(const std::string& imagePath, std::uint64_t offset, bool writable,
                                              DWORD& error) {
  // The library's messages would go to the program's output; its failures come back as results.
  ntfs_log_set_handler(ntfs_log_handler_null);
  std::unique_ptr<NtfsDevice> device(new NtfsDevice);
  device->state_ = std::make_unique<State>();
  device->state_->path = imagePath;
  device->state_->offset = offset;
  ntfs_device* dev = ntfs_device_alloc(imagePath.c_str(), 0, &g_operations, device->state_.get());
  if (!dev) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  device->volume_ = ntfs_device_mount(dev, writable ? NTFS_MNT_NONE : NTFS_MNT_RDONLY);
  if (!device->volume_) {
    error = device->Failure(ERROR_UNRECOGNIZED_VOLUME);
    if (NDevOpen(dev)) DevClose(dev);
    ntfs_device_free(dev);
    return nullptr;
  }
  error = 0;
  return device;
}

NtfsDevice::~NtfsDevice() { Unmount(); }

DWORD NtfsDevice::Sync() {
  if (!volume_) return ERROR_INVALID_HANDLE;
  if (ntfs_device_sync(volume_->dev) != 0) return Failure(ERROR_IO_DEVICE);
  return 0;
}

DWORD NtfsDevice::IoError() const { return state_->firstErrno != 0 ? WinErrorFromErrno(state_->firstErrno) : 0; }

DWORD NtfsDevice::Failure(DWORD otherwise) const {
  DWORD const io = IoError();
  return io != 0 ? io : otherwise;
}

DWORD NtfsDevice::Unmount() {
  if (!volume_) return IoError();
  ntfs_volume* const volume = volume_;
  volume_ = nullptr;
  // The library closes the device and frees it; our state outlives both.
  if (ntfs_umount(volume, FALSE) != 0) return Failure(ERROR_IO_DEVICE);
  return IoError();
}

}  // namespace win::storage
