#pragma once
// The list of installed applications, filled in the background by a collector thread: the
// Uninstall keys first (state iasEnumFinished), then, when asked for, the slow data of each entry
// from the Installer, the shell's list, a folder walk and the program statistics client.
//
// The contract callers rely on:
// - The entries are read and changed on the main thread only. The collector builds a new list
//   apart and it is swapped in, on the main thread, in the iasEnumFinished report; slow data
//   reaches an entry through OnModify's hand-over, also on the main thread.
// - Reports (OnState, OnModify) run on the main thread while it services the main-thread
//   dispatcher (win::MainThreadDispatcher). Enum and the destructor, called on the main thread,
//   service it themselves while they wait for a running collector, so they never deadlock.
// - Each run reports 1, 2, (3, 4,) 5; a failing step reports AResult 1 and the run still ends in
//   iasDone. `State` may be polled from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Components/ZVApps/ZVInstalledApp.h"
#include "Components/ZVApps/ZVInstallerTools.h"

namespace zvapps {

enum TZVInstalledAppsState : std::uint8_t {
  iasNotStarted = 0,
  iasEnumInProgress = 1,
  iasEnumFinished = 2,
  iasSlowInfoInProgress = 3,
  iasSlowInfoFinished = 4,
  iasDone = 5,
};

using TEntryChangedEvent = std::function<void(void* sender, int index)>;
using TStateChangedEvent = std::function<void(void* sender, TZVInstalledAppsState state, HRESULT result)>;

class TCollectAppInfosThread;
class TZVInstalledRegApps;

class TZVInstalledApps {
 public:
  TZVInstalledApps();
  ~TZVInstalledApps();
  TZVInstalledApps(const TZVInstalledApps&) = delete;
  TZVInstalledApps& operator=(const TZVInstalledApps&) = delete;

  TEntryChangedEvent OnModify;
  TStateChangedEvent OnState;
  std::atomic<TZVInstalledAppsState> State{iasNotStarted};

  // Ends a running collector (waiting for it) and starts a new one at idle priority.
  void Enum(bool withSlowInfo, bool keepSlowData);
  // Asks the running collector's slow-data pass to stop at its next check.
  void StopCollectingInfo();

  int GetCount() const;
  // Raises std::out_of_range for an index not in the list.
  TInstalledApp* GetAppByIndex(int index) const;
  int GetErroneousUninstallEntries() const;

 private:
  friend class TCollectAppInfosThread;
  void EndCollector();

  std::unique_ptr<TInstalledAppList> list_;
  std::unique_ptr<TZVInstalledRegApps> reader_;
  std::unique_ptr<TCollectAppInfosThread> collector_;
  std::uint32_t statisticsManager_ = 0;
  bool usageInfo_ = false;
};

// The size of an application's folder: 0 unless it exists, its path (without a trailing
// delimiter) is longer than 2 characters and it is neither a program files folder itself nor
// the Windows folder or a folder below it.
std::int64_t GetDirSize(const std::string& folder);

// Counts the installed applications from a thread that is not the main thread (the count
// arrives through a report, which the main thread delivers).
class TProgramPopulation {
 public:
  TProgramPopulation();
  ~TProgramPopulation();
  void Init();
  void Wait();
  int Count();
  static int ProgramCount();

 private:
  std::unique_ptr<TZVInstalledApps> apps_;
  std::atomic<bool> finished_{false};
};

}  // namespace zvapps
