#include "Linkrit/LK_BasePlugin.h"

#include <algorithm>
#include <cmath>

#include "Platform/core/Strings.h"

namespace Linkrit {

std::vector<TRQPlugin*>& PluginList() {
  static std::vector<TRQPlugin*> list;
  return list;
}

TRQPlugin::TRQPlugin(const std::string& className)
    : PluginKey(className.size() > 4 ? className.substr(4) : std::string()) {
  PluginList().push_back(this);
}

TRQPlugin::~TRQPlugin() {
  auto& list = PluginList();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void TRQPlugin::PrepareClean() {
  int count = 0;
  const auto& problems = SweepErrors();
  for (std::size_t i = 0; i < problems.size(); ++i)
    if (problems[i]->PluginKey == PluginKey && IsSelectedOpen(i)) ++count;
  SetCleanTotal(count);
}

void TRQPlugin::Clean() {
  CleanDone = 0;
  auto& problems = SweepErrors();
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (problems[i]->PluginKey != PluginKey || !IsSelectedOpen(i)) continue;
    if (Cancelled()) return;
    ++CleanDone;
    if (FixProblem(*problems[i])) SetFixed(i, true);
  }
}

bool TRQPlugin::ScanStep() {
  if (Cancelled()) return false;
  ++ScanDone;
  if (OnScanProgress) OnScanProgress(*this, static_cast<int>(std::lround(ScanDone * StepFactor)));
  return true;
}

bool TRQPlugin::CleanStep(const std::string& action, const std::string& target) {
  if (Cancelled()) return false;
  if (OnCleanProgress) OnCleanProgress(*this, static_cast<int>(std::lround(CleanDone * StepFactor)), action, target);
  return true;
}

void TRQPlugin::SetScanTotal(int count) {
  ScanDone = 0;
  ScanTotal = count;
  StepFactor = count > 0 ? 1000.0 / count : 0;
  Weight = count;
}

void TRQPlugin::SetCleanTotal(int count) {
  CleanDone = 0;
  CleanTotal = count;
  StepFactor = count > 0 ? 1000.0 / count : 0;
}

bool TRQPlugin::DeleteRegistryValue(win::HKEY root, const std::string& keyPath, const std::string& valueName,
                                    Zvregistry::TRegViewSet view) {
  CleanStep("Deleting registry value:",
            keyPath + " - " + (valueName.empty() ? std::string("(Default value)") : valueName));
  return Zvregistry::DeleteRegValue(root, keyPath, valueName, view);
}

int TRQPlugin::AreaWeight(int index) const {
  return index >= 0 && index < static_cast<int>(AreaWeights.size()) ? AreaWeights[static_cast<std::size_t>(index)] : 0;
}

int TRQPlugin::AreaItemCount(int index) const {
  return index >= 0 && index < static_cast<int>(AreaItemCounts.size()) ? AreaItemCounts[static_cast<std::size_t>(index)]
                                                                       : 0;
}

void TRQPlugin::AddProblem(int problemType, int area, int graphic, const std::string& iconFile,
                           const std::string& captionTemplate, const std::vector<std::string>& params) {
  for (const auto& p : params) {
    if (p.rfind("existingkey:", 0) != 0) continue;
    std::string key = p.substr(12);
    if (key.rfind("32:", 0) == 0 || key.rfind("64:", 0) == 0) key.erase(0, 3);
    if (IsExcludedKey(std::string(win::Trim(key)))) return;
    break;
  }
  if (HasUnfixedTwin(PluginKey, problemType, params)) return;
  auto problem = std::make_unique<TSweepError>();
  problem->PluginKey = PluginKey;
  problem->Area = area;
  problem->ProblemType = problemType;
  problem->Graphic = graphic;
  problem->IconFile = iconFile;
  problem->Caption = ExpandTemplate(captionTemplate, params);
  problem->ExistingFile = ExpandTemplate("#existingfile#", params);
  problem->MissingFile = ExpandTemplate("#missingfile#", params);
  problem->StartMenuSubfolder = ExpandTemplate("\\#smsubfolder#", params);
  problem->Params = params;
  problem->Visible = IgnoredProblems().count(ProblemKey(*problem)) == 0;
  AppendSweepError(std::move(problem));
}

}  // namespace Linkrit
