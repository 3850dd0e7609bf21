#pragma once
// An NTFS volume inside an image, mounted by the NTFS library (libntfs-3g) through device
// operations of ours.
//
// The library reaches the image only through these operations, and they only through the move
// frame's VolumeImage (VolumeMoves.h): every offset is shifted by the volume's byte offset inside
// the image, writes and syncs go through win::host::Calls(). So a test can fail the N-th write,
// cut the power or tear a write of anything the library does, and the first failed read, write
// or sync is kept to be reported as that failure rather than as whatever the library made of
// it. Not part of the Windows API.
#include <cstdint>
#include <memory>

#include "Platform/core/WinTypes.h"

struct _ntfs_volume;  // the library's mounted volume (ntfs_volume)

namespace win::storage {

class VolumeImage;

class NtfsDevice {
 public:
  // Mounts the NTFS volume of `image` (which must outlive the mount), read-write when
  // `writable`. Null with `error` set: the failed host call's error, or
  // ERROR_UNRECOGNIZED_VOLUME when the library refuses the bytes.
  static std::unique_ptr<NtfsDevice> Mount(VolumeImage& image, bool writable, DWORD& error);
  ~NtfsDevice();  // unmounts when Unmount was not called
  NtfsDevice(const NtfsDevice&) = delete;
  NtfsDevice& operator=(const NtfsDevice&) = delete;

  _ntfs_volume* Volume() const { return volume_; }
  // The image the volume is mounted from. A caller that writes through it rather than through
  // the library does so only while it holds its writes (Held): a write made here is one the
  // library's Sync would not know to make durable.
  VolumeImage& Image() const;

  // Makes every write so far durable: 0, or the error of the failed sync.
  DWORD Sync();
  // Whether the image holds its writes in memory (a group of moves), so nothing reaches the disk
  // before the group's commit.
  bool Held() const;
  // The first read, write or sync that failed since the mount, as a Windows error; 0 when none.
  DWORD IoError() const;
  // A failure of the library as a Windows error: the first failed host call when there was one
  // (a failed write is reported as that, whatever the library says), else `otherwise`.
  DWORD Failure(DWORD otherwise) const;
  // Unmounts: 0, or the first host failure seen since the mount.
  DWORD Unmount();

  struct State;

 private:
  NtfsDevice() = default;
  _ntfs_volume* volume_ = nullptr;
  std::unique_ptr<State> state_;
};

}  // namespace win::storage
