// The recommendation actions over a fake main window and fake possibilities, with a recorded
// clock: page-message routing, accept, hide, show again, optimize all's session and pauses, a
// failed change; and one real recommendation accepted and then undone through Rewindo.exe.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>

#include <gtest/gtest.h>

#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvhelper.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/process/Process.h"
#include "Velocor/engine/ZVQuestionnaire.h"
#include "Velocor/engine/ZVTuningPossibilitySystemSettings.h"
#include "Velocor/engine/ZVTuningPossibilityScanner.h"
#include "Velocor/engine/host/HeadlessHost.h"
#include "Velocor/ui/RecommendationActions.h"
#include "Velocor/ui/frmPleaseWait.h"
#include "Velocor/ui/tests/WaitWindowOnScreen.h"
#include "Velocor/ui/ufrmQuestionnaire.h"
#include "Units/ALProgressBar.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"
#include "tools/testsupport/TestSupport.h"

using namespace zelvo::test;

namespace {

constexpr const char* kApplyKey = "Software\\ActionsTest";

class FakePossibility : public IZVTuningPossibility {
 public:
  FakePossibility(std::string title, std::uint8_t kind = kKindQuickOptimization)
      : commitHidden(kind != kKindQuickOptimization), title_(std::move(title)), kind_(kind) {}

  std::string GetCategory() override { return kCategoryStartup; }
  std::string GetTitle() override { return title_; }
  std::uint8_t GetKind() override { return kind_; }
  std::uint8_t GetListIcon(int&, HICON&) override { return 0; }
  std::uint8_t GetHeaderIcon(std::string&, int&) override { return 0; }
  std::string GetHTML() override { return {}; }
  bool HandleMessage(const std::string& msg) override {
    messages.push_back(msg);
    modified = true;
    return true;
  }
  bool IsHidden() override { return false; }
  void SetHidden(bool) override {}
  bool IsIgnored() override { return ignored; }
  void SetIgnored(bool value, TDateTime until) override {
    ignored = value;
    ignoredUntil = until;
  }
  bool IsWindowsDefault() override { return false; }
  void SelectWindowsDefault() override {}
  bool IsRecommendedSelected() override { return optimal; }
  void SelectRecommended() override { ++selects; }
  bool IsModified() override { return modified; }
  bool IsOptimal() override { return optimal; }
  bool IsCommitHidden() override { return commitHidden; }
  // Writes through Corekit, so the running backup session records the change.
  bool Apply() override {
    ++applies;
    if (raises) throw std::runtime_error("disk full\r\n");  // as system messages end
    if (!applyResult) return false;
    EXPECT_TRUE(Zvregistry::SetRegDWORDValue(win::HKEY_CURRENT_USER, kApplyKey, title_, 1));
    optimal = becomesOptimal;
    modified = false;
    return true;
  }

  bool commitHidden;
  bool optimal = false;
  bool modified = false;
  bool ignored = false;
  bool applyResult = true;
  bool raises = false;
  bool becomesOptimal = true;
  TDateTime ignoredUntil = -1;
  int selects = 0;
  int applies = 0;
  std::vector<std::string> messages;

 private:
  std::string title_;
  std::uint8_t kind_;
};

// The main window as the actions see it: lists, selection and mode, recording what was asked.
// Whether a possibility belongs in the list is the engine host's own rule.
class FakeHost : public IRecommendationHost {
 public:
  void CountPossibilities() override {
    ++counts;
    BroadcastCounts();
  }
  void BroadcastCounts() override { ++broadcasts; }
  std::uint8_t GetPossibilityState(IZVTuningPossibility& p) override { return THeadlessHost::GetPossibilityState(p); }
  bool NeedsAttention(IZVTuningPossibility& p) override { return THeadlessHost::NeedsAttention(p); }
  void RebuildPossibilityList() override { ++listRebuilds; }
  void RebuildOverviewPage() override { ++overviewRebuilds; }
  void ShowPossibility() override {}
  void UpdateActionButtons() override { ++buttonUpdates; }
  void RemovePossibilityNode(IZVTuningPossibility& p) override { removed.push_back(p.GetTitle()); }
  void RequestInfoBoxReload() override { ++infoBoxReloads; }
  void ShowOverviewTab() override {}
  void ShowQuickTab() override { ++quickTabs; }
  void ShowAdvisorTab() override { ++advisorTabs; }
  void SetDetailsPageLoaded() override { detailsLoaded = true; }
  std::uint8_t ListMode() const override { return listMode; }
  TPossibilityRef SelectedPossibility() const override { return selected; }
  const TPossibilityList& QuickList() const override { return quick; }
  const TPossibilityList& AdvisorList() const override { return advisor; }
  const TPossibilityCounts& Counts() const override { return countTable; }
  TZVQuestionnaire& Questionnaire() override {
    if (!questionnaire) questionnaire = std::make_unique<TZVQuestionnaire>();
    return *questionnaire;
  }
  TZVTuningPossibilityScanner& Scanner() override { return scanner; }
  QWidget* DialogOwner() override { return nullptr; }

