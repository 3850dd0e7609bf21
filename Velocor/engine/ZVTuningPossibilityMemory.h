#pragma once
// The "ramzeno" area: memory-freeing programs that start with Windows, on Windows Vista, where
// the system's own preloading (SuperFetch, the SysMain service) makes them useless or harmful.
// Each start-up entry that the program knowledge classes "application_ramzeno" is a
// performance-advisor tip with two links: keep the program (the entry stays on and the tip is
// hidden for good), or turn its start off and uninstall it.
//
// A link acts at once, in a backup session of its own, so turning the start off can be reversed
// like any other change. The program's Uninstall entry is found by the entry's display name and
// taken only when its install location is unknown or holds the entry's program file: another
// program of the same name is never uninstalled. The Uninstall entries read are the machine's
// and the calling account's own (HKEY_CURRENT_USER), never another account's.
#include <cstdint>
#include <memory>
#include <string>

#include "Components/ZVApps/ZVInstalledApp.h"
#include "Components/ZVApps/ZVInstalledAppsEnumRegApps.h"
#include "Outside/Vodudezi/StartUpManager.h"
#include "Velocor/engine/ZVSettingGenerators.h"
#include "Velocor/engine/ZVTuningPossibility.h"

class TZVTuningPossibilityMemoryArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilityMemoryArea(std::string Name = "ramzeno");
  ~TZVTuningPossibilityMemoryArea() override;

  // Made anew by each scan. The possibilities share it, so an entry they point at lives as long
  // as they do, even past the area's next scan.
  std::shared_ptr<TZVStartUpManager> StartupManager;
  std::unique_ptr<zvapps::TZVInstalledRegApps> Reader;

  // Whether the SysMain service exists and runs. Errors of the service manager pass on.
  static bool IsSuperFetchRunning();
  // Whether an application found by name may be taken for an entry's program: its install
  // location is unknown, or the program file lies inside it.
  static bool IsAppOfProgram(const zvapps::TInstalledApp& App, const std::string& ProgramFile);

 protected:
  // Nothing before Vista, or without a running SysMain. An error of the service manager or the
  // startup manager ends the area, logged.
  bool DoScan() override;
};

class TZVTuningPossibilityCustomMemory : public TZVTuningPossibilityBase {
 public:
  TZVTuningPossibilityCustomMemory(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& Id,
                                   const std::string& SubId, const std::string& Category, TStartUpEntry* Entry);

  // A link of the page: "1" keeps the program (entry on, tip ignored for good), "2" turns the
  // entry off and starts the uninstaller (tip stays). Applied at once in a backup session of
  // its own; nothing is changed when no session can be opened.
  void SelectionChanged(const std::string& Name, const std::string& Value);
  void RemindLater();
  virtual void Initialize();

  virtual bool GetWindowsDefault() = 0;
  virtual bool GetRecommendedState() = 0;
  virtual bool GetCurrentState() = 0;

  std::string GetSettingsHTML() override;
  bool HandleMessage(const std::string& Msg) override;
  bool IsWindowsDefault() override { return Pending == WindowsDefault; }
  void SelectWindowsDefault() override { Pending = WindowsDefault; }
  bool IsRecommendedSelected() override { return Pending == Recommended; }
  void SelectRecommended() override { Pending = Recommended; }
  bool IsModified() override { return GetCurrentState() != Pending; }
  // Turns the entry on or off as Pending says; with Pending off, starts App's uninstaller (not
  // waiting for it). False when the entry could not be changed or the uninstaller not started.
  bool Apply() override;

  std::shared_ptr<TZVStartUpManager> Manager;
  bool WindowsDefault = true;
  bool Recommended = false;
  bool Pending = true;
  TStartUpEntry* Entry = nullptr;
  std::unique_ptr<zvapps::TInstalledApp> App;
  // Set once the uninstaller was started.
  bool Removed = false;

 protected:
  std::unique_ptr<TZVSettingGeneratorLink> Link;
};

class TZVTuningPossibilityRamzeno : public TZVTuningPossibilityCustomMemory {
 public:
  TZVTuningPossibilityRamzeno(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& SubId,
                              TStartUpEntry* Entry);

  void Initialize() override;
  bool GetWindowsDefault() override { return true; }
  bool GetRecommendedState() override { return false; }
  // The entry's enabled flag; the Windows default without an entry.
  bool GetCurrentState() override;
  static std::string MakeId(const std::string& EntryName) { return "ramzeno_" + EntryName; }

  std::string GetTitle() override;
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
};

// A date-time as a short date ("12/24/2008"); empty for an unknown date.
std::string ShortDateText(Corekit::TDateTime Date);
