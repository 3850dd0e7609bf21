#pragma once
// The "visualeffects" area: the visual style, the desktop wallpaper and sixteen appearance
// effects, each recommended on or off by the questionnaire's visual-effects answer (1 "do not
// optimize" to 6 "maximum display quality"; 0 unanswered).
#include <cstdint>
#include <memory>
#include <string>

#include "Velocor/engine/ThemeUI.h"
#include "Velocor/engine/ZVSettingGenerators.h"
#include "Velocor/engine/ZVTuningPossibility.h"

class TZVTuningPossibilityVisualEffectsArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilityVisualEffectsArea(std::string Name = "visualeffects")
      : TZVTuningPossibilityAreaScanBase(std::move(Name)) {}

  // The answer read at the last scan; 6 until a scan has run.
  std::uint8_t Criterion = 6;

 protected:
  bool DoScan() override;

 private:
  // Adds effect `Index` of the effects table when it exists on this Windows.
  void AddEffect(std::size_t Index);
};

// Windows' visual styles (XP or Aero) against the classic look, through the theme manager.
class TZVTuningPossibilityVisualStyle : public TZVTuningPossibilityBase {
 public:
  TZVTuningPossibilityVisualStyle(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, std::uint8_t Criterion,
                                  const std::string& SubId);

  // Whether the manager, a classic scheme and a scheme to restore were all found.
  bool HasThemeManager() const { return Manager != nullptr; }

  std::string GetTitle() override;
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  std::string GetSettingsHTML() override;
  bool HandleMessage(const std::string& Msg) override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  bool IsWindowsDefault() override { return SelectedOn; }
  void SelectWindowsDefault() override { SelectedOn = true; }
  bool IsRecommendedSelected() override { return SelectedOn == (Criterion >= Threshold); }
  void SelectRecommended() override { SelectedOn = Criterion >= Threshold; }
  bool IsModified() override { return CurrentOn != SelectedOn; }
  // False, with the style in use unchanged, when the theme could not be recorded or the manager
  // refused the selection or the apply.
  bool Apply() override;

  std::shared_ptr<IThemeManager> Manager;
  std::shared_ptr<IThemeScheme> ClassicScheme, StandardScheme, RestoreScheme;
  bool CurrentOn = false;
  bool SelectedOn = false;
  std::uint8_t Criterion;
  std::uint8_t Threshold;

 private:
  std::unique_ptr<TZVSettingGeneratorChooseOne> Generator;
};

class TZVTuningPossibilityDesktopBackground : public TZVTuningPossibilityBase {
 public:
  TZVTuningPossibilityDesktopBackground(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, std::uint8_t Criterion,
                                        const std::string& SubId);

  std::string GetTitle() override;
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  std::string GetSettingsHTML() override;
  bool HandleMessage(const std::string& Msg) override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  bool IsWindowsDefault() override { return true; }
  void SelectWindowsDefault() override {}
  bool IsRecommendedSelected() override { return (Criterion != 1 && Criterion != 2) || !SelectedShown; }
  void SelectRecommended() override {
    if (Criterion == 1 || Criterion == 2) SelectedShown = false;
  }
  bool IsModified() override { return CurrentShown != SelectedShown; }
  // Removing the wallpaper records the old one first. Showing one again is not offered: the
  // apply answers False. A failed apply keeps CurrentShown.
  bool Apply() override;

  bool CurrentShown = false;
  bool SelectedShown = false;
  std::uint8_t Criterion;

 private:
  std::unique_ptr<TZVSettingGeneratorCheckBox> Generator;
};

// One appearance effect; the table in the source says, for each of the sixteen, its id, texts,
// threshold, the Windows it exists on and where its setting lives.
class TZVTuningPossibilityOpticalCustom : public TZVTuningPossibilityBase {
 public:
  // On which Windows (by Zvregistry.CurrentOS code: 6 XP, 7 Vista) an effect exists.
  enum class TApplicable { OnlyXP, NotCode1, Above4, Above5, Above6, VistaWithMask };
  // Where its setting lives: a DWORD under Explorer\Advanced, a Boolean of SystemParametersInfo,
  // the window animation record, or bit 0x02 of byte 4 of the user's preferences mask.
  enum class TStore { Advanced, Parameter, Animation, PreferencesMask };
  struct TEffect {
    const char* ClassName;
    const char* Id;
    const char* GeneratorName;
    const char* Title;
    const char* VistaTitle;  // the title on OS code 7 where it differs, else nullptr
    bool Anim;               // the animation pictures rather than the optical ones
    std::uint8_t Threshold;
    std::uint8_t VistaThreshold;  // on OS code 7
    TApplicable Applicable;
    TStore Store;
    const char* ValueName;  // TStore::Advanced
    unsigned GetAction, SetAction;
  };
  static std::size_t EffectCount();
  static const TEffect& Effect(std::size_t Index);

  TZVTuningPossibilityOpticalCustom(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, std::uint8_t Criterion,
                                    const std::string& SubId, const TEffect& Effect);

  // Sets the threshold and the three states, then builds the radio list.
  void Initialize();
  bool IsApplicable() const;
  // The lowest answer recommending the effect on, on a Windows of that code.
  static std::uint8_t ThresholdFor(const TEffect& Effect, int OsCode);
  // The title on a Windows of that code.
  static const char* TitleFor(const TEffect& Effect, int OsCode);

  std::string GetCategoryText() const { return kCategoryVisualEffects; }
  bool GetWindowsDefault() const { return false; }
  bool GetRecommendedState() const { return Criterion >= Threshold; }
  // Read from Windows at each call.
  bool GetCurrentState() const;

  std::string GetTitle() override;
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  std::string GetSettingsHTML() override;
  bool HandleMessage(const std::string& Msg) override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  bool IsWindowsDefault() override { return SelectedOn == WindowsDefault; }
  void SelectWindowsDefault() override { SelectedOn = WindowsDefault; }
  bool IsRecommendedSelected() override { return SelectedOn == GetRecommendedState(); }
  void SelectRecommended() override { SelectedOn = RecommendedOn; }
  bool IsModified() override { return GetCurrentState() != SelectedOn; }
  // Writes SelectedOn; False when nothing was written (a setting of the running system outside a
  // backup session, a preferences mask under 6 bytes) or the write failed.
  bool Apply() override;

  bool WindowsDefault = false;
  bool RecommendedOn = false;
  bool SelectedOn = false;
  std::uint8_t Criterion;
  std::uint8_t Threshold = 2;
  std::uint32_t JournalId = 0;

 private:
  bool ChangeSystemSetting(unsigned Action, int Value);

  const TEffect& effect_;
  std::unique_ptr<TZVSettingGeneratorChooseOne> Generator;
};
