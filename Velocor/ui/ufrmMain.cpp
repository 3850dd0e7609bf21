#include "Velocor/ui/ufrmMain.h"

#include <algorithm>
#include <utility>
#include <sstream>
#include <string_view>
#include <tuple>

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QMenu>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWebEnginePage>
#include <QWebEngineUrlScheme>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvgraphics.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Viewkit/Viewkit.h"
#include "Outside/Zivuvad/Inliner.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/ui/WindowMessages.h"
#include "Units/ZVButton.h"
#include "Units/ZVExceptionHandler.h"
#include "Units/ZVPluggableHTTPHandler.h"
#include "Velocor/engine/ZVQuestionnaire.h"
#include "Velocor/engine/ZVTuningPossibilityRegister.h"
#include "Velocor/engine/host/HeadlessHost.h"
#include "Velocor/ui/OverviewTabEvents.h"

namespace {

constexpr const char* kTabOverview = "pnlOverview";
constexpr const char* kTabQuick = "pnlPossibilities1";
constexpr const char* kTabAdvisor = "pnlPossibilities2";
constexpr int kGraphicsCategory = 34;
constexpr const char* kPlacementName = "Pacemoor";
constexpr const char* kInfoBoxUrl = "zelvo://data/Pacemoor/pqm_infobox.htm";

struct TCategory {
  const char* Identifier;
  const char* Path;
  const char* Caption;
  const char* Icon;  // below the data folder's Pacemoor
};
constexpr TCategory kQuickCategoryTable[TfrmMain::kQuickCategories] = {
    {"qoc_Startup", kCategoryStartup, "System start", "ico_cat_startup_16x16.png"},
    {"qoc_Services", kCategoryServices, "Windows services", "ico_cat_services_16x16.png"},
    {"qoc_Internet", kCategoryInternet, "Internet", "ico_cat_internet_16x16.png"},
    {"qoc_SystemSettings", kCategorySystemSettings, "System settings", "ico_cat_systemsettings_16x16.png"},
    {"qoc_VisualEffects", kCategoryVisualEffects, "Visual effects", "ico_cat_visualeffects_16x16.png"},
};
constexpr TCategory kAdvisorCategoryTable[TfrmMain::kAdvisorCategories] = {
    {"pac_Programs", kCategoryPrograms, "Programs not used", "ico_cat_programs_16x16.png"},
    {"pac_PerformanceReducingFunctionality", kCategoryPerformanceReducing,
     "Functions that negatively impact performance", "ico_cat_functionality_16x16.png"},
    {"pac_Hardware", kCategoryHardware, "Hardware", "ico_cat_hardware_16x16.png"},
};

template <std::size_t N>
int CategoryIndex(const TCategory (&table)[N], const std::string& value, const char* TCategory::*field) {
  for (std::size_t i = 0; i < N; ++i)
    if (value == table[i].*field) return static_cast<int>(i);
  return -1;
}

// Item data: the row's index in the shown list, its category index, and whether it heads a group.
constexpr int kRowRole = Qt::UserRole;
constexpr int kCategoryRole = Qt::UserRole + 1;
constexpr int kGroupRole = Qt::UserRole + 2;

// Through the machine's file calls, as the program reads every file (a data folder outside the
// machine's drives is on Z:, the host's root). "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path) {
  std::string text;
  Zvhelper::ReadWholeFile(win::WinPathFromHostPath(path), 16u << 20, text);
  return text;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// A page's external resources are read from the data folder's `folder` only: relative names,
// nothing absolute, no stream names and no ".." (a script outside it never reaches the page). The
// build's data folder holds the ones it makes, such as jQuery.
bool ReadDataResource(const std::string& folder, const std::string& reference, std::string& content) {
  if (reference.empty() || reference.front() == '/' || reference.find_first_of("\\:") != std::string::npos) return false;
  for (std::size_t at = 0; at <= reference.size();) {
    const std::size_t end = std::min(reference.find('/', at), reference.size());
    const std::string_view segment(reference.data() + at, end - at);
    if (segment.empty() || segment == "." || segment == "..") return false;
    at = end + 1;
  }
  content = ReadFile(win::machine::DataFile(folder + "/" + reference));
  return !content.empty();
}

// Rows as tall as their text wrapped into the list's width (titles with their subtitles, group
// captions alike), so nothing is cut short with an ellipsis. The tree itself asks its rows' sizes
// without a width, which measures every text as one line.
class TWrappingRows : public QStyledItemDelegate {
 public:
  explicit TWrappingRows(QTreeView* view) : QStyledItemDelegate(view), view_(view) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    int depth = view_->rootIsDecorated() ? 1 : 0;
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent()) ++depth;
    // Measured as if the scroll bar were there, so its coming never cuts a last line off.
    int width = view_->viewport()->width() - depth * view_->indentation();
    if (!view_->verticalScrollBar()->isVisible())
      width -= view_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view_);
    // The style wraps only into a valid rectangle: a height as well as the width.
    QStyleOptionViewItem measured(option);
    measured.rect = QRect(0, 0, std::max(width, 1), QWIDGETSIZE_MAX);
    measured.features |= QStyleOptionViewItem::WrapText;
    QSize size = QStyledItemDelegate::sizeHint(measured, index);
    size.setHeight(size.height() + 4);
    return size;
  }

 private:
  QTreeView* view_;
};

// The possibility list: its rows are measured again whenever its width changes.
class TPossibilityTree : public QTreeWidget {
 public:
  explicit TPossibilityTree(QWidget* parent) : QTreeWidget(parent) { setItemDelegate(new TWrappingRows(this)); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QTreeWidget::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) scheduleDelayedItemsLayout();
  }
};

