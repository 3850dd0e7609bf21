// The live engine's open sequence over the machine's volume functions.
#include "Services/ZVDefrag/Server/engine/BackendLive.h"

#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/storage/Storage.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"

namespace zvdefrag {

namespace {
std::mutex g_DebugLock;
std::string g_LastDebug;

win::HANDLE AsHandle(void* h) { return static_cast<win::HANDLE>(h); }
}  // namespace

void EngineDebugOutput(const std::string& text) {
  std::lock_guard lock(g_DebugLock);
  g_LastDebug = text;
}

std::string LastEngineDebugOutput() {
  std::lock_guard lock(g_DebugLock);
  return g_LastDebug;
}

CBackend_Live::CBackend_Live(const std::string& volumePath)
    : m_VolumePath(AddTrailingBackslash(volumePath)), m_VolumeHandle(win::INVALID_HANDLE_VALUE) {}

CBackend_Live::~CBackend_Live() { CloseHandle(); }

std::string CBackend_Live::GetVolumeName() {
  std::lock_guard lock(m_NameLock);
  return m_VolumePath;
}

void CBackend_Live::CloseHandle() {
  if (AsHandle(m_VolumeHandle) != win::INVALID_HANDLE_VALUE) win::CloseVolumeHandle(AsHandle(m_VolumeHandle));
  m_VolumeHandle = win::INVALID_HANDLE_VALUE;
}

bool CBackend_Live::Fail(const char* text, std::uint32_t error) {
  EngineDebugOutput(text);
  if (!error) error = win::GetLastError();
  SetLastErrorValue(error ? error : win::ERROR_GEN_FAILURE);
  return false;
}

bool CBackend_Live::Open() {
  ClearModel();
  m_ReservedRanges.clear();
  if (GetVolumeName() == "\\") {
    SetLastErrorValue(BackendError_NoVolumeName);
    return false;
  }
  return GetVolumeNameStep() && GetVolumeHandle() && GetClusterCountStep() && LoadBitmapExtents() && InitBytesPerCluster() &&
         InitDriveSize() && IsNtfs() && (m_FileSystemType != 2 || InitNtfsVolumeData());
}

bool CBackend_Live::GetVolumeNameStep() {
  std::string guid;
  if (!win::GetVolumeNameForVolumeMountPoint(GetVolumeName(), guid))
    return Fail("[CBackend::GetVolumeName] GetVolumeNameForVolumeMountPoint failed.");
  std::lock_guard lock(m_NameLock);
  m_VolumePath = guid;
  return true;
}

bool CBackend_Live::GetVolumeHandle() {
  win::HANDLE h = win::CreateFile(RemoveTrailingBackslash(GetVolumeName()), win::GENERIC_READ,
                                  win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0);
  if (h == win::INVALID_HANDLE_VALUE) return Fail("[CBackend::GetVolumeHandle] CreateFile failed.\r\n");
  m_VolumeHandle = h;
  return true;
}

bool CBackend_Live::GetClusterCountStep() {
  std::uint8_t in[8] = {};
  std::uint8_t out[24] = {};
  win::DWORD got = 0;
  if (!win::DeviceIoControl(AsHandle(m_VolumeHandle), win::FSCTL_GET_VOLUME_BITMAP, in, 8, out, 24, &got) &&
      win::GetLastError() != win::ERROR_MORE_DATA)
    return Fail("[CBackend::GetClusterCount] FSCTL_GET_VOLUME_BITMAP failed.");
  m_ClusterCount = win::ReadLe64(out) + win::ReadLe64(out + 8);
  return true;
}

VolumeBitmap CBackend_Live::GetVolumeBitmap() {
  std::uint64_t clusters = m_ClusterCount;
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(((clusters + 7) >> 3) + 24, 0);
  std::uint8_t in[8] = {};
  win::DWORD got = 0;
  if (!win::DeviceIoControl(AsHandle(m_VolumeHandle), win::FSCTL_GET_VOLUME_BITMAP, in, 8, buffer->data(),
                            static_cast<win::DWORD>(buffer->size()), &got))
    return nullptr;
  return buffer;
}

bool CBackend_Live::LoadBitmapExtents() {
  VolumeBitmap bitmap = GetVolumeBitmap();
  if (!bitmap) {
    std::uint32_t e = win::GetLastError();
    SetLastErrorValue(e ? e : win::ERROR_GEN_FAILURE);
    return false;
  }
  const std::uint8_t* bits = bitmap->data() + 16;
  std::uint64_t clusters = m_ClusterCount;
  std::uint64_t bytes = (clusters + 7) / 8;
  bool runValue = false;
  std::uint64_t runStart = 0;
  auto apply = [&](std::uint64_t end) {
    if (end <= runStart) return;
    if (runValue) m_ClusterExtents.Insert(runStart, end - runStart, nullptr);
    else m_ClusterExtents.RemoveRange(runStart, end - runStart);
  };
  for (std::uint64_t i = 0; i < bytes; ++i) {
    std::uint8_t b = bits[i];
    unsigned width = (i == bytes - 1 && clusters % 8) ? static_cast<unsigned>(clusters % 8) : 8;
    if (width == 8 && b == (runValue ? 0xFF : 0x00)) continue;
    for (unsigned k = 0; k < width; ++k) {
      bool v = (b >> k) & 1;
      if (v != runValue) {
        apply(i * 8 + k);
        runValue = v;
        runStart = i * 8 + k;
      }
    }
  }
  apply(clusters);
  return true;
}

bool CBackend_Live::InitBytesPerCluster() {
  win::ULONGLONG total = 0, free = 0;
  if (!win::GetDiskFreeSpaceEx(GetVolumeName(), nullptr, &total, &free))
    return Fail("[CBackend::InitBytesPerCluster] GetDiskFreeSpaceEx failed.");
  if (m_ClusterCount == 0) return Fail("[CBackend::InitBytesPerCluster] m_ClusterCount == 0!", win::ERROR_NO_DATA);
  m_BytesPerCluster = total / m_ClusterCount;
  return true;
}

bool CBackend_Live::InitDriveSize() {
  win::ULONGLONG total = 0, free = 0;
  if (!win::GetDiskFreeSpaceEx(GetVolumeName(), nullptr, &total, &free))
    return Fail("[CBackend::InitDriveSize] GetDiskFreeSpaceEx failed.");
  m_TotalBytes = total;
  m_FreeBytes = free;
  m_UsedBytes = total - free;
  return true;
}

bool CBackend_Live::IsNtfs() {
  std::uint8_t out[56] = {};
  win::DWORD got = 0;
  if (!win::DeviceIoControl(AsHandle(m_VolumeHandle), win::FSCTL_FILESYSTEM_GET_STATISTICS, nullptr, 0, out, 56, &got) &&
      win::GetLastError() != win::ERROR_MORE_DATA)
    return Fail("[CBackend::IsNtfs] FSCTL_FILESYSTEM_GET_STATISTICS failed.");
  std::uint16_t type = win::ReadLe16(out);
  m_FileSystemType = type == win::FILESYSTEM_STATISTICS_TYPE_NTFS ? 2 : type == win::FILESYSTEM_STATISTICS_TYPE_FAT ? 1 : 0;
  return true;
}

bool CBackend_Live::InitNtfsVolumeData() {
  std::uint8_t out[96] = {};
  win::DWORD got = 0;
  if (!win::DeviceIoControl(AsHandle(m_VolumeHandle), win::FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, out, 96, &got))
    return Fail("[CBackend::InitNtfsVolumeData] FSCTL_GET_NTFS_VOLUME_DATA failed.");
  m_MftValidDataLength = static_cast<std::int64_t>(win::ReadLe64(out + 56));
  m_MftStartLcn = static_cast<std::int64_t>(win::ReadLe64(out + 64));
  m_Mft2StartLcn = static_cast<std::int64_t>(win::ReadLe64(out + 72));
  m_MftZoneStart = static_cast<std::int64_t>(win::ReadLe64(out + 80));
  m_MftZoneEnd = static_cast<std::int64_t>(win::ReadLe64(out + 88));
  if (m_MftZoneStart > 1 && m_MftZoneEnd > 1 && m_MftZoneEnd >= m_MftZoneStart)
    m_ReservedRanges.push_back({static_cast<std::uint64_t>(m_MftZoneStart),
                                static_cast<std::uint64_t>(m_MftZoneEnd - m_MftZoneStart + 1)});
  return true;
}

bool CBackend_Live::Analyse() {
  // The file analysis of the live engine is not part of this engine yet.
  SetLastErrorValue(win::ERROR_CALL_NOT_IMPLEMENTED);
  return false;
}

void CBackend_Live::Reset() {
  CloseHandle();
  m_FileSystemType = 0;
  m_BytesPerCluster = 0;
  m_TotalBytes = 0;
  m_FreeBytes = 0;
  CBackend::Reset();
}

}  // namespace zvdefrag
