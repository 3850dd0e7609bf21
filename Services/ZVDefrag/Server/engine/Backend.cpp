// The engine's command queue, worker thread and model queries.
#include "Services/ZVDefrag/Server/engine/Backend.h"

#include <algorithm>

#include "Platform/core/WinError.h"
#include "Platform/kernel/Handles.h"
#include "Platform/kernel/Threads.h"
#include "Services/ZVDefrag/Server/engine/Algorithms.h"

namespace zvdefrag {

namespace {
std::atomic<std::uint32_t> g_ShutdownTimeout{60000};
std::atomic<std::uint32_t> g_IdleRecheck{500};
}

void CBackend::SetShutdownTimeout(std::uint32_t milliseconds) { g_ShutdownTimeout = milliseconds; }
void CBackend::SetIdleRecheck(std::uint32_t milliseconds) { g_IdleRecheck = milliseconds; }

CBackend::CBackend() = default;
CBackend::~CBackend() {
  if (m_WorkerThread) win::CloseHandle(m_WorkerThread);
}

void CBackend::StartWorker() {
  m_Worker = std::thread([this] { WorkerProc(); });
  m_WorkerStarted.Wait(0xFFFFFFFFu);  // the worker's priority and id are set before anyone asks
}

void CBackend::Release(CBackend* engine) {
  engine->Cancel();
  {
    std::lock_guard lock(engine->m_ShutdownLock);
    engine->m_ShutdownBegun = true;
  }
  auto quitDone = std::make_shared<CWaitEvent>(false);
  engine->PushCommand({BackendCommand_Quit, 0, CEventCallback::CreateWithEvent(quitDone)});
  bool done = quitDone->Wait(g_ShutdownTimeout.load());
  {
    std::lock_guard lock(engine->m_ShutdownLock);
    if (!done && !engine->m_QuitDone) {
      // A command is stuck: the worker frees the engine once it reaches Quit.
      engine->m_Orphaned = true;
      engine->m_Worker.detach();
      return;
    }
  }
  engine->m_Worker.join();
  delete engine;
}

void CBackend::PushCommand(SBackendCommand command) {
  if (command.Callback) command.Callback->SetResult(win::ERROR_IO_PENDING);
  {
    std::lock_guard lock(m_QueueLock);
    m_Queue.push_back(std::move(command));
  }
  m_QueueEvent.Set();
}

void CBackend::CancelQueued() {
  std::deque<SBackendCommand> dropped;
  {
    std::lock_guard lock(m_QueueLock);
    dropped.swap(m_Queue);
  }
  // Callbacks are released without a call; their result stays "pending".
}

void CBackend::Cancel() {
  CancelQueued();
  Abort();
}

void CBackend::Abort() { m_Abort = true; }

void CBackend::WorkerProc() {
  // A real handle to this thread, so other threads can change its priority.
  win::DuplicateHandle(win::GetCurrentProcess(), win::GetCurrentThread(), win::GetCurrentProcess(), &m_WorkerThread, 0,
                       false, win::DUPLICATE_SAME_ACCESS);
  win::SetThreadPriority(m_WorkerThread, win::THREAD_PRIORITY_BELOW_NORMAL);
  m_WorkerStarted.Set();
  for (;;) {
    if (!m_QueueEvent.Wait(g_IdleRecheck.load())) continue;
    for (;;) {
      SBackendCommand command;
      {
        std::lock_guard lock(m_QueueLock);
        if (m_Queue.empty()) break;
        command = std::move(m_Queue.front());
        m_Queue.pop_front();
      }
      m_Abort = false;
      m_CurrentCallback = command.Callback;
      RunCommand(command);
      m_CurrentCallback.reset();
      m_Abort = false;
      if (command.Code == BackendCommand_Quit) {
        bool orphaned;
        {
          std::lock_guard lock(m_ShutdownLock);
          m_QuitDone = true;
          orphaned = m_Orphaned;
        }
        if (orphaned) delete this;
        return;
      }
    }
  }
}

std::uint32_t CBackend::RunCommand(const SBackendCommand& c) {
  const auto& cb = c.Callback;
  auto start = [&] {
    if (cb) cb->OnStart(0);
  };
  auto complete = [&](std::uint32_t result) {
    if (cb) {
      cb->SetResult(result);
      cb->OnComplete();
    }
    return result;
  };
  auto failure = [&] {
    std::uint32_t e = m_LastError.load();
    return e ? e : win::ERROR_GEN_FAILURE;
  };
  switch (c.Code) {
    case BackendCommand_Reset:
      m_State = BackendState_None;
      start();
      Reset();
      m_State = BackendState_None;
      return complete(0);
    case BackendCommand_Open: {
      m_State = BackendState_Opening;
      start();
      bool ok = Open();
      m_State = ok ? BackendState_Opened : BackendState_None;
      return complete(ok ? 0 : failure());
    }
    case BackendCommand_Analyse: {
      if (m_State < BackendState_Opened) return complete(BackendError_NotOpened);
      m_State = BackendState_Analysing;
      start();
      bool ok = Analyse();
      m_State = ok ? BackendState_Analysed : BackendState_Opened;
      return complete(ok ? 0 : failure());
    }
    case BackendCommand_Optimize: {
      if (m_State < BackendState_Analysed) return complete(BackendError_NotAnalysed);
      m_State = BackendState_Optimizing;
      start();
      bool ok = RunAlgorithm(c.Argument);
      // Even a cancelled pass's moves are written now, not when the handle happens to close.
      ok = CommitMoves() && ok;
      m_State = ok ? BackendState_Optimized : BackendState_Analysed;
      return complete(ok ? 0 : failure());
    }
    case BackendCommand_Quit:
      return complete(0);
    default:
      return complete(win::ERROR_CALL_NOT_IMPLEMENTED);
  }
}

bool CBackend::RunAlgorithm(std::uint32_t id) {
  if (id > Algorithm_Fragment) {
    SetLastErrorValue(win::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  bool ran = ExecuteAlgorithm(id);
  if (m_Abort) {
    SetLastErrorValue(win::ERROR_OPERATION_ABORTED);
    return false;
  }
  return ran;
}

bool CBackend::ExecuteAlgorithm(std::uint32_t id) {
  auto algorithm = CreateAlgorithm(id, *this, *this);
  if (!algorithm) {
    SetLastErrorValue(win::ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  algorithm->Run();
  return true;
}

void CBackend::ClearModel() {
  m_ClusterExtents.Clear();
  m_FileRecords.clear();
  m_FragmentedIndex.clear();
  m_IndexedRecords = 0;
  m_FragmentedCount = m_FragmentedBytes = m_ReservedCounter = m_UnusedCounter = m_FileCount = m_DirectoryCount = 0;
}

SFileRecord* CBackend::AddFileRecord(std::unique_ptr<SFileRecord> record) {
  bool directory = (record->Attributes & kFileAttributeDirectory) != 0;
  if (record->Runs.empty()) {
    if (directory) ++m_DirectoryCount;
    return nullptr;
  }
  ++(directory ? m_DirectoryCount : m_FileCount);
  if (!record->Unmovable && record->FragmentCount() > 1) {
    ++m_FragmentedCount;
    m_FragmentedBytes += record->Size;
  }
  m_FileRecords.push_back(std::move(record));
  return m_FileRecords.back().get();
}

void CBackend::Reset() {
  m_State = BackendState_None;
  m_ClusterCount = 0;
  ClearModel();
}

double CBackend::GetFragmentationPercent() {
  std::uint64_t used = GetUsedBytes(), fragmented = m_FragmentedBytes;
  if (used == 0 || fragmented == 0) return 0.0;
  return static_cast<double>(fragmented) * 100.0 / static_cast<double>(used);
}

namespace {
std::uint64_t PerMille(std::uint64_t position, std::uint64_t range) {
  return range ? static_cast<std::uint64_t>(static_cast<long double>(position) * 1000 / range) : 0;
}
}  // namespace

// Clients hear of a new position only when its per-mille changes, so a move of many small
// chunks does not flood the pipe.
void CBackend::SetProgressPos(std::uint64_t position) {
  if (position == m_ProgressPos) return;
  std::uint64_t before = PerMille(m_ProgressPos, m_ProgressRange);
  std::uint64_t after = PerMille(position, m_ProgressRange);
  m_ProgressPos = position;
  m_ProgressPerMille = after;
  if (position != 0 && after != before && m_CurrentCallback) m_CurrentCallback->ReportProgress(position);
}

void CBackend::SetProgressRange(std::uint64_t range) {
  if (range == m_ProgressRange) return;
  if (m_ProgressPos > range) m_ProgressPos = range;
  m_ProgressPerMille = PerMille(m_ProgressPos, range);
  m_ProgressRange = range;
  if (m_CurrentCallback) m_CurrentCallback->SetRange(range);
}

bool CBackend::SetWorkerPriority(int priority) { return win::SetThreadPriority(m_WorkerThread, priority); }
int CBackend::GetWorkerPriority() { return win::GetThreadPriority(m_WorkerThread); }

bool CBackend::GetBlockStatistics(std::uint64_t& firstCluster, std::uint32_t clustersPerBlock, std::uint32_t blockCount,
                                  SBlockInfo* out) {
  if (!out || blockCount == 0 || clustersPerBlock == 0) return false;
  // In 64 bits with an overflow check: a large request must not wrap into a small one.
  std::uint64_t span = std::uint64_t(clustersPerBlock) * blockCount;
  std::uint64_t clusters = m_ClusterCount;
  if (span > clusters || firstCluster > clusters - span) return false;
  ComputeBlocks(firstCluster, clustersPerBlock, blockCount, clustersPerBlock, out);
  return true;
}

bool CBackend::GetBlockRange(std::uint64_t firstCluster, std::uint64_t clusters, std::uint32_t clustersPerBlock,
                             SBlockInfo* out, const SBlockProgress* progress) {
  std::uint64_t volumeClusters = m_ClusterCount;
  if (!out || clusters == 0 || clustersPerBlock == 0 || clusters > volumeClusters ||
      firstCluster > volumeClusters - clusters)
    return false;
  std::uint64_t count = (clusters - 1) / clustersPerBlock + 1;
  ComputeBlocks(firstCluster, clustersPerBlock, count, clusters - (count - 1) * clustersPerBlock, out, progress);
  return true;
}

namespace {

// What share of a block each kind of owner holds: the extents' parts are added in cluster order
// and scaled to a byte at the end, so a block's bytes do not depend on how the range was cut.
class CBlockShares {
 public:
  explicit CBlockShares(std::uint64_t clusters) : clusters_(clusters) {}
  void Add(const SExtent& e, std::uint64_t first, std::uint64_t last) {
    std::uint64_t overlap = std::min(e.Last(), last) - std::max(e.First, first) + 1;
    int category = !e.Owner                                        ? 0
                   : e.Owner->Unmovable                            ? 1
                   : e.Owner->IsMft                                ? 2
                   : e.Owner->Fragmented                           ? 3
                   : (e.Owner->Attributes & kFileAttributeDirectory) ? 4
                                                                   : 7;
    sums_[category] += static_cast<double>(overlap) / static_cast<double>(clusters_);
  }
  SBlockInfo Info() const {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
      bytes[i] = (i == 5 || i == 6) ? 0 : static_cast<std::uint8_t>(std::min(255.0, sums_[i] * 255.0));
    return SBlockInfo{bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], 0, 0, bytes[7]};
  }

 private:
  std::uint64_t clusters_;
  double sums_[8] = {};
};

}  // namespace

// The blocks and the extents are walked side by side: an extent that runs on past a block's end
// stays under the cursor for the next block, every other one is passed once. Blocks in a gap, and
// blocks wholly inside one extent, come in runs that share one answer, written once per block.
//
// With `progress`, runs are cut where a report is due, so a reader of the blocks done never waits
// on a long gap written in one go; the map stays held for the whole range all the same, so the
// blocks reported early belong to the same state of the volume as the rest.
void CBackend::ComputeBlocks(std::uint64_t first, std::uint64_t perBlock, std::uint64_t count, std::uint64_t lastClusters,
                             SBlockInfo* out, const SBlockProgress* progress) {
  auto it = m_ClusterExtents.Covering(first);  // the one shared hold of the map for the whole range
  std::uint64_t i = 0;
  std::uint64_t const every = progress && progress->Report ? std::max<std::uint64_t>(progress->Every, 1) : UINT64_MAX;
  std::uint64_t due = every;
  auto reported = [&] {
    if (i < due || i >= count) return;
    progress->Report(i);
    due = i + every;
  };
  auto fill = [&](std::uint64_t blocks, const SBlockInfo& info) {
    while (blocks > 0) {
      std::uint64_t const n = std::min(blocks, due - i);
      std::fill_n(out + i, n, info);
      i += n;
      blocks -= n;
      reported();
    }
  };
  while (i < count) {
    std::uint64_t b = first + i * perBlock;
    std::uint64_t n = i + 1 == count ? lastClusters : perBlock;
    std::uint64_t last = b + n - 1;
    while (it.Valid() && (*it).Last() < b) it.Next();  // ended with the run just written
    if (!it.Valid() || (*it).First > last) {
      std::uint64_t through = it.Valid() ? ((*it).First - b) / perBlock : count - i;
      fill(std::clamp<std::uint64_t>(through, 1, count - i), SBlockInfo{});
      continue;
    }
    if (SExtent e = *it; e.First <= b && e.Last() >= last) {
      // Every cluster of the block is the extent's: its share is n / n, the same for the run.
      CBlockShares shares(n);
      shares.Add(e, b, last);
      fill(std::clamp<std::uint64_t>((e.Last() - b + 1) / perBlock, 1, count - i), shares.Info());
      continue;
    }
    CBlockShares shares(n);
    for (; it.Valid(); it.Next()) {
      SExtent e = *it;
      if (e.First > last) break;
      shares.Add(e, b, last);
      if (e.Last() > last) break;
    }
    out[i++] = shares.Info();
    reported();
  }
}

void CBackend::TakeModifiedExtents(std::vector<SClusterExtent>& out) {
  auto it = m_ModifiedExtents.First();  // shared for the walk
  for (; it.Valid(); it.Next()) {
    SExtent e = *it;
    out.push_back(SClusterExtent{e.First, e.Count});
  }
  m_ModifiedExtents.Clear();  // an upgrade of the walker's hold
}

}  // namespace zvdefrag
