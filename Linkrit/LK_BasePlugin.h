#pragma once
// The cleaner plug-in framework: a plug-in knows its search areas, collects candidates, checks
// them area by area, registers the broken ones in the shared problem list (LK_Common.h) and
// fixes the ones the user selected. The engine drives every plug-in through the virtual
// operations below and watches its progress through the two events.
//
// Progress is per mille of the plug-in's own phase total. A problem is marked fixed only when
// FixProblem says the fix took effect; a fix that failed leaves it open. Exceptions from a fix
// are not caught here: they end the engine's run, which closes its backup session.
// Plug-ins run no threads of their own; all of this runs on the worker of the current phase.
#include <functional>
#include <string>
#include <vector>

#include "Linkrit/LK_Common.h"
#include "Outside/Corekit/Zvregistry.h"

namespace Linkrit {

class TRQPlugin {
 public:
  using TScanProgressEvent = std::function<void(TRQPlugin& sender, int progress)>;
  using TCleanProgressEvent =
      std::function<void(TRQPlugin& sender, int progress, const std::string& action, const std::string& target)>;

  // `className` is the plug-in's class name; PluginKey is that name less its first four
  // characters ("TRQPLinks" gives "Links"). The new plug-in joins PluginList().
  explicit TRQPlugin(const std::string& className);
  virtual ~TRQPlugin();
  TRQPlugin(const TRQPlugin&) = delete;
  TRQPlugin& operator=(const TRQPlugin&) = delete;

  // Fixes one problem record; true only when the fix took effect.
  virtual bool FixProblem(TSweepError& problem) = 0;
  virtual void PrepareScan() = 0;
  virtual void ScanArea(int index) = 0;
  // Counts this plug-in's selected open problems as the clean's total.
  virtual void PrepareClean();
  // Fixes this plug-in's selected open problems, in list order, until cancelled.
  virtual void Clean();

  // Once per candidate before it is checked; false once the cancel flag is set.
  bool ScanStep();
  // Reports a clean step; false once the cancel flag is set (the caller goes on all the same).
  bool CleanStep(const std::string& action, const std::string& target);
  void SetScanTotal(int count);
  void SetCleanTotal(int count);
  // Reports the step, then deletes the value (recorded in the running backup session).
  bool DeleteRegistryValue(win::HKEY root, const std::string& keyPath, const std::string& valueName,
                           Zvregistry::TRegViewSet view);
  int AreaWeight(int index) const;
  int AreaItemCount(int index) const;
  int AreaCount() const { return static_cast<int>(AreaNames.size()); }

  // Registers one problem unless its key is excluded or an equal open one is registered; a
  // problem on the ignore list is kept but hidden.
  void AddProblem(int problemType, int area, int graphic, const std::string& iconFile,
                  const std::string& captionTemplate, const std::vector<std::string>& params);

  TScanProgressEvent OnScanProgress;
  TCleanProgressEvent OnCleanProgress;
  int ScanTotal = 0, ScanDone = 0;
  int CleanTotal = 0, CleanDone = 0;
  double StepFactor = 0;
  std::string PluginKey;
  std::string DisplayName;
  int Graphic = -1;
  std::vector<std::string> AreaNames;
  std::vector<std::string> AreaDescriptions;
  std::vector<int> AreaItemCounts;
  std::vector<int> AreaWeights;
  int Weight = 0;
};

// The plug-ins alive, in the order they were made; the list does not own them.
std::vector<TRQPlugin*>& PluginList();

}  // namespace Linkrit
