#pragma once
// The review dialog: a set of problems in the same grouped check list as the wizard's, a heading
// area describing the focused problem, an HTML detail pane, and OK and Cancel. Its check boxes
// edit each problem's PendingSelected, which starts as Selected when the problems are handed in;
// OK copies PendingSelected into Selected, Cancel leaves Selected as it was.
#include <string>
#include <vector>

#include <QDialog>

#include "Linkrit/SearchEngine.h"

class QLabel;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace Linkrit {

class TZVHTMLViewer;

class TfrmLKResult : public QDialog {
 public:
  explicit TfrmLKResult(const TZVLKSearchEngine& engine, QWidget* parent = nullptr);

  // The problems to review (not owned), listed in the given order.
  void SetProblems(const std::vector<TSweepError*>& problems);
  const std::vector<TSweepError*>& Problems() const { return problems_; }
  // The description shown for a problem.
  std::string Description(const TSweepError& problem) const;

  void btnOKClick();
  void btnCancelClick();
  void OnDetailPathClick(const std::string& target);

  QWidget* pnlDetails;
  QLabel *imgLogo, *hlHead, *hlInstruct, *elDescript;
  QTreeWidget* vstListResult;
  TZVHTMLViewer* ZVHTMLDetailViewer;
  QPushButton *btnOk, *btnCancel;
  QMenu* mnuListColumns;

 private:
  void vstListResultChecked(QTreeWidgetItem* item);
  void vstListResultChange();

  const TZVLKSearchEngine& engine_;
  std::vector<TSweepError*> problems_;
  bool filling_ = false;
};

}  // namespace Linkrit
