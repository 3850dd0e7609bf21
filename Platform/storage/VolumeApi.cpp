// Volume functions, volume handles and their controls (shared logic over the volume table and
// the file-system readers; host calls: statvfs, stat and the image files).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "Platform/core/HostCalls.h"
#include "Platform/core/KeptFile.h"
#include "Platform/core/LittleEndian.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/security/Token.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/StorageInternal.h"
#include "Platform/storage/VolumeFiles.h"
#include "Platform/storage/VolumeMoves.h"
#include "Platform/storage/VolumeTableScope.h"

namespace fs = std::filesystem;

namespace win {

using namespace storage;

namespace {

// ---------------------------------------------------------------- names

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '\\') s += '\\';
  return s;
}

bool EndsWithSlash(std::string_view s) { return !s.empty() && s.back() == '\\'; }

// "\\?\D:\x" -> "D:\x"; other forms unchanged. Drive letters are upper-cased.
std::string CanonicalMountPath(std::string_view path) {
  if (IsVolumeGuidPath(path)) return WithSlash(std::string(path));
  std::string p = NormalizeWinPath(StripLongPathPrefix(path));
  return WithSlash(p);
}

const VolumeEntry* ByName(const std::vector<VolumeEntry>& t, std::string_view name) {
  std::string n = WithSlash(std::string(name));
  for (const auto& v : t)
    if (NamesEqual(v.volumeName, n)) return &v;
  return nullptr;
}

const VolumeEntry* ByLetter(const std::vector<VolumeEntry>& t, char letter) {
  for (const auto& v : t)
    if (v.driveLetter && v.driveLetter == letter) return &v;
  return nullptr;
}

const VolumeEntry* ByMountFolder(const std::vector<VolumeEntry>& t, std::string_view folder) {
  for (const auto& v : t)
    for (const auto& m : v.mountFolders)
      if (NamesEqual(m, folder)) return &v;
  return nullptr;
}

// The volume whose root is exactly this mount point ("D:\", a mounted folder or a GUID path).
const VolumeEntry* ByRoot(const std::vector<VolumeEntry>& t, std::string_view root) {
  if (IsVolumeGuidPath(root)) return ByName(t, root);
  std::string p;
  if (root.size() > 49 && IsVolumeGuidPath(root.substr(0, 49))) {
    // A folder below a volume's GUID root: the same folder below the volume's first path name.
    const VolumeEntry* base = ByName(t, root.substr(0, 49));
    if (!base) return nullptr;
    std::string first = base->driveLetter ? std::string(1, base->driveLetter) + ":\\"
                                          : (base->mountFolders.empty() ? std::string() : base->mountFolders[0]);
    if (first.empty()) return nullptr;
    p = CanonicalMountPath(first + std::string(root.substr(49)));
  } else {
    p = CanonicalMountPath(root);
  }
  if (p.size() == 3 && p[1] == ':') return ByLetter(t, p[0]);
  return ByMountFolder(t, p);
}

bool LoadTable(std::vector<VolumeEntry>& t) { return GetVolumeTable(t); }

// LoadTable for a call that only looks: the kept table itself, not a copy.
std::shared_ptr<const std::vector<VolumeEntry>> LoadSharedTable() {
  if (auto t = SharedTable()) return t;
  if (!EnsureVolumeTable()) return nullptr;
  return SharedTable();
}

std::vector<std::string> PathNamesOf(const VolumeEntry& v) {
  std::vector<std::string> names;
  if (v.driveLetter) names.push_back(std::string(1, v.driveLetter) + ":\\");
  for (const auto& m : v.mountFolders) names.push_back(m);
  return names;
}

// Longest mount point containing a normalised drive path (with trailing backslash).
std::string MountPointOf(const std::vector<VolumeEntry>& t, const std::string& path) {
  std::string best;
  auto consider = [&](const std::string& root) {
    if (root.size() > best.size() && path.size() >= root.size() &&
        NamesEqual(std::string_view(path).substr(0, root.size()), root))
      best = root;
  };
  char root[] = "?:\\";
  for (const auto& v : t) {
    if (v.driveLetter) {
      root[0] = v.driveLetter;
      consider(root);
    }
    for (const auto& m : v.mountFolders) consider(m);
  }
  // A drive's root (a letter, a colon and a backslash) never beats a volume's match as long: a
  // path on an image volume needs no look at the drive table.
  if (best.size() >= 3) return best;
  for (const auto& d : GetDriveTable()) consider(std::string(1, d.letter) + ":\\");
  return best;
}

thread_local std::string t_diagnostic;

struct FsInfo {
  FileSystemFacts facts;
  bool free = false;
};

