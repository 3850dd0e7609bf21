// Linkrit's windows headless over a copy of the template machine: the wizard's way from the scan
// to the summary with and without problems, its check list and "Cleanup", the detail pane and its
// one kind of link, closing during a scan, the review dialog's OK and Cancel, and the program end
// to end saving its window.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "Linkrit/LK_Views.h"
#include "Linkrit/ui/LKHtmlViewer.h"
#include "Linkrit/ui/ufrmLKResult.h"
#include "Linkrit/ui/ufrmLKWizard.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/HelpRouter/HelpRouter.h"
#include "Platform/core/Paths.h"
#include "Platform/files/Files.h"
#include "Platform/process/CommandLine.h"
#include "Platform/registry/OutsideCalls.h"
#include "Platform/registry/Registry.h"
#include "Platform/shell/ShellLink.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

using namespace Linkrit;
namespace fs = std::filesystem;

namespace {

// Every wait here is for an event of the window; the bound only turns a hang into a failure.
constexpr int kEventBound = 60000;

fs::path Host(const std::string& winPath) { return win::HostPathFromWinPath(winPath).value_or(fs::path()); }

void PutLink(const std::string& winPath, const std::string& target) {
  const fs::path host = Host(winPath);
  fs::create_directories(host.parent_path());
  const auto bytes = win::MakeShellLink(target);
  std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

std::string Folder(int csidl) { return Zvregistry::GetFolderLocStr(csidl) + "\\"; }

class WizardTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    zelvo::test::QtTestApp();
    ClearSweepErrors();
    Cancelled() = false;
    // The test alone decides what the four areas hold.
    for (int csidl : {0x0b, 0x16, 0x10, 0x19, 0x08})
      if (const fs::path host = Host(Folder(csidl)); !host.empty() && fs::exists(host))
        for (const auto& e : fs::directory_iterator(host)) fs::remove_all(e.path());
    const fs::path quick = Host(Folder(0x1a) + "Microsoft\\Internet Explorer\\Quick Launch\\");
    if (fs::exists(quick))
      for (const auto& e : fs::directory_iterator(quick)) fs::remove_all(e.path());
    // Nor do the history lists the machine was made with count here.
    for (const char* key : {"Software\\Microsoft\\Office", "Software\\Microsoft\\MediaPlayer", "Software\\Ahead"})
      win::RegDeleteTree(win::HKEY_CURRENT_USER, key);
    fs::remove(Host(Folder(0x1a) + "OpenOffice.org2\\user\\registry\\data\\org\\openoffice\\Office\\Common.xcu"));
    desktop = Folder(0x10);
  }
  void TearDown() override {
    ClearSweepErrors();
    MachineTest::TearDown();
  }
  // A wizard that pauses nowhere, its scan already under way.
  std::unique_ptr<TfrmLKWizard> StartWizard() {
    auto w = std::make_unique<TfrmLKWizard>();
    w->Engine().Sleep = [](std::chrono::milliseconds) {};
    w->show();
    return w;
  }
  static std::vector<QTreeWidgetItem*> Rows(QTreeWidget* tree) {
    std::vector<QTreeWidgetItem*> rows;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
      if ((*it)->flags() & Qt::ItemIsUserCheckable) rows.push_back(*it);
    return rows;
  }
  std::string desktop;
};

// The tests that show (draw) a window, or run the program that does: Qt draws through its own
// pooled threads, in libraries built without ThreadSanitizer, so the ThreadSanitizer run leaves
// these out (tools/setup); the hand-overs between the wizard's threads are tested without a
// window drawn.
class LinkritShownWindowTest : public WizardTest {};

}  // namespace

TEST_F(LinkritShownWindowTest, NothingFoundGoesStraightToTheSummary) {
  auto w = StartWizard();
  QTRY_VERIFY_WITH_TIMEOUT(w->Page() == 3, kEventBound);
  EXPECT_FALSE(w->HasSelection());
  EXPECT_EQ(w->ZVHeadingFinish->text().toStdString(), "No invalid shortucts found");
  EXPECT_EQ(w->btnCancel->text().toStdString(), "Close");
  EXPECT_FALSE(w->btnNext->isVisible());
  const std::string summary = w->htmFinishSummary->Html();
  EXPECT_NE(summary.find("No invalid shortcuts were found."), std::string::npos);
  EXPECT_NE(summary.find("<h2>Areas searched</h2>"), std::string::npos);
  for (const char* area : {"Start menu", "Desktop", "Quick Launch bar", "Last used"})
    EXPECT_NE(summary.find(std::string("<td>") + area + "</td>"), std::string::npos) << area;
  EXPECT_GT(w->htmFinishSummary->PicturesLoaded(), 0) << "the rows' catalogue pictures";
  // The progress bar reached its end through the hand-overs.
  EXPECT_EQ(w->pbSweepProgress->value(), 1000);
  w->close();
}

