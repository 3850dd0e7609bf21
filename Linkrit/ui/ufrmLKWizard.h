#pragma once
// Linkrit's main window: a wizard of four pages (scan, report, clean, summary) without tabs. It
// starts the scan by itself 500 ms after it is made, lists the problems found in a grouped check
// list with an HTML detail pane, cleans the checked ones, and ends with an HTML summary whose
// link opens the undo centre.
//
// Threads: the scan and the clean run on a worker thread each; the engine's events hand their
// values to the main thread through the machine's main-thread dispatcher, which this window pumps
// from its event loop. Closing the window waits for a running worker (serving those hand-overs
// meanwhile); Cancel first asks the worker to stop at its next step.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <QTimer>
#include <QWidget>

#include "Linkrit/SearchEngine.h"

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace HelpRouter {
class THelpRouter;
}

namespace Linkrit {

class TZVHTMLViewer;

class TfrmLKWizard : public QWidget {
 public:
  explicit TfrmLKWizard(QWidget* parent = nullptr);
  ~TfrmLKWizard() override;

  TZVLKSearchEngine& Engine() { return *engine_; }
  int Page() const { return page_; }
  bool HasSelection() const { return hasSelection_; }
  bool WorkerRunning() const { return scanRunning_ || cleanRunning_; }
  void ShowPage(int n);
  void ShowDetails(const TSweepError& problem);
  // What the detail pane's and the summary's links do.
  void OnDetailPathClick(const std::string& target);
  void htmFinishSummaryHotSpotClick(const std::string& target);
  // Help command 3 shows the overview (data 1) or the usage topic; others pass through.
  void HelpRouter1Help(int command, int data, bool& handled);
  HelpRouter::THelpRouter& Help() { return *help_; }
  // Called on the main thread once the list is filled (report page) or the summary is shown.
  std::function<void()> OnPageShown;

  // Controls, by their names.
  QWidget* pnlLeftWizardImage;
  QLabel *imgWizard, *imgWizardLogo, *imgFinishOk;
  QLabel* lblSelected;
  QPushButton *btnNext, *btnCancel, *btnBack;
  QStackedWidget* LKPages;
  QWidget *tsScan, *tsReport, *tsClean, *tsFnish;
  QLabel *lblSweepHeader, *lblSweepDescription, *imgDescription, *lblPlugin, *lblSweepProgress;
  QProgressBar* pbSweepProgress;
  QLabel *lbReportHeader, *lbReportDescription;
  QTreeWidget* vstListResult;
  TZVHTMLViewer* ZVHTMLDetailViewer;
  QLabel *lblCleanHeader, *imgReinige, *lblCleanPlugin, *imgPlugin, *lblCleanPluginHeader, *lblCleanTarget,
      *lblCleanFortschritt;
  QProgressBar* pbClean;
  QLabel* ZVHeadingFinish;
  TZVHTMLViewer* htmFinishSummary;
  QMenu* mnuListColumns;
  QTimer tmrStartScan, tmrGotoResult, tmrCleanStart, tmrGotoFinisch;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void btnNextClick();
  void btnCancelClick();
  void tmrStartScanTimer();
  void tmrGotoResultPage();
  void tmrShowReportTimer();
  void tmrStartCleanTimer();
  void tmrGotoFinish();
  void vstListResultChecked(QTreeWidgetItem* item);
  void vstListResultChange();
  void DoScan();
  void DoClean();
  // Runs `fn` on the main thread later, unless the window is gone by then.
  void Post(std::function<void()> fn);
  void WaitForWorkers();
  void UpdateSelected();

  std::unique_ptr<TZVLKSearchEngine> engine_;
  std::unique_ptr<HelpRouter::THelpRouter> help_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  int page_ = 0;
  bool hasSelection_ = false;
  bool filling_ = false;
  std::thread scanThread_, cleanThread_;
  std::atomic<bool> scanRunning_{false}, cleanRunning_{false};
};

}  // namespace Linkrit
