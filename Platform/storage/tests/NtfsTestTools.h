#pragma once
// Test helpers for the NTFS library's mounts: the library's API for the tests to look with, an
// image opened as the move frame opens it (through the host-call table, so HostCallFaults sees its
// writes), and the library mounted on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>  // the library's headers expect it before them

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

#include "Platform/core/HostCalls.h"
#include "Platform/storage/NtfsDevice.h"
#include "Platform/storage/VolumeMoves.h"
#include "tools/testsupport/TestSupport.h"

namespace zelvo::test {

inline std::string ReadAll(const std::filesystem::path& p) { return WholeFileBytes(p); }

class OpenImage {
 public:
  // The volume that starts `offset` bytes into the file at `path`.
  explicit OpenImage(const std::filesystem::path& path, std::uint64_t offset = 0) {
    fd_ = win::host::Calls().open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= offset)
      image_ = std::make_unique<win::storage::VolumeImage>(fd_, offset, static_cast<std::uint64_t>(st.st_size) - offset);
  }
  ~OpenImage() {
    image_.reset();
    if (fd_ >= 0) win::host::Calls().close(fd_);
  }
  OpenImage(const OpenImage&) = delete;
  OpenImage& operator=(const OpenImage&) = delete;
  win::storage::VolumeImage* get() const { return image_.get(); }
  win::storage::VolumeImage& operator*() const { return *image_; }

 private:
  int fd_ = -1;
  std::unique_ptr<win::storage::VolumeImage> image_;
};

// The library mounted on an image of its own; null members when either step failed.
struct MountedImage {
  MountedImage(const std::filesystem::path& path, bool writable, std::uint64_t offset = 0) : file(path, offset) {
    if (file.get()) device = win::storage::NtfsDevice::Mount(*file, writable, error);
  }
  explicit operator bool() const { return device != nullptr; }
  win::storage::NtfsDevice* operator->() const { return device.get(); }
  win::storage::NtfsDevice& operator*() const { return *device; }

  OpenImage file;
  std::unique_ptr<win::storage::NtfsDevice> device;  // unmounted before the image closes
  win::DWORD error = 0;
};

}  // namespace zelvo::test
