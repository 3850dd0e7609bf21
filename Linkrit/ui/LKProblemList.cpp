#include "Linkrit/ui/LKProblemList.h"

#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTreeWidget>

#include "Linkrit/LK_Views.h"
#include "Linkrit/ui/LKHtmlViewer.h"

namespace Linkrit {

namespace {
constexpr int kProblemRole = Qt::UserRole + 1;
}  // namespace

QLabel* PlainLabel(QWidget* parent, const char* name, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* HeadingLabel(QWidget* parent, const char* name, const QString& text) {
  QLabel* label = PlainLabel(parent, name, text);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.4);
  label->setFont(font);
  return label;
}

QMenu* ListColumnsMenu(QWidget* owner) {
  auto* menu = new QMenu(owner);
  menu->setObjectName("mnuListColumns");
  menu->addAction("Name");
  menu->addAction("Location");
  return menu;
}

QTreeWidget* ProblemTree(QWidget* parent, QMenu* columns) {
  auto* tree = new QTreeWidget(parent);
  tree->setObjectName("vstListResult");
  tree->setColumnCount(3);
  tree->setHeaderLabels({"", columns->actions()[0]->text(), columns->actions()[1]->text()});
  const QImage header = CataloguePicture(7);
  if (!header.isNull()) tree->headerItem()->setIcon(0, QIcon(QPixmap::fromImage(header)));
  tree->header()->setMinimumSectionSize(35);
  tree->setColumnWidth(0, 35);
  tree->setColumnWidth(1, 160);
  tree->setColumnWidth(2, 200);
  tree->setAccessibleName("Group shortcuts");
  // Groups stay open and rows start at the left edge, so each row's check box shows in its column.
  tree->setRootIsDecorated(false);
  tree->setIndentation(0);
  tree->setItemsExpandable(false);
  return tree;
}

TZVHTMLViewer* DetailViewer(QWidget* parent) {
  auto* viewer = new TZVHTMLViewer(parent);
  viewer->setObjectName("ZVHTMLDetailViewer");
  viewer->setFixedHeight(85);
  viewer->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewer->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return viewer;
}

QWidget* ButtonBar(QWidget* parent) {
  auto* bar = new QWidget(parent);
  bar->setObjectName("TopBottomGraphic");
  bar->setFixedHeight(45);
  return bar;
}

QTreeWidgetItem* FillProblemTree(QTreeWidget* tree, const TZVLKSearchEngine& engine,
                                 const std::vector<TSweepError*>& problems, bool pending) {
  tree->clear();
  const std::vector<std::string> groups = GroupCaptions(engine);
  std::vector<QTreeWidgetItem*> groupItems(groups.size(), nullptr);
  QTreeWidgetItem* first = nullptr;
  for (TSweepError* problem : problems) {
    const int group = GroupOf(engine, *problem);
    QTreeWidgetItem* parent = nullptr;
    if (group >= 0) {
      auto& g = groupItems[static_cast<std::size_t>(group)];
      if (!g) {
        g = new QTreeWidgetItem(tree, {QString::fromStdString(groups[static_cast<std::size_t>(group)])});
        g->setFirstColumnSpanned(true);
        g->setFlags(Qt::ItemIsEnabled);
      }
      parent = g;
    }
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    item->setData(0, kProblemRole, QVariant::fromValue(reinterpret_cast<quintptr>(problem)));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(0, (pending ? problem->PendingSelected : problem->Selected) ? Qt::Checked : Qt::Unchecked);
    item->setText(1, QString::fromStdString(problem->Caption));
    item->setText(2, QString::fromStdString(Location(engine, *problem)));
    // The machine has no icon pictures, so every row shows its type's catalogue picture.
    const QImage picture = CataloguePicture(problem->Graphic);
    if (!picture.isNull()) item->setIcon(1, QIcon(QPixmap::fromImage(picture)));
    if (!first) first = item;
  }
  tree->expandAll();
  return first;
}

TSweepError* ProblemOf(QTreeWidgetItem* item) {
  return item ? reinterpret_cast<TSweepError*>(item->data(0, kProblemRole).value<quintptr>()) : nullptr;
}

}  // namespace Linkrit
