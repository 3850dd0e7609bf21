#pragma once
// The engine on a real volume: open (volume name, handle, cluster count, bitmap extents, sizes,
// file system, NTFS volume data and MFT zone), reset and the volume bitmap. The analysis and
// the placement algorithms come with the live analysis; until then they fail with 120.
#include <mutex>
#include <string>

#include "Services/ZVDefrag/Server/engine/Backend.h"

namespace zvdefrag {

class CBackend_Live : public CBackend {
 public:
  explicit CBackend_Live(const std::string& volumePath);
  ~CBackend_Live() override;

  bool Open() override;
  bool Analyse() override;
  void Reset() override;
  VolumeBitmap GetVolumeBitmap() override;

  std::uint32_t GetFileSystemType() override { return m_FileSystemType; }
  std::uint64_t GetBytesPerCluster() override { return m_BytesPerCluster; }
  std::uint64_t GetTotalBytes() override { return m_TotalBytes; }
  std::uint64_t GetFreeBytes() override { return m_FreeBytes; }
  std::uint64_t GetUsedBytes() override { return m_UsedBytes; }
  std::string GetVolumeName() override;

  const std::vector<SReservedRange>& ReservedRanges() const { return m_ReservedRanges; }
  std::int64_t MftZoneStart() const { return m_MftZoneStart; }
  std::int64_t MftZoneEnd() const { return m_MftZoneEnd; }

 private:
  bool Fail(const char* text, std::uint32_t error = 0);
  bool GetVolumeNameStep();
  bool GetVolumeHandle();
  bool GetClusterCountStep();
  bool LoadBitmapExtents();
  bool InitBytesPerCluster();
  bool InitDriveSize();
  bool IsNtfs();
  bool InitNtfsVolumeData();
  void CloseHandle();

  std::mutex m_NameLock;
  std::string m_VolumePath;
  void* m_VolumeHandle;
  std::atomic<std::uint32_t> m_FileSystemType{0};
  std::atomic<std::uint64_t> m_BytesPerCluster{0};
  std::atomic<std::uint64_t> m_TotalBytes{0};
  std::atomic<std::uint64_t> m_FreeBytes{0};
  std::atomic<std::uint64_t> m_UsedBytes{0};
  std::int64_t m_MftValidDataLength = 0, m_MftStartLcn = 0, m_Mft2StartLcn = 0, m_MftZoneStart = 0, m_MftZoneEnd = 0;
};

// Diagnostic lines of the engine (OutputDebugString): kept for tests and logs.
void EngineDebugOutput(const std::string& text);
std::string LastEngineDebugOutput();

}  // namespace zvdefrag