  std::uint8_t listMode = kListModeQuick;
  TPossibilityRef selected;
  TPossibilityList quick, advisor;
  TPossibilityCounts countTable;
  std::unique_ptr<TZVQuestionnaire> questionnaire;
  TZVTuningPossibilityScanner scanner;
  int counts = 0, broadcasts = 0, listRebuilds = 0, overviewRebuilds = 0, buttonUpdates = 0, infoBoxReloads = 0;
  int quickTabs = 0, advisorTabs = 0;
  bool detailsLoaded = false;
  std::vector<std::string> removed;
};

// Records every pause instead of taking it and runs the steps after them when asked, in order,
// as the event loop would; what the wait window shows is noted at each pause.
class RecordedClock : public IActionClock {
 public:
  void After(int ms, std::function<void()> then) override {
    sleeps.push_back(ms);
    if (TfrmWait* w = WaitForm()) {
      waitShownAtEverySleep = waitShownAtEverySleep && w->isVisible();
      lastMaximum = w->pbProgressNT->Max();
    } else {
      waitShownAtEverySleep = false;
    }
    pending.push_back(std::move(then));
  }
  Corekit::TDateTime Now() override { return 45000.25; }
  int Total() const { return std::accumulate(sleeps.begin(), sleeps.end(), 0); }
  void RunAll() {
    while (!pending.empty()) {
      auto step = std::move(pending.front());
      pending.pop_front();
      step();
    }
  }

  std::vector<int> sleeps;
  std::deque<std::function<void()>> pending;
  bool waitShownAtEverySleep = true;
  std::int64_t lastMaximum = 0;
};

std::shared_ptr<FakePossibility> Fake(TPossibilityList& list, const std::string& title,
                                      std::uint8_t kind = kKindQuickOptimization) {
  auto p = std::make_shared<FakePossibility>(title, kind);
  list.push_back(p);
  return p;
}

// The sessions of the undo store that are not reversed: (count, all ended).
std::pair<std::size_t, bool> Sessions() {
  std::size_t n = 0;
  bool ended = true;
  for (int id : UndoCenter::SessionIds()) {
    UndoCenter::Session s;
    if (UndoCenter::ReadSession(id, s) != 0 || s.reversed) continue;
    ++n;
    ended = ended && s.ended;
  }
  return {n, ended};
}

class RecommendationActionsTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    QtTestApp();
  }
  FakeHost host;
  std::shared_ptr<RecordedClock> clock = std::make_shared<RecordedClock>();
  TRecommendationActions actions{host, clock};
};

TEST_F(RecommendationActionsTest, OptimizeAllPausesInOneSession) {
  struct Row {
    const char* name;
    int items;
    bool needAttention;
    int total;        // all pauses, ms
    int lastPause;    // the padding, or the last item's pause when none is needed
    int applies;
  };
  const Row rows[] = {
      {"FiveNeedingAttention", 5, true, 3500, 3000 - 5 * 220, 5},
      {"TwentyNeedingAttention", 20, true, 500 + 20 * 220, 20, 20},
      {"NoneNeedingAttention", 5, false, 3500, 3000 - 5 * 20, 0},
  };
  for (const Row& r : rows) {
    FreshMachine machine;
    FakeHost h;
    auto c = std::make_shared<RecordedClock>();
    TRecommendationActions a(h, c);
    std::vector<std::shared_ptr<FakePossibility>> fakes;
    for (int i = 0; i < r.items; ++i) {
      fakes.push_back(Fake(h.quick, "item " + std::to_string(i)));
      fakes.back()->optimal = !r.needAttention;
    }
    a.actQuickOptOptimizeAllExecute();
    // It returns at once with the wait window up; a second start meanwhile does nothing.
    EXPECT_TRUE(a.OptimizeAllRunning()) << r.name;
    EXPECT_NE(WaitForm(), nullptr) << r.name;
    EXPECT_FALSE(a.actQuickOptOptimizeAllEnabled()) << r.name;
    a.actQuickOptOptimizeAllExecute();
    EXPECT_EQ(c->sleeps, std::vector<int>{500}) << r.name;
    c->RunAll();
    EXPECT_FALSE(a.OptimizeAllRunning()) << r.name;
    EXPECT_EQ(c->Total(), r.total) << r.name;
    EXPECT_EQ(c->sleeps.front(), 500) << r.name;
    EXPECT_EQ(c->sleeps.back(), r.lastPause) << r.name;
    EXPECT_TRUE(c->waitShownAtEverySleep) << r.name;
    EXPECT_EQ(c->lastMaximum, r.items + 3) << r.name;
    EXPECT_EQ(WaitForm(), nullptr) << r.name;
    int applies = 0;
    for (auto& f : fakes) applies += f->applies;
    EXPECT_EQ(applies, r.applies) << r.name;
    EXPECT_EQ(Sessions(), std::make_pair(std::size_t{1}, true)) << r.name;
    EXPECT_EQ(h.counts, 1) << r.name;
    EXPECT_EQ(h.broadcasts, 1) << r.name;
    EXPECT_EQ(h.listRebuilds, 1) << r.name;
  }
}

