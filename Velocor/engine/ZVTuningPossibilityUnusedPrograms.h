#pragma once
// The "unusedprograms" area: installed programs the user has not started within the day limit of
// the user profile, each a performance-advisor tip whose page asks whether the user knows the
// program and then offers to look it up (manufacturer's site, a web search) or to keep or remove
// it. The candidates come from the program statistics client; each is rebuilt from its Uninstall
// key by its identifier.
//
// A per-user identifier names the caller's own HKEY_CURRENT_USER, never another account's hive,
// so a scan only ever offers (and "remove" only ever starts) uninstall commands the caller's own
// account registered. An error of the statistics client ends this area alone, logged; the areas
// after it still scan.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Components/ZVApps/ZVInstalledApp.h"
#include "Velocor/engine/ZVMSMessengers.h"
#include "Velocor/engine/ZVTuningPossibility.h"

// What the statistics and the Uninstall key say of one candidate.
struct TZVUnusedProgramFacts {
  std::int32_t StartCount = 0;
  TDateTime LastUsed = 0;     // 0 when never started
  TDateTime InstallDate = 0;  // 0 or less when unknown
};

// Counted usage days from one date-time's day to another's, both included (the statistics
// client's CountUsageDays).
using TZVCountUsageDays = std::function<std::int32_t(TDateTime From, TDateTime To)>;

// Why a program counts as unused: 1 never started and installed before the statistics began (or
// when unknown), 2 never started since a later installation, 3 not started for long after a
// period of use, 4 not started for long after only a short use; 0 when it does not count.
// TotalDays is the number of usage days from FirstDate to Now.
std::uint8_t UnusedProgramReason(const TZVUnusedProgramFacts& Facts, TDateTime FirstDate, TDateTime Now,
                                 std::int32_t DayLimit, std::int32_t TotalDays, const TZVCountUsageDays& CountUsageDays);

// "1 year", "%d months", "%d days" (365-day years, 30-day months) for the time from From to To.
std::string ElapsedTimeText(TDateTime From, TDateTime To);

class TZVTuningPossibilityUnusedProgramsArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilityUnusedProgramsArea(std::string Name = "unusedprograms")
      : TZVTuningPossibilityAreaScanBase(std::move(Name)) {}

  // The day limit of the last scan; -1 before the first.
  int DayLimit = -1;

 protected:
  // Reports success; an error of the statistics client ends the area, logged.
  bool DoScan() override;

 private:
  // The programs the statistics show unused; the statistics client's errors pass through.
  void ScanPrograms();
};

// A tip of this area: its links act at once, so it has no settings to apply; it is done once the
// program it names was removed.
class TZVTuningPossibilityUnusedBase : public TZVTuningPossibilityBase {
 public:
  using TZVTuningPossibilityBase::TZVTuningPossibilityBase;

  bool IsWindowsDefault() override { return true; }
  void SelectWindowsDefault() override {}
  bool IsRecommendedSelected() override { return Removed; }
  void SelectRecommended() override {}
  bool IsModified() override { return false; }
  bool Apply() override { return false; }

  bool Removed = false;
};

class TZVTuningPossibilityUnusedProgram : public TZVTuningPossibilityUnusedBase, public IZVTuningPossibilitySubTitle {
 public:
  TZVTuningPossibilityUnusedProgram(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, TDateTime FirstDate,
                                    std::uint8_t Reason, std::unique_ptr<zvapps::TInstalledApp> App,
                                    const std::string& ProductID);

  std::string GetRecommendationHTML() override;
  std::string GetDescriptionHTML() override;
  std::string GetSettingsHTML() override;
  bool IsRecommendationHidden() override { return true; }
  bool IsSettingsHidden() override { return true; }
  std::string GetTitle() override { return App->Name; }
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  // "website", "search", "keep", "remindlater" and "remove" act at once; a message whose event is
  // "#onChange" is ignored. True when the action was one of these.
  bool HandleMessage(const std::string& Msg) override;
  std::string GetSubTitle() override { return App->Publisher; }

  // The address "website" opens: HelpLink when it is an http or https address, else empty.
  static std::string WebsiteAddress(const std::string& HelpLink);

  std::unique_ptr<zvapps::TInstalledApp> App;
  std::uint8_t Reason;
  TDateTime FirstDate;
  // The clock of the elapsed-time texts; tests fix it.
  std::function<TDateTime()> Now;
};

// The messengers installed but never used by the caller's account, as one tip: Windows Messenger
// when it counts, else Windows Live Messenger. "remove" runs that messenger's removal at once and
// waits for it; the tip counts as done only when the removal succeeded.
class TZVTuningPossobilityUnusedWindowsMessenger : public TZVTuningPossibilityUnusedBase {
 public:
  // Detects both messengers and whether the caller's account ever used them.
  explicit TZVTuningPossobilityUnusedWindowsMessenger(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);

  // Whether there is a messenger to offer.
  bool IsApplicable() const { return WindowsMessengerUnused || LiveMessengerUnused; }

  std::string GetRecommendationHTML() override;
  std::string GetDescriptionHTML() override;
  std::string GetSettingsHTML() override;
  std::string GetTitle() override { return WindowsMessengerUnused ? WindowsMessenger->Name : LiveMessenger->Name; }
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  // "keep", "remindlater" and "remove" act at once; a message whose event is "#onChange" is
  // ignored. True when the action was one of these.
  bool HandleMessage(const std::string& Msg) override;

  std::unique_ptr<TZVWindowsMessenger> WindowsMessenger;
  std::unique_ptr<TZVLiveMessenger> LiveMessenger;
  bool WindowsMessengerUnused = false;
  bool LiveMessengerUnused = false;
};
