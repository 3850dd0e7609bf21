#pragma once
// The "systemsettings" area: shutdown waiting times, page-file clearing and the submenu delay.
#include <memory>

#include "Velocor/engine/ZVSettingGenerators.h"
#include "Velocor/engine/ZVTuningPossibility.h"

class TZVTuningPossibilitySystemSettingsArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilitySystemSettingsArea(std::string Name = "systemsettings")
      : TZVTuningPossibilityAreaScanBase(std::move(Name)) {}

 protected:
  bool DoScan() override;
};

// The current/pending pattern over one integer setting, with one generator.
class TZVTuningPossibilityIntSetting : public TZVTuningPossibilityBase {
 public:
  struct TTexts {
    const char* Title;
    const char* Description;
    const char* Recommendation;
    int ListGraphic;
    int HeaderGraphic;
  };

  std::string GetTitle() override { return texts_.Title; }
  std::string GetDescriptionHTML() override { return texts_.Description; }
  std::string GetRecommendationHTML() override { return texts_.Recommendation; }
  std::string GetSettingsHTML() override;
  bool HandleMessage(const std::string& Msg) override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  bool IsWindowsDefault() override { return Pending == WindowsDefault_; }
  void SelectWindowsDefault() override { Pending = WindowsDefault_; }
  bool IsRecommendedSelected() override { return Pending == Recommended_; }
  void SelectRecommended() override { Pending = Recommended_; }
  bool IsModified() override { return Current != Pending; }
  bool IsOptimal() override { return Pending <= Recommended_; }
  bool Apply() override;

  int Current = 0;
  int Pending = 0;
  TZVSettingGenerator& Generator() { return *generator_; }

 protected:
  TZVTuningPossibilityIntSetting(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const char* Id,
                                 const char* Category, std::uint8_t Kind, const TTexts& Texts, int Value,
                                 int WindowsDefault, int Recommended);
  // Writes Pending to the setting; False when the write failed.
  virtual bool Write() = 0;

  std::unique_ptr<TZVSettingGenerator> generator_;

 private:
  TTexts texts_;
  int WindowsDefault_;
  int Recommended_;
};

// The two shutdown waiting times: a DWORD in milliseconds below the Control key, shown in seconds.
class TZVTuningPossibilityShutdownTimeOut : public TZVTuningPossibilityIntSetting {
 protected:
  TZVTuningPossibilityShutdownTimeOut(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const char* Id,
                                      const TTexts& Texts, const char* ValueName, const char* GeneratorName);
  // Always a DWORD, whatever type the value had before.
  bool Write() override;

 private:
  const char* valueName_;
};

class TZVTuningPossibilityWaitToKillServiceTimeOut : public TZVTuningPossibilityShutdownTimeOut {
 public:
  explicit TZVTuningPossibilityWaitToKillServiceTimeOut(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);
};

class TZVTuningPossibilityWaitToKillAppTimeOut : public TZVTuningPossibilityShutdownTimeOut {
 public:
  explicit TZVTuningPossibilityWaitToKillAppTimeOut(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);
};

class TZVTuningPossibilityClearPageFileAtShutdown : public TZVTuningPossibilityIntSetting {
 public:
  explicit TZVTuningPossibilityClearPageFileAtShutdown(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);
  bool IsOptimal() override { return IsRecommendedSelected(); }
  bool IsCommitHidden() override { return false; }

 protected:
  bool Write() override;
};

class TZVTuningPossibilityMenuResponsiveness : public TZVTuningPossibilityIntSetting {
 public:
  explicit TZVTuningPossibilityMenuResponsiveness(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);
  // Writes the text value, then puts the new delay in force in the running system.
  bool Apply() override;

 protected:
  bool Write() override;
};
