#pragma once
// The service's list of the volumes it can work on: one volume object per fixed volume and per
// removable volume that is not a floppy disk. It is rescanned at creation, on request and when
// the machine reports a volume arriving or going.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Services/ZVDefrag/Server/engine/ThreadCritical.h"
#include "Services/ZVDefrag/Server/engine/Volume.h"

namespace zvdefrag {

class IVolumeList : public ILockable {
 public:
  virtual ~IVolumeList() = default;
  virtual std::uint32_t GetLastError() = 0;
  virtual bool Rescan() = 0;
  virtual std::size_t GetCount() = 0;
  virtual std::shared_ptr<IVolume> GetVolume(std::size_t index) = 0;
  virtual std::shared_ptr<IVolume> FindVolume(const std::string& name) = 0;
  virtual std::shared_ptr<IVolumeInfo> GetVolumeInfo(std::size_t index) = 0;
  virtual std::shared_ptr<IVolumeInfo> FindVolumeInfo(const std::string& name) = 0;
  virtual bool SubscribeAll(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) = 0;
  virtual bool UnsubscribeAll(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) = 0;
};

class CVolumeList final : public TLockable<IVolumeList> {
 public:
  // The process-wide list, made on first demand; it lives while somebody holds it.
  static std::shared_ptr<IVolumeList> GetInstance();
  ~CVolumeList() override;
  CVolumeList(const CVolumeList&) = delete;
  CVolumeList& operator=(const CVolumeList&) = delete;

  std::uint32_t GetLastError() override { return m_LastError; }
  bool Rescan() override;
  std::size_t GetCount() override { return m_Volumes.size(); }
  std::shared_ptr<IVolume> GetVolume(std::size_t index) override { return m_Volumes[index]; }
  std::shared_ptr<IVolume> FindVolume(const std::string& name) override;
  std::shared_ptr<IVolumeInfo> GetVolumeInfo(std::size_t index) override { return m_Volumes[index]->GetVolumeInfo(); }
  std::shared_ptr<IVolumeInfo> FindVolumeInfo(const std::string& name) override;
  bool SubscribeAll(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) override;
  bool UnsubscribeAll(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) override;

 private:
  CVolumeList();
  std::shared_ptr<CVolume> FindLocked(const std::string& name);

  std::uint32_t m_LastError = 0;
  std::vector<std::shared_ptr<CVolume>> m_Volumes;
  void* m_DeviceNotification = nullptr;
};

}  // namespace zvdefrag