// With the real clock the event loop runs between the changes: the wait window's small bar
// reaches the screen and its picture timer keeps firing. It takes the run's own minimum of 3.5 s
// of real time, and longer on a busy machine.
TEST_F(RecommendationActionsTest, TheWaitWindowPaintsWhileOptimizeAllRuns) {
  for (int i = 0; i < 3; ++i) Fake(host.quick, "item " + std::to_string(i));
  TRecommendationActions real(host);
  TWaitWindowWatch watch;
  real.actQuickOptOptimizeAllExecute();
  while (real.OptimizeAllRunning()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  EXPECT_GT(watch.Samples, 0);
  EXPECT_GT(watch.WithBar, 0) << watch.Samples << " samples";
  EXPECT_GE(watch.PictureLoads, 2);  // shown, then again 2000 ms later
  EXPECT_EQ(WaitForm(), nullptr);
  EXPECT_EQ(Sessions(), std::make_pair(std::size_t{1}, true));
}

TEST_F(RecommendationActionsTest, AcceptInBothLists) {
  struct Row {
    const char* name;
    std::uint8_t mode;
    bool becomesOptimal;
    int selects;
    bool removed;
  };
  const Row rows[] = {
      {"QuickSelectsTheRecommendedValue", kListModeQuick, true, 1, true},
      {"AdvisorAppliesThePendingChoice", kListModeAdvisor, true, 0, true},
      {"AdvisorChoiceNotOptimalStaysListed", kListModeAdvisor, false, 0, false},
  };
  for (const Row& r : rows) {
    FreshMachine machine;
    FakeHost h;
    TRecommendationActions a(h, clock);
    auto p = Fake(r.mode == kListModeQuick ? h.quick : h.advisor, r.name,
                  r.mode == kListModeQuick ? kKindQuickOptimization : kKindPerformanceAdvisor);
    p->becomesOptimal = r.becomesOptimal;
    h.listMode = r.mode;
    h.selected = p;
    a.btnCommitPossibilityClick();
    EXPECT_EQ(p->applies, 1) << r.name;
    EXPECT_EQ(p->selects, r.selects) << r.name;
    EXPECT_EQ(Sessions(), std::make_pair(std::size_t{1}, true)) << r.name;
    EXPECT_EQ(h.removed.size(), r.removed ? 1u : 0u) << r.name;
    EXPECT_EQ(h.counts, r.removed ? 1 : 0) << r.name;
    EXPECT_EQ(h.infoBoxReloads, r.removed ? 1 : 0) << r.name;
  }
  // Nothing selected: no session at all.
  FreshMachine machine;
  actions.btnCommitPossibilityClick();
  EXPECT_EQ(Sessions().first, 0u);
}

// A change that fails is named to the user and stays listed; the session is closed either way
// and a raised exception goes on to the exception policy.
TEST_F(RecommendationActionsTest, AFailedChangeIsNamedAndStaysListed) {
  struct Row {
    const char* name;
    bool optimizeAll;
    bool raises;
    const char* box;
  };
  const Row rows[] = {
      {"AcceptReturnsFalse", false, false, "The recommendation \"broken\" could not be applied. It stays in the list."},
      {"AcceptRaises", false, true,
       "The recommendation \"broken\" (disk full) could not be applied. It stays in the list."},
      {"OptimizeAllReturnsFalse", true, false,
       "The recommendation \"broken\" could not be applied. It stays in the list."},
      {"OptimizeAllRaises", true, true,
       "The recommendation \"broken\" (disk full) could not be applied. It stays in the list."},
  };
  for (const Row& r : rows) {
    FreshMachine machine;
    FakeHost h;
    auto c = std::make_shared<RecordedClock>();
    TRecommendationActions a(h, c);
    auto good = Fake(h.quick, "good");
    auto broken = Fake(h.quick, "broken");
    broken->applyResult = false;
    broken->raises = r.raises;
    h.selected = broken;
    ScriptedMessageBoxes boxes;
    const auto act = [&] {
      if (r.optimizeAll) {
        a.actQuickOptOptimizeAllExecute();
        c->RunAll();  // the last step raises again, to the clock's caller
      } else {
        a.btnCommitPossibilityClick();
      }
    };
    if (r.raises) {
      EXPECT_THROW(act(), std::runtime_error) << r.name;
    } else {
      act();
    }
    ASSERT_EQ(boxes.Boxes().size(), 1u) << r.name;
    EXPECT_EQ(boxes.Boxes()[0].text, r.box) << r.name;
    EXPECT_EQ(std::count(h.removed.begin(), h.removed.end(), "broken"), 0) << r.name;
    EXPECT_FALSE(Zvregistry::Backup_Running()) << r.name;
    EXPECT_EQ(Sessions(), std::make_pair(std::size_t{1}, true)) << r.name;
    EXPECT_EQ(WaitForm(), nullptr) << r.name;
    if (r.optimizeAll) {
      EXPECT_EQ(good->applies, 1) << r.name;
      EXPECT_EQ(h.counts, 1) << r.name;  // counted and rebuilt also after the exception
      EXPECT_EQ(h.listRebuilds, 1) << r.name;
    }
  }
}

TEST_F(RecommendationActionsTest, PageMessagesAreRoutedByTheirSource) {
  auto p = Fake(host.quick, "selected");
  int questionnaires = 0;
  actions.ExecQuestionnaire = [&](TfrmQuestionnaire&) {
    ++questionnaires;
    return int(QDialog::Rejected);
  };
  ScriptedMessageBoxes boxes;

  // Nothing selected: "#onChangeProfile" still opens the questionnaire; other messages go nowhere.
  EXPECT_TRUE(actions.HandlePageMessage(TPageSource::Details, "#onChangeProfile"));
  EXPECT_EQ(questionnaires, 1);
  EXPECT_TRUE(actions.HandlePageMessage(TPageSource::Details, "#onChange:x:1"));
  EXPECT_TRUE(p->messages.empty());

  host.selected = p;
  EXPECT_TRUE(actions.HandlePageMessage(TPageSource::Details, "#onLoad"));
  EXPECT_TRUE(host.detailsLoaded);
  EXPECT_TRUE(p->messages.empty());  // "#onLoad" never reaches a possibility
  EXPECT_TRUE(actions.HandlePageMessage(TPageSource::Details, "#onChange:services:3"));
  EXPECT_EQ(p->messages, std::vector<std::string>{"#onChange:services:3"});
  EXPECT_EQ(host.buttonUpdates, 0);  // quick list: no "Confirm selection" to enable

  // The info box knows "#optimizeall" only; the tab bar nothing.
  for (const char* text : {"#optimizeAll", "#onLoad", "#onChangeProfile", ""})
    EXPECT_TRUE(actions.HandlePageMessage(TPageSource::InfoBox, text)) << text;
  EXPECT_TRUE(actions.HandlePageMessage(TPageSource::TabBar, "#optimizeall"));
  EXPECT_EQ(p->applies, 0);
  EXPECT_EQ(questionnaires, 1);
  EXPECT_TRUE(clock->sleeps.empty());
  EXPECT_TRUE(boxes.Boxes().empty());
  EXPECT_EQ(host.counts, 0);

  // "#optimizeall" runs the action only while it is enabled (an open quick recommendation).
  EXPECT_TRUE(actions.HandlePageMessage(TPageSource::InfoBox, "#optimizeall"));
  EXPECT_EQ(p->applies, 0);
  host.countTable.QuickOpen[0] = 1;
  EXPECT_TRUE(actions.HandlePageMessage(TPageSource::InfoBox, "#optimizeall"));
  // While it runs, messages that would change something do nothing; "#onLoad" still counts.
  host.detailsLoaded = false;
  for (const char* text : {"#onChange:services:4", "#onChangeProfile", "#onLoad"})
    EXPECT_TRUE(actions.HandlePageMessage(TPageSource::Details, text)) << text;
  EXPECT_TRUE(host.detailsLoaded);
  EXPECT_EQ(p->messages.size(), 1u);
  EXPECT_EQ(questionnaires, 1);
  clock->RunAll();
  EXPECT_EQ(p->applies, 1);
}

TEST_F(RecommendationActionsTest, AnAdvisorMessageUpdatesTheButtonsAndAChangeToOptimalRemovesTheRow) {
  // A message that makes the possibility modified keeps its row and enables "Confirm selection".
  auto p = Fake(host.advisor, "advice", kKindPerformanceAdvisor);
  p->commitHidden = false;
  host.listMode = kListModeAdvisor;
  host.selected = p;
  actions.HandlePageMessage(TPageSource::Details, "#onChange:x:1");
  EXPECT_EQ(host.buttonUpdates, 1);
  EXPECT_TRUE(host.removed.empty());
  EXPECT_EQ(host.counts, 0);

  // One that leaves it optimal and unmodified takes its row away.
  struct Quiet : FakePossibility {
    using FakePossibility::FakePossibility;
    bool HandleMessage(const std::string&) override { return true; }
  };
  auto quiet = std::make_shared<Quiet>("quiet", kKindPerformanceAdvisor);
  quiet->optimal = true;
  host.selected = quiet;
  actions.HandlePageMessage(TPageSource::Details, "#onChange:x:2");
  EXPECT_EQ(host.removed, std::vector<std::string>{"quiet"});
  EXPECT_EQ(host.counts, 1);
  EXPECT_EQ(host.infoBoxReloads, 1);
}

TEST_F(RecommendationActionsTest, HideAndShowAgain) {
  auto p = Fake(host.quick, "p");
  host.selected = p;
  actions.actIgnorePossibility_ForeverExecute();
  EXPECT_TRUE(p->ignored);
  EXPECT_EQ(p->ignoredUntil, 0);
  EXPECT_EQ(host.removed, std::vector<std::string>{"p"});
  actions.actIgnorePossibility_For30DaysExecute();
  EXPECT_EQ(p->ignoredUntil, 45000.25 + 30.0);

  auto a = Fake(host.advisor, "a", kKindPerformanceAdvisor);
  a->SetIgnored(true, 0);
  auto open = Fake(host.quick, "open");
  struct Row {
    int ignored;
    int answer;
    const char* text;
    bool shown;
  };
  const Row rows[] = {
      {1, win::IDNO, "1 recommendation is currently hidden.\r\n\r\nShould this recommendation be displayed again?", false},
      {2, win::IDYES,
       "2 recommendations are currently hidden.\r\n\r\nShould these recommendations be displayed again?", true},
  };
  for (const Row& r : rows) {
    host.countTable.Ignored = r.ignored;
    host.counts = 0;
    ScriptedMessageBoxes boxes({r.answer});
    actions.btnIgnoredPossibilitiesClick();
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, r.text);
    EXPECT_EQ(boxes.Boxes()[0].caption, "Zelvo Velocor");
    EXPECT_EQ(boxes.Boxes()[0].type, win::MB_YESNO | win::MB_ICONQUESTION);
    EXPECT_EQ(!p->ignored && !a->ignored, r.shown) << r.ignored;
    EXPECT_EQ(host.counts, r.shown ? 1 : 0);
  }
  EXPECT_EQ(open->ignoredUntil, -1);  // one that was not hidden is left alone
  EXPECT_EQ(a->ignoredUntil, 0);
  EXPECT_EQ(host.listRebuilds, 1);
}