TEST_F(LinkritShownWindowTest, CheckListCleanupAndSummary) {
  PutLink(desktop + "Gone one.lnk", "C:\\Gone\\one.exe");
  PutLink(desktop + "Gone two.lnk", "C:\\Gone\\two.exe");
  auto w = StartWizard();
  QTRY_VERIFY_WITH_TIMEOUT(w->Page() == 1, kEventBound);
  EXPECT_EQ(w->lbReportHeader->text().toStdString(), "2 invalid shortcuts found");
  EXPECT_EQ(w->lblSelected->text().toStdString(), "Total selected: 2 shortcuts");
  auto rows = Rows(w->vstListResult);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->parent()->text(0).toStdString(), "Shortcuts on the desktop");
  EXPECT_EQ(rows[0]->text(2).toStdString(), "Desktop");
  EXPECT_FALSE(rows[0]->icon(1).isNull()) << "the catalogue picture stands for the shell icon";
  EXPECT_TRUE(w->btnNext->isEnabled());

  // Unchecking every row disables "Cleanup"; checking one again enables it.
  for (auto* row : rows) row->setCheckState(0, Qt::Unchecked);
  EXPECT_FALSE(w->btnNext->isEnabled());
  EXPECT_EQ(w->lblSelected->text().toStdString(), "Total selected: 0 shortcuts");
  rows[1]->setCheckState(0, Qt::Checked);
  EXPECT_TRUE(w->btnNext->isEnabled());
  EXPECT_EQ(w->lblSelected->text().toStdString(), "Total selected: 1 shortcuts");

  const std::string kept = desktop + (rows[0]->text(1).toStdString()) + ".lnk";
  const std::string deleted = desktop + (rows[1]->text(1).toStdString()) + ".lnk";
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  EXPECT_EQ(w->Page(), 2);
  EXPECT_EQ(w->lblCleanHeader->text().toStdString(), "1 invalid shortcut is being deleted");
  QTRY_VERIFY_WITH_TIMEOUT(w->Page() == 3, kEventBound);
  EXPECT_EQ(w->lblCleanFortschritt->text().toStdString(), "1 Problem corrected");
  EXPECT_TRUE(fs::exists(Host(kept)));
  EXPECT_FALSE(fs::exists(Host(deleted)));
  const std::string summary = w->htmFinishSummary->Html();
  EXPECT_NE(summary.find("The selected shortcut was successfully deleted."), std::string::npos);
  EXPECT_NE(summary.find("<a href=\"RQ\">Zelvo Rewindo</a> has created a backup."), std::string::npos);
  EXPECT_NE(summary.find("<td>Desktop: 1 Shortcut</td>"), std::string::npos);
  EXPECT_EQ(w->btnCancel->text().toStdString(), "Finish");
  EXPECT_EQ(w->ZVHeadingFinish->text().toStdString(), "Defective shortcuts deleted");
  w->close();
}

// A shortcut that cannot be deleted (read-only) is not counted as deleted: the summary names it.
TEST_F(LinkritShownWindowTest, TheSummaryNamesAShortcutThatCouldNotBeDeleted) {
  PutLink(desktop + "Kept.lnk", "C:\\Gone\\kept.exe");
  PutLink(desktop + "Gone.lnk", "C:\\Gone\\gone.exe");
  ASSERT_TRUE(win::SetFileAttributes(desktop + "Kept.lnk", win::FILE_ATTRIBUTE_READONLY));
  auto w = StartWizard();
  QTRY_VERIFY_WITH_TIMEOUT(w->Page() == 1, kEventBound);
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(w->Page() == 3, kEventBound);
  EXPECT_TRUE(fs::exists(Host(desktop + "Kept.lnk")));
  EXPECT_FALSE(fs::exists(Host(desktop + "Gone.lnk")));
  const std::string summary = w->htmFinishSummary->Html();
  EXPECT_NE(summary.find("The selected shortcut was successfully deleted."), std::string::npos) << summary;
  EXPECT_NE(summary.find("The shortcut \"" + desktop + "Kept.lnk\" could not be deleted and is still there."),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("<td>Desktop: 1 Shortcut</td>"), std::string::npos) << summary;
  w->close();
}