// A picture of the suite's graphics (category 34) as an icon; none where the catalogue or the
// data folder lacks it.
QIcon GraphicIcon(int id) {
  const std::string file = Zvgraphics::FileNameByID(id, kGraphicsCategory);
  if (file.empty()) return {};
  const std::filesystem::path path = win::machine::DataFolder() / file;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  return QIcon(QString::fromStdString(path.string()));
}

// The buttons under the details page are 170 pixels wide at least, and wide enough for their
// caption with its picture.
void FitCaption(Units::TZVButton& button) { button.setMinimumWidth(std::max(170, button.FaceWidth())); }

}  // namespace

std::string DetailsScript(const std::string& body, bool removeSettings) {
  std::string html = "<div class=\"scrollbar-fix-outer\"><div class=\"scrollbar-fix-inner\" "
                     "style=\"padding: 15px 0px 15px 15px;\">" + body + "</div></div>";
  ReplaceAll(html, "\r\n", " ");
  std::string script = "document.body.innerHTML = " + JsonQuote(html) + ";BodyLoaded();";
  if (removeSettings) script += "$(\"#settings\").remove();";
  return script + "window.scrollTo(0, 0);";
}

std::string DetailsBaseHref() {
  std::string href = QUrl::fromLocalFile(QString::fromStdString((win::machine::DataFolder() / "Pacemoor").string() + "/"))
                         .toString(QUrl::FullyEncoded)
                         .toStdString();
  ReplaceAll(href, "(", "%28");
  ReplaceAll(href, ")", "%29");
  ReplaceAll(href, "'", "%27");
  return href;
}

std::string BuildDetailsBasePage() {
  const std::filesystem::path folder = win::machine::DataFolder() / "Pacemoor";
  std::string page = ReadFile(folder / "tw_tuning_possibility_base.htm");
  if (page.empty()) return {};
  ReplaceAll(page, "#UIScheme#", Viewkit::CurrentUISchemeName());
  page = Inliner::InlineExternalResources(page, [](const std::string& reference, std::string& content) {
    return ReadDataResource("Pacemoor", reference, content);
  });
  ReplaceAll(page, "#BaseHref#", DetailsBaseHref());
  return page;
}

TfrmMain::TfrmMain(TfrmMainOptions options) : options_(std::move(options)) {
  setWindowTitle("Zelvo Velocor");
  setMinimumSize(782, 581);
  // The scanner's events come from its thread and wait until the main thread has run them.
  win::MainThreadDispatcher::SetMainThread();
  win::MainThreadDispatcher::SetWakeUp([] {
    QMetaObject::invokeMethod(qApp, [] { win::MainThreadDispatcher::Pump(); }, Qt::QueuedConnection);
  });
  // The pages' own addresses: zelvo://data/... served by the content provider.
  auto& protocol = Units::TZVPluggableHTTPHandler::GetInstance();
  protocol.SetScheme("zelvo");
  protocol.SetHost("data");
  provider_ = std::make_unique<TZVPageProvider>(*this);
  protocol.OnGetContent = [this](Units::TZVPluggableHTTPHandler* sender, const std::string& url, bool& found,
                                 Units::TMemoryStream& stream) { ProvideContent(sender, url, found, stream); };
  protocol.SetEnabled(true);
  protocol.SetUseCache(true);
  updateMessage_ = win::RegisterWindowMessage("VelocorUpdate");
  BuildLayout();

  questionnaire_ = std::make_unique<TZVQuestionnaire>();
  scanner_ = std::make_unique<TZVTuningPossibilityScanner>();
  actions_ = std::make_unique<TRecommendationActions>(*this);
  btnCommitPossibility_->OnClick = [this] { actions_->btnCommitPossibilityClick(); };
  btnIgnorePossibility_->OnClick = [this] { actions_->actIgnorePossibility_ForeverExecute(); };
  connect(findChild<QAction*>("actHidePermanently"), &QAction::triggered, this,
          [this] { actions_->actIgnorePossibility_ForeverExecute(); });
  connect(findChild<QAction*>("actHideFor30Days"), &QAction::triggered, this,
          [this] { actions_->actIgnorePossibility_For30DaysExecute(); });
  connect(btnIgnoredPossibilities_, &QToolButton::clicked, this, [this] { actions_->btnIgnoredPossibilitiesClick(); });
  connect(btnRewindo_, &QToolButton::clicked, this, [this] { actions_->actShowRewindoExecute(); });
  scanner_->OnStart = [this](TZVTuningPossibilityScanner*) {
    win::MainThreadDispatcher::Synchronize([this] { ScanStarted(); });
  };
  scanner_->OnFinish = [this](TZVTuningPossibilityScanner*, bool aborted) {
    win::MainThreadDispatcher::Synchronize([this, aborted] {
      lastAborted_ = aborted;
      ScanFinished();
    });
  };
  // The list the command line asks for opens after each finished scan; the window is shown
  // before the first scan can hand its finish over.
  std::string arg = options_.FirstArgument;
  for (char& c : arg)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  requestedList_ = arg == "/performance" ? 2 : arg == "/optimization" ? 1 : 0;
  if (options_.RegisterAreas)
    options_.RegisterAreas(*scanner_);
  else
    ZVTuningPossibilityRegister::RegisterAreas(*scanner_);

  // The undo centre's status text (it says when a backup session is running).
  bool backupRunning = false;
  btnRewindo_->setText(QString::fromStdString(UndoCenter::GetUndoStatusByApp(backupRunning)));
  btnRewindo_->setIcon(GraphicIcon(backupRunning ? 200 : 201));

  ewbDetails_->LoadHtml(QString::fromStdString(BuildDetailsBasePage()),
                        QUrl(QString::fromStdString(DetailsBaseHref())));
  scanner_->Start();
  RebuildOverviewPage();
  // The header page; a template or style sheet that fails goes to the exception policy and the
  // window lives on without it.
  Units::GuardedCall([this] { ewbTabbedNavigation_->SetNavActive(true); });
  StartMarquee();
  Viewkit::LoadFormPlacement(*this, kPlacementName, 1060, 850);
}

