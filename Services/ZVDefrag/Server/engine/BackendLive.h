#pragma once
// The engine on a real volume: open (volume name, handle, cluster count, bitmap extents, sizes,
// file system, NTFS volume data and MFT zone), analysis, reset and the volume bitmap.
//
// Every call the engine makes on its volume goes through the protected "volume primitives"
// below, each one call of the machine with that call's answers and last error. A test volume
// stands in for the machine by overriding them; the engine's own logic stays above them.
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Platform/core/KeptFile.h"
#include "Platform/files/Files.h"
#include "Services/ZVDefrag/Server/engine/Backend.h"
#include "Services/ZVDefrag/Server/engine/NtfsRecordReader.h"

namespace zvdefrag {

class CBackend_Live : public CBackend, private INtfsVolume {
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

  // Asks the open file for its runs (FSCTL_GET_RETRIEVAL_POINTERS, paged) and puts them in the
  // record and, owned by it, in the cluster-extent map (and the modified-extent map when asked).
  // An invalid handle leaves the record without runs.
  void ReadRetrievalPointers(SFileRecord& record, win::HANDLE file, bool addToModified);

  // The file mover (FileMover.cpp): moves the VCNs [startVcn, startVcn + vcnCount) of the file
  // to clusters from targetLcn in chunks of 128, keeping the model in step with every chunk.
  // kMoveRetry when the model was corrected (a target taken meanwhile, a file gone), so the
  // caller may look again; after 11 other refusals the file is unmovable.
  std::int32_t MoveFile(const std::shared_ptr<CFileItem>& item, std::uint64_t startVcn, std::uint64_t targetLcn,
                        std::uint32_t vcnCount, bool makeRoom, bool mergeEachChunk, MoveCallback callback,
                        void* user) override;
  struct SClusterRange {
    std::uint64_t Lcn, Count;
  };
  // A Win32 code: 0, or 1237 when the target held clusters the model did not know of.
  win::DWORD MoveClusters(win::HANDLE file, std::int64_t vcn, std::int64_t lcn, std::uint32_t vcnCount,
                          std::uint64_t allocatedCount);

  // The moves the volume refused (FSCTL_MOVE_FILE failed for another reason than a target taken
  // meanwhile) since the engine was made, and the last refusal's error with the volume's own
  // words for it (GetVolumeDiagnostic), for a caller that must say why an optimize fell short.
  struct SRefusals {
    std::uint64_t Count = 0;
    win::DWORD LastError = 0;
    std::string LastDiagnostic;
  };
  SRefusals Refusals();

  // Files whose clusters the system keeps in place, by name (and, for the shadow-copy store,
  // folder); on Vista and later also the shadow-copy store files.
  bool IsUnmovable(const std::string& name, const std::string& path) const;

 protected:
  bool CommitMoves() override;
  // A pass keeps the volume bitmap it read and brings it up to date with its own moves, and keeps
  // the last moved file's handle for that file's next move; both go at the pass's end, and the
  // bitmap as soon as the volume shows a change the pass did not make (a refused move, a file
  // gone).
  bool ExecuteAlgorithm(std::uint32_t id) override;

  // ---- Volume primitives ----
  // GetVolumeNameForVolumeMountPoint.
  virtual bool QueryVolumeName(const std::string& mountPoint, std::string& volumeName);
  // CreateFile of the volume's device path for reading, and its close.
  virtual win::HANDLE OpenVolumeDevice(const std::string& devicePath);
  virtual void CloseVolumeDevice(win::HANDLE volume);
  // FlushFileBuffers of the volume's device: the moves it still holds go to the disk.
  virtual bool FlushVolumeDevice(win::HANDLE volume);
  // GetDiskFreeSpaceEx of the volume: total bytes and total free bytes.
  virtual bool QueryDiskFreeSpace(win::ULONGLONG& totalBytes, win::ULONGLONG& freeBytes);
  // Controls on the volume handle, in Windows' byte layouts (VolumeLayouts.h).
  virtual bool FileSystemStatisticsControl(void* out, win::DWORD outSize, win::DWORD* got);
  bool NtfsVolumeDataControl(void* out, win::DWORD outSize, win::DWORD* got) override;
  virtual bool VolumeBitmapControl(std::int64_t startingLcn, void* out, win::DWORD outSize, win::DWORD* got);
  bool NtfsFileRecordControl(std::int64_t fileReferenceNumber, void* out, win::DWORD outSize, win::DWORD* got) override;
  // Reads `count` clusters from `lcn` through the volume handle; a Win32 code.
  win::DWORD ReadVolumeClusters(std::int64_t lcn, std::uint64_t count, void* out, std::size_t outSize) override;
  // A file or directory of the volume by its volume-relative path ("dir\f.txt", "" the root).
  virtual win::HANDLE OpenVolumeFile(const std::string& relativePath, bool directory);
  virtual void CloseVolumeFile(win::HANDLE file);
  virtual bool RetrievalPointersControl(win::HANDLE file, std::int64_t startingVcn, void* out, win::DWORD outSize,
                                        win::DWORD* got);
  virtual bool QueryFileAttributes(const std::string& relativePath, win::WIN32_FILE_ATTRIBUTE_DATA& data);
  // GetCompressedFileSize; false with the last error set when it fails.
  virtual bool QueryCompressedFileSize(const std::string& relativePath, std::uint64_t& size);
  // Lists a volume-relative directory ("dir\*").
  virtual win::HANDLE FindFirstVolumeFile(const std::string& relativeDirectory, win::WIN32_FIND_DATA& data);
  virtual bool FindNextVolumeFile(win::HANDLE find, win::WIN32_FIND_DATA& data);
  virtual void FindVolumeFileClose(win::HANDLE find);
  // FSCTL_MOVE_FILE (MOVE_FILE_DATA) of a file opened with OpenVolumeFile.
  virtual bool MoveFileControl(win::HANDLE file, std::int64_t startingVcn, std::int64_t startingLcn,
                               std::uint32_t clusterCount);

