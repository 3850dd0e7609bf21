// The cluster map replies: the volume bitmap (code 7), block infos of runs (codes 12 and 17),
// modified extents (code 16) and block infos of what they touched (code 18). Every size is
// computed in 64 bits and every run checked against the volume's end before the one allocation;
// the bitmap and the block infos are written straight into the reply, and code 12's parts go out
// while the rest of its blocks are computed.
#include <algorithm>
#include <cstring>

#include "Platform/core/LittleEndian.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/storage/Storage.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"
#include "Services/ZVDefrag/Server/service/PipeDispatch.h"

namespace zvdefrag {

namespace {

// Fields of the 40-byte block-info headers.
namespace blk {
constexpr std::size_t FirstBlock = 16, ClustersPerBlock = 24, InfoSize = 28, BlockCount = 32, DataOffset = 36;
constexpr std::size_t ExClustersPerBlock = 20, ExEntrySize = 24, ExInfoSize = 28, ExRangeCount = 32,
                      ExRangeOffset = 36;
}  // namespace blk

// Blocks computed between two releases of a streamed reply's parts: the writer starts after the
// first 32 parts, and a wake-up of the writer (costly on a loaded machine) is paid per 32 parts.
constexpr std::uint64_t kBlocksPerReport = 32 * kPipePartPayload / sizeof(SBlockInfo);

// Whether a run lies on the volume as the engine will take it: it starts inside, and its last
// block may be cut short by the end but not lie wholly past it.
bool BlockRunFits(std::uint64_t clusters, std::uint64_t firstBlock, std::uint32_t clustersPerBlock, std::uint32_t count) {
  if (clustersPerBlock == 0 || count == 0 || firstBlock > UINT64_MAX / clustersPerBlock) return false;
  std::uint64_t first = firstBlock * clustersPerBlock;
  if (first >= clusters) return false;
  std::uint64_t last = first + std::uint64_t{clustersPerBlock} * count - 1;
  if (last < first) return false;
  return last < clusters || last - clusters + 1 < clustersPerBlock;
}

// The engine's answer for runs it would refuse, given before anything is allocated.
std::uint32_t CheckRuns(IVolume& volume, const std::vector<SBlockRun>& runs, std::uint32_t clustersPerBlock) {
  if (volume.GetState() < BackendState_Opened) return win::ERROR_INVALID_STATE;
  SVolumeStatistics s;
  volume.GetStatistics(s);
  for (const SBlockRun& r : runs)
    if (!BlockRunFits(s.ClusterCount, r.First, clustersPerBlock, r.Count)) return win::ERROR_INVALID_PARAMETER;
  return 0;
}

}  // namespace

bool CPipeServerInstance::ClusterBitmap(IPipeMessage& request) {
  SVolumeRequest v = ParseVolumeRequest(request, vol::BareHeader);
  if (!v.Parsed) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  // The volume opened is the one the list holds under that name, never the client's text.
  auto info = VolumeList()->FindVolumeInfo(v.Name);
  if (!info) return SendPlain(request, win::ERROR_INVALID_INDEX);
  win::HANDLE volume = win::CreateFile(RemoveTrailingBackslash(info->GetName()), win::FILE_READ_DATA,
                                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                       win::OPEN_EXISTING, 0);
  if (volume == win::INVALID_HANDLE_VALUE) return SendPlain(request, win::GetLastError());
  struct Closer {
    win::HANDLE h;
    ~Closer() { win::CloseVolumeHandle(h); }
  } closer{volume};

  std::uint8_t start[8] = {};
  std::uint8_t first[24] = {};
  win::DWORD got = 0;
  bool whole = win::DeviceIoControl(volume, win::FSCTL_GET_VOLUME_BITMAP, start, sizeof start, first, sizeof first, &got);
  if (!whole && win::GetLastError() != win::ERROR_MORE_DATA) return SendPlain(request, win::GetLastError());
  if (got < 16) return SendPlain(request, win::ERROR_INVALID_DATA);
  std::uint64_t clusters = win::ReadLe64(first + 8);
  std::uint64_t bitmapBytes = clusters == 0 ? 0 : (clusters - 1) / 8 + 1;
  std::uint64_t bitmapOffset = RoundUp(32 + v.NameBytes.size(), 8) + 16;
  std::uint64_t total = RoundUp(bitmapOffset + bitmapBytes, 8);
  bool sent = false;
  auto reply = BuildNamedReply(request, v, 32, total, sent);
  if (!reply) return sent;
  std::uint8_t* p = reply->GetPayload();
  win::WriteLe64(p + 16, clusters);
  win::WriteLe32(p + 24, static_cast<std::uint32_t>(bitmapBytes));
  win::WriteLe32(p + 28, static_cast<std::uint32_t>(bitmapOffset));
  std::uint8_t* out = p + bitmapOffset - 16;
  if (whole) {
    // A bitmap of at most 64 clusters came whole with the first answer.
    if (got < 16 + bitmapBytes) return SendPlain(request, win::ERROR_INVALID_DATA);
    std::memcpy(out, first, 16 + bitmapBytes);
  } else {
    win::DWORD size = static_cast<win::DWORD>(16 + bitmapBytes);
    if (!win::DeviceIoControl(volume, win::FSCTL_GET_VOLUME_BITMAP, start, sizeof start, out, size, &got))
      return SendPlain(request, win::GetLastError());
    if (win::ReadLe64(out + 8) != clusters) return SendPlain(request, win::ERROR_MORE_DATA);
  }
  return Send(reply);
}

bool CPipeServerInstance::ClusterBlockInfos(IPipeMessage& request) {
  SVolumeRequest v = ParseVolumeRequest(request, vol::BlockInfosHeader);
  std::uint32_t perBlock = v.Get32(blk::ClustersPerBlock), count = v.Get32(blk::BlockCount);
  if (!v.Parsed || v.Get32(blk::InfoSize) != sizeof(SBlockInfo) || perBlock == 0 || count == 0)
    return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto volume = VolumeList()->FindVolume(v.Name);
  if (!volume) return SendPlain(request, win::ERROR_INVALID_INDEX);
  volume->LockShared();
  CObjectSharedGuard guard(*volume);
  std::uint64_t firstBlock = v.Get64(blk::FirstBlock);
  if (std::uint32_t refused = CheckRuns(*volume, {{firstBlock, count}}, perBlock)) return SendPlain(request, refused);
  std::uint64_t dataOffset = 40 + v.NameBytes.size();
  std::uint64_t total = RoundUp(dataOffset + 8ull * count, 8);
  bool sent = false;
  auto reply = BuildNamedReply(request, v, 40, total, sent);
  if (!reply) return sent;
  std::uint8_t* p = reply->GetPayload();
  win::WriteLe64(p + blk::FirstBlock, firstBlock);
  win::WriteLe32(p + blk::ClustersPerBlock, perBlock);
  win::WriteLe32(p + blk::InfoSize, sizeof(SBlockInfo));
  win::WriteLe32(p + blk::BlockCount, count);
  win::WriteLe32(p + blk::DataOffset, static_cast<std::uint32_t>(dataOffset));
  // The parts go out as their blocks are computed. The reply is queued at the first report, once
  // the engine has taken the range, so a refusal still gets its plain reply; the engine never
  // waits for the client, so a slow reader holds no lock of the volume's.
  reply->HoldBack(static_cast<std::uint32_t>(dataOffset));
  struct Abandoner {
    CPipeMessage& m;
    bool done = false;
    ~Abandoner() {
      if (!done) m.Abandon();
    }
  } abandoner{*reply};
  bool queued = false, tried = false;
  SBlockProgress progress{kBlocksPerReport, [&](std::uint64_t blocks) {
                            if (!tried) queued = Send(reply), tried = true;
                            reply->Publish(static_cast<std::uint32_t>(dataOffset + 8 * blocks));
                          }};
  if (!volume->GetClusterBlockInfos(firstBlock, perBlock, count, reinterpret_cast<SBlockInfo*>(p + dataOffset),
                                    &progress)) {
    if (tried) return false;
    return SendPlain(request, volume->GetLastError());
  }
  reply->Publish(static_cast<std::uint32_t>(total));
  abandoner.done = true;
  return tried ? queued : Send(reply);
}

bool CPipeServerInstance::ModifiedClusters(IPipeMessage& request) {
  SVolumeRequest v = ParseVolumeRequest(request, vol::BareHeader);
  if (!v.Parsed) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto volume = VolumeList()->FindVolume(v.Name);
  if (!volume) return SendPlain(request, win::ERROR_INVALID_INDEX);
  std::vector<SClusterExtent> extents;
  if (!volume->GetModifiedClusters(GetConnectionId(), extents)) return SendPlain(request, volume->GetLastError());
  std::uint64_t dataOffset = RoundUp(32 + v.NameBytes.size(), 8);
  std::uint64_t total = dataOffset + 16ull * extents.size();
  bool sent = false;
  auto reply = BuildNamedReply(request, v, 32, total, sent);
  if (!reply) return sent;
  std::uint8_t* p = reply->GetPayload();
  win::WriteLe32(p + 20, 16);
  win::WriteLe32(p + 24, static_cast<std::uint32_t>(extents.size()));
  win::WriteLe32(p + 28, static_cast<std::uint32_t>(dataOffset));
  for (std::size_t i = 0; i < extents.size(); ++i) {
    win::WriteLe64(p + dataOffset + 16 * i, extents[i].FirstCluster);
    win::WriteLe64(p + dataOffset + 16 * i + 8, extents[i].ClusterCount);
  }
  return Send(reply);
}

bool CPipeServerInstance::ClusterBlockInfosEx(IPipeMessage& request, bool modified) {
  SVolumeRequest v = ParseVolumeRequest(request, vol::BlockInfosHeader);
  std::uint32_t perBlock = v.Get32(blk::ExClustersPerBlock), rangeCount = v.Get32(blk::ExRangeCount);
  if (!v.Parsed || v.Get32(blk::ExEntrySize) != 16 || v.Get32(blk::ExInfoSize) != sizeof(SBlockInfo) || perBlock == 0 ||
      (modified ? rangeCount != 0 : rangeCount == 0))
    return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  std::vector<SBlockRun> runs;
  if (!modified && !ParseRangeTable(request, v.Get32(blk::ExRangeOffset), rangeCount, runs))
    return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  auto volume = VolumeList()->FindVolume(v.Name);
  if (!volume) return SendPlain(request, win::ERROR_INVALID_INDEX);
  if (modified) {
    std::vector<SClusterExtent> extents;
    if (!volume->GetModifiedClusters(GetConnectionId(), extents)) return SendPlain(request, volume->GetLastError());
    // Ranges carry 32-bit block numbers: changes beyond them are refused.
    if (!JoinBlockRanges(extents, perBlock, runs)) return SendPlain(request, win::ERROR_INVALID_PARAMETER);
  }
  volume->LockShared();
  CObjectSharedGuard guard(*volume);
  if (!runs.empty())
    if (std::uint32_t refused = CheckRuns(*volume, runs, perBlock)) return SendPlain(request, refused);
  std::uint64_t rangeOffset = RoundUp(40 + v.NameBytes.size(), 4);
  std::uint64_t infosAt = rangeOffset + 16ull * runs.size();
  std::uint64_t infoBytes = 0;
  for (const SBlockRun& r : runs) infoBytes += 8ull * r.Count;
  std::uint64_t total = RoundUp(infosAt + infoBytes, 8);
  bool sent = false;
  auto reply = BuildNamedReply(request, v, 40, total, sent);
  if (!reply) return sent;
  std::uint8_t* p = reply->GetPayload();
  win::WriteLe32(p + blk::ExClustersPerBlock, perBlock);
  win::WriteLe32(p + blk::ExEntrySize, 16);
  win::WriteLe32(p + blk::ExInfoSize, sizeof(SBlockInfo));
  win::WriteLe32(p + blk::ExRangeCount, static_cast<std::uint32_t>(runs.size()));
  win::WriteLe32(p + blk::ExRangeOffset, static_cast<std::uint32_t>(rangeOffset));
  std::uint64_t at = infosAt;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::uint8_t* e = p + rangeOffset + 16 * i;
    win::WriteLe32(e, static_cast<std::uint32_t>(runs[i].First));
    win::WriteLe32(e + 4, runs[i].Count);
    win::WriteLe32(e + 8, runs[i].Count);
    win::WriteLe32(e + 12, static_cast<std::uint32_t>(at));
    if (!volume->GetClusterBlockInfos(runs[i].First, perBlock, runs[i].Count, reinterpret_cast<SBlockInfo*>(p + at)))
      return SendPlain(request, volume->GetLastError());
    at += 8ull * runs[i].Count;
  }
  return Send(reply);
}

}  // namespace zvdefrag
