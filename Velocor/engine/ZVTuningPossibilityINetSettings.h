#pragma once
// The "inetsettings" area: for each browser the system can tune (Internet Explorer always, Firefox
// and Opera when installed), the numbers of simultaneous HTTP 1.0 and HTTP 1.1 connections that
// suit the bandwidth class of the user's internet connection.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Velocor/engine/ZVInternetOptimization.h"
#include "Velocor/engine/ZVSettingGenerators.h"
#include "Velocor/engine/ZVTuningPossibility.h"

class TZVTuningPossibilityINetSettingsArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilityINetSettingsArea(std::string Name = "inetsettings");

  static constexpr std::uint32_t MachineSpeed = 1000;
  std::unique_ptr<TZVInternetOptimization> Optimization;
  int ProfileIndex = -1;
  // Made anew at each scan; the possibilities point into them.
  std::unique_ptr<TZVInternetOptimizationSettings> TargetSettings, CurrentSettings;

 protected:
  bool DoScan() override;
};

// HTTP 1.0 connections, HTTP 1.1 connections.
using TZVConnectionPair = std::pair<std::int32_t, std::int32_t>;

class TZVTuningPossibilityINetBrowserConnection : public TZVTuningPossibilityBase {
 public:
  struct TTexts {
    const char* Id;
    const char* Browser;  // as the description names it
    const char* Title;
    int HeaderGraphic, ListGraphic;
  };
  static const TTexts kTexts;
  TZVTuningPossibilityINetBrowserConnection(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                            const std::string& SubId, const TTexts& Texts = kTexts);

  void BuildSettings();
  TZVConnectionPair GetDefaultPair() const { return {4, 2}; }
  // The bandwidth class's targets, filled afresh into the target group.
  TZVConnectionPair GetRecommendedPair();
  // The values in force, read into the target group (and the current group, when set).
  TZVConnectionPair GetCurrentPair();
  void SetTargetGroup(TZVInternetOptimizationSettingsGroup* Group);
  void SetCurrentGroup(TZVInternetOptimizationSettingsGroup* Group) { CurrentGroup = Group; }

  std::string GetTitle() override { return texts_.Title; }
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  std::string GetSettingsHTML() override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  bool HandleMessage(const std::string& Msg) override;
  bool IsWindowsDefault() override { return DefaultPair == SelectedPair; }
  void SelectWindowsDefault() override { SelectedPair = DefaultPair; }
  bool IsRecommendedSelected() override { return RecommendedPair == SelectedPair; }
  void SelectRecommended() override { SelectedPair = RecommendedPair; }
  // Against the values in force as the scan (or the last Apply) read them: asking opens no file.
  bool IsModified() override { return CurrentPair != SelectedPair; }
  // Writes the two connection numbers alone; False when a write failed.
  bool Apply() override;

  TZVConnectionPair DefaultPair, RecommendedPair, SelectedPair, CurrentPair;
  TZVInternetOptimizationSettingsGroup* TargetGroup = nullptr;
  TZVInternetOptimizationSettingsGroup* CurrentGroup = nullptr;
  TZVInternetOptimizationProfile* Profile = nullptr;
  std::unique_ptr<TZVSettingGeneratorChooseOne> Generator10, Generator11;

 private:
  void ChoiceChanged(bool http10, const std::string& Value);
  TZVConnectionPair PairOf(TZVInternetOptimizationSettingsGroup& Group) const;
  const TTexts& texts_;
};

class TZVTuningPossibilityFireFoxBrowserConnection : public TZVTuningPossibilityINetBrowserConnection {
 public:
  static const TTexts kTexts;
  TZVTuningPossibilityFireFoxBrowserConnection(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                               const std::string& SubId)
      : TZVTuningPossibilityINetBrowserConnection(std::move(Area), SubId, kTexts) {}
};

class TZVTuningPossibilityOperaBrowserConnection : public TZVTuningPossibilityINetBrowserConnection {
 public:
  static const TTexts kTexts;
  TZVTuningPossibilityOperaBrowserConnection(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                             const std::string& SubId)
      : TZVTuningPossibilityINetBrowserConnection(std::move(Area), SubId, kTexts) {}
};
