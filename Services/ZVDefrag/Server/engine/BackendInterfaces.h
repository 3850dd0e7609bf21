#pragma once
// The per-volume engine seen through its three interfaces: volume statistics (IBackend), the
// commands and queries the volume object uses (IBackendService), and what placement
// algorithms use (IBackendAlgorithm).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Services/ZVDefrag/Server/engine/BackendTypes.h"
#include "Services/ZVDefrag/Server/engine/EventCallback.h"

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

// The volume bitmap as FSCTL_GET_VOLUME_BITMAP gives it: {i64 StartingLcn, i64 BitmapSize, bits}.
using VolumeBitmap = std::shared_ptr<std::vector<std::uint8_t>>;

class IBackendService {
 public:
  virtual ~IBackendService() = default;
  virtual void Cancel() = 0;
  virtual void Abort() = 0;
  virtual std::uint32_t GetState() = 0;
  virtual void QueueReset(std::shared_ptr<IEventCallback> callback) = 0;
  virtual void QueueOpen(std::shared_ptr<IEventCallback> callback) = 0;
  virtual void QueueAnalyse(std::shared_ptr<IEventCallback> callback) = 0;
  virtual void QueueOptimize(std::shared_ptr<IEventCallback> callback, std::uint32_t algorithm) = 0;
  virtual bool GetBlockStatistics(std::uint64_t& firstCluster, std::uint32_t clustersPerBlock, std::uint32_t blockCount,
                                  SBlockInfo* out) = 0;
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

// What the placement algorithms ask of the engine. The allocation queries and moves join this
// interface together with the live analysis.
class IBackendAlgorithm {
 public:
  virtual ~IBackendAlgorithm() = default;
  virtual std::uint64_t CountUsedClusters(std::uint64_t firstCluster, std::uint64_t count) = 0;
  virtual bool IsAborted() = 0;
  virtual void SetProgressPos(std::uint64_t position) = 0;
  virtual void SetProgressRange(std::uint64_t range) = 0;
};

}  // namespace zvdefrag
