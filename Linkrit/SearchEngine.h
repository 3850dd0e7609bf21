#pragma once
// The cleaner's engine: drives the plug-ins of PluginList() through a scan and through a clean,
// reports phase texts, fine-grained texts and one overall progress value (0 to 1000) through its
// events, runs the clean inside one backup session of the undo centre named for Linkrit, and
// records a finished clean in the usage statistics.
//
// Threads: Scan and Clean run on the caller's thread (the window's worker) and call the events
// there; the events carry values only, so their owner hands them to its main thread. While a phase
// runs, another thread may only call SetCancelled. Every other call is made while no phase runs.
//
// Counting: FixedTotal, FixedCount, the summary built from them and the statistics count only
// fixes that took effect (problems marked fixed); FixedSoFar, behind the progress text during the
// clean, counts the fix steps made.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Linkrit/LK_BasePlugin.h"
#include "Linkrit/LK_Progress.h"
#include "Platform/core/Strings.h"

namespace Linkrit {

// Status kinds of OnStatus and OnItemStatus.
constexpr std::uint8_t kStatusItem = 1, kStatusChecking = 2, kStatusCleaning = 3, kStatusComplete = 4,
                       kStatusCancelled = 6;

class TZVLKSearchEngine {
 public:
  using TStatusEvent = std::function<void(TZVLKSearchEngine& sender, const std::string& text, std::uint8_t kind)>;
  using TProgressEvent = std::function<void(TZVLKSearchEngine& sender, int value)>;
  using TCleanItemEvent = std::function<void(TZVLKSearchEngine& sender, const std::string& action,
                                             const std::string& target, const std::string& progressText, int graphic)>;

  // Takes the plug-ins (CreateAllPlugins() by default; they are in PluginList() already) and
  // sorts PluginList() by display name, without regard to case: that order is the order of
  // scanning, cleaning, list groups and summary rows, and a plug-in's index in it is its number.
  TZVLKSearchEngine();
  explicit TZVLKSearchEngine(std::vector<std::unique_ptr<TRQPlugin>> plugins);
  ~TZVLKSearchEngine();
  TZVLKSearchEngine(const TZVLKSearchEngine&) = delete;
  TZVLKSearchEngine& operator=(const TZVLKSearchEngine&) = delete;

  const std::vector<TRQPlugin*>& Plugins() const { return PluginList(); }
  TRQPlugin* PluginByKey(const std::string& key) const;
  // The plug-in's index in PluginList(), or -1.
  int PluginIndex(const TRQPlugin& plugin) const;

  void SetCategoryFilter(const std::string& className, const std::vector<int>& areas);
  // Empties the filter: every plug-in and area is included again.
  void ClearCategoryFilter() { filter_.clear(); }
  bool IncludesPlugin(const TRQPlugin& plugin);
  bool IncludesArea(int index) const;
  bool IncludesAllAreas() const;
  void SetCancelled(bool value);

  int ProblemCount();
  // The N-th open problem of the included plug-ins and areas, in plug-in order, or null.
  TSweepError* GetProblem(int n);
  int SelectedTotal();
  void CountSelected();
  // Fixes that took effect in the last clean, over the included plug-ins.
  int FixedTotal();
  // With an empty filter FixedTotal, else the fixed problems of included plug-ins in included areas.
  int FixedCount();
  // Fixes that took effect in the last clean for one plug-in.
  int FixedBy(const TRQPlugin& plugin) const;

  void Scan();
  // Fixes the selected open problems in one backup session; with Pause, waits 300 ms after each
  // plug-in. An exception from a plug-in still closes the session and reports the final status
  // before it leaves.
  void Clean(bool Pause);

  TProgressManager Progress;
  int SelectedCount = 0;
  int FixedSoFar = 0;
  std::string CurrentClass;
  TStatusEvent OnItemStatus;
  TProgressEvent OnProgress;
  TStatusEvent OnStatus;
  TCleanItemEvent OnCleanItem;
  // The pauses between steps; tests replace it to go without waiting.
  std::function<void(std::chrono::milliseconds)> Sleep;

 private:
  static std::string ClassName(const TRQPlugin& plugin) { return "TRQP" + plugin.PluginKey; }
  bool InIncludedArea(const TSweepError& problem);
  void ScanProgress(TRQPlugin& sender, int progress);
  void CleanProgress(TRQPlugin& sender, int progress, const std::string& action, const std::string& target);
  void FinishClean();
  int FixedNow(const std::string& pluginKey) const;

  std::vector<std::unique_ptr<TRQPlugin>> owned_;
  // Class name to area indexes, kept sorted by the map.
  std::map<std::string, std::vector<int>, win::NameLess> filter_;
  // Problems already fixed per plug-in key when the last clean began.
  std::map<std::string, int> fixedBefore_;
};

}  // namespace Linkrit
