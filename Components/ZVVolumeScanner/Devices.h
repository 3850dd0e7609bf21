#pragma once
// The middle layer of the raw-disk library: a readable device (one logical drive or physical
// disk) whose sectors go through the raw sector units with a sector cache of four large lines
// shared by all devices, the lists of devices and of the file systems on them, and the abstract
// bases of the file-system readers. Sector numbers are 64-bit throughout.
//
// The cache, its switch and the debug sink are package-wide and guarded: devices on several
// threads may read at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZVVolScan {

class TCustomDrive;
class TCustomDirectory;

using TDebugOutEvent = std::function<void(const void* sender, const std::string& msg)>;
using TFoundItemEvent = std::function<void(const void* sender, void* item)>;
using TProgressEvent =
    std::function<void(const void* sender, void* item, const std::string& itemStr, int progressPercent, bool& cancel)>;
using TStartEvent = std::function<void(const void* sender, void* item, const std::string& itemStr)>;
using TEndEvent = std::function<void(const void* sender, void* item, const std::string& itemStr)>;
using TScanDoneEvent = std::function<void(const void* sender)>;

// The debug-text sink every unit of the raw-disk library reports progress to.
class TDebug {
 public:
  void SetHandler(TDebugOutEvent handler);
  void DebugOut(const std::string& msg);

 private:
  std::mutex mutex_;
  TDebugOutEvent handler_;
};
TDebug& dbg();

// Switches the sector cache for every device; off at start.
extern std::atomic<bool> optCacheEnabled;

class TDevice {
 public:
  TDevice() = default;
  virtual ~TDevice();
  TDevice(const TDevice&) = delete;
  TDevice& operator=(const TDevice&) = delete;

  // Reads through the cache when it is on for this device, straight from the drive otherwise.
  // `showErrors` reaches physical reads only (their abort/retry/ignore question).
  bool ReadSec(std::uint64_t sector, std::uint16_t count, void* buffer, bool showErrors);
  // Writes straight to the drive; the cache lines of this device that overlap the sectors are
  // dropped, so no later read sees the bytes from before the write.
  bool WriteSec(std::uint64_t sector, std::uint16_t count, const void* buffer, bool unused, bool showErrors);
  void UseCache(bool on) { useCache = on; }
  // Drops every cache line of this device (lines of other devices stay).
  void InvalidateCache();
  // Ten times the single-sector reads that finish within 100 ms, capped at one cache line;
  // 0 (no cache) for a device of fewer than 2,048 sectors or one whose reads fail.
  void DetectCacheLineSize();

  bool useCache = false;
  std::string name;
  std::uint8_t kind = 0xFF;  // 0 physical disk, 1 logical drive; anything else reads nothing
  std::uint8_t driveType = 0;
  std::uint8_t mediaFlags = 0;
  std::uint64_t totalSectors = 0;
  std::uint16_t bytesPerSector = 512;
  std::uint16_t deviceFlags = 0;  // bit 0: DetectDrives mounts nothing here
  std::uint8_t driveNumber = 0;
  std::uint32_t cacheLineSize = 0;  // sectors per cache line; 0 bypasses the cache

 protected:
  // The drive's own sectors, past the cache: the raw sector unit of the device's kind. A test
  // device serves them from memory.
  virtual bool DirectRead(std::uint64_t sector, std::uint64_t count, void* buffer, bool showErrors);
  virtual bool DirectWrite(std::uint64_t sector, std::uint16_t count, const void* buffer, bool unused, bool showErrors);
};

// The cache's line size in bytes and its line count.
constexpr std::uint32_t kCacheLineBytes = 2u << 20;
constexpr int kCacheLines = 4;

// The logical drive behind a mount point ("X:\" or "\\?\X:\") as a device, when it is a
// removable, fixed or RAM drive whose sectors read and whose file system's name begins with
// `fileSystem` ("FAT", "NTFS"); null otherwise, with `error` saying why.
std::unique_ptr<TDevice> OpenDriveDevice(const std::string& mountPoint, const std::string& fileSystem,
                                         std::string& error);