TEST_F(RecommendationActionsTest, OptimizeAllIsEnabledByTheQuickListsOpenCounts) {
  EXPECT_FALSE(actions.actQuickOptOptimizeAllEnabled());
  host.countTable.Open = 4;
  host.countTable.AdvisorOpen[1] = 4;
  EXPECT_FALSE(actions.actQuickOptOptimizeAllEnabled());
  host.countTable.QuickOpen[4] = 1;
  EXPECT_TRUE(actions.actQuickOptOptimizeAllEnabled());
}

TEST_F(RecommendationActionsTest, ChangeProfileRescansAndBroadcastsOnlyOnOk) {
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  host.scanner.OnFinish = [&](TZVTuningPossibilityScanner*, bool) {
    std::lock_guard lock(m);
    ++finished;
    cv.notify_all();
  };
  actions.ExecQuestionnaire = [](TfrmQuestionnaire&) { return int(QDialog::Rejected); };
  EXPECT_FALSE(actions.actShowQuestionnaireExecute());
  EXPECT_EQ(host.broadcasts, 0);

  actions.ExecQuestionnaire = [](TfrmQuestionnaire& dialog) {
    // The dialog was filled from the window's model before it shows.
    EXPECT_NE(dialog.cbeVisualEffects->count(), 0);
    return int(QDialog::Accepted);
  };
  EXPECT_TRUE(actions.actShowQuestionnaireExecute());
  EXPECT_EQ(host.broadcasts, 1);
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished == 1; }));
}

