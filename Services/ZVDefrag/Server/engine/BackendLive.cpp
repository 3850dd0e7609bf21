// The live engine's open sequence, and the volume primitives over the machine's calls.
#include "Services/ZVDefrag/Server/engine/BackendLive.h"

#include <cstring>
#include <limits>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/ProcessHeap.h"
#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/storage/Storage.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"
#include "Services/ZVDefrag/Server/engine/VolumeLayouts.h"

namespace zvdefrag {

namespace {
std::mutex g_DebugLock;
std::string g_LastDebug;

// The extent map keys clusters in 64 bits, but run lengths handed on to callers (pipe records,
// move requests) are 32-bit: a larger volume would wrap them.
constexpr std::uint64_t kMaxClusterCount = std::uint64_t(1) << 32;
// The first bitmap read covers this many clusters; a larger volume is read again at its size.
constexpr std::uint64_t kFirstBitmapClusters = std::uint64_t(1) << 19;
}  // namespace

void PrepareEngineHeap() { win::host::PrepareHeap(32 << 20, 8 << 20); }

void EngineDebugOutput(const std::string& text) {
  std::lock_guard lock(g_DebugLock);
  g_LastDebug = text;
}

std::string LastEngineDebugOutput() {
  std::lock_guard lock(g_DebugLock);
  return g_LastDebug;
}

CBackend_Live::CBackend_Live(const std::string& volumePath)
    : m_VolumePath(AddTrailingBackslash(volumePath)),
      m_MountPoint(AddTrailingBackslash(volumePath)),
      m_VolumeHandle(win::INVALID_HANDLE_VALUE) {}

CBackend_Live::~CBackend_Live() { CloseHandle(); }

std::string CBackend_Live::GetVolumeName() {
  std::lock_guard lock(m_NameLock);
  return m_VolumePath;
}

std::string CBackend_Live::LongMountPoint() const { return AddLongPathPrefix(m_MountPoint); }

void CBackend_Live::CloseHandle() {
  if (m_VolumeHandle != win::INVALID_HANDLE_VALUE) CloseVolumeDevice(m_VolumeHandle);
  m_VolumeHandle = win::INVALID_HANDLE_VALUE;
}

bool CBackend_Live::CommitMoves() {
  if (m_VolumeHandle == win::INVALID_HANDLE_VALUE || FlushVolumeDevice(m_VolumeHandle)) return true;
  return Fail("the moves could not be written to the volume", 0);
}

bool CBackend_Live::Fail(const char* text, std::uint32_t error) {
  EngineDebugOutput(text);
  if (!error) error = win::GetLastError();
  SetLastErrorValue(error ? error : win::ERROR_GEN_FAILURE);
  return false;
}

// ---------------------------------------------------------------- primitives (live forms)

bool CBackend_Live::QueryVolumeName(const std::string& mountPoint, std::string& volumeName) {
  return win::GetVolumeNameForVolumeMountPoint(mountPoint, volumeName);
}

win::HANDLE CBackend_Live::OpenVolumeDevice(const std::string& devicePath) {
  return win::CreateFile(devicePath, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING, 0);
}

void CBackend_Live::CloseVolumeDevice(win::HANDLE volume) { win::CloseVolumeHandle(volume); }

bool CBackend_Live::FlushVolumeDevice(win::HANDLE volume) { return win::FlushFileBuffers(volume); }

bool CBackend_Live::QueryDiskFreeSpace(win::ULONGLONG& totalBytes, win::ULONGLONG& freeBytes) {
  return win::GetDiskFreeSpaceEx(GetVolumeName(), nullptr, &totalBytes, &freeBytes);
}

bool CBackend_Live::FileSystemStatisticsControl(void* out, win::DWORD outSize, win::DWORD* got) {
  return win::DeviceIoControl(m_VolumeHandle, win::FSCTL_FILESYSTEM_GET_STATISTICS, nullptr, 0, out, outSize, got);
}

bool CBackend_Live::NtfsVolumeDataControl(void* out, win::DWORD outSize, win::DWORD* got) {
  return win::DeviceIoControl(m_VolumeHandle, win::FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, out, outSize, got);
}

bool CBackend_Live::VolumeBitmapControl(std::int64_t startingLcn, void* out, win::DWORD outSize, win::DWORD* got) {
  std::vector<std::uint8_t> in;
  win::AppendLe64(in, static_cast<std::uint64_t>(startingLcn));
  return win::DeviceIoControl(m_VolumeHandle, win::FSCTL_GET_VOLUME_BITMAP, in.data(), win::kStartingVcnInputSize, out, outSize,
                              got);
}

bool CBackend_Live::NtfsFileRecordControl(std::int64_t fileReferenceNumber, void* out, win::DWORD outSize,
                                          win::DWORD* got) {
  std::vector<std::uint8_t> in;
  win::AppendLe64(in, static_cast<std::uint64_t>(fileReferenceNumber));
  return win::DeviceIoControl(m_VolumeHandle, win::FSCTL_GET_NTFS_FILE_RECORD, in.data(), win::kNtfsFileRecordInputSize, out, outSize,
                              got);
}

win::DWORD CBackend_Live::ReadVolumeClusters(std::int64_t lcn, std::uint64_t count, void* out, std::size_t outSize) {
  std::uint64_t cluster = m_BytesPerCluster;
  if (m_VolumeHandle == win::INVALID_HANDLE_VALUE) return win::ERROR_INVALID_HANDLE;
  if (lcn < 0 || cluster == 0 || count > outSize / cluster || count * cluster > 0xFFFFFFFFu)
    return win::ERROR_INSUFFICIENT_BUFFER;
  if (static_cast<std::uint64_t>(lcn) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / cluster)
    return win::ERROR_INVALID_PARAMETER;
  if (!win::SetFilePointerEx(m_VolumeHandle, lcn * static_cast<std::int64_t>(cluster), nullptr, win::FILE_BEGIN))
    return win::GetLastError();
  win::DWORD read = 0;
  if (!win::ReadFile(m_VolumeHandle, out, static_cast<win::DWORD>(count * cluster), &read)) return win::GetLastError();
  return read == count * cluster ? 0 : win::ERROR_HANDLE_EOF;
}

win::HANDLE CBackend_Live::OpenVolumeFile(const std::string& relativePath, bool directory) {
  std::string path = m_MountPoint + relativePath;
  if (directory)
    return win::CreateFile(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING,
                           win::FILE_FLAG_BACKUP_SEMANTICS);
  return win::CreateFile(path, win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, win::OPEN_EXISTING,
                         win::FILE_FLAG_NO_BUFFERING | win::FILE_FLAG_BACKUP_SEMANTICS);
}

void CBackend_Live::CloseVolumeFile(win::HANDLE file) { win::CloseHandle(file); }

bool CBackend_Live::RetrievalPointersControl(win::HANDLE file, std::int64_t startingVcn, void* out, win::DWORD outSize,
                                             win::DWORD* got) {
  std::vector<std::uint8_t> in;
  win::AppendLe64(in, static_cast<std::uint64_t>(startingVcn));
  return win::DeviceIoControl(file, win::FSCTL_GET_RETRIEVAL_POINTERS, in.data(), win::kStartingVcnInputSize, out, outSize, got);
}

bool CBackend_Live::QueryFileAttributes(const std::string& relativePath, win::WIN32_FILE_ATTRIBUTE_DATA& data) {
  return win::GetFileAttributesEx(LongMountPoint() + relativePath, win::GetFileExInfoStandard, &data);
}

bool CBackend_Live::QueryCompressedFileSize(const std::string& relativePath, std::uint64_t& size) {
  win::DWORD high = 0;
  win::DWORD low = win::GetCompressedFileSize(LongMountPoint() + relativePath, &high);
  if (low == win::INVALID_FILE_SIZE && win::GetLastError() != 0) return false;
  size = (std::uint64_t(high) << 32) | low;
  return true;
}

win::HANDLE CBackend_Live::FindFirstVolumeFile(const std::string& relativeDirectory, win::WIN32_FIND_DATA& data) {
  return win::FindFirstFile(LongMountPoint() + relativeDirectory + "\\*", &data);
}

bool CBackend_Live::FindNextVolumeFile(win::HANDLE find, win::WIN32_FIND_DATA& data) { return win::FindNextFile(find, &data); }

void CBackend_Live::FindVolumeFileClose(win::HANDLE find) { win::FindClose(find); }

// ---------------------------------------------------------------- open

bool CBackend_Live::Open() {
  // A handle left by an earlier Open (one that failed part-way) would keep the volume, and an
  // image's lock, until the engine goes.
  CloseHandle();
  ClearModel();
  m_ReservedRanges.clear();
  if (GetVolumeName() == "\\") {
    SetLastErrorValue(BackendError_NoVolumeName);
    return false;
  }
  return GetVolumeNameStep() && GetVolumeHandle() && GetClusterCountStep() && LoadBitmapExtents() &&
         InitBytesPerCluster() && InitDriveSize() && IsNtfs() && (m_FileSystemType != 2 || InitNtfsVolumeData());
}

bool CBackend_Live::GetVolumeNameStep() {
  std::string guid;
  if (!QueryVolumeName(GetVolumeName(), guid))
    return Fail("[CBackend::GetVolumeName] GetVolumeNameForVolumeMountPoint failed.");
  std::lock_guard lock(m_NameLock);
  m_VolumePath = guid;
  return true;
}

bool CBackend_Live::GetVolumeHandle() {
  win::HANDLE h = OpenVolumeDevice(RemoveTrailingBackslash(GetVolumeName()));
  if (h == win::INVALID_HANDLE_VALUE) return Fail("[CBackend::GetVolumeHandle] CreateFile failed.\r\n");
  m_VolumeHandle = h;
  return true;
}

// One bitmap read serves the cluster count and the extents: the first read is sized for a
// volume of kFirstBitmapClusters, and only a larger one is read again at its own size.
bool CBackend_Live::GetClusterCountStep() {
  const char* const failed = "[CBackend::GetClusterCount] FSCTL_GET_VOLUME_BITMAP failed.";
  std::uint64_t clusters = kFirstBitmapClusters;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(((clusters + 7) >> 3) + kBitmapHeaderSize, 0);
    win::DWORD got = 0;
    bool whole = VolumeBitmapControl(0, buffer->data(), static_cast<win::DWORD>(buffer->size()), &got);
    if (!whole && win::GetLastError() != win::ERROR_MORE_DATA) return Fail(failed);
    auto start = static_cast<std::int64_t>(win::ReadLe64(buffer->data() + kBitmapStartingLcn));
    auto size = static_cast<std::int64_t>(win::ReadLe64(buffer->data() + kBitmapSize));
    if (start < 0 || size < 0 || static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(size) < static_cast<std::uint64_t>(start))
      return Fail("[CBackend::GetClusterCount] FSCTL_GET_VOLUME_BITMAP gave an invalid bitmap.", win::ERROR_INVALID_DATA);
    std::uint64_t count = static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(size);
    if (count >= kMaxClusterCount)
      return Fail("[CBackend::GetClusterCount] volumes of 2^32 clusters or more are not supported.",
                  win::ERROR_NOT_SUPPORTED);
    m_ClusterCount = count;
    if (whole) {
      m_OpenBitmap = std::move(buffer);
      return true;
    }
    clusters = count;  // grown since the last read, or larger than the first read
  }
  return Fail(failed, win::ERROR_MORE_DATA);
}

