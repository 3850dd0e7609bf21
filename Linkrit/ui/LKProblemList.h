#pragma once
// The parts the wizard and the review dialog share: their plain-text labels, the grouped check
// list of problems (a group row per area with problems, a checkable row per problem) and the
// detail pane. Main thread only.
#include <string>
#include <vector>

#include <QString>

#include "Linkrit/SearchEngine.h"

class QLabel;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace Linkrit {

class TZVHTMLViewer;

inline QString Q(const std::string& text) { return QString::fromStdString(text); }

// A label that shows its text as it is (never as markup); a heading is larger and bold.
QLabel* PlainLabel(QWidget* parent, const char* name, const QString& text = {});
QLabel* HeadingLabel(QWidget* parent, const char* name, const QString& text = {});
// The popup menu whose buttons give the list's column captions.
QMenu* ListColumnsMenu(QWidget* owner);
// The list: the check box column (35 wide), "Name" (160) and "Location" (200).
QTreeWidget* ProblemTree(QWidget* parent, QMenu* columns);
// The detail pane: 85 high, without scroll bars.
TZVHTMLViewer* DetailViewer(QWidget* parent);
// The bottom bar that holds the buttons, 45 high.
QWidget* ButtonBar(QWidget* parent);

// Lists the problems under their area's group, each checked as its Selected (or, with
// `pending`, its PendingSelected) says, with its type's catalogue picture; returns the first row.
QTreeWidgetItem* FillProblemTree(QTreeWidget* tree, const TZVLKSearchEngine& engine,
                                 const std::vector<TSweepError*>& problems, bool pending);
// The problem of a row, or null for a group row.
TSweepError* ProblemOf(QTreeWidgetItem* item);

}  // namespace Linkrit