TEST_F(RecommendationActionsTest, ChangeProfileNamesAProfilesFileThatCannotBeRead) {
  TempDir data;
  std::filesystem::create_directories(data.path() / "Pacemoor");
  std::ofstream(data.path() / "Pacemoor" / "connectionProfiles.xml") << "<connectionProfiles>";
  ScopedEnv folder("ZELVO_DATA", data.path().string());
  ScriptedMessageBoxes boxes;
  int shown = 0;
  actions.ExecQuestionnaire = [&](TfrmQuestionnaire&) { return ++shown, int(QDialog::Accepted); };
  EXPECT_FALSE(actions.actShowQuestionnaireExecute());
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(host.broadcasts, 0);
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_NE(boxes.Boxes()[0].text.find("Pacemoor\\connectionProfiles.xml is damaged"), std::string::npos)
      << boxes.Boxes()[0].text;
}

TEST_F(RecommendationActionsTest, TabActionsAndTheUndoCentre) {
  actions.actQuickOptShowDetailsExecute();
  actions.actPerfAdviserShowDetailsExecute();
  EXPECT_EQ(host.quickTabs, 1);
  EXPECT_EQ(host.advisorTabs, 1);
  // Rewindo.exe lies beside the test program, as in the program folder.
  win::DWORD code = 1;
  ASSERT_TRUE(Zvhelper::ShellExecuteWait(Zvregistry::CurAppDir() + "Rewindo.exe", "--list", win::SW_HIDE, &code));
  ScriptedMessageBoxes boxes;
  actions.actShowRewindoExecute();
  EXPECT_TRUE(boxes.Boxes().empty());
}

