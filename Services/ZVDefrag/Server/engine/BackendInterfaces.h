#pragma once
// The per-volume engine seen through its three interfaces: volume statistics (IBackend), the
// commands and queries the volume object uses (IBackendService), and what placement
// algorithms use (IBackendAlgorithm).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Services/ZVDefrag/Server/engine/BackendTypes.h"
#include "Services/ZVDefrag/Server/engine/EventCallback.h"
#include "Services/ZVDefrag/Server/engine/FileRecord.h"

namespace zvdefrag {

// Values rather than pointers to the engine's fields: callers read them on other threads while
// the worker writes them, so each is read whole.
class IBackend {
 public:
  virtual ~IBackend() = default;
  virtual std::uint32_t GetFileSystemType() = 0;  // 2 NTFS, 1 FAT, 0 other
  virtual std::uint64_t GetClusterCount() = 0;
  virtual std::uint64_t GetBytesPerCluster() = 0;
  virtual std::uint64_t GetTotalBytes() = 0;
  virtual std::uint64_t GetFreeBytes() = 0;
  virtual std::uint64_t GetUsedBytes() = 0;
  virtual std::uint64_t GetFileCount() = 0;
  virtual std::uint64_t GetDirectoryCount() = 0;
  virtual std::uint64_t GetFragmentedCount() = 0;
  virtual std::uint64_t GetReservedCount() = 0;
  virtual double GetFragmentationPercent() = 0;
  virtual std::string GetVolumeName() = 0;
};

// One extent of the cluster-extent map as range queries hand it out, clipped to the range asked.
struct ItemBlock {
  std::uint64_t First = 0;
  std::uint32_t Count = 0;
  bool HasOwner = false;
  std::shared_ptr<CFileItem> Item;
};

using FileItemList = std::vector<std::shared_ptr<CFileItem>>;

// Told after every chunk a move takes (moved true, its clusters) and once when a move stops
// after some clusters went (moved false, the clusters moved so far).
using MoveCallback = void (*)(bool moved, std::uint64_t clusters, void* user);

// Results of the moves.
constexpr std::int32_t kMoveOk = 0;
constexpr std::int32_t kMoveRetry = static_cast<std::int32_t>(0x80001237);  // model corrected: look again
constexpr std::int32_t kMoveAbort = static_cast<std::int32_t>(0x80004004);  // E_ABORT
constexpr std::int32_t kMoveFail = static_cast<std::int32_t>(0x80004005);   // E_FAIL
constexpr std::int32_t HResultFromWin32(std::uint32_t error) {
  return static_cast<std::int32_t>(0x80070000u | (error & 0xFFFFu));
}

// The volume bitmap as FSCTL_GET_VOLUME_BITMAP gives it: {i64 StartingLcn, i64 BitmapSize, bits}.
using VolumeBitmap = std::shared_ptr<std::vector<std::uint8_t>>;

class IBackendService {
 public:
  virtual ~IBackendService() = default;
  virtual void Cancel() = 0;
  virtual void Abort() = 0;
  virtual std::uint32_t GetState() = 0;
  // One block per extent overlapping [lcn, lcn + count), clipped to it, in cluster order.
  virtual void GetItemBlocks(std::vector<ItemBlock>& out, std::uint64_t lcn, std::uint64_t count) = 0;
  virtual void QueueReset(std::shared_ptr<IEventCallback> callback) = 0;
  virtual void QueueOpen(std::shared_ptr<IEventCallback> callback) = 0;
  virtual void QueueAnalyse(std::shared_ptr<IEventCallback> callback) = 0;
  virtual void QueueOptimize(std::shared_ptr<IEventCallback> callback, std::uint32_t algorithm) = 0;
  virtual bool GetBlockStatistics(std::uint64_t& firstCluster, std::uint32_t clustersPerBlock, std::uint32_t blockCount,
                                  SBlockInfo* out) = 0;
  // The infos of [firstCluster, firstCluster + clusters) in blocks of clustersPerBlock, the last
  // block cut short where the range ends: one pass over the model under one hold of its lock,
  // each block the same bytes as when asked for alone. False for an empty range or one that
  // reaches past the volume. `progress`, when given, hears of the blocks done as they are.
  virtual bool GetBlockRange(std::uint64_t firstCluster, std::uint64_t clusters, std::uint32_t clustersPerBlock,
                             SBlockInfo* out, const SBlockProgress* progress = nullptr) = 0;
  virtual void TakeModifiedExtents(std::vector<SClusterExtent>& out) = 0;
  virtual void ClearModifiedExtents() = 0;
  virtual bool SetWorkerPriority(int priority) = 0;
  virtual int GetWorkerPriority() = 0;
  virtual std::uint64_t ProgressPos() = 0;
  virtual std::uint64_t ProgressRange() = 0;
  virtual bool Open() = 0;
  virtual bool Analyse() = 0;
  virtual void Reset() = 0;
  virtual VolumeBitmap GetVolumeBitmap() = 0;
  virtual IBackend& Statistics() = 0;
};

// What the placement algorithms ask of the engine. Every length and window bound is a cluster
// count below 2^32; a larger one is refused (an empty answer), never cut short.
class IBackendAlgorithm {
 public:
  virtual ~IBackendAlgorithm() = default;
  virtual std::uint64_t CountUsedClusters(std::uint64_t firstCluster, std::uint64_t count) = 0;
  // Start of the extent found, -1 when there is none.
  virtual std::int64_t FindExtentBefore(ItemBlock& out, std::uint64_t lcn) = 0;
  virtual std::int64_t FindExtentAtOrAfter(ItemBlock& out, std::uint64_t lcn) = 0;
  virtual bool FindFileByPath(std::shared_ptr<CFileItem>& out, std::string_view path) = 0;
  virtual void ExcludeReservedRanges(std::vector<ItemBlock>& out, const ItemBlock& block) = 0;
  virtual void GetFragmentedFiles(FileItemList& out) = 0;
  virtual bool IsRangeFree(std::uint64_t lcn, std::uint64_t count) = 0;
  virtual bool IsRangeMovable(std::uint64_t lcn, std::uint64_t count) = 0;
  virtual std::uint64_t GetMovableLength(std::uint64_t lcn, std::uint64_t length, bool fragmentedOnly) = 0;
  // from -1: the first cluster; to -1: the last.
  virtual std::int64_t FindFreeSpace(std::uint64_t length, std::int64_t from, std::int64_t to, bool fromEnd,
                                     bool excludeReserved) = 0;
  virtual std::int64_t FindFreeRun(std::uint64_t minLength, std::uint64_t& length, std::int64_t from, std::int64_t to,
                                   bool excludeReserved) = 0;
  virtual void CollectMovableFiles(FileItemList& out, std::uint64_t budget, std::int64_t minStart, bool fromVolumeEnd,
                                   bool fragmentedOnly) = 0;
  virtual bool FindLargestMovableFile(std::shared_ptr<CFileItem>& out, std::uint64_t maxClusters,
                                      std::int64_t minFirstLcn, bool preferHigher) = 0;
  virtual std::int32_t MoveFileGroup(const FileItemList& files, std::uint64_t targetLcn, MoveCallback callback,
                                     void* user) = 0;
  virtual std::int32_t MoveFile(const std::shared_ptr<CFileItem>& item, std::uint64_t startVcn, std::uint64_t targetLcn,
                                std::uint32_t vcnCount, bool makeRoom, bool mergeEachChunk, MoveCallback callback,
                                void* user) = 0;
  virtual std::int32_t ClearRange(std::uint64_t lcn, std::uint64_t count, bool partialPieces, bool searchBefore) = 0;
  virtual bool IsAborted() = 0;
  virtual void SetProgressPos(std::uint64_t position) = 0;
  virtual void SetProgressRange(std::uint64_t range) = 0;
  virtual std::uint64_t CountBitmapUsedClusters() = 0;
};

}  // namespace zvdefrag
