#pragma once
// The "browser" area: for each browser the system can tune, one yes-or-no recommendation to bring
// its whole settings group (connection counts and, for Firefox and Opera, page display timings)
// to the targets of the user's internet connection and this computer.
#include <cstdint>
#include <memory>
#include <string>

#include "Velocor/engine/ZVInternetOptimization.h"
#include "Velocor/engine/ZVSettingGenerators.h"
#include "Velocor/engine/ZVTuningPossibility.h"

class TZVTuningPossibilityBrowserArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilityBrowserArea(std::string Name = "browser");

  static constexpr std::uint32_t MachineSpeed = 1000;
  // The chosen profile's own settings serve as the targets, filled once and kept across scans.
  std::unique_ptr<TZVInternetOptimization> Optimization;
  int ProfileIndex = -1;
  // The values in force, made anew at each scan.
  std::unique_ptr<TZVInternetOptimizationSettings> CurrentSettings;

 protected:
  bool DoScan() override;
};

class TZVTuningPossibilityCustomBrowser : public TZVTuningPossibilityBase {
 public:
  struct TTexts {
    const char* Id;
    const char* Title;
    const char* DescriptionBefore;  // the connection name, in double quotes, follows
    const char* DescriptionAfter;
    int HeaderGraphic, ListGraphic;
  };
  TZVTuningPossibilityCustomBrowser(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& SubId,
                                    const TTexts& Texts);

  void BuildSettings();
  // The targets equal the values in force as last read.
  bool IsOptimized();
  bool GetDefaultState() const { return false; }
  bool GetRecommendedState() const { return true; }
  void SetTargetGroup(TZVInternetOptimizationSettingsGroup* Group);
  void SetCurrentGroup(TZVInternetOptimizationSettingsGroup* Group);

  std::string GetTitle() override { return texts_.Title; }
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  std::string GetSettingsHTML() override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  bool HandleMessage(const std::string& Msg) override;
  bool IsWindowsDefault() override { return DefaultState == SelectedState; }
  void SelectWindowsDefault() override { SelectedState = DefaultState; }
  bool IsRecommendedSelected() override { return RecommendedState == SelectedState; }
  void SelectRecommended() override { SelectedState = RecommendedState; }
  bool IsModified() override { return IsOptimized() != SelectedState; }
  // "optimize" writes every target that differs from the value in force; False when a write failed.
  bool Apply() override;

  bool DefaultState = false, RecommendedState = true, SelectedState = false;
  TZVInternetOptimizationSettingsGroup* TargetGroup = nullptr;
  TZVInternetOptimizationSettingsGroup* CurrentGroup = nullptr;
  TZVInternetOptimizationProfile* Profile = nullptr;
  std::unique_ptr<TZVSettingGeneratorChooseOne> Generator;

 private:
  const TTexts& texts_;
};

class TZVTuningPossibilityBrowserIE : public TZVTuningPossibilityCustomBrowser {
 public:
  static const TTexts kTexts;
  TZVTuningPossibilityBrowserIE(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& SubId)
      : TZVTuningPossibilityCustomBrowser(std::move(Area), SubId, kTexts) {}
};

class TZVTuningPossibilityBrowserOpera : public TZVTuningPossibilityCustomBrowser {
 public:
  static const TTexts kTexts;
  TZVTuningPossibilityBrowserOpera(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& SubId)
      : TZVTuningPossibilityCustomBrowser(std::move(Area), SubId, kTexts) {}
};

class TZVTuningPossibilityBrowserFirefox : public TZVTuningPossibilityCustomBrowser {
 public:
  static const TTexts kTexts;
  TZVTuningPossibilityBrowserFirefox(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& SubId)
      : TZVTuningPossibilityCustomBrowser(std::move(Area), SubId, kTexts) {}
};
