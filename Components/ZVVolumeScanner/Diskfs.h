#pragma once
// The FAT reader: FAT12, FAT16 and FAT32 read straight from their sectors through a `TDevice`.
// It mounts a volume from its boot sector, follows cluster chains, reads folders with their long
// names (and, when asked, the entries marked deleted), builds a tree of `TFATDirectory` and
// `TFATFile` on demand, walks it for a scan, and reads and saves files (recovery).
//
// Everything read from the disk is distrusted: a boot sector that disagrees with itself or with
// its device is refused; buffers follow the sector size; the fixed root ends at its last sector;
// a chain that comes back on itself is found within a few laps of it, as the machine's own reader
// finds it, and nothing read in those laps is handed out twice; no folder is entered twice. Where
// the disk cuts a listing short, the drive says so (`ListingCut`, `LastError`).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Components/ZVVolumeScanner/Devices.h"
#include "Platform/storage/FileSystemRecords.h"

namespace ZVVolScan {

class TFATdrive;
class TFATDirectory;

// Attribute bits of a directory entry.
constexpr std::uint8_t kFatAttrVolume = 0x08;
constexpr std::uint8_t kFatAttrDirectory = 0x10;
constexpr std::uint8_t kFatAttrLongName = 0x0F;

// A directory entry as read (32 bytes on disk).
struct TDirEntry {
  std::uint8_t raw[32] = {};
  std::uint8_t Attributes() const { return raw[11]; }
  std::uint32_t FirstCluster() const;
  std::uint32_t Size() const;
  std::uint16_t Word(int offset) const { return static_cast<std::uint16_t>(raw[offset] | raw[offset + 1] << 8); }
};

class TFATFile final : public TCustomFile {
 public:
  std::string GetPath(const TCustomDirectory* stop) const override;
  void ChangeListViewItem(TListItem& item) const override;
  bool Rename(const std::string& newName) override {
    name = newName;
    return true;
  }
  // Saves the file into the folder `path` (with or without a trailing backslash).
  bool SaveTo(const std::string& path, std::uint8_t fatToFollow);

  std::uint8_t attributes = 0;
  std::uint32_t firstCluster = 0;
};

class TFATDirectory final : public TCustomDirectory {
 public:
  TFATDirectory(TFATdrive* owner, std::uint32_t cluster, std::uint64_t sector);
  std::string GetPath(const TCustomDirectory* stop) const override;
  bool Rename(const std::string& newName) override {
    name = newName;
    return true;
  }
  bool ChildIsSubDir() const override;
  // Reads the children; false when the disk cut the listing (what was read stays, each entry
  // once even where the folder's chain runs round).
  bool AddChildren(bool showDeleted, bool deletedOnly);
  bool SubDirFound(bool showDeleted);
  // Calls `callback` for each child in directory order (a false result stops the whole walk),
  // reading the children first when needed; with `recursive`, a child directory is walked right
  // after its own callback. A directory already entered in this walk (a loop on disk) is not
  // entered again. Returns the last callback's result (true for none).
  using ChildCallback = std::function<bool(TCustomFile* file, TFATDirectory* directory)>;
  bool ForEachChild(const ChildCallback& callback, bool showDeleted, bool deletedOnly, bool recursive);

  std::uint32_t firstCluster = 0;  // 0 for the fixed root
  std::uint64_t startSector = 0;   // the fixed root's first sector, else 0

 private:
  bool Walk(const ChildCallback& callback, bool showDeleted, bool deletedOnly, bool recursive,
            std::set<std::uint32_t>& entered);
};

// How far a walk along a cluster chain has come (in steps from its first cluster), and what finds
// a loop in it.
struct TFatChainWalk {
  TFatChainWalk() : TFatChainWalk(0) {}
  explicit TFatChainWalk(std::uint32_t firstCluster) : first(firstCluster), loop(firstCluster) {}
  std::uint64_t Steps() const { return loop.Steps(); }

