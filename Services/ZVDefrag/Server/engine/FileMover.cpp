// The file mover: the one operation that changes the volume, in chunks of 128 virtual clusters,
// with the model brought up to date after each chunk and re-read from the volume after a refusal.
#include <algorithm>
#include <vector>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/storage/Storage.h"
#include "Services/ZVDefrag/Server/engine/BackendLive.h"
#include "Services/ZVDefrag/Server/engine/BitmapBits.h"
#include "Services/ZVDefrag/Server/engine/VolumeLayouts.h"

namespace zvdefrag {

namespace {

constexpr std::uint32_t kChunk = 128;
constexpr std::uint8_t kMaxMoveFailures = 10;
constexpr win::DWORD kErrorFunctionFailed = 1627;


// Where the allocated clusters of the VCNs [vcn, vcn + count) lie now.
std::vector<CBackend_Live::SClusterRange> SourcePieces(const SFileRecord& r, std::uint64_t vcn, std::uint64_t count) {
  std::vector<CBackend_Live::SClusterRange> out;
  for (std::size_t i = 0; i < r.Runs.size(); ++i) {
    if (r.Runs[i].Lcn < 0) continue;
    std::uint64_t start = r.RunStartVcn(i), first = std::max(start, vcn), end = std::min(r.Runs[i].NextVcn, vcn + count);
    if (end > first) out.push_back({static_cast<std::uint64_t>(r.Runs[i].Lcn) + (first - start), end - first});
  }
  return out;
}

// The allocated VCNs from startVcn, allocatedCount of them, now lie on clusters from targetLcn;
// runs cut by the window keep their outer parts at their old clusters.
void RemapRuns(SFileRecord& record, std::uint64_t startVcn, std::uint64_t targetLcn, std::uint64_t allocatedCount) {
  std::vector<SRun> out;
  std::uint64_t remaining = allocatedCount, next = targetLcn;
  for (std::size_t i = 0; i < record.Runs.size(); ++i) {
    const SRun run = record.Runs[i];
    const std::uint64_t start = record.RunStartVcn(i);
    if (run.Lcn < 0) {
      out.push_back(run);
      continue;
    }
    std::uint64_t at = start;
    if (at < startVcn) {  // the part before the window keeps its clusters
      at = std::min(run.NextVcn, startVcn);
      out.push_back({at, run.Lcn});
    }
    if (at < run.NextVcn && remaining > 0) {
      std::uint64_t take = std::min(run.NextVcn - at, remaining);
      out.push_back({at + take, static_cast<std::int64_t>(next)});
      next += take;
      remaining -= take;
      at += take;
    }
    if (at < run.NextVcn) out.push_back({run.NextVcn, run.Lcn + static_cast<std::int64_t>(at - start)});
  }
  record.Runs = std::move(out);
}

}  // namespace

win::HANDLE CBackend_Live::OpenFileForMove(const SFileRecord& record) {
  return OpenVolumeFile(record.FullPath(), (record.Attributes & kFileAttributeDirectory) != 0);
}

bool CBackend_Live::MoveFileControl(win::HANDLE file, std::int64_t startingVcn, std::int64_t startingLcn,
                                    std::uint32_t clusterCount) {
  std::vector<win::BYTE> in(win::kMoveFileDataSize, 0);
  win::WriteLe64(in, win::kMoveFileDataFileHandle, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(file)));
  win::WriteLe64(in, win::kMoveFileDataStartingVcn, static_cast<std::uint64_t>(startingVcn));
  win::WriteLe64(in, win::kMoveFileDataStartingLcn, static_cast<std::uint64_t>(startingLcn));
  win::WriteLe32(in, win::kMoveFileDataClusterCount, clusterCount);
  win::DWORD got = 0;
  return win::DeviceIoControl(VolumeHandle(), win::FSCTL_MOVE_FILE, in.data(), win::kMoveFileDataSize, nullptr, 0, &got);
}

win::DWORD CBackend_Live::RefreshBitmapRange(std::uint64_t lcn, std::uint64_t count, bool& foundUnknownUsed) {
  foundUnknownUsed = false;
  if (count == 0) return win::ERROR_INVALID_PARAMETER;
  CBitmapBits bits(GetVolumeBitmap(), m_ClusterCount);
  if (!bits.Valid()) return kErrorFunctionFailed;
  const std::uint64_t end = std::min(lcn + count, bits.Size());
  for (std::uint64_t c = lcn; c < end;) {
    const bool used = bits.Used(c);
    std::uint64_t run = c;
    while (run < end && bits.Used(run) == used) ++run;
    if (used) {
      if (m_ClusterExtents.FillGaps(c, run - c)) foundUnknownUsed = true;
    } else {
      m_ClusterExtents.RemoveRange(c, run - c);
    }
    c = run;
  }
  return 0;
}