// The main window's lists as the engine host has them after a scan of the default machine.
class ScannedHost : public FakeHost {
 public:
  explicit ScannedHost(THeadlessHost& engine) : engine_(engine) {}
  const TPossibilityList& QuickList() const override { return engine_.QuickList; }
  const TPossibilityList& AdvisorList() const override { return engine_.AdvisorList; }

 private:
  THeadlessHost& engine_;
};

TEST_F(RecommendationActionsTest, ARealRecommendationIsAcceptedAndUndoneThroughRewindo) {
  // One area keeps the three scans short: the system settings, as the default machine has them.
  THeadlessHost engine;
  engine.Scanner().AddArea(std::make_shared<TZVTuningPossibilitySystemSettingsArea>("systemsettings"));
  ASSERT_TRUE(engine.ScanAndWait());
  ScannedHost h(engine);
  TRecommendationActions a(h, clock);
  TPossibilityRef chosen;
  for (const TPossibilityRef& p : engine.QuickList)
    if (h.NeedsAttention(*p)) {
      chosen = p;
      break;
    }
  ASSERT_TRUE(chosen);
  const std::string name = THeadlessHost::StoreName(*chosen);
  h.selected = chosen;
  a.btnCommitPossibilityClick();
  EXPECT_EQ(h.removed, std::vector<std::string>{chosen->GetTitle()});
  const std::vector<int> ids = UndoCenter::SessionIds();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(engine.ScanAndWait());
  ASSERT_TRUE(engine.Find(name));
  EXPECT_FALSE(h.NeedsAttention(*engine.Find(name))) << name;

  win::DWORD code = 1;
  ASSERT_TRUE(Zvhelper::ShellExecuteWait(Zvregistry::CurAppDir() + "Rewindo.exe",
                                         "--reverse " + std::to_string(ids[0]), win::SW_SHOWNORMAL, &code))
      << code;
  ASSERT_TRUE(engine.ScanAndWait());
  ASSERT_TRUE(engine.Find(name));
  EXPECT_TRUE(h.NeedsAttention(*engine.Find(name))) << name;
}

}  // namespace
