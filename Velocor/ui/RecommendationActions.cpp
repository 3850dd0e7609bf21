#include "Velocor/ui/RecommendationActions.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include <QCoreApplication>
#include <QDialog>

#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/process/Process.h"
#include "Platform/ui/MessageBox.h"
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
  void Sleep(int milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
  void ProcessMessages() override {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
  }
  Corekit::TDateTime Now() override { return Corekit::Now(); }
};

// Titles of the recommendations whose change failed, with the reason where one was raised.
class TFailedChanges {
 public:
  // Selects the recommended value when asked, then applies; a False result or an exception puts
  // the title on the list (the exception is passed on).
  void Apply(IZVTuningPossibility& p, bool selectRecommended) {
    try {
      if (selectRecommended) p.SelectRecommended();
      if (!p.Apply()) titles_.push_back("\"" + p.GetTitle() + "\"");
    } catch (const std::exception& e) {
      titles_.push_back("\"" + p.GetTitle() + "\" (" + e.what() + ")");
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

void ReportNoBackup() {
  win::MessageBox(nullptr, "No backup could be started in the Zelvo Rewindo, so nothing was changed.", kCaption,
                  win::MB_OK | win::MB_ICONWARNING);
}

}  // namespace

std::shared_ptr<IActionClock> SystemActionClock() { return std::make_shared<TSystemActionClock>(); }

TRecommendationActions::TRecommendationActions(IRecommendationHost& Host, std::shared_ptr<IActionClock> Clock)
    : host_(Host), clock_(std::move(Clock)) {
  ExecQuestionnaire = [](TfrmQuestionnaire& dialog) { return dialog.exec(); };
}

bool TRecommendationActions::HandlePageMessage(TPageSource Source, const std::string& Text) {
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
  const TPossibilityRef p = host_.SelectedPossibility();
  if (!p) return;
  p->SetIgnored(true, Until);
  AfterChange(*p);
}

void TRecommendationActions::actIgnorePossibility_ForeverExecute() { Hide(0); }

void TRecommendationActions::actIgnorePossibility_For30DaysExecute() { Hide(clock_->Now() + kThirtyDays); }

bool TRecommendationActions::actQuickOptOptimizeAllEnabled() const {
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

void TRecommendationActions::actQuickOptOptimizeAllExecute() {
  ShowWaitForm(kOptimizingAction, kOptimizingFooter, kOptimizingPicture, kOptimizingPicture, VelocorPictures::kCategory,
               -1);
  TFailedChanges failed;
  std::exception_ptr raised;
  try {
    clock_->ProcessMessages();
    clock_->Sleep(kFirstPause);
    // The list as it stands now: the host may rebuild its lists while we go.
    const TPossibilityList quick = host_.QuickList();
    int step = 0;
    int paused = 0;
    const int maximum = std::max(static_cast<int>(quick.size()) + 3, 3);
    const bool started = Zvregistry::BackupStart(0, "");
    if (!started) ReportNoBackup();
    try {
      UpdateWaitProgress(++step, maximum);
      for (std::size_t i = 0; started && i < quick.size(); ++i) {
        IZVTuningPossibility& p = *quick[i];
        if (host_.NeedsAttention(p)) {
          failed.Apply(p, true);
          clock_->Sleep(kAppliedPause);
          paused += kAppliedPause;
        }
        UpdateWaitProgress(++step, maximum);
        clock_->Sleep(kItemPause);
        paused += kItemPause;
      }
    } catch (...) {
      raised = std::current_exception();
    }
    // Also after an exception: close the session, bring the window up to date, keep the wait
    // window up for the minimum time.
    if (started) Zvregistry::BackupEnd();
    host_.CountPossibilities();
    if (paused < kMinimumPause) clock_->Sleep(kMinimumPause - paused);
    UpdateWaitProgress(++step, maximum);
    RebuildListOrOverview();
  } catch (...) {
    if (!raised) raised = std::current_exception();
  }
  HideWaitForm();
  failed.Report();
  if (raised) std::rethrow_exception(raised);
}

void TRecommendationActions::btnIgnoredPossibilitiesClick() {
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
  TfrmQuestionnaire dialog(host_.DialogOwner());
  dialog.LoadAnswers(host_.Questionnaire());
  if (ExecQuestionnaire(dialog) != QDialog::Accepted) return false;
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
