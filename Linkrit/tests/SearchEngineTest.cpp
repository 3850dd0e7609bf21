// The engine over plug-ins made for the test: the overall progress, the order of the plug-ins,
// what a scan reports and how cancelling ends it, the texts of a clean, the backup session a
// clean opens and always closes, and the statistics of what it fixed.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Linkrit/LK_Views.h"
#include "Linkrit/SearchEngine.h"
#include "Outside/Corekit/UndoCenter.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Startkit/Zvstatistics.h"
#include "Linkrit/tests/FreshStateTest.h"

using namespace Linkrit;

namespace {

// A plug-in whose areas hold `candidates` items each, of which those listed in `broken` are
// problems; FixProblem answers `fixResult` or throws when `fixThrows`.
class TRQPFake : public TRQPlugin {
 public:
  TRQPFake(const std::string& className, const std::string& displayName, int areas, int candidates)
      : TRQPlugin(className), candidates_(candidates) {
    DisplayName = displayName;
    Graphic = 3;
    for (int i = 0; i < areas; ++i) {
      AreaNames.push_back(displayName + " area " + std::to_string(i));
      AreaDescriptions.push_back(AreaNames.back());
    }
    AreaItemCounts.assign(static_cast<std::size_t>(areas), candidates);
    AreaWeights.assign(static_cast<std::size_t>(areas), candidates);
  }
  void PrepareScan() override { SetScanTotal(candidates_ * AreaCount()); }
  void ScanArea(int index) override {
    ++AreasScanned;
    if (OnArea) OnArea(index);
    for (int i = 0; i < candidates_; ++i) {
      if (!ScanStep()) return;
      if (i < Broken)
        AddProblem(1, index, 100, "x.png", "#caption#",
                   {"caption:" + DisplayName + " " + std::to_string(index) + "." + std::to_string(i),
                    "existingfile:C:\\" + DisplayName + "\\" + std::to_string(index) + "\\f" + std::to_string(i)});
    }
  }
  bool FixProblem(TSweepError& problem) override {
    CleanStep("Delete shortcut:", problem.Caption);
    if (FixThrows) throw std::runtime_error("fix failed");
    return FixResult;
  }

  int Broken = 0;
  bool FixResult = true;
  bool FixThrows = false;
  int AreasScanned = 0;
  std::function<void(int)> OnArea;

 private:
  int candidates_;
};

struct Events {
  std::vector<std::pair<std::string, int>> status, items;
  std::vector<int> progress;
  std::vector<std::string> cleanTexts;
  int pauses = 0;
  void Attach(TZVLKSearchEngine& e) {
    e.OnStatus = [this](TZVLKSearchEngine&, const std::string& t, std::uint8_t k) { status.emplace_back(t, k); };
    e.OnItemStatus = [this](TZVLKSearchEngine&, const std::string& t, std::uint8_t k) { items.emplace_back(t, k); };
    e.OnProgress = [this](TZVLKSearchEngine&, int v) { progress.push_back(v); };
    e.OnCleanItem = [this](TZVLKSearchEngine&, const std::string&, const std::string&, const std::string& text, int) {
      cleanTexts.push_back(text);
    };
    e.Sleep = [this](std::chrono::milliseconds) { ++pauses; };
  }
};

class SearchEngineTest : public Linkrit::test::FreshStateTest {
 protected:
  // Two plug-ins, given in the order "b", "A": the engine orders them "A", "b".
  TZVLKSearchEngine& Make(int brokenA, int brokenB, int areas = 2, int candidates = 3) {
    engine.reset();
    std::vector<std::unique_ptr<TRQPlugin>> plugins;
    auto b = std::make_unique<TRQPFake>("TRQPBeta", "b plug-in", areas, candidates);
    auto a = std::make_unique<TRQPFake>("TRQPAlpha", "A plug-in", areas, candidates);
    a->Broken = brokenA;
    b->Broken = brokenB;
    alpha = a.get();
    beta = b.get();
    plugins.push_back(std::move(b));
    plugins.push_back(std::move(a));
    engine = std::make_unique<TZVLKSearchEngine>(std::move(plugins));
    events.Attach(*engine);
    return *engine;
  }
  std::unique_ptr<TZVLKSearchEngine> engine;
  TRQPFake* alpha = nullptr;
  TRQPFake* beta = nullptr;
  Events events;
};

}  // namespace

