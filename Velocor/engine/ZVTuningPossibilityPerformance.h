#pragma once
// The "performance" area: one advisor tip, switching the power plan to "High performance" on
// Windows versions with power schemes. Its page's links act at once; there is nothing to apply.
#include <memory>
#include <string>

#include "Platform/com/Com.h"
#include "Platform/modules/MachineModules.h"
#include "Platform/registry/Registry.h"
#include "Velocor/engine/ZVTuningPossibility.h"

class TZVTuningPossibilityPerformanceArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilityPerformanceArea(std::string Name = "performance")
      : TZVTuningPossibilityAreaScanBase(std::move(Name)) {}

 protected:
  bool DoScan() override;
};

class TZVTuningPossibilityPowerPlan : public TZVTuningPossibilityBase {
 public:
  explicit TZVTuningPossibilityPowerPlan(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);
  ~TZVTuningPossibilityPowerPlan() override;

  // All three entry points there, the active scheme readable, and not High performance.
  bool IsApplicable();
  // The active scheme's name; empty when it cannot be read.
  std::string GetActiveSchemeName();

  std::string GetTitle() override { return "Power plan"; }
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  std::string GetSettingsHTML() override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  // "<event>:keep", "<event>:remindlater" or "<event>:highperformance" (True: taken); anything
  // else does nothing.
  bool HandleMessage(const std::string& Msg) override;
  bool IsWindowsDefault() override { return false; }
  void SelectWindowsDefault() override {}
  bool IsRecommendedSelected() override { return Switched; }
  void SelectRecommended() override {}
  bool IsModified() override { return false; }
  bool Apply() override { return false; }

  // Set once the High performance scheme was made active from the page.
  bool Switched = false;

 private:
  // Makes High performance the active scheme in a backup session of its own; False (logged) when
  // it could not be recorded or set, and then nothing changed.
  bool SwitchToHighPerformance();

  using TPowerGetActiveScheme = win::DWORD (*)(win::HKEY, win::GUID**);
  using TPowerReadFriendlyName = win::DWORD (*)(win::HKEY, const win::GUID*, const win::GUID*, const win::GUID*,
                                                win::BYTE*, win::DWORD*);
  using TPowerSetActiveScheme = win::DWORD (*)(win::HKEY, const win::GUID*);

  win::modules::HMODULE library_ = nullptr;
  TPowerGetActiveScheme PowerGetActiveScheme_ = nullptr;
  TPowerReadFriendlyName PowerReadFriendlyName_ = nullptr;
  TPowerSetActiveScheme PowerSetActiveScheme_ = nullptr;
};
