#include "Linkrit/SearchEngine.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "Linkrit/LK_PluginList.h"
#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Startkit/Zvstatistics.h"
#include "Platform/com/Com.h"

namespace Linkrit {

namespace {

constexpr std::chrono::milliseconds kPause{300};

std::string Format1(const char* pattern, const std::string& text) {
  std::string out = pattern;
  const auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, text);
  return out;
}

}  // namespace

TZVLKSearchEngine::TZVLKSearchEngine() : TZVLKSearchEngine(CreateAllPlugins()) {}

TZVLKSearchEngine::TZVLKSearchEngine(std::vector<std::unique_ptr<TRQPlugin>> plugins) : owned_(std::move(plugins)) {
  Sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  std::stable_sort(PluginList().begin(), PluginList().end(), [](const TRQPlugin* a, const TRQPlugin* b) {
    return win::NameLess{}(a->DisplayName, b->DisplayName);
  });
}

TZVLKSearchEngine::~TZVLKSearchEngine() = default;

TRQPlugin* TZVLKSearchEngine::PluginByKey(const std::string& key) const {
  for (TRQPlugin* plugin : Plugins())
    if (plugin->PluginKey == key) return plugin;
  return nullptr;
}

int TZVLKSearchEngine::PluginIndex(const TRQPlugin& plugin) const {
  const auto& list = Plugins();
  const auto it = std::find(list.begin(), list.end(), &plugin);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void TZVLKSearchEngine::SetCategoryFilter(const std::string& className, const std::vector<int>& areas) {
  filter_[className] = areas;
}

bool TZVLKSearchEngine::IncludesPlugin(const TRQPlugin& plugin) {
  CurrentClass = ClassName(plugin);
  return filter_.empty() || filter_.count(CurrentClass) > 0;
}

bool TZVLKSearchEngine::IncludesAllAreas() const {
  if (CurrentClass.empty() || filter_.empty()) return true;
  const auto it = filter_.find(CurrentClass);
  return it == filter_.end() || it->second.empty();
}

bool TZVLKSearchEngine::IncludesArea(int index) const {
  if (IncludesAllAreas()) return true;
  const auto& areas = filter_.find(CurrentClass)->second;
  return std::find(areas.begin(), areas.end(), index) != areas.end();
}

void TZVLKSearchEngine::SetCancelled(bool value) { Cancelled() = value; }

bool TZVLKSearchEngine::InIncludedArea(const TSweepError& problem) {
  TRQPlugin* plugin = PluginByKey(problem.PluginKey);
  return plugin && IncludesPlugin(*plugin) && IncludesArea(problem.Area);
}

int TZVLKSearchEngine::ProblemCount() {
  if (filter_.empty()) return OpenProblemCount();
  int count = 0;
  const auto& problems = SweepErrors();
  for (std::size_t i = 0; i < problems.size(); ++i)
    if (IsOpen(i) && InIncludedArea(*problems[i])) ++count;
  return count;
}

TSweepError* TZVLKSearchEngine::GetProblem(int n) {
  if (n < 0) return nullptr;
  auto& problems = SweepErrors();
  for (TRQPlugin* plugin : Plugins()) {
    if (!IncludesPlugin(*plugin)) continue;
    for (std::size_t i = 0; i < problems.size(); ++i) {
      if (problems[i]->PluginKey != plugin->PluginKey || !IsOpen(i) || !IncludesArea(problems[i]->Area)) continue;
      if (n-- == 0) return problems[i].get();
    }
  }
  return nullptr;
}

int TZVLKSearchEngine::SelectedTotal() {
  int count = 0;
  const auto& problems = SweepErrors();
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (!IsSelectedOpen(i)) continue;
    TRQPlugin* plugin = PluginByKey(problems[i]->PluginKey);
    if (plugin && IncludesPlugin(*plugin)) ++count;
  }
  return count;
}

void TZVLKSearchEngine::CountSelected() {
  SelectedCount = 0;
  for (std::size_t i = 0; i < SweepErrors().size(); ++i)
    if (IsSelectedOpen(i)) ++SelectedCount;
}

int TZVLKSearchEngine::FixedNow(const std::string& pluginKey) const {
  int count = 0;
  for (const auto& problem : SweepErrors())
    if (problem->PluginKey == pluginKey && problem->Fixed) ++count;
  return count;
}

int TZVLKSearchEngine::FixedBy(const TRQPlugin& plugin) const {
  const auto before = fixedBefore_.find(plugin.PluginKey);
  return FixedNow(plugin.PluginKey) - (before == fixedBefore_.end() ? 0 : before->second);
}

int TZVLKSearchEngine::FixedTotal() {
  int total = 0;
  for (TRQPlugin* plugin : Plugins())
    if (IncludesPlugin(*plugin)) total += FixedBy(*plugin);
  return total;
}

int TZVLKSearchEngine::FixedCount() {
  if (filter_.empty()) return FixedTotal();
  int count = 0;
  for (const auto& problem : SweepErrors())
    if (problem->Fixed && InIncludedArea(*problem)) ++count;
  return count;
}

void TZVLKSearchEngine::ScanProgress(TRQPlugin& sender, int progress) {
  Progress.SetDone(sender.PluginKey, progress);
  if (OnProgress) OnProgress(*this, Progress.TotalProgress());
}

