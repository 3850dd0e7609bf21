// The list of installed applications and its collector thread.
#include "Components/ZVApps/ZVInstalledApps.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Components/ZVApps/Msi.h"
#include "Components/ZVApps/ZVAppSources.h"
#include "Components/ZVApps/ZVInstalledAppsEnumRegApps.h"
#include "Outside/Corekit/Zvfileutils.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/ZVBase/ZVBase.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/Strings.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Synch.h"
#include "Platform/kernel/Threads.h"

namespace zvapps {

namespace {

std::string LowerTrimmed(const std::string& text) {
  std::string s(win::Trim(text, " "));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Runs `fn` on the main thread and waits for it; exceptions of the report stay there.
void Report(const std::function<void()>& fn) {
  try {
    win::MainThreadDispatcher::Synchronize(fn);
  } catch (...) {
  }
}

}  // namespace

std::int64_t GetDirSize(const std::string& folder) {
  const win::DWORD attributes = win::GetFileAttributes(folder);
  if (attributes == win::INVALID_FILE_ATTRIBUTES || !(attributes & win::FILE_ATTRIBUTE_DIRECTORY)) return 0;
  std::string path = folder;
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  if (path.size() <= 2) return 0;
  const std::string asked = LowerTrimmed(path);
  for (int csidl : {38, 42}) {
    const std::string special = LowerTrimmed(Zvregistry::GetFolderLocStr(csidl));
    if (!special.empty() && asked == special) return 0;
  }
  const std::string windows = LowerTrimmed(Zvregistry::GetFolderLocStr(36));
  if (!windows.empty() && (asked == windows || Zvfileutils::IsSubDir(windows, asked))) return 0;
  return GetDirSizes(path);
}

// ---- the collector --------------------------------------------------------------------------

class TCollectAppInfosThread {
 public:
  TCollectAppInfosThread(TZVInstalledApps* owner, bool withSlowInfo, bool keepSlowData)
      : owner_(owner), withSlowInfo_(withSlowInfo), keepSlowData_(keepSlowData) {}
  ~TCollectAppInfosThread() {
    if (handle_) win::CloseHandle(handle_);
  }

  bool Start() {
    handle_ = win::CreateThread(
        nullptr, 0, [this](void*) { return Execute(); }, nullptr, win::CREATE_SUSPENDED, nullptr);
    if (!handle_) return false;
    win::SetThreadPriority(handle_, win::THREAD_PRIORITY_IDLE);
    win::ResumeThread(handle_);
    return true;
  }

  void Terminate() { terminated_.store(true); }

  // Waits for the thread's end. On the main thread the dispatcher is serviced meanwhile, so a
  // report the thread is blocked in runs and the thread can finish.
  void WaitFor() {
    if (!handle_) return;
    if (win::MainThreadDispatcher::IsMainThread()) {
      while (!finished_.load() && win::WaitForSingleObject(handle_, 0) == win::WAIT_TIMEOUT)
        win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(250));
    }
    win::WaitForSingleObject(handle_, win::INFINITE);
    // Hand-overs queued without waiting (none are) would otherwise outlive the owner.
    if (win::MainThreadDispatcher::IsMainThread()) win::MainThreadDispatcher::Pump();
  }

 private:
  win::DWORD Execute() {
    RunInApartment();
    ZVBase::TZVFsRedirection::ReleaseInstance();
    finished_.store(true);
    // Wakes a main thread that waits for this collector in the dispatcher.
    win::MainThreadDispatcher::Queue([] {});
    return 0;
  }

  void RunInApartment() {
    TComApartment com;
    SetState(iasEnumInProgress, 0);
    auto fresh = std::make_unique<TInstalledAppList>();
    HRESULT result = EnumIntern(*fresh) ? 0 : 1;
    owner_->State.store(iasEnumFinished);
    Report([&] {
      SwapIn(std::move(fresh));
      if (owner_->OnState) owner_->OnState(owner_, iasEnumFinished, result);
    });
    if (withSlowInfo_) {
      SetState(iasSlowInfoInProgress, result);
      result = CollectSlowInfo() ? 0 : 1;
      SetState(iasSlowInfoFinished, result);
    }
    SetState(iasDone, result);
  }

  void SetState(TZVInstalledAppsState state, HRESULT result) {
    owner_->State.store(state);
    Report([&] {
      if (owner_->OnState) owner_->OnState(owner_, state, result);
    });
  }

