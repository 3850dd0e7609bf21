#pragma once
// The "searchindex" area: background indexers that cost performance (Windows Search, Google
// Desktop, Picasa's photo detector). Each one found is a performance-advisor tip whose page asks
// how often the user needs the function and offers two links, keep it and hide the tip, or switch
// it off at once. Windows Search is always offered; off when it is missing or older than version 3.
//
// Switching Windows Search off stops and disables the WSearch service and deletes its index, so
// the indexer rebuilds it from nothing when it is turned on again. The index is deleted only once
// the service has stopped, and only from a data directory that plainly is one (an absolute,
// existing folder, not a drive's root, that holds "Applications\Windows"); a service that is still
// running after the wait is left disabled and the index kept.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Components/ZVApps/ZVInstalledAppsEnumRegApps.h"
#include "Components/winlayer/NTServiceMan.h"
#include "Outside/Vodudezi/StartUpManager.h"
#include "Velocor/engine/ZVSettingGenerators.h"
#include "Velocor/engine/ZVTuningPossibility.h"

// The clock of the waits for a service and for a deletion. TickCount gives milliseconds; Pause
// lets the main thread's queued work run for about the time asked (the default pumps the
// main-thread dispatcher when called there, and sleeps elsewhere). Tests replace both.
struct TZVWaitClock {
  std::function<std::uint64_t()> TickCount;
  std::function<void(std::uint32_t Ms)> Pause;
};
TZVWaitClock DefaultWaitClock();

// Windows Search as the registry and the service manager show it.
class TZVWindowsSearch {
 public:
  TZVWindowsSearch();
  ~TZVWindowsSearch();

  // "CurrentVersion" of HKLM\SOFTWARE\Microsoft\Windows Search, the number before its first ".";
  // 0 when missing, empty before the point or not a number.
  int GetMajorVersion();
  // The WSearch state is kept (1 stopped, 4 running, 0 no such service or not readable).
  bool IsRunning();
  // "DataDirectory" (native view) with the system's variables expanded and a trailing backslash;
  // empty when the value is missing or empty.
  std::string GetDataDirectory();
  void Refresh();
  // The undo centre's code of the start type now: 4 automatic delayed, 3 automatic (boot and
  // system start too), 2 manual, 1 disabled.
  int GetBackupStartType();
  // Sets WSearch to automatic start and starts it (only when it is stopped); errors of the
  // service manager pass on.
  void EnableIndexing();
  // Stops WSearch, waits up to about 30 seconds for the stop, disables it and deletes the index.
  // False when the service had not stopped: it is then disabled, and nothing else is done.
  // Errors of the service manager pass on.
  bool DisableIndexing();
  winlayer::TNTServiceManager& GetServiceManager();

  // Whether `Directory` (as GetDataDirectory gives it) may have its index deleted.
  static bool IsIndexDirectory(const std::string& Directory);

  int MajorVersion = 0;
  win::DWORD ServiceState = 0;
  bool Running = false;
  std::string DataDirectory;
  TZVWaitClock Clock;

 private:
  // Calls `Step` in the 256-ms rhythm, the main thread's work running in between, until it gives
  // True or about 30 seconds have passed; whether it gave True.
  bool WaitFor(const std::function<bool()>& Step);
  bool DeleteIndex();
  void OpenService(win::DWORD ManagerAccess);
  void CloseService();
  std::unique_ptr<winlayer::TNTServiceManager> manager_;
};

class TZVTuningPossibilitySearchIndexArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilitySearchIndexArea(std::string Name = "searchindex")
      : TZVTuningPossibilityAreaScanBase(std::move(Name)) {}

  // Handed to each Windows Search member the scan makes.
  TZVWaitClock Clock = DefaultWaitClock();

 protected:
  // Reports success; an error of one member ends the area, logged.
  bool DoScan() override;
};

class TZVTuningPossibilityCustomSearch : public TZVTuningPossibilityBase {
 public:
  TZVTuningPossibilityCustomSearch(std::shared_ptr<IZVTuningPossibilityAreaScan> Area, const std::string& Id,
                                   const std::string& Question);

