// The tests' volume behind the live engine's primitives.
#include "Services/ZVDefrag/Server/engine/tests/AnalysisVolume.h"

#include <algorithm>
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"
#include "Services/ZVDefrag/Server/engine/VolumeLayouts.h"

namespace zvdefrag::test {

namespace {
win::HANDLE HandleOf(std::size_t index) { return reinterpret_cast<win::HANDLE>(static_cast<std::uintptr_t>(index + 1)); }
std::size_t IndexOf(win::HANDLE h) { return reinterpret_cast<std::uintptr_t>(h) - 1; }
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::string ParentOf(const std::string& path) {
  std::size_t cut = path.rfind('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}
std::string NameOf(const std::string& path) {
  std::size_t cut = path.rfind('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}
}  // namespace

CAnalysisVolume::~CAnalysisVolume() { ReleaseVolume(); }

void CAnalysisVolume::Log(const std::string& call) {
  {
    std::lock_guard lock(m_Lock);
    m_Calls.push_back(call);
  }
  if (m_Script->OnCall) m_Script->OnCall(call);
}

std::vector<std::string> CAnalysisVolume::Calls() {
  std::lock_guard lock(m_Lock);
  return m_Calls;
}

int CAnalysisVolume::Count(const std::string& call) {
  std::lock_guard lock(m_Lock);
  return static_cast<int>(std::count(m_Calls.begin(), m_Calls.end(), call));
}

bool CAnalysisVolume::Refused(const std::string& call) {
  Log(call);
  auto it = m_Script->Failures.find(call);
  if (it == m_Script->Failures.end()) return false;
  win::SetLastError(it->second);
  return true;
}

std::vector<SFileRecord*> CAnalysisVolume::Records() {
  std::vector<SFileRecord*> out;
  for (auto& r : m_FileRecords) out.push_back(r.get());
  return out;
}

SFileRecord* CAnalysisVolume::Find(const std::string& fullPath) {
  for (auto& r : m_FileRecords)
    if (r->FullPath() == fullPath) return r.get();
  return nullptr;
}

// A path through directories that alias others resolves step by step, within a bound.
const STestFile* CAnalysisVolume::Lookup(const std::string& relativePath, std::string* resolved) const {
  std::string path = relativePath;
  for (int step = 0; step < 100000; ++step) {
    bool changed = false;
    for (const auto& [p, f] : m_Script->Files) {
      if (f.AliasOf.empty() || (path != p && path.compare(0, p.size() + 1, p + "\\") != 0)) continue;
      path = f.AliasOf + path.substr(p.size());
      changed = true;
      break;
    }
    if (!changed) break;
  }
  if (resolved) *resolved = path;
  for (const auto& [p, f] : m_Script->Files)
    if (p == path) return &f;
  return nullptr;
}

bool CAnalysisVolume::QueryVolumeName(const std::string&, std::string& volumeName) {
  if (Refused("QueryVolumeName")) return false;
  volumeName = m_Script->VolumeName;
  return true;
}

win::HANDLE CAnalysisVolume::OpenVolumeDevice(const std::string&) {
  if (Refused("OpenVolumeDevice")) return win::INVALID_HANDLE_VALUE;
  ++m_OpenDevices;
  return HandleOf(0x7000);
}

void CAnalysisVolume::CloseVolumeDevice(win::HANDLE) {
  Log("CloseVolumeDevice");
  --m_OpenDevices;
}

bool CAnalysisVolume::QueryDiskFreeSpace(win::ULONGLONG& totalBytes, win::ULONGLONG& freeBytes) {
  if (Refused("QueryDiskFreeSpace")) return false;
  totalBytes = m_Script->Clusters * m_Script->BytesPerCluster;
  freeBytes = m_Script->FreeBytes;
  return true;
}

bool CAnalysisVolume::FileSystemStatisticsControl(void* out, win::DWORD outSize, win::DWORD* got) {
  if (Refused("FileSystemStatistics")) return false;
  auto* p = static_cast<std::uint8_t*>(out);
  std::memset(p, 0, outSize);
  p[0] = static_cast<std::uint8_t>(m_Script->FileSystemType);
  p[1] = static_cast<std::uint8_t>(m_Script->FileSystemType >> 8);
  *got = outSize;
  return true;
}

bool CAnalysisVolume::NtfsVolumeDataControl(void* out, win::DWORD outSize, win::DWORD* got) {
  if (Refused("NtfsVolumeData")) return false;
  std::memcpy(out, m_Script->NtfsData.data(), std::min<std::size_t>(outSize, 96));
  *got = 96;
  return true;
}

bool CAnalysisVolume::VolumeBitmapControl(std::int64_t startingLcn, void* out, win::DWORD outSize, win::DWORD* got) {
  if (Refused("VolumeBitmap")) return false;
  auto* p = static_cast<std::uint8_t*>(out);
  if (outSize < kBitmapBits || startingLcn != 0) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  std::int64_t size = m_Script->BitmapSizeOverride.value_or(static_cast<std::int64_t>(m_Script->Clusters));
  Put64(p + kBitmapStartingLcn, static_cast<std::uint64_t>(m_Script->BitmapStartingLcn));
  Put64(p + kBitmapSize, static_cast<std::uint64_t>(size));
  std::uint64_t bytes = size < 0 ? 0 : (static_cast<std::uint64_t>(size) + 7) / 8, room = outSize - kBitmapBits;
  for (std::uint64_t i = 0; i < std::min(bytes, room); ++i) p[kBitmapBits + i] = i < m_Script->Bitmap.size() ? m_Script->Bitmap[i] : 0;
  *got = static_cast<win::DWORD>(kBitmapBits + std::min(bytes, room));
  if (bytes > room) {
    win::SetLastError(win::ERROR_MORE_DATA);
    return false;
  }
  return true;
}

bool CAnalysisVolume::NtfsFileRecordControl(std::int64_t fileReferenceNumber, void* out, win::DWORD outSize,
                                            win::DWORD* got) {
  if (Refused("NtfsFileRecord")) return false;
  const auto& img = m_Script->Image;
  std::uint32_t size = m_Script->Facts.bytesPerFileRecord;
  std::uint64_t base = m_Script->Facts.mftStartLcn * m_Script->Facts.bytesPerCluster;
  std::uint64_t records = m_Script->Facts.mftValidDataLength / size;
  if (!img || outSize < win::kNtfsFileRecordBuffer + size) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  auto* p = static_cast<std::uint8_t*>(out);
  for (std::int64_t n = std::min<std::int64_t>(fileReferenceNumber & 0xFFFFFFFFFFFF, records - 1); n >= 0; --n) {
    if (!img->Read(base + n * size, p + win::kNtfsFileRecordBuffer, size)) break;
    const std::uint8_t* r = p + win::kNtfsFileRecordBuffer;
    if (std::memcmp(r, "FILE", 4) != 0 || !(win::ReadLe16(r + 22) & 1)) continue;
    Put64(p + win::kNtfsFileRecordReferenceNumber, static_cast<std::uint64_t>(n));
    Put32(p + win::kNtfsFileRecordLength, size);
    *got = win::kNtfsFileRecordBuffer + size;
    return true;
  }
  win::SetLastError(win::ERROR_HANDLE_EOF);
  return false;
}

win::DWORD CAnalysisVolume::ReadVolumeClusters(std::int64_t lcn, std::uint64_t count, void* out, std::size_t outSize) {
  if (Refused("ReadVolumeClusters")) return win::GetLastError();
  std::uint64_t cluster = m_Script->BytesPerCluster;
  if (count * cluster > outSize) return win::ERROR_INSUFFICIENT_BUFFER;
  if (!m_Script->Image || !m_Script->Image->Read(static_cast<std::uint64_t>(lcn) * cluster, out, count * cluster))
    return win::ERROR_HANDLE_EOF;
  return 0;
}

win::HANDLE CAnalysisVolume::OpenVolumeFile(const std::string& relativePath, bool) {
  if (Refused("OpenVolumeFile")) return win::INVALID_HANDLE_VALUE;
  std::string resolved;
  if (!Lookup(relativePath, &resolved)) {
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    return win::INVALID_HANDLE_VALUE;
  }
  m_OpenFiles.push_back(resolved);
  return HandleOf(m_OpenFiles.size() - 1);
}

void CAnalysisVolume::CloseVolumeFile(win::HANDLE file) {
  Log("CloseVolumeFile");
  m_OpenFiles.at(IndexOf(file)).clear();
}

bool CAnalysisVolume::RetrievalPointersControl(win::HANDLE file, std::int64_t startingVcn, void* out, win::DWORD outSize,
                                               win::DWORD* got) {
  if (Refused("RetrievalPointers")) return false;
  const STestFile* f = Lookup(m_OpenFiles.at(IndexOf(file)));
  auto* p = static_cast<std::uint8_t*>(out);
  std::vector<SRun> runs;
  std::uint64_t start = 0, vcn = 0;
  for (const SRun& r : f->Runs) {
    if (r.NextVcn > static_cast<std::uint64_t>(startingVcn)) {
      if (runs.empty()) start = std::max<std::uint64_t>(vcn, static_cast<std::uint64_t>(startingVcn));
      runs.push_back(r);
    }
    vcn = r.NextVcn;
  }
  if (runs.empty()) {
    win::SetLastError(win::ERROR_HANDLE_EOF);
    return false;
  }
  std::size_t fits = std::min<std::size_t>((outSize - win::kRetrievalPointersExtents) / win::kRetrievalPointersExtentSize, m_Script->ExtentsPerReply);
  std::size_t n = std::min(fits, runs.size());
  Put32(p + win::kRetrievalPointersExtentCount, static_cast<std::uint32_t>(n));
  Put64(p + win::kRetrievalPointersStartingVcn, start);
  for (std::size_t i = 0; i < n; ++i) {
    Put64(p + win::kRetrievalPointersExtents + i * win::kRetrievalPointersExtentSize, runs[i].NextVcn);
    Put64(p + win::kRetrievalPointersExtents + i * win::kRetrievalPointersExtentSize + 8, static_cast<std::uint64_t>(runs[i].Lcn));
  }
  *got = static_cast<win::DWORD>(win::kRetrievalPointersExtents + n * win::kRetrievalPointersExtentSize);
  if (n < runs.size()) {
    win::SetLastError(win::ERROR_MORE_DATA);
    return false;
  }
  return true;
}

bool CAnalysisVolume::QueryFileAttributes(const std::string& relativePath, win::WIN32_FILE_ATTRIBUTE_DATA& data) {
  if (Refused("QueryFileAttributes")) return false;
  const STestFile* f = Lookup(relativePath);
  if (!f) {
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    return false;
  }
  data.dwFileAttributes = f->Attributes;
  data.nFileSizeHigh = static_cast<win::DWORD>(f->Size >> 32);
  data.nFileSizeLow = static_cast<win::DWORD>(f->Size);
  return true;
}

bool CAnalysisVolume::QueryCompressedFileSize(const std::string& relativePath, std::uint64_t& size) {
  if (Refused("QueryCompressedFileSize")) return false;
  const STestFile* f = Lookup(relativePath);
  size = f ? f->CompressedSize : 0;
  return f != nullptr;
}

win::HANDLE CAnalysisVolume::FindFirstVolumeFile(const std::string& relativeDirectory, win::WIN32_FIND_DATA& data) {
  if (Refused("FindFirstVolumeFile")) return win::INVALID_HANDLE_VALUE;
  std::string dir = relativeDirectory;
  if (!dir.empty()) Lookup(relativeDirectory, &dir);
  SFind find{relativeDirectory, {}, 0};
  if (!dir.empty()) find.Names = {".", ".."};
  for (const auto& [p, f] : m_Script->Files)
    if (ParentOf(p) == dir) find.Names.push_back(NameOf(p));
  m_Finds.push_back(std::move(find));
  win::HANDLE h = HandleOf(m_Finds.size() - 1);
  if (!FindNextVolumeFile(h, data)) {
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    return win::INVALID_HANDLE_VALUE;
  }
  return h;
}

bool CAnalysisVolume::FindNextVolumeFile(win::HANDLE handle, win::WIN32_FIND_DATA& data) {
  SFind& find = m_Finds.at(IndexOf(handle));
  if (find.Next >= find.Names.size()) {
    win::SetLastError(win::ERROR_NO_MORE_FILES);
    return false;
  }
  const std::string& name = find.Names[find.Next++];
  data = win::WIN32_FIND_DATA{};
  data.cFileName = name;
  if (name == "." || name == "..") {
    data.dwFileAttributes = kFileAttributeDirectory;
  } else if (const STestFile* f = Lookup(find.Directory.empty() ? name : find.Directory + "\\" + name)) {
    data.dwFileAttributes = f->Attributes;
    data.nFileSizeHigh = static_cast<win::DWORD>(f->Size >> 32);
    data.nFileSizeLow = static_cast<win::DWORD>(f->Size);
  }
  return true;
}

void CAnalysisVolume::FindVolumeFileClose(win::HANDLE) { Log("FindVolumeFileClose"); }

std::shared_ptr<SVolumeScript> CAnalysisVolume::FromNtfsImage(const std::string& imagePath) {
  auto script = std::make_shared<SVolumeScript>();
  script->Image = win::storage::OpenFileSource(imagePath);
  if (!script->Image || win::storage::ReadFileSystemFacts(*script->Image, script->Facts)) return nullptr;
  const auto& f = script->Facts;
  script->Clusters = f.clusterCount;
  script->BytesPerCluster = f.bytesPerCluster;
  script->FreeBytes = f.freeClusters * f.bytesPerCluster;
  script->FileSystemType = win::FILESYSTEM_STATISTICS_TYPE_NTFS;
  std::uint8_t* d = script->NtfsData.data();
  Put32(d + kNtfsDataBytesPerCluster, f.bytesPerCluster);
  Put32(d + kNtfsDataBytesPerFileRecordSegment, f.bytesPerFileRecord);
  Put64(d + kNtfsDataMftValidDataLength, f.mftValidDataLength);
  Put64(d + kNtfsDataMftStartLcn, f.mftStartLcn);
  Put64(d + kNtfsDataMft2StartLcn, f.mft2StartLcn);
  Put64(d + kNtfsDataMftZoneStart, f.mftZoneStart);
  Put64(d + kNtfsDataMftZoneEnd, f.mftZoneEnd);
  if (win::storage::ReadVolumeBitmap(*script->Image, f, 0, f.clusterCount, script->Bitmap)) return nullptr;
  return script;
}

}  // namespace zvdefrag::test
