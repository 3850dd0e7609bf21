#pragma once
// Vodudezi's task scheduler component: a thin adapter over the machine's Task Scheduler 2.0.
//
// TTaskScheduler lists the tasks of its folder path ("" every folder, hidden tasks too; "\" the
// root folder alone) at Refresh. A task item is a working copy: Activate reads it, the setters
// change the copy, Deactivate(true) registers it (create or update) and Deactivate(false) drops
// the changes. Every failure of the scheduler raises ESchedulerError with Windows' HRESULT (also
// Refresh on a Windows without Task Scheduler 2.0: REGDB_E_CLASSNOTREG).
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/taskscheduler/TaskScheduler.h"

class ESchedulerError : public std::runtime_error {
 public:
  ESchedulerError(const std::string& what, win::HRESULT code);
  win::HRESULT Code() const { return code_; }

 private:
  win::HRESULT code_;
};

enum TTriggerType : int { ttOnce = 0, ttDaily = 1, ttWeekly = 2, ttMonthly = 3, ttIdle = 5, ttBoot = 6, ttLogon = 7 };

// The task settings 1.0's flags could not say, as bits.
constexpr unsigned tfvStartWhenAvailable = 0x400;
constexpr unsigned tfvHidden = 0x200;

class TTaskItem;

class TTrigger {
 public:
  TTrigger(TTaskItem* item, std::size_t index) : item_(item), index_(index) {}
  void SetBeginDate(int year, int month, int day);
  void SetStartTime(int hour, int minute, int second);
  // Task Scheduler 2.0's day bits: 1 Sunday, 2 Monday ... 64 Saturday.
  void SetDayOfTheWeek(int days);
  // Makes the trigger weekly, every week, on the days set.
  void SetWeeklyTrigger();
  win::TaskTriggerData& Data() const;

 private:
  TTaskItem* item_;
  std::size_t index_;
};

class TTriggers {
 public:
  explicit TTriggers(TTaskItem* item) : item_(item) {}
  int Count() const;
  void Clear();
  TTrigger* Add(TTriggerType type);
  TTrigger* GetItem(int index);

 private:
  TTaskItem* item_;
  std::vector<std::unique_ptr<TTrigger>> triggers_;
};

class TTaskItem {
 public:
  TTaskItem(std::shared_ptr<win::ITaskFolder> folder, std::string name, std::shared_ptr<win::IRegisteredTask> task);
  const std::string& GetName() const { return name_; }
  // The task's path in the scheduler ("\Folder\Name").
  std::string GetPath() const;
  bool Registered() const { return task_ != nullptr; }

  void Activate();
  void Deactivate(bool save);
  bool Active() const { return active_; }

  // Read from the working copy when active, else from the task as listed.
  std::string GetComment() const;
  std::string GetCreator() const;
  std::string GetApplicationName() const;
  std::string GetParameters() const;
  std::string GetWorkingDirectory() const;
  bool GetEnabled() const;
  unsigned GetVistaFlags() const;
  int GetCurrentAction() const;  // 0: no action, 1: the program action
  TTriggers* GetTriggers();

  // Change the working copy (the item must be active).
  void SetComment(const std::string& text);
  void SetCreator(const std::string& text);
  void SetApplicationName(const std::string& text);
  void SetParameters(const std::string& text);
  void SetWorkingDirectory(const std::string& text);
  void SetEnabled(bool enabled);
  void SetVistaFlags(unsigned flags);
  void SetCurrentAction(int action);

  win::TaskDefinitionData& Working();

 private:
  const win::TaskDefinitionData& Current() const;
  win::TaskExecActionData& Action();
  std::shared_ptr<win::ITaskFolder> folder_;
  std::string name_;
  std::shared_ptr<win::IRegisteredTask> task_;  // none before a new item's first save
  win::TaskDefinitionData working_;
  bool active_ = false;
  std::unique_ptr<TTriggers> triggers_;
};

class TTaskScheduler {
 public:
  TTaskScheduler();
  // "" every folder; otherwise one folder ("\" the root).
  const std::string& GetFolderPath() const { return folderPath_; }
  void SetFolderPath(const std::string& path) { folderPath_ = path; }

  void Refresh();
  void Clear();
  int GetCount() const { return static_cast<int>(items_.size()); }
  TTaskItem* GetItem(int index) const;

  // The task of that name in the folder path (the root folder when the path is empty), active;
  // none when there is no such task.
  TTaskItem* ActivateTask(const std::string& name);
  // A new task of that name in that folder, active and not yet registered.
  TTaskItem* CreateNewItem(const std::string& name);
  void DeleteTask(const std::string& name);

 private:
  std::shared_ptr<win::ITaskFolder> Folder(const std::string& path);
  std::string folderPath_;
  std::shared_ptr<win::ITaskService> service_;
  std::vector<std::unique_ptr<TTaskItem>> items_;
  std::vector<std::unique_ptr<TTaskItem>> opened_;  // items handed out by ActivateTask and CreateNewItem
};