  bool EnumIntern(TInstalledAppList& fresh) {
    try {
      return owner_->reader_->Enumerate(fresh);
    } catch (...) {
      return false;
    }
  }

  // Main thread: the new entries take the slow data of old entries of the same name (the last
  // such old entry wins), replace the old list, and the slow-data pass gets a copy to work on.
  void SwapIn(std::unique_ptr<TInstalledAppList> fresh) {
    TInstalledAppList& old = *owner_->list_;
    if (keepSlowData_) {
      for (std::size_t i = 0; i < fresh->Count(); ++i) {
        TInstalledApp* entry = fresh->GetItem(i);
        for (std::size_t j = old.Count(); j-- > 0;) {
          if (old.GetItem(j)->Name == entry->Name) {
            entry->CopySlowData(old.GetItem(j));
            break;
          }
        }
      }
    }
    owner_->list_ = std::move(fresh);
    snapshot_.clear();
    for (std::size_t i = 0; i < owner_->list_->Count(); ++i) snapshot_.push_back(*owner_->list_->GetItem(i));
  }

  bool CollectSlowInfo() {
    if (terminated_.load()) return false;
    auto statistics = StatisticsClient();
    try {
      if (owner_->statisticsManager_ == 0) owner_->statisticsManager_ = statistics->CreateManager(1);
      owner_->usageInfo_ = statistics->HasUsageInfo();
      auto shell = CreateShellInstalledApps();
      if (shell) {
        shell->Reset();
        while (!terminated_.load()) {
          auto app = shell->Next();
          if (!app) break;
          TShellAppInfo info;
          info.cbSize = 80;
          info.dwMask = AIM_DISPLAYNAME | AIM_INSTALLDATE | AIM_IMAGE;
          if (!app->GetAppInfo(info)) continue;
          std::size_t index = snapshot_.size();
          for (std::size_t i = 0; i < snapshot_.size(); ++i)
            if (snapshot_[i].Name == info.pszDisplayName) {
              index = i;
              break;
            }
          if (index == snapshot_.size() || terminated_.load()) continue;
          TInstalledApp scratch;
          scratch.Copy(&snapshot_[index]);
          if (GetExtraInfo(scratch, app.get(), info, *statistics) && !terminated_.load()) {
            snapshot_[index].Copy(&scratch);
            FireModify(static_cast<int>(index), scratch);
          }
        }
      }
      // Entries the shell does not list still get what the Installer, their folder and the
      // statistics client know.
      return !terminated_.load();
    } catch (...) {
      return false;
    }
  }

  // Returns whether anything changed; stops early, with what it has, once asked to terminate.
  bool GetExtraInfo(TInstalledApp& entry, IShellInstalledApp* app, const TShellAppInfo& info,
                    IStatisticsClient& statistics) {
    bool changed = false;
    if (entry.Icon.empty() && !entry.ProductCode.empty()) {
      Msi::MsiGetProductInfo(entry.ProductCode, "ProductIcon", entry.Icon);
      changed = true;
    }
    if (terminated_.load()) return changed;
    if (app) {
      if ((info.dwMask & AIM_IMAGE) && entry.Icon.empty()) {
        entry.Icon = info.pszImage;
        changed = true;
      }
      if ((info.dwMask & AIM_INSTALLDATE) && !info.pszInstallDate.empty()) {
        // A date the shell gives in a form that does not parse never replaces a known one.
        const Corekit::TDateTime date = GetDateTimeFromReg(info.pszInstallDate);
        if (date > 0 && date != entry.InstallDate) {
          entry.InstallDate = date;
          changed = true;
        }
      }
      if (terminated_.load()) return changed;
      TShellSlowAppInfo slow;
      if (app->GetCachedSlowAppInfo(slow) || app->GetSlowAppInfo(slow)) {
        if (!slow.pszImage.empty() && entry.Icon.empty()) {
          entry.Icon = slow.pszImage;
          changed = true;
        }
        if (ShellSize(slow) != 0 && ShellSize(slow) != entry.Size) {
          entry.Size = ShellSize(slow);
          changed = true;
        }
      }
    }
    if (terminated_.load()) return changed;
    if (entry.Size <= 0 && !entry.InstallLocation.empty()) {
      entry.Size = GetDirSize(entry.InstallLocation);
      if (entry.Size > 0) changed = true;
    }
    if (terminated_.load()) return changed;
    if (owner_->statisticsManager_ != 0) {
      ZVPS_PROGRAM_STATISTICS record{};
      record.cbSize = 20;
      if (statistics.GetProgramStatistics(owner_->statisticsManager_, 7, entry.AppID, record)) {
        entry.StartCount = static_cast<std::int32_t>(record.StartCount);
        entry.LastUsed = Zvfileutils::FileTimeToDateTime(record.LastUsed);
        changed = true;
      }
    }
    if (terminated_.load()) return changed;
    if (owner_->usageInfo_) {
      entry.UsageValue = statistics.GetUsageValue(entry.AppID, 20);
      changed = true;
    }
    return changed;
  }