VolumeBitmap CBackend_Live::ReadVolumeBitmap() {
  std::uint64_t clusters = m_ClusterCount;
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(((clusters + 7) >> 3) + kBitmapHeaderSize, 0);
  win::DWORD got = 0;
  if (!VolumeBitmapControl(0, buffer->data(), static_cast<win::DWORD>(buffer->size()), &got)) return nullptr;
  return buffer;
}

VolumeBitmap CBackend_Live::GetVolumeBitmap() {
  std::lock_guard guard(m_BitmapLock);
  if (m_KeptBitmap) return m_KeptBitmap;
  VolumeBitmap bitmap = ReadVolumeBitmap();
  if (m_InPass) m_KeptBitmap = bitmap;
  return bitmap;
}

void CBackend_Live::ForgetVolumeBitmap() {
  std::lock_guard guard(m_BitmapLock);
  m_KeptBitmap.reset();
}

void CBackend_Live::NoteMoved(const std::vector<SClusterRange>& sources, std::uint64_t target, std::uint64_t count) {
  std::lock_guard guard(m_BitmapLock);
  if (!m_KeptBitmap) return;
  // Another thread may still read the buffer it was handed: it keeps that one.
  std::lock_guard searched(m_FreeRunsLock);
  if (m_KeptBitmap.use_count() > 1) {
    auto copy = std::make_shared<std::vector<std::uint8_t>>(*m_KeptBitmap);
    m_FreeRuns.Moved(m_KeptBitmap, copy);
    m_KeptBitmap = std::move(copy);
  }
  std::vector<std::uint8_t>& buffer = *m_KeptBitmap;
  if (buffer.size() < kBitmapBits) return;
  const std::uint64_t covered = (buffer.size() - kBitmapBits) * 8;
  auto set = [&](std::uint64_t lcn, std::uint64_t n, bool used) {
    for (std::uint64_t c = lcn; c < lcn + n && c < covered; ++c) {
      auto& byte = buffer[kBitmapBits + (c >> 3)];
      const auto bit = static_cast<std::uint8_t>(1u << (c & 7));
      byte = static_cast<std::uint8_t>(used ? byte | bit : byte & ~bit);
    }
  };
  for (const auto& s : sources) {
    set(s.Lcn, s.Count, false);
    m_FreeRuns.Changed(s.Lcn, s.Count);
  }
  set(target, count, true);
  m_FreeRuns.Changed(target, count);
}