TEST_F(LinkritShownWindowTest, DetailTableLinksOnlyToAnExistingLocalFolder) {
  // One target in a folder that exists, one in a folder that does not, and hostile text in both.
  const std::string existing = "C:\\Kept &amp; 'q' #1\\";
  fs::create_directories(Host(existing));
  PutLink(desktop + "A here.lnk", existing + "<img src=x>.exe");
  PutLink(desktop + "B gone.lnk", "C:\\No such <b>&amp;\\x.exe");
  auto w = StartWizard();
  QTRY_VERIFY_WITH_TIMEOUT(w->Page() == 1, kEventBound);
  auto rows = Rows(w->vstListResult);
  ASSERT_EQ(rows.size(), 2u);

  auto rowNamed = [&rows](const char* caption) {
    for (auto* row : rows)
      if (row->text(1).toStdString() == caption) return row;
    return static_cast<QTreeWidgetItem*>(nullptr);
  };
  struct Row {
    const char* name;
    const char* caption;
    const char* file;
    const char* folder;
    bool linked;
  };
  const Row table[] = {
      {"existing local folder", "A here", "<img src=x>.exe", "C:\\Kept &amp; 'q' #1", true},
      {"missing folder", "B gone", "x.exe", "C:\\No such <b>&amp;", false},
  };
  for (const Row& r : table) {
    ASSERT_NE(rowNamed(r.caption), nullptr) << r.name;
    w->vstListResult->setCurrentItem(rowNamed(r.caption));
    const std::string html = w->ZVHTMLDetailViewer->Html();
    const std::string text = w->ZVHTMLDetailViewer->toPlainText().toStdString();
    EXPECT_NE(html.find("<td rowspan=\"4\"><img src=\"[CurAppDataDir]\\Graphics/linkrit/shortcut_48.png\">"),
              std::string::npos)
        << r.name;
    for (const char* label : {"Target file:", "Target folder:", "Shortcut:", "Location:", "Desktop"})
      EXPECT_NE(text.find(label), std::string::npos) << r.name << ": " << label;
    // Hostile names are literal text, never markup.
    EXPECT_NE(text.find(r.file), std::string::npos) << r.name << "\n" << text;
    EXPECT_NE(text.find(r.folder), std::string::npos) << r.name << "\n" << text;
    EXPECT_EQ(html.find("<img src=x>"), std::string::npos) << r.name;
    EXPECT_EQ(html.find("<a href=") != std::string::npos, r.linked) << r.name;
  }
  EXPECT_GT(w->ZVHTMLDetailViewer->PicturesLoaded(), 0);

  // A click on the folder's link hands it to explorer.exe as one argument; any other does nothing.
  w->vstListResult->setCurrentItem(rowNamed("A here"));
  w->ZVHTMLDetailViewer->Click(QUrl("C:\\Windows"));
  w->ZVHTMLDetailViewer->Click(QUrl("regjump:HKLM"));
  EXPECT_TRUE(win::machine::ReadOutsideCalls().empty());
  w->ZVHTMLDetailViewer->Click(QUrl(QString::fromStdString("C:\\Kept &amp; 'q' #1")));
  // explorer.exe is started, not waited for: its row comes when it has run.
  QTRY_VERIFY_WITH_TIMEOUT(!win::machine::ReadOutsideCalls().empty(), kEventBound);
  ASSERT_EQ(win::machine::ReadOutsideCalls().size(), 1u);
  const auto call = win::machine::ReadOutsideCalls().back();
  const auto argv = win::CommandLineToArgv(call.commandLine);
  ASSERT_EQ(argv.size(), 2u) << call.commandLine;
  EXPECT_NE(argv[0].find("explorer.exe"), std::string::npos);
  EXPECT_EQ(argv[1], "C:\\Kept &amp; 'q' #1");
  w->close();
}