TEST(ProgressManagerTest, WeighsEachPluginsPerMille) {
  struct Row {
    const char* name;
    std::vector<std::tuple<int, int, int>> entries;  // items, weight, done
    int total, doneItems;
  };
  const Row rows[] = {
      {"nothing added", {}, 0, 0},
      {"weights of zero", {{0, 0, 1000}, {0, 0, 500}}, 0, 0},
      {"48 and 12 at 500 and 1000", {{48, 48, 500}, {12, 12, 1000}}, 600, 36},
      {"half of one item rounds to the even 0", {{1, 1, 500}, {1, 1, 1000}}, 500, 1},
      {"one and a half rounds to the even 2", {{3, 3, 500}, {1, 1, 0}}, 500, 2},
      {"all done", {{7, 5, 1000}, {9, 3, 1000}}, 1000, 16},
  };
  for (const Row& row : rows) {
    TProgressManager m;
    int key = 0;
    for (auto [items, weight, done] : row.entries) {
      m.Add(std::to_string(key), items, weight);
      m.SetDone(std::to_string(key++), done);
    }
    m.SetDone("unknown", 1000);
    EXPECT_EQ(m.TotalProgress(), row.total) << row.name;
    EXPECT_EQ(m.DoneItems(), row.doneItems) << row.name;
  }
  TProgressManager m;
  m.Add("a", 4, 4);
  m.SetDone("a", 1000);
  m.Clear();
  EXPECT_EQ(m.TotalItems(), 0);
  EXPECT_EQ(m.TotalProgress(), 0);
}

TEST_F(SearchEngineTest, OrdersPluginsByNameAndFindsProblemsInThatOrder) {
  auto& e = Make(1, 2);
  ASSERT_EQ(e.Plugins().size(), 2u);
  EXPECT_EQ(e.Plugins()[0], alpha);
  EXPECT_EQ(e.PluginIndex(*beta), 1);
  e.Scan();
  // Problems were registered b's after A's; GetProblem walks the plug-ins in order all the same.
  ASSERT_EQ(e.ProblemCount(), 6);
  EXPECT_EQ(e.GetProblem(0)->Caption, "A plug-in 0.0");
  EXPECT_EQ(e.GetProblem(2)->Caption, "b plug-in 0.0");
  EXPECT_EQ(e.GetProblem(6), nullptr);
  EXPECT_EQ(e.GetProblem(-1), nullptr);
  // A hidden (ignored) problem is never counted or returned.
  IgnoredProblems()[ProblemKey(*SweepErrors().front())] = {};
  ClearSweepErrors();
  e.Scan();
  ASSERT_EQ(e.ProblemCount(), 5);
  EXPECT_EQ(e.GetProblem(0)->Caption, "A plug-in 1.0");
  EXPECT_EQ(e.GetProblem(5), nullptr);

  // The filter: one plug-in, one area.
  e.SetCategoryFilter("TRQPBeta", {1});
  EXPECT_EQ(e.ProblemCount(), 2);
  EXPECT_EQ(e.GetProblem(0)->Caption, "b plug-in 1.0");
  EXPECT_EQ(e.GetProblem(2), nullptr);
  EXPECT_EQ(e.SelectedTotal(), 4);  // the plug-in's, over every area
  EXPECT_FALSE(e.IncludesAllAreas());
  e.SetCategoryFilter("TRQPBeta", {});
  EXPECT_EQ(e.ProblemCount(), 4);
}

