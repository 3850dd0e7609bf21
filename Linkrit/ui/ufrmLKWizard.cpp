#include "Linkrit/ui/ufrmLKWizard.h"

#include <cstdio>
#include <exception>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Linkrit/LK_Views.h"
#include "Linkrit/ui/LKHtmlViewer.h"
#include "Linkrit/ui/LKProblemList.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/HelpRouter/HelpRouter.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/process/Process.h"

namespace Linkrit {

namespace {

std::string Formatted(const char* pattern, int value) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

QLabel* Picture(QWidget* parent, const char* name, int graphic, int size) {
  QLabel* label = PlainLabel(parent, name);
  const QImage image = CataloguePicture(graphic);
  if (!image.isNull())
    label->setPixmap(QPixmap::fromImage(image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  label->setFixedSize(size, size);
  return label;
}

// The phase status: its sign (hidden until the phase reports) beside its text.
QHBoxLayout* StatusRow(QWidget* page, const char* imageName, QLabel*& image, const char* labelName, QLabel*& label) {
  auto* row = new QHBoxLayout;
  image = Picture(page, imageName, 1, 16);
  image->hide();
  label = PlainLabel(page, labelName);
  row->addWidget(image);
  row->addWidget(label, 1);
  return row;
}

QProgressBar* Bar(QWidget* parent, const char* name) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setRange(0, 1000);
  bar->setTextVisible(false);
  return bar;
}

QWidget* AddPage(QStackedWidget* pages, const char* name) {
  auto* page = new QWidget(pages);
  page->setObjectName(name);
  pages->addWidget(page);
  return page;
}

}  // namespace

TfrmLKWizard::TfrmLKWizard(QWidget* parent) : QWidget(parent) {
  setObjectName("frmLKWizard");
  setWindowTitle("Zelvo Linkrit");
  setMinimumSize(651, 516);
  resize(643, 489);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);

  // The engine's events come from its worker and are run by the main thread's event loop.
  win::MainThreadDispatcher::SetMainThread();
  win::MainThreadDispatcher::SetWakeUp([] {
    QMetaObject::invokeMethod(qApp, [] { win::MainThreadDispatcher::Pump(); }, Qt::QueuedConnection);
  });

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* body = new QHBoxLayout;
  outer->addLayout(body, 1);

  pnlLeftWizardImage = new QWidget(this);
  pnlLeftWizardImage->setObjectName("pnlLeftWizardImage");
  pnlLeftWizardImage->setFixedWidth(170);
  QPalette side = pnlLeftWizardImage->palette();
  side.setColor(QPalette::Window, QColor(0xE8, 0xF0, 0xF8));
  pnlLeftWizardImage->setPalette(side);
  pnlLeftWizardImage->setAutoFillBackground(true);
  auto* sideLayout = new QVBoxLayout(pnlLeftWizardImage);
  imgWizard = PlainLabel(pnlLeftWizardImage, "imgWizard");
  imgWizardLogo = Picture(pnlLeftWizardImage, "imgWizardLogo", 2, 128);
  imgFinishOk = Picture(pnlLeftWizardImage, "imgFinishOk", 6, 72);
  imgFinishOk->hide();
  sideLayout->addWidget(imgWizardLogo, 0, Qt::AlignHCenter);
  sideLayout->addStretch(1);
  sideLayout->addWidget(imgFinishOk, 0, Qt::AlignHCenter);
  sideLayout->addWidget(imgWizard);
  body->addWidget(pnlLeftWizardImage);

  LKPages = new QStackedWidget(this);
  LKPages->setObjectName("LKPages");
  body->addWidget(LKPages, 1);

