// Volume information and the mount-manager helpers.
#include "Services/ZVDefrag/Server/engine/VolumeInfo.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/storage/Storage.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"

namespace zvdefrag {

namespace {


// Closes a volume handle when the scope ends.
struct VolumeHandle {
  win::HANDLE h;
  explicit VolumeHandle(win::HANDLE handle) : h(handle) {}
  ~VolumeHandle() {
    if (ok()) win::CloseVolumeHandle(h);
  }
  bool ok() const { return h != win::INVALID_HANDLE_VALUE && h != nullptr; }
  VolumeHandle(const VolumeHandle&) = delete;
  VolumeHandle& operator=(const VolumeHandle&) = delete;
};

}  // namespace

std::shared_ptr<CVolumeInfo> CVolumeInfo::Create(const std::string& name) {
  std::shared_ptr<CVolumeInfo> info(new CVolumeInfo(name));
  info->Refresh();
  return info;
}

void CVolumeInfo::ClearFields() {
  m_Valid = false;
  m_LastError = 0;
  m_DeviceType = m_BusType = m_DeviceNumber = 0;
  m_PartitionStyle = 0xFFFFFFFFu;
  m_PartitionNumber = 0;
  m_PartitionOffset = m_PartitionLength = 0;
  m_MountManagerNames.clear();
  m_PathNames.clear();
  m_DriveType = 0;
  m_Label.clear();
  m_SerialNumber = m_MaxComponentLength = m_FileSystemFlags = 0;
  m_FileSystemName.clear();
  m_TotalBytes = m_FreeBytes = m_ClusterCount = 0;
}

void CVolumeInfo::Clear() {
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  ClearFields();
}

void CVolumeInfo::AddMountManagerName(const std::string& name) {
  for (const auto& n : m_MountManagerNames)
    if (n == name) return;
  m_MountManagerNames.push_back(name);
}

void CVolumeInfo::AddPathName(const std::string& path) {
  auto driveRoot = [](const std::string& p) { return p.size() >= 3 && p[1] == ':' && p[2] == '\\'; };
  bool restart = true;
  while (restart) {
    restart = false;
    for (auto& entry : m_PathNames) {
      if (win::NamesEqual(entry, path)) return;
      if (driveRoot(path) && entry.size() >= 3 && win::NamesEqual(entry.substr(0, 3), path.substr(0, 3))) {
        // One path per drive root: the shorter stays.
        if (path.size() >= entry.size()) return;
        entry = path;
        restart = true;
        break;
      }
    }
    if (restart) {
      // The replaced entry may now equal another one; drop such duplicates and walk again.
      for (std::size_t i = 0; i < m_PathNames.size(); ++i)
        for (std::size_t j = i + 1; j < m_PathNames.size();)
          if (win::NamesEqual(m_PathNames[i], m_PathNames[j])) m_PathNames.erase(m_PathNames.begin() + static_cast<std::ptrdiff_t>(j));
          else ++j;
      return;
    }
  }
  m_PathNames.push_back(path);
}

void CVolumeInfo::ReadDevice() {
  VolumeHandle dev(win::CreateFile(RemoveTrailingBackslash(m_Name), win::GENERIC_READ,
                                   win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING,
                                   win::FILE_FLAG_SEQUENTIAL_SCAN));
  if (!dev.ok()) return;
  win::DWORD got = 0;
  std::uint8_t query[12] = {};
  std::uint8_t desc[40] = {};
  if (win::DeviceIoControl(dev.h, win::IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, desc, sizeof desc, &got) && got >= 32)
    m_BusType = win::ReadLe32(desc + 28);
  std::uint8_t number[12] = {};
  if (win::DeviceIoControl(dev.h, win::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, number, sizeof number, &got)) {
    m_DeviceType = win::ReadLe32(number);
    m_DeviceNumber = win::ReadLe32(number + 4);
    std::uint32_t partition = win::ReadLe32(number + 8);
    m_PartitionNumber = partition == 0xFFFFFFFFu ? 0 : partition;
  }
  std::uint8_t ex[144] = {};
  std::uint8_t old[32] = {};
  if (win::DeviceIoControl(dev.h, win::IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, ex, sizeof ex, &got)) {
    m_PartitionStyle = win::ReadLe32(ex);
    m_PartitionOffset = win::ReadLe64(ex + 8);
    m_PartitionLength = win::ReadLe64(ex + 16);
    m_PartitionNumber = win::ReadLe32(ex + 24);
  } else if (win::DeviceIoControl(dev.h, win::IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, old, sizeof old, &got)) {
    m_PartitionOffset = win::ReadLe64(old);
    m_PartitionLength = win::ReadLe64(old + 8);
    m_PartitionNumber = win::ReadLe32(old + 20);
  }
}

bool CVolumeInfo::Refresh() {
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  try {
    m_Valid = false;
    m_DeviceType = m_BusType = m_DeviceNumber = 0;
    m_PartitionStyle = 0xFFFFFFFFu;
    m_PartitionNumber = 0;
    m_PartitionOffset = m_PartitionLength = 0;
    ReadDevice();

    m_MountManagerNames.clear();
    CMountMgrMountPoints points;
    if (points.QueryByVolumeName(m_Name))
      for (const auto& p : points.Points)
        if (!p.DeviceName.empty()) AddMountManagerName(p.DeviceName);

    m_PathNames.clear();
    std::uint32_t needed = 0;
    if (GetVolumePathNames(m_Name, nullptr, 0, &needed) || win::GetLastError() == win::ERROR_MORE_DATA) {
      std::vector<std::string> names;
      if (GetVolumePathNames(m_Name, &names, needed + 4, &needed)) {
        for (const auto& n : names) AddPathName(n);
      } else {
        m_LastError = win::GetLastError();
      }
    } else {
      m_LastError = win::GetLastError();
    }

    m_DriveType = win::GetDriveType(AddTrailingBackslash(m_Name));
    m_Label.clear();
    m_FileSystemName.clear();
    m_SerialNumber = m_MaxComponentLength = m_FileSystemFlags = 0;
    m_TotalBytes = m_FreeBytes = m_ClusterCount = 0;
    if (m_DriveType != win::DRIVE_REMOVABLE && m_DriveType != win::DRIVE_FIXED) {
      m_LastError = win::ERROR_UNSUPPORTED_TYPE;
      return false;
    }
    {
      VolumeHandle vol(win::CreateFile(RemoveTrailingBackslash(m_Name), win::FILE_READ_DATA,
                                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                       win::OPEN_EXISTING, 0));
      if (vol.ok()) {
        std::uint8_t start[8] = {};
        std::uint8_t out[24] = {};
        win::DWORD got = 0;
        if (win::DeviceIoControl(vol.h, win::FSCTL_GET_VOLUME_BITMAP, start, sizeof start, out, sizeof out, &got) ||
            win::GetLastError() == win::ERROR_MORE_DATA)
          m_ClusterCount = win::ReadLe64(out + 8);
      }
    }
    if (m_ClusterCount != 0) {
      std::string label, fsName;
      win::DWORD serial = 0, maxLen = 0, flags = 0;
      if (win::GetVolumeInformation(AddTrailingBackslash(m_Name), &label, &serial, &maxLen, &flags, &fsName)) {
        m_Valid = true;
        m_Label = label;
        m_SerialNumber = serial;
        m_MaxComponentLength = maxLen;
        m_FileSystemFlags = flags;
        m_FileSystemName = fsName;
      } else {
        m_LastError = win::GetLastError();
      }
    }
    if (m_Valid) {
      win::ULONGLONG total = 0, free = 0;
      if (win::GetDiskFreeSpaceEx(AddTrailingBackslash(m_Name), nullptr, &total, &free)) {
        m_TotalBytes = total;
        m_FreeBytes = free;
      }
      VolumeHandle dev(win::CreateFile(RemoveTrailingBackslash(m_Name), win::GENERIC_READ,
                                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0));
      std::uint8_t length[8] = {};
      win::DWORD got = 0;
      if (dev.ok() && win::DeviceIoControl(dev.h, win::IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, length, sizeof length, &got) &&
          got >= 8)
        m_TotalBytes = std::max(m_TotalBytes, win::ReadLe64(length));
    }
    return m_Valid;
  } catch (...) {
    ClearFields();
    return false;
  }
}

// ---------------------------------------------------------------- mount manager

CMountMgrMountPoint::CMountMgrMountPoint(const std::uint8_t* bytes, std::size_t size) : rebuild_(false) {
  packed_.assign(bytes, bytes + size);
  auto field = [&](std::size_t offField, std::size_t lenField, std::string& out, bool wide) {
    if (size < 24) return;
    std::uint32_t off = win::ReadLe32(bytes + offField);
    std::uint16_t len = win::ReadLe16(bytes + lenField);
    if (len <= 1 || off <= 23 || off > size || len > size - off) return;
    if (wide) {
      if (auto text = win::Utf16LEBytesToUtf8(bytes + off, len & ~1u)) out = *text;
    } else {
      out.assign(reinterpret_cast<const char*>(bytes + off), len);
    }
  };
  field(0, 4, SymbolicLinkName, true);
  field(8, 12, UniqueId, false);
  field(16, 20, DeviceName, true);
}

const std::vector<std::uint8_t>& CMountMgrMountPoint::Packed() {
  if (rebuild_ || packed_.empty()) {
    auto link = win::Utf8ToUtf16LEBytes(SymbolicLinkName);
    auto dev = win::Utf8ToUtf16LEBytes(DeviceName);
    packed_.assign(24, 0);
    auto put = [&](std::size_t field, const std::vector<std::uint8_t>& data) {
      std::uint32_t off = data.empty() ? 0 : static_cast<std::uint32_t>(packed_.size());
      std::uint16_t len = static_cast<std::uint16_t>(data.size());
      std::memcpy(&packed_[field], &off, 4);
      std::memcpy(&packed_[field + 4], &len, 2);
      packed_.insert(packed_.end(), data.begin(), data.end());
    };
    put(0, link);
    put(8, std::vector<std::uint8_t>(UniqueId.begin(), UniqueId.end()));
    put(16, dev);
    rebuild_ = false;
  }
  return packed_;
}

bool CMountMgrMountPoints::QueryPoints(CMountMgrMountPoint& query) {
  Points.clear();
  VolumeHandle mm(win::CreateFile("\\\\.\\MountPointManager", 0, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                  win::OPEN_EXISTING, 0));
  if (!mm.ok()) return false;
  const auto& in = query.Packed();
  std::vector<std::uint8_t> out(in.size() + 528, 0);
  win::DWORD got = 0;
  for (int guard = 0; guard < 8; ++guard) {
    if (win::DeviceIoControl(mm.h, win::IOCTL_MOUNTMGR_QUERY_POINTS, in.data(), static_cast<win::DWORD>(in.size()),
                             out.data(), static_cast<win::DWORD>(out.size()), &got))
      break;
    std::uint32_t total = got >= 8 ? win::ReadLe32(out.data()) : 0;
    if (win::GetLastError() != win::ERROR_MORE_DATA || total <= out.size()) return false;
    out.assign(total + 8, 0);
  }
  std::uint32_t total = win::ReadLe32(out.data());
  if (total > out.size() || total < 8) return false;
  std::uint32_t count = win::ReadLe32(out.data() + 4);
  for (std::uint32_t i = 0; i < count && 8 + 24ull * (i + 1) <= total; ++i) {
    std::size_t entry = 8 + 24 * i;
    // Offsets in the reply count from its start; make them relative to the entry.
    std::vector<std::uint8_t> bytes(out.begin() + static_cast<std::ptrdiff_t>(entry), out.begin() + total);
    for (std::size_t f : {0u, 8u, 16u}) {
      std::uint32_t off = win::ReadLe32(&bytes[f]);
      std::uint32_t rel = off >= entry ? static_cast<std::uint32_t>(off - entry) : 0;
      std::memcpy(&bytes[f], &rel, 4);
    }
    Points.emplace_back(bytes.data(), bytes.size());
  }
  return true;
}

bool CMountMgrMountPoints::QueryByVolumeName(const std::string& volumeName) {
  CMountMgrMountPoint q;
  q.SymbolicLinkName = ToNtPath(RemoveTrailingBackslash(volumeName));
  if (q.SymbolicLinkName.empty()) return false;
  return QueryPoints(q);
}

bool CMountMgrMountPoints::QueryByUniqueId(const std::string& uniqueId) {
  if (uniqueId.empty()) return false;
  CMountMgrMountPoint q;
  q.UniqueId = uniqueId;
  return QueryPoints(q);
}

// ---------------------------------------------------------------- names

bool IsFloppyVolume(const std::string& name) {
  VolumeHandle h(win::CreateFile(RemoveTrailingBackslash(name), win::FILE_READ_ATTRIBUTES,
                                 win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0));
  if (!h.ok()) return false;
  win::FILE_FS_DEVICE_INFORMATION info;
  return win::QueryVolumeDeviceInformation(h.h, info) && (info.Characteristics & win::FILE_FLOPPY_DISKETTE);
}

bool IsDriveLetterLink(std::string_view link) {
  return link.size() == 14 && link.substr(0, 12) == "\\DosDevices\\" && link[12] >= 'A' && link[12] <= 'Z' && link[13] == ':';
}

std::string DriveLetterRoot(std::string_view link) {
  std::string root = "_:\\";
  root[0] = link[12];
  return root;
}

bool IsVolumeGuidName(std::string_view t) {
  if (t.size() == 49 && t[48] == '\\') t.remove_suffix(1);
  if (t.size() != 48) return false;
  return t[0] == '\\' && (t[1] == '?' || t[1] == '\\') && t[2] == '?' && t[3] == '\\' && t.substr(4, 7) == "Volume{" &&
         t[19] == '-' && t[24] == '-' && t[29] == '-' && t[34] == '-' && t[47] == '}';
}

std::string GetDriveLetterRoot(const std::string& volumeName) {
  CMountMgrMountPoints byName;
  if (!byName.QueryByVolumeName(volumeName) || byName.Points.empty()) return {};
  CMountMgrMountPoints byId;
  if (!byId.QueryByUniqueId(byName.Points[0].UniqueId)) return {};
  for (const auto& p : byId.Points)
    if (IsDriveLetterLink(p.SymbolicLinkName)) return DriveLetterRoot(p.SymbolicLinkName);
  return {};
}

bool OwnGetVolumePathNames(std::string_view name, std::vector<std::string>* buffer, std::uint32_t length, std::uint32_t* needed) {
  if (!IsVolumeGuidName(name) || (!buffer && length) || !needed) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  *needed = 0;
  std::vector<std::string> list;
  std::string own = GetDriveLetterRoot(std::string(name));
  if (!own.empty()) list.push_back(own);
  std::string v;
  win::HANDLE find = win::FindFirstVolume(v);
  if (find != win::INVALID_HANDLE_VALUE) {
    do {
      win::DWORD type = win::GetDriveType(v);
      if (type != win::DRIVE_FIXED && !(type == win::DRIVE_REMOVABLE && !IsFloppyVolume(v))) continue;
      std::string folder;
      win::HANDLE mf = win::FindFirstVolumeMountPoint(v, folder);
      if (mf == win::INVALID_HANDLE_VALUE) continue;
      do {
        std::string target;
        if (win::GetVolumeNameForVolumeMountPoint(AddTrailingBackslash(v) + AddTrailingBackslash(folder), target) &&
            target == name) {
          std::string root = GetDriveLetterRoot(v);
          if (!root.empty()) list.push_back(root + AddTrailingBackslash(folder));
        }
      } while (win::FindNextVolumeMountPoint(mf, folder));
      win::FindVolumeMountPointClose(mf);
    } while (win::FindNextVolume(find, v));
    win::FindVolumeClose(find);
  }
  std::uint32_t need = 1;
  for (const auto& s : list) need += static_cast<std::uint32_t>(win::Utf8ToUtf16(s).size() + 1);
  *needed = need;
  if (list.empty()) {
    win::SetLastError(win::ERROR_NOT_FOUND);
    return false;
  }
  if (length < need) {
    win::SetLastError(win::ERROR_MORE_DATA);
    return false;
  }
  *buffer = std::move(list);
  return true;
}

namespace {

bool MachineGetVolumePathNames(std::string_view name, std::vector<std::string>* buffer, std::uint32_t length,
                               std::uint32_t* needed) {
  win::DWORD n = 0;
  bool ok = win::GetVolumePathNamesForVolumeName(name, buffer, length, &n);
  if (needed) *needed = n;
  return ok;
}

std::atomic<VolumePathNamesFunction> g_Override{nullptr};

VolumePathNamesFunction Resolve() {
  static VolumePathNamesFunction chosen = [] {
    std::string first;
    win::HANDLE find = win::FindFirstVolume(first);
    if (find == win::INVALID_HANDLE_VALUE) return &OwnGetVolumePathNames;
    win::FindVolumeClose(find);
    win::DWORD n = 0;
    if (win::GetVolumePathNamesForVolumeName(first, nullptr, 0, &n) || win::GetLastError() == win::ERROR_MORE_DATA)
      return &MachineGetVolumePathNames;
    return &OwnGetVolumePathNames;
  }();
  return chosen;
}

}  // namespace

void SetVolumePathNamesFunction(VolumePathNamesFunction function) { g_Override = function; }

bool GetVolumePathNames(std::string_view name, std::vector<std::string>* buffer, std::uint32_t length, std::uint32_t* needed) {
  VolumePathNamesFunction f = g_Override.load();
  if (!f) f = Resolve();
  return f(name, buffer, length, needed);
}

}  // namespace zvdefrag