  std::uint32_t first;
  win::storage::ChainLoopFinder loop;
  // Once the chain is found to run round: the first step that came back to a cluster walked
  // before (what was read from there on was read already); 0 otherwise.
  std::uint64_t repeatsFrom = 0;
};

// Where a reader is inside a folder or file: the cluster, the sector in it (or in the fixed
// root), and the entry in that sector.
struct TFatPosition {
  TFatPosition(std::uint32_t firstCluster, std::uint64_t startSector, bool quietEnd = false)
      : cluster(firstCluster), sector(startSector), quiet(quietEnd), chain(firstCluster) {}
  std::uint32_t cluster = 0;
  std::uint64_t sector = 0;
  std::uint32_t index = 0;
  bool quiet = false;  // a deleted folder: where its chain ends is no damage
  TFatChainWalk chain;
};

// A file being read: its chain and where in it.
struct TFATFileInfo {
  std::uint32_t startCluster = 0;
  std::uint32_t currentCluster = 0;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  TFatChainWalk chain;
  // The chain is walked once before the first byte is handed out: where it comes back on itself
  // inside the size, the bytes from there on are bytes of the file's earlier clusters.
  bool chainChecked = false;
  std::uint64_t readable = UINT64_MAX;
};

// The 13 UTF-16 units of one long-name entry.
using TLongNamePart = std::array<char16_t, 13>;

class TFATdrive final : public TCustomDrive {
 public:
  TFATdrive() = default;
  ~TFATdrive() override;

  bool ReadSec(std::uint64_t sector, std::uint16_t count, void* buffer, bool showErrors) override;
  bool MountDrive(bool flag) override;
  // Walks the tree from the root; false when a read error cut the listing (the scan-done handler
  // runs either way).
  bool ScanDrive(const std::string& fileMask, bool showDeleted, bool deletedOnly) override;
  void CancelScan() { cancel = true; }

  // Checks and takes a boot sector (the first 90 bytes at least); false with LastError set.
  bool CalcDriveInfo(const std::uint8_t* boot, std::size_t size);
  // The FAT entry of a cluster in FAT copy `copy` (0 for the first); 0 for a cluster outside the
  // volume or a FAT sector that cannot be read.
  std::uint32_t GetFAT(std::uint32_t cluster, std::uint8_t copy);
  std::uint32_t GetClusterMask(std::uint8_t entryClass) const;
  bool IsEOF(std::uint32_t value) const;
  std::uint64_t Cluster2Sec(std::uint32_t cluster) const;
  std::uint32_t Sec2Cluster(std::uint64_t sector, std::uint32_t& sectorInCluster) const;
  // Class of a FAT value: 8 end of chain, 4 reserved or bad, 2 free, 1 in use.
  std::uint8_t EntryClass(std::uint32_t value) const;
  bool ValidCluster(std::uint32_t cluster) const { return cluster >= 2 && cluster <= clusterCount + 1; }
  // Whether a cluster still begins with the "." and ".." entries of a folder.
  bool StartsAsFolder(std::uint32_t cluster);

  // Folder reading. `pos` starts at a folder's first cluster (or the fixed root's sector).
  bool GetNextRecord(TFatPosition& pos, TDirEntry& entry);
  // The next entry taken (with its long name, or its 8.3 name through the OEM page, as UTF-8);
  // false at the folder's end or when a read cut it (then `ListingCut`).
  bool FindNextEntry(TFatPosition& pos, TDirEntry& entry, std::string& name, bool showDeleted);

  // File reading (positions in bytes).
  bool ResetByCluster(std::uint32_t firstCluster, std::uint64_t size, TFATFileInfo& info);
  // Reads up to `count` bytes from the position; `read` gets what was delivered. False at a read
  // error or a chain that ends (or runs round) before the size; at the size, true with 0 bytes.
  bool BlockRead(TFATFileInfo& info, std::uint64_t count, void* buffer, std::uint8_t fatToFollow, std::uint64_t& read);
  // Moves to `position` (below the size); false past the size or where the chain ends first
  // (then LastError says where), the record left as it was.
  bool Seek(TFATFileInfo& info, std::uint64_t position, std::uint8_t fatToFollow);
  // Steps `cluster` on by position / bytes per cluster clusters along its chain (or to the
  // clusters that follow it, with `fatToFollow` 0); false when the chain ends or is damaged first.
  bool GetRecPosCluster(std::uint32_t& cluster, std::uint64_t position, std::uint8_t fatToFollow);
  // Note: `filepos` gives the record's first cluster, not the byte position (callers key on it).
  std::uint32_t filepos(const TFATFileInfo& info) const { return info.startCluster; }
  std::uint64_t filesize(const TFATFileInfo& info) const { return info.size; }
  void Close(TFATFileInfo&) {}

  // Saving. `Path` is a folder; names from disk are kept inside it.
  bool SaveFile(TFATFile& file, const std::string& path, std::uint8_t fatToFollow, bool& overwriteAll);
  bool SaveDirectory(TFATDirectory& directory, const std::string& path, bool showDeleted, bool deletedOnly,
                     bool recursive, std::uint8_t fatToFollow, bool& overwriteAll, bool& overwriteFiles);
  bool SaveItem(TCustomFile* file, TFATDirectory* directory, const std::string& path, std::uint8_t fatToFollow);