  tsScan = AddPage(LKPages, "tsScan");
  {
    auto* l = new QVBoxLayout(tsScan);
    lblSweepHeader = HeadingLabel(tsScan, "lblSweepHeader", "Shortcuts are being analyzed");
    lblSweepDescription = PlainLabel(tsScan, "lblSweepDescription",
                                "Please wait while Zelvo Linkrit searches your computer for defective shortcuts");
    lblSweepDescription->setWordWrap(true);
    QHBoxLayout* row = StatusRow(tsScan, "imgDescription", imgDescription, "lblPlugin", lblPlugin);
    pbSweepProgress = Bar(tsScan, "pbSweepProgress");
    lblSweepProgress = PlainLabel(tsScan, "lblSweepProgress", "Initializing...");
    l->addWidget(lblSweepHeader);
    l->addWidget(lblSweepDescription);
    l->addSpacing(24);
    l->addLayout(row);
    l->addWidget(pbSweepProgress);
    l->addWidget(lblSweepProgress);
    l->addStretch(1);
  }

  mnuListColumns = ListColumnsMenu(this);

  tsReport = AddPage(LKPages, "tsReport");
  {
    auto* l = new QVBoxLayout(tsReport);
    lbReportHeader = HeadingLabel(tsReport, "lbReportHeader");
    lbReportDescription = PlainLabel(tsReport, "lbReportDescription",
                                "The shortcuts listed below point to files that no longer exist. Select those that "
                                "should be deleted and then click \"Cleanup\".");
    lbReportDescription->setWordWrap(true);
    vstListResult = ProblemTree(tsReport, mnuListColumns);
    ZVHTMLDetailViewer = DetailViewer(tsReport);
    ZVHTMLDetailViewer->OnHotSpotClick = [this](const std::string& target) { OnDetailPathClick(target); };
    l->addWidget(lbReportHeader);
    l->addWidget(lbReportDescription);
    l->addWidget(vstListResult, 1);
    l->addWidget(ZVHTMLDetailViewer);
    connect(vstListResult, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
      if (column == 0) vstListResultChecked(item);
    });
    connect(vstListResult, &QTreeWidget::currentItemChanged, this, [this] { vstListResultChange(); });
  }

  tsClean = AddPage(LKPages, "tsClean");
  {
    auto* l = new QVBoxLayout(tsClean);
    lblCleanHeader = HeadingLabel(tsClean, "lblCleanHeader");
    QHBoxLayout* row = StatusRow(tsClean, "imgReinige", imgReinige, "lblCleanPlugin", lblCleanPlugin);
    auto* action = new QHBoxLayout;
    imgPlugin = PlainLabel(tsClean, "imgPlugin");
    imgPlugin->setFixedSize(16, 16);
    lblCleanPluginHeader = PlainLabel(tsClean, "lblCleanPluginHeader");
    action->addWidget(imgPlugin);
    action->addWidget(lblCleanPluginHeader, 1);
    lblCleanTarget = PlainLabel(tsClean, "lblCleanTarget");
    lblCleanTarget->setMinimumWidth(1);
    pbClean = Bar(tsClean, "pbClean");
    lblCleanFortschritt = PlainLabel(tsClean, "lblCleanFortschritt");
    l->addWidget(lblCleanHeader);
    l->addSpacing(24);
    l->addLayout(row);
    l->addLayout(action);
    l->addWidget(lblCleanTarget);
    l->addWidget(pbClean);
    l->addWidget(lblCleanFortschritt);
    l->addStretch(1);
  }

  tsFnish = AddPage(LKPages, "tsFnish");
  tsFnish->setWindowTitle("tsFinish");
  {
    auto* l = new QVBoxLayout(tsFnish);
    ZVHeadingFinish = HeadingLabel(tsFnish, "ZVHeadingFinish", "Defective shortcuts deleted");
    htmFinishSummary = new TZVHTMLViewer(tsFnish);
    htmFinishSummary->setObjectName("htmFinishSummary");
    htmFinishSummary->OnHotSpotClick = [this](const std::string& target) { htmFinishSummaryHotSpotClick(target); };
    l->addWidget(ZVHeadingFinish);
    l->addWidget(htmFinishSummary, 1);
  }

