// Volume job control.
#include "Services/ZVDefrag/Server/engine/Volume.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Platform/core/Time.h"
#include "Platform/core/WinError.h"
#include "Services/ZVDefrag/Server/engine/BackendLive.h"
#include "Services/ZVDefrag/Server/engine/WaitEvent.h"

namespace zvdefrag {

namespace {

std::mutex g_FactoryLock;
BackendFactory g_Factory;
std::atomic<std::uint32_t> g_ResetWait{60000};

std::shared_ptr<IBackendService> MakeEngine(const std::string& name) {
  BackendFactory f;
  {
    std::lock_guard lock(g_FactoryLock);
    f = g_Factory;
  }
  if (f) return f(name);
  return CBackend::Create<CBackend_Live>(name);
}

constexpr std::uint32_t kProgressInterval = 250;

bool IsTarget(std::uint32_t t) {
  return t == BackendState_None || t == BackendState_Opened || t == BackendState_Analysed || t == BackendState_Optimized;
}

}  // namespace

void SetBackendFactory(BackendFactory factory) {
  std::lock_guard lock(g_FactoryLock);
  g_Factory = std::move(factory);
}

void CVolume::SetResetWaitTimeout(std::uint32_t milliseconds) { g_ResetWait = milliseconds; }

std::shared_ptr<CVolume> CVolume::Create(const std::string& volumeName) {
  return std::shared_ptr<CVolume>(new CVolume(volumeName));
}

CVolume::CVolume(const std::string& volumeName) {
  m_Info = CVolumeInfo::Create(volumeName);
  m_Engine = MakeEngine(volumeName);
  auto make = [this](Job job) {
    return CEventCallback::CreateWithFunction(
        [this, job](IEventCallback& cb, std::uint32_t event) { OnJobEvent(job, cb, event); }, this);
  };
  m_ResetDone = make(Job::Reset);
  m_OpenDone = make(Job::Open);
  m_AnalyseDone = make(Job::Analyse);
  m_OptimizeDone = make(Job::Optimize);
}

CVolume::~CVolume() {
  {
    m_Lock.LockExclusive();
    CExclusiveLockGuard guard(m_Lock);
    m_Subscribers.clear();
  }
  // After these return, a command still running reaches no part of this object.
  m_ResetDone->Detach();
  m_OpenDone->Detach();
  m_AnalyseDone->Detach();
  m_OptimizeDone->Detach();
  m_Engine->Cancel();
  if (m_Engine->GetState() != BackendState_None) {
    auto done = std::make_shared<CWaitEvent>(true);
    m_Engine->QueueReset(CEventCallback::CreateWithEvent(done));
    // Bounded: a stuck engine is left to its worker, which frees it when the command ends.
    done->Wait(g_ResetWait.load());
  }
  m_Engine.reset();
}

std::uint32_t CVolume::GetState() {
  std::uint32_t s = m_Engine->GetState();
  return s >= BackendState_Opening && s <= BackendState_Optimized ? s : BackendState_None;
}

bool CVolume::SetTargetState(const std::uint32_t& target) {
  // Refused before anything is stored or announced.
  if (!IsTarget(target)) {
    m_LastError = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  std::uint32_t old = m_TargetState.exchange(target);
  if (old != target) Notify(VolumeEvent_Status, 0);
  enum { None, Reset, Open, Analyse, Optimize } action = None;
  std::uint32_t s = GetState();
  switch (target) {
    case BackendState_None: action = Reset; break;
    case BackendState_Opened: action = s == 0 ? Open : s == 1 ? None : Reset; break;
    case BackendState_Analysed:
      action = s == 0 ? Open : s == 2 ? Analyse : (s == 1 || s == 3) ? None : Reset;
      break;
    case BackendState_Optimized:
      action = s == 0 ? Open : s == 2 ? Analyse : s == 4 ? Optimize : (s == 1 || s == 3 || s == 5) ? None : Reset;
      break;
  }
  if (action == Reset) {
    CancelAndReset();
  } else if (action != None && m_ResetPending.load() == 0) {
    m_Engine->Cancel();
    if (action == Open) m_Engine->QueueOpen(m_OpenDone);
    if (action == Analyse) m_Engine->QueueAnalyse(m_AnalyseDone);
    if (action == Optimize) m_Engine->QueueOptimize(m_OptimizeDone, Algorithm_Space);
  }
  return true;
}

bool CVolume::CancelAndReset() {
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  if (m_ResetPending.fetch_add(1) + 1 > 1) {
    m_ResetPending.fetch_sub(1);
    return false;  // a reset is already on its way
  }
  m_Engine->Cancel();
  m_Engine->QueueReset(m_ResetDone);
  return true;
}

void CVolume::OnJobEvent(Job job, IEventCallback& cb, std::uint32_t event) {
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  if (event == kEventStart) {
    Notify(VolumeEvent_Status, 0);
    return;
  }
  if (event == kEventProgress) {
    Notify(VolumeEvent_Progress, 0);
    return;
  }
  std::uint32_t result = cb.GetResult();
  std::uint32_t target = m_TargetState.load();
  if (result == 0) {
    switch (job) {
      case Job::Reset:
        m_ResetPending.fetch_sub(1);
        Notify(VolumeEvent_Status, 0);
        if (target == BackendState_Opened || target == BackendState_Analysed || target == BackendState_Optimized)
          m_Engine->QueueOpen(m_OpenDone);
        break;
      case Job::Open:
        Notify(VolumeEvent_Status, 0);
        if (target == BackendState_Analysed || target == BackendState_Optimized) m_Engine->QueueAnalyse(m_AnalyseDone);
        break;
      case Job::Analyse:
        Notify(VolumeEvent_Status, 0);
        if (target == BackendState_Optimized) m_Engine->QueueOptimize(m_OptimizeDone, Algorithm_Space);
        break;
      case Job::Optimize:
        Notify(VolumeEvent_Status, 0);
        break;
    }
    return;
  }
  switch (job) {
    case Job::Reset:
      m_ResetPending.fetch_sub(1);
      m_TargetState = BackendState_None;
      break;
    case Job::Open:
      m_TargetState = BackendState_None;
      break;
    case Job::Analyse:
      if (target > BackendState_Opened) m_TargetState = BackendState_Opened;
      break;
    case Job::Optimize:
      if (target > BackendState_Analysed) m_TargetState = BackendState_Analysed;
      break;
  }
  Notify(VolumeEvent_Status, result);
}

void CVolume::Notify(std::uint32_t event, std::uint32_t value) {
  m_Lock.LockShared();
  CSharedLockGuard guard(m_Lock);
  if (m_Subscribers.empty()) return;
  if (event == VolumeEvent_Progress) {
    std::uint32_t now = win::GetTickCount();
    if (m_LastProgressTick > now) m_LastProgressTick = now;  // the counter wrapped
    if (now - m_LastProgressTick < kProgressInterval) return;
    m_LastProgressTick = now;
  }
  struct Walk {
    CVolume& v;
    ~Walk() { v.m_Notifying = false; }
  } walk{*this};
  m_Notifying = true;
  m_CompactionPending = false;
  // By index over the entries present now: a callback may subscribe (appended, heard next
  // time) or unsubscribe (its mask is cleared and the entry removed afterwards).
  std::size_t count = m_Subscribers.size();
  for (std::size_t i = 0; i < count && i < m_Subscribers.size(); ++i) {
    Subscriber s = m_Subscribers[i];
    if (s.Mask & (1u << event)) s.Callback(s.Context, *this, event, value);
  }
  if (m_CompactionPending) {
    m_Subscribers.erase(std::remove_if(m_Subscribers.begin(), m_Subscribers.end(), [](const Subscriber& s) { return s.Mask == 0; }),
                        m_Subscribers.end());
    m_CompactionPending = false;
  }
}

std::uint32_t CVolume::GetEventMask(std::uint64_t context, VolumeEventCallback callback) {
  m_Lock.LockShared();
  CSharedLockGuard guard(m_Lock);
  std::uint32_t mask = 0;
  for (const auto& s : m_Subscribers)
    if ((context == 0 || s.Context == context) && (!callback || s.Callback == callback)) mask |= s.Mask;
  return mask;
}

bool CVolume::Subscribe(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) {
  if (context == 0 || !callback || mask == 0) {
    m_LastError = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  for (auto& s : m_Subscribers) {
    if (s.Context == context && s.Callback == callback && s.Mask != 0) {
      s.Mask |= mask;
      return true;
    }
  }
  m_Subscribers.push_back({context, callback, mask});
  return true;
}

void CVolume::RemoveEntry(std::size_t i) {
  if (m_Notifying) {
    m_Subscribers[i].Mask = 0;
    m_CompactionPending = true;
  } else {
    m_Subscribers.erase(m_Subscribers.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

bool CVolume::Unsubscribe(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) {
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  if (context == 0) {
    for (std::size_t i = m_Subscribers.size(); i-- > 0;) RemoveEntry(i);
    m_Cursors.clear();
    m_LastError = 0;
    return true;
  }
  m_LastError = 0;
  bool matched = false;
  for (std::size_t i = m_Subscribers.size(); i-- > 0;) {
    Subscriber& s = m_Subscribers[i];
    if (s.Context != context || s.Mask == 0 || (callback && s.Callback != callback)) continue;
    matched = true;
    s.Mask &= ~mask;
    if (!callback || s.Mask == 0) RemoveEntry(i);
  }
  if (!matched) m_LastError = win::ERROR_NOT_FOUND;
  // A client that goes away unsubscribes everything: its fetch position goes with it, so the
  // log is not held back for the life of the volume by a client that will never fetch again.
  if (!callback && (mask & kVolumeEventMaskAll) == kVolumeEventMaskAll) m_Cursors.erase(context);
  return true;
}

void CVolume::GetStatistics(SVolumeStatistics& out) {
  std::memset(&out, 0, sizeof out);
  IBackend& b = m_Engine->Statistics();
  out.BytesPerCluster = b.GetBytesPerCluster();
  out.ClusterCount = b.GetClusterCount();
  out.TotalBytes = b.GetTotalBytes();
  out.FreeBytes = b.GetFreeBytes();
  out.Files = b.GetFileCount();
  out.Directories = b.GetDirectoryCount();
  out.FragmentedFiles = b.GetFragmentedCount();
  out.Reserved = b.GetReservedCount();
  out.FragmentationPercent = b.GetFragmentationPercent();
}

bool CVolume::GetClusterBlockInfos(std::uint64_t firstBlock, std::uint32_t clustersPerBlock, std::uint32_t blockCount,
                                   SBlockInfo* out, const SBlockProgress* progress) {
  if (GetState() < BackendState_Opened) {
    m_LastError = win::ERROR_INVALID_STATE;
    return false;
  }
  auto invalid = [this] {
    m_LastError = win::ERROR_INVALID_PARAMETER;
    return false;
  };
  if (clustersPerBlock == 0 || blockCount == 0 || !out) return invalid();
  std::uint64_t clusters = m_Engine->Statistics().GetClusterCount();
  if (firstBlock > UINT64_MAX / clustersPerBlock) return invalid();
  std::uint64_t first = firstBlock * clustersPerBlock;
  if (first >= clusters) return invalid();
  std::uint64_t span = std::uint64_t(clustersPerBlock) * blockCount;
  std::uint64_t last = first + span - 1;
  if (last < first) return invalid();
  if (last >= clusters) {
    std::uint64_t excess = last - clusters + 1;
    if (excess >= clustersPerBlock) return invalid();
    span -= excess;  // the last block is cut short by the end
  }
  if (!m_Engine->GetBlockRange(first, span, clustersPerBlock, out, progress)) {
    m_LastError = win::ERROR_INTERNAL_ERROR;
    return false;
  }
  return true;
}

bool CVolume::GetModifiedClusters(std::uint64_t context, std::vector<SClusterExtent>& out) {
  if (GetState() < BackendState_Opened) {
    m_LastError = win::ERROR_INVALID_STATE;
    return false;
  }
  std::vector<SClusterExtent> taken;
  m_Engine->TakeModifiedExtents(taken);
  m_Lock.LockExclusive();
  CExclusiveLockGuard guard(m_Lock);
  m_ModifiedLog.insert(m_ModifiedLog.end(), taken.begin(), taken.end());
  std::uint64_t& cursor = m_Cursors[context];
  if (cursor > m_ModifiedLog.size()) {
    m_LastError = win::ERROR_INVALID_PARAMETER;
    return false;
  }
  out.assign(m_ModifiedLog.begin() + static_cast<std::ptrdiff_t>(cursor), m_ModifiedLog.end());
  cursor = m_ModifiedLog.size();
  std::uint64_t n = m_ModifiedLog.size();
  for (const auto& [ctx, c] : m_Cursors) n = std::min(n, c);
  if (n > 0) {
    m_ModifiedLog.erase(m_ModifiedLog.begin(), m_ModifiedLog.begin() + static_cast<std::ptrdiff_t>(n));
    for (auto& [ctx, c] : m_Cursors) c -= n;
  }
  return true;
}

std::size_t CVolume::ModifiedLogSize() {
  m_Lock.LockShared();
  CSharedLockGuard guard(m_Lock);
  return m_ModifiedLog.size();
}

}  // namespace zvdefrag