TfrmMain::~TfrmMain() {
  // Hand-overs the scan thread is waiting in are still served while it ends, and find the
  // window closing: nothing of it is touched after this point by the scan.
  closing_ = true;
  Viewkit::SaveFormPlacement(*this, kPlacementName);
  scanner_.reset();
  questionnaire_.reset();
  Units::TZVPluggableHTTPHandler::GetInstance().OnGetContent = nullptr;
  qApp->removeEventFilter(this);
  win::MainThreadDispatcher::SetWakeUp(nullptr);
}

void TfrmMain::BuildLayout() {
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto makeBrowser = [this](TBrowserRole role, QWidget* parent) {
    if (options_.MakeBrowser) return options_.MakeBrowser(role, parent);
    TBrowserViewOptions browserOptions;
    if (role == TBrowserRole::Details) {
      // The details page is a file page of the data folder's Pacemoor, whose texts may be copied.
      browserOptions.AllowSelection = true;
      browserOptions.FileFolder = (win::machine::DataFolder() / "Pacemoor").string() + "/";
    }
    return MakeWebBrowserView(parent, browserOptions);
  };
  ewbTabbedNavigation_ = std::make_unique<TZVHTMLTabbedNav>(makeBrowser(TBrowserRole::TabBar, central));
  ewbTabbedNavigation_->Widget()->setObjectName("ewbTabbedNavigation");
  ewbTabbedNavigation_->Widget()->setFixedHeight(130);
  column->addWidget(ewbTabbedNavigation_->Widget());

  // The two panels share one place; the tab bar shows one and hides the other.
  pnlOverview_ = new QWidget(central);
  pnlOverview_->setObjectName(kTabOverview);
  pnlPossibilities_ = new QWidget(central);
  pnlPossibilities_->setObjectName("pnlPossibilities");
  pnlPossibilities_->hide();
  column->addWidget(pnlOverview_, 1);
  column->addWidget(pnlPossibilities_, 1);
  auto* overview = new QVBoxLayout(pnlOverview_);
  overview->setContentsMargins(0, 0, 0, 0);
  ewbOverview_ = makeBrowser(TBrowserRole::Overview, pnlOverview_);
  ewbOverview_->Widget()->setObjectName("ewbOverview");
  overview->addWidget(ewbOverview_->Widget());

  auto* possibilities = new QVBoxLayout(pnlPossibilities_);
  possibilities->setContentsMargins(6, 6, 6, 6);
  ewbInfoBox_ = makeBrowser(TBrowserRole::InfoBox, pnlPossibilities_);
  ewbInfoBox_->Widget()->setFixedHeight(66);
  possibilities->addWidget(ewbInfoBox_->Widget());

  auto* splitter = new QSplitter(Qt::Horizontal, pnlPossibilities_);
  auto* listBox = new QGroupBox("Optimization recommendations", splitter);
  auto* listLayout = new QVBoxLayout(listBox);
  vstPossibilities_ = new TPossibilityTree(listBox);
  vstPossibilities_->setHeaderHidden(true);
  vstPossibilities_->setColumnCount(1);
  vstPossibilities_->setWordWrap(true);
  vstPossibilities_->setUniformRowHeights(false);
  vstPossibilities_->setRootIsDecorated(false);
  vstPossibilities_->setIconSize(QSize(32, 32));
  vstPossibilities_->header()->setStretchLastSection(true);
  listLayout->addWidget(vstPossibilities_);
  listBox->setMinimumWidth(220);
  listBox->resize(283, listBox->height());

  auto* detailsBox = new QGroupBox("Details", splitter);
  auto* detailsLayout = new QVBoxLayout(detailsBox);
  ewbDetails_ = makeBrowser(TBrowserRole::Details, detailsBox);
  detailsLayout->addWidget(ewbDetails_->Widget(), 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  btnCommitPossibility_ = new Units::TZVButton(detailsBox);
  btnCommitPossibility_->SetCaption("Accept recommendation");
  btnIgnorePossibility_ = new Units::TZVButton(detailsBox);
  btnIgnorePossibility_->SetCaption("Hide recommendation");
  auto* hideMenu = new QMenu(btnIgnorePossibility_);
  hideMenu->addAction("Hide permanently")->setObjectName("actHidePermanently");
  hideMenu->addAction("Hide for 30 days")->setObjectName("actHideFor30Days");
  btnIgnorePossibility_->SetDropdownMenu(hideMenu);
  for (Units::TZVButton* button : {btnCommitPossibility_, btnIgnorePossibility_}) {
    button->SetFontColor(7685377);
    button->setMinimumSize(170, 26);
    buttons->addWidget(button);
  }
  btnCommitPossibility_->SetGlyphFileName(Zvgraphics::FileNameByID(300, kGraphicsCategory));
  btnIgnorePossibility_->SetGlyphFileName(Zvgraphics::FileNameByID(301, kGraphicsCategory));
  FitCaption(*btnCommitPossibility_);
  FitCaption(*btnIgnorePossibility_);
  detailsLayout->addLayout(buttons);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({283, 480});
  possibilities->addWidget(splitter, 1);

  progressBar_ = new QProgressBar(central);
  progressBar_->setMaximumHeight(12);
  progressBar_->hide();
  column->addWidget(progressBar_);
  marqueeTimer_ = new QTimer(this);
  marqueeTimer_->setInterval(10);
  connect(marqueeTimer_, &QTimer::timeout, progressBar_, qOverload<>(&QWidget::update));
  setCentralWidget(central);

  btnRewindo_ = new QToolButton(this);
  btnIgnoredPossibilities_ = new QToolButton(this);
  btnIgnoredPossibilities_->hide();
  btnIgnoredPossibilities_->setIcon(GraphicIcon(202));
  for (QToolButton* button : {btnRewindo_, btnIgnoredPossibilities_})
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  statusBar()->addWidget(btnRewindo_);
  statusBar()->addPermanentWidget(btnIgnoredPossibilities_);

  changeDelay_ = new QTimer(this);
  changeDelay_->setSingleShot(true);
  changeDelay_->setInterval(10);
  connect(changeDelay_, &QTimer::timeout, this, [this] { SelectionChanged(); });
  connect(vstPossibilities_, &QTreeWidget::currentItemChanged, this, [this] { changeDelay_->start(); });
  // Ctrl+Shift+F9 keeps the quick list's setting widgets on the details page.
  auto* keep = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F9), this);
  keep->setObjectName("KeepSettings");
  connect(keep, &QShortcut::activated, this, [this] { keepSettings_ = !keepSettings_; });

  ewbDetails_->OnPageMessage = [this](const QString& text) { PageMessage(TBrowserRole::Details, text.toStdString()); };
  ewbInfoBox_->OnPageMessage = [this](const QString& text) { PageMessage(TBrowserRole::InfoBox, text.toStdString()); };
  BuildTabBar();
  HostPage(TBrowserRole::TabBar);
  HostPage(TBrowserRole::Overview);
  overviewEvents_ = std::make_unique<TZVOverViewTabEvents>(*this);
  ewbOverview_->SetExternal(overviewEvents_.get());
  ewbOverview_->OnLoadFinished = [this](bool ok) {
    if (!ok) return;
    overviewLoaded_ = true;
    if (acceleratorsShown_) ExecScript(TBrowserRole::Overview, "if (window.showAccelChars) showAccelChars();");
  };
  // Keys of the window's other controls: the form sees them first.
  qApp->installEventFilter(this);
  SetListTabsEnabled(false);
  resize(774, 554);
}

