// The NTFS library's device operations over a move frame's image (host code).
#include "Platform/storage/NtfsDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>

extern "C" {
#include <ntfs-3g/device.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

#include "Platform/core/WinError.h"
#include "Platform/storage/VolumeMoves.h"

namespace win::storage {

struct NtfsDevice::State {
  VolumeImage* image = nullptr;
  std::int64_t position = 0;  // for the library's seek, read and write
  DWORD firstError = 0;

  void Failed(DWORD error) {
    if (firstError == 0) firstError = error;
  }

  // The disk's bytes (the image without its held writes) in blocks, for the library's reads of a
  // few bytes: a move reads $Bitmap a byte or two at a time, each beside the last, and a read of
  // the file is a host call. Kept only while the image holds its writes, and sound for as long:
  // then every write this process makes is held and read over these bytes (a group's copies
  // written ahead of its commit stay held too), the move frame lets the mount go, this state with
  // it, before a commit writes the disk (a group that lands while the next one holds moves the
  // image's FileGeneration instead), and the image's lock keeps other writers out. A read or
  // write made while the image does not hold drops them.
  static constexpr std::size_t kSmallRead = 64;
  static constexpr std::uint64_t kBlockBytes = 4096;
  static constexpr std::size_t kMaxBlocks = 256;
  std::unordered_map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> blocks;  // by block number
  std::uint64_t generation = 0;  // the image's FileGeneration() the blocks were read at

  DWORD FromDisk(std::uint64_t at, std::uint8_t* into, std::size_t size) {
    // A group written under the held writes changed the file's bytes.
    if (image->FileGeneration() != generation) {
      blocks.clear();
      generation = image->FileGeneration();
    }
    while (size > 0) {
      std::uint64_t const number = at / kBlockBytes, first = number * kBlockBytes;
      auto it = blocks.find(number);
      if (it == blocks.end()) {
        if (blocks.size() >= kMaxBlocks) blocks.clear();
        std::size_t const length = static_cast<std::size_t>(std::min(kBlockBytes, image->Size() - first));
        auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(length);
        if (DWORD e = image->Disk().ReadAt(first, bytes.get(), length)) return e;
        it = blocks.emplace(number, std::move(bytes)).first;
      }
      std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(size, first + kBlockBytes - at));
      std::memcpy(into, it->second.get() + (at - first), n);
      at += n;
      into += n;
      size -= n;
    }
    return 0;
  }
};

namespace {

using State = NtfsDevice::State;

State& Of(ntfs_device* dev) { return *static_cast<State*>(dev->d_private); }

// The image is opened and locked by the move frame; the library's open and close only say
// whether it is in use, and how.
int DevOpen(ntfs_device* dev, int flags) {
  if (NDevOpen(dev)) {
    errno = EBUSY;
    return -1;
  }
  if ((flags & O_ACCMODE) != O_RDWR) NDevSetReadOnly(dev);
  Of(dev).position = 0;
  NDevSetOpen(dev);
  return 0;
}

int DevSync(ntfs_device* dev) {
  State& s = Of(dev);
  if (NDevReadOnly(dev) || !NDevDirty(dev)) return 0;
  if (DWORD e = s.image->Sync()) {
    s.Failed(e);
    errno = EIO;
    return -1;
  }
  NDevClearDirty(dev);
  return 0;
}

int DevClose(ntfs_device* dev) {
  if (!NDevOpen(dev)) {
    errno = EBADF;
    return -1;
  }
  int const rc = DevSync(dev);
  NDevClearOpen(dev);
  return rc;
}

// Positions and counts the library asks for, inside the volume; a read may end short at its end.
bool Inside(const State& s, s64 pos, s64 count) {
  return pos >= 0 && count >= 0 && static_cast<std::uint64_t>(pos) <= s.image->Size();
}

s64 DevPread(ntfs_device* dev, void* buf, s64 count, s64 pos) {
  State& s = Of(dev);
  if (!Inside(s, pos, count)) {
    errno = EINVAL;
    return -1;
  }
  std::uint64_t const n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count),
                                                   s.image->Size() - static_cast<std::uint64_t>(pos));
  DWORD e = 0;
  if (!s.image->Holding()) {
    s.blocks.clear();
    e = s.image->ReadAt(static_cast<std::uint64_t>(pos), buf, static_cast<std::size_t>(n));
  } else if (n <= State::kSmallRead) {
    e = s.image->ReadAt(static_cast<std::uint64_t>(pos), buf, static_cast<std::size_t>(n),
                        [&s](std::uint64_t at, std::uint8_t* into, std::size_t size) { return s.FromDisk(at, into, size); });
  } else {
    e = s.image->ReadAt(static_cast<std::uint64_t>(pos), buf, static_cast<std::size_t>(n));
  }
  if (e) {
    s.Failed(e);
    errno = EIO;
    return -1;
  }
  return static_cast<s64>(n);
}

s64 DevPwrite(ntfs_device* dev, const void* buf, s64 count, s64 pos) {
  State& s = Of(dev);
  if (NDevReadOnly(dev)) {
    errno = EROFS;
    return -1;
  }
  if (!Inside(s, pos, count)) {
    errno = EINVAL;
    return -1;
  }
  NDevSetDirty(dev);
  if (!s.image->Holding()) s.blocks.clear();
  if (DWORD e = s.image->WriteAt(static_cast<std::uint64_t>(pos), buf, static_cast<std::size_t>(count))) {
    s.Failed(e);
    errno = EIO;
    return -1;
  }
  return count;
}

s64 DevSeek(ntfs_device* dev, s64 offset, int whence) {
  State& s = Of(dev);
  s64 const base = whence == SEEK_SET ? 0
                   : whence == SEEK_CUR ? s.position
                   : whence == SEEK_END ? static_cast<s64>(s.image->Size())
                                        : -1;
  if (base < 0 || (offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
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

int DevStat(ntfs_device* dev, struct stat* buf) {
  *buf = {};
  buf->st_mode = S_IFREG | 0600;
  buf->st_size = static_cast<off_t>(Of(dev).image->Size());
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

std::unique_ptr<NtfsDevice> NtfsDevice::Mount(VolumeImage& image, bool writable, DWORD& error) {
  // The library's messages would go to the program's output; its failures come back as results.
  ntfs_log_set_handler(ntfs_log_handler_null);
  std::unique_ptr<NtfsDevice> device(new NtfsDevice);
  device->state_ = std::make_unique<State>();
  device->state_->image = &image;
  ntfs_device* dev = ntfs_device_alloc("volume", 0, &g_operations, device->state_.get());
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

VolumeImage& NtfsDevice::Image() const { return *state_->image; }

bool NtfsDevice::Held() const { return state_ && state_->image && state_->image->Holding(); }

DWORD NtfsDevice::IoError() const { return state_->firstError; }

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