TEST(LinkritViewsTest, ExplorerArgumentStaysOneArgument) {
  for (const char* folder : {"C:\\", "C:\\a b\\", "C:\\a b", "C:\\x\\\\"}) {
    const auto argv = win::CommandLineToArgv("explorer.exe " + ExplorerArgument(folder));
    ASSERT_EQ(argv.size(), 2u) << folder;
    EXPECT_EQ(argv[1], folder);
  }
  EXPECT_FALSE(IsLocalFolder("\\\\server\\share\\"));
  EXPECT_FALSE(IsLocalFolder("relative\\folder"));
}

TEST_F(WizardTest, ClosingDuringAScanWaitsForItWithoutDeadlock) {
  PutLink(desktop + "Gone.lnk", "C:\\Gone\\x.exe");
  auto w = std::make_unique<TfrmLKWizard>();
  // The scan holds in its first pause until the window is closing.
  std::mutex m;
  std::condition_variable cv;
  bool inScan = false, closing = false, released = false;
  w->Engine().Sleep = [&](std::chrono::milliseconds) {
    std::unique_lock lock(m);
    inScan = true;
    cv.notify_all();
    cv.wait(lock, [&] { return closing; });
  };
  // Not shown: the window's drawing would bring in Qt's own pooled threads, which
  // ThreadSanitizer cannot follow, and this test is the one it runs for the hand-overs.
  QTRY_VERIFY_WITH_TIMEOUT(
      [&] {
        std::lock_guard lock(m);
        return inScan;
      }(),
      kEventBound);
  ASSERT_TRUE(w->WorkerRunning());
  std::thread releaser([&] {
    std::unique_lock lock(m);
    closing = true;
    released = true;
    cv.notify_all();
  });
  w->close();  // returns only once the scan has ended
  releaser.join();
  EXPECT_TRUE(released);
  EXPECT_FALSE(w->WorkerRunning());
  EXPECT_EQ(w->Page(), 0) << "a closed wizard goes to no further page";
  EXPECT_EQ(w->lblPlugin->text().toStdString(), "Analysis complete") << "hand-overs were served while closing";
  w.reset();
}

TEST_F(WizardTest, HelpShowsTheOverviewOrTheUsageTopic) {
  TfrmLKWizard w;
  w.tmrStartScan.stop();
  const auto before = HelpRouter::ShownTopics().size();
  w.Help().HelpCommand(HelpRouter::HELP_FINDER, 1);
  w.Help().HelpCommand(HelpRouter::HELP_FINDER, 0);
  const auto shown = HelpRouter::ShownTopics();
  ASSERT_EQ(shown.size(), before + 2);
  EXPECT_EQ(shown[before], "html\\lnkt_overview.htm");
  EXPECT_EQ(shown[before + 1], "html\\lnkt_usage.htm");
}