  QWidget* bottom = ButtonBar(this);
  auto* buttons = new QHBoxLayout(bottom);
  lblSelected = PlainLabel(bottom, "lblSelected");
  lblSelected->hide();
  btnBack = new QPushButton("< Back", bottom);
  btnBack->setObjectName("btnBack");
  btnBack->hide();
  btnNext = new QPushButton("Cleanup", bottom);
  btnNext->setObjectName("btnNext");
  btnNext->setDefault(true);
  btnNext->hide();
  btnNext->setEnabled(false);
  btnCancel = new QPushButton("Cancel", bottom);
  btnCancel->setObjectName("btnCancel");
  buttons->addWidget(lblSelected, 1);
  buttons->addStretch(0);
  buttons->addWidget(btnBack);
  buttons->addWidget(btnNext);
  buttons->addWidget(btnCancel);
  outer->addWidget(bottom);
  connect(btnNext, &QPushButton::clicked, this, [this] { btnNextClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });

  help_ = std::make_unique<HelpRouter::THelpRouter>();
  help_->HelpFile = "ZVProduct.dat";
  help_->OnHelp = [this](int command, int data, bool& handled) { HelpRouter1Help(command, data, handled); };
  auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(f1, &QShortcut::activated, this, [this] { help_->HelpCommand(HelpRouter::HELP_FINDER, 0); });

  engine_ = std::make_unique<TZVLKSearchEngine>();
  for (QTimer* timer : {&tmrStartScan, &tmrGotoResult, &tmrCleanStart, &tmrGotoFinisch}) timer->setInterval(500);
  connect(&tmrStartScan, &QTimer::timeout, this, [this] { tmrStartScanTimer(); });
  connect(&tmrGotoResult, &QTimer::timeout, this, [this] { tmrGotoResultPage(); });
  connect(&tmrCleanStart, &QTimer::timeout, this, [this] { tmrStartCleanTimer(); });
  connect(&tmrGotoFinisch, &QTimer::timeout, this, [this] { tmrGotoFinish(); });
  ShowPage(0);
  tmrStartScan.start();
}

TfrmLKWizard::~TfrmLKWizard() {
  WaitForWorkers();
  *alive_ = false;
  win::MainThreadDispatcher::SetWakeUp(nullptr);
}

void TfrmLKWizard::Post(std::function<void()> fn) {
  win::MainThreadDispatcher::Queue([alive = alive_, fn = std::move(fn)] {
    if (*alive) fn();
  });
}

void TfrmLKWizard::WaitForWorkers() {
  // The workers only queue their hand-overs, so serving them here while waiting cannot block
  // either side; each worker queues one last hand-over as it ends, which wakes this wait.
  while (scanRunning_ || cleanRunning_) win::MainThreadDispatcher::WaitAndPump(std::chrono::milliseconds(200));
  if (scanThread_.joinable()) scanThread_.join();
  if (cleanThread_.joinable()) cleanThread_.join();
  win::MainThreadDispatcher::Pump();
}

void TfrmLKWizard::closeEvent(QCloseEvent* event) {
  for (QTimer* timer : {&tmrStartScan, &tmrGotoResult, &tmrCleanStart, &tmrGotoFinisch}) timer->stop();
  WaitForWorkers();
  // What the workers handed over last may have started a timer again; the window is done.
  for (QTimer* timer : {&tmrStartScan, &tmrGotoResult, &tmrCleanStart, &tmrGotoFinisch}) timer->stop();
  event->accept();
}

