#pragma once
// The per-volume engine: a queue of commands run one at a time on a worker thread of its own
// (below normal priority), with cancel, abort, progress, per-block statistics and the
// hand-over of modified extents; and the model of the volume that the commands build.
//
// Engines are made with Create<T>() and owned by shared pointers. The worker starts once the
// object is complete, and releasing the last pointer shuts the worker down with a bounded wait:
// when a stuck command has not let the worker go, the engine is left to the worker, which frees
// it when the command ends, so nothing the command uses is freed under it.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/core/WinTypes.h"
#include "Services/ZVDefrag/Server/engine/BackendInterfaces.h"
#include "Services/ZVDefrag/Server/engine/ClusterExtentMap.h"
#include "Services/ZVDefrag/Server/engine/FileRecord.h"
#include "Services/ZVDefrag/Server/engine/FreeRunIndex.h"
#include "Services/ZVDefrag/Server/engine/WaitEvent.h"

namespace zvdefrag {

struct SBackendCommand {
  std::uint32_t Code = 0;
  std::uint32_t Argument = 0;
  std::shared_ptr<IEventCallback> Callback;
};

struct SReservedRange {
  std::uint64_t First = 0;
  std::uint64_t Count = 0;
};

class CBackend : public IBackendService, public IBackendAlgorithm, public virtual IBackend {
 public:
  template <class T, class... Args>
  static std::shared_ptr<T> Create(Args&&... args) {
    T* engine = new T(std::forward<Args>(args)...);
    engine->StartWorker();
    return std::shared_ptr<T>(engine, [](T* e) { CBackend::Release(e); });
  }

  // How long the release waits for the worker to take Quit (60 s; tests shorten it).
  static void SetShutdownTimeout(std::uint32_t milliseconds);
  // How often an idle worker looks at its queue without being woken (500 ms); a command wakes it
  // at once, so tests may make this endless to show that nothing waits for the look.
  static void SetIdleRecheck(std::uint32_t milliseconds);

  // IBackendService: the queue and the worker.
  void Cancel() override;
  void Abort() override;
  std::uint32_t GetState() override { return m_State.load(); }
  void GetItemBlocks(std::vector<ItemBlock>& out, std::uint64_t lcn, std::uint64_t count) override;
  void QueueReset(std::shared_ptr<IEventCallback> cb) override { PushCommand({BackendCommand_Reset, 0, std::move(cb)}); }
  void QueueOpen(std::shared_ptr<IEventCallback> cb) override { PushCommand({BackendCommand_Open, 0, std::move(cb)}); }
  void QueueAnalyse(std::shared_ptr<IEventCallback> cb) override { PushCommand({BackendCommand_Analyse, 0, std::move(cb)}); }
  void QueueOptimize(std::shared_ptr<IEventCallback> cb, std::uint32_t algorithm) override {
    PushCommand({BackendCommand_Optimize, algorithm, std::move(cb)});
  }
  bool GetBlockStatistics(std::uint64_t& firstCluster, std::uint32_t clustersPerBlock, std::uint32_t blockCount,
                          SBlockInfo* out) override;
  bool GetBlockRange(std::uint64_t firstCluster, std::uint64_t clusters, std::uint32_t clustersPerBlock,
                     SBlockInfo* out, const SBlockProgress* progress = nullptr) override;
  void TakeModifiedExtents(std::vector<SClusterExtent>& out) override;
  void ClearModifiedExtents() override { m_ModifiedExtents.Clear(); }
  bool SetWorkerPriority(int priority) override;
  int GetWorkerPriority() override;
  std::uint64_t ProgressPos() override { return m_ProgressPos.load(); }
  std::uint64_t ProgressRange() override { return m_ProgressRange.load(); }
  void Reset() override;
  IBackend& Statistics() override { return *this; }