win::HANDLE CBackend_Live::TakeFileForMove(const SFileRecord& record) {
  if (m_KeptFile && m_KeptFileRecord == &record) {
    win::HANDLE file = m_KeptFile;
    m_KeptFile = nullptr;
    m_KeptFileRecord = nullptr;
    return file;
  }
  // A pass opens each file it moves by the volume's name just before its move, and every open
  // looks at the machine's watches on the volume table and the image's path (a system call):
  // in a pass they are looked at once for a run of opens. A change another process made before
  // the pass began is seen by its first open, as before; one made while it runs races with the
  // pass's moves and is seen by the next run's first open, at most kOpensARun opens later. The
  // pass takes nothing from another process between its opens (its moves go through its own
  // volume handle, on the image its session holds locked; a stop request ends the pass and its
  // run), so it cannot tell such a change from one made just after the run began, which any open
  // would have missed too. The watches are the only thing the run holds: the volume's files are
  // looked up afresh at each open, the table read again when the run's look saw it change.
  constexpr std::uint32_t kOpensARun = 64;
  if (m_InPass && (!m_OpenRun || ++m_RunOpens == kOpensARun)) {
    m_OpenRun.reset();
    m_OpenRun.emplace();
    m_RunOpens = 0;
  }
  return OpenFileForMove(record);
}

