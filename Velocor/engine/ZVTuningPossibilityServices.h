#pragma once
// The "services" area: Windows services whose start type the shipped list recommends changing
// under the user's questionnaire answers (disable, manual, delayed start), SuperFetch on Vista and
// Prefetch on XP. Services are read and changed through the service manager component; each
// change is recorded in the running backup session first.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "Components/winlayer/NTServiceMan.h"
#include "Velocor/engine/ZVQuestionnaire.h"
#include "Velocor/engine/ZVSettingGenerators.h"
#include "Velocor/engine/ZVTuningPossibility.h"
#include "Velocor/engine/ZVWizardServices.h"

// Start kinds: 1 automatic, 2 automatic (delayed startup), 3 manual, 4 disabled.
constexpr std::uint8_t kStartKindAutomatic = 1;
constexpr std::uint8_t kStartKindDelayed = 2;
constexpr std::uint8_t kStartKindManual = 3;
constexpr std::uint8_t kStartKindDisabled = 4;

// The kind a start type and delayed flag stand for (boot and system start count as automatic).
std::uint8_t ServiceStartKind(winlayer::TStartType StartType, bool Delayed);
// The undo centre's start-type code of a kind (Zvregistry::BackupService): 1 disabled, 2 manual,
// 3 automatic, 4 automatic delayed. The kinds count the other way round, but not in step.
std::uint8_t BackupStartTypeCode(std::uint8_t Kind);
// The text of a kind for the info box; "Unknown startup type" for any other value.
std::string ServiceStartKindText(std::uint8_t Kind);

class TZVTuningPossibilityServicesArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilityServicesArea(std::string Name = "services");
  ~TZVTuningPossibilityServicesArea() override;

  // Whether the questionnaire answer for `Condition` is "Yes" (ConditionValue True) or "No"
  // (False); unanswered and "Soon, perhaps" never match.
  bool MatchesAnswer(std::uint8_t Condition, bool ConditionValue) const;
  // The list's entry for the service when it recommends `Kind` under the present answers.
  bool FindRecommendation(const std::string& ServiceName, std::uint8_t Kind, const TWhiteListEntry*& Entry) const;

  std::unique_ptr<winlayer::TNTServiceManager> Manager;
  std::unique_ptr<winlayer::TEnumList> ServiceList;
  std::unique_ptr<TZVQuestionnaire> Questionnaire;
  TZVWizardServices WizardServices;

 protected:
  bool DoScan() override;

 private:
  // Steps a to c for one listed service; errors of the service manager skip the candidate.
  void ScanCandidate(const winlayer::TServiceStatusClass& Service);
  // Logs why a candidate was skipped; a refusal for the account's rights once a scan.
  void Skipped(const std::string& ServiceName, const std::exception& e);
  bool refusalNoted_ = false;
};

// The common base of the four service possibilities: a radio list of the start kinds.
class TZVTuningPossibilityCustomServices : public TZVTuningPossibilityBase {
 public:
  struct TTexts {
    const char* IdPrefix;
    std::uint8_t Kind;  // the Windows default and the recommendation alike
    const char* GeneratorCaption;
    const char* Recommendation;
    int ListGraphic;
    int HeaderGraphic;
  };

  TZVTuningPossibilityCustomServices(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& ServiceName,
                                     const TTexts& Texts);

  // Fills the kinds, the radio list and the info box; errors of the service manager pass on.
  virtual void Init();
  // The service's kind now (asked each time); the default kind without a manager.
  std::uint8_t GetCurrentStartKind();
  std::uint8_t GetDefaultStartKind() const { return texts_.Kind; }
  std::uint8_t GetRecommendedStartKind() const { return texts_.Kind; }

  std::string GetTitle() override;
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override { return texts_.Recommendation; }
  std::string GetSettingsHTML() override;
  bool HandleMessage(const std::string& Msg) override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  bool IsModified() override { return GetCurrentStartKind() != PendingKind; }
  bool IsWindowsDefault() override { return DefaultKind == PendingKind; }
  void SelectWindowsDefault() override { PendingKind = DefaultKind; }
  bool IsRecommendedSelected() override { return RecommendedKind == PendingKind; }
  void SelectRecommended() override { PendingKind = RecommendedKind; }
  // Writes the pending kind (recorded first in a running backup session); False, changing
  // nothing, for a boot or system-start driver.
  bool Apply() override;

  std::uint8_t DefaultKind = 0;
  std::uint8_t RecommendedKind = 0;
  std::uint8_t PendingKind = 0;
  winlayer::TNTServiceManager* Manager = nullptr;
  const TWhiteListEntry* Entry = nullptr;
  std::string ServiceName;
  std::string DisplayName;
  TZVSettingGeneratorChooseOne& Generator() { return *generator_; }

 private:
  // Closes any open service and opens this one.
  void OpenService();
  TTexts texts_;
  std::unique_ptr<TZVSettingGeneratorChooseOne> generator_;
};

class TZVTuningPossibilityServicesUnneeded : public TZVTuningPossibilityCustomServices {
 public:
  TZVTuningPossibilityServicesUnneeded(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                       const std::string& ServiceName);
};

class TZVTuningPossibilityServicesManual : public TZVTuningPossibilityCustomServices {
 public:
  TZVTuningPossibilityServicesManual(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& ServiceName);
};

class TZVTuningPossibilityServicesDelayed : public TZVTuningPossibilityCustomServices {
 public:
  TZVTuningPossibilityServicesDelayed(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                      const std::string& ServiceName);
};

// SuperFetch (Vista and later): the SysMain service automatic, and "EnableSuperFetch" 3.
class TZVTuningPossibilityServicesSuperFetch : public TZVTuningPossibilityCustomServices {
 public:
  TZVTuningPossibilityServicesSuperFetch(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                         const std::string& ServiceName);
  void Init() override;
  std::string GetTitle() override { return DisplayName; }
  std::string GetDescriptionHTML() override;
  bool IsModified() override;
  bool IsWindowsDefault() override;
  bool IsRecommendedSelected() override;
  void SelectRecommended() override;
  // False when the value could not be written; the value in force is then kept.
  bool Apply() override;

  win::DWORD CurrentSuperFetch = 0;
  win::DWORD PendingSuperFetch = 0;
};

// Prefetch (XP): "EnablePrefetcher", bit 2 system start, bit 1 programs.
class TZVTuningPossibilityServicesPrefetchXP : public TZVTuningPossibilityBase {
 public:
  explicit TZVTuningPossibilityServicesPrefetchXP(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);

  std::string GetTitle() override { return "Windows Prefetch "; }
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  std::string GetSettingsHTML() override;
  bool HandleMessage(const std::string& Msg) override { return generator_->HandleMessage(Msg); }
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  bool IsWindowsDefault() override { return Pending == 3; }
  void SelectWindowsDefault() override { Pending = 3; }
  bool IsRecommendedSelected() override { return Pending == 3; }
  void SelectRecommended() override { Pending = 3; }
  bool IsModified() override { return Pending != Current; }
  // False when the value could not be written; the value in force is then kept.
  bool Apply() override;

  win::DWORD Current = 3;
  win::DWORD Pending = 3;

 private:
  std::unique_ptr<TZVSettingGeneratorCheckBoxNew> generator_;
};
