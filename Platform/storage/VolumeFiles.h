#pragma once
// The files of a FAT12/16/32 or NTFS volume, read-only, for the file calls on image volumes.
// Internal to the machine (the files area calls it); not part of the Windows API.
//
// Contract: names are UTF-8 and compare case-insensitively; folder paths are relative to the
// volume's root, '\'-separated ("" is the root). Listings leave out "." and "..", and on an NTFS
// root the metafiles ($MFT, ...), as Windows' FindFirstFile does. A FAT folder lists in its
// on-disk order, an NTFS folder in its index order (upper-cased names). Times are FILETIME ticks
// in UTC. Every call returns a Windows error; ERROR_DISK_CORRUPT comes with a message in
// GetVolumeDiagnostic() of the calling thread. A damaged volume never crashes or hangs a caller.
// One object may serve any number of threads at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Platform/storage/FileSystemReader.h"

namespace win::storage {

struct VolumeFileEntry {
  std::string name;       // the long name
  std::string shortName;  // the 8.3 name where it differs from the long name, else empty
  DWORD attributes = 0;   // FILE_ATTRIBUTE_*; FILE_ATTRIBUTE_NORMAL when no other is set
  std::uint64_t size = 0;  // 0 for folders
  std::uint64_t creationTime = 0, lastAccessTime = 0, lastWriteTime = 0;  // 0 when the volume keeps none
  std::uint64_t fileId = 0;  // what Read takes; unique on the volume (NTFS: the file reference)
  // A folder's own identity, whichever entry leads to it (FAT: its first cluster; NTFS: its record).
  std::uint64_t folderKey = 0;
};

struct VolumeStream {
  std::uint64_t size = 0;       // bytes of data (a folder's stream: its allocation)
  std::uint16_t flags = 0;      // NTFS attribute flags: compressed, encrypted, sparse
  std::vector<Run> runs;
};

class VolumeFiles {
 public:
  virtual ~VolumeFiles() = default;

  // Reads the volume's structures (an NTFS volume's whole MFT, to index its folders); null with
  // a message for a volume that is no FAT or NTFS volume, is damaged where every file depends on,
  // or (NTFS) holds a damaged file record in use, whose loss a listing would otherwise hide.
  static std::unique_ptr<VolumeFiles> Open(std::shared_ptr<ByteSource> source, std::string& error);

  // A folder's entries. ERROR_PATH_NOT_FOUND for a missing folder, ERROR_DIRECTORY for a file.
  virtual DWORD List(std::string_view folder, std::vector<VolumeFileEntry>& out) const = 0;
  // One file or folder ("" is the root). ERROR_FILE_NOT_FOUND when the last part is missing,
  // ERROR_PATH_NOT_FOUND when a folder on the way is.
  virtual DWORD Stat(std::string_view path, VolumeFileEntry& out) const = 0;
  // Up to `size` bytes of a file's data at `offset`; `got` is 0 at or past the end. A folder
  // gives ERROR_INVALID_FUNCTION, an id no entry gave ERROR_FILE_NOT_FOUND, compressed or
  // encrypted NTFS data ERROR_NOT_SUPPORTED.
  DWORD Read(std::uint64_t fileId, std::uint64_t offset, void* buffer, std::size_t size, std::size_t& got) const {
    return ReadStream(fileId, {}, offset, buffer, size, got);
  }
  // The same for a named data stream of an NTFS file ("" the unnamed data); a stream the file
  // does not have gives ERROR_FILE_NOT_FOUND.
  virtual DWORD ReadStream(std::uint64_t fileId, std::string_view stream, std::uint64_t offset, void* buffer,
                           std::size_t size, std::size_t& got) const = 0;
  // Where a stream lies: "" is a file's unnamed data, and a folder's index allocation (NTFS $I30)
  // or cluster chain (FAT); another name is a named data stream of an NTFS file. Runs are in VCN
  // order, their LCNs counted from the first cluster of the data area (-1: sparse); a resident or
  // empty stream has none. ERROR_FILE_NOT_FOUND when the file has no such stream (FAT keeps no
  // named streams: ERROR_INVALID_NAME).
  virtual DWORD Stream(std::uint64_t fileId, std::string_view stream, VolumeStream& out) const = 0;
  // What the boot sector and the volume's own records say (serial number, label, geometry).
  virtual const FileSystemFacts& Facts() const = 0;

  // Byte ranges [from, to) of the volume, from its first byte; sorted, none overlapping another.
  using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The view of the same volume once `written` were written, when this view read the volume as
  // it was just before: what it read of the rest kept, what lies in those ranges read again.
  // Null where the writes reach what it cannot read again alone (the MFT's own record, a
  // metafile, an extension record, a file's names); the caller then reads the volume afresh.
  virtual std::unique_ptr<VolumeFiles> Refreshed(const Spans& written) const = 0;

  // The volume GUID path of the volume this view reads ("" for a view made from bytes alone).
  const std::string& VolumeName() const { return volumeName_; }
  void SetVolumeName(std::string name) { volumeName_ = std::move(name); }

  // Whether this is the view the image's file calls are given now (the image as it read it, but
  // for the writes it was told of): what it parsed may then answer for the bytes themselves.
  bool Current() const { return current_.load(std::memory_order_acquire); }
  void SetCurrent(bool current) const { current_.store(current, std::memory_order_release); }

  VolumeFiles() = default;
  VolumeFiles(const VolumeFiles& other) : volumeName_(other.volumeName_) {}
  VolumeFiles& operator=(const VolumeFiles&) = delete;

 private:
  std::string volumeName_;
  mutable std::atomic<bool> current_{false};
};

// A handle of the files area, as a volume's controls see the file it names (FSCTL_MOVE_FILE's
// FileHandle): the view it reads through and the entry it opened, or null for a host file.
// What a file handle of the files area says about the file it holds, for the controls that take a
// file handle (FSCTL_GET_RETRIEVAL_POINTERS) or name one (FSCTL_MOVE_FILE). A file object in the
// kernel's handle table offers it.
class VolumeFileHandle {
 public:
  virtual ~VolumeFileHandle() = default;
  // The image volume, the file and its stream ("" the unnamed data, or a folder's index); false
  // for a file of a folder drive, which has no clusters of its own.
  virtual bool ImageVolumeFile(std::shared_ptr<const VolumeFiles>& volume, VolumeFileEntry& entry,
                               std::string& stream) const = 0;
};

// Which image volume of the volume table serves a Windows path (its drive letter or a mounted
// folder, the longest that contains the path). False when none does: the path is the drive
// table's. True with `inside` the path below the volume's root ("" for the root itself, no
// trailing '\') and `files` the volume's files, or null when the image cannot be read (last
// error set: ERROR_UNRECOGNIZED_VOLUME with a diagnostic, or the host's error). The view is kept
// while the image file is unchanged. A path on a folder drive of a machine whose volume table
// is not made yet is the drive table's, and the table is not made for it.
bool ImageVolumeForPath(std::string_view winPath, std::shared_ptr<const VolumeFiles>& files, std::string& inside);

}  // namespace win::storage