  virtual bool IsApplicable() = 0;
  virtual bool GetCurrentState() = 0;
  bool GetWindowsDefault() const { return true; }
  bool GetRecommendedState() const { return false; }

  std::string GetSettingsHTML() override;
  bool HandleMessage(const std::string& Msg) override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  bool IsWindowsDefault() override { return Selected == WindowsDefault; }
  void SelectWindowsDefault() override { Selected = WindowsDefault; }
  bool IsRecommendedSelected() override { return Selected == Recommended; }
  void SelectRecommended() override { Selected = Recommended; }
  bool IsModified() override { return GetCurrentState() != Selected; }
  // The common part: counts the change. Each member then acts.
  bool Apply() override;

  // "hide" hides the tip, "ignore" ignores it for good, "disable" applies the "off" selection at
  // once in a backup session of its own (closed also when applying fails); other values nothing.
  void LinkClicked(const std::string& Name, const std::string& Value);

  bool WindowsDefault = true;
  bool Recommended = false;
  bool Applied = false;
  bool Selected = false;

 protected:
  void AddLinks(const char* KeepCaption, const char* KeepExplanation, const char* OffCaption,
                const char* OffExplanation);
  int ListImage = 0;
  int HeaderImage = 0;

 private:
  std::unique_ptr<TZVSettingGeneratorLink> links_;
};

class TZVTuningPossibilityWindowsSearch : public TZVTuningPossibilityCustomSearch {
 public:
  TZVTuningPossibilityWindowsSearch(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                    TZVWaitClock Clock = DefaultWaitClock());

  bool IsApplicable() override { return true; }
  // Whether WSearch runs now (off without Windows Search 3 or later).
  bool GetCurrentState() override { return Search->MajorVersion >= 3 && Search->IsRunning(); }
  std::string GetTitle() override;
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  // Enables or disables indexing as selected. False when the service would not stop in time.
  bool Apply() override;

  std::unique_ptr<TZVWindowsSearch> Search;
};

// Picasa's background photo detector, a start-up entry of its own.
class TZVTuningPossibilityGooglePicasa : public TZVTuningPossibilityCustomSearch {
 public:
  explicit TZVTuningPossibilityGooglePicasa(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);

  // The first start-up entry whose program file is PicasaMediaDetector(.exe), in any case, with no
  // arguments after it; looked for once, on first need.
  TStartUpEntry* FindEntry();
  bool IsApplicable() override { return FindEntry() != nullptr; }
  // The entry's enabled flag; on (the Windows default) without one.
  bool GetCurrentState() override;
  std::string GetTitle() override;
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  // Turns the entry on or off as selected; False when that failed (the entry is then as it was).
  bool Apply() override;

  // Whether a start-up command names the detector alone.
  static bool IsDetectorCommand(const std::string& CommandLine);

  std::unique_ptr<TZVStartUpManager> Manager;
  TStartUpEntry* Entry = nullptr;

 private:
  bool searched_ = false;
};

// The Google Desktop program, found among the installed applications by its name.
class TZVTuningPossibilityGoogleSearch : public TZVTuningPossibilityCustomSearch {
 public:
  explicit TZVTuningPossibilityGoogleSearch(std::shared_ptr<IZVTuningPossibilityAreaScan> Area);

  // Reads the installed applications (the Uninstall keys of both roots and views) and takes the
  // first whose name holds "Google" and "Desktop" (in that case).
  bool IsApplicable() override;
  // Whether the program was found (and not yet uninstalled here).
  bool GetCurrentState() override { return App != nullptr; }
  std::string GetTitle() override;
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  // Starts the program's uninstaller (not waiting for it); False when it could not be started.
  bool Apply() override;

  // Whether an application name names Google Desktop.
  static bool IsGoogleDesktopName(const std::string& Name);

  std::unique_ptr<zvapps::TInstalledAppList> Apps;
  zvapps::TInstalledApp* App = nullptr;
};
