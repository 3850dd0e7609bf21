#include "Velocor/ui/RecommendationActions.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include <QDialog>
#include <QObject>
#include <QTimer>

#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/process/Process.h"
#include "Platform/ui/MessageBox.h"
#include "Units/ZVExceptionHandler.h"
#include "Velocor/engine/ZVTuningPossibilityScanner.h"
#include "Velocor/ui/VelocorPictures.h"
#include "Velocor/ui/frmPleaseWait.h"
#include "Velocor/ui/ufrmQuestionnaire.h"

namespace {

constexpr const char* kCaption = "Zelvo Velocor";
constexpr int kOptimizingPicture = 3000;
constexpr int kFirstPause = 500;
constexpr int kAppliedPause = 200;
constexpr int kItemPause = 20;
constexpr int kMinimumPause = 3000;
constexpr Corekit::TDateTime kThirtyDays = 30.0;

class TSystemActionClock : public IActionClock {
 public:
  void After(int milliseconds, std::function<void()> then) override {
    // The callbacks go with the clock: none runs into an owner that is gone.
    QTimer::singleShot(milliseconds, &context_, [then = std::move(then)] { Units::GuardedCall(then); });
  }
  Corekit::TDateTime Now() override { return Corekit::Now(); }

 private:
  QObject context_;
};

// A reason as one line: system messages end with a line break, which does not belong inside the
// parentheses it is shown in.
std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

// Titles of the recommendations whose change failed, with the reason where one was raised. Not
// local to this source: an optimize-all run, which the header declares, keeps one.
class TFailedChanges {
 public:
  // Selects the recommended value when asked, then applies; a False result or an exception puts
  // the title on the list (the exception is passed on).
  void Apply(IZVTuningPossibility& p, bool selectRecommended) {
    try {
      if (selectRecommended) p.SelectRecommended();
      if (!p.Apply()) titles_.push_back("\"" + p.GetTitle() + "\"");
    } catch (const std::exception& e) {
      titles_.push_back("\"" + p.GetTitle() + "\" (" + OneLine(e.what()) + ")");
      throw;
    } catch (...) {
      titles_.push_back("\"" + p.GetTitle() + "\"");
      throw;
    }
  }
  bool Empty() const { return titles_.empty(); }

  void Report() const {
    if (titles_.empty()) return;
    std::string text;
    if (titles_.size() == 1) {
      text = "The recommendation " + titles_[0] + " could not be applied. It stays in the list.";
    } else {
      text = "These recommendations could not be applied; they stay in the list:\r\n";
      for (const std::string& t : titles_) text += "\r\n" + t;
    }
    win::MessageBox(nullptr, text, kCaption, win::MB_OK | win::MB_ICONWARNING);
  }

 private:
  std::vector<std::string> titles_;
};

namespace {

void ReportNoBackup() {
  win::MessageBox(nullptr, "No backup could be started in the Zelvo Rewindo, so nothing was changed.", kCaption,
                  win::MB_OK | win::MB_ICONWARNING);
}

}  // namespace

std::shared_ptr<IActionClock> SystemActionClock() { return std::make_shared<TSystemActionClock>(); }

std::string OneLineReason(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return OneLine(e.what());
  } catch (...) {
  }
  return {};
}

// One run of optimize all, from the wait window's appearance to its end.
struct TOptimizeAllRun {
  TPossibilityList Quick;  // the list as it stood at the start: the host may rebuild its own
  std::size_t Next = 0;
  int Step = 0;
  int Paused = 0;  // the pauses counted so far, ms
  int Maximum = 3;
  bool Started = false;  // a backup session is open
  TFailedChanges Failed;
  std::exception_ptr Raised;
};

namespace {

// The first exception of a run travels on at its end; a later one goes to the exception policy
// at once rather than being lost.
void KeepRaised(TOptimizeAllRun& run, std::exception_ptr error) {
  if (!run.Raised) run.Raised = error;
  else Units::HandleApplicationException(error);
}

}  // namespace

TRecommendationActions::TRecommendationActions(IRecommendationHost& Host, std::shared_ptr<IActionClock> Clock)
    : host_(Host), clock_(std::move(Clock)) {
  ExecQuestionnaire = [](TfrmQuestionnaire& dialog) { return dialog.exec(); };
}