TEST_F(SearchEngineTest, ScanReportsEachStepAndPausesAfterEachArea) {
  auto& e = Make(0, 0, 2, 0);  // no candidates anywhere: the weights sum to 0
  e.Scan();
  for (int v : events.progress) EXPECT_EQ(v, 0);
  EXPECT_EQ(events.pauses, 4);
  ASSERT_FALSE(events.status.empty());
  EXPECT_EQ(events.status.front(), std::make_pair(std::string("Checking category: A plug-in..."), 2));
  EXPECT_EQ(events.status.back(), std::make_pair(std::string("Analysis complete"), 4));
  EXPECT_EQ(events.items.front(), std::make_pair(std::string("Initializing: A plug-in..."), 1));
  EXPECT_EQ(events.items.back(), std::make_pair(std::string(), 1));

  // Without a progress handler there are no pauses.
  events = {};
  events.Attach(e);
  e.OnProgress = nullptr;
  e.Scan();
  EXPECT_EQ(events.pauses, 0);
}

TEST_F(SearchEngineTest, ProgressClimbsToTheWholeOverBothPlugins) {
  auto& e = Make(0, 0, 2, 4);
  e.Scan();
  ASSERT_FALSE(events.progress.empty());
  EXPECT_TRUE(std::is_sorted(events.progress.begin(), events.progress.end()));
  EXPECT_EQ(events.progress.back(), 1000);
  EXPECT_EQ(e.Progress.TotalItems(), 16);
}

TEST_F(SearchEngineTest, CancellingDuringTheFirstPluginSkipsTheRest) {
  auto& e = Make(3, 3, 3, 3);
  alpha->OnArea = [&e](int area) {
    if (area == 0) e.SetCancelled(true);
  };
  e.Scan();
  // A's remaining areas are still visited but register nothing; b is never scanned.
  EXPECT_EQ(alpha->AreasScanned, 3);
  EXPECT_EQ(beta->AreasScanned, 0);
  EXPECT_EQ(e.ProblemCount(), 0);
  EXPECT_EQ(events.status.back(), std::make_pair(std::string("Analysis cancelled"), 6));
}

TEST_F(SearchEngineTest, CleanTextsCountTheStepsOfTheSelection) {
  struct Row {
    const char* name;
    int brokenA;
    std::vector<std::string> texts;
  };
  const Row rows[] = {
      {"one problem", 1, {"1 Problem corrected"}},
      {"three problems", 3, {"1 of 3 problems corrected", "2 of 3 problems corrected", "3 of 3 problems corrected"}},
  };
  for (const Row& row : rows) {
    ClearSweepErrors();
    auto& e = Make(row.brokenA, 0, 1, 3);
    e.Scan();
    e.CountSelected();
    events.cleanTexts.clear();
    events.pauses = 0;
    e.Clean(true);
    EXPECT_EQ(events.cleanTexts, row.texts) << row.name;
    EXPECT_EQ(e.FixedTotal(), row.brokenA) << row.name;
    EXPECT_EQ(events.pauses, 2) << row.name << ": one pause per plug-in";
    EXPECT_EQ(events.status.back(), std::make_pair(std::string("Cleaning complete"), 4)) << row.name;
    EXPECT_EQ(events.progress.back(), 1000) << row.name;
  }
}

TEST_F(SearchEngineTest, OnlyFixesThatTookEffectAreCountedAndRecorded) {
  auto& e = Make(2, 3, 1, 3);
  beta->FixResult = false;  // b's three fixes fail
  e.Scan();
  e.CountSelected();
  ASSERT_EQ(e.SelectedCount, 5);
  e.Clean(false);
  EXPECT_EQ(e.FixedTotal(), 2);
  EXPECT_EQ(e.FixedBy(*beta), 0);
  EXPECT_EQ(e.ProblemCount(), 3) << "the failed fixes stay open";
  auto& stats = Zvstatistics::Statistics().Linkrit;
  EXPECT_EQ(stats.GetFixedTotal(), 2);
  EXPECT_EQ(stats.GetFixedThisMonth(), 2);
  EXPECT_GT(stats.GetLastCleanDate(), 0);
  // A second clean of what is left adds nothing fixed.
  e.CountSelected();
  e.Clean(false);
  EXPECT_EQ(e.FixedTotal(), 0);
  EXPECT_EQ(stats.GetFixedTotal(), 2);
  EXPECT_EQ(SummaryHtml(e, true, false).find("successfully deleted"), std::string::npos)
      << "a clean that fixed nothing claims nothing";
}