void TZVLKSearchEngine::Scan() {
  Cancelled() = false;
  Progress.Clear();
  for (TRQPlugin* plugin : Plugins()) {
    if (Cancelled()) break;
    if (!IncludesPlugin(*plugin)) continue;
    if (OnItemStatus) OnItemStatus(*this, Format1("Initializing: %s...", plugin->DisplayName), kStatusItem);
    plugin->PrepareScan();
    plugin->OnScanProgress = [this](TRQPlugin& sender, int progress) { ScanProgress(sender, progress); };
    if (!IncludesAllAreas()) {
      int items = 0, weight = 0;
      for (int i = 0; i < plugin->AreaCount(); ++i) {
        if (!IncludesArea(i)) continue;
        items += plugin->AreaItemCount(i);
        weight += plugin->AreaWeight(i);
      }
      plugin->SetScanTotal(items);
      plugin->Weight = weight;
    }
    Progress.Add(plugin->PluginKey, plugin->ScanTotal, plugin->Weight);
  }
  const bool com = win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED) >= 0;
  for (TRQPlugin* plugin : Plugins()) {
    if (Cancelled()) break;
    if (!IncludesPlugin(*plugin)) continue;
    if (OnStatus) OnStatus(*this, Format1("Checking category: %s...", plugin->DisplayName), kStatusChecking);
    for (int i = 0; i < plugin->AreaCount(); ++i) {
      if (!IncludesArea(i)) continue;
      if (OnItemStatus) OnItemStatus(*this, plugin->AreaNames[static_cast<std::size_t>(i)], kStatusItem);
      plugin->ScanArea(i);
      if (OnProgress) Sleep(kPause);
    }
    if (OnProgress) OnProgress(*this, Progress.TotalProgress());
  }
  if (com) win::CoUninitialize();
  if (OnItemStatus) OnItemStatus(*this, "", kStatusItem);
  if (OnStatus) {
    if (Cancelled())
      OnStatus(*this, "Analysis cancelled", kStatusCancelled);
    else
      OnStatus(*this, "Analysis complete", kStatusComplete);
  }
}

void TZVLKSearchEngine::CleanProgress(TRQPlugin& sender, int progress, const std::string& action,
                                      const std::string& target) {
  Progress.SetDone(sender.PluginKey, progress);
  FixedSoFar = 0;
  for (TRQPlugin* plugin : Plugins())
    if (IncludesPlugin(*plugin)) FixedSoFar += plugin->CleanDone;
  if (OnProgress) OnProgress(*this, Progress.TotalProgress());
  if (!OnCleanItem) return;
  std::string text;
  if (SelectedCount == 1) {
    text = "1 Problem corrected";
  } else {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%d of %d problems corrected", FixedSoFar, SelectedCount);
    text = buffer;
  }
  OnCleanItem(*this, action, target, text, sender.Graphic);
}

void TZVLKSearchEngine::Clean(bool Pause) {
  Cancelled() = false;
  FixedSoFar = 0;
  fixedBefore_.clear();
  for (TRQPlugin* plugin : Plugins()) fixedBefore_[plugin->PluginKey] = FixedNow(plugin->PluginKey);
  // The session names its program, so the undo centre can answer for Linkrit alone.
  const std::string previousProgram = UndoCenter::ProgramName();
  UndoCenter::SetProgramName("Linkrit");
  Zvregistry::BackupStart(0, "");
  UndoCenter::SetProgramName(previousProgram);
  try {
    bool stop = false;
    for (TRQPlugin* plugin : Plugins()) {
      if (IncludesPlugin(*plugin)) {
        plugin->PrepareClean();
        plugin->OnCleanProgress = [this](TRQPlugin& sender, int progress, const std::string& action,
                                         const std::string& target) { CleanProgress(sender, progress, action, target); };
      }
      if (Cancelled()) {
        stop = true;
        break;
      }
    }
    for (TRQPlugin* plugin : stop ? std::vector<TRQPlugin*>{} : Plugins()) {
      if (IncludesPlugin(*plugin)) {
        if (OnStatus) OnStatus(*this, Format1("Cleaning category %s...", plugin->DisplayName), kStatusCleaning);
        plugin->Clean();
        if (Pause) Sleep(kPause);
      }
      if (Cancelled()) break;
    }
  } catch (...) {
    FinishClean();
    throw;
  }
  FinishClean();
}

void TZVLKSearchEngine::FinishClean() {
  Zvregistry::BackupEnd();
  const bool cancelled = Cancelled();
  if (OnStatus) {
    if (cancelled)
      OnStatus(*this, "Cleaning cancelled", kStatusCancelled);
    else
      OnStatus(*this, "Cleaning complete", kStatusComplete);
  }
  if (cancelled) return;
  auto& statistics = Zvstatistics::Statistics().Linkrit;
  const int fixed = FixedTotal();
  statistics.SetLastCleanDate(Corekit::Now());
  statistics.SetFixedTotal(statistics.GetFixedTotal() + fixed);
  statistics.SetFixedThisMonth(statistics.GetFixedThisMonth() + fixed);
}

}  // namespace Linkrit