TRecommendationActions::~TRecommendationActions() {
  if (!run_) return;
  if (run_->Started) Zvregistry::BackupEnd();
  run_.reset();
  HideWaitForm();
}

bool TRecommendationActions::HandlePageMessage(TPageSource Source, const std::string& Text) {
  if (run_ && !(Source == TPageSource::Details && Text == "#onLoad")) return true;
  switch (Source) {
    case TPageSource::Details:
      if (Text == "#onChangeProfile") actShowQuestionnaireExecute();
      else if (Text == "#onLoad") host_.SetDetailsPageLoaded();
      else PossibilityMessage(Text);
      break;
    case TPageSource::InfoBox:
      // As the action runs only while enabled: with no open quick recommendation nothing happens.
      if (Text == "#optimizeall" && actQuickOptOptimizeAllEnabled()) actQuickOptOptimizeAllExecute();
      break;
    case TPageSource::TabBar:
      break;
  }
  return true;
}

void TRecommendationActions::PossibilityMessage(const std::string& Text) {
  const TPossibilityRef p = host_.SelectedPossibility();
  if (!p) return;
  p->HandleMessage(Text);
  // The message may have made the possibility modified, which enables "Confirm selection".
  if (host_.ListMode() == kListModeAdvisor && !p->IsCommitHidden()) host_.UpdateActionButtons();
  AfterChange(*p);
}

void TRecommendationActions::AfterChange(IZVTuningPossibility& Possibility) {
  if (host_.NeedsAttention(Possibility)) return;
  host_.RemovePossibilityNode(Possibility);
  host_.CountPossibilities();
  host_.RequestInfoBoxReload();
}

void TRecommendationActions::btnCommitPossibilityClick() {
  if (run_) return;
  const TPossibilityRef p = host_.SelectedPossibility();
  if (!p) return;
  if (!Zvregistry::BackupStart(0, "")) {
    ReportNoBackup();
    return;
  }
  TFailedChanges failed;
  try {
    // The quick list applies the recommendation; the advisor list the user's pending choice.
    failed.Apply(*p, host_.ListMode() == kListModeQuick);
  } catch (...) {
    Zvregistry::BackupEnd();
    failed.Report();
    throw;
  }
  Zvregistry::BackupEnd();
  if (!failed.Empty()) {
    failed.Report();
    return;  // it stays listed as it is
  }
  AfterChange(*p);
}

void TRecommendationActions::Hide(Corekit::TDateTime Until) {
  if (run_) return;
  const TPossibilityRef p = host_.SelectedPossibility();
  if (!p) return;
  p->SetIgnored(true, Until);
  AfterChange(*p);
}

void TRecommendationActions::actIgnorePossibility_ForeverExecute() { Hide(0); }

void TRecommendationActions::actIgnorePossibility_For30DaysExecute() { Hide(clock_->Now() + kThirtyDays); }

bool TRecommendationActions::actQuickOptOptimizeAllEnabled() const {
  if (run_) return false;
  const auto& open = host_.Counts().QuickOpen;
  int sum = 0;
  for (int n : open) sum += n;
  return sum > 0;
}

void TRecommendationActions::RebuildListOrOverview() {
  const std::uint8_t mode = host_.ListMode();
  if (mode == kListModeQuick || mode == kListModeAdvisor) host_.RebuildPossibilityList();
  else host_.RebuildOverviewPage();
}

void TRecommendationActions::After(int milliseconds, void (TRecommendationActions::*step)()) {
  // A run cut short (the window went) leaves its steps nothing to do.
  clock_->After(milliseconds, [this, step, run = std::weak_ptr<TOptimizeAllRun>(run_)] {
    if (!run.expired()) (this->*step)();
  });
}

void TRecommendationActions::actQuickOptOptimizeAllExecute() {
  if (run_) return;
  run_ = std::make_shared<TOptimizeAllRun>();
  ShowWaitForm(kOptimizingAction, kOptimizingFooter, kOptimizingPicture, kOptimizingPicture, VelocorPictures::kCategory,
               -1);
  After(kFirstPause, &TRecommendationActions::OptimizeAllBegin);
}

void TRecommendationActions::OptimizeAllBegin() {
  TOptimizeAllRun& run = *run_;
  try {
    run.Quick = host_.QuickList();
    run.Maximum = std::max(static_cast<int>(run.Quick.size()) + 3, 3);
    run.Started = Zvregistry::BackupStart(0, "");
    if (!run.Started) ReportNoBackup();
    UpdateWaitProgress(++run.Step, run.Maximum);
  } catch (...) {
    run.Raised = std::current_exception();
    return OptimizeAllClose();
  }
  OptimizeAllItem();
}