win::DWORD CBackend_Live::MoveClusters(win::HANDLE file, std::int64_t vcn, std::int64_t lcn, std::uint32_t vcnCount,
                                       std::uint64_t allocatedCount) {
  if (!file || vcn < 0 || lcn < 0 || vcnCount == 0) return win::ERROR_INVALID_PARAMETER;
  if (MoveFileControl(file, vcn, lcn, vcnCount)) return 0;
  win::DWORD error = win::GetLastError();
  // The volume is not as the pass left it: what it says now is read again.
  ForgetVolumeBitmap();
  std::string diagnostic =
      error == win::ERROR_DISK_CORRUPT || error == win::ERROR_UNRECOGNIZED_VOLUME ? win::GetVolumeDiagnostic() : "";
  bool unknownUsed = false;
  RefreshBitmapRange(static_cast<std::uint64_t>(lcn), allocatedCount, unknownUsed);
  if (unknownUsed) return win::ERROR_RETRY;
  // A refusal without a reason still has to count as one.
  if (!error) error = win::ERROR_GEN_FAILURE;
  std::lock_guard guard(m_RefusalLock);
  ++m_Refusals.Count;
  m_Refusals.LastError = error;
  m_Refusals.LastDiagnostic = std::move(diagnostic);
  return error;
}

CBackend_Live::SRefusals CBackend_Live::Refusals() {
  std::lock_guard guard(m_RefusalLock);
  return m_Refusals;
}

std::int32_t CBackend_Live::MoveFile(const std::shared_ptr<CFileItem>& item, std::uint64_t startVcn,
                                     std::uint64_t targetLcn, std::uint32_t vcnCount, bool makeRoom,
                                     bool mergeEachChunk, MoveCallback callback, void* user) {
  SFileRecord& record = *item->Record();
  if (record.Skip) return kMoveFail;
  win::HANDLE file = TakeFileForMove(record);
  if (file == nullptr || file == win::INVALID_HANDLE_VALUE) {
    win::DWORD error = win::GetLastError();
    ForgetVolumeBitmap();
    if (error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND) RemoveFileExtents(record);
    record.Unmovable = true;
    return kMoveRetry;
  }
  const std::uint32_t chunks = vcnCount / kChunk + (vcnCount % kChunk ? 1 : 0);
  std::uint64_t moved = 0, lcn = targetLcn;
  auto stopped = [&] {
    if (moved > 0 && callback) callback(false, moved, user);
  };
  for (std::uint32_t i = 0; i < chunks; ++i) {
    if (IsAborted()) {
      ReturnFileForMove(record, file);
      return kMoveAbort;
    }
    const std::uint32_t m = (i == chunks - 1 && vcnCount % kChunk) ? vcnCount % kChunk : kChunk;
    const std::uint64_t vcn = startVcn + std::uint64_t{kChunk} * i;
    const std::uint64_t l = item->CountAllocatedInVcnRange(vcn, m);
    if (l == 0) continue;
    if (makeRoom) {
      std::int32_t r = ClearRange(lcn, l, true, true);
      if (r < 0) {
        stopped();
        ReturnFileForMove(record, file);
        return r;
      }
    }
    const std::vector<SClusterRange> sources = SourcePieces(record, vcn, m);
    const win::DWORD h = MoveClusters(file, static_cast<std::int64_t>(vcn), static_cast<std::int64_t>(lcn), m, l);
    if (h != 0) {
      if (h != win::ERROR_RETRY && record.MoveFailures < 0xFF && ++record.MoveFailures > kMaxMoveFailures)
        record.Unmovable = true;
      {
        // Readers on other threads never see the record without its extents.
        CThreadCritical& lock = m_ClusterExtents.Lock();
        lock.LockExclusive();
        CExclusiveLockGuard guard(lock);
        RemoveFileExtents(record);
        m_ModifiedExtents.Insert(lcn, l, nullptr);
        for (const auto& s : sources) m_ModifiedExtents.Insert(s.Lcn, s.Count, nullptr);
        ReadRetrievalPointers(record, file, false);
        NoteRunsChanged(record);
        if (!record.Fragmented && record.FirstCluster() >= 0)
          m_ModifiedExtents.Insert(static_cast<std::uint64_t>(record.FirstCluster()), record.ClusterCount, nullptr);
      }
      stopped();
      CloseVolumeFile(file);
      return h == win::ERROR_RETRY ? kMoveRetry : HResultFromWin32(h);
    }
    moved += l;
    NoteMoved(sources, lcn, l);
    if (callback) callback(true, l, user);
    RemapRuns(record, vcn, lcn, l);
    for (const auto& s : sources) {
      m_ClusterExtents.RemoveRange(s.Lcn, s.Count);
      m_ModifiedExtents.Insert(s.Lcn, s.Count, nullptr);
    }
    m_ClusterExtents.Insert(lcn, l, &record);
    m_ModifiedExtents.Insert(lcn, l, nullptr);
    record.Fragmented = record.FragmentCount() > 1;
    NoteRunsChanged(record);
    if (mergeEachChunk || !record.Fragmented) record.CoalesceRuns();
    // A whole file moved in one chunk is the range just noted.
    if (std::int64_t const firstCluster = record.FirstCluster();
        !record.Fragmented && firstCluster >= 0 &&
        !(static_cast<std::uint64_t>(firstCluster) == lcn && record.ClusterCount <= l))
      m_ModifiedExtents.Insert(static_cast<std::uint64_t>(firstCluster), record.ClusterCount, nullptr);
    lcn += l;
  }
  ReturnFileForMove(record, file);
  return 0;
}

}  // namespace zvdefrag