  // The directory ScanDrive walks.
  TFATDirectory* ScanRoot() const { return startDirs_[1].get(); }
  // Drops the sectors held from earlier reads, so the next walk reads the volume afresh.
  void ForgetReads();
  // Whether a read error cut a listing since the last ScanDrive began, and why.
  bool ListingCut() const { return listingCut_; }
  const std::string& LastError() const { return lastError_; }
  void NoteCut(const std::string& why);

  std::uint8_t fatToFollow = 1;  // 1 + the FAT copy whose chains are followed; 0 consecutive
  std::uint8_t bootSec[90] = {};
  std::uint8_t fatType = 0;  // 1 FAT12, 2 FAT16, 3 FAT32
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t bytesPerCluster = 0;
  std::uint32_t reservedSectors = 0;
  std::uint32_t numberOfFats = 0;
  std::uint32_t rootCluster = 0;
  std::uint32_t rootDirSectors = 0;
  std::uint64_t rootDirSector = 0;
  std::uint32_t sectorsPerFat = 0;
  std::uint64_t firstDataSector = 0;
  std::uint64_t dataSectors = 0;
  std::uint32_t clusterCount = 0;
  std::uint64_t fsTotalSectors = 0;
  std::atomic<bool> cancel{false};

 private:
  bool ReadBuffered(std::uint64_t sector, std::vector<std::uint8_t>& buffer, std::uint64_t& held, bool& valid);
  // A folder's sector, from a window of the sectors after it read in one call: a folder's
  // clusters mostly lie one after another, and a read per sector is a system call per sector.
  // Null when the sector cannot be read.
  const std::uint8_t* ReadDirSector(std::uint64_t sector);
  static constexpr std::size_t kDirWindowBytes = 32 * 1024;
  bool NextCluster(std::uint32_t& cluster, std::uint8_t follow, TFatChainWalk& chain, bool quiet = false);
  bool StepChain(std::uint32_t& cluster, std::uint64_t steps, std::uint8_t follow, TFatChainWalk& chain);
  std::uint64_t LoopStart(const TFatChainWalk& chain, std::uint8_t follow);
  void CheckFileChain(TFATFileInfo& info, std::uint8_t follow);
  bool Refuse(const std::string& why);

  std::vector<std::uint8_t> fatBuffer_, dirBuffer_, dataBuffer_;
  std::uint64_t fatHeld_ = 0, dirHeld_ = 0, dataHeld_ = 0;
  std::uint64_t dirCount_ = 0;  // sectors held from dirHeld_ on
  bool fatValid_ = false, dirValid_ = false, dataValid_ = false;
  std::unique_ptr<TFATDirectory> startDirs_[4];
  std::vector<TLongNamePart> longNameParts_;  // FindNextEntry's, kept for the next entry
  std::u16string longName_;
  bool listingCut_ = false;
  std::string lastError_;
};

// A file of a FAT drive as a read-only stream. The stream's position is where the next read
// starts, wherever a seek put it: a seek at or past the end makes reads deliver nothing, and a
// position the chain does not reach makes the next read fail.
class TFATStream {
 public:
  enum Origin { kFromBeginning = 0, kFromCurrent = 1, kFromEnd = 2 };

  TFATStream(TFATdrive* drive, std::uint32_t firstCluster, std::uint64_t size, std::uint8_t fatToFollow);

  // Copies up to `count` bytes from the position on and moves past them; returns how many. Fewer
  // than asked only at the end or on a failure (then Failed() is true and the drive's LastError
  // says why): bytes that could not be read are never handed out.
  std::uint64_t Read(void* buffer, std::uint64_t count);
  // Moves the position to `offset` from `origin` and returns it; -1 (the position unchanged) for a
  // position before the start or an unknown origin.
  std::int64_t Seek(std::int64_t offset, int origin);
  bool SetPosition(std::uint64_t position) { return Seek(static_cast<std::int64_t>(position), kFromBeginning) >= 0; }

  std::uint64_t Position() const { return position_; }
  std::uint64_t Size() const { return size_; }
  std::uint32_t FirstCluster() const { return firstCluster_; }
  bool Failed() const { return failed_; }

 private:
  TFATdrive* drive_;
  std::uint64_t position_ = 0;
  std::uint64_t size_;
  std::uint32_t firstCluster_;
  std::uint8_t fatToFollow_;
  TFATFileInfo info_;
  bool failed_ = false;
};

}  // namespace ZVVolScan