// Reads the facts of an image or device volume; folder volumes have none.
bool LoadFacts(const VolumeEntry& v, FileSystemFacts& facts, bool countFree, const ByteSource* open = nullptr) {
  std::unique_ptr<ByteSource> own;
  if (!open) {
    own = OpenVolumeSource(v);
    if (!own) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    open = own.get();
  }
  if (FsError e = ReadFileSystemFacts(*open, facts, false)) {
    t_diagnostic = e.message;
    SetLastError(ERROR_UNRECOGNIZED_VOLUME);
    return false;
  }
  // Past the boot structures the volume is recognized: damage there is the disk's, as every
  // control that reads the bitmap reports it, so one damage gives one error whoever meets it.
  if (countFree) {
    if (FsError e = CountFreeClusters(*open, facts)) {
      t_diagnostic = e.message;
      SetLastError(ERROR_DISK_CORRUPT);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- handles

struct VolumeFind {
  std::vector<std::string> names;
  std::size_t next = 0;
};
// Volume handles and the mount manager live in the kernel's handle table, so CloseHandle
// closes them as it closes every other handle.
struct VolumeHandle final : kernel::KernelObject {
  kernel::ObjectType Type() const override { return kernel::ObjectType::Volume; }
  bool mountManager = false;
  bool disk = false;  // \\.\PhysicalDriveN: the whole image or device, `entry` with offset 0
  VolumeEntry entry;
  ACCESS_MASK access = 0;
  std::unique_ptr<ByteSource> source;  // only with data access
  std::unique_ptr<FileSystemFacts> facts;
  std::unique_ptr<NtfsRecords> records;  // the MFT's map and bitmap, read at the first record asked for
  std::uint64_t position = 0;            // of ReadFile
  std::unique_ptr<MoveSession> moves;    // from the first FSCTL_MOVE_FILE until the handle closes
  std::mutex mutex;
};
using HandleObject = std::variant<VolumeFind>;

class Handles {
 public:
  static Handles& Instance() {
    static Handles h;
    return h;
  }
  HANDLE Add(HandleObject o) {
    std::lock_guard lock(mutex_);
    std::uintptr_t id = next_;
    next_ += 4;
    objects_.emplace(id, std::move(o));
    return reinterpret_cast<HANDLE>(id);
  }
  template <class T>
  T* Get(HANDLE h) {  // caller holds no lock on the map beyond the call; objects are stable in the map
    std::lock_guard lock(mutex_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == objects_.end()) return nullptr;
    return std::get_if<T>(&it->second);
  }
  bool Remove(HANDLE h) {
    std::lock_guard lock(mutex_);
    return objects_.erase(reinterpret_cast<std::uintptr_t>(h)) != 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::uintptr_t, HandleObject> objects_;
  std::uintptr_t next_ = 0x5A0000;
};

// ---------------------------------------------------------------- buffer layouts
//
// Offsets of the fields of Windows' buffers, named after the fields (64-bit layout, natural
// alignment), so each control reads as the structure it fills.

// STORAGE_PROPERTY_QUERY
constexpr std::size_t kPropertyQueryPropertyId = 0;
constexpr std::size_t kPropertyQueryQueryType = 4;
constexpr std::size_t kPropertyQuerySize = 12;
constexpr DWORD StorageDeviceProperty = 0;
constexpr DWORD PropertyStandardQuery = 0;
constexpr DWORD PropertyExistsQuery = 1;

// STORAGE_DEVICE_DESCRIPTOR; its strings follow the fixed part.
constexpr std::size_t kDeviceDescriptorVersion = 0;
constexpr std::size_t kDeviceDescriptorSize = 4;
constexpr std::size_t kDeviceDescriptorDeviceType = 8;
constexpr std::size_t kDeviceDescriptorRemovableMedia = 10;
constexpr std::size_t kDeviceDescriptorVendorIdOffset = 12;
constexpr std::size_t kDeviceDescriptorProductIdOffset = 16;
constexpr std::size_t kDeviceDescriptorProductRevisionOffset = 20;
constexpr std::size_t kDeviceDescriptorSerialNumberOffset = 24;
constexpr std::size_t kDeviceDescriptorBusType = 28;
constexpr std::size_t kDeviceDescriptorFixedSize = 40;
constexpr std::size_t kDeviceDescriptorHeader = 8;  // Version and Size: the least a caller may ask for
constexpr BYTE kScsiCdRomDeviceType = 5;

// STORAGE_DEVICE_NUMBER
constexpr std::size_t kDeviceNumberDeviceType = 0;
constexpr std::size_t kDeviceNumberDeviceNumber = 4;
constexpr std::size_t kDeviceNumberPartitionNumber = 8;
constexpr std::size_t kDeviceNumberSize = 12;

// PARTITION_INFORMATION_EX (with its PARTITION_INFORMATION_MBR) and PARTITION_INFORMATION: where
// each keeps the fields both report.
struct PartitionLayout {
  std::size_t size;
  std::optional<std::size_t> partitionStyle;  // only in the _EX form
  std::size_t startingOffset;
  std::size_t partitionLength;
  std::size_t partitionNumber;
  std::size_t partitionType;
  std::size_t recognizedPartition;
};
constexpr PartitionLayout kPartitionInfoEx{.size = 144,
                                           .partitionStyle = 0,
                                           .startingOffset = 8,
                                           .partitionLength = 16,
                                           .partitionNumber = 24,
                                           .partitionType = 32,  // Mbr.PartitionType
                                           .recognizedPartition = 34};  // Mbr.RecognizedPartition
constexpr PartitionLayout kPartitionInfo{.size = 32,
                                         .partitionStyle = std::nullopt,
                                         .startingOffset = 0,
                                         .partitionLength = 8,
                                         .partitionNumber = 20,
                                         .partitionType = 24,
                                         .recognizedPartition = 26};

// GET_LENGTH_INFORMATION
constexpr std::size_t kLengthInfoLength = 0;
constexpr std::size_t kLengthInfoSize = 8;

// DISK_GEOMETRY
constexpr std::size_t kDiskGeometryCylinders = 0;
constexpr std::size_t kDiskGeometryMediaType = 8;
constexpr std::size_t kDiskGeometryTracksPerCylinder = 12;
constexpr std::size_t kDiskGeometrySectorsPerTrack = 16;
constexpr std::size_t kDiskGeometryBytesPerSector = 20;
constexpr std::size_t kDiskGeometrySize = 24;

// STARTING_LCN_INPUT_BUFFER, and VOLUME_BITMAP_BUFFER whose bits follow its header
constexpr std::size_t kStartingLcnInputStartingLcn = 0;
constexpr std::size_t kStartingLcnInputSize = 8;
constexpr std::size_t kVolumeBitmapStartingLcn = 0;
constexpr std::size_t kVolumeBitmapBitmapSize = 8;
constexpr std::size_t kVolumeBitmapBuffer = 16;

// FILESYSTEM_STATISTICS, followed by the file system's own statistics
constexpr std::size_t kFileSystemStatisticsFileSystemType = 0;
constexpr std::size_t kFileSystemStatisticsVersion = 2;
constexpr std::size_t kFileSystemStatisticsSizeOfCompleteStructure = 4;
constexpr std::size_t kNtfsStatisticsSize = 212;
constexpr std::size_t kFatStatisticsSize = 24;

// NTFS_VOLUME_DATA_BUFFER
constexpr std::size_t kNtfsVolumeDataVolumeSerialNumber = 0;
constexpr std::size_t kNtfsVolumeDataNumberSectors = 8;
constexpr std::size_t kNtfsVolumeDataTotalClusters = 16;
constexpr std::size_t kNtfsVolumeDataFreeClusters = 24;
constexpr std::size_t kNtfsVolumeDataTotalReserved = 32;
constexpr std::size_t kNtfsVolumeDataBytesPerSector = 40;
constexpr std::size_t kNtfsVolumeDataBytesPerCluster = 44;
constexpr std::size_t kNtfsVolumeDataBytesPerFileRecordSegment = 48;
constexpr std::size_t kNtfsVolumeDataClustersPerFileRecordSegment = 52;
constexpr std::size_t kNtfsVolumeDataMftValidDataLength = 56;
constexpr std::size_t kNtfsVolumeDataMftStartLcn = 64;
constexpr std::size_t kNtfsVolumeDataMft2StartLcn = 72;
constexpr std::size_t kNtfsVolumeDataMftZoneStart = 80;
constexpr std::size_t kNtfsVolumeDataMftZoneEnd = 88;

// MOUNTMGR_MOUNT_POINT (also each entry of MOUNTMGR_MOUNT_POINTS): three strings, each an
// offset from the start of the whole buffer and a length in bytes.
constexpr std::size_t kMountPointSymbolicLinkNameOffset = 0;
constexpr std::size_t kMountPointSymbolicLinkNameLength = 4;
constexpr std::size_t kMountPointUniqueIdOffset = 8;
constexpr std::size_t kMountPointUniqueIdLength = 12;
constexpr std::size_t kMountPointDeviceNameOffset = 16;
constexpr std::size_t kMountPointDeviceNameLength = 20;
// MOUNTMGR_MOUNT_POINTS
constexpr std::size_t kMountPointsSize = 0;
constexpr std::size_t kMountPointsNumberOfMountPoints = 4;
constexpr std::size_t kMountPointsMountPoints = 8;

// ---------------------------------------------------------------- output buffers

// Copies a fixed-size structure: a short buffer gets nothing.
bool Deliver(const std::vector<std::uint8_t>& data, void* out, DWORD outSize, DWORD* returned) {
  if (!out || outSize < data.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(out, data.data(), data.size());
  if (returned) *returned = static_cast<DWORD>(data.size());
  return true;
}

// Copies what fits of a variable structure; a short buffer gets ERROR_MORE_DATA.
bool DeliverPartial(const std::vector<std::uint8_t>& data, std::size_t minimum, void* out, DWORD outSize,
                    DWORD* returned) {
  if (!out || outSize < minimum) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::size_t n = std::min<std::size_t>(outSize, data.size());
  std::memcpy(out, data.data(), n);
  if (returned) *returned = static_cast<DWORD>(n);
  if (n < data.size()) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  return true;
}

std::uint8_t PartitionType(const FileSystemFacts* f, std::uint64_t length) {
  if (!f) return 0;
  switch (f->kind) {
    case FsKind::Fat12: return 0x01;
    case FsKind::Fat16: return length < (32u << 20) ? 0x04 : 0x06;
    case FsKind::Fat32: return 0x0C;
    case FsKind::Ntfs: return 0x07;
  }
  return 0;
}

// ---------------------------------------------------------------- mount manager

struct MountPoint {
  std::string symbolicLink;
  std::string uniqueId;
  std::string deviceName;
};

// Where each string of a mount point is described: its offset field and its length field.
struct MountPointString {
  std::size_t offsetField;
  std::size_t lengthField;
  std::string MountPoint::*text;
  bool utf16;  // the unique id is raw bytes
};
constexpr MountPointString kMountPointStrings[] = {
    {kMountPointSymbolicLinkNameOffset, kMountPointSymbolicLinkNameLength, &MountPoint::symbolicLink, true},
    {kMountPointUniqueIdOffset, kMountPointUniqueIdLength, &MountPoint::uniqueId, false},
    {kMountPointDeviceNameOffset, kMountPointDeviceNameLength, &MountPoint::deviceName, true},
};

std::vector<MountPoint> PointsOf(const VolumeEntry& v) {
  std::string guid = v.volumeName.substr(10, 38);  // {....}
  std::string device = "\\Device\\HarddiskVolume" + std::to_string(v.deviceNumber + 1);
  std::string uid = "ZVMID:" + guid;
  std::vector<MountPoint> p;
  p.push_back({"\\??\\Volume" + guid, uid, device});
  if (v.driveLetter) p.push_back({std::string("\\DosDevices\\") + v.driveLetter + ":", uid, device});
  return p;
}

bool ReadWideField(const std::uint8_t* in, DWORD inSize, const MountPointString& field, std::string& out) {
  std::uint32_t off = ReadLe32(in + field.offsetField);
  std::uint16_t len = ReadLe16(in + field.lengthField);
  out.clear();
  if (len == 0) return true;
  if (off > inSize || len > inSize - off || (field.utf16 && len % 2)) return false;
  if (!field.utf16) {
    out.assign(reinterpret_cast<const char*>(in + off), len);
    return true;
  }
  auto text = Utf16LEBytesToUtf8(in + off, len);
  if (!text) return false;
  out = *text;
  return true;
}

bool QueryPoints(const void* inBuffer, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  if (!inBuffer || inSize < kMountMgrMountPointSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto* in = static_cast<const std::uint8_t*>(inBuffer);
  MountPoint q;
  for (const auto& field : kMountPointStrings) {
    if (!ReadWideField(in, inSize, field, q.*field.text)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return false;
  std::vector<MountPoint> result;
  for (const auto& v : t) {
    auto points = PointsOf(v);
    if (!q.symbolicLink.empty() &&
        std::none_of(points.begin(), points.end(), [&](const MountPoint& p) { return NamesEqual(p.symbolicLink, q.symbolicLink); }))
      continue;
    for (const auto& p : points) {
      if (!q.uniqueId.empty() && p.uniqueId != q.uniqueId) continue;
      if (!q.deviceName.empty() && !NamesEqual(p.deviceName, q.deviceName)) continue;
      result.push_back(p);
    }
  }
  if (result.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::size_t const strings = kMountPointsMountPoints + kMountMgrMountPointSize * result.size();
  std::vector<std::uint8_t> b(strings, 0);
  for (std::size_t i = 0; i < result.size(); ++i) {
    std::size_t const entry = kMountPointsMountPoints + kMountMgrMountPointSize * i;
    for (const auto& field : kMountPointStrings) {
      const std::string& text = result[i].*field.text;
      std::vector<std::uint8_t> bytes = field.utf16 ? Utf8ToUtf16LEBytes(text) : std::vector<std::uint8_t>(text.begin(), text.end());
      WriteLe32(b, entry + field.offsetField, static_cast<std::uint32_t>(bytes.empty() ? 0 : b.size()));
      WriteLe16(b, entry + field.lengthField, static_cast<WORD>(bytes.size()));
      b.insert(b.end(), bytes.begin(), bytes.end());
    }
  }
  WriteLe32(b, kMountPointsSize, static_cast<std::uint32_t>(b.size()));
  WriteLe32(b, kMountPointsNumberOfMountPoints, static_cast<std::uint32_t>(result.size()));
  if (!out || outSize < kMountPointsMountPoints) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  if (outSize < b.size()) {  // the caller learns the size it needs
    std::memcpy(out, b.data(), kMountPointsMountPoints);
    if (returned) *returned = static_cast<DWORD>(kMountPointsMountPoints);
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  std::memcpy(out, b.data(), b.size());
  if (returned) *returned = static_cast<DWORD>(b.size());
  return true;
}

// ---------------------------------------------------------------- volume controls

bool HasDataAccess(ACCESS_MASK a) {
  return (a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | MAXIMUM_ALLOWED)) != 0;
}

const FileSystemFacts* HandleFacts(VolumeHandle& h) {
  // Called with h.mutex held.
  if (!h.facts) {
    if (!h.source) {
      SetLastError(h.entry.kind == VolumeEntry::Kind::Folder ? ERROR_INVALID_FUNCTION : ERROR_ACCESS_DENIED);
      return nullptr;
    }
    auto f = std::make_unique<FileSystemFacts>();
    if (!LoadFacts(h.entry, *f, false, h.source.get())) return nullptr;
    h.facts = std::move(f);
  }
  return h.facts.get();
}

std::uint64_t SourceLength(VolumeHandle& h) {
  if (h.source) return h.source->Size();
  auto s = OpenVolumeSource(h.entry);
  return s ? s->Size() : 0;
}


// One DeviceIoControl call on a volume handle, whose mutex is held.
struct ControlCall {
  VolumeHandle& h;
  const BYTE* in;
  DWORD inSize;
  void* out;
  DWORD outSize;
  DWORD* returned;

  const VolumeEntry& Volume() const { return h.entry; }
  bool IsCdRom() const { return h.entry.driveType == DRIVE_CDROM; }
  bool IsFolder() const { return h.entry.kind == VolumeEntry::Kind::Folder; }
  bool Deliver(const std::vector<std::uint8_t>& data) const { return win::Deliver(data, out, outSize, returned); }
};

bool QueryProperty(const ControlCall& c) {
  if (!c.in || c.inSize < kPropertyQuerySize) return FailWith(ERROR_INVALID_PARAMETER);
  DWORD const property = ReadLe32(c.in + kPropertyQueryPropertyId);
  DWORD const type = ReadLe32(c.in + kPropertyQueryQueryType);
  if (property != StorageDeviceProperty || (type != PropertyStandardQuery && type != PropertyExistsQuery))
    return FailWith(ERROR_NOT_SUPPORTED);
  if (type == PropertyExistsQuery) return true;
  const VolumeEntry& v = c.Volume();
  std::vector<std::uint8_t> b(kDeviceDescriptorFixedSize, 0);
  auto addString = [&](std::size_t field, const std::string& s) {
    WriteLe32(b, field, static_cast<std::uint32_t>(b.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  addString(kDeviceDescriptorVendorIdOffset, "Zelvo");
  addString(kDeviceDescriptorProductIdOffset, v.kind == VolumeEntry::Kind::Device ? "Block Device" : "Virtual Disk");
  addString(kDeviceDescriptorProductRevisionOffset, "1.0");
  addString(kDeviceDescriptorSerialNumberOffset, v.volumeName.substr(11, 8));
  WriteLe32(b, kDeviceDescriptorVersion, static_cast<std::uint32_t>(kDeviceDescriptorFixedSize));
  WriteLe32(b, kDeviceDescriptorSize, static_cast<std::uint32_t>(b.size()));
  b[kDeviceDescriptorDeviceType] = c.IsCdRom() ? kScsiCdRomDeviceType : 0;
  b[kDeviceDescriptorRemovableMedia] = v.driveType == DRIVE_REMOVABLE || c.IsCdRom() ? 1 : 0;
  DWORD bus = v.driveType == DRIVE_REMOVABLE ? BusTypeUsb
              : v.kind == VolumeEntry::Kind::Image ? (c.IsCdRom() ? BusTypeAta : BusTypeFileBackedVirtual)
                                                   : BusTypeSata;
  WriteLe32(b, kDeviceDescriptorBusType, bus);
  // As much of the descriptor as fits; Size tells the caller how much there is.
  if (!c.out || c.outSize < kDeviceDescriptorHeader) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  std::size_t n = std::min<std::size_t>(c.outSize, b.size());
  std::memcpy(c.out, b.data(), n);
  if (c.returned) *c.returned = static_cast<DWORD>(n);
  return true;
}

bool GetDeviceNumber(const ControlCall& c) {
  std::vector<std::uint8_t> b(kDeviceNumberSize, 0);
  WriteLe32(b, kDeviceNumberDeviceType, c.IsCdRom() ? FILE_DEVICE_CD_ROM : FILE_DEVICE_DISK);
  WriteLe32(b, kDeviceNumberDeviceNumber, c.Volume().deviceNumber);
  // A CD or a floppy has no partitions.
  WriteLe32(b, kDeviceNumberPartitionNumber, c.IsCdRom() || c.Volume().floppy ? 0xFFFFFFFFu : 1u);
  return c.Deliver(b);
}

// Both partition controls: every volume is the one partition of its disk.
bool DeliverPartitionInfo(const ControlCall& c, const PartitionLayout& layout) {
  if (c.IsFolder() || c.IsCdRom() || c.Volume().floppy) return FailWith(ERROR_INVALID_FUNCTION);
  std::uint64_t const length = SourceLength(c.h);
  std::uint8_t const type = PartitionType(c.h.source ? HandleFacts(c.h) : nullptr, length);  // 0: not recognized
  std::vector<std::uint8_t> b(layout.size, 0);
  if (layout.partitionStyle) WriteLe32(b, *layout.partitionStyle, PARTITION_STYLE_MBR);
  WriteLe64(b, layout.startingOffset, c.Volume().offset);
  WriteLe64(b, layout.partitionLength, length);
  WriteLe32(b, layout.partitionNumber, 1);
  b[layout.partitionType] = type;
  b[layout.recognizedPartition] = type ? 1 : 0;
  return c.Deliver(b);
}

bool GetPartitionInfoEx(const ControlCall& c) { return DeliverPartitionInfo(c, kPartitionInfoEx); }
bool GetPartitionInfo(const ControlCall& c) { return DeliverPartitionInfo(c, kPartitionInfo); }

bool GetLengthInfo(const ControlCall& c) {
  if (c.IsFolder()) return FailWith(ERROR_INVALID_FUNCTION);
  std::vector<std::uint8_t> b(kLengthInfoSize, 0);
  WriteLe64(b, kLengthInfoLength, SourceLength(c.h));
  return c.Deliver(b);
}

// A floppy's geometry is its format's, known by its size; a disk has the translated geometry
// Windows reports for large disks (255 heads, 63 sectors per track).
struct DriveGeometry {
  std::uint64_t bytes;
  DWORD mediaType;
  std::uint64_t cylinders;
  DWORD heads;
  DWORD sectorsPerTrack;
};
constexpr DriveGeometry kFloppyFormats[] = {
    {368640, F5_360_512, 40, 2, 9},    {737280, F3_720_512, 80, 2, 9},     {1228800, F5_1Pt2_512, 80, 2, 15},
    {1474560, F3_1Pt44_512, 80, 2, 18}, {2949120, F3_2Pt88_512, 80, 2, 36},
};

bool GetDriveGeometry(const ControlCall& c) {
  if (c.IsFolder() || c.IsCdRom()) return FailWith(ERROR_INVALID_FUNCTION);
  std::uint64_t const length = SourceLength(c.h);
  DriveGeometry g{length, c.Volume().driveType == DRIVE_REMOVABLE ? RemovableMedia : FixedMedia, length / (255 * 63 * 512),
                  255, 63};
  if (c.Volume().floppy)
    for (const DriveGeometry& format : kFloppyFormats)
      if (format.bytes == length) g = format;
  std::vector<std::uint8_t> b(kDiskGeometrySize, 0);
  WriteLe64(b, kDiskGeometryCylinders, g.cylinders);
  WriteLe32(b, kDiskGeometryMediaType, g.mediaType);
  WriteLe32(b, kDiskGeometryTracksPerCylinder, g.heads);
  WriteLe32(b, kDiskGeometrySectorsPerTrack, g.sectorsPerTrack);
  WriteLe32(b, kDiskGeometryBytesPerSector, 512);
  return c.Deliver(b);
}

bool GetVolumeBitmap(const ControlCall& c) {
  if (!HasDataAccess(c.h.access)) return FailWith(ERROR_ACCESS_DENIED);
  if (!c.in || c.inSize < kStartingLcnInputSize) return FailWith(ERROR_INVALID_PARAMETER);
  if (!c.out || c.outSize < kVolumeBitmapBuffer) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  const FileSystemFacts* f = HandleFacts(c.h);
  if (!f) return false;
  auto start = static_cast<std::int64_t>(ReadLe64(c.in + kStartingLcnInputStartingLcn));
  if (start < 0 || static_cast<std::uint64_t>(start) >= f->clusterCount) return FailWith(ERROR_INVALID_PARAMETER);
  // The bitmap starts at a whole byte, and gives as many clusters as fit in the buffer.
  std::uint64_t lcn = static_cast<std::uint64_t>(start) & ~7ull;
  std::uint64_t size = f->clusterCount - lcn;
  std::uint64_t fit = std::min<std::uint64_t>(size, (std::uint64_t(c.outSize) - kVolumeBitmapBuffer) * 8);
  std::vector<std::uint8_t> b(kVolumeBitmapBuffer, 0);
  std::vector<std::uint8_t> bits;
  // With moves answered but not yet written: the volume as they leave it.
  const ByteSource* view = c.h.moves && c.h.moves->View() ? c.h.moves->View() : c.h.source.get();
  if (FsError e = ReadVolumeBitmap(*view, *f, lcn, fit, bits)) {
    t_diagnostic = e.message;
    return FailWith(ERROR_DISK_CORRUPT);
  }
  WriteLe64(b, kVolumeBitmapStartingLcn, lcn);
  WriteLe64(b, kVolumeBitmapBitmapSize, size);
  b.insert(b.end(), bits.begin(), bits.end());
  std::memcpy(c.out, b.data(), b.size());
  if (c.returned) *c.returned = static_cast<DWORD>(b.size());
  return fit == size || FailWith(ERROR_MORE_DATA);
}

bool GetFileSystemStatistics(const ControlCall& c) {
  const FileSystemFacts* f = HandleFacts(c.h);
  if (!f) return false;
  bool ntfs = f->kind == FsKind::Ntfs;
  std::size_t specific = ntfs ? kNtfsStatisticsSize : kFatStatisticsSize;
  // One structure per processor, each padded to 64 bytes; the machine has one.
  std::size_t complete = (kFileSystemStatisticsSize + specific + 63) / 64 * 64;
  std::vector<std::uint8_t> b(complete, 0);
  WriteLe16(b, kFileSystemStatisticsFileSystemType, ntfs ? FILESYSTEM_STATISTICS_TYPE_NTFS : FILESYSTEM_STATISTICS_TYPE_FAT);
  WriteLe16(b, kFileSystemStatisticsVersion, 1);
  WriteLe32(b, kFileSystemStatisticsSizeOfCompleteStructure, static_cast<std::uint32_t>(complete));
  return DeliverPartial(b, kFileSystemStatisticsSize, c.out, c.outSize, c.returned);
}

// The facts of an NTFS volume whose handle may read its data; null with the last error set.
const FileSystemFacts* NtfsDataFacts(const ControlCall& c) {
  if (!HasDataAccess(c.h.access)) {
    FailWith(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const FileSystemFacts* f = HandleFacts(c.h);
  if (f && f->kind != FsKind::Ntfs) {
    FailWith(ERROR_INVALID_FUNCTION);
    return nullptr;
  }
  return f;
}

bool GetNtfsVolumeData(const ControlCall& c) {
  const FileSystemFacts* f = NtfsDataFacts(c);
  if (!f) return false;
  if (!c.out || c.outSize < kNtfsVolumeDataSize) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> bits;
  if (FsError e = ReadVolumeBitmap(*c.h.source, *f, 0, f->clusterCount, bits)) {
    t_diagnostic = e.message;
    return FailWith(ERROR_DISK_CORRUPT);
  }
  std::uint64_t used = 0;
  for (auto byte : bits) used += static_cast<unsigned>(__builtin_popcount(byte));
  std::vector<std::uint8_t> b(kNtfsVolumeDataSize, 0);
  WriteLe64(b, kNtfsVolumeDataVolumeSerialNumber, f->serial);
  WriteLe64(b, kNtfsVolumeDataNumberSectors, f->totalSectors);
  WriteLe64(b, kNtfsVolumeDataTotalClusters, f->clusterCount);
  WriteLe64(b, kNtfsVolumeDataFreeClusters, f->clusterCount - used);
  WriteLe64(b, kNtfsVolumeDataTotalReserved, 0);
  WriteLe32(b, kNtfsVolumeDataBytesPerSector, f->bytesPerSector);
  WriteLe32(b, kNtfsVolumeDataBytesPerCluster, f->bytesPerCluster);
  WriteLe32(b, kNtfsVolumeDataBytesPerFileRecordSegment, f->bytesPerFileRecord);
  WriteLe32(b, kNtfsVolumeDataClustersPerFileRecordSegment,
            f->bytesPerFileRecord >= f->bytesPerCluster ? f->bytesPerFileRecord / f->bytesPerCluster : 0);
  WriteLe64(b, kNtfsVolumeDataMftValidDataLength, f->mftValidDataLength);
  WriteLe64(b, kNtfsVolumeDataMftStartLcn, f->mftStartLcn);
  WriteLe64(b, kNtfsVolumeDataMft2StartLcn, f->mft2StartLcn);
  WriteLe64(b, kNtfsVolumeDataMftZoneStart, f->mftZoneStart);
  WriteLe64(b, kNtfsVolumeDataMftZoneEnd, f->mftZoneEnd);
  return c.Deliver(b);
}

bool GetNtfsFileRecord(const ControlCall& c) {
  const FileSystemFacts* f = NtfsDataFacts(c);
  if (!f) return false;
  if (!c.in || c.inSize < kNtfsFileRecordInputSize) return FailWith(ERROR_INVALID_PARAMETER);
  if (!c.out || c.outSize < kNtfsFileRecordBuffer + f->bytesPerFileRecord) return FailWith(ERROR_INSUFFICIENT_BUFFER);
  // A damaged MFT leaves no volume to recognise; a damaged record is that file's damage.
  auto damaged = [](const FsError& e, DWORD error) {
    t_diagnostic = e.message;
    return FailWith(error);
  };
  if (!c.h.records) {
    auto records = std::make_unique<NtfsRecords>();
    if (FsError e = records->Open(*c.h.source, *f)) return damaged(e, ERROR_UNRECOGNIZED_VOLUME);
    c.h.records = std::move(records);
  }
  std::uint64_t const asked = ReadLe64(c.in + kNtfsFileRecordReferenceNumber) & 0x0000FFFFFFFFFFFFull;
  std::uint64_t found = 0;
  std::vector<std::uint8_t> record;
  if (FsError e = c.h.records->HighestInUse(asked, found)) return damaged(e, ERROR_FILE_CORRUPT);
  if (FsError e = c.h.records->Read(found, record)) return damaged(e, ERROR_FILE_CORRUPT);
  std::vector<std::uint8_t> b(kNtfsFileRecordBuffer, 0);
  WriteLe64(b, kNtfsFileRecordReferenceNumber, found);
  WriteLe32(b, kNtfsFileRecordLength, static_cast<std::uint32_t>(record.size()));
  b.insert(b.end(), record.begin(), record.end());
  return c.Deliver(b);
}

// The handle's open group of moves written before anything else is asked of the handle, so the
// answer is the volume with every move answered done; a commit that fails is this call's failure.
bool CommitMoves(VolumeHandle& h) {
  if (!h.moves) return true;
  DWORD const rc = h.moves->Commit();
  h.facts.reset();
  h.records.reset();
  return rc == ERROR_SUCCESS || FailWith(rc);
}

bool MoveFile(const ControlCall& c) {
  if (c.IsFolder()) return FailWith(ERROR_INVALID_FUNCTION);
  if (!c.h.source) return FailWith(ERROR_ACCESS_DENIED);
  if (!c.in || c.inSize < kMoveFileDataSize) return FailWith(ERROR_INVALID_PARAMETER);
  MoveRequest request;
  auto const fileHandle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(ReadLe64(c.in + kMoveFileDataFileHandle)));
  request.startingVcn = static_cast<std::int64_t>(ReadLe64(c.in + kMoveFileDataStartingVcn));
  request.startingLcn = static_cast<std::int64_t>(ReadLe64(c.in + kMoveFileDataStartingLcn));
  request.clusterCount = ReadLe32(c.in + kMoveFileDataClusterCount);
  auto object = kernel::ReferenceHandle(fileHandle, 0, kernel::ObjectType::File);
  if (!object) return FailWith(ERROR_INVALID_HANDLE);
  // The file must be one of this volume's.
  auto const* opened = dynamic_cast<const VolumeFileHandle*>(object.get());
  std::shared_ptr<const VolumeFiles> view;
  VolumeFileEntry file;
  std::string stream;
  if (!opened || !opened->ImageVolumeFile(view, file, stream) || !view ||
      !NamesEqual(view->VolumeName(), c.h.entry.volumeName))
    return FailWith(ERROR_INVALID_PARAMETER);
  request.fileId = file.fileId;
  request.folder = (file.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  request.stream = stream;  // the handle's stream is the one that moves
  if (request.startingVcn < 0 || request.startingLcn < 0 || request.clusterCount == 0)
    return FailWith(ERROR_INVALID_PARAMETER);
  if (!c.h.moves) c.h.moves = std::make_unique<MoveSession>(c.h.entry);
  DWORD const rc = c.h.moves->Move(request);
  c.h.facts.reset();  // the free clusters changed place
  return rc == ERROR_SUCCESS || FailWith(rc);
}

// The controls a volume handle answers; any other code gives ERROR_INVALID_FUNCTION.
struct VolumeControlEntry {
  DWORD code;
  bool (*handler)(const ControlCall&);
};
constexpr VolumeControlEntry kVolumeControls[] = {
    {IOCTL_STORAGE_QUERY_PROPERTY, QueryProperty},
    {IOCTL_STORAGE_GET_DEVICE_NUMBER, GetDeviceNumber},
    {IOCTL_DISK_GET_PARTITION_INFO_EX, GetPartitionInfoEx},
    {IOCTL_DISK_GET_PARTITION_INFO, GetPartitionInfo},
    {IOCTL_DISK_GET_LENGTH_INFO, GetLengthInfo},
    {IOCTL_DISK_GET_DRIVE_GEOMETRY, GetDriveGeometry},
    {FSCTL_GET_VOLUME_BITMAP, GetVolumeBitmap},
    {FSCTL_FILESYSTEM_GET_STATISTICS, GetFileSystemStatistics},
    {FSCTL_GET_NTFS_VOLUME_DATA, GetNtfsVolumeData},
    {FSCTL_GET_NTFS_FILE_RECORD, GetNtfsFileRecord},
    {FSCTL_MOVE_FILE, MoveFile},
};

bool VolumeControl(VolumeHandle& h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                   DWORD* returned) {
  for (const auto& control : kVolumeControls) {
    if (control.code != code) continue;
    std::lock_guard lock(h.mutex);
    // The bitmap is asked between moves (where is there room now?): it is answered from the open
    // group, which a commit for each question would cut down to a move or two.
    if (code != FSCTL_MOVE_FILE && code != FSCTL_GET_VOLUME_BITMAP && !CommitMoves(h)) return false;
    return control.handler({h, static_cast<const BYTE*>(in), inSize, out, outSize, returned});
  }
  return FailWith(ERROR_INVALID_FUNCTION);
}

}  // namespace

// ---------------------------------------------------------------- enumeration and names

std::string GetVolumeDiagnostic() { return t_diagnostic; }

namespace storage {

void SetVolumeDiagnostic(std::string message) { t_diagnostic = std::move(message); }

namespace {
// Opened views of image volumes (by image and offset), each kept while its image file stays the same file, unchanged.
std::mutex g_imageMutex;
std::map<std::string, std::pair<FileStamp, std::shared_ptr<const VolumeFiles>>> g_images;
// The stamp each image had right after this process last wrote it under its lock. A view read
// of an image whose stamp is still that one is kept though the stamp is young: it stands for the
// writer's own bytes as much as a view carried across the writes would (NoteImageWrites).
std::map<std::string, FileStamp> g_ownStamps;
// The images this process holds locked for its moves, by their path: the stamp each has had since
// the last write told (unknown after a write not told), and the fork generation that holds the
// lock (a child inherits the lock, not the knowledge of its parent's writes). Sound because the
// lock keeps every other mover and tool that honours it off the image (the move session's own
// held writes depend on the same), and this process's writes go through the session, which tells
// each (NoteImageWrites), or through a volume handle, which forgets the stamp before it writes.
struct HeldImage {
  std::optional<FileStamp> stamp;
  std::uint64_t generation = 0;
};
std::map<std::string, HeldImage> g_heldImages;
std::atomic<std::uint64_t> g_viewsRead{0};
// Counts the changes of g_images and g_heldImages (each made under g_imageMutex): a thread's
// last answer from them stands while the count has not moved.
std::atomic<std::uint64_t> g_imagesChanged{0};
void ImagesChanged() { g_imagesChanged.fetch_add(1, std::memory_order_release); }

std::string ViewKey(const VolumeEntry& volume) {
  return SourcePath(volume).string() + "@" + std::to_string(volume.offset);  // partitions of one image differ
}

// The stamps of the last few images' paths (each holds a descriptor and watches its folders).
std::mutex g_stampMutex;
std::map<std::string, std::shared_ptr<PathStamp>> g_imageStamps;
std::shared_ptr<PathStamp> ImageStamper(const std::string& host) {
  constexpr std::size_t kKept = 8;
  std::lock_guard lock(g_stampMutex);
  auto it = g_imageStamps.find(host);
  if (it != g_imageStamps.end()) return it->second;
  if (g_imageStamps.size() >= kKept) g_imageStamps.erase(g_imageStamps.begin());
  return g_imageStamps.emplace(host, std::make_shared<PathStamp>()).first->second;
}

// A volume's image path, its view's key and its path's stamp, made once for each table read: the
// table's entries never change once read, and a table read again is another table. The stamp is
// held here too, so it outlives being dropped from the few ImageStamper keeps.
struct ImagePaths {
  std::shared_ptr<const std::vector<VolumeEntry>> table;
  const VolumeEntry* volume = nullptr;
  std::string host, viewKey;
  std::shared_ptr<PathStamp> stamper;
};
const ImagePaths& ImagePathsOf(const std::shared_ptr<const std::vector<VolumeEntry>>& table, const VolumeEntry& volume) {
  thread_local ImagePaths last;
  if (last.table != table || last.volume != &volume) {
    last.table = table;
    last.volume = &volume;
    last.host = SourcePath(volume).string();
    last.viewKey = ViewKey(volume);
    last.stamper = ImageStamper(last.host);
  }
  return last;
}

// The mount point a path was last found under, for the table it was found in (held, so that no
// other table can take its address): a file call after another in the same folders (an engine
// opening each file it moves) finds the same volume. It stands for a path that starts with the
// same root, byte for byte, while no mount folder of that table lies below the root: a longer
// mount point that held the path would start with the root too.
struct PathRoot {
  std::shared_ptr<const std::vector<VolumeEntry>> table;
  std::string root;
  const VolumeEntry* volume = nullptr;
  bool longest = false;  // no mount folder of the table lies below the root
};
thread_local PathRoot t_lastRoot;

bool NoMountBelow(const std::vector<VolumeEntry>& t, std::string_view root) {
  for (const auto& v : t)
    for (const auto& m : v.mountFolders)
      if (m.size() > root.size() && NamesEqual(std::string_view(m).substr(0, root.size()), root)) return false;
  return true;
}

// The kept view of an image, the one its calls are given; with g_imageMutex held.
void KeepView(const std::string& key, const FileStamp& stamp, std::shared_ptr<const VolumeFiles> view) {
  auto& kept = g_images[key];
  if (kept.second) kept.second->SetCurrent(false);
  view->SetCurrent(true);
  kept = {stamp, std::move(view)};
  ImagesChanged();
}

}  // namespace

// Times that step with the kernel's coarse clock (a tick, 10 ms at most) on a file system that
// keeps them finer than a second; the shared step (two seconds) where they are whole seconds.
bool ImageStampSettled(const FileStamp& stamp, std::int64_t readAtNs) {
  constexpr std::int64_t kSecondNs = 1'000'000'000, kTickStepNs = 100'000'000;
  bool const wholeSeconds = stamp.modifiedNs % kSecondNs == 0 && stamp.changedNs % kSecondNs == 0;
  return IsSettled(stamp, readAtNs, wholeSeconds ? kFileTimeStepNs : kTickStepNs);
}

namespace {
// The stamp of an image this process holds locked, while its path leads to the file it holds
// (the path's watch has seen no change, asked without a look at the file).
std::optional<FileStamp> HeldStamp(const std::string& host, PathStamp& stamper) {
  {
    std::lock_guard<std::mutex> lock(g_imageMutex);
    auto it = g_heldImages.find(host);
    if (it == g_heldImages.end() || !it->second.stamp || it->second.generation != ForkGeneration()) return std::nullopt;
  }
  std::optional<std::pair<dev_t, ino_t>> const file = stamper.Leads(host);
  if (!file) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_imageMutex);
  auto it = g_heldImages.find(host);
  if (it == g_heldImages.end() || !it->second.stamp || it->second.generation != ForkGeneration() ||
      it->second.stamp->device != file->first || it->second.stamp->inode != file->second)
    return std::nullopt;
  return it->second.stamp;
}

void DropView(const std::string& key) {
  auto it = g_images.find(key);
  if (it == g_images.end()) return;
  it->second.second->SetCurrent(false);
  g_images.erase(it);
  ImagesChanged();
}
}  // namespace

bool ImageVolumeForPath(std::string_view winPath, std::shared_ptr<const VolumeFiles>& files, std::string& inside) {
  files.reset();
  inside.clear();
  std::string path = WithSlash(NormalizeWinPath(StripLongPathPrefix(winPath)));
  // Every file call asks; on a folder drive only a table made already can mount an image there,
  // so making the table (and the default data image) waits for a call that needs a volume.
  const DWORD lastError = GetLastError();  // a path that is not an image's leaves it as it was
  auto notAnImage = [&] {
    SetLastError(lastError);
    return false;
  };
  std::shared_ptr<const std::vector<VolumeEntry>> table = SharedTable();
  if (!table) {
    const bool folderDrive = !MountPointOf({}, path).empty();
    if (folderDrive || !(table = LoadSharedTable())) return notAnImage();
  }
  const std::vector<VolumeEntry>& t = *table;
  PathRoot& last = t_lastRoot;
  const VolumeEntry* volume = nullptr;
  std::size_t rootSize = 0;
  if (last.table == table && last.longest && path.compare(0, last.root.size(), last.root) == 0) {
    volume = last.volume;
    rootSize = last.root.size();
  } else {
    std::string root = MountPointOf(t, path);
    volume = root.empty() ? nullptr : ByRoot(t, root);
    if (!volume || volume->kind != VolumeEntry::Kind::Image) return notAnImage();
    rootSize = root.size();
    last = {table, root, volume, NoMountBelow(t, root)};
  }
  inside = path.substr(rootSize);
  while (!inside.empty() && inside.back() == '\\') inside.pop_back();

  const ImagePaths& paths = ImagePathsOf(table, *volume);
  std::string const& host = paths.host;
  std::string const& viewKey = paths.viewKey;
  std::shared_ptr<PathStamp> const stamper = paths.stamper;
  // The view this thread was last given for an image this process holds (an engine opening each
  // file it moves): it is the answer again while neither the kept views nor the held images
  // changed since (each change moves g_imagesChanged, read before that answer was looked up) and
  // the path's watch still leads to the held file: then HeldStamp gives the same stamp and the
  // kept view for it is the same view, without their three locks, two look-ups by the image's
  // path and the clock. Sound as HeldStamp is: nothing but this process writes a held image, and
  // its writes change the held stamp or the kept view. It keeps that one view alive until the
  // thread's next call here.
  struct HeldAnswer {
    std::shared_ptr<const std::vector<VolumeEntry>> table;  // held: no other table takes its address
    const VolumeEntry* volume = nullptr;
    std::uint64_t changes = 0, generation = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::shared_ptr<const VolumeFiles> view;
  };
  thread_local HeldAnswer t_held;
  std::uint64_t const changes = g_imagesChanged.load(std::memory_order_acquire);
  if (t_held.view && t_held.table == table && t_held.volume == volume && t_held.changes == changes &&
      t_held.generation == ForkGeneration()) {
    std::optional<std::pair<dev_t, ino_t>> const file = stamper->Leads(host);
    if (file && file->first == t_held.device && file->second == t_held.inode) {
      files = t_held.view;
      return true;
    }
  }
  t_held.view.reset();
  std::int64_t const readAt = FileClockNowNs();
  std::optional<FileStamp> before = HeldStamp(host, *stamper);
  bool const held = before.has_value();
  if (!before) before = stamper->Of(host);
  if (!before) {
    SetLastErrorFromErrno(errno);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(g_imageMutex);
    auto it = g_images.find(viewKey);
    if (it != g_images.end() && it->second.first == *before) {
      files = it->second.second;
      if (held) t_held = {table, volume, changes, ForkGeneration(), before->device, before->inode, files};
      return true;
    }
    DropView(viewKey);
  }
  std::unique_ptr<ByteSource> source = OpenVolumeSource(*volume);
  if (!source) {
    SetLastErrorFromErrno(errno);
    return true;
  }
  std::string error;
  g_viewsRead.fetch_add(1, std::memory_order_relaxed);
  std::unique_ptr<VolumeFiles> view = VolumeFiles::Open(std::move(source), error);
  if (!view) {
    t_diagnostic = error;
    SetLastError(ERROR_UNRECOGNIZED_VOLUME);
    return true;
  }
  view->SetVolumeName(volume->volumeName);
  std::shared_ptr<const VolumeFiles> opened = std::move(view);
  // An image replaced or changed while it was read is read again next time; so is one changed
  // just before: an edit in place within the same step of its clock would leave its stamp as it is.
  std::lock_guard<std::mutex> lock(g_imageMutex);
  auto own = g_ownStamps.find(viewKey);
  bool const ownWrite = own != g_ownStamps.end() && own->second == *before;
  if (stamper->Of(host) == before && (ImageStampSettled(*before, readAt) || ownWrite)) {
    KeepView(viewKey, *before, opened);
  } else {
    DropView(viewKey);
  }
  files = std::move(opened);
  return true;
}

std::uint64_t ImageViewsRead() { return g_viewsRead.load(std::memory_order_relaxed); }

void HoldImage(const VolumeEntry& volume, const FileStamp& stamp) {
  std::lock_guard<std::mutex> lock(g_imageMutex);
  g_heldImages[SourcePath(volume).string()] = {stamp, ForkGeneration()};
  ImagesChanged();
}

void LetGoOfImage(const VolumeEntry& volume) {
  std::lock_guard<std::mutex> lock(g_imageMutex);
  g_heldImages.erase(SourcePath(volume).string());
  ImagesChanged();
}

namespace {
// A write this process makes past the move session (a volume handle's): the stamp is looked at again.
void ForgetHeldStamp(const VolumeEntry& volume) {
  std::lock_guard<std::mutex> lock(g_imageMutex);
  if (auto held = g_heldImages.find(SourcePath(volume).string()); held != g_heldImages.end()) held->second.stamp.reset();
  ImagesChanged();
}
}  // namespace

// The writer holds the image's lock and names every byte it wrote: the kept view, when it read
// the image as it was just before, becomes that view with those bytes read again. The stamp after
// the writes is the one the refreshed view stands for, changed so recently or not.
void NoteImageWrites(const VolumeEntry& volume, const FileStamp& before, const FileStamp& after,
                     const VolumeFiles::Spans& written) {
  std::string const key = ViewKey(volume);
  std::shared_ptr<const VolumeFiles> kept;
  {
    std::lock_guard<std::mutex> lock(g_imageMutex);
    g_ownStamps[key] = after;
    // A held image's stamp follows its writes while each is told from the stamp the last left.
    if (auto held = g_heldImages.find(SourcePath(volume).string()); held != g_heldImages.end()) {
      held->second.stamp = held->second.stamp == before ? std::optional<FileStamp>(after) : std::nullopt;
      ImagesChanged();
    }
    auto it = g_images.find(key);
    if (it == g_images.end()) return;
    if (it->second.first != before) {
      DropView(key);
      return;
    }
    kept = it->second.second;
  }
  std::unique_ptr<VolumeFiles> fresh = kept->Refreshed(written);
  std::lock_guard<std::mutex> lock(g_imageMutex);
  auto it = g_images.find(key);
  if (it == g_images.end() || it->second.second != kept) return;  // another call read the image meanwhile
  if (!fresh) {
    DropView(key);
    return;
  }
  fresh->SetVolumeName(kept->VolumeName());
  KeepView(key, after, std::move(fresh));
}

}  // namespace storage

HANDLE FindFirstVolume(std::string& volumeName) {
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return INVALID_HANDLE_VALUE;
  if (t.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  VolumeFind find;
  for (const auto& v : t) find.names.push_back(v.volumeName);
  volumeName = find.names[0];
  find.next = 1;
  return Handles::Instance().Add(std::move(find));
}

bool FindNextVolume(HANDLE findHandle, std::string& volumeName) {
  auto* f = Handles::Instance().Get<VolumeFind>(findHandle);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (f->next >= f->names.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  volumeName = f->names[f->next++];
  return true;
}

bool FindVolumeClose(HANDLE findHandle) {
  if (!Handles::Instance().Get<VolumeFind>(findHandle) || !Handles::Instance().Remove(findHandle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

bool GetVolumeNameForVolumeMountPoint(std::string_view mountPoint, std::string& volumeName) {
  if (!EndsWithSlash(mountPoint)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return false;
  if (const VolumeEntry* v = ByRoot(t, mountPoint)) {
    volumeName = v->volumeName;
    return true;
  }
  std::string p = CanonicalMountPath(mountPoint);
  SetLastError(IsVolumeGuidPath(mountPoint) || (p.size() == 3 && p[1] == ':') ? ERROR_FILE_NOT_FOUND
                                                                                  : ERROR_NOT_A_REPARSE_POINT);
  return false;
}

namespace {
// The volume a GUID path (with its backslash) names, from the shared table it keeps in `table`;
// null with the last error set.
const VolumeEntry* NamedVolume(std::string_view volumeName, std::shared_ptr<const std::vector<VolumeEntry>>& table) {
  if (!IsVolumeGuidPath(volumeName) || !EndsWithSlash(volumeName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (!(table = LoadSharedTable())) return nullptr;
  const VolumeEntry* v = ByName(*table, volumeName);
  if (!v) SetLastError(ERROR_FILE_NOT_FOUND);
  return v;
}
}  // namespace

bool GetVolumePathNamesForVolumeName(std::string_view volumeName, std::vector<std::string>* names, DWORD bufferLength,
                                     DWORD* needed) {
  if (!needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::shared_ptr<const std::vector<VolumeEntry>> t;
  const VolumeEntry* v = NamedVolume(volumeName, t);
  if (!v) return false;
  auto list = PathNamesOf(*v);
  DWORD need = 1;
  for (const auto& n : list) need += static_cast<DWORD>(Utf8ToUtf16(n).size() + 1);
  *needed = need;
  if (bufferLength < need) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  if (names) *names = std::move(list);
  return true;
}

namespace storage {
bool FirstVolumePathName(std::string_view volumeName, std::string& first) {
  first.clear();
  // The last name asked on this thread and its answer, for the table it came from (held, so that
  // no other table can take its address): an engine opens every file it moves by its volume's name.
  struct Answer {
    std::shared_ptr<const std::vector<VolumeEntry>> table;
    std::string volumeName, first;
  };
  thread_local Answer last;
  if (last.table && volumeName == last.volumeName) {
    std::shared_ptr<const std::vector<VolumeEntry>> const now = SharedTable();
    if (now == last.table) {
      first = last.first;
      return true;
    }
  }
  std::shared_ptr<const std::vector<VolumeEntry>> t;
  const VolumeEntry* v = NamedVolume(volumeName, t);
  if (!v) return false;
  std::vector<std::string> names = PathNamesOf(*v);  // one or two names: the order is that call's
  if (!names.empty()) first = std::move(names.front());
  last = {t, std::string(volumeName), first};
  return true;
}
}  // namespace storage

bool GetVolumePathName(std::string_view path, std::string& volumePathName) {
  if (IsVolumeGuidPath(path.substr(0, std::min<std::size_t>(path.size(), 48)))) {
    volumePathName = WithSlash(std::string(path.substr(0, 48)));
    return true;
  }
  std::string p = CanonicalMountPath(path);
  if (GetPathKind(p) != PathKind::DriveAbsolute) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return false;
  std::string mp = MountPointOf(t, p);
  volumePathName = mp.empty() ? p.substr(0, 3) : mp;
  return true;
}

namespace {
std::vector<std::string> FoldersMountedOn(const std::vector<VolumeEntry>& t, const VolumeEntry& host) {
  std::vector<std::string> out;
  for (const auto& v : t)
    for (const auto& m : v.mountFolders) {
      std::string parent = m.substr(0, m.size() - 1);
      parent = parent.substr(0, parent.rfind('\\') + 1);
      std::string root = MountPointOf(t, parent);
      const VolumeEntry* owner = ByRoot(t, root);
      if (owner == &host) out.push_back(m.substr(root.size()));
    }
  return out;
}
}  // namespace

HANDLE FindFirstVolumeMountPoint(std::string_view rootPathName, std::string& mountPoint) {
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return INVALID_HANDLE_VALUE;
  const VolumeEntry* v = ByRoot(t, rootPathName);
  if (!v) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  VolumeFind find;
  find.names = FoldersMountedOn(t, *v);
  if (find.names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  mountPoint = find.names[0];
  find.next = 1;
  return Handles::Instance().Add(std::move(find));
}

bool FindNextVolumeMountPoint(HANDLE findHandle, std::string& mountPoint) { return FindNextVolume(findHandle, mountPoint); }
bool FindVolumeMountPointClose(HANDLE findHandle) { return FindVolumeClose(findHandle); }

bool SetVolumeMountPoint(std::string_view mountPoint, std::string_view volumeName) {
  if (!EndsWithSlash(mountPoint) || !IsVolumeGuidPath(volumeName)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::string p = CanonicalMountPath(mountPoint);
  if (GetPathKind(p) != PathKind::DriveAbsolute) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return UpdateTable([&](std::vector<VolumeEntry>& t) -> DWORD {
    auto* target = const_cast<VolumeEntry*>(ByName(t, volumeName));
    if (!target) return ERROR_FILE_NOT_FOUND;
    if (p.size() == 3) {
      for (const auto& d : GetDriveTable())
        if (d.letter == p[0] && d.letter != 'C') return ERROR_DIR_NOT_EMPTY;
      if (ByLetter(t, p[0])) return ERROR_DIR_NOT_EMPTY;
      target->driveLetter = p[0];
      return ERROR_SUCCESS;
    }
    if (ByMountFolder(t, p)) return ERROR_DIR_NOT_EMPTY;
    std::string parent = p.substr(0, p.size() - 1);
    parent = parent.substr(0, parent.rfind('\\') + 1);
    if (MountPointOf(t, parent).empty()) return ERROR_PATH_NOT_FOUND;
    if (auto host = HostPathFromWinPath(p)) {
      std::error_code ec;
      if (!fs::is_directory(*host, ec)) return ERROR_PATH_NOT_FOUND;
      if (!fs::is_empty(*host, ec)) return ERROR_DIR_NOT_EMPTY;
    }
    target->mountFolders.push_back(p);
    return ERROR_SUCCESS;
  });
}

bool DeleteVolumeMountPoint(std::string_view mountPoint) {
  if (!EndsWithSlash(mountPoint)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::string p = CanonicalMountPath(mountPoint);
  return UpdateTable([&](std::vector<VolumeEntry>& t) -> DWORD {
    for (auto& v : t) {
      if (p.size() == 3 && v.driveLetter == p[0]) {
        v.driveLetter = 0;
        return ERROR_SUCCESS;
      }
      auto it = std::find_if(v.mountFolders.begin(), v.mountFolders.end(), [&](const std::string& m) { return NamesEqual(m, p); });
      if (it != v.mountFolders.end()) {
        v.mountFolders.erase(it);
        return ERROR_SUCCESS;
      }
    }
    return ERROR_NOT_A_REPARSE_POINT;
  });
}

DWORD GetDriveType(std::string_view root) {
  if (root.empty()) return DRIVE_NO_ROOT_DIR;
  std::string r(root);
  if (r.size() == 2 && r[1] == ':') r += '\\';
  if (!EndsWithSlash(r)) return DRIVE_NO_ROOT_DIR;
  // Asked for every path a cleaner looks at: the kept table, not a copy of it.
  const auto t = LoadSharedTable();
  if (!t) return DRIVE_UNKNOWN;
  if (const VolumeEntry* v = ByRoot(*t, r)) return v->driveType;
  std::string p = CanonicalMountPath(r);
  if (p.size() == 3 && p[1] == ':')
    for (const auto& d : GetDriveTable())
      if (d.letter == p[0]) return d.driveType;
  return DRIVE_NO_ROOT_DIR;
}

bool GetVolumeInformation(std::string_view rootPathName, std::string* volumeName, DWORD* serialNumber,
                          DWORD* maximumComponentLength, DWORD* fileSystemFlags, std::string* fileSystemName) {
  if (!EndsWithSlash(rootPathName)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return false;
  const VolumeEntry* v = ByRoot(t, rootPathName);
  if (!v) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (v->driveType == DRIVE_CDROM) {
    // An image of an optical disc has no file system this machine reads.
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  std::string label, fsName = "NTFS";
  std::uint64_t serial = 0;
  DWORD flags = 0x000700FF;
  if (v->kind == VolumeEntry::Kind::Folder) {
    for (char c : v->volumeName) serial = serial * 131 + static_cast<unsigned char>(c);
  } else {
    FileSystemFacts f;
    if (!LoadFacts(*v, f, false)) return false;
    label = f.label;
    fsName = f.fileSystemName;
    serial = f.serial;
    if (f.kind != FsKind::Ntfs) flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  }
  if (volumeName) *volumeName = label;
  if (serialNumber) *serialNumber = static_cast<DWORD>(serial);
  if (maximumComponentLength) *maximumComponentLength = 255;
  if (fileSystemFlags) *fileSystemFlags = flags;
  if (fileSystemName) *fileSystemName = fsName;
  return true;
}

bool GetDiskFreeSpaceEx(std::string_view directoryName, ULONGLONG* freeToCaller, ULONGLONG* total, ULONGLONG* totalFree) {
  std::string mp;
  if (!GetVolumePathName(directoryName, mp)) return false;
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return false;
  const VolumeEntry* v = ByRoot(t, mp);
  std::uint64_t size = 0, free = 0;
  std::optional<fs::path> hostRoot;
  if (!v) {
    hostRoot = HostPathFromWinPath(mp);
    if (!hostRoot) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
  } else if (v->kind == VolumeEntry::Kind::Folder) {
    hostRoot = SourcePath(*v);
  }
  if (hostRoot) {
    struct statvfs st {};
    if (::statvfs(hostRoot->c_str(), &st) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    size = std::uint64_t(st.f_blocks) * st.f_frsize;
    free = std::uint64_t(st.f_bfree) * st.f_frsize;
  } else {
    if (v->driveType == DRIVE_CDROM) {
      SetLastError(ERROR_NOT_READY);
      return false;
    }
    FileSystemFacts f;
    if (!LoadFacts(*v, f, true)) return false;
    size = f.clusterCount * f.bytesPerCluster;
    free = f.freeClusters * f.bytesPerCluster;
  }
  if (freeToCaller) *freeToCaller = free;
  if (total) *total = size;
  if (totalFree) *totalFree = free;
  return true;
}

// ---------------------------------------------------------------- handles

namespace {
std::shared_ptr<VolumeHandle> VolumeOf(HANDLE h) {
  return std::static_pointer_cast<VolumeHandle>(kernel::ReferenceHandle(h, 0, kernel::ObjectType::Volume));
}
}  // namespace

namespace storage {
namespace {
// N of "\\.\PhysicalDriveN" (decimal, any case of the name).
std::optional<DWORD> PhysicalDriveNumber(std::string_view name) {
  constexpr std::string_view prefix = "\\\\.\\PhysicalDrive";
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 3 || !NamesEqual(std::string(name.substr(0, prefix.size())), std::string(prefix)))
    return std::nullopt;
  DWORD n = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + DWORD(c - '0');
  }
  return n;
}
}  // namespace

HANDLE OpenVolumeHandle(std::string_view fileName, ACCESS_MASK access, DWORD creationDisposition) {
  std::string name(fileName);
  if (NamesEqual(name, "\\\\.\\MountPointManager")) {
    auto m = std::make_shared<VolumeHandle>();
    m->mountManager = true;
    return kernel::InsertHandle(std::move(m), access);
  }
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return INVALID_HANDLE_VALUE;
  const VolumeEntry* v = nullptr;
  bool devicePrefix = name.size() >= 4 && (name.substr(0, 4) == "\\\\.\\" || name.substr(0, 4) == "\\\\?\\");
  if (devicePrefix && name.size() == 6 && name[5] == ':') {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[4])));
    v = ByLetter(t, letter);
  } else if (name.size() == 48 && IsVolumeGuidPath(name)) {
    v = ByName(t, name);
  } else if (auto n = PhysicalDriveNumber(name)) {
    for (const auto& e : t)
      if (e.deviceNumber == *n && e.kind != VolumeEntry::Kind::Folder) v = &e;
  } else if (IsVolumeGuidPath(name)) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // the root folder of a volume is a file-system path
    return INVALID_HANDLE_VALUE;
  }
  if (!v) {
    SetLastError(devicePrefix ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (creationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // An image volume is written by FSCTL_MOVE_FILE; raw sectors only on a volume marked writable.
  bool const writes = (access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
  if (writes && v->kind != VolumeEntry::Kind::Image && !v->writable) {
    SetLastError(ERROR_WRITE_PROTECT);
    return INVALID_HANDLE_VALUE;
  }
  auto h = std::make_shared<VolumeHandle>();
  h->entry = *v;
  if (PhysicalDriveNumber(name)) {
    h->disk = true;
    h->entry.offset = 0;
  }
  h->access = access;
  if (HasDataAccess(access) || writes) {
    if (!IsUserAnAdmin()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (DWORD rc = RecoverPendingMove(*v)) {
      SetLastError(rc);
      return INVALID_HANDLE_VALUE;
    }
    if (v->kind != VolumeEntry::Kind::Folder) {
      h->source = OpenVolumeSource(h->entry);
      if (!h->source) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
      }
    }
  }
  return kernel::InsertHandle(std::move(h), access);
}
}  // namespace storage

namespace storage {

bool IsVolumeHandle(HANDLE handle) {
  DWORD const lastError = GetLastError();
  auto object = kernel::ReferenceHandle(handle, 0);
  SetLastError(lastError);
  return object && object->Type() == kernel::ObjectType::Volume;
}

namespace {
// The volume handle of a data read or a seek, with what aligns them; null with the last error set.
std::shared_ptr<VolumeHandle> DataHandle(HANDLE volume, std::uint32_t& sector) {
  auto h = VolumeOf(volume);
  if (!h || h->mountManager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (h->entry.kind == VolumeEntry::Kind::Folder) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return nullptr;
  }
  if (!h->source) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::lock_guard lock(h->mutex);
  sector = 512;  // a disk's sectors, whatever its volumes hold
  if (h->disk) return h;
  // A volume whose file system is unreadable still reads, in the smallest sector there is.
  DWORD const lastError = GetLastError();
  const FileSystemFacts* facts = HandleFacts(*h);
  SetLastError(lastError);
  sector = facts ? facts->bytesPerSector : 512;
  return h;
}
}  // namespace

bool ReadVolumeHandle(HANDLE volume, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  std::uint32_t sector = 512;
  auto h = DataHandle(volume, sector);
  if (!h) return false;
  std::lock_guard lock(h->mutex);
  if (!CommitMoves(*h)) return false;
  if (h->position % sector != 0 || bytesToRead % sector != 0) return FailWith(ERROR_INVALID_PARAMETER);
  std::uint64_t const size = h->source->Size();
  std::uint64_t const n = h->position >= size ? 0 : std::min<std::uint64_t>(bytesToRead, size - h->position);
  if (n && !h->source->Read(h->position, buffer, static_cast<std::size_t>(n))) return FailWith(ERROR_READ_FAULT);
  h->position += n;
  if (bytesRead) *bytesRead = static_cast<DWORD>(n);
  return true;
}

bool FlushVolumeHandle(HANDLE volume) {
  std::uint32_t sector = 512;
  auto h = DataHandle(volume, sector);
  if (!h) return false;
  std::lock_guard lock(h->mutex);
  return CommitMoves(*h);
}

bool WriteVolumeHandle(HANDLE volume, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten) {
  if (bytesWritten) *bytesWritten = 0;
  std::uint32_t sector = 512;
  auto h = DataHandle(volume, sector);
  if (!h) return false;
  std::lock_guard lock(h->mutex);
  if (!CommitMoves(*h)) return false;
  if (!(h->access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) return FailWith(ERROR_ACCESS_DENIED);
  if (!h->entry.writable) return FailWith(ERROR_WRITE_PROTECT);
  if (h->position % sector != 0 || bytesToWrite % sector != 0) return FailWith(ERROR_INVALID_PARAMETER);
  std::uint64_t const size = h->source->Size();
  std::uint64_t const n = h->position >= size ? 0 : std::min<std::uint64_t>(bytesToWrite, size - h->position);
  if (n) {
    ForgetHeldStamp(h->entry);
    int fd = ::open(SourcePath(h->entry).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    bool const ok = host::PwriteAll(fd, buffer, static_cast<std::size_t>(n), static_cast<std::int64_t>(h->entry.offset + h->position));
    int const err = errno;
    ::close(fd);
    if (!ok) {
      SetLastErrorFromErrno(err);
      return false;
    }
  }
  h->position += n;
  h->facts.reset();  // the file system may have changed under them
  h->records.reset();
  if (bytesWritten) *bytesWritten = static_cast<DWORD>(n);
  return true;
}

bool SetVolumeHandlePointer(HANDLE volume, LONGLONG distanceToMove, LONGLONG* newFilePointer, DWORD moveMethod) {
  std::uint32_t sector = 512;
  auto h = DataHandle(volume, sector);
  if (!h) return false;
  std::lock_guard lock(h->mutex);
  LONGLONG base = 0;
  switch (moveMethod) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = static_cast<LONGLONG>(h->position); break;
    case FILE_END: base = static_cast<LONGLONG>(h->source->Size()); break;
    default: return FailWith(ERROR_INVALID_PARAMETER);
  }
  LONGLONG at = 0;
  if (__builtin_add_overflow(base, distanceToMove, &at)) return FailWith(ERROR_INVALID_PARAMETER);
  if (at < 0) return FailWith(ERROR_NEGATIVE_SEEK);
  h->position = static_cast<std::uint64_t>(at);
  if (newFilePointer) *newFilePointer = at;
  return true;
}

}  // namespace storage

bool CloseVolumeHandle(HANDLE handle) {
  if (Handles::Instance().Get<VolumeFind>(handle)) return Handles::Instance().Remove(handle);
  return CloseHandle(handle);
}

bool QueryVolumeDeviceInformation(HANDLE volume, FILE_FS_DEVICE_INFORMATION& info) {
  auto h = VolumeOf(volume);
  if (h && h->mountManager) h = nullptr;
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  info.DeviceType = h->entry.driveType == DRIVE_CDROM ? FILE_DEVICE_CD_ROM : FILE_DEVICE_DISK;
  info.Characteristics = (h->entry.driveType == DRIVE_REMOVABLE || h->entry.driveType == DRIVE_CDROM ? FILE_REMOVABLE_MEDIA : 0) |
                         (h->entry.floppy ? FILE_FLOPPY_DISKETTE : 0);
  return true;
}

bool DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned) {
  if (returned) *returned = 0;
  if (auto object = kernel::ReferenceHandle(device, 0); object && object->Type() == kernel::ObjectType::File) {
    if (auto* file = dynamic_cast<const VolumeFileHandle*>(object.get()))
      return FileHandleControl(*file, code, in, inSize, out, outSize, returned);
  }
  auto h = VolumeOf(device);
  if (h && h->mountManager) {
    if (code != IOCTL_MOUNTMGR_QUERY_POINTS) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return false;
    }
    return QueryPoints(in, inSize, out, outSize, returned);
  }
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return VolumeControl(*h, code, in, inSize, out, outSize, returned);
}

}  // namespace win
