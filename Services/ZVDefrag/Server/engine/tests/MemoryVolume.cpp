// The in-memory volume of the engine's tests.
#include "Services/ZVDefrag/Server/engine/tests/MemoryVolume.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"
#include "Services/ZVDefrag/Server/engine/VolumeLayouts.h"

namespace zvdefrag::test {

namespace {
constexpr std::uintptr_t kDeviceHandle = 0x7000, kFirstFileHandle = 0x1000;
constexpr std::uint32_t kBytesPerCluster = 4096;

bool Refuse(win::DWORD error) {
  win::SetLastError(error);
  return false;
}

std::vector<SRun> Compress(const std::vector<std::int64_t>& lcns) {
  std::vector<SRun> runs;
  std::uint64_t runStart = 0;
  for (std::uint64_t v = 0; v < lcns.size(); ++v) {
    if (!runs.empty()) {
      const std::int64_t last = runs.back().Lcn;
      bool continues = lcns[v] < 0 ? last < 0 : last >= 0 && last + static_cast<std::int64_t>(v - runStart) == lcns[v];
      if (continues) {
        runs.back().NextVcn = v + 1;
        continue;
      }
    }
    runStart = v;
    runs.push_back({v + 1, lcns[v] < 0 ? -1 : lcns[v]});
  }
  return runs;
}
}  // namespace

std::vector<SRun> Runs(std::initializer_list<std::pair<std::uint64_t, std::int64_t>> pieces) {
  std::vector<SRun> runs;
  std::uint64_t vcn = 0;
  for (auto [length, lcn] : pieces) runs.push_back({vcn += length, lcn});
  return runs;
}

CMemoryVolume::CMemoryVolume(std::uint64_t clusters, std::string volumeName)
    : CBackend_Live(volumeName),
      m_Clusters(clusters),
      m_Name(std::move(volumeName)),
      m_Used(clusters),
      m_Content(clusters),
      m_Foreign(clusters) {}

void CMemoryVolume::AddFile(const std::string& path, std::vector<SRun> runs, std::uint32_t attributes) {
  File f{path, attributes, {}, false};
  std::uint64_t start = 0;
  for (const SRun& r : runs) {
    for (std::uint64_t v = start; v < r.NextVcn; ++v) f.Lcns.push_back(r.Lcn < 0 ? -1 : r.Lcn + static_cast<std::int64_t>(v - start));
    start = r.NextVcn;
  }
  for (std::uint64_t v = 0; v < f.Lcns.size(); ++v) {
    if (f.Lcns[v] < 0) continue;
    auto c = static_cast<std::uint64_t>(f.Lcns[v]);
    if (c >= m_Clusters || m_Used[c]) throw std::logic_error("test volume: cluster taken twice or outside: " + path);
    m_Used[c] = true;
    m_Content[c] = Tag(m_Files.size(), v);
  }
  m_Files.push_back(std::move(f));
}

void CMemoryVolume::MarkUsed(std::uint64_t lcn, std::uint64_t count) {
  for (std::uint64_t c = lcn; c < lcn + count && c < m_Clusters; ++c) {
    if (m_Used[c]) continue;
    m_Used[c] = true;
    m_Foreign[c] = true;
  }
}

void CMemoryVolume::DeleteFile(const std::string& path) {
  for (std::size_t i = 0; i < m_Files.size(); ++i) {
    File& f = m_Files[i];
    if (f.Deleted || !win::NamesEqual(f.Path, path)) continue;
    f.Deleted = true;
    for (std::int64_t lcn : f.Lcns)
      if (lcn >= 0) {
        m_Used[static_cast<std::size_t>(lcn)] = false;
        m_Content[static_cast<std::size_t>(lcn)] = 0;
      }
  }
}

std::vector<SRun> CMemoryVolume::RunsOf(const std::string& path) const {
  for (const File& f : m_Files)
    if (!f.Deleted && win::NamesEqual(f.Path, path)) return Compress(f.Lcns);
  return {};
}

std::uint64_t CMemoryVolume::UsedCount() const {
  std::uint64_t n = 0;
  for (bool b : m_Used) n += b;
  return n;
}

std::vector<std::string> CMemoryVolume::FragmentedFiles() const {
  std::vector<std::string> out;
  for (const File& f : m_Files) {
    if (f.Deleted) continue;
    SFileRecord r;
    r.Runs = Compress(f.Lcns);
    if (r.FragmentCount() > 1) out.push_back(f.Path);
  }
  return out;
}

std::string CMemoryVolume::CheckIntegrity() const {
  std::ostringstream problems;
  std::uint64_t held = 0;
  for (std::size_t i = 0; i < m_Files.size(); ++i) {
    const File& f = m_Files[i];
    if (f.Deleted) continue;
    for (std::uint64_t v = 0; v < f.Lcns.size(); ++v) {
      if (f.Lcns[v] < 0) continue;
      auto c = static_cast<std::size_t>(f.Lcns[v]);
      ++held;
      if (!m_Used[c] || m_Content[c] != Tag(i, v)) problems << f.Path << " VCN " << v << " at " << c << " lost; ";
    }
  }
  for (bool b : m_Foreign) held += b;
  if (held != UsedCount()) problems << "bitmap marks " << UsedCount() << " clusters, files hold " << held;
  return problems.str();
}

SFileRecord* CMemoryVolume::Record(const std::string& path) {
  for (const auto& r : m_FileRecords)
    if (r->MatchesPath(path)) return r.get();
  return nullptr;
}

std::string CMemoryVolume::CheckModel() {
  std::ostringstream problems;
  std::vector<const SFileRecord*> owner(m_Clusters, nullptr);
  std::vector<bool> covered(m_Clusters);
  for (const SExtent& e : m_ClusterExtents.Extents())
    for (std::uint64_t c = e.First; c <= e.Last() && c < m_Clusters; ++c) {
      covered[c] = true;
      owner[c] = e.Owner;
    }
  for (std::uint64_t c = 0; c < m_Clusters; ++c)
    if (covered[c] != m_Used[c]) problems << "cluster " << c << (m_Used[c] ? " used but not in the map; " : " free but in the map; ");
  for (const File& f : m_Files) {
    if (f.Deleted) continue;
    SFileRecord* r = Record(f.Path);
    if (!r) continue;
    SFileRecord merged;
    merged.Runs = r->Runs;
    merged.CoalesceRuns();
    std::vector<SRun> truth = Compress(f.Lcns);
    bool same = merged.Runs.size() == truth.size();
    for (std::size_t i = 0; same && i < truth.size(); ++i)
      same = merged.Runs[i].NextVcn == truth[i].NextVcn && merged.Runs[i].Lcn == truth[i].Lcn;
    if (!same) problems << f.Path << ": the record's runs differ from the volume's; ";
    if (r->Fragmented != (r->FragmentCount() > 1)) problems << f.Path << ": stale fragmented flag; ";
    for (std::int64_t lcn : f.Lcns)
      if (lcn >= 0 && owner[static_cast<std::size_t>(lcn)] != r) {
        problems << f.Path << ": cluster " << lcn << " not owned by its record; ";
        break;
      }
  }
  return problems.str();
}

bool CMemoryVolume::Analyse() {
  ClearModel();
  for (std::uint64_t c = 0; c < m_Clusters; ++c)
    if (m_Used[c]) m_ClusterExtents.Insert(c, 1, nullptr);
  for (const File& f : m_Files) {
    if (f.Deleted) continue;
    auto record = std::make_unique<SFileRecord>();
    auto slash = f.Path.rfind('\\');
    record->Path = slash == std::string::npos ? "" : f.Path.substr(0, slash);
    record->Name = slash == std::string::npos ? f.Path : f.Path.substr(slash + 1);
    record->Hash = PathHash(f.Path);
    record->Attributes = f.Attributes;
    record->IsMft = win::NamesEqual(record->Name, "$MFT");
    win::HANDLE h = OpenVolumeFile(f.Path, (f.Attributes & kFileAttributeDirectory) != 0);
    ReadRetrievalPointers(*record, h, false);
    CloseVolumeFile(h);
    record->Size = record->ClusterCount * kBytesPerCluster;
    if (!record->Runs.empty()) m_FileRecords.push_back(std::move(record));
  }
  return true;
}

std::shared_ptr<CMemoryVolume> LoadedVolume(std::uint64_t clusters, const std::function<void(CMemoryVolume&)>& build,
                                            std::string volumeName) {
  auto volume = CBackend::Create<CMemoryVolume>(clusters, std::move(volumeName));
  build(*volume);
  if (!volume->Open() || !volume->Analyse()) throw std::logic_error("test volume: open or analysis failed");
  return volume;
}

// ---- The primitives ----

bool CMemoryVolume::QueryVolumeName(const std::string&, std::string& volumeName) {
  volumeName = m_Name;
  return true;
}

win::HANDLE CMemoryVolume::OpenVolumeDevice(const std::string&) { return reinterpret_cast<win::HANDLE>(kDeviceHandle); }

void CMemoryVolume::CloseVolumeDevice(win::HANDLE) {}

bool CMemoryVolume::QueryDiskFreeSpace(win::ULONGLONG& totalBytes, win::ULONGLONG& freeBytes) {
  totalBytes = m_Clusters * kBytesPerCluster;
  freeBytes = (m_Clusters - UsedCount()) * kBytesPerCluster;
  return true;
}

bool CMemoryVolume::FileSystemStatisticsControl(void* out, win::DWORD outSize, win::DWORD* got) {
  if (outSize < 2) return Refuse(win::ERROR_INSUFFICIENT_BUFFER);
  std::memset(out, 0, outSize);
  auto* bytes = static_cast<std::uint8_t*>(out);
  bytes[0] = static_cast<std::uint8_t>(m_StatisticsType);
  bytes[1] = static_cast<std::uint8_t>(m_StatisticsType >> 8);
  *got = outSize;
  return true;
}

bool CMemoryVolume::NtfsVolumeDataControl(void* out, win::DWORD outSize, win::DWORD* got) {
  if (outSize < kNtfsVolumeDataBufferSize) return Refuse(win::ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> buffer(outSize, 0);
  win::WriteLe32(buffer, kNtfsDataBytesPerCluster, kBytesPerCluster);
  win::WriteLe64(buffer, kNtfsDataMftZoneStart, static_cast<std::uint64_t>(m_ZoneStart));
  win::WriteLe64(buffer, kNtfsDataMftZoneEnd, static_cast<std::uint64_t>(m_ZoneEnd));
  std::memcpy(out, buffer.data(), outSize);
  *got = outSize;
  return true;
}

bool CMemoryVolume::VolumeBitmapControl(std::int64_t startingLcn, void* out, win::DWORD outSize, win::DWORD* got) {
  if (++m_Reads > m_ReadLimit && !m_LimitHit) {
    m_LimitHit = true;
    Abort();
  }
  if (startingLcn != 0 || outSize < kBitmapBits) return Refuse(win::ERROR_INVALID_PARAMETER);
  std::vector<std::uint8_t> buffer(outSize, 0);
  win::WriteLe64(buffer, kBitmapStartingLcn, 0);
  win::WriteLe64(buffer, kBitmapSize, m_Clusters);
  std::uint64_t room = (outSize - kBitmapBits) * std::uint64_t{8};
  for (std::uint64_t c = 0; c < m_Clusters && c < room; ++c)
    if (m_Used[c]) buffer[kBitmapBits + c / 8] |= static_cast<std::uint8_t>(1u << (c % 8));
  std::memcpy(out, buffer.data(), outSize);
  *got = static_cast<win::DWORD>(std::min<std::uint64_t>(outSize, kBitmapBits + (m_Clusters + 7) / 8));
  return room >= m_Clusters || Refuse(win::ERROR_MORE_DATA);
}

CMemoryVolume::File* CMemoryVolume::FileOf(win::HANDLE h) {
  auto i = reinterpret_cast<std::uintptr_t>(h) - kFirstFileHandle;
  return i < m_Files.size() && !m_Files[i].Deleted ? &m_Files[i] : nullptr;
}

win::HANDLE CMemoryVolume::OpenVolumeFile(const std::string& relativePath, bool) {
  for (std::size_t i = 0; i < m_Files.size(); ++i)
    if (!m_Files[i].Deleted && win::NamesEqual(m_Files[i].Path, relativePath)) {
      ++m_OpenHandles;
      return reinterpret_cast<win::HANDLE>(kFirstFileHandle + i);
    }
  win::SetLastError(win::ERROR_FILE_NOT_FOUND);
  return win::INVALID_HANDLE_VALUE;
}

void CMemoryVolume::CloseVolumeFile(win::HANDLE file) {
  if (file != win::INVALID_HANDLE_VALUE) --m_OpenHandles;
}

bool CMemoryVolume::RetrievalPointersControl(win::HANDLE file, std::int64_t startingVcn, void* out, win::DWORD outSize,
                                             win::DWORD* got) {
  File* f = FileOf(file);
  if (!f) return Refuse(win::ERROR_INVALID_HANDLE);
  if (startingVcn < 0 || static_cast<std::uint64_t>(startingVcn) >= f->Lcns.size()) return Refuse(win::ERROR_HANDLE_EOF);
  std::vector<std::int64_t> tail(f->Lcns.begin() + startingVcn, f->Lcns.end());
  std::vector<SRun> runs = Compress(tail);
  std::size_t room = outSize < win::kRetrievalPointersExtents ? 0 : (outSize - win::kRetrievalPointersExtents) / win::kRetrievalPointersExtentSize;
  std::size_t count = std::min(room, runs.size());
  std::vector<std::uint8_t> buffer(win::kRetrievalPointersExtents + count * win::kRetrievalPointersExtentSize, 0);
  win::WriteLe32(buffer, win::kRetrievalPointersExtentCount, static_cast<std::uint32_t>(count));
  win::WriteLe64(buffer, win::kRetrievalPointersStartingVcn, static_cast<std::uint64_t>(startingVcn));
  for (std::size_t i = 0; i < count; ++i) {
    win::WriteLe64(buffer, win::kRetrievalPointersExtents + i * win::kRetrievalPointersExtentSize, runs[i].NextVcn + static_cast<std::uint64_t>(startingVcn));
    win::WriteLe64(buffer, win::kRetrievalPointersExtents + i * win::kRetrievalPointersExtentSize + 8, static_cast<std::uint64_t>(runs[i].Lcn));
  }
  std::memcpy(out, buffer.data(), std::min<std::size_t>(buffer.size(), outSize));
  *got = static_cast<win::DWORD>(std::min<std::size_t>(buffer.size(), outSize));
  return count == runs.size() || Refuse(win::ERROR_MORE_DATA);
}

bool CMemoryVolume::MoveFileControl(win::HANDLE file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) {
  File* f = FileOf(file);
  MoveCall call{f ? f->Path : "", vcn, lcn, count};
  m_Moves.push_back(call);
  if (!f) return Refuse(win::ERROR_INVALID_HANDLE);
  if (BeforeMove)
    if (win::DWORD refused = BeforeMove(call)) return Refuse(refused);
  if (vcn < 0 || lcn < 0 || count == 0 || static_cast<std::uint64_t>(vcn) + count > f->Lcns.size())
    return Refuse(win::ERROR_INVALID_PARAMETER);
  std::vector<std::uint64_t> window;
  for (std::uint64_t v = static_cast<std::uint64_t>(vcn); v < static_cast<std::uint64_t>(vcn) + count; ++v)
    if (f->Lcns[v] >= 0) window.push_back(v);
  auto target = static_cast<std::uint64_t>(lcn);
  if (target + window.size() > m_Clusters) return Refuse(win::ERROR_INVALID_PARAMETER);
  for (std::uint64_t k = 0; k < window.size(); ++k)
    if (m_Used[target + k]) return Refuse(win::ERROR_INVALID_PARAMETER);
  for (std::uint64_t k = 0; k < window.size(); ++k) {
    auto old = static_cast<std::size_t>(f->Lcns[window[k]]);
    m_Used[target + k] = true;
    m_Content[target + k] = m_Content[old];
    m_Used[old] = false;
    m_Content[old] = 0;
    f->Lcns[window[k]] = static_cast<std::int64_t>(target + k);
  }
  return true;
}

}  // namespace zvdefrag::test
