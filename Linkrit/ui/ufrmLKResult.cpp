#include "Linkrit/ui/ufrmLKResult.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Linkrit/LK_Views.h"
#include "Linkrit/ui/LKHtmlViewer.h"
#include "Linkrit/ui/LKProblemList.h"

namespace Linkrit {

namespace {

bool HasParam(const TSweepError& problem, const std::string& name) {
  for (const std::string& p : problem.Params)
    if (p.rfind(name + ":", 0) == 0) return true;
  return false;
}

}  // namespace

TfrmLKResult::TfrmLKResult(const TZVLKSearchEngine& engine, QWidget* parent) : QDialog(parent), engine_(engine) {
  setObjectName("frmLKResult");
  setWindowTitle("Zelvo Linkrit");
  setMinimumSize(480, 550);
  resize(561, 645);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  pnlDetails = new QWidget(this);
  pnlDetails->setObjectName("pnlDetails");
  pnlDetails->setFixedHeight(115);
  QPalette white = pnlDetails->palette();
  white.setColor(QPalette::Window, Qt::white);
  pnlDetails->setPalette(white);
  pnlDetails->setAutoFillBackground(true);
  auto* head = new QHBoxLayout(pnlDetails);
  imgLogo = PlainLabel(pnlDetails, "imgLogo");
  imgLogo->setFixedSize(32, 32);
  const QImage logo = CataloguePicture(2);
  if (!logo.isNull()) imgLogo->setPixmap(QPixmap::fromImage(logo.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  auto* texts = new QVBoxLayout;
  hlHead = PlainLabel(pnlDetails, "hlHead");
  QFont big = hlHead->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.4);
  hlHead->setFont(big);
  hlInstruct = PlainLabel(pnlDetails, "hlInstruct");
  QFont bold = hlInstruct->font();
  bold.setBold(true);
  hlInstruct->setFont(bold);
  elDescript = PlainLabel(pnlDetails, "elDescript");
  elDescript->setWordWrap(true);
  texts->addWidget(hlHead);
  texts->addWidget(hlInstruct);
  texts->addWidget(elDescript, 1);
  head->addWidget(imgLogo, 0, Qt::AlignTop);
  head->addLayout(texts, 1);
  outer->addWidget(pnlDetails);

  mnuListColumns = ListColumnsMenu(this);

  auto* view = new QWidget(this);
  view->setObjectName("pnlViewErrors");
  auto* viewLayout = new QVBoxLayout(view);
  vstListResult = ProblemTree(view, mnuListColumns);
  ZVHTMLDetailViewer = DetailViewer(view);
  ZVHTMLDetailViewer->OnHotSpotClick = [this](const std::string& target) { OnDetailPathClick(target); };
  viewLayout->addWidget(vstListResult, 1);
  viewLayout->addWidget(ZVHTMLDetailViewer);
  outer->addWidget(view, 1);

  QWidget* bottom = ButtonBar(this);
  auto* buttons = new QHBoxLayout(bottom);
  btnOk = new QPushButton("OK", bottom);
  btnOk->setObjectName("btnOk");
  btnOk->setDefault(true);
  btnCancel = new QPushButton("Cancel", bottom);
  btnCancel->setObjectName("btnCancel");
  buttons->addStretch(1);
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);
  outer->addWidget(bottom);

  connect(btnOk, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  connect(vstListResult, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (column == 0) vstListResultChecked(item);
  });
  connect(vstListResult, &QTreeWidget::currentItemChanged, this, [this] { vstListResultChange(); });
}

void TfrmLKResult::SetProblems(const std::vector<TSweepError*>& problems) {
  problems_ = problems;
  for (TSweepError* problem : problems_) problem->PendingSelected = problem->Selected;
  filling_ = true;
  QTreeWidgetItem* first = FillProblemTree(vstListResult, engine_, problems_, true);
  filling_ = false;
  if (first) vstListResult->setCurrentItem(first);
}

void TfrmLKResult::btnOKClick() {
  for (TSweepError* problem : problems_) problem->Selected = problem->PendingSelected;
  accept();
}

void TfrmLKResult::btnCancelClick() { reject(); }

void TfrmLKResult::vstListResultChecked(QTreeWidgetItem* item) {
  TSweepError* problem = ProblemOf(item);
  if (filling_ || !problem) return;
  if ((item->checkState(0) == Qt::Checked) == problem->PendingSelected) return;
  problem->PendingSelected = !problem->PendingSelected;
}

std::string TfrmLKResult::Description(const TSweepError& problem) const {
  const bool key = HasParam(problem, "existingkey");
  if (key || HasParam(problem, "existingfile")) {
    const std::string where = ExpandTemplate(key ? "#existingkey#" : "#existingfile#", problem.Params);
    return "The key \"" + where + "\" points to the missing reference " + problem.MissingFile;
  }
  if (problem.PluginKey == "MostRecentlyUsed")
    return "Windows and many programs maintain history lists that keep track of the most recent files that you have "
           "used, for example. These entries often remain in these lists even after you delete the file from your "
           "computer.";
  return "Shortcuts can be found in several locations in Windows, such as on the desktop and in the Start menu, and "
         "are normally used to provide easy and quick access to programs, documents, and folders. Shortcuts can "
         "become invalid when the objects that they point to are moved or deleted.";
}

void TfrmLKResult::vstListResultChange() {
  TSweepError* problem = ProblemOf(vstListResult->currentItem());
  if (!problem) return;
  if (const TRQPlugin* plugin = engine_.PluginByKey(problem->PluginKey)) hlHead->setText(Q(plugin->DisplayName));
  hlInstruct->setText(Q(problem->Caption));
  elDescript->setText(Q(Description(*problem)));
  std::string folder;
  const std::string html = DetailsHtml(engine_, *problem, kReviewLabels, folder);
  ZVHTMLDetailViewer->ShowHtml(html, folder.empty() ? std::vector<std::string>{} : std::vector<std::string>{folder});
}

void TfrmLKResult::OnDetailPathClick(const std::string& target) { OpenFolder(target); }

}  // namespace Linkrit