  // IBackend: the counters of the model.
  std::uint64_t GetClusterCount() override { return m_ClusterCount; }
  std::uint64_t GetFileCount() override { return m_FileCount; }
  std::uint64_t GetDirectoryCount() override { return m_DirectoryCount; }
  std::uint64_t GetFragmentedCount() override { return m_FragmentedCount; }
  std::uint64_t GetReservedCount() override { return m_ReservedCounter; }
  double GetFragmentationPercent() override;

  // IBackendAlgorithm
  std::uint64_t CountUsedClusters(std::uint64_t firstCluster, std::uint64_t count) override {
    return m_ClusterExtents.CountUsed(firstCluster, count);
  }
  bool IsAborted() override { return m_Abort.load(); }
  void SetProgressPos(std::uint64_t position) override;
  void SetProgressRange(std::uint64_t range) override;
  // The allocation queries over the model and the volume bitmap (AllocationQueries.cpp).
  std::int64_t FindExtentBefore(ItemBlock& out, std::uint64_t lcn) override;
  std::int64_t FindExtentAtOrAfter(ItemBlock& out, std::uint64_t lcn) override;
  bool FindFileByPath(std::shared_ptr<CFileItem>& out, std::string_view path) override;
  void ExcludeReservedRanges(std::vector<ItemBlock>& out, const ItemBlock& block) override;
  void GetFragmentedFiles(FileItemList& out) override;
  bool IsRangeFree(std::uint64_t lcn, std::uint64_t count) override;
  bool IsRangeMovable(std::uint64_t lcn, std::uint64_t count) override;
  std::uint64_t GetMovableLength(std::uint64_t lcn, std::uint64_t length, bool fragmentedOnly) override;
  std::int64_t FindFreeSpace(std::uint64_t length, std::int64_t from, std::int64_t to, bool fromEnd,
                             bool excludeReserved) override;
  std::int64_t FindFreeRun(std::uint64_t minLength, std::uint64_t& length, std::int64_t from, std::int64_t to,
                           bool excludeReserved) override;
  void CollectMovableFiles(FileItemList& out, std::uint64_t budget, std::int64_t minStart, bool fromVolumeEnd,
                           bool fragmentedOnly) override;
  bool FindLargestMovableFile(std::shared_ptr<CFileItem>& out, std::uint64_t maxClusters, std::int64_t minFirstLcn,
                              bool preferHigher) override;
  std::int32_t MoveFileGroup(const FileItemList& files, std::uint64_t targetLcn, MoveCallback callback,
                             void* user) override;
  // The base engine has no volume to move on: E_FAIL.
  std::int32_t MoveFile(const std::shared_ptr<CFileItem>& item, std::uint64_t startVcn, std::uint64_t targetLcn,
                        std::uint32_t vcnCount, bool makeRoom, bool mergeEachChunk, MoveCallback callback,
                        void* user) override;
  std::int32_t ClearRange(std::uint64_t lcn, std::uint64_t count, bool partialPieces, bool searchBefore) override;
  std::uint64_t CountBitmapUsedClusters() override;

  std::uint32_t LastError() const { return m_LastError.load(); }
  CClusterExtentMap& ClusterExtents() { return m_ClusterExtents; }
  CClusterExtentMap& ModifiedExtents() { return m_ModifiedExtents; }

 protected:
  CBackend();
  ~CBackend() override;

  // Runs the placement algorithm of the id (0 to 2) on this engine.
  virtual bool ExecuteAlgorithm(std::uint32_t id);
  // Makes a pass's moves durable: the volume writes its moves in groups, and a group it cannot
  // write leaves its files where they were. False, with the error set, when the last group could
  // not be written: the pass then did not do what it answered.
  virtual bool CommitMoves() { return true; }
  void RemoveFileExtents(const SFileRecord& record);
  // Tells the index of fragmented records that the record's runs changed. Records added to the
  // model are found by the index itself; runs changed otherwise than by a move must be told.
  void NoteRunsChanged(SFileRecord& record);
  void SetLastErrorValue(std::uint32_t error) { m_LastError.store(error); }
  void ClearModel();  // map, records and the six counters
  // Counts the record and keeps it when it has runs (a record without runs is counted only
  // when it is a directory, and dropped); the kept record, or null.
  SFileRecord* AddFileRecord(std::unique_ptr<SFileRecord> record);

