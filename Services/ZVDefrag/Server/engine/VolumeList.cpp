// The volume list.
#include "Services/ZVDefrag/Server/engine/VolumeList.h"

#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"

namespace zvdefrag {

std::shared_ptr<IVolumeList> CVolumeList::GetInstance() {
  // Guarded, so two first calls at the same time make one list.
  static std::mutex lock;
  static std::weak_ptr<CVolumeList> instance;
  std::lock_guard guard(lock);
  std::shared_ptr<CVolumeList> list = instance.lock();
  if (!list) {
    list.reset(new CVolumeList());
    instance = list;
  }
  return list;
}

CVolumeList::CVolumeList() {
  Rescan();
  // Follow the machine's volumes as they come and go.
  m_DeviceNotification = win::RegisterDeviceNotification([this](const win::DeviceVolumeEvent&) { Rescan(); });
}

CVolumeList::~CVolumeList() {
  if (m_DeviceNotification) win::UnregisterDeviceNotification(static_cast<win::HANDLE>(m_DeviceNotification));
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  UnsubscribeAll(0, nullptr, kVolumeEventMaskAll);
  m_Volumes.clear();
}

std::shared_ptr<CVolume> CVolumeList::FindLocked(const std::string& name) {
  m_Lock.LockShared();
  CSharedLockGuard guard(m_Lock);
  for (const auto& v : m_Volumes)
    if (v->GetVolumeInfo()->GetName() == name) return v;
  return nullptr;
}

std::shared_ptr<IVolume> CVolumeList::FindVolume(const std::string& name) { return FindLocked(name); }

std::shared_ptr<IVolumeInfo> CVolumeList::FindVolumeInfo(const std::string& name) {
  auto v = FindLocked(name);
  return v ? v->GetVolumeInfo() : nullptr;
}

bool CVolumeList::Rescan() {
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  for (auto& v : m_Volumes) v->SetPresent(false);
  bool result = true;
  std::string name;
  win::HANDLE find = win::FindFirstVolume(name);
  if (find == win::INVALID_HANDLE_VALUE) {
    m_LastError = win::GetLastError();
    result = false;
  } else {
    do {
      win::DWORD type = win::GetDriveType(name);
      bool take = type == win::DRIVE_FIXED || (type == win::DRIVE_REMOVABLE && !IsFloppyVolume(name));
      if (!take) continue;
      if (auto known = FindLocked(name)) {
        known->SetPresent(true);
      } else {
        m_Volumes.push_back(CVolume::Create(name));
      }
    } while (win::FindNextVolume(find, name));
    win::FindVolumeClose(find);
  }
  for (std::size_t i = 0; i < m_Volumes.size();) {
    std::shared_ptr<CVolume> v = m_Volumes[i];
    if (!v->IsPresent()) {
      v->Unsubscribe(0, nullptr, kVolumeEventMaskAll);
      v->SetTargetState(BackendState_None);
      // Only the list and this walk hold it: it goes. Otherwise it stays, not present, until a
      // later rescan finds nobody else holding it.
      if (v.use_count() == 2) {
        m_Volumes.erase(m_Volumes.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }
  return result;
}

bool CVolumeList::SubscribeAll(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) {
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  if (m_Volumes.empty()) {
    m_LastError = win::ERROR_NOT_FOUND;
    return false;
  }
  m_LastError = 0;
  bool any = false;
  for (auto& v : m_Volumes) {
    if (v->Subscribe(context, callback, mask)) any = true;
    else m_LastError = v->GetLastError();
  }
  return any;
}

bool CVolumeList::UnsubscribeAll(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) {
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  if (m_Volumes.empty()) {
    m_LastError = win::ERROR_NOT_FOUND;
    return false;
  }
  bool ok = true;
  for (auto& v : m_Volumes) {
    if (!v->Unsubscribe(context, callback, mask)) {
      ok = false;
      m_LastError = v->GetLastError();
    }
  }
  return ok;
}

}  // namespace zvdefrag