TBrowserView& TfrmMain::Browser(TBrowserRole role) const {
  switch (role) {
    case TBrowserRole::Details: return *ewbDetails_;
    case TBrowserRole::TabBar: return ewbTabbedNavigation_->Browser();
    case TBrowserRole::Overview: return *ewbOverview_;
    case TBrowserRole::InfoBox: break;
  }
  return *ewbInfoBox_;
}

void TfrmMain::PageMessage(TBrowserRole source, const std::string& text) {
  if (!actions_) return;
  actions_->HandlePageMessage(source == TBrowserRole::Details ? TPageSource::Details : TPageSource::InfoBox, text);
}

void TfrmMain::SetDetailsPageLoaded() {
  detailsLoaded_ = true;

  if (OnDetailsLoaded) OnDetailsLoaded();
}

void TfrmMain::StartMarquee() {
  marqueeTimer_->start();
  Viewkit::SetMarqueeStyle(*progressBar_, Zvregistry::CurrentOS() < 7 ? 200 : 50);
  progressBar_->raise();
  progressBar_->show();
}

void TfrmMain::StopMarquee() {
  progressBar_->hide();
  marqueeTimer_->stop();
}

void TfrmMain::SetListTabsEnabled(bool enabled) {
  for (const char* name : {kTabQuick, kTabAdvisor})
    if (TZVHTMLTabbedNavTab* tab = ewbTabbedNavigation_->NavTabs().FindTab(name)) tab->SetEnabled(enabled);
}

bool TfrmMain::ListTabsEnabled() const {
  auto& tabs = ewbTabbedNavigation_->NavTabs();
  return tabs.FindTab(kTabQuick) && tabs.FindTab(kTabQuick)->Enabled() && tabs.FindTab(kTabAdvisor) &&
         tabs.FindTab(kTabAdvisor)->Enabled();
}

void TfrmMain::ActivateTab(const char* name) {
  TZVHTMLTabbedNavTab* tab = ewbTabbedNavigation_->NavTabs().FindTab(name);
  if (!tab) throw std::runtime_error(std::string("Cannot find NavTab with id ") + name + " to switch");
  // Activation reports the change (NavOnBeforeTabChange); a tab already active reports nothing,
  // so the window takes the change itself.
  if (tab->Active())
    NavOnBeforeTabChange(name);
  else
    tab->SetActive(true);
}

void TfrmMain::ShowOverviewTab() { ActivateTab(kTabOverview); }
void TfrmMain::ShowQuickTab() { ActivateTab(kTabQuick); }
void TfrmMain::ShowAdvisorTab() { ActivateTab(kTabAdvisor); }

void TfrmMain::NavOnBeforeTabChange(const std::string& tabName) {
  listMode_ = tabName == kTabQuick ? 1 : tabName == kTabAdvisor ? 2 : 0;
  if (listMode_ == 0) {
    RebuildOverviewPage();
    return;
  }
  requestedList_ = listMode_;
  RebuildPossibilityList();
}

void TfrmMain::ScanStarted() {
  if (closing_) return;
  ShowOverviewTab();
  if (overviewPages_->ShowOverview()) {
    overviewPages_->SetShowOverview(false);
    RebuildOverviewPage();
  }
  StartMarquee();
  SetListTabsEnabled(false);
}

void TfrmMain::ScanFinished() {
  if (closing_) return;
  ++finishedScans_;
  if (!lastAborted_ && scanner_->EnumPossibilities(all_)) {
    quickList_.clear();
    advisorList_.clear();
    for (const auto& p : all_) {
      if (p->GetKind() == kKindQuickOptimization) quickList_.push_back(p);
      if (p->GetKind() == kKindPerformanceAdvisor) advisorList_.push_back(p);
    }
    CountPossibilities();
    SetListTabsEnabled(true);
    StopMarquee();
    overviewPages_->SetShowOverview(true);
    RebuildOverviewPage();
    ShowOverviewTab();
    if (requestedList_ == 1) ShowQuickTab();
    if (requestedList_ == 2) ShowAdvisorTab();
  }
  if (OnScanHandled) OnScanHandled();
}