  void FireModify(int index, const TInstalledApp& record) {
    Report([&] {
      TInstalledAppList& list = *owner_->list_;
      // The list may have been read again meanwhile: an index it no longer has is ignored.
      if (index < 0 || static_cast<std::size_t>(index) >= list.Count()) return;
      list.GetItem(static_cast<std::size_t>(index))->Copy(&record);
      if (owner_->OnModify) owner_->OnModify(owner_, index);
    });
  }

  TZVInstalledApps* owner_;
  const bool withSlowInfo_;
  const bool keepSlowData_;
  win::HANDLE handle_ = nullptr;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::vector<TInstalledApp> snapshot_;  // the collector's copy of the entries, by index
};

// ---- the list --------------------------------------------------------------------------------

TZVInstalledApps::TZVInstalledApps()
    : list_(std::make_unique<TInstalledAppList>()), reader_(std::make_unique<TZVInstalledRegApps>()) {}

TZVInstalledApps::~TZVInstalledApps() {
  EndCollector();
  if (statisticsManager_ != 0) StatisticsClient()->CloseManager(statisticsManager_);
}

void TZVInstalledApps::EndCollector() {
  if (!collector_) return;
  collector_->Terminate();
  collector_->WaitFor();
  collector_.reset();
}

void TZVInstalledApps::Enum(bool withSlowInfo, bool keepSlowData) {
  EndCollector();
  collector_ = std::make_unique<TCollectAppInfosThread>(this, withSlowInfo, keepSlowData);
  if (!collector_->Start()) collector_.reset();
}

void TZVInstalledApps::StopCollectingInfo() {
  if (collector_) collector_->Terminate();
}

int TZVInstalledApps::GetCount() const { return list_ ? static_cast<int>(list_->Count()) : 0; }

TInstalledApp* TZVInstalledApps::GetAppByIndex(int index) const {
  if (index < 0 || index >= GetCount())
    throw std::out_of_range("TWindowsInstallerApps.GetApp: Index out of bounds (Index: " + std::to_string(index) +
                            ", Max: " + std::to_string(GetCount() - 1) + ")");
  return list_->GetItem(static_cast<std::size_t>(index));
}

int TZVInstalledApps::GetErroneousUninstallEntries() const {
  int count = 0;
  for (int i = 0; i < GetCount(); ++i)
    if (list_->GetItem(static_cast<std::size_t>(i))->UninstallString.empty()) ++count;
  return count;
}

// ---- counting ---------------------------------------------------------------------------------

namespace {
std::mutex g_populationLock;
std::condition_variable g_populationDone;
}  // namespace

TProgramPopulation::TProgramPopulation() : apps_(std::make_unique<TZVInstalledApps>()) {}
TProgramPopulation::~TProgramPopulation() = default;

void TProgramPopulation::Init() {
  finished_.store(false);
  apps_->OnState = [this](void*, TZVInstalledAppsState state, HRESULT) {
    if (state != iasEnumFinished) return;
    std::lock_guard lock(g_populationLock);
    finished_.store(true);
    g_populationDone.notify_all();
  };
  apps_->Enum(false, false);
}

void TProgramPopulation::Wait() {
  std::unique_lock lock(g_populationLock);
  g_populationDone.wait(lock, [this] { return finished_.load(); });
}

int TProgramPopulation::Count() {
  Init();
  Wait();
  return apps_->GetCount();
}

int TProgramPopulation::ProgramCount() {
  TProgramPopulation population;
  return population.Count();
}

}  // namespace zvapps