TEST_F(WizardTest, ReviewDialogOkAndCancel) {
  PutLink(desktop + "One.lnk", "C:\\Gone\\1.exe");
  PutLink(desktop + "Two.lnk", "C:\\Gone\\2.exe");
  TZVLKSearchEngine engine;
  engine.Sleep = [](std::chrono::milliseconds) {};
  engine.Scan();
  ASSERT_EQ(engine.ProblemCount(), 2);
  std::vector<TSweepError*> problems = {engine.GetProblem(0), engine.GetProblem(1)};
  struct Row {
    const char* name;
    int toggles;
    bool ok;
    bool selectedAfter;
  };
  const Row rows[] = {
      {"toggled twice, OK", 2, true, true},
      {"toggled once, Cancel", 1, false, true},
      {"toggled once, OK", 1, true, false},
  };
  for (const Row& r : rows) {
    for (TSweepError* p : problems) p->Selected = true;
    TfrmLKResult dialog(engine);
    dialog.SetProblems(problems);
    auto items = Rows(dialog.vstListResult);
    ASSERT_EQ(items.size(), 2u) << r.name;
    for (int i = 0; i < r.toggles; ++i)
      items[0]->setCheckState(0, items[0]->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    QTest::mouseClick(r.ok ? dialog.btnOk : dialog.btnCancel, Qt::LeftButton);
    EXPECT_EQ(dialog.result(), r.ok ? QDialog::Accepted : QDialog::Rejected) << r.name;
    TSweepError* first = reinterpret_cast<TSweepError*>(items[0]->data(0, Qt::UserRole + 1).value<quintptr>());
    EXPECT_EQ(first->Selected, r.selectedAfter) << r.name;
    EXPECT_TRUE(problems[0] == first ? problems[1]->Selected : problems[0]->Selected) << r.name;
  }

  // The focused problem's heading, description and detail table.
  TfrmLKResult dialog(engine);
  dialog.SetProblems(problems);
  EXPECT_EQ(dialog.hlInstruct->text().toStdString(), problems[0]->Caption);
  EXPECT_EQ(dialog.elDescript->text().toStdString(),
            "The key \"" + problems[0]->ExistingFile + "\" points to the missing reference " + problems[0]->MissingFile);
  const std::string text = dialog.ZVHTMLDetailViewer->toPlainText().toStdString();
  EXPECT_NE(text.find("Destination folder:"), std::string::npos);
  EXPECT_NE(text.find("C:\\Gone\\"), std::string::npos) << "the folder keeps its trailing delimiter";

  TSweepError history;
  history.PluginKey = "MostRecentlyUsed";
  EXPECT_EQ(dialog.Description(history).rfind("Windows and many programs maintain history lists", 0), 0u);
}

TEST_F(LinkritShownWindowTest, ProgramSavesItsWindowOnceTheListIsFilled) {
  // Runs the built program as a user would: it scans by itself (with its real pauses, a few
  // seconds) and saves its window.
  PutLink(desktop + "Gone.lnk", "C:\\Gone\\x.exe");
  zelvo::test::TempDir dir;
  const fs::path png = dir.path() / "linkrit.png";
  int code = -1;
  zelvo::test::HostCommandOutput("ZELVO_MACHINE='" + MachinePath().string() + "' QT_QPA_PLATFORM=offscreen ZELVO_SNAPSHOT='" +
                                     png.string() + "' '" ZELVO_LINKRIT_PROGRAM "' 2>&1",
                                 &code);
  ASSERT_EQ(code, 0);
  QImage picture(QString::fromStdString(png.string()));
  ASSERT_FALSE(picture.isNull());
  EXPECT_GE(picture.width(), 643);
  EXPECT_GE(picture.height(), 489);
}

TEST_F(LinkritShownWindowTest, ReviewCommandDrawsTheDialogOverAScan) {
  PutLink(desktop + "Gone.lnk", "C:\\Gone\\x.exe");
  zelvo::test::TempDir dir;
  const fs::path png = dir.path() / "review.png";
  int code = -1;
  const std::string out = zelvo::test::HostCommandOutput(
      "ZELVO_MACHINE='" + MachinePath().string() + "' QT_QPA_PLATFORM=offscreen '" ZELVO_DIALOGS_PROGRAM
      "' review --save '" + png.string() + "' 2>/dev/null",
      &code);
  ASSERT_EQ(code, 0) << out;
  const QImage picture(QString::fromStdString(png.string()));
  ASSERT_FALSE(picture.isNull());
  EXPECT_GE(picture.width(), 561);
  EXPECT_GE(picture.height(), 645);
  EXPECT_TRUE(fs::exists(Host(desktop + "Gone.lnk"))) << "reviewing deletes nothing";
}

TEST(LinkritReadmeTest, SnapshotIsTheWizardsList) {
  // The README shows the window as ZELVO_SNAPSHOT saves it: checked by pixel, the side panel's
  // colour and the logo's blue left of the list page, and the wizard's size.
  std::ifstream readme(fs::path(ZELVO_SOURCE_DIR) / "README.md");
  const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  ASSERT_NE(text.find("![Linkrit's list of broken shortcuts](docs/linkrit.png)"), std::string::npos);
  zelvo::test::QtTestApp();
  const QImage picture(QString::fromStdString((fs::path(ZELVO_SOURCE_DIR) / "docs" / "linkrit.png").string()));
  ASSERT_FALSE(picture.isNull());
  EXPECT_GE(picture.width(), 643);
  EXPECT_GE(picture.height(), 489);
  EXPECT_EQ(QColor(picture.pixel(5, 300)), QColor(0xE8, 0xF0, 0xF8)) << "the side panel";
  EXPECT_EQ(QColor(picture.pixel(40, 30)), QColor(0x29, 0x80, 0xB9)) << "the logo";
  EXPECT_EQ(QColor(picture.pixel(picture.width() - 20, 10)), QColor(Qt::white)) << "the page";
}