std::uint8_t TfrmMain::GetPossibilityState(IZVTuningPossibility& possibility) {
  return THeadlessHost::GetPossibilityState(possibility);
}

bool TfrmMain::NeedsAttention(IZVTuningPossibility& possibility) { return THeadlessHost::NeedsAttention(possibility); }

void TfrmMain::CountPossibilities() {
  counts_ = {};
  // The state's bits in this order: open, else optimal, else ignored (hidden counts nowhere).
  auto count = [this](int category, auto& open, auto& ignored, auto& optimal, IZVTuningPossibility& p) {
    const std::uint8_t state = GetPossibilityState(p);
    int* total = nullptr;
    int* perCategory = nullptr;
    if (state & 4) {
      total = &counts_.Open;
      if (category >= 0) perCategory = &open[category];
    } else if (state & 2) {
      total = &counts_.Optimal;
      if (category >= 0) perCategory = &optimal[category];
    } else if (state & 1) {
      total = &counts_.Ignored;
      if (category >= 0) perCategory = &ignored[category];
    }
    if (total) ++*total;
    if (perCategory) ++*perCategory;
  };
  for (const auto& p : quickList_)
    count(CategoryIndex(kQuickCategoryTable, p->GetCategory(), &TCategory::Path), counts_.QuickOpen,
          counts_.QuickIgnored, counts_.QuickOptimal, *p);
  for (const auto& p : advisorList_)
    count(CategoryIndex(kAdvisorCategoryTable, p->GetCategory(), &TCategory::Path), counts_.AdvisorOpen,
          counts_.AdvisorIgnored, counts_.AdvisorOptimal, *p);

  btnIgnoredPossibilities_->setVisible(counts_.Ignored != 0);
  btnIgnoredPossibilities_->setText(counts_.Ignored == 1
                                        ? QString("1 recommendation hidden")
                                        : QString("%1 recommendations hidden").arg(counts_.Ignored));
  BroadcastCounts();
}

void TfrmMain::BroadcastCounts() {
  if (updateMessage_ == 0) return;
  const std::pair<win::WPARAM, win::LPARAM> messages[] = {
      {1, counts_.Open}, {2, counts_.Ignored}, {3, counts_.Optimal}, {0, 0}};
  for (const auto& [kind, value] : messages)
    win::PostMessage(win::HWND_BROADCAST, updateMessage_, kind & 0x7F, value);
}

std::vector<QTreeWidgetItem*> TfrmMain::PossibilityRows() const {
  std::vector<QTreeWidgetItem*> rows;
  for (int i = 0; i < vstPossibilities_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* top = vstPossibilities_->topLevelItem(i);
    if (!top->data(0, kGroupRole).toBool()) {
      rows.push_back(top);
      continue;
    }
    for (int j = 0; j < top->childCount(); ++j) rows.push_back(top->child(j));
  }
  return rows;
}

QTreeWidgetItem* TfrmMain::ItemOf(const IZVTuningPossibility& possibility) const {
  for (QTreeWidgetItem* row : PossibilityRows()) {
    const int index = row->data(0, kRowRole).toInt();
    if (index >= 0 && index < static_cast<int>(shown_.size()) && shown_[index].get() == &possibility) return row;
  }
  return nullptr;
}

void TfrmMain::RebuildPossibilityList() {
  const TPossibilityList* list = listMode_ == 1 ? &quickList_ : listMode_ == 2 ? &advisorList_ : nullptr;
  RequestInfoBoxReload();
  selected_.reset();
  changeDelay_->stop();
  {
    const QSignalBlocker block(vstPossibilities_);
    // The list paints again however the rebuild ends.
    struct TPaintsAgain {
      QWidget* list;
      ~TPaintsAgain() { list->setUpdatesEnabled(true); }
    } paintsAgain{vstPossibilities_};
    vstPossibilities_->setUpdatesEnabled(false);
    vstPossibilities_->clear();
    shown_.clear();
    const QIcon defaultIcon = GraphicIcon(101);
    if (list)
      for (const auto& p : *list)
        if (QTreeWidgetItem* row = PossibilityRow(*p, defaultIcon)) {
          row->setData(0, kRowRole, static_cast<int>(shown_.size()));
          shown_.push_back(p);
          vstPossibilities_->addTopLevelItem(row);
        }
    Regroup();
  }
  const auto rows = PossibilityRows();
  if (!rows.empty()) vstPossibilities_->setCurrentItem(rows.front());
  UpdateActionButtons();
  ShowPossibility();
}

QTreeWidgetItem* TfrmMain::PossibilityRow(IZVTuningPossibility& p, const QIcon& defaultIcon) {
  // A possibility that cannot answer (its service has gone since the scan, say) is listed with
  // the reason, so the rest of the list lives on and the user sees which one failed.
  std::string text, reason;
  QIcon picture;
  bool failed = false;
  try {
    if (!NeedsAttention(p)) return nullptr;
    text = THeadlessHost::ListText(p);
    int imageId = 0;
    HICON icon = nullptr;
    if (p.GetListIcon(imageId, icon) == 1) picture = GraphicIcon(imageId);
  } catch (...) {
    failed = true;
    reason = OneLineReason(std::current_exception());
    try {
      if (text.empty()) text = p.GetTitle();
    } catch (...) {
    }
  }
  auto* row = new QTreeWidgetItem();
  row->setData(0, kCategoryRole, -1);
  if (!failed) {
    // Title and subtitle on lines of their own; the list wraps what is wider than itself.
    row->setText(0, QString::fromStdString(text).replace("\r\n", "\n"));
    row->setIcon(0, picture.isNull() ? defaultIcon : picture);
    return row;
  }
  const std::string note = std::string(kCannotBeChecked) + (reason.empty() ? "." : ": " + reason);
  row->setText(0, QString::fromStdString(text + "\n" + note));
  row->setToolTip(0, QString::fromStdString(note));
  row->setIcon(0, vstPossibilities_->style()->standardIcon(QStyle::SP_MessageBoxWarning));
  row->setForeground(0, QColor(192, 57, 43));
  return row;
}

