#include "Velocor/engine/ZVTuningPossibilityScanner.h"

#include <exception>

#include "Components/ZVApps/ZVInstalledAppsEnumRegApps.h"
#include "Components/ZVOpera/ZVOpera_Helper.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/com/Com.h"
#include "Platform/core/Dispatcher.h"

TZVTuningPossibilityScanner::~TZVTuningPossibilityScanner() {
  if (scanning_) {
    stopRequested_ = 1;
    eventsSuppressed_ = true;
  }
  // Every thread must be gone before the areas and the scanner's own fields go.
  for (auto& run : runs_) {
    WaitForRun(*run, std::chrono::milliseconds(100), -1);
    run->thread.join();
  }
  runs_.clear();
  for (auto& area : areas_) {
    area->Clear();
    // Possibilities may outlive the scanner and still ask their area about a stop.
    area->SetScanner(nullptr);
  }
  areas_.clear();
}

bool TZVTuningPossibilityScanner::AddArea(std::shared_ptr<IZVTuningPossibilityAreaScan> Area) {
  if (!Area || scanning_) return false;
  for (const auto& a : areas_)
    if (a == Area) return false;
  Area->SetScanner(this);
  areas_.push_back(std::move(Area));
  return true;
}

std::shared_ptr<IZVTuningPossibilityAreaScan> TZVTuningPossibilityScanner::Area(int index) const {
  if (index < 0 || index >= AreaCount()) return nullptr;
  return areas_[static_cast<std::size_t>(index)];
}

bool TZVTuningPossibilityScanner::Start() {
  if (scanning_) return false;
  ReapFinishedRuns();
  // A thread of the previous scan may still be returning from its finish event (this call may
  // even come from that event's handler); it no longer touches the areas, so they can be cleared.
  for (auto& area : areas_) area->Clear();
  stopRequested_ = 0;
  eventsSuppressed_ = false;
  scanning_ = true;
  auto run = std::make_unique<Run>();
  Run* raw = run.get();
  try {
    run->thread = std::thread(&TZVTuningPossibilityScanner::ScanThread, this, raw);
  } catch (const std::system_error& e) {
    scanning_ = false;
    Corekit::Log(std::string("scan thread could not be created: ") + e.what());
    return false;
  }
  runs_.push_back(std::move(run));
  return true;
}

bool TZVTuningPossibilityScanner::Stop(bool Wait) {
  if (!scanning_) return false;
  stopRequested_ = 1;
  if (Wait && !runs_.empty()) WaitForRun(*runs_.back(), std::chrono::milliseconds(500), 11);
  return true;
}

bool TZVTuningPossibilityScanner::EnumPossibilities(std::vector<std::shared_ptr<IZVTuningPossibility>>& Target) {
  Target.clear();
  for (auto& area : areas_)
    for (int i = 0; i < area->GetCount(); ++i)
      if (auto p = area->GetItem(i)) Target.push_back(std::move(p));
  return true;
}

bool TZVTuningPossibilityScanner::WaitForRun(Run& run, std::chrono::milliseconds step, int maxSteps) {
  const bool onMain = win::MainThreadDispatcher::IsMainThread();
  const auto slice = std::chrono::milliseconds(5);
  for (int i = 0; maxSteps < 0 || i < maxSteps; ++i) {
    // Within one step, keep running the hand-overs the scan thread may be waiting for.
    for (auto waited = std::chrono::milliseconds(0); waited < step; waited += slice) {
      if (run.exited) return true;
      if (onMain)
        win::MainThreadDispatcher::WaitAndPump(slice);
      else
        std::this_thread::sleep_for(slice);
    }
  }
  return run.exited.load();
}

void TZVTuningPossibilityScanner::ReapFinishedRuns() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if ((*it)->exited) {
      (*it)->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void TZVTuningPossibilityScanner::ScanThread(Run* run) {
  // The areas create their COM objects on this thread, so it has its own apartment for the whole
  // scan, given back in every case.
  struct Apartment {
    bool joined = win::SUCCEEDED(win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED));
    ~Apartment() {
      if (joined) win::CoUninitialize();
    }
  } apartment;
  try {
    ScanLoop();
  } catch (const std::exception& e) {
    Corekit::Log(std::string("scan thread ended by an error after finishing: ") + e.what());
  } catch (...) {
    Corekit::Log("scan thread ended by an unknown error after finishing");
  }
  run->exited = true;
}

void TZVTuningPossibilityScanner::ScanLoop() {
  progress_ = 0;
  int total = 0;
  int lastReported = 0;
  int step = 0;
  bool aborted = false;
  auto live = [this] { return !eventsSuppressed_.load(); };

  if (OnStart && live()) OnStart(this);
  if (!areas_.empty()) step = 1000 / static_cast<int>(areas_.size());
  // The areas that look up an installed program by name (search indexers, unused programs, memory
  // tools) share one walk of the Uninstall entries per scan.
  zvapps::TInstalledAppsLookupScope lookups;
  // The Windows version and Opera's install folder, asked for by many areas, read once a scan.
  Zvregistry::TCurrentOSScope os;
  ZVOpera_Helper::TInstallDirScope operaDir;
  try {
    for (auto& area : areas_) {
      if (stopRequested_) {
        aborted = true;
        break;
      }
      // An area that fails ends itself, logged, never the areas after it: what it found before the
      // failure stays, as the scan thread handed it over.
      try {
        area->Scan();
      } catch (const std::exception& e) {
        Corekit::Log("area " + area->GetName() + ": its scan ended early: " + e.what());
      } catch (...) {
        Corekit::Log("area " + area->GetName() + ": its scan ended early with an unknown error");
      }
      total += step;
      progress_ = total;
      if (total != lastReported) {
        lastReported = total;
        if (OnProgress && live()) OnProgress(this, total);
      }
    }
  } catch (const std::exception& e) {
    Corekit::Log(std::string("the scan ended early: ") + e.what());
  } catch (...) {
    Corekit::Log("the scan ended early with an unknown error");
  }
  if (!aborted && OnProgress && live()) OnProgress(this, total);
  scanning_ = false;
  if (OnFinish && live()) OnFinish(this, aborted);
}