void TfrmLKWizard::ShowPage(int n) {
  page_ = n;
  switch (n) {
    case 0:
      LKPages->setCurrentWidget(tsScan);
      break;
    case 1: {
      const int count = engine_->ProblemCount();
      lbReportHeader->setText(Q(Formatted("%d invalid shortcuts found", count)));
      lblSelected->setText(Q(Formatted("Total selected: %d shortcuts", count)));
      lblSelected->show();
      LKPages->setCurrentWidget(tsReport);
      break;
    }
    case 2:
      lblSelected->hide();
      engine_->CountSelected();
      lblCleanHeader->setText(Q(Formatted(engine_->SelectedCount == 1 ? "%d invalid shortcut is being deleted"
                                                                       : "%d defective shortcuts are being deleted",
                                          engine_->SelectedCount)));
      btnNext->hide();
      LKPages->setCurrentWidget(tsClean);
      tmrCleanStart.start();
      break;
    default: {
      btnNext->hide();
      btnCancel->setText("Finish");
      btnCancel->setEnabled(true);
      btnCancel->setDefault(true);
      imgFinishOk->show();
      bool running = false;
      const bool backupMade =
          UndoCenter::GetUndoStatusByApp(running, "Linkrit") != "Rewindo: no backups" && !running;
      htmFinishSummary->ShowHtml(SummaryHtml(*engine_, hasSelection_, backupMade), {"RQ"});
      if (!hasSelection_) {
        btnCancel->setText("Close");
        ZVHeadingFinish->setText("No invalid shortucts found");
      }
      LKPages->setCurrentWidget(tsFnish);
      break;
    }
  }
  if ((n == 1 || n == 3) && OnPageShown) OnPageShown();
}

void TfrmLKWizard::btnNextClick() {
  switch (page_) {
    case 0: ShowPage(hasSelection_ ? 1 : 3); break;
    case 1:
      if (hasSelection_)
        ShowPage(2);
      else
        close();
      break;
    case 2: ShowPage(3); break;
    default: close(); break;
  }
}

void TfrmLKWizard::btnCancelClick() {
  engine_->SetCancelled(true);
  close();
}

void TfrmLKWizard::tmrStartScanTimer() {
  tmrStartScan.stop();
  QApplication::processEvents();
  engine_->OnItemStatus = [this](TZVLKSearchEngine&, const std::string& text, std::uint8_t) {
    Post([this, text] { lblSweepProgress->setText(Q(text)); });
  };
  engine_->OnProgress = [this](TZVLKSearchEngine&, int value) { Post([this, value] { pbSweepProgress->setValue(value); }); };
  engine_->OnStatus = [this](TZVLKSearchEngine&, const std::string& text, std::uint8_t kind) {
    Post([this, text, kind] {
      imgDescription->show();
      lblPlugin->setText(Q(text));
      if (kind == kStatusComplete) pbSweepProgress->setValue(pbSweepProgress->maximum());
    });
  };
  scanRunning_ = true;
  scanThread_ = std::thread([this] { DoScan(); });
}

void TfrmLKWizard::DoScan() {
  try {
    engine_->Scan();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Linkrit: the scan stopped: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Linkrit: the scan stopped after an unknown error\n");
  }
  Post([this] {
    tmrGotoResult.start();
    imgDescription->hide();
    if (scanThread_.joinable()) scanThread_.join();
  });
  scanRunning_ = false;
  win::MainThreadDispatcher::Queue([] {});
}

void TfrmLKWizard::tmrGotoResultPage() {
  tmrGotoResult.stop();
  tmrShowReportTimer();
  ShowPage(hasSelection_ ? 1 : 3);
}

void TfrmLKWizard::tmrShowReportTimer() {
  const int n = engine_->ProblemCount();
  if (n <= 0) return;
  std::vector<TSweepError*> problems;
  for (int i = 0; i < n; ++i)
    if (TSweepError* problem = engine_->GetProblem(i)) problems.push_back(problem);
  filling_ = true;
  QTreeWidgetItem* first = FillProblemTree(vstListResult, *engine_, problems, false);
  filling_ = false;
  if (first) vstListResult->setCurrentItem(first);
  hasSelection_ = engine_->SelectedTotal() > 0;
  btnNext->show();
  btnNext->setEnabled(page_ == 1 ? hasSelection_ : true);
  if (btnNext->isEnabled()) btnNext->setFocus();
}

void TfrmLKWizard::UpdateSelected() {
  const int n = engine_->SelectedTotal();
  lblSelected->setText(Q(Formatted("Total selected: %d shortcuts", n)));
  lblSelected->show();
  hasSelection_ = n > 0;
  btnNext->setEnabled(n > 0);
}