void TfrmMain::Regroup() {
  // Takes every row out, then hangs each under its category's header in table order; rows of no
  // category stay at the top level after the groups. Headers without rows are not shown.
  std::vector<QTreeWidgetItem*> rows;
  while (vstPossibilities_->topLevelItemCount() > 0) {
    QTreeWidgetItem* top = vstPossibilities_->takeTopLevelItem(0);
    if (top->data(0, kGroupRole).toBool()) {
      for (QTreeWidgetItem* child : top->takeChildren()) rows.push_back(child);
      delete top;
    } else {
      rows.push_back(top);
    }
  }
  const bool quick = listMode_ == 1;
  const int groups = quick ? kQuickCategories : kAdvisorCategories;
  std::vector<QTreeWidgetItem*> headers;
  for (int g = 0; g < groups; ++g) {
    auto* header = new QTreeWidgetItem();
    header->setText(0, quick ? kQuickCategoryTable[g].Caption : kAdvisorCategoryTable[g].Caption);
    header->setData(0, kGroupRole, true);
    header->setFlags(Qt::ItemIsEnabled);
    QFont font = header->font(0);
    font.setBold(true);
    header->setFont(0, font);
    headers.push_back(header);
    vstPossibilities_->addTopLevelItem(header);
  }
  std::vector<QTreeWidgetItem*> loose;
  for (QTreeWidgetItem* row : rows) {
    const std::string path = shown_[row->data(0, kRowRole).toInt()]->GetCategory();
    const int category = quick ? CategoryIndex(kQuickCategoryTable, path, &TCategory::Path)
                               : CategoryIndex(kAdvisorCategoryTable, path, &TCategory::Path);
    row->setData(0, kCategoryRole, category);
    if (category >= 0)
      headers[category]->addChild(row);
    else
      loose.push_back(row);
  }
  for (QTreeWidgetItem* row : loose) vstPossibilities_->addTopLevelItem(row);
  for (QTreeWidgetItem* header : headers) header->setHidden(header->childCount() == 0);
  vstPossibilities_->expandAll();
}

void TfrmMain::SelectionChanged() {
  QTreeWidgetItem* item = vstPossibilities_->currentItem();
  selected_.reset();
  if (item && !item->data(0, kGroupRole).toBool()) {
    const int index = item->data(0, kRowRole).toInt();
    if (index >= 0 && index < static_cast<int>(shown_.size())) selected_ = shown_[index];
  }
  UpdateActionButtons();
  ShowPossibility();
}

void TfrmMain::RemovePossibilityNode(IZVTuningPossibility& possibility) {
  QTreeWidgetItem* item = ItemOf(possibility);
  if (!item) return;
  auto rows = PossibilityRows();
  const auto at = std::find(rows.begin(), rows.end(), item) - rows.begin();
  QTreeWidgetItem* next = nullptr;
  if (at + 1 < static_cast<std::ptrdiff_t>(rows.size()))
    next = rows[at + 1];
  else if (at > 0)
    next = rows[at - 1];
  {
    const QSignalBlocker block(vstPossibilities_);
    delete item;
    Regroup();
  }
  if (next) {
    vstPossibilities_->setCurrentItem(next);
    changeDelay_->stop();
    SelectionChanged();
    return;
  }
  selected_.reset();
  UpdateActionButtons();
  ShowPossibility();
}

void TfrmMain::ShowPossibility() {
  const std::string body = selected_ ? selected_->GetHTML() : std::string();
  if (!selected_) {
    ExecScript(TBrowserRole::Details, "document.body.innerHTML = \"\";");
    return;
  }
  ExecScript(TBrowserRole::Details, DetailsScript(body, listMode_ == 1 && !keepSettings_));
}

void TfrmMain::UpdateActionButtons() {
  btnIgnorePossibility_->setEnabled(selected_ != nullptr);
  if (!selected_) {
    btnCommitPossibility_->setVisible(listMode_ == 1);
    btnCommitPossibility_->setEnabled(false);
  } else if (listMode_ == 1) {
    btnCommitPossibility_->setVisible(true);
    btnCommitPossibility_->SetCaption("Accept recommendation");
    FitCaption(*btnCommitPossibility_);
    btnCommitPossibility_->setEnabled(true);
  } else {
    const bool visible = !selected_->IsCommitHidden();
    btnCommitPossibility_->setVisible(visible);
    if (visible) {
      btnCommitPossibility_->SetCaption("Confirm selection");
      FitCaption(*btnCommitPossibility_);
      btnCommitPossibility_->setEnabled(selected_->IsModified());
    }
  }
}

void TfrmMain::RebuildOverviewPage() {
  TZVOverviewPages& pages = *overviewPages_;
  pages.UIScheme = Viewkit::CurrentUISchemeName();
  if (pages.ShowOverview()) {
    pages.ClearQuickOptCategories();
    for (int i = 0; i < kQuickCategories; ++i)
      pages.AddQuickOptCategory(kQuickCategoryTable[i].Identifier, kQuickCategoryTable[i].Caption, counts_.QuickOpen[i],
                                kQuickCategoryTable[i].Icon);
    pages.ClearPerfAdvisorCategories();
    for (int i = 0; i < kAdvisorCategories; ++i)
      pages.AddPerfAdvisorCategory(kAdvisorCategoryTable[i].Identifier, kAdvisorCategoryTable[i].Caption,
                                   counts_.AdvisorOpen[i], kAdvisorCategoryTable[i].Icon);
  }
  // The same page again is not reloaded: no flicker, and the page keeps its focus and state.
  std::string html = pages.GetPageHTML();
  if (html == overviewHtml_) return;
  overviewHtml_ = std::move(html);
  overviewLoaded_ = false;
  ewbOverview_->LoadHtml(QString::fromStdString(overviewHtml_), QUrl("zelvo://res/"));
}

