#pragma once
// TfrmMain: the optimizer's main window. It owns the scanner and its areas, the questionnaire
// model and the two possibility lists; it counts the possibilities by state and category,
// broadcasts the counts as "VelocorUpdate", and keeps the list, the details page, the buttons and
// the status bar in step with the selection. The pages live in browsers behind TBrowserView, so
// tests can watch what the window asks of them without starting a browser.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QString>
#include <QUrl>

#include "Outside/HelpRouter/HelpRouter.h"
#include "Platform/core/WinTypes.h"
#include "Velocor/engine/ZVTuningPossibilityScanner.h"
#include "Velocor/ui/BrowserView.h"
#include "Velocor/ui/RecommendationActions.h"
#include "Velocor/ui/ZVActionList.h"
#include "Velocor/ui/ZVHTMLTabbedNav.h"
#include "Velocor/ui/ZVOverviewPages.h"
#include "Velocor/ui/ZVPageProvider.h"

class QIcon;
class QLabel;
class QProgressBar;
class QStackedWidget;
class QKeyEvent;
class TZVOverViewTabEvents;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class TZVQuestionnaire;
namespace Units {
class TZVButton;
}

using PossibilityPtr = TPossibilityRef;

// The second line of a list row whose possibility could not answer, before its reason.
inline constexpr const char* kCannotBeChecked = "This recommendation cannot be checked";

// Which of the window's pages a browser shows.
enum class TBrowserRole { InfoBox, Details, TabBar, Overview };

struct TfrmMainOptions {
  // Adds the scan areas to the scanner (the optimizer's twelve when empty).
  std::function<void(TZVTuningPossibilityScanner&)> RegisterAreas;
  // Makes the browsers (web engine views when empty).
  std::function<std::unique_ptr<TBrowserView>(TBrowserRole, QWidget* parent)> MakeBrowser;
  // The program's first command-line argument.
  std::string FirstArgument;
};

// The details page body as script: the body text wrapped, its line breaks made blanks, then the
// whole text as a JSON string (so no character of it can end the string or run as script),
// assigned to the page's body; then the page's own start and, on request, the removal of the
// settings part.
std::string DetailsScript(const std::string& body, bool removeSettings);
// The details base page from `<data folder>Pacemoor\tw_tuning_possibility_base.htm`: the UI
// scheme, the inlined script and the base address filled in; empty when the file is unreadable.
std::string BuildDetailsBasePage();
// The folder the details page's relative addresses resolve against, as an encoded file URL.
std::string DetailsBaseHref();

class TfrmMain : public QMainWindow, public IRecommendationHost, public IPageProviderHost {
 public:
  enum TQuickOptimizationCategory { qoc_Startup, qoc_Services, qoc_Internet, qoc_SystemSettings, qoc_VisualEffects };
  enum TPerformanceAdvisorCategory { pac_Programs, pac_PerformanceReducingFunctionality, pac_Hardware };
  static constexpr int kQuickCategories = 5;
  static constexpr int kAdvisorCategories = 3;

  using TCounts = TPossibilityCounts;

  explicit TfrmMain(TfrmMainOptions options = {});
  ~TfrmMain() override;

  // The synchronised halves of the scanner's events.
  void ScanStarted();
  void ScanFinished();

  void CountPossibilities() override;
  void BroadcastCounts() override;
  std::uint8_t GetPossibilityState(IZVTuningPossibility& possibility) override;
  bool NeedsAttention(IZVTuningPossibility& possibility) override;
  void RebuildPossibilityList() override;
  void RebuildOverviewPage() override;
  void ShowPossibility() override;
  void UpdateActionButtons() override;
  void RemovePossibilityNode(IZVTuningPossibility& possibility) override;
  void RequestInfoBoxReload() override;
  void ShowOverviewTab() override;
  void ShowQuickTab() override;
  void ShowAdvisorTab() override;
  void SetDetailsPageLoaded() override;
  QWidget* DialogOwner() override { return this; }
  void OpenQuickCategory(const std::string& name);
  void OpenAdvisorCategory(const std::string& name);
  void ExecScript(TBrowserRole browser, const std::string& code);
  // The content of a zelvo:// address, for the protocol handler (main thread).
  void ProvideContent(Units::TZVPluggableHTTPHandler* sender, const std::string& url, bool& found,
                      Units::TMemoryStream& stream);
  // The info box template's fields.
  bool GetInfoBoxField(const std::string& name, std::string& value) const;
  int OpenCount(std::uint8_t list, int category) const override;
  // zelvo://res/<name>: the Overview tab's page resources, cached for the window's life.
  bool GetResource(const std::string& name, Units::TMemoryStream& stream) override;
  TZVOverviewPages& OverviewPages() { return *overviewPages_; }
  // The tab bar's change, with the new tab's name.
  void NavOnBeforeTabChange(const std::string& tabName);
  // The window's named actions: the tab bar's buttons and the pages' executeAction run these.
  const TZVActionList& ActionList() const { return actionList_; }
  // The overview page's executeAction: an action the page shown lists, only while it is enabled;
  // true when it ran.
  bool ExecutePageAction(const std::string& name);
  // The named actions as the overview page lists them, each up to date.
  std::vector<TZVPageAction> PageActions() const;
  // Shows the help's introduction topic.
  void ShowHelpIntro();
  // Alt and `key` (a Qt key code): offered to a keyboard-facing page (TabBar or Overview); true
  // when the page has that access key, which then runs there.
  bool OfferKey(TBrowserRole page, int key);
  // Alt and `key` pressed in a control of the window that is no page: true when the window
  // claims it.
  bool ChildKey(int key);
  // The page's last focusable element was left with the Tab key.
  void SelectNextFromOverview();
  bool OverviewLoaded() const { return overviewLoaded_; }
  bool AcceleratorsShown() const { return acceleratorsShown_; }
  TZVOverViewTabEvents& OverviewExternal() const { return *overviewEvents_; }

