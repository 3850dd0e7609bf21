#pragma once
// The "autostart" area: the programs and scheduled tasks Windows starts by itself, as Vodudezi's
// startup manager reports them with its program knowledge. Four kinds of quick optimization:
// stop a start-up accelerator, stop a program the knowledge marks for removal, stop one of the two
// customer-experience tasks, and move a program's update check from every start to a weekly task.
//
// Every possibility holds the manager of the scan that made it (shared), so its entry stays valid
// however long a list keeps the possibility, even after the next scan made a new manager.
#include <cstdint>
#include <memory>
#include <string>

#include "Outside/Vodudezi/StartUpManager.h"
#include "Velocor/engine/ZVSettingGenerators.h"
#include "Velocor/engine/ZVTuningPossibility.h"

class TZVTuningPossibilityAutostartArea : public TZVTuningPossibilityAreaScanBase {
 public:
  explicit TZVTuningPossibilityAutostartArea(std::string Name = "autostart")
      : TZVTuningPossibilityAreaScanBase(std::move(Name)) {}

  // The manager of the last scan (null before the first).
  std::shared_ptr<TZVStartUpManager> Manager;

 protected:
  bool DoScan() override;
};

class TZVTuningPossibilityCustomAutostart : public TZVTuningPossibilityBase, public IZVTuningPossibilitySubTitle {
 public:
  struct TTexts {
    const char* IdPrefix;
    const char* GeneratorName;
    const char* Caption;
    const char* CategoryRow;  // null: no category row
    int ListImage;
    int HeaderImage;
    bool ProductAsMainProgram;  // the "Main program" row names the product, not the entry
  };

  TZVTuningPossibilityCustomAutostart(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                      std::shared_ptr<TZVStartUpManager> Manager, TStartUpEntry* Entry,
                                      const TTexts& Texts);

  // The store id of an entry: the member's prefix and the entry's name.
  static std::string MakeId(const char* Prefix, const std::string& EntryName) { return Prefix + EntryName; }

  // Called once right after construction: the states, then the widgets and the info box.
  virtual void Initialize();
  virtual bool GetWindowsDefault() { return true; }
  virtual bool GetRecommendedState() { return false; }
  // Whether the entry starts now (the Windows default without an entry).
  virtual bool GetCurrentState();
  // The display name, or the knowledge's product name when it has one.
  std::string GetProductName();

  std::string GetTitle() override;
  std::string GetSettingsHTML() override;
  bool HandleMessage(const std::string& Msg) override;
  std::uint8_t GetListIcon(int& ImageId, HICON& Icon) override;
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override;
  std::string GetSubTitle() override;
  bool IsWindowsDefault() override { return Selected == WindowsDefault; }
  void SelectWindowsDefault() override { Selected = WindowsDefault; }
  bool IsRecommendedSelected() override { return Selected == Recommended; }
  void SelectRecommended() override { Selected = Recommended; }
  bool IsModified() override;
  // Turns the entry on or off as selected; False when that failed (the entry is then as it was).
  bool Apply() override;

  std::shared_ptr<TZVStartUpManager> Manager;
  TStartUpEntry* Entry = nullptr;
  bool WindowsDefault = true;
  bool Recommended = false;
  bool Selected = false;
  std::string OverrideDescription;  // markup of this system's own

 protected:
  // The radio list as the states are now; every page shows the states of the moment.
  virtual void BuildGenerator();
  void AddInfoRows(bool withProduct);
  const TTexts& Texts() const { return texts_; }
  std::unique_ptr<TZVSettingGeneratorChooseOne> Generator;

 private:
  TTexts texts_;
};

class TZVTuningPossibilityAutostartPreload : public TZVTuningPossibilityCustomAutostart {
 public:
  TZVTuningPossibilityAutostartPreload(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                       std::shared_ptr<TZVStartUpManager> Manager, TStartUpEntry* Entry);
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
};

class TZVTuningPossibilityAutostartRemove : public TZVTuningPossibilityCustomAutostart {
 public:
  TZVTuningPossibilityAutostartRemove(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                      std::shared_ptr<TZVStartUpManager> Manager, TStartUpEntry* Entry);
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
};

class TZVTuningPossibilityAutostartTaskRemove : public TZVTuningPossibilityCustomAutostart {
 public:
  TZVTuningPossibilityAutostartTaskRemove(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                          std::shared_ptr<TZVStartUpManager> Manager, TStartUpEntry* Entry);
  std::string GetTitle() override;
  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
};

class TZVTuningPossibilityAutostartUpdater : public TZVTuningPossibilityCustomAutostart {
 public:
  TZVTuningPossibilityAutostartUpdater(std::shared_ptr<IZVTuningPossibilityAreaScan> Area,
                                       std::shared_ptr<TZVStartUpManager> Manager, TStartUpEntry* Entry);

  void Initialize() override;
  // "zvident:" and the CRC-32 of the first half of the entry id's UTF-16LE bytes, 8 upper-case
  // hexadecimal digits ("abc" gives zvident:15E87871).
  static std::string GetTaskMarker(const std::u16string& UniqueId);
  std::string GetTaskMarker() const;
  // The name of the entry's weekly task among the tasks the manager's scheduler read, or empty:
  // the first task of the root folder whose comment is the marker and whose program is the entry's.
  std::string FindTask(const std::string& Marker);
  bool IsNeverSelected() const { return !Selected && !TaskSelected; }

  std::string GetDescriptionHTML() override;
  std::string GetRecommendationHTML() override;
  bool IsWindowsDefault() override { return Selected && !TaskSelected; }
  void SelectWindowsDefault() override;
  bool IsRecommendedSelected() override { return !Selected && TaskSelected; }
  void SelectRecommended() override;
  bool IsModified() override;
  // Brings the entry and the weekly task into line with the selection; False when either could
  // not be changed (what was done before the failure stays, recorded in the running session).
  bool Apply() override;

  bool WindowsDefaultTask = false;
  bool RecommendedTask = false;
  bool TaskExists = false;
  bool TaskSelected = false;

 protected:
  void BuildGenerator() override;

 private:
  // The program and parameters the task runs, from the entry's command line.
  bool TaskProgram(std::string& Program, std::string& Parameters) const;
  TTaskItem* OwnTask(const std::string& Marker);
  // Writes (creates or updates) the weekly task; False on failure.
  bool WriteWeeklyTask();
  // Deletes the entry's weekly task when there is one; False on failure.
  bool DeleteWeeklyTask();
  std::string caption_;
};