void CBackend_Live::ReturnFileForMove(const SFileRecord& record, win::HANDLE file) {
  CloseKeptFile();
  // A folder's move may move its entries, and with them what other handles stand on: its
  // handle is not kept.
  if (m_InPass && !(record.Attributes & kFileAttributeDirectory)) {
    m_KeptFile = file;
    m_KeptFileRecord = &record;
  } else {
    CloseVolumeFile(file);
  }
}

void CBackend_Live::CloseKeptFile() {
  if (m_KeptFile) CloseVolumeFile(m_KeptFile);
  m_KeptFile = nullptr;
  m_KeptFileRecord = nullptr;
}

bool CBackend_Live::ExecuteAlgorithm(std::uint32_t id) {
  {
    std::lock_guard guard(m_BitmapLock);
    m_KeptBitmap.reset();
    m_InPass = true;
  }
  const bool ran = CBackend::ExecuteAlgorithm(id);
  CloseKeptFile();
  m_OpenRun.reset();
  std::lock_guard guard(m_BitmapLock);
  m_InPass = false;
  m_KeptBitmap.reset();
  return ran;
}

bool CBackend_Live::LoadBitmapExtents() {
  VolumeBitmap bitmap = std::move(m_OpenBitmap);
  if (!bitmap) bitmap = GetVolumeBitmap();
  if (!bitmap) {
    std::uint32_t e = win::GetLastError();
    SetLastErrorValue(e ? e : win::ERROR_GEN_FAILURE);
    return false;
  }
  LoadBitmapRuns(*bitmap);
  return true;
}

