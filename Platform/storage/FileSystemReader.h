#pragma once
// Read-only readers of FAT12/16/32 and NTFS volumes: the facts the volume functions report and
// the volume bitmap. Every field is checked against the volume's size and the structure's own
// bounds; a damaged volume gives an error with a message, never a crash or an endless loop.
// Used by the storage functions, the tests and the fuzz target; not part of the Windows API.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace win::storage {

// Where the bytes come from: a file or device (pread) or memory (tests, fuzzing).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads exactly `size` bytes at `offset`; false when the range is outside the source or the
  // read fails.
  virtual bool Read(std::uint64_t offset, void* buffer, std::size_t size) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) const override;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Opens a file or block device read-only; null with errno set on failure.
std::unique_ptr<ByteSource> OpenFileSource(const std::string& hostPath);

// Bytes [offset, offset + size) of another source, cut at its end: a volume inside a partitioned
// disk image. A window starting past the end is empty, which every reader refuses.
class WindowSource final : public ByteSource {
 public:
  WindowSource(std::shared_ptr<const ByteSource> base, std::uint64_t offset, std::uint64_t size);
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, void* buffer, std::size_t size) const override;

 private:
  std::shared_ptr<const ByteSource> base_;
  std::uint64_t offset_, size_;
};

enum class FsKind { Fat12, Fat16, Fat32, Ntfs };

struct Run {  // a run of clusters of a non-resident attribute
  std::uint64_t vcn = 0;
  std::uint64_t length = 0;
  std::int64_t lcn = -1;  // -1: sparse
};

struct FileSystemFacts {
  FsKind kind = FsKind::Fat12;
  std::string fileSystemName;  // "FAT", "FAT32" or "NTFS", as GetVolumeInformation gives it
  std::string label;           // UTF-8
  std::uint64_t serial = 0;    // NTFS keeps 64 bits; Windows reports the low 32
  std::uint32_t bytesPerSector = 0;
  std::uint32_t bytesPerCluster = 0;
  std::uint64_t totalSectors = 0;
  std::uint64_t clusterCount = 0;  // bits of the volume bitmap
  std::uint64_t freeClusters = 0;
  // FAT: the first FAT and the first entry that maps LCN 0 (cluster 2).
  std::uint64_t fatOffset = 0;
  std::uint64_t dataOffset = 0;
  // NTFS
  std::uint32_t bytesPerFileRecord = 0;
  std::uint64_t mftStartLcn = 0;
  std::uint64_t mft2StartLcn = 0;
  std::uint64_t mftValidDataLength = 0;
  std::uint64_t mftZoneStart = 0;
  std::uint64_t mftZoneEnd = 0;
  std::vector<Run> bitmapRuns;  // $Bitmap's data
  std::vector<std::uint8_t> residentBitmap;
  std::uint64_t bitmapDataSize = 0;
};

struct FsError {
  std::string message;  // empty when there is no error
  explicit operator bool() const { return !message.empty(); }
};

// Reads the boot sector and what the facts need (root folder for the FAT label, $MFT, $Volume
// and $Bitmap for NTFS), and counts the free clusters when asked to (that reads the whole bitmap).
FsError ReadFileSystemFacts(const ByteSource& source, FileSystemFacts& facts, bool countFree = true);

// Counts the free clusters into `facts` (reads the whole bitmap).
FsError CountFreeClusters(const ByteSource& source, FileSystemFacts& facts);

// Bits [startLcn, startLcn + count) of the volume bitmap, bit 0 of byte 0 being startLcn; the
// caller keeps the range inside the cluster count. startLcn must be a multiple of 8.
FsError ReadVolumeBitmap(const ByteSource& source, const FileSystemFacts& facts, std::uint64_t startLcn,
                         std::uint64_t count, std::vector<std::uint8_t>& bits);

// The run list and size of the MFT, from $MFT's own record.
struct MftMap {
  std::vector<Run> runs;
  std::uint64_t size = 0;
  std::uint64_t initializedSize = 0;
};

// The records of an NTFS volume's MFT, as FSCTL_GET_NTFS_FILE_RECORD serves them: which are in
// use (the MFT's own bitmap) and each record's bytes with its update sequence undone.
class NtfsRecords {
 public:
  // Reads $MFT's record: the MFT's runs and its bitmap.
  FsError Open(const ByteSource& source, const FileSystemFacts& facts);
  std::uint64_t Count() const { return count_; }
  // The highest record in use at or below `index` (the last record when `index` lies beyond).
  FsError HighestInUse(std::uint64_t index, std::uint64_t& found) const;
  FsError Read(std::uint64_t index, std::vector<std::uint8_t>& record) const;
  // For readers that take the MFT in large chunks: its runs (its size cut to what is
  // initialized) and its bitmap, bit n for record n (bytes past the end: free).
  const MftMap& Map() const { return map_; }
  const std::vector<std::uint8_t>& InUse() const { return inUse_; }

 private:
  const ByteSource* source_ = nullptr;
  const FileSystemFacts* facts_ = nullptr;
  MftMap map_;
  std::uint64_t count_ = 0;
  std::vector<std::uint8_t> inUse_;
};

// A partition of a disk image, numbered from 1 in its table's order (MBR slots 1 to 4, or the
// GPT's entries); empty slots keep their numbers.
struct Partition {
  unsigned number = 0;
  std::uint64_t offset = 0;  // bytes from the start of the disk
  std::uint64_t length = 0;
};

// The primary partitions of an MBR disk, or the entries of a GPT disk behind its protective MBR
// (512-byte sectors). A partition that reaches past the disk is an error.
FsError ReadPartitionTable(const ByteSource& disk, std::vector<Partition>& partitions);

// Decodes an NTFS run list (exposed for the fuzz target).
FsError DecodeRunList(const std::uint8_t* data, std::size_t size, std::uint64_t startVcn, std::vector<Run>& runs);

}  // namespace win::storage
