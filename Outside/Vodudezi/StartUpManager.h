#pragma once
// Vodudezi's startup manager: the programs Windows starts by itself, collected from the machine.
//
// Sources, in this order: the Run keys of the machine (HKLM, both views on a 64-bit machine) and
// of the user (HKCU), then the common and the user's Startup folders (from the "Shell Folders"
// keys, else the usual folders of the Windows version). Turning an entry off moves it aside (a
// Run value to ...\Zelvo\Utilities\StartupManager\Disabled\Run of the same root, a Startup-folder
// file to a "Disabled" folder beside the Startup folder), through Corekit, so the running backup
// session records it and can put it back. A Startup-folder shortcut's command line is its target
// (quoted), read with the machine's shortcut reader; any other file's is its own path. With
// details, each entry whose program file the shipped program knowledge names
// (ProgramKnowledge.h) carries that knowledge, and its manufacturer is the knowledge's company.
//
// Scheduled tasks (Task Scheduler 2.0, from Vista on) are read by RefreshTasks through the
// manager's task scheduler component (TaskScheduler.h), every folder and hidden ones too, as
// entries of kind 12 after the others. Turning a task off or on records its document in the
// running session first (UndoCenter::RecordTask).
#include <memory>
#include <string>
#include <vector>

#include "Platform/registry/Registry.h"
#include "Outside/Vodudezi/TaskScheduler.h"
#include "Platform/taskscheduler/TaskScheduler.h"

class TZVStartUpManager;

// Entry kinds.
enum TStartUpKind : int {
  skRunMachine = 1,       // HKLM ...\Run (default view)
  skRunMachine64 = 2,     // HKLM ...\Run (64-bit view of a 64-bit machine)
  skRunUser = 3,          // HKCU ...\Run
  skStartupCommon = 5,    // the common Startup folder
  skStartupUser = 6,      // the user's Startup folder
  skTaskScheduler1 = 11,  // Task Scheduler 1.0's tasks (XP; not read)
  skTaskScheduler2 = 12,  // Task Scheduler 2.0's tasks
};

struct TStartUpAction {
  std::string Action;          // "remove", "suggest_remove", "suggest_remove_soft"
  std::string Recommendation;
};

// What Vodudezi knows about the program behind an entry (ProgramKnowledge.h); an empty text is a
// record it does not have.
struct TStartUpProgramInfo {
  std::string ProgramFile, Description, CompanyText, ProductName, CompanyName, HelperClass, ExtraInformation;
  bool HasAction = false;
  TStartUpAction Action;
};

class TStartUpEntry {
 public:
  std::string DisplayName;
  std::string Description;
  bool Enabled = true;
  int Kind = 0;
  std::string Name;         // value name, file name or task name
  std::string CommandLine;  // the Run value's text, or the file's Windows path
  std::string Manufacturer;
  bool HasProgramInfo = false;
  TStartUpProgramInfo ProgramInfo;

  // Kind and name, stable across runs, as UTF-16.
  std::u16string GetUniqueID() const;
  // Turns the entry on or off; False (nothing changed, last error set) when the move fails.
  bool SetEnabled(bool enabled);

 private:
  friend class TZVStartUpManager;
  std::string location_;  // the Run key path, the Startup folder (Windows path) or the task's path
  bool view64_ = false;
};

class TStartUpEntries {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TStartUpEntry* Get(int index) const;

 private:
  friend class TZVStartUpManager;
  std::vector<std::unique_ptr<TStartUpEntry>> items_;
};

class TZVStartUpManager {
 public:
  // Collects at once. `withDetails` asks for program knowledge too.
  explicit TZVStartUpManager(bool withDetails);
  TZVStartUpManager(const TZVStartUpManager&) = delete;
  TZVStartUpManager& operator=(const TZVStartUpManager&) = delete;

  const TStartUpEntries& Entries() const { return entries_; }
  // Set when the task list is final as collected (callers then do not refresh it).
  bool SkipTaskRefresh() const { return false; }
  // Reads the scheduled tasks of every folder anew: S_OK, or the scheduler's error with neither
  // tasks nor task entries left.
  win::HRESULT RefreshTasks();
  // Forgets the tasks and their entries.
  void ClearTasks();
  // The scheduler the tasks were read with.
  TTaskScheduler& Scheduler() { return scheduler_; }

  // This computer's root task folder.
  static win::HRESULT TaskRootFolder(std::shared_ptr<win::ITaskFolder>* root);

  // Splits a command line into an existing program file and its parameters. `valid` tells
  // whether a program file was found; the result is the same.
  static bool LinkTargetExists(const std::string& commandLine, std::string& programFile, std::string& parameters,
                               bool& valid);

  // The two Startup folders (Windows paths) of this machine and user.
  static std::string CommonStartupFolder();
  static std::string UserStartupFolder();

 private:
  void CollectRun(win::HKEY root, int kind, bool view64);
  void CollectFolder(const std::string& folder, int kind);
  void AddKnowledge();
  TStartUpEntries entries_;
  TTaskScheduler scheduler_;
};
