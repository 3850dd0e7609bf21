#pragma once
// What the optimizer's main window does when the user acts on recommendations: the page messages
// of the details page, the info box and the tab bar; accept one; optimize all quick ones; hide
// one for good or for 30 days; show hidden ones again; change the profile and rescan; open the
// undo centre. Every change to the system runs inside one backup session of the undo centre.
//
// The window is reached only through IRecommendationHost, whose methods carry the main window's
// own names, so TfrmMain implements it by inheriting it. Everything runs on the main thread.
//
// Contract on a failed change: an Apply that returns False or raises (in accept or optimize all)
// is reported to the user in a message box naming the recommendation's title, and its row stays
// listed. The backup session is closed in every case, and a raised exception still travels on to
// the caller (accept) or out of optimize all's last step (the exception policy) after the session
// is closed and the window is brought up to date.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Outside/Corekit/CorekitTypes.h"
#include "Velocor/engine/ZVTuningPossibility.h"

class QWidget;
class TfrmQuestionnaire;
class TZVQuestionnaire;
class TZVTuningPossibilityScanner;

using TPossibilityRef = std::shared_ptr<IZVTuningPossibility>;
using TPossibilityList = std::vector<TPossibilityRef>;

// List modes (and requested lists) of the main window.
constexpr std::uint8_t kListModeOverview = 0;
constexpr std::uint8_t kListModeQuick = 1;
constexpr std::uint8_t kListModeAdvisor = 2;

// The main window's 27 counters: totals, then per quick category (5) and per advisor category (3).
struct TPossibilityCounts {
  int Open = 0;
  int Ignored = 0;
  int Optimal = 0;
  std::array<int, 5> QuickOpen{};
  std::array<int, 5> QuickIgnored{};
  std::array<int, 5> QuickOptimal{};
  std::array<int, 3> AdvisorOpen{};
  std::array<int, 3> AdvisorIgnored{};
  std::array<int, 3> AdvisorOptimal{};
};

class IRecommendationHost {
 public:
  virtual ~IRecommendationHost() = default;

  // Rebuilds the counts, updates the status bar and broadcasts them.
  virtual void CountPossibilities() = 0;
  virtual void BroadcastCounts() = 0;
  virtual std::uint8_t GetPossibilityState(IZVTuningPossibility& Possibility) = 0;
  // True when the possibility belongs in the list.
  virtual bool NeedsAttention(IZVTuningPossibility& Possibility) = 0;
  virtual void RebuildPossibilityList() = 0;
  virtual void RebuildOverviewPage() = 0;
  virtual void ShowPossibility() = 0;
  virtual void UpdateActionButtons() = 0;
  virtual void RemovePossibilityNode(IZVTuningPossibility& Possibility) = 0;
  virtual void RequestInfoBoxReload() = 0;
  virtual void ShowOverviewTab() = 0;
  virtual void ShowQuickTab() = 0;
  virtual void ShowAdvisorTab() = 0;
  // The details page reported itself loaded ("#onLoad").
  virtual void SetDetailsPageLoaded() = 0;

  virtual std::uint8_t ListMode() const = 0;
  // The possibility of the selected row, or null.
  virtual TPossibilityRef SelectedPossibility() const = 0;
  virtual const TPossibilityList& QuickList() const = 0;
  virtual const TPossibilityList& AdvisorList() const = 0;
  virtual const TPossibilityCounts& Counts() const = 0;
  virtual TZVQuestionnaire& Questionnaire() = 0;
  virtual TZVTuningPossibilityScanner& Scanner() = 0;
  // The window that owns the dialogs the actions show (may be null).
  virtual QWidget* DialogOwner() = 0;
};

