#pragma once
// The scanner: runs the registered areas one after the other on one background thread, reports
// start, progress (0..1000) and finish, stops between areas on request, and hands out the found
// possibilities in area order.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Velocor/engine/ZVTuningPossibility.h"

class TZVTuningPossibilityScanner {
 public:
  using TNotifyEvent = std::function<void(TZVTuningPossibilityScanner* Sender)>;
  using TProgressEvent = std::function<void(TZVTuningPossibilityScanner* Sender, int Progress)>;
  using TFinishEvent = std::function<void(TZVTuningPossibilityScanner* Sender, bool Aborted)>;

  TZVTuningPossibilityScanner() = default;
  // Stops a running scan, suppresses its later events and waits until its thread has ended
  // (running the main thread's queued hand-overs meanwhile), then clears every area.
  ~TZVTuningPossibilityScanner();
  TZVTuningPossibilityScanner(const TZVTuningPossibilityScanner&) = delete;
  TZVTuningPossibilityScanner& operator=(const TZVTuningPossibilityScanner&) = delete;

  // Events, called on the scan thread. Set them while idle.
  TNotifyEvent OnStart;
  TProgressEvent OnProgress;
  TFinishEvent OnFinish;

  // Refused while a scan runs and for an area already added.
  bool AddArea(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);
  // Clears every area and starts a scan; False while one runs or when no thread could be made.
  bool Start();
  // Asks the running scan to end before its next area; with Wait, waits up to 5.5 s for the scan
  // to end, running the main thread's queued hand-overs meanwhile. False when no scan runs.
  bool Stop(bool Wait);
  // Every area's possibilities, area by area, each in the area's order.
  bool EnumPossibilities(std::vector<std::shared_ptr<IZVTuningPossibility>>& Target);

  bool Scanning() const { return scanning_.load(); }
  bool StopRequested() const { return stopRequested_.load() != 0; }
  int Progress() const { return progress_.load(); }
  int AreaCount() const { return static_cast<int>(areas_.size()); }
  std::shared_ptr<IZVTuningPossibilityAreaScan> Area(int index) const;

 private:
  // One scan thread. It stays here until joined, even after the scan is over, so nothing it
  // uses is freed before it has ended.
  struct Run {
    std::thread thread;
    std::atomic<bool> exited{false};
  };

  void ScanThread(Run* run);
  void ScanLoop();
  // Waits until `run` has ended (running queued main-thread work when called on the main thread);
  // with a limit, gives up after it (False).
  static bool WaitForRun(Run& run, std::chrono::milliseconds step, int maxSteps);
  void ReapFinishedRuns();

  std::vector<std::shared_ptr<IZVTuningPossibilityAreaScan>> areas_;
  std::atomic<bool> scanning_{false};
  std::atomic<std::uint8_t> stopRequested_{0};
  std::atomic<bool> eventsSuppressed_{false};
  std::atomic<int> progress_{0};
  std::vector<std::unique_ptr<Run>> runs_;
};