  std::atomic<std::uint64_t> m_ClusterCount{0};
  std::atomic<std::uint64_t> m_FragmentedCount{0};
  std::atomic<std::uint64_t> m_FragmentedBytes{0};
  std::atomic<std::uint64_t> m_ReservedCounter{0};
  std::atomic<std::uint64_t> m_UnusedCounter{0};
  std::atomic<std::uint64_t> m_FileCount{0};
  std::atomic<std::uint64_t> m_DirectoryCount{0};
  std::vector<std::unique_ptr<SFileRecord>> m_FileRecords;
  CClusterExtentMap m_ClusterExtents;
  CClusterExtentMap m_ModifiedExtents;
  std::vector<SReservedRange> m_ReservedRanges;
  // What FindFreeSpace knows of the bitmap it last searched; whoever changes that bitmap's bits in
  // place tells it (Changed) under the lock.
  std::mutex m_FreeRunsLock;
  CFreeRunIndex m_FreeRuns;

 private:
  // Every record with more than one fragment, and maybe some that have since become whole (they
  // leave at the next search); records from m_IndexedRecords on in m_FileRecords are not in it yet.
  std::vector<SFileRecord*> m_FragmentedIndex;
  std::size_t m_IndexedRecords = 0;

  // [first, last] minus the reserved ranges, in cluster order.
  std::vector<SReservedRange> Unreserved(std::uint64_t first, std::uint64_t last) const;
  // Calls visit(first, count, owner) for each extent overlapping [lcn, lcn + count), clipped to
  // it, in cluster order, until visit answers false.
  template <class Visit>
  void ForEachExtentIn(std::uint64_t lcn, std::uint64_t count, Visit&& visit) const;
  // The search from the volume's end for fragmented files, answered from the index.
  void CollectFragmentedFromEnd(FileItemList& out, std::uint64_t budget, std::int64_t minStart);
  // The first cluster of the record's highest extent in the map, -1 when it has none there.
  std::int64_t HighestExtentOf(const SFileRecord& record) const;
  static void Release(CBackend* engine);
  void StartWorker();
  void PushCommand(SBackendCommand command);
  void CancelQueued();
  bool RunAlgorithm(std::uint32_t id);
  void WorkerProc();
  std::uint32_t RunCommand(const SBackendCommand& command);
  // Blocks of perBlock clusters from first, the last of lastClusters (1 to perBlock), checked by the caller.
  void ComputeBlocks(std::uint64_t first, std::uint64_t perBlock, std::uint64_t count, std::uint64_t lastClusters,
                     SBlockInfo* out, const SBlockProgress* progress = nullptr);

  std::atomic<std::uint32_t> m_LastError{0};
  std::atomic<std::uint32_t> m_State{BackendState_None};
  std::shared_ptr<IEventCallback> m_CurrentCallback;  // worker only
  std::atomic<std::uint64_t> m_ProgressPos{0};
  std::atomic<std::uint64_t> m_ProgressRange{0};
  std::uint64_t m_ProgressPerMille = 0;
  std::atomic<bool> m_Abort{false};

  std::mutex m_QueueLock;
  std::deque<SBackendCommand> m_Queue;
  CWaitEvent m_QueueEvent{false};

  std::thread m_Worker;
  win::HANDLE m_WorkerThread = nullptr;  // set by the worker before it reports its start
  CWaitEvent m_WorkerStarted{true};
  std::mutex m_ShutdownLock;
  bool m_ShutdownBegun = false;
  bool m_QuitDone = false;
  bool m_Orphaned = false;
};

}  // namespace zvdefrag