// Time as the actions see it; tests replace it with a recorded one, so optimize all's pauses
// are checked without waiting for them.
class IActionClock {
 public:
  virtual ~IActionClock() = default;
  // Calls `then` once `milliseconds` have passed, never from inside After itself. The real clock
  // calls it from the main thread's event loop, which runs meanwhile: the windows paint and their
  // timers fire during a pause.
  virtual void After(int milliseconds, std::function<void()> then) = 0;
  virtual Corekit::TDateTime Now() = 0;
};
// The real one: a single-shot timer of the main thread, the local time. An exception that leaves
// a callback goes to the exception policy (Units::HandleApplicationException) there. Made on
// the main thread.
std::shared_ptr<IActionClock> SystemActionClock();

// The reason an exception gives, on one line (system messages end with a line break); "" when it
// gives none.
std::string OneLineReason(std::exception_ptr error);

// Where a page message comes from.
enum class TPageSource { Details, InfoBox, TabBar };

// Optimize all's texts and pictures of the wait window.
inline constexpr const char* kOptimizingAction = "Your system is being optimized";
inline constexpr const char* kOptimizingFooter = "All changes can be undone with the help of the Zelvo Rewindo.";

struct TOptimizeAllRun;

class TRecommendationActions {
 public:
  explicit TRecommendationActions(IRecommendationHost& Host,
                                  std::shared_ptr<IActionClock> Clock = SystemActionClock());
  // A run of optimize all still going is cut short: its backup session is closed and the wait
  // window goes.
  ~TRecommendationActions();
  TRecommendationActions(const TRecommendationActions&) = delete;
  TRecommendationActions& operator=(const TRecommendationActions&) = delete;

  // The browsers' message callback: routes one page message. Every message counts as handled
  // (True), so the browser never shows a box for it. "#optimizeall" runs optimize all only while
  // the action is enabled.
  bool HandlePageMessage(TPageSource Source, const std::string& Text);

  // btnCommitPossibility: accept the selected recommendation.
  void btnCommitPossibilityClick();
  // btnIgnorePossibility and "Hide permanently"; "Hide for 30 days".
  void actIgnorePossibility_ForeverExecute();
  void actIgnorePossibility_For30DaysExecute();
  // "Optimize all": enabled exactly when the quick list's open counts add up to more than 0 and
  // no run is going.
  bool actQuickOptOptimizeAllEnabled() const;
  // Shows the wait window and returns; the run goes on in steps on the clock (each pause is one
  // of the clock's callbacks), so the event loop keeps the windows painted between changes. The
  // last step hides the wait window, reports failed changes and raises again what an Apply
  // raised, to the clock's caller: the exception policy.
  void actQuickOptOptimizeAllExecute();
  // True from optimize all's start until its last step. Meanwhile the other actions and page
  // messages (but "#onLoad") do nothing: the wait window stands for a busy program.
  bool OptimizeAllRunning() const { return run_ != nullptr; }
  // The status bar's hidden-recommendations button: asks, then shows them all again.
  void btnIgnoredPossibilitiesClick();
  // "Change profile": the questionnaire dialog; on OK a rescan and the counts broadcast. True
  // when the dialog ended with OK.
  bool actShowQuestionnaireExecute();
  void actScanExecute();
  // "Rewindo": starts the undo centre from the program folder.
  void actShowRewindoExecute();
  void actQuickOptShowDetailsExecute();
  void actPerfAdviserShowDetailsExecute();

  // Shows the questionnaire dialog modally and gives its result; tests replace it.
  std::function<int(TfrmQuestionnaire&)> ExecQuestionnaire;

 private:
  void PossibilityMessage(const std::string& Text);
  void AfterChange(IZVTuningPossibility& Possibility);
  void Hide(Corekit::TDateTime Until);
  void RebuildListOrOverview();
  // Optimize all's steps, each run by the clock after its pause.
  void After(int milliseconds, void (TRecommendationActions::*step)());
  void OptimizeAllBegin();
  void OptimizeAllItem();
  void OptimizeAllItemDone();
  void OptimizeAllClose();
  void OptimizeAllFinish();

  IRecommendationHost& host_;
  std::shared_ptr<IActionClock> clock_;
  std::shared_ptr<TOptimizeAllRun> run_;
};