void CBackend_Live::LoadBitmapRuns(const std::vector<std::uint8_t>& bitmap) {
  if (bitmap.size() < kBitmapBits) return;
  const std::uint8_t* bits = bitmap.data() + kBitmapBits;
  auto first = static_cast<std::int64_t>(win::ReadLe64(bitmap.data() + kBitmapStartingLcn));
  std::uint64_t clusters = m_ClusterCount;
  std::uint64_t covered = std::min<std::uint64_t>(win::ReadLe64(bitmap.data() + kBitmapSize), (bitmap.size() - kBitmapBits) * 8);
  if (first < 0 || static_cast<std::uint64_t>(first) >= clusters) return;
  covered = std::min(covered, clusters - static_cast<std::uint64_t>(first));
  std::uint64_t bytes = (covered + 7) / 8;
  bool runValue = false;
  std::uint64_t runStart = 0;
  // A run is applied only inside the volume: one reaching before cluster 0 or past the last
  // cluster would give the map extents no volume has.
  auto apply = [&](std::uint64_t end) {
    std::uint64_t a = static_cast<std::uint64_t>(first) + runStart, b = static_cast<std::uint64_t>(first) + end;
    if (end <= runStart || b > clusters) return;
    if (runValue) m_ClusterExtents.Insert(a, b - a, nullptr);
    else m_ClusterExtents.RemoveRange(a, b - a);
  };
  for (std::uint64_t i = 0; i < bytes; ++i) {
    std::uint8_t b = bits[i];
    unsigned width = (i == bytes - 1 && covered % 8) ? static_cast<unsigned>(covered % 8) : 8;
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
  apply(covered);
}

// One query serves the cluster size and the drive's sizes.
bool CBackend_Live::InitBytesPerCluster() {
  win::ULONGLONG total = 0, free = 0;
  if (!QueryDiskFreeSpace(total, free)) return Fail("[CBackend::InitBytesPerCluster] GetDiskFreeSpaceEx failed.");
  if (m_ClusterCount == 0) return Fail("[CBackend::InitBytesPerCluster] m_ClusterCount == 0!", win::ERROR_NO_DATA);
  m_BytesPerCluster = total / m_ClusterCount;
  m_TotalBytes = total;
  m_FreeBytes = free;
  return true;
}

bool CBackend_Live::InitDriveSize() {
  m_UsedBytes = m_TotalBytes - m_FreeBytes;
  return true;
}

bool CBackend_Live::IsNtfs() {
  std::uint8_t out[win::kFileSystemStatisticsSize] = {};
  win::DWORD got = 0;
  if (!FileSystemStatisticsControl(out, sizeof out, &got) && win::GetLastError() != win::ERROR_MORE_DATA)
    return Fail("[CBackend::IsNtfs] FSCTL_FILESYSTEM_GET_STATISTICS failed.");
  std::uint16_t type = win::ReadLe16(out + kFileSystemStatisticsType);
  m_FileSystemType = type == win::FILESYSTEM_STATISTICS_TYPE_NTFS ? 2 : type == win::FILESYSTEM_STATISTICS_TYPE_FAT ? 1 : 0;
  return true;
}

bool CBackend_Live::InitNtfsVolumeData() {
  std::uint8_t out[kNtfsVolumeDataBufferSize] = {};
  win::DWORD got = 0;
  if (!NtfsVolumeDataControl(out, sizeof out, &got))
    return Fail("[CBackend::InitNtfsVolumeData] FSCTL_GET_NTFS_VOLUME_DATA failed.");
  m_MftValidDataLength = static_cast<std::int64_t>(win::ReadLe64(out + kNtfsDataMftValidDataLength));
  m_MftStartLcn = static_cast<std::int64_t>(win::ReadLe64(out + kNtfsDataMftStartLcn));
  m_Mft2StartLcn = static_cast<std::int64_t>(win::ReadLe64(out + kNtfsDataMft2StartLcn));
  m_MftZoneStart = static_cast<std::int64_t>(win::ReadLe64(out + kNtfsDataMftZoneStart));
  m_MftZoneEnd = static_cast<std::int64_t>(win::ReadLe64(out + kNtfsDataMftZoneEnd));
  if (m_MftZoneStart > 1 && m_MftZoneEnd > 1 && m_MftZoneEnd >= m_MftZoneStart)
    m_ReservedRanges.push_back({static_cast<std::uint64_t>(m_MftZoneStart),
                                static_cast<std::uint64_t>(m_MftZoneEnd - m_MftZoneStart + 1)});
  return true;
}

// ---------------------------------------------------------------- runs of a file

void CBackend_Live::ReadRetrievalPointers(SFileRecord& record, win::HANDLE file, bool addToModified) {
  // A record read again may come back smaller than the map's bounds of its owners' sizes say;
  // they are forgotten once it is read, so no search in between makes them exact from the old size.
  struct SForget {
    CClusterExtentMap& map;
    bool shrinking;
    ~SForget() {
      if (shrinking) map.ForgetOwnerSizes();
    }
  } forget{m_ClusterExtents, record.ClusterCount > 0};
  record.ClusterCount = 0;
  record.Runs.clear();
  if (file == win::INVALID_HANDLE_VALUE) return;
  constexpr std::size_t kExtentsPerCall = 1000;
  constexpr std::size_t kHeader = win::kRetrievalPointersExtents, kExtent = win::kRetrievalPointersExtentSize;
  std::vector<std::uint8_t> out(kHeader + kExtentsPerCall * kExtent);
  std::uint64_t vcn = 0;
  for (int call = 0; call < 1000; ++call) {
    win::DWORD got = 0;
    bool ok = RetrievalPointersControl(file, static_cast<std::int64_t>(vcn), out.data(),
                                       static_cast<win::DWORD>(out.size()), &got);
    bool more = !ok && win::GetLastError() == win::ERROR_MORE_DATA;
    if (!ok && !more) break;
    // Only the extents the reply holds are read, whatever its count says.
    std::size_t held = got >= kHeader ? (std::min<std::size_t>(got, out.size()) - kHeader) / kExtent : 0;
    std::size_t count = std::min<std::size_t>(win::ReadLe32(out.data() + win::kRetrievalPointersExtentCount), held);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = out.data() + kHeader + i * kExtent;
      std::uint64_t next = win::ReadLe64(e + win::kExtentNextVcn);
      auto lcn = static_cast<std::int64_t>(win::ReadLe64(e + win::kExtentLcn));
      if (next <= vcn) continue;
      if (lcn >= 0) {
        std::uint64_t length = next - vcn;
        record.ClusterCount += length;
        m_ClusterExtents.Insert(static_cast<std::uint64_t>(lcn), length, &record);
        if (addToModified) m_ModifiedExtents.Insert(static_cast<std::uint64_t>(lcn), length, nullptr);
      }
      record.Runs.push_back({next, lcn < 0 ? -1 : lcn});
      vcn = next;
    }
    if (!more) break;
  }
  record.CoalesceRuns();
  record.Fragmented = record.FragmentCount() > 1;
}

// ---------------------------------------------------------------- reset

void CBackend_Live::Reset() {
  CloseHandle();
  m_FileSystemType = 0;
  m_BytesPerCluster = 0;
  m_TotalBytes = 0;
  m_FreeBytes = 0;
  CBackend::Reset();
}

}  // namespace zvdefrag
