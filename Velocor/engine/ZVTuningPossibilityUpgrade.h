#pragma once
// The "upgrade" area: advice no setting can carry out. Add memory when the machine has less than
// its Windows needs; from Vista on, look at the graphics card when Windows rates it very low
// (desktops only: a notebook's graphics cannot be changed). Both are advisory, with nothing to
// select or apply; every text asks the machine again when it is built.
#include <cstdint>
#include <memory>
#include <string>

#include "Velocor/engine/ZVTuningPossibility.h"

class TZVTuningPossibilityUpgradeArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilityUpgradeArea(std::string Name = "upgrade")
      : TZVTuningPossibilityAreaScanBase(std::move(Name)) {}

 protected:
  bool DoScan() override;
};

class TZVTuningPossibilityCustomUpgrade : public TZVTuningPossibilityBase {
 public:
  TZVTuningPossibilityCustomUpgrade(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& Id);

  virtual bool IsApplicable() = 0;
  // The memory minimum in bytes; 1 where no amount is named.
  virtual std::uint64_t GetRequiredValue() { return 1; }

  std::string GetSettingsHTML() override { return ""; }
  bool HandleMessage(const std::string&) override { return false; }
  bool IsWindowsDefault() override { return false; }
  void SelectWindowsDefault() override {}
  bool IsRecommendedSelected() override { return false; }
  void SelectRecommended() override {}
  bool IsModified() override { return false; }
  bool Apply() override { return true; }
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;

 protected:
  int ListImage = 2095;
  int HeaderImage = 2096;
};

class TZVTuningPossibilityMemoryUpgrade : public TZVTuningPossibilityCustomUpgrade {
 public:
  explicit TZVTuningPossibilityMemoryUpgrade(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);

  // Below 512,000,000 bytes up to XP, below 2,000,000,000 from Vista on (decimal limits).
  bool IsApplicable() override;
  // 512 MiB up to XP, 2 GiB from Vista on.
  std::uint64_t GetRequiredValue() override;
  // The physical memory kernel32 reports (the older 32-bit figure when the newer call fails).
  static std::uint64_t GetTotalMemory();
  // The machine's Windows by name ("Windows Vista").
  static std::string OSName();

  std::string GetTitle() override { return "Addition of extra memory"; }
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
};

class TZVTuningPossibilityGraphicCardUpgrade : public TZVTuningPossibilityCustomUpgrade {
 public:
  explicit TZVTuningPossibilityGraphicCardUpgrade(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);

  // No battery, and a score below 2.0; the score is not asked on a machine with a battery.
  bool IsApplicable() override;
  static bool HasBattery();
  // Windows' graphics performance index from WMI (the last non-null score); 99.0 when there is
  // none or WMI fails.
  static double GetGraphicsScore();

  std::string GetTitle() override { return "Improved graphics performance"; }
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
};