  win::HANDLE VolumeHandle() const { return m_VolumeHandle; }
  win::HANDLE OpenFileForMove(const SFileRecord& record);
  // Brings the map over [lcn, lcn + count) in line with the bitmap; tells whether used clusters
  // turned up that the map did not know.
  win::DWORD RefreshBitmapRange(std::uint64_t lcn, std::uint64_t count, bool& foundUnknownUsed);
  // Closes the volume handle through CloseVolumeDevice. A class that overrides the primitives
  // calls this from its own destructor: the base's destructor reaches only the live forms.
  void ReleaseVolume() { CloseHandle(); }

 private:
  bool Fail(const char* text, std::uint32_t error = 0);
  bool GetVolumeNameStep();
  bool GetVolumeHandle();
  bool GetClusterCountStep();
  bool LoadBitmapExtents();
  void LoadBitmapRuns(const std::vector<std::uint8_t>& bitmap);
  bool InitBytesPerCluster();
  bool InitDriveSize();
  bool IsNtfs();
  bool InitNtfsVolumeData();
  void CloseHandle();
  VolumeBitmap ReadVolumeBitmap();
  void ForgetVolumeBitmap();
  // Own moves in the kept bitmap: the clusters of `sources` freed, [target, target + count) used.
  void NoteMoved(const std::vector<SClusterRange>& sources, std::uint64_t target, std::uint64_t count);
  // The handle to move the record's clusters through: the kept one when it is the record's.
  win::HANDLE TakeFileForMove(const SFileRecord& record);
  // Kept for the record's next move while a pass runs, else closed; a kept handle of another
  // file is closed.
  void ReturnFileForMove(const SFileRecord& record, win::HANDLE file);
  void CloseKeptFile();

  // The analysis: NTFS through the record reader, other file systems by a directory walk.
  void OnReaderStart(CNtfsRecordReader& reader);
  void OnReaderItem(CNtfsRecordReader& reader, CNtfsItem& item);
  SFileRecord* AddNtfsFile(const std::string& name, const std::string& path, const std::vector<SRun>& runs,
                           std::uint32_t attributes);
  void WalkDirectory(const std::string& directory, int depth);
  SFileRecord* AddFoundFile(const std::string& name, const std::string& directory);
  std::unique_ptr<SFileRecord> NewRecord(const std::string& name, const std::string& path, std::uint32_t attributes) const;
  std::string LongMountPoint() const;

  std::mutex m_NameLock;
  std::string m_VolumePath;
  // The path the engine was made for: the machine's file calls reach a volume's files through
  // its drive letter or mounted folder rather than its GUID name.
  const std::string m_MountPoint;
  win::HANDLE m_VolumeHandle;
  VolumeBitmap m_OpenBitmap;  // the bitmap read for the cluster count, until its extents are loaded
  std::atomic<std::uint32_t> m_FileSystemType{0};
  std::atomic<std::uint64_t> m_BytesPerCluster{0};
  std::atomic<std::uint64_t> m_TotalBytes{0};
  std::atomic<std::uint64_t> m_FreeBytes{0};
  std::atomic<std::uint64_t> m_UsedBytes{0};
  bool m_VistaOrLater = true;  // the machine's Windows, read once per analysis
  std::set<std::int64_t> m_WalkedDirectories;  // first clusters of the directories walked
  std::mutex m_BitmapLock;
  bool m_InPass = false;  // worker only
  VolumeBitmap m_KeptBitmap;
  const SFileRecord* m_KeptFileRecord = nullptr;  // worker only
  win::HANDLE m_KeptFile = nullptr;
  // The run of the pass's opens that looks at the machine's watches once (TakeFileForMove), and
  // how many opens it has made; worker only.
  std::optional<win::PathStampScope> m_OpenRun;
  std::uint32_t m_RunOpens = 0;
  std::mutex m_RefusalLock;
  SRefusals m_Refusals;
  std::int64_t m_MftValidDataLength = 0, m_MftStartLcn = 0, m_Mft2StartLcn = 0, m_MftZoneStart = 0, m_MftZoneEnd = 0;
};

// Diagnostic lines of the engine (OutputDebugString): kept for tests and logs.
void EngineDebugOutput(const std::string& text);
std::string LastEngineDebugOutput();

// Sets up the heap of a process that hosts the engine (the service, a tool driving it): called
// first in main, before any thread starts. A volume's moves are committed in groups, and each
// group's plans, records and copies (megabytes) are built on the worker and freed when the group
// is on the disk; on a heap of the worker's own each group would grow it again page by page.
void PrepareEngineHeap();

}  // namespace zvdefrag
