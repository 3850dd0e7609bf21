#pragma once
// The service's object for one volume: its information and engine, the chain of engine
// commands towards a target state, the subscribers to status and progress, and the log of
// modified cluster extents from which each client fetches what is new to it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Services/ZVDefrag/Server/engine/BackendInterfaces.h"
#include "Services/ZVDefrag/Server/engine/BackendTypes.h"
#include "Services/ZVDefrag/Server/engine/EventCallback.h"
#include "Services/ZVDefrag/Server/engine/ThreadCritical.h"
#include "Services/ZVDefrag/Server/engine/VolumeInfo.h"

namespace zvdefrag {

class IVolume;
// Runs on the thread that raises the event, with the volume locked exclusive.
using VolumeEventCallback = void (*)(std::uint64_t context, IVolume& volume, std::uint32_t event, std::uint32_t value);

constexpr std::uint32_t kVolumeEventMaskStatus = 1;
constexpr std::uint32_t kVolumeEventMaskProgress = 2;
constexpr std::uint32_t kVolumeEventMaskAll = 7;

class IVolume : public ILockable {
 public:
  virtual ~IVolume() = default;
  virtual std::uint32_t GetLastError() = 0;
  virtual bool IsPresent() = 0;
  virtual void SetPresent(const bool& present) = 0;
  virtual std::shared_ptr<IVolumeInfo> GetVolumeInfo() = 0;
  virtual std::uint32_t GetState() = 0;
  virtual std::uint32_t GetTargetState() = 0;
  virtual bool SetTargetState(const std::uint32_t& target) = 0;
  virtual std::uint64_t GetProgressPos() = 0;
  virtual std::uint64_t GetProgressRange() = 0;
  virtual void GetStatistics(SVolumeStatistics& out) = 0;
  virtual bool GetClusterBlockInfos(std::uint64_t firstBlock, std::uint32_t clustersPerBlock, std::uint32_t blockCount,
                                    SBlockInfo* out, const SBlockProgress* progress = nullptr) = 0;
  virtual std::uint32_t GetEventMask(std::uint64_t context, VolumeEventCallback callback) = 0;
  virtual bool Subscribe(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) = 0;
  virtual bool Unsubscribe(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) = 0;
  virtual bool GetModifiedClusters(std::uint64_t context, std::vector<SClusterExtent>& out) = 0;
};

// Makes the engine for a volume name; the default makes the live engine.
using BackendFactory = std::function<std::shared_ptr<IBackendService>(const std::string& volumeName)>;
void SetBackendFactory(BackendFactory factory);  // null restores the live engine

class CVolume final : public TLockable<IVolume> {
 public:
  static std::shared_ptr<CVolume> Create(const std::string& volumeName);
  ~CVolume() override;
  CVolume(const CVolume&) = delete;
  CVolume& operator=(const CVolume&) = delete;

  // How long the destructor waits for the engine's reset (60 s; tests shorten it).
  static void SetResetWaitTimeout(std::uint32_t milliseconds);

  std::uint32_t GetLastError() override { return m_LastError.load(); }
  bool IsPresent() override { return m_Present.load(); }
  void SetPresent(const bool& present) override { m_Present.store(present); }
  std::shared_ptr<IVolumeInfo> GetVolumeInfo() override { return m_Info; }
  std::uint32_t GetState() override;
  std::uint32_t GetTargetState() override { return m_TargetState.load(); }
  bool SetTargetState(const std::uint32_t& target) override;
  std::uint64_t GetProgressPos() override { return m_Engine->ProgressPos(); }
  std::uint64_t GetProgressRange() override { return m_Engine->ProgressRange(); }
  void GetStatistics(SVolumeStatistics& out) override;
  bool GetClusterBlockInfos(std::uint64_t firstBlock, std::uint32_t clustersPerBlock, std::uint32_t blockCount,
                            SBlockInfo* out, const SBlockProgress* progress = nullptr) override;
  std::uint32_t GetEventMask(std::uint64_t context, VolumeEventCallback callback) override;
  bool Subscribe(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) override;
  bool Unsubscribe(std::uint64_t context, VolumeEventCallback callback, std::uint32_t mask) override;
  bool GetModifiedClusters(std::uint64_t context, std::vector<SClusterExtent>& out) override;

  IBackendService& Engine() { return *m_Engine; }
  std::size_t ModifiedLogSize();  // for tests: entries kept for clients that have not fetched them

 private:
  enum class Job { Reset, Open, Analyse, Optimize };
  struct Subscriber {
    std::uint64_t Context;
    VolumeEventCallback Callback;
    std::uint32_t Mask;
  };

  explicit CVolume(const std::string& volumeName);
  void Notify(std::uint32_t event, std::uint32_t value);
  bool CancelAndReset();
  void OnJobEvent(Job job, IEventCallback& callback, std::uint32_t event);
  void RemoveEntry(std::size_t index);

  std::atomic<std::uint32_t> m_LastError{0};
  std::atomic<bool> m_Present{true};
  std::shared_ptr<CVolumeInfo> m_Info;
  std::shared_ptr<IBackendService> m_Engine;
  std::atomic<std::uint32_t> m_TargetState{BackendState_None};
  std::vector<Subscriber> m_Subscribers;
  std::vector<SClusterExtent> m_ModifiedLog;
  std::map<std::uint64_t, std::uint64_t> m_Cursors;
  std::atomic<std::int32_t> m_ResetPending{0};
  std::shared_ptr<CEventCallback> m_ResetDone, m_OpenDone, m_AnalyseDone, m_OptimizeDone;
  std::uint32_t m_LastProgressTick = 0;
  bool m_Notifying = false;
  bool m_CompactionPending = false;
};

}  // namespace zvdefrag
