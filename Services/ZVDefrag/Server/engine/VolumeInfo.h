#pragma once
// The device, partition, mount-point and file-system facts of one volume, and the mount-manager
// helpers behind them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Services/ZVDefrag/Server/engine/ThreadCritical.h"

namespace zvdefrag {

class IVolumeInfo : public ILockable {
 public:
  virtual ~IVolumeInfo() = default;
  virtual bool Refresh() = 0;
  virtual std::uint32_t GetLastError() = 0;
  virtual bool IsValid() = 0;
  virtual const std::string& GetName() = 0;
  virtual std::uint32_t GetDeviceType() = 0;
  virtual std::uint32_t GetBusType() = 0;
  virtual std::uint32_t GetDeviceNumber() = 0;
  virtual std::uint32_t GetPartitionStyle() = 0;
  virtual std::uint32_t GetPartitionNumber() = 0;
  virtual std::uint64_t GetPartitionOffset() = 0;
  virtual std::uint64_t GetPartitionLength() = 0;
  virtual std::size_t GetMountManagerNameCount() = 0;
  virtual const std::string& GetMountManagerName(std::size_t i) = 0;
  virtual std::size_t GetPathNameCount() = 0;
  virtual const std::string& GetPathName(std::size_t i) = 0;
  virtual std::uint32_t GetDriveType() = 0;
  virtual const std::string& GetLabel() = 0;
  virtual std::uint32_t GetSerialNumber() = 0;
  virtual std::uint32_t GetMaxComponentLength() = 0;
  virtual void GetFileSystemFlags(std::uint32_t& flags) = 0;
  virtual const std::string& GetFileSystemName() = 0;
  virtual std::uint64_t GetTotalBytes() = 0;
  virtual std::uint64_t GetFreeBytes() = 0;
  virtual std::uint64_t GetVolumeClusterCount() = 0;
};

class CVolumeInfo final : public TLockable<IVolumeInfo> {
 public:
  static std::shared_ptr<CVolumeInfo> Create(const std::string& name);

  bool Refresh() override;
  std::uint32_t GetLastError() override { return m_LastError; }
  bool IsValid() override { return m_Valid; }
  const std::string& GetName() override { return m_Name; }
  std::uint32_t GetDeviceType() override { return m_DeviceType; }
  std::uint32_t GetBusType() override { return m_BusType; }
  std::uint32_t GetDeviceNumber() override { return m_DeviceNumber; }
  std::uint32_t GetPartitionStyle() override { return m_PartitionStyle; }
  std::uint32_t GetPartitionNumber() override { return m_PartitionNumber; }
  std::uint64_t GetPartitionOffset() override { return m_PartitionOffset; }
  std::uint64_t GetPartitionLength() override { return m_PartitionLength; }
  std::size_t GetMountManagerNameCount() override { return m_MountManagerNames.size(); }
  const std::string& GetMountManagerName(std::size_t i) override { return m_MountManagerNames[i]; }
  std::size_t GetPathNameCount() override { return m_PathNames.size(); }
  const std::string& GetPathName(std::size_t i) override { return m_PathNames[i]; }
  std::uint32_t GetDriveType() override { return m_DriveType; }
  const std::string& GetLabel() override { return m_Label; }
  std::uint32_t GetSerialNumber() override { return m_SerialNumber; }
  std::uint32_t GetMaxComponentLength() override { return m_MaxComponentLength; }
  void GetFileSystemFlags(std::uint32_t& flags) override { flags = m_FileSystemFlags; }
  const std::string& GetFileSystemName() override { return m_FileSystemName; }
  std::uint64_t GetTotalBytes() override { return m_TotalBytes; }
  std::uint64_t GetFreeBytes() override { return m_FreeBytes; }
  std::uint64_t GetVolumeClusterCount() override { return m_ClusterCount; }

  void Clear();
  void AddMountManagerName(const std::string& name);
  void AddPathName(const std::string& path);

 private:
  explicit CVolumeInfo(std::string name) : m_Name(std::move(name)) {}
  void ClearFields();
  void ReadDevice();

  bool m_Valid = false;
  std::uint32_t m_LastError = 0;
  std::string m_Name;
  std::uint32_t m_DeviceType = 0;
  std::uint32_t m_BusType = 0;
  std::uint32_t m_DeviceNumber = 0;
  std::uint32_t m_PartitionStyle = 0xFFFFFFFFu;
  std::uint32_t m_PartitionNumber = 0;
  std::uint64_t m_PartitionOffset = 0;
  std::uint64_t m_PartitionLength = 0;
  std::vector<std::string> m_MountManagerNames;
  std::vector<std::string> m_PathNames;
  std::uint32_t m_DriveType = 0;
  std::string m_Label;
  std::uint32_t m_SerialNumber = 0;
  std::uint32_t m_MaxComponentLength = 0;
  std::uint32_t m_FileSystemFlags = 0;
  std::string m_FileSystemName;
  std::uint64_t m_TotalBytes = 0;
  std::uint64_t m_FreeBytes = 0;
  std::uint64_t m_ClusterCount = 0;
};

// One mount point as the mount manager reports it, with its packed 24-byte entry.
class CMountMgrMountPoint {
 public:
  CMountMgrMountPoint() = default;
  // From an entry of a reply: `bytes` run from the entry to the end of the reply.
  CMountMgrMountPoint(const std::uint8_t* bytes, std::size_t size);
  std::string SymbolicLinkName;
  std::string UniqueId;  // raw bytes
  std::string DeviceName;
  // The packed query entry: header, then link name, unique id and device name.
  const std::vector<std::uint8_t>& Packed();

 private:
  std::vector<std::uint8_t> packed_;
  bool rebuild_ = true;
};

class CMountMgrMountPoints {
 public:
  bool QueryPoints(CMountMgrMountPoint& query);
  bool QueryByVolumeName(const std::string& volumeName);
  bool QueryByUniqueId(const std::string& uniqueId);
  std::vector<CMountMgrMountPoint> Points;
};

bool IsFloppyVolume(const std::string& name);
bool IsDriveLetterLink(std::string_view link);
std::string DriveLetterRoot(std::string_view link);
bool IsVolumeGuidName(std::string_view text);
std::string GetDriveLetterRoot(const std::string& volumeName);

// The machine's GetVolumePathNamesForVolumeName when it answers, else the own replacement
// (resolved on the first call).
using VolumePathNamesFunction = bool (*)(std::string_view name, std::vector<std::string>* buffer, std::uint32_t length,
                                         std::uint32_t* needed);
bool GetVolumePathNames(std::string_view name, std::vector<std::string>* buffer, std::uint32_t length, std::uint32_t* needed);
bool OwnGetVolumePathNames(std::string_view name, std::vector<std::string>* buffer, std::uint32_t length, std::uint32_t* needed);
// Tests choose the function; null puts the resolver back.
void SetVolumePathNamesFunction(VolumePathNamesFunction function);

}  // namespace zvdefrag