  // 0 overview, 1 quick optimization, 2 performance advisor.
  std::uint8_t ListMode() const override { return listMode_; }
  std::uint8_t RequestedList() const { return requestedList_; }
  PossibilityPtr SelectedPossibility() const override { return selected_; }
  const TPossibilityList& QuickList() const override { return quickList_; }
  const TPossibilityList& AdvisorList() const override { return advisorList_; }
  const TCounts& Counts() const override { return counts_; }
  TZVQuestionnaire& Questionnaire() override { return *questionnaire_; }
  TZVTuningPossibilityScanner& Scanner() override { return *scanner_; }
  // What the user's actions on recommendations do (page messages, buttons).
  TRecommendationActions& Actions() { return *actions_; }

  bool TabBarLoaded() const { return tabBarLoaded_; }
  bool KeepSettings() const { return keepSettings_; }
  bool DetailsLoaded() const { return detailsLoaded_; }
  bool ListTabsEnabled() const;
  bool LastScanAborted() const { return lastAborted_; }
  int FinishedScans() const { return finishedScans_; }
  int InfoBoxReloads() const { return infoBoxReloads_; }
  win::UINT UpdateMessage() const { return updateMessage_; }

  // Controls, for the recommendation actions and for tests.
  QTreeWidget* PossibilityTree() const { return vstPossibilities_; }
  Units::TZVButton* CommitButton() const { return btnCommitPossibility_; }
  Units::TZVButton* IgnoreButton() const { return btnIgnorePossibility_; }
  QToolButton* IgnoredButton() const { return btnIgnoredPossibilities_; }
  QProgressBar* Marquee() const { return progressBar_; }
  TZVHTMLTabbedNav& TabBar() const { return *ewbTabbedNavigation_; }
  TBrowserView& Browser(TBrowserRole role) const;

  // A page message from one of the browsers.
  void PageMessage(TBrowserRole source, const std::string& text);
  // Runs after every handled finish of a scan and after the details page reports "#onLoad".
  std::function<void()> OnScanHandled;
  std::function<void()> OnDetailsLoaded;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<TZVOverviewPages> overviewPages_ = std::make_unique<TZVOverviewPages>();
  void BuildActions();
  void BuildTabBar();
  void HostPage(TBrowserRole role);
  void ShowKeyboardCues();
  void SelectControlAfterTabBar();
  void BuildLayout();
  void StartMarquee();
  void StopMarquee();
  void SetListTabsEnabled(bool enabled);
  void ActivateTab(const char* name);
  void SelectionChanged();
  // The list row of a possibility that needs attention (null for one that does not); one whose
  // answers raise gets a row that says so.
  QTreeWidgetItem* PossibilityRow(IZVTuningPossibility& possibility, const QIcon& defaultIcon);
  void Regroup();
  void SelectFirstRowOfCategory(int category);
  QTreeWidgetItem* ItemOf(const IZVTuningPossibility& possibility) const;
  std::vector<QTreeWidgetItem*> PossibilityRows() const;
  void ReloadInfoBox();

  TfrmMainOptions options_;
  std::unique_ptr<TZVQuestionnaire> questionnaire_;
  std::unique_ptr<TZVTuningPossibilityScanner> scanner_;
  std::unique_ptr<TRecommendationActions> actions_;
  std::unique_ptr<TZVPageProvider> provider_;
  TPossibilityList all_, quickList_, advisorList_;
  TPossibilityList shown_;  // the possibilities of the rows, in list order
  PossibilityPtr selected_;
  TCounts counts_;
  std::uint8_t listMode_ = 0;
  std::uint8_t requestedList_ = 0;
  bool tabBarLoaded_ = false;
  bool keepSettings_ = false;
  bool detailsLoaded_ = false;
  bool lastAborted_ = false;
  bool closing_ = false;
  bool overviewLoaded_ = false;
  std::string overviewHtml_;  // the page the overview browser was last given
  bool acceleratorsShown_ = false;
  TZVActionList actionList_;
  HelpRouter::THelpRouter hrMain_;
  int finishedScans_ = 0;
  int infoBoxReloads_ = 0;
  win::UINT updateMessage_ = 0;

  QWidget* pnlOverview_ = nullptr;
  QWidget* pnlPossibilities_ = nullptr;
  QTreeWidget* vstPossibilities_ = nullptr;
  Units::TZVButton* btnCommitPossibility_ = nullptr;
  Units::TZVButton* btnIgnorePossibility_ = nullptr;
  QToolButton* btnRewindo_ = nullptr;
  QToolButton* btnIgnoredPossibilities_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QTimer* marqueeTimer_ = nullptr;
  QTimer* changeDelay_ = nullptr;
  std::unique_ptr<TZVHTMLTabbedNav> ewbTabbedNavigation_;
  std::unique_ptr<TBrowserView> ewbOverview_;
  std::unique_ptr<TZVOverViewTabEvents> overviewEvents_;
  std::unique_ptr<TBrowserView> ewbInfoBox_;
  std::unique_ptr<TBrowserView> ewbDetails_;
};
