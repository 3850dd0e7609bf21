// The details page in the real web engine: what the window writes into it is what the page's
// DOM holds, whatever the texts contain.
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include "Velocor/ui/WebEngineSetup.h"
#include "Velocor/ui/tests/PageScript.h"
#include "Velocor/ui/ufrmMain.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

namespace {

class Possibility : public TZVTuningPossibilityBase {
 public:
  Possibility(std::shared_ptr<IZVTuningPossibilityAreaScan> area, std::string title)
      : TZVTuningPossibilityBase(std::move(area), "t", "", kCategoryStartup, kKindQuickOptimization),
        title_(std::move(title)) {}
  std::string GetTitle() override { return title_; }
  std::uint8_t GetHeaderIcon(std::string&, int&) override { return 0; }
  std::string GetHTML() override {
    return "<h1 id=\"title\">" + title_ + "</h1><p id=\"path\">C:\\new\\x</p><div id=\"settings\">widgets</div>";
  }
  bool HandleMessage(const std::string&) override { return false; }
  bool IsWindowsDefault() override { return false; }
  void SelectWindowsDefault() override {}
  bool IsRecommendedSelected() override { return false; }
  void SelectRecommended() override {}
  bool IsModified() override { return false; }
  bool Apply() override { return true; }
  std::string GetRecommendationHTML() override { return {}; }
  std::string GetDescriptionHTML() override { return {}; }
  std::string GetSettingsHTML() override { return {}; }

 private:
  std::string title_;
};

class Area : public TZVTuningPossibilityAreaScanBase {
 public:
  Area() : TZVTuningPossibilityAreaScanBase("engine") {}

 protected:
  bool DoScan() override {
    AddPossibility(std::make_shared<Possibility>(Self(), "a\"b\r\nc"));
    return true;
  }
};

class DetailsPageEngineTest : public zelvo::test::MachineTest {};

TEST_F(DetailsPageEngineTest, TextsAndPathsArriveIntactAndTheQuickListDropsSettings) {
  PrepareWebEngineProcess();
  zelvo::test::QtTestApp();
  TfrmMainOptions options;
  options.RegisterAreas = [](TZVTuningPossibilityScanner& s) { s.AddArea(std::make_shared<Area>()); };
  options.FirstArgument = "/optimization";
  TfrmMain w(options);
  w.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.DetailsLoaded(); }, 30000));
  auto* view = qobject_cast<QWebEngineView*>(w.Browser(TBrowserRole::Details).Widget());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Evaluate(*view, "document.getElementById('title').textContent").toString().toStdString(), "a\"b c");
  EXPECT_EQ(Evaluate(*view, "document.getElementById('path').textContent").toString().toStdString(), "C:\\new\\x");
  EXPECT_TRUE(Evaluate(*view, "document.getElementById('settings') === null").toBool());
  // jQuery came inlined with the base page; the scheme is the page's class.
  EXPECT_EQ(Evaluate(*view, "typeof jQuery").toString().toStdString(), "function");
  EXPECT_EQ(Evaluate(*view, "document.documentElement.className").toString().toStdString(), "uiVista");
}

}  // namespace
