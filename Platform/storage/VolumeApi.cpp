// Volume functions, volume handles and their controls (shared logic over the volume table and
// the file-system readers; host calls: statvfs, stat and the image files).
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/security/Token.h"
#include "Platform/storage/FileSystemReader.h"
#include "Platform/storage/StorageInternal.h"
#include "Platform/storage/VolumeFiles.h"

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
    if (root.size() > best.size() && path.size() >= root.size() && NamesEqual(path.substr(0, root.size()), root))
      best = root;
  };
  for (const auto& v : t)
    for (const auto& n : PathNamesOf(v)) consider(n);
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
    own = OpenFileSource(SourcePath(v).string());
    if (!own) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    open = own.get();
  }
  if (FsError e = ReadFileSystemFacts(*open, facts, countFree)) {
    t_diagnostic = e.message;
    SetLastError(ERROR_UNRECOGNIZED_VOLUME);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- handles

struct VolumeFind {
  std::vector<std::string> names;
  std::size_t next = 0;
};
struct VolumeHandle {
  VolumeEntry entry;
  ACCESS_MASK access = 0;
  std::unique_ptr<ByteSource> source;  // only with data access
  std::unique_ptr<FileSystemFacts> facts;
  std::mutex mutex;
};
struct MountManager {};
using HandleObject = std::variant<VolumeFind, std::shared_ptr<VolumeHandle>, MountManager>;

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
  std::shared_ptr<VolumeHandle> GetVolume(HANDLE h) {
    auto* p = Get<std::shared_ptr<VolumeHandle>>(h);
    return p ? *p : nullptr;
  }
  bool IsMountManager(HANDLE h) { return Get<MountManager>(h) != nullptr; }
  bool Remove(HANDLE h) {
    std::lock_guard lock(mutex_);
    return objects_.erase(reinterpret_cast<std::uintptr_t>(h)) != 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::uintptr_t, HandleObject> objects_;
  std::uintptr_t next_ = 0x5A0000;
};

// ---------------------------------------------------------------- output buffers

void Put16(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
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

std::vector<MountPoint> PointsOf(const VolumeEntry& v) {
  std::string guid = v.volumeName.substr(10, 38);  // {....}
  std::string device = "\\Device\\HarddiskVolume" + std::to_string(v.deviceNumber + 1);
  std::string uid = "ZVMID:" + guid;
  std::vector<MountPoint> p;
  p.push_back({"\\??\\Volume" + guid, uid, device});
  if (v.driveLetter) p.push_back({std::string("\\DosDevices\\") + v.driveLetter + ":", uid, device});
  return p;
}

bool ReadWideField(const std::uint8_t* in, DWORD inSize, std::size_t offField, std::size_t lenField, std::string& out,
                   bool raw) {
  std::uint32_t off = ReadLe32(in + offField);
  std::uint16_t len = ReadLe16(in + lenField);
  out.clear();
  if (len == 0) return true;
  if (off > inSize || len > inSize - off || (!raw && len % 2)) return false;
  if (raw) {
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
  if (!ReadWideField(in, inSize, 0, 4, q.symbolicLink, false) || !ReadWideField(in, inSize, 8, 12, q.uniqueId, true) ||
      !ReadWideField(in, inSize, 16, 20, q.deviceName, false)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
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
  std::size_t size = 8 + kMountMgrMountPointSize * result.size();
  std::vector<std::vector<std::uint8_t>> strings;
  for (const auto& p : result) {
    strings.push_back(Utf8ToUtf16LEBytes(p.symbolicLink));
    strings.emplace_back(p.uniqueId.begin(), p.uniqueId.end());
    strings.push_back(Utf8ToUtf16LEBytes(p.deviceName));
  }
  for (const auto& s : strings) size += s.size();
  std::vector<std::uint8_t> b(size, 0);
  WriteLe32(b, 0, static_cast<std::uint32_t>(size));
  WriteLe32(b, 4, static_cast<std::uint32_t>(result.size()));
  std::size_t data = 8 + kMountMgrMountPointSize * result.size();
  for (std::size_t i = 0; i < result.size(); ++i) {
    for (std::size_t f = 0; f < 3; ++f) {
      const auto& s = strings[i * 3 + f];
      std::size_t entry = 8 + kMountMgrMountPointSize * i + 8 * f;
      WriteLe32(b, entry, static_cast<std::uint32_t>(s.empty() ? 0 : data));
      Put16(b, entry + 4, static_cast<std::uint32_t>(s.size()));
      std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(data));
      data += s.size();
    }
  }
  if (!out || outSize < 8) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  if (outSize < size) {
    std::memcpy(out, b.data(), 8);
    if (returned) *returned = 8;
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  std::memcpy(out, b.data(), size);
  if (returned) *returned = static_cast<DWORD>(size);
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
  auto s = OpenFileSource(SourcePath(h.entry).string());
  return s ? s->Size() : 0;
}

bool VolumeControl(VolumeHandle& h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                   DWORD* returned) {
  std::lock_guard lock(h.mutex);
  const VolumeEntry& v = h.entry;
  bool cd = v.driveType == DRIVE_CDROM;
  bool folder = v.kind == VolumeEntry::Kind::Folder;
  switch (code) {
    case IOCTL_STORAGE_QUERY_PROPERTY: {
      if (!in || inSize < 12) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      std::uint32_t property = ReadLe32(static_cast<const BYTE*>(in)),
                    type = ReadLe32(static_cast<const BYTE*>(in) + 4);
      if (property != 0 || type > 1) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
      }
      if (type == 1) return true;  // PropertyExistsQuery
      std::string vendor = "Zelvo", product = v.kind == VolumeEntry::Kind::Device ? "Block Device" : "Virtual Disk",
                  revision = "1.0", serial = v.volumeName.substr(11, 8);
      std::vector<std::uint8_t> b(40, 0);
      auto addString = [&](std::size_t field, const std::string& s) {
        WriteLe32(b, field, static_cast<std::uint32_t>(b.size()));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
      };
      addString(12, vendor);
      addString(16, product);
      addString(20, revision);
      addString(24, serial);
      WriteLe32(b, 0, 40);
      WriteLe32(b, 4, static_cast<std::uint32_t>(b.size()));
      b[8] = cd ? 5 : 0;
      b[10] = v.driveType == DRIVE_REMOVABLE || cd ? 1 : 0;
      DWORD bus = v.driveType == DRIVE_REMOVABLE ? BusTypeUsb
                  : v.kind == VolumeEntry::Kind::Image ? (cd ? BusTypeAta : BusTypeFileBackedVirtual)
                                                       : BusTypeSata;
      WriteLe32(b, 28, bus);
      if (!out || outSize < 8) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
      }
      std::size_t n = std::min<std::size_t>(outSize, b.size());
      std::memcpy(out, b.data(), n);
      if (returned) *returned = static_cast<DWORD>(n);
      return true;
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      std::vector<std::uint8_t> b(12, 0);
      WriteLe32(b, 0, cd ? FILE_DEVICE_CD_ROM : FILE_DEVICE_DISK);
      WriteLe32(b, 4, v.deviceNumber);
      WriteLe32(b, 8, cd || v.floppy ? 0xFFFFFFFFu : 1u);
      return Deliver(b, out, outSize, returned);
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (folder || cd || v.floppy) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
      }
      std::uint64_t length = SourceLength(h);
      const FileSystemFacts* f = h.source ? HandleFacts(h) : nullptr;
      std::uint8_t ptype = PartitionType(f, length);
      if (code == IOCTL_DISK_GET_PARTITION_INFO_EX) {
        std::vector<std::uint8_t> b(144, 0);
        WriteLe32(b, 0, PARTITION_STYLE_MBR);
        WriteLe64(b, 8, 0);
        WriteLe64(b, 16, length);
        WriteLe32(b, 24, 1);
        b[32] = ptype;
        b[34] = ptype ? 1 : 0;
        return Deliver(b, out, outSize, returned);
      }
      std::vector<std::uint8_t> b(32, 0);
      WriteLe64(b, 0, 0);
      WriteLe64(b, 8, length);
      WriteLe32(b, 20, 1);
      b[24] = ptype;
      b[26] = ptype ? 1 : 0;
      return Deliver(b, out, outSize, returned);
    }
    case IOCTL_DISK_GET_LENGTH_INFO:
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      if (folder) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
      }
      std::uint64_t length = SourceLength(h);
      if (code == IOCTL_DISK_GET_LENGTH_INFO) {
        std::vector<std::uint8_t> b(8, 0);
        WriteLe64(b, 0, length);
        return Deliver(b, out, outSize, returned);
      }
      std::vector<std::uint8_t> b(24, 0);
      WriteLe64(b, 0, length / (255ull * 63 * 512));
      WriteLe32(b, 8, v.driveType == DRIVE_REMOVABLE ? 11 : 12);
      WriteLe32(b, 12, 255);
      WriteLe32(b, 16, 63);
      WriteLe32(b, 20, 512);
      return Deliver(b, out, outSize, returned);
    }
    case FSCTL_GET_VOLUME_BITMAP: {
      if (!HasDataAccess(h.access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
      if (!in || inSize < 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      if (!out || outSize < 16) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
      }
      const FileSystemFacts* f = HandleFacts(h);
      if (!f) return false;
      auto start = static_cast<std::int64_t>(ReadLe64(static_cast<const BYTE*>(in)));
      if (start < 0 || static_cast<std::uint64_t>(start) >= f->clusterCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      std::uint64_t lcn = static_cast<std::uint64_t>(start) & ~7ull;
      std::uint64_t size = f->clusterCount - lcn;
      std::uint64_t fit = std::min<std::uint64_t>(size, (std::uint64_t(outSize) - 16) * 8);
      std::vector<std::uint8_t> bits;
      if (FsError e = ReadVolumeBitmap(*h.source, *f, lcn, fit, bits)) {
        t_diagnostic = e.message;
        SetLastError(ERROR_DISK_CORRUPT);
        return false;
      }
      auto* o = static_cast<std::uint8_t*>(out);
      std::memcpy(o, &lcn, 8);
      std::memcpy(o + 8, &size, 8);
      if (!bits.empty()) std::memcpy(o + 16, bits.data(), bits.size());
      if (returned) *returned = static_cast<DWORD>(16 + bits.size());
      if (fit < size) {
        SetLastError(ERROR_MORE_DATA);
        return false;
      }
      return true;
    }
    case FSCTL_FILESYSTEM_GET_STATISTICS: {
      const FileSystemFacts* f = HandleFacts(h);
      if (!f) return false;
      bool ntfs = f->kind == FsKind::Ntfs;
      std::size_t specific = ntfs ? 212 : 24;  // NTFS_STATISTICS, FAT_STATISTICS
      std::size_t complete = (kFileSystemStatisticsSize + specific + 63) / 64 * 64;
      std::vector<std::uint8_t> b(complete, 0);
      Put16(b, 0, ntfs ? FILESYSTEM_STATISTICS_TYPE_NTFS : FILESYSTEM_STATISTICS_TYPE_FAT);
      Put16(b, 2, 1);
      WriteLe32(b, 4, static_cast<std::uint32_t>(complete));
      return DeliverPartial(b, kFileSystemStatisticsSize, out, outSize, returned);
    }
    case FSCTL_GET_NTFS_VOLUME_DATA: {
      if (!HasDataAccess(h.access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
      const FileSystemFacts* f = HandleFacts(h);
      if (!f) return false;
      if (f->kind != FsKind::Ntfs) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
      }
      if (!out || outSize < kNtfsVolumeDataSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
      }
      std::vector<std::uint8_t> bits;
      if (FsError e = ReadVolumeBitmap(*h.source, *f, 0, f->clusterCount, bits)) {
        t_diagnostic = e.message;
        SetLastError(ERROR_DISK_CORRUPT);
        return false;
      }
      std::uint64_t used = 0;
      for (auto byte : bits) used += static_cast<unsigned>(__builtin_popcount(byte));
      std::vector<std::uint8_t> b(kNtfsVolumeDataSize, 0);
      WriteLe64(b, 0, f->serial);
      WriteLe64(b, 8, f->totalSectors);
      WriteLe64(b, 16, f->clusterCount);
      WriteLe64(b, 24, f->clusterCount - used);
      WriteLe64(b, 32, 0);
      WriteLe32(b, 40, f->bytesPerSector);
      WriteLe32(b, 44, f->bytesPerCluster);
      WriteLe32(b, 48, f->bytesPerFileRecord);
      WriteLe32(b, 52, f->bytesPerFileRecord >= f->bytesPerCluster ? f->bytesPerFileRecord / f->bytesPerCluster : 0);
      WriteLe64(b, 56, f->mftValidDataLength);
      WriteLe64(b, 64, f->mftStartLcn);
      WriteLe64(b, 72, f->mft2StartLcn);
      WriteLe64(b, 80, f->mftZoneStart);
      WriteLe64(b, 88, f->mftZoneEnd);
      return Deliver(b, out, outSize, returned);
    }
    default:
      SetLastError(ERROR_INVALID_FUNCTION);
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- enumeration and names

std::string GetVolumeDiagnostic() { return t_diagnostic; }

namespace storage {

void SetVolumeDiagnostic(std::string message) { t_diagnostic = std::move(message); }

namespace {
// Opened views of image volumes, each kept while its image file stays the same file, unchanged.
struct ImageStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const ImageStamp&) const = default;
};
std::mutex g_imageMutex;
std::map<std::string, std::pair<ImageStamp, std::shared_ptr<const VolumeFiles>>> g_images;
}  // namespace

bool ImageVolumeForPath(std::string_view winPath, std::shared_ptr<const VolumeFiles>& files, std::string& inside) {
  files.reset();
  inside.clear();
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return false;
  std::string path = WithSlash(NormalizeWinPath(StripLongPathPrefix(winPath)));
  std::string root = MountPointOf(t, path);
  const VolumeEntry* volume = root.empty() ? nullptr : ByRoot(t, root);
  if (!volume || volume->kind != VolumeEntry::Kind::Image) return false;
  inside = path.substr(root.size());
  while (!inside.empty() && inside.back() == '\\') inside.pop_back();

  std::string host = SourcePath(*volume).string();
  auto stampOf = [&](ImageStamp& stamp) {
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return false;
    stamp = {st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    return true;
  };
  ImageStamp before, after;
  if (!stampOf(before)) {
    SetLastErrorFromErrno(errno);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(g_imageMutex);
    auto it = g_images.find(host);
    if (it != g_images.end() && it->second.first == before) {
      files = it->second.second;
      return true;
    }
  }
  std::unique_ptr<ByteSource> source = OpenFileSource(host);
  if (!source) {
    SetLastErrorFromErrno(errno);
    return true;
  }
  std::string error;
  std::shared_ptr<const VolumeFiles> opened = VolumeFiles::Open(std::move(source), error);
  if (!opened) {
    t_diagnostic = error;
    SetLastError(ERROR_UNRECOGNIZED_VOLUME);
    return true;
  }
  // An image replaced or changed while it was read is read again next time.
  std::lock_guard<std::mutex> lock(g_imageMutex);
  if (stampOf(after) && after == before) g_images[host] = {before, opened};
  files = std::move(opened);
  return true;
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

bool GetVolumePathNamesForVolumeName(std::string_view volumeName, std::vector<std::string>* names, DWORD bufferLength,
                                     DWORD* needed) {
  if (!needed || !IsVolumeGuidPath(volumeName) || !EndsWithSlash(volumeName)) {
    SetLastError(!needed ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    return false;
  }
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return false;
  const VolumeEntry* v = ByName(t, volumeName);
  if (!v) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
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
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return DRIVE_UNKNOWN;
  if (const VolumeEntry* v = ByRoot(t, r)) return v->driveType;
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

HANDLE CreateFile(std::string_view fileName, ACCESS_MASK access, DWORD /*shareMode*/, DWORD creationDisposition,
                  DWORD /*flagsAndAttributes*/) {
  std::string name(fileName);
  if (NamesEqual(name, "\\\\.\\MountPointManager")) return Handles::Instance().Add(MountManager{});
  std::vector<VolumeEntry> t;
  if (!LoadTable(t)) return INVALID_HANDLE_VALUE;
  const VolumeEntry* v = nullptr;
  bool devicePrefix = name.size() >= 4 && (name.substr(0, 4) == "\\\\.\\" || name.substr(0, 4) == "\\\\?\\");
  if (devicePrefix && name.size() == 6 && name[5] == ':') {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[4])));
    v = ByLetter(t, letter);
  } else if (name.size() == 48 && IsVolumeGuidPath(name)) {
    v = ByName(t, name);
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
  if (access & (GENERIC_WRITE | FILE_WRITE_DATA)) {
    SetLastError(ERROR_WRITE_PROTECT);
    return INVALID_HANDLE_VALUE;
  }
  auto h = std::make_shared<VolumeHandle>();
  h->entry = *v;
  h->access = access;
  if (HasDataAccess(access)) {
    if (!IsUserAnAdmin()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (v->kind != VolumeEntry::Kind::Folder) {
      h->source = OpenFileSource(SourcePath(*v).string());
      if (!h->source) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
      }
    }
  }
  return Handles::Instance().Add(std::move(h));
}

bool CloseVolumeHandle(HANDLE handle) {
  if (!Handles::Instance().Remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

bool QueryVolumeDeviceInformation(HANDLE volume, FILE_FS_DEVICE_INFORMATION& info) {
  auto h = Handles::Instance().GetVolume(volume);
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
  if (Handles::Instance().IsMountManager(device)) {
    if (code != IOCTL_MOUNTMGR_QUERY_POINTS) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return false;
    }
    return QueryPoints(in, inSize, out, outSize, returned);
  }
  auto h = Handles::Instance().GetVolume(device);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return VolumeControl(*h, code, in, inSize, out, outSize, returned);
}

}  // namespace win