std::vector<TZVPageAction> TfrmMain::PageActions() const {
  std::vector<TZVPageAction> out;
  for (int i = 0; i < actionList_.Count(); ++i) {
    const TZVAction& action = actionList_[i];
    out.push_back({action.Name, action.Caption, action.IsVisible(), action.IsEnabled()});
  }
  return out;
}

bool TfrmMain::ExecutePageAction(const std::string& name) {
  // Only what the page shown lists, and only while it is enabled.
  const TZVAction* action = actionList_.Find(name);
  if (!action || !overviewPages_->PageListsAction(action->Name)) return false;
  return actionList_.Execute(action->Name);
}

void TfrmMain::SelectFirstRowOfCategory(int category) {
  for (QTreeWidgetItem* row : PossibilityRows())
    if (category >= 0 && row->data(0, kCategoryRole).toInt() == category) {
      vstPossibilities_->setCurrentItem(row);
      return;
    }
}

void TfrmMain::OpenQuickCategory(const std::string& name) {
  ShowQuickTab();
  SelectFirstRowOfCategory(CategoryIndex(kQuickCategoryTable, name, &TCategory::Identifier));
}

void TfrmMain::OpenAdvisorCategory(const std::string& name) {
  ShowAdvisorTab();
  SelectFirstRowOfCategory(CategoryIndex(kAdvisorCategoryTable, name, &TCategory::Identifier));
}

void TfrmMain::ExecScript(TBrowserRole browser, const std::string& code) {
  if (QThread::currentThread() != thread()) return;  // pages run script on the main thread only
  if (browser == TBrowserRole::TabBar) {
    ewbTabbedNavigation_->ExecScript(code);
    return;
  }
  Browser(browser).ExecScript(QString::fromStdString(code));
}

void TfrmMain::ProvideContent(Units::TZVPluggableHTTPHandler* sender, const std::string& url, bool& found,
                              Units::TMemoryStream& stream) {
  provider_->ProvideContent(sender, url, found, stream);
}

bool TfrmMain::GetInfoBoxField(const std::string& name, std::string& value) const {
  return provider_->GetInfoBoxField(name, value);
}

int TfrmMain::OpenCount(std::uint8_t list, int category) const {
  if (list == 1 && category >= 0 && category < kQuickCategories) return counts_.QuickOpen[category];
  if (list == 2 && category >= 0 && category < kAdvisorCategories) return counts_.AdvisorOpen[category];
  return 0;
}

bool TfrmMain::GetResource(const std::string& name, Units::TMemoryStream& stream) {
  std::string content;
  if (!overviewPages_->GetResource(name, content)) return false;
  stream.Write(content.data(), content.size());
  return true;
}

void TfrmMain::RequestInfoBoxReload() {
  // Queued, as the window message it stands for: several requests in one pass still reload.
  QMetaObject::invokeMethod(this, [this] { ReloadInfoBox(); }, Qt::QueuedConnection);
}

void TfrmMain::ReloadInfoBox() {
  ++infoBoxReloads_;
  // The page comes from the program's own scheme; without its handler there is nothing to show.
  if (!QWebEngineUrlScheme::schemeByName("zelvo").name().isEmpty()) ewbInfoBox_->Navigate(QUrl(kInfoBoxUrl));
}

void TfrmMain::BuildActions() {
  auto add = [this](const char* name, const char* caption, const char* hint, std::function<void()> execute,
                    std::function<bool()> enabled = {}) {
    TZVAction action;
    action.Name = name;
    action.Caption = caption;
    action.Hint = hint;
    action.Execute = std::move(execute);
    action.Enabled = std::move(enabled);
    return &actionList_.Add(std::move(action));
  };
  add("actQuickOptOptimizeAll", kOptimizeAllCaption, "", [this] { actions_->actQuickOptOptimizeAllExecute(); },
      [this] { return actions_ && actions_->actQuickOptOptimizeAllEnabled(); });
  add("actQuickOptShowDetails", kShowDetailsCaption, "", [this] { actions_->actQuickOptShowDetailsExecute(); });
  add("actPerfAdviserShowDetails", kShowDetailsCaption, "", [this] { actions_->actPerfAdviserShowDetailsExecute(); });
  add("actShowQuestionnaire", "&Change profile", "", [this] { actions_->actShowQuestionnaireExecute(); });
  add("actShowRewindo", "&Rewindo", "", [this] { actions_->actShowRewindoExecute(); });
  add("actHelp", "&Help", "Help", [this] { hrMain_.HelpCommand(HelpRouter::HELP_FINDER); });
  overviewPages_->Actions = [this] { return PageActions(); };
  // The contents command shows the introduction instead of the help's own first page.
  hrMain_.OnHelp = [this](int command, int, bool& handled) {
    if (command != HelpRouter::HELP_FINDER) return;
    ShowHelpIntro();
    handled = true;
  };
}

