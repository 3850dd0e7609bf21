// The info box in the real browser engine: filled from the counts, its button's page message.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>

#include <filesystem>

#include "Platform/core/Dispatcher.h"
#include "Units/ZVPluggableHTTPHandler.h"
#include "Units/ZVPluggableHTTPHandlerQt.h"
#include "Velocor/ui/ZVPageProvider.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

// The engine's own code trips AddressSanitizer's new/delete size check; not ours.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

namespace {

class TCountsHost : public IPageProviderHost {
 public:
  std::uint8_t ListMode() const override { return 1; }
  int OpenCount(std::uint8_t list, int category) const override { return list == 1 && category == 2 ? 5 : 0; }
  int CurrentOS() const override { return 7; }
};

// Page messages come as alerts, never as boxes.
class TMessagePage : public QWebEnginePage {
 public:
  QStringList Messages;
  void javaScriptAlert(const QUrl&, const QString& msg) override { Messages << msg; }
};

class PageProviderEngineTest : public zelvo::test::MachineTest {};

TEST_F(PageProviderEngineTest, TheInfoBoxShowsTheCountsAndSendsOptimizeAll) {
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  Units::RegisterZelvoUrlScheme();
  zelvo::test::QtTestApp();
  namespace fs = std::filesystem;
  fs::path prog = MachinePath() / "drive_c" / "Prog";
  fs::create_directories(prog / "data" / "Pacemoor");
  fs::copy_file(fs::path(ZELVO_DATA_SOURCE) / "Pacemoor" / "pqm_infobox.htm", prog / "data" / "Pacemoor" / "pqm_infobox.htm");
  TCountsHost host;
  TZVPageProvider provider(host);
  provider.ProgramFolder = "C:\\Prog\\";
  auto& handler = Units::TZVPluggableHTTPHandler::GetInstance();
  handler.OnGetContent = [&](Units::TZVPluggableHTTPHandler* s, const std::string& u, bool& f, Units::TMemoryStream& m) {
    provider.ProvideContent(s, u, f, m);
  };
  handler.SetEnabled(true);

  TMessagePage page;
  QSignalSpy finished(&page, &QWebEnginePage::loadFinished);
  page.load(QUrl("zelvo://data/Pacemoor/pqm_infobox.htm"));
  ASSERT_TRUE(finished.wait(20000));
  ASSERT_TRUE(finished.takeFirst().at(0).toBool());
  QString state;
  bool done = false;
  page.runJavaScript(
      "document.getElementById('count').textContent + '|' + document.getElementById('info').textContent + '|' + "
      "document.body.className + '|' + document.getElementById('optimizeall').textContent",
      [&](const QVariant& v) {
        state = v.toString();
        done = true;
      });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 20000));
  EXPECT_EQ(state.toStdString(),
            "5|There are 5 recommendations for increasing system performance without significantly reducing "
            "functionality.|uiVista|Optimize all");
  page.runJavaScript("document.getElementById('optimizeall').click();");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !page.Messages.isEmpty(); }, 20000));
  EXPECT_EQ(page.Messages, QStringList{"#optimizeall"});
  handler.SetEnabled(false);
  handler.OnGetContent = nullptr;
}

}  // namespace
