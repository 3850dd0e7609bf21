#pragma once
// Cluster moves on image volumes (FSCTL_MOVE_FILE): the frame every file system's mover runs in,
// and the interface a mover implements. Internal to the storage area.
//
// The frame (VolumeMoves.cpp) gives a move these guarantees, whatever the file system:
//  - Only an image nothing else writes is changed: an image the kernel has mounted or attached
//    to a loop device, or one another handle or process holds a lock on, is refused with
//    ERROR_SHARING_VIOLATION.
//  - The first move of a volume handle takes an exclusive flock on the image, held until the
//    handle closes, and marks the volume dirty (VolumeMover::SetDirty) until then.
//  - Records in the machine folder (storage/moves/, the machine owner's, opened by the owned-file
//    rules, each synced): "<guid>.session" is written before the dirty mark and removed after it
//    is cleared; "<guid>.move", the intent record (VolumeMover::Plan's bytes), is written before a
//    move touches the image and removed once the move is whole. A move that fails is recovered
//    at once where it can be; one the process did not live through is recovered by the next
//    open of the volume with data access that finds a record and no lock on the image: the move
//    forward or back, then the dirty mark cleared, then the records removed. Leftovers of a
//    record write that was cut off ("<guid>.move.tmp.*") are removed by the same open.
//  - A record is applied only to an image in a state its own move can have left (VolumeMover::
//    Matches). An image another writer changed since (a host tool, the image attached in a
//    second machine) is left as it is, dirty mark and all: the record is set aside as
//    "<guid>.move.set-aside.<time>" and the Application log says so (source "VolumeMoves").
//  - The image is the volume's own bytes: from the volume's offset inside its image file (a
//    partition) to the image's end.
//
// What a mover must do (FatMover.cpp is one; another file system adds its own and a row in
// MoverFor):
//  - Plan: check the request against the image as it is now (never a cached view): the VCN
//    window lies inside the file's allocation, every target cluster is free and inside the
//    volume; else ERROR_INVALID_PARAMETER. It writes nothing and describes the move completely
//    in the record: Carry and Recover get nothing else.
//  - Carry: copy the clusters, read the copy back and compare it, re-point the file, free the old
//    clusters last, with Sync between the steps, so the old clusters stay intact until the new
//    ones are the file's.
//  - Recover: from the image in any state Carry or an earlier Recover can leave it in (any write
//    cut short, unsynced writes lost), bring it whole to the old or the new place: forward when
//    the new clusters are wholly linked and equal to the source, else back; copies of the
//    allocation structures made equal. It must be idempotent: it may itself be cut short and run
//    again.
//  - Matches: whether the image is still in one of the states the record's move (Carry, Recover,
//    any write of theirs cut short or lost) can leave it in, as the stamp Plan wrote into the
//    record describes it: ERROR_SUCCESS, or ERROR_FILE_INVALID when something else changed the
//    image since. It writes nothing.
//  - CheckVolume: run once by the first move of a handle, before anything is written; a volume
//    it refuses is not changed at all.
//  - SetDirty: set or clear the volume's dirty mark, synced; `wasDirty` gets the mark before.
//  - Every byte goes through VolumeImage (which adds the volume's offset in its image file and
//    makes its writes and syncs through win::host::Calls()); every failed read, write or sync is
//    returned as its Windows error, never as success.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/Storage.h"

namespace win::storage {

// The one place the bytes of an image volume are read and written during a move: positions are
// relative to the volume's first byte, which lies at `offset` in the image file.
class VolumeImage final : public ByteSource {
 public:
  VolumeImage(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t at, void* buffer, std::size_t size) const override;
  // ERROR_SUCCESS or the Windows error of the failed host call.
  DWORD ReadAt(std::uint64_t at, void* buffer, std::size_t size) const;
  DWORD WriteAt(std::uint64_t at, const void* data, std::size_t size);
  DWORD Sync();

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t size_;
};

// What a mover writes into its record to know the image again: a SHA-256 of the parts of the
// image its move never changes (the allocation outside the move's clusters, the image's size).
class MoveStamp {
 public:
  MoveStamp();
  ~MoveStamp();
  MoveStamp(const MoveStamp&) = delete;
  MoveStamp& operator=(const MoveStamp&) = delete;
  void Add(const void* data, std::size_t size);
  void Add64(std::uint64_t value);
  std::string Hex();  // the digest, once

 private:
  void* context_;
};

// A MOVE_FILE_DATA request, with the file it names already found on this volume.
struct MoveRequest {
  std::uint64_t fileId = 0;  // the volume's id of the file (VolumeFileEntry::fileId)
  bool folder = false;
  std::int64_t startingVcn = 0;
  std::int64_t startingLcn = 0;
  std::uint32_t clusterCount = 0;
  std::string stream;  // a named data stream ("" the unnamed data, or a folder's index)
};

class VolumeMover {
 public:
  virtual ~VolumeMover() = default;
  // Written into the record, so the record is only ever given to the mover that wrote it.
  virtual std::string_view Name() const = 0;
  virtual DWORD SetDirty(VolumeImage& image, bool dirty, bool* wasDirty = nullptr) = 0;
  virtual DWORD Plan(VolumeImage& image, const MoveRequest& request, std::string& record) = 0;
  virtual DWORD Carry(VolumeImage& image, const std::string& record) = 0;
  virtual DWORD Recover(VolumeImage& image, const std::string& record) = 0;
  virtual DWORD Matches(const VolumeImage& image, const std::string& record) = 0;
  // Whether the volume's allocation is sound enough to move anything on it (FAT: no chain shares
  // a cluster with another, none loops): ERROR_SUCCESS, or ERROR_DISK_CORRUPT with a diagnostic.
  virtual DWORD CheckVolume(const VolumeImage& image) = 0;
};

// The mover of a file system; null where none moves clusters.
std::unique_ptr<VolumeMover> MoverFor(FsKind kind);
std::unique_ptr<VolumeMover> MakeFatMover();
std::unique_ptr<VolumeMover> MakeNtfsMover();  // through libntfs-3g (NtfsMove.cpp)

// The moves of one volume handle: the writable image, its lock and its dirty mark, from the
// first move until the handle closes.
class MoveSession {
 public:
  explicit MoveSession(VolumeEntry volume) : volume_(std::move(volume)) {}
  ~MoveSession();  // clears the dirty mark when no move is left to recover, and drops the lock
  MoveSession(const MoveSession&) = delete;
  MoveSession& operator=(const MoveSession&) = delete;

  // One FSCTL_MOVE_FILE; ERROR_SUCCESS or the Windows error.
  DWORD Move(const MoveRequest& request);

 private:
  DWORD Begin();      // the image opened and locked, a move a dead mover left recovered
  DWORD MarkDirty();  // the session's record, then the dirty mark

  VolumeEntry volume_;
  int fd_ = -1;
  std::unique_ptr<VolumeImage> image_;
  std::unique_ptr<VolumeMover> mover_;
  bool dirty_ = false;
  bool keepDirty_ = false;  // the volume was marked dirty before this session: the mark stays
  bool pending_ = false;  // a record is left that this session could not recover
};

// At an open with data access: recovers a move the last mover of this volume did not finish.
// ERROR_SUCCESS when there was none, when it is recovered, or when a live mover holds the image.
DWORD RecoverPendingMove(const VolumeEntry& volume);

// Whether the kernel has the image mounted or attached to a loop device (host code).
bool KernelUsesImage(const std::string& hostPath);

}  // namespace win::storage