void TfrmMain::BuildTabBar() {
  BuildActions();
  TZVHTMLTabbedNav& nav = *ewbTabbedNavigation_;
  nav.NavDataDir = "zelvo://data/";
  nav.NavSourceDir = "zelvo://res/";
  nav.NavImgDir = "Pacemoor/";
  nav.NavXMLURL = "zelvo://res/NavDataTemplate.xml";
  nav.NavXSLURL = "zelvo://res/TabbedNavigation.xsl";
  nav.NavLogoTitle = "Zelvo";
  nav.NavLogoName = "Velocor";
  nav.UIScheme = [] { return Viewkit::CurrentUISchemeName(); };
  const std::tuple<const char*, QWidget*, const char*, bool> tabs[] = {
      {kTabOverview, pnlOverview_, "&Overview", true},
      {kTabQuick, pnlPossibilities_, "&Quick optimization", false},
      {kTabAdvisor, pnlPossibilities_, "&Performance advisor", false}};
  for (const auto& [name, control, caption, enabled] : tabs) {
    TZVHTMLTabbedNavTab& tab = nav.NavTabs().Add();
    tab.SetName(name);
    tab.SetBoundControl(control);
    tab.SetCaption(caption);
    tab.SetEnabled(enabled);
  }
  nav.NavTabs().FindTab(kTabOverview)->SetActive(true);
  struct TButton {
    const char* Name;
    const char* Action;
    const char* Icon;
  };
  for (const TButton& b : {TButton{"btnRewindo", "actShowRewindo", "ico_alpha_Rewindo_24x24.png"},
                           TButton{"btnChangeProfile", "actShowQuestionnaire", "ico_alpha_Profile_24x24.png"},
                           TButton{"btnHelp", "actHelp", "ico_alpha_Help_24x24.png"}}) {
    TZVHTMLTabbedNavButton& button = nav.NavButtons().Add();
    button.SetName(b.Name);
    button.SetAction(const_cast<TZVAction*>(actionList_.Find(b.Action)));
    button.IconSrc = b.Icon;
    button.IconWidth = 24;
    button.IconHeight = 24;
  }
  nav.NavOnBeforeTabChange = [this](TZVHTMLTabbedNav&, const std::string&, const std::string& newTab, bool&) {
    NavOnBeforeTabChange(newTab);
  };
  nav.NavOnSelectNextControl = [this](TZVHTMLTabbedNav&) { SelectControlAfterTabBar(); };
  nav.NavOnSelectPrevControl = [this](TZVHTMLTabbedNav&) { SelectControlAfterTabBar(); };
  nav.OnPageLoaded = [this] { tabBarLoaded_ = true; };
  // Alerts of the header page show nothing.
  nav.Browser().OnPageMessage = [this](const QString& text) {
    if (actions_) actions_->HandlePageMessage(TPageSource::TabBar, text.toStdString());
  };
}

void TfrmMain::HostPage(TBrowserRole role) {
  TBrowserView& browser = Browser(role);
  const TBrowserRole other = role == TBrowserRole::TabBar ? TBrowserRole::Overview : TBrowserRole::TabBar;
  browser.OnHelpKey = [this] { ShowHelpIntro(); };
  browser.OnAltPressed = [this] { ShowKeyboardCues(); };
  // The page's own access key first, then the other keyboard-facing page's.
  browser.OnAltKey = [this, role, other](int key) {
    ShowKeyboardCues();
    return OfferKey(role, key) || OfferKey(other, key);
  };
}

void TfrmMain::ShowHelpIntro() { hrMain_.ShowTopic("html\\vl_intro.htm"); }

void TfrmMain::ShowKeyboardCues() {
  if (acceleratorsShown_) return;
  acceleratorsShown_ = true;
  ewbTabbedNavigation_->ShowAccelChars(true);
  ewbTabbedNavigation_->ShowFocusRect(true);
  if (overviewLoaded_) ExecScript(TBrowserRole::Overview, "if (window.showAccelChars) showAccelChars();");
}

bool TfrmMain::OfferKey(TBrowserRole page, int key) {
  if (!((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))) return false;
  const QChar letter(key);
  const TZVPageExternal& external = page == TBrowserRole::TabBar
                                        ? static_cast<const TZVPageExternal&>(ewbTabbedNavigation_->External())
                                        : *overviewEvents_;
  if (page != TBrowserRole::TabBar && page != TBrowserRole::Overview) return false;
  if (!external.HasAccessKey(letter)) return false;
  Browser(page).ExecScript(QString::fromStdString("if (window.zelvoAccessKey) zelvoAccessKey(" +
                                                  JsonQuote(QString(letter).toStdString()) + ");"));
  return true;
}

bool TfrmMain::ChildKey(int key) {
  if (OfferKey(TBrowserRole::TabBar, key)) return true;
  if (!overviewEvents_->HasAccessKey(QChar(key))) return false;
  if (ewbTabbedNavigation_->GetActiveTabName() == kTabOverview) {
    OfferKey(TBrowserRole::Overview, key);
    return false;
  }
  // The overview has the key but is hidden: show it, then offer the key once more.
  ShowOverviewTab();
  return OfferKey(TBrowserRole::Overview, key);
}

void TfrmMain::SelectControlAfterTabBar() {
  if (ewbTabbedNavigation_->GetActiveTabName() == kTabOverview) {
    ewbOverview_->FocusPage();
    return;
  }
  vstPossibilities_->setFocus(Qt::TabFocusReason);
}

void TfrmMain::SelectNextFromOverview() {
  if (ewbTabbedNavigation_->GetActiveTabName() == kTabOverview) {
    ewbTabbedNavigation_->Browser().FocusPage();
    return;
  }
  vstPossibilities_->setFocus(Qt::TabFocusReason);
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  if (widget->window() != this) return false;
  // The pages' keys go through their own views.
  for (TBrowserRole role : {TBrowserRole::TabBar, TBrowserRole::Overview, TBrowserRole::InfoBox, TBrowserRole::Details}) {
    QWidget* view = Browser(role).Widget();
    if (view == widget || view->isAncestorOf(widget)) return false;
  }
  auto& key = *static_cast<QKeyEvent*>(event);
  if (key.key() == Qt::Key_F1) {
    hrMain_.HelpCommand(HelpRouter::HELP_FINDER);
    return true;
  }
  if (key.key() == Qt::Key_Alt) {
    ShowKeyboardCues();
    return false;
  }
  if ((key.modifiers() & Qt::AltModifier) && !(key.modifiers() & Qt::ControlModifier)) {
    ShowKeyboardCues();
    return ChildKey(key.key());
  }
  return false;
}