void TfrmLKWizard::vstListResultChecked(QTreeWidgetItem* item) {
  TSweepError* problem = ProblemOf(item);
  if (filling_ || !problem) return;
  const bool checked = item->checkState(0) == Qt::Checked;
  if (checked == problem->Selected) return;
  problem->Selected = !problem->Selected;
  UpdateSelected();
}

void TfrmLKWizard::vstListResultChange() {
  if (TSweepError* problem = ProblemOf(vstListResult->currentItem())) ShowDetails(*problem);
}

void TfrmLKWizard::ShowDetails(const TSweepError& problem) {
  std::string folder;
  const std::string html = DetailsHtml(*engine_, problem, kWizardLabels, folder);
  ZVHTMLDetailViewer->ShowHtml(html, folder.empty() ? std::vector<std::string>{} : std::vector<std::string>{folder});
}

void TfrmLKWizard::OnDetailPathClick(const std::string& target) { OpenFolder(target); }

void TfrmLKWizard::htmFinishSummaryHotSpotClick(const std::string&) {
  Zvhelper::ShellExecuteWrapper(Zvregistry::CurAppDir() + "Rewindo.exe", "", "Zelvo Rewindo", win::SW_SHOWNORMAL);
}

void TfrmLKWizard::HelpRouter1Help(int command, int data, bool& handled) {
  if (command != HelpRouter::HELP_FINDER) return;
  help_->ShowTopic(data == 1 ? "html\\lnkt_overview.htm" : "html\\lnkt_usage.htm");
  handled = true;
}

void TfrmLKWizard::tmrStartCleanTimer() {
  tmrCleanStart.stop();
  QApplication::processEvents();
  engine_->OnItemStatus = nullptr;
  engine_->OnProgress = [this](TZVLKSearchEngine&, int value) { Post([this, value] { pbClean->setValue(value); }); };
  engine_->OnStatus = [this](TZVLKSearchEngine&, const std::string& text, std::uint8_t kind) {
    Post([this, text, kind] {
      imgReinige->show();
      lblCleanPlugin->setText(Q(text));
      if (kind == kStatusComplete) pbClean->setValue(1000);
    });
  };
  engine_->OnCleanItem = [this](TZVLKSearchEngine&, const std::string& action, const std::string& target,
                                const std::string& progressText, int graphic) {
    Post([this, action, target, progressText, graphic] {
      if (lblCleanPluginHeader->text() != Q(action)) {
        lblCleanPluginHeader->setText(Q(action));
        const QImage picture = CataloguePicture(graphic);
        imgPlugin->setPixmap(picture.isNull() ? QPixmap() : QPixmap::fromImage(picture.scaled(16, 16)));
      }
      lblCleanTarget->setText(
          lblCleanTarget->fontMetrics().elidedText(Q(target), Qt::ElideMiddle, std::max(lblCleanTarget->width(), 100)));
      lblCleanFortschritt->setText(Q(progressText));
    });
  };
  cleanRunning_ = true;
  cleanThread_ = std::thread([this] { DoClean(); });
}

void TfrmLKWizard::DoClean() {
  try {
    engine_->Clean(true);
  } catch (const std::exception& e) {
    // The engine has closed its session and reported its last status; the summary says what
    // was fixed before the failure.
    std::fprintf(stderr, "Linkrit: the clean stopped: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Linkrit: the clean stopped after an unknown error\n");
  }
  Post([this] { imgReinige->hide(); });
  engine_->Sleep(std::chrono::milliseconds(500));
  Post([this] {
    tmrGotoFinisch.start();
    if (cleanThread_.joinable()) cleanThread_.join();
  });
  cleanRunning_ = false;
  win::MainThreadDispatcher::Queue([] {});
}

void TfrmLKWizard::tmrGotoFinish() {
  tmrGotoFinisch.stop();
  ShowPage(3);
}

}  // namespace Linkrit
