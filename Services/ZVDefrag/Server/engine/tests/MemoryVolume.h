#pragma once
// A volume held in memory behind the live engine's volume primitives: a bitmap, files with runs
// and a tag in every cluster saying which file's VCN it holds, so a test sees that a move lost
// nothing. Moves are applied as the file system would apply them (target wholly free, window
// inside the file), hooks change the volume behind the engine's back, and every move call is
// logged. Its analysis builds one record per file from the files' retrieval pointers.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Services/ZVDefrag/Server/engine/BackendLive.h"

namespace zvdefrag::test {

struct MoveCall {
  std::string Path;
  std::int64_t Vcn;
  std::int64_t Lcn;
  std::uint32_t Count;
  bool operator==(const MoveCall&) const = default;
};

class CMemoryVolume : public CBackend_Live {
 public:
  static constexpr const char* kVolumeName = "\\\\?\\Volume{00000000-0000-0000-0000-00000000feed}\\";
  explicit CMemoryVolume(std::uint64_t clusters, std::string volumeName = kVolumeName);

  // ---- Building the volume (before Open and Analyse) ----
  void SetFileSystemType(std::uint16_t statisticsType) { m_StatisticsType = statisticsType; }  // 1 NTFS, 2 FAT
  // A file ("dir\name") with runs as the engine keeps them ({next VCN, LCN or -1}).
  void AddFile(const std::string& path, std::vector<SRun> runs, std::uint32_t attributes = 0);
  void SetMftZone(std::int64_t start, std::int64_t end) { m_ZoneStart = start, m_ZoneEnd = end; }
  // Clusters in use by nobody the analysis will know.
  void MarkUsed(std::uint64_t lcn, std::uint64_t count);

  // ---- Behind the engine's back ----
  void DeleteFile(const std::string& path);  // later opens fail with ERROR_FILE_NOT_FOUND
  // Before each move control; a nonzero answer refuses the move with that error.
  std::function<win::DWORD(const MoveCall&)> BeforeMove;
  // The engine is aborted once it has read the bitmap this often: a test of a loop's end sees
  // LimitHit() instead of hanging.
  void SetBitmapReadLimit(std::uint64_t reads) { m_ReadLimit = reads; }
  bool LimitHit() const { return m_LimitHit; }

  // ---- What a test looks at ----
  std::vector<MoveCall> Moves() const { return m_Moves; }
  std::vector<SRun> RunsOf(const std::string& path) const;
  bool IsUsed(std::uint64_t lcn) const { return m_Used[lcn]; }
  std::uint64_t UsedCount() const;
  // Empty when every file's VCNs still hold its own data and the bitmap marks exactly the
  // clusters files and MarkUsed hold; otherwise what is wrong.
  std::string CheckIntegrity() const;
  // Empty when the engine's records and extents say what the volume says.
  std::string CheckModel();
  SFileRecord* Record(const std::string& path);
  std::vector<std::string> FragmentedFiles() const;

  bool Analyse() override;
  int OpenFileHandles() const { return m_OpenHandles; }

 protected:
  bool QueryVolumeName(const std::string& mountPoint, std::string& volumeName) override;
  win::HANDLE OpenVolumeDevice(const std::string& devicePath) override;
  void CloseVolumeDevice(win::HANDLE volume) override;
  // Its moves are in place as soon as they are answered.
  bool FlushVolumeDevice(win::HANDLE) override { return true; }
  bool QueryDiskFreeSpace(win::ULONGLONG& totalBytes, win::ULONGLONG& freeBytes) override;
  bool FileSystemStatisticsControl(void* out, win::DWORD outSize, win::DWORD* got) override;
  bool NtfsVolumeDataControl(void* out, win::DWORD outSize, win::DWORD* got) override;
  bool VolumeBitmapControl(std::int64_t startingLcn, void* out, win::DWORD outSize, win::DWORD* got) override;
  win::HANDLE OpenVolumeFile(const std::string& relativePath, bool directory) override;
  void CloseVolumeFile(win::HANDLE file) override;
  bool RetrievalPointersControl(win::HANDLE file, std::int64_t startingVcn, void* out, win::DWORD outSize,
                                win::DWORD* got) override;
  bool MoveFileControl(win::HANDLE file, std::int64_t startingVcn, std::int64_t startingLcn,
                       std::uint32_t clusterCount) override;

 private:
  struct File {
    std::string Path;
    std::uint32_t Attributes = 0;
    std::vector<std::int64_t> Lcns;  // per VCN, -1 sparse
    bool Deleted = false;
  };
  static std::uint64_t Tag(std::size_t file, std::uint64_t vcn) { return (std::uint64_t(file + 1) << 32) | vcn; }
  File* FileOf(win::HANDLE h);

  std::uint64_t m_Clusters;
  std::string m_Name;
  std::uint16_t m_StatisticsType = 2;
  std::vector<bool> m_Used;
  std::vector<std::uint64_t> m_Content;  // tag per cluster, 0 for none
  std::vector<bool> m_Foreign;           // used by nobody known
  std::vector<File> m_Files;
  std::vector<MoveCall> m_Moves;
  int m_OpenHandles = 0;
  std::int64_t m_ZoneStart = 0, m_ZoneEnd = 0;
  std::uint64_t m_ReadLimit = UINT64_MAX, m_Reads = 0;
  bool m_LimitHit = false;
};

// Runs from {length, LCN or -1} pieces, for writing volumes compactly.
std::vector<SRun> Runs(std::initializer_list<std::pair<std::uint64_t, std::int64_t>> pieces);

// A volume of `clusters` built by `build`, opened and analysed.
std::shared_ptr<CMemoryVolume> LoadedVolume(std::uint64_t clusters, const std::function<void(CMemoryVolume&)>& build,
                                            std::string volumeName = CMemoryVolume::kVolumeName);

}  // namespace zvdefrag::test