void TRecommendationActions::OptimizeAllItem() {
  TOptimizeAllRun& run = *run_;
  if (!run.Started || run.Next >= run.Quick.size()) return OptimizeAllClose();
  IZVTuningPossibility& p = *run.Quick[run.Next++];
  bool applied = false;
  try {
    if (host_.NeedsAttention(p)) {
      run.Failed.Apply(p, true);
      applied = true;
    }
  } catch (...) {
    // The rest is left alone; the session is closed and the window brought up to date first.
    run.Raised = std::current_exception();
    return OptimizeAllClose();
  }
  if (!applied) return OptimizeAllItemDone();
  run.Paused += kAppliedPause;
  After(kAppliedPause, &TRecommendationActions::OptimizeAllItemDone);
}

void TRecommendationActions::OptimizeAllItemDone() {
  TOptimizeAllRun& run = *run_;
  UpdateWaitProgress(++run.Step, run.Maximum);
  run.Paused += kItemPause;
  After(kItemPause, &TRecommendationActions::OptimizeAllItem);
}

void TRecommendationActions::OptimizeAllClose() {
  TOptimizeAllRun& run = *run_;
  try {
    if (run.Started) Zvregistry::BackupEnd();
    run.Started = false;
    host_.CountPossibilities();
  } catch (...) {
    KeepRaised(run, std::current_exception());
  }
  // The wait window stays up for the minimum time.
  if (run.Paused < kMinimumPause) return After(kMinimumPause - run.Paused, &TRecommendationActions::OptimizeAllFinish);
  OptimizeAllFinish();
}

void TRecommendationActions::OptimizeAllFinish() {
  const std::shared_ptr<TOptimizeAllRun> run = std::exchange(run_, nullptr);
  try {
    UpdateWaitProgress(++run->Step, run->Maximum);
    RebuildListOrOverview();
  } catch (...) {
    KeepRaised(*run, std::current_exception());
  }
  HideWaitForm();
  run->Failed.Report();
  if (run->Raised) std::rethrow_exception(run->Raised);
}

void TRecommendationActions::btnIgnoredPossibilitiesClick() {
  if (run_) return;
  const int total = host_.Counts().Ignored;
  const std::string text =
      total == 1 ? "1 recommendation is currently hidden.\r\n\r\nShould this recommendation be displayed again?"
                 : std::to_string(total) +
                       " recommendations are currently hidden.\r\n\r\nShould these recommendations be displayed again?";
  if (win::MessageBox(nullptr, text, kCaption, win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) return;
  for (const TPossibilityList* list : {&host_.QuickList(), &host_.AdvisorList()})
    for (const TPossibilityRef& p : *list)
      if (p->IsIgnored()) p->SetIgnored(false, 0);
  host_.CountPossibilities();
  RebuildListOrOverview();
}

bool TRecommendationActions::actShowQuestionnaireExecute() {
  if (run_) return false;
  std::unique_ptr<TfrmQuestionnaire> dialog;
  try {
    dialog = std::make_unique<TfrmQuestionnaire>(host_.DialogOwner());
  } catch (const EConnectionProfilesUnreadable& e) {
    win::MessageBox(nullptr, e.what(), kCaption, win::MB_OK | win::MB_ICONERROR);
    return false;
  }
  dialog->LoadAnswers(host_.Questionnaire());
  if (ExecQuestionnaire(*dialog) != QDialog::Accepted) return false;
  host_.Scanner().Start();  // a scan already running makes this return without effect
  host_.BroadcastCounts();
  return true;
}

void TRecommendationActions::actScanExecute() { host_.Scanner().Start(); }

void TRecommendationActions::actShowRewindoExecute() {
  Zvhelper::ShellExecuteWrapper(Zvregistry::CurAppDir() + "Rewindo.exe", "", "Zelvo Rewindo", win::SW_SHOWNORMAL);
}

void TRecommendationActions::actQuickOptShowDetailsExecute() { host_.ShowQuickTab(); }

void TRecommendationActions::actPerfAdviserShowDetailsExecute() { host_.ShowAdvisorTab(); }