TEST_F(SearchEngineTest, SummaryCountsWhatWasFixedPerArea) {
  auto& e = Make(2, 1, 2, 3);
  beta->FixResult = false;
  e.Scan();
  e.CountSelected();
  e.Clean(false);
  const std::string summary = SummaryHtml(e, true, true);
  EXPECT_NE(summary.find("<tr><td colspan=\"2\">The 4 selected shortcuts were successfully deleted.</td></tr>"),
            std::string::npos);
  EXPECT_NE(summary.find("<a href=\"RQ\">Zelvo Rewindo</a> has created a backup."), std::string::npos);
  EXPECT_NE(summary.find("<td>A plug-in area 0: 2 Shortcuts</td>"), std::string::npos);
  EXPECT_NE(summary.find("<td>A plug-in area 1: 2 Shortcuts</td>"), std::string::npos);
  EXPECT_EQ(summary.find("<td>b plug-in area"), std::string::npos) << "no row for an area where nothing was fixed";
  // What was not fixed is named, each in its own line.
  for (const char* stayed : {"C:\\b plug-in\\0\\f0", "C:\\b plug-in\\1\\f0"})
    EXPECT_NE(summary.find(std::string("<tr><td colspan=\"2\">The shortcut \"") + stayed +
                           "\" could not be deleted and is still there.</td></tr>"),
              std::string::npos)
        << stayed;
  EXPECT_EQ(SummaryHtml(e, true, false).find("Zelvo Rewindo"), std::string::npos);
}

TEST_F(SearchEngineTest, EveryCleanClosesItsSessionNamedForLinkrit) {
  struct Row {
    const char* name;
    bool cancel, fixThrows;
    const char* finalStatus;
  };
  const Row rows[] = {
      {"finished", false, false, "Cleaning complete"},
      {"cancelled", true, false, "Cleaning cancelled"},
      {"a fix throws", false, true, "Cleaning complete"},
  };
  int sessions = 0;
  for (const Row& row : rows) {
    ClearSweepErrors();
    auto& e = Make(1, 1, 1, 1);
    e.Scan();
    e.CountSelected();
    alpha->FixThrows = row.fixThrows;
    if (row.cancel)
      e.OnStatus = [&](TZVLKSearchEngine& s, const std::string& t, std::uint8_t k) {
        events.status.emplace_back(t, k);
        if (k == kStatusCleaning) s.SetCancelled(true);
      };
    const int before = Zvstatistics::Statistics().Linkrit.GetFixedTotal();
    if (row.fixThrows)
      EXPECT_THROW(e.Clean(false), std::runtime_error) << row.name;
    else
      e.Clean(false);
    ++sessions;
    bool running = true;
    const std::string status = UndoCenter::GetUndoStatusByApp(running, "Linkrit");
    EXPECT_FALSE(running) << row.name;
    EXPECT_FALSE(Zvregistry::Backup_Running()) << row.name;
    EXPECT_EQ(status, "Rewindo: " + std::to_string(sessions) + (sessions == 1 ? " backup" : " backups")) << row.name;
    EXPECT_EQ(events.status.back().first, row.finalStatus) << row.name;
    if (row.cancel) EXPECT_EQ(Zvstatistics::Statistics().Linkrit.GetFixedTotal(), before) << row.name;
  }
  bool running = false;
  EXPECT_EQ(UndoCenter::GetUndoStatusByApp(running, "Velocor"), "Rewindo: no backups");
}