class TDeviceList {
 public:
  void clear() { devices_.clear(); }
  int count() const { return static_cast<int>(devices_.size()); }
  int IndexOf(const TDevice* device) const;
  TDevice* GetDevice(int index) const { return devices_.at(static_cast<std::size_t>(index)).get(); }
  std::string GetDeviceText(int index, bool withSize) const;
  // Every drive C: to Z: of a disk type (removable, fixed, CD-ROM, RAM disk) whose parameters read.
  void DetectDevices(TDebugOutEvent onDebugOut);
  void Add(std::unique_ptr<TDevice> device) { devices_.push_back(std::move(device)); }

 private:
  std::vector<std::unique_ptr<TDevice>> devices_;
};

class TCustomDirectory;

// One row of a client's list of files: a caption and its columns.
struct TListItem {
  std::string Caption;
  std::vector<std::string> SubItems;
};

class TCustomFile {
 public:
  virtual ~TCustomFile() = default;
  virtual std::string GetPath(const TCustomDirectory* stop) const = 0;
  virtual bool Rename(const std::string& newName) = 0;
  // Shows the file in a list row: the caption its name, column 0 its size, column 2 where it
  // lies (a row with fewer columns gets them).
  virtual void ChangeListViewItem(TListItem& item) const = 0;
  void Assign(const TCustomFile& source);

  std::string name;
  std::uint16_t writeTime = 0, writeDate = 0, accessDate = 0, creationDate = 0;
  std::int64_t size = 0;
  TCustomDrive* drive = nullptr;
  std::uint8_t deleted = 0;   // 1: found deleted
  std::uint8_t recovery = 0;  // for deleted entries: 1 first cluster free, 2 otherwise
  TCustomDirectory* parent = nullptr;
};

class TCustomDirectory {
 public:
  virtual ~TCustomDirectory() { DeleteChildren(); }
  virtual std::string GetPath(const TCustomDirectory* stop) const = 0;
  virtual bool Rename(const std::string& newName) = 0;
  virtual bool ChildIsSubDir() const = 0;
  void DeleteChildren() { children.reset(); }

  std::string name;
  std::uint16_t writeTime = 0, writeDate = 0, accessDate = 0, creationDate = 0;
  TCustomDrive* drive = nullptr;
  std::uint8_t deleted = 0;  // bit 0: found deleted
  std::uint8_t recovery = 0;
  // One child: a file or a directory, owned.
  struct Child {
    std::unique_ptr<TCustomFile> file;
    std::unique_ptr<TCustomDirectory> directory;
  };
  // In directory order; null until the children are read.
  std::unique_ptr<std::vector<Child>> children;
  TCustomDirectory* parent = nullptr;
};

class TCustomDrive {
 public:
  virtual ~TCustomDrive() = default;
  virtual bool ReadSec(std::uint64_t sector, std::uint16_t count, void* buffer, bool showErrors) = 0;
  virtual bool MountDrive(bool flag) = 0;
  virtual bool ScanDrive(const std::string& fileMask, bool showDeleted, bool deletedOnly) = 0;

  TProgressEvent onProgress;
  TFoundItemEvent onFoundItem;
  TScanDoneEvent onScanDone;
  TStartEvent onStart;
  TEndEvent onEnd;
  TDevice* device = nullptr;  // not owned
  std::string name;
  bool isVirtual = false;
  std::uint64_t bootSector = 0;
  std::uint64_t sectorOffset = 0;  // added to every sector a drive reads
  std::uint64_t totalSectors = 0;
};

class TDriveList {
 public:
  void clear() { drives_.clear(); }
  int count() const { return static_cast<int>(drives_.size()); }
  TCustomDrive* GetDrive(int index) const { return drives_.at(static_cast<std::size_t>(index)).get(); }
  // Mounts the file system of a logical drive's device: NTFS or FAT.
  void DetectDrives(TDevice* device);
  void AddVirtualDrive(TDevice* device, std::unique_ptr<TCustomDrive> drive, std::uint64_t bootSector,
                       std::uint64_t sectorOffset, std::uint64_t totalSectors, bool mountFlag);

 private:
  // The reader of a file system by its upper-cased name; null for one no reader of this package reads.
  static std::unique_ptr<TCustomDrive> MakeDriveFor(const std::string& fileSystem);
  std::vector<std::unique_ptr<TCustomDrive>> drives_;
};

}  // namespace ZVVolScan
