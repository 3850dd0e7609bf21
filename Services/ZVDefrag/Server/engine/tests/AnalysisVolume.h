#pragma once
// A volume of the tests behind the live engine's volume primitives: a bitmap, files and
// directories with runs listed from their paths, failures chosen per primitive, and the MFT
// records and clusters of a real NTFS image. Every primitive call is logged by name.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/storage/FileSystemReader.h"
#include "Services/ZVDefrag/Server/engine/BackendLive.h"

namespace zvdefrag::test {

struct STestFile {
  std::uint32_t Attributes = 0;
  std::uint64_t Size = 0;
  std::vector<SRun> Runs;
  std::uint64_t CompressedSize = 0;
  std::string AliasOf;  // a directory whose entries are those of another one (a loop on a damaged FAT)
};

struct SVolumeScript {
  std::string VolumeName = "\\\\?\\Volume{7e57da7a-0000-0000-0000-000000000001}\\";
  std::uint64_t Clusters = 64;
  std::uint32_t BytesPerCluster = 4096;
  std::vector<std::uint8_t> Bitmap;  // bit per cluster, bit 0 of byte 0 first; missing bytes are free
  std::int64_t BitmapStartingLcn = 0;    // as the control reports them
  std::optional<std::int64_t> BitmapSizeOverride;  // another BitmapSize than Clusters
  std::uint16_t FileSystemType = 2;      // FILESYSTEM_STATISTICS: 1 NTFS, 2 FAT
  std::uint64_t FreeBytes = 0;
  std::array<std::uint8_t, 96> NtfsData{};
  std::map<std::string, win::DWORD> Failures;  // primitive name -> the error it fails with
  std::vector<std::pair<std::string, STestFile>> Files;  // volume-relative paths, in listing order
  std::size_t ExtentsPerReply = 1000;
  // An NTFS image whose records and clusters the volume serves, records in their on-disk form.
  std::shared_ptr<win::storage::ByteSource> Image;
  win::storage::FileSystemFacts Facts;
  // Called with each primitive's name before it answers.
  std::function<void(const std::string&)> OnCall;
};

class CAnalysisVolume final : public CBackend_Live {
 public:
  explicit CAnalysisVolume(std::shared_ptr<SVolumeScript> script, const std::string& mountPoint = "T:\\")
      : CBackend_Live(mountPoint), m_Script(std::move(script)) {}
  ~CAnalysisVolume() override;

  std::vector<std::string> Calls();
  int Count(const std::string& call);
  int OpenDeviceHandles() const { return m_OpenDevices; }
  void Log(const std::string& call);

  // Serves a real NTFS image: volume data, bitmap, sizes and records from its bytes.
  static std::shared_ptr<SVolumeScript> FromNtfsImage(const std::string& imagePath);

  using CBackend_Live::AddFileRecord;
  std::vector<SFileRecord*> Records();
  SFileRecord* Find(const std::string& fullPath);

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
  bool NtfsFileRecordControl(std::int64_t fileReferenceNumber, void* out, win::DWORD outSize, win::DWORD* got) override;
  win::DWORD ReadVolumeClusters(std::int64_t lcn, std::uint64_t count, void* out, std::size_t outSize) override;
  win::HANDLE OpenVolumeFile(const std::string& relativePath, bool directory) override;
  void CloseVolumeFile(win::HANDLE file) override;
  bool RetrievalPointersControl(win::HANDLE file, std::int64_t startingVcn, void* out, win::DWORD outSize,
                                win::DWORD* got) override;
  bool QueryFileAttributes(const std::string& relativePath, win::WIN32_FILE_ATTRIBUTE_DATA& data) override;
  bool QueryCompressedFileSize(const std::string& relativePath, std::uint64_t& size) override;
  win::HANDLE FindFirstVolumeFile(const std::string& relativeDirectory, win::WIN32_FIND_DATA& data) override;
  bool FindNextVolumeFile(win::HANDLE find, win::WIN32_FIND_DATA& data) override;
  void FindVolumeFileClose(win::HANDLE find) override;

 private:
  bool Refused(const std::string& call);  // logs the call; true (last error set) when it is to fail
  const STestFile* Lookup(const std::string& relativePath, std::string* resolved = nullptr) const;

  std::shared_ptr<SVolumeScript> m_Script;
  std::mutex m_Lock;
  std::vector<std::string> m_Calls;
  int m_OpenDevices = 0;
  std::vector<std::string> m_OpenFiles;                         // handle n+1 -> resolved path
  struct SFind {
    std::string Directory;
    std::vector<std::string> Names;
    std::size_t Next = 0;
  };
  std::vector<SFind> m_Finds;
};

}  // namespace zvdefrag::test
