#pragma once
// The "tcpsetting" area: the maximum packet size, the receive window and the packet time to live
// that suit the internet connection of the user's profile. Windows before Vista only: later
// systems tune these themselves.
#include <cstdint>
#include <memory>
#include <string>

#include "Velocor/engine/ZVInternetOptimization.h"
#include "Velocor/engine/ZVSettingGenerators.h"
#include "Velocor/engine/ZVTuningPossibility.h"

class TZVTuningPossibilityTcpSettingsArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilityTcpSettingsArea(std::string Name = "tcpsetting");

  // The profiles and the values in force live as long as the area, across scans.
  std::unique_ptr<TZVInternetOptimization> Optimization;
  int ProfileIndex = -1;

 protected:
  bool DoScan() override;
};

// One TCP/IP value as a radio list: the Windows default, the value in force when it is neither,
// and the profile's value.
class TZVTuningPossibilityCustomTcp : public TZVTuningPossibilityBase {
 public:
  struct TTexts {
    const char* Id;
    const char* Option;           // the option's name in the TCP/IP group
    std::int32_t Default;         // what Windows uses when nothing is set
    const char* SettingCaption;
    const char* ChoiceText;       // "%d ..."
    const char* Title;
    int HeaderGraphic, ListGraphic;
    const char* Description;      // %s: the profile's caption
    const char* Recommendation;   // %d: the recommended value
  };
  TZVTuningPossibilityCustomTcp(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& SubId,
                                const TTexts& Texts);

  virtual void BuildSettings();
  std::int32_t GetDefaultValue() const { return texts_.Default; }
  std::int32_t GetRecommendedValue();
  // A fresh read of the value in force.
  std::int32_t GetCurrentValue();
  void SetTargetGroup(TZVInternetOptimizationSettingsGroup* Group);
  void SetCurrentGroup(TZVInternetOptimizationSettingsGroup* Group);

  std::string GetTitle() override { return texts_.Title; }
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  std::string GetSettingsHTML() override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  bool HandleMessage(const std::string& Msg) override;
  bool IsWindowsDefault() override { return DefaultValue == SelectedValue; }
  void SelectWindowsDefault() override { SelectedValue = DefaultValue; }
  bool IsRecommendedSelected() override { return RecommendedValue == SelectedValue; }
  void SelectRecommended() override { SelectedValue = RecommendedValue; }
  bool IsModified() override { return CurrentValue != SelectedValue; }
  // Writes only this possibility's own value; False when it could not be written, and the value
  // in force is then what it was.
  bool Apply() override;

  std::int32_t DefaultValue = 0, RecommendedValue = 0, CurrentValue = 0, SelectedValue = 0;
  TZVInternetOptimizationSettingsGroup* TargetGroup = nullptr;
  TZVInternetOptimizationSettingsGroup* CurrentGroup = nullptr;
  TZVInternetOptimizationProfile* Profile = nullptr;
  std::unique_ptr<TZVSettingGeneratorChooseOne> Generator;

 private:
  void ChoiceChanged(const std::string& Value);
  std::int32_t OptionValue(TZVInternetOptimizationSettingsGroup* Group);
  const TTexts& texts_;
};

class TZVTuningPossibilityTcpMTU : public TZVTuningPossibilityCustomTcp {
 public:
  static const TTexts kTexts;
  TZVTuningPossibilityTcpMTU(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& SubId)
      : TZVTuningPossibilityCustomTcp(std::move(Area), SubId, kTexts) {}
};

class TZVTuningPossibilityTcpRWin : public TZVTuningPossibilityCustomTcp {
 public:
  static const TTexts kTexts;
  TZVTuningPossibilityTcpRWin(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& SubId)
      : TZVTuningPossibilityCustomTcp(std::move(Area), SubId, kTexts) {}
};

class TZVTuningPossibilityTcpTTL : public TZVTuningPossibilityCustomTcp {
 public:
  static const TTexts kTexts;
  TZVTuningPossibilityTcpTTL(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& SubId)
      : TZVTuningPossibilityCustomTcp(std::move(Area), SubId, kTexts) {}
};
