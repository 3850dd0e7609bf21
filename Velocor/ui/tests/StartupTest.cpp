// Velocor's start in child processes: the questionnaire's paths, the COM registration switches,
// and the pumping before the message loop.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <QApplication>
#include <QTest>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvregistry.h"
#include "Platform/com/Com.h"
#include "Platform/registry/RegistryHelpers.h"
#include "Platform/ui/WindowMessages.h"
#include "Units/ZVPluggableHTTPHandler.h"
#include "Units/ZVWindowBridge.h"
#include "Velocor/ui/ZVAppInstancePools.h"
#include "Velocor/engine/ZVQuestionnaire.h"
#include "Velocor/ui/VelocorStartup.h"
#include "Velocor/ui/WebEngineSetup.h"
#include "Velocor/ui/ufrmMain.h"
#include "Velocor/ui/ufrmQuestionnaire.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"
#include "tools/testsupport/TestSupport.h"

namespace {

// The typical home user's answers; the rest is left to detection.
void StoreTypicalAnswers() {
  const std::pair<const char*, win::DWORD> answers[] = {{"CorporateUse", 3}, {"PenInput", 3},  {"Printers", 1},
                                                        {"Internet_Profile", 7}, {"VisualEffects", 3}};
  for (const auto& [name, value] : answers)
    ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue("Pacemoor\\Questionnaire", name, value, true, false, false));
}

// A browser that shows nothing and starts no browser process; a reporting one calls its page's
// OnDocumentLoaded (as the header page does once loaded) after each load.
std::unique_ptr<TBrowserView> MakeQuietBrowser(QWidget* parent, bool reports) {
  struct Quiet : TBrowserView {
    Quiet(QWidget* p, bool r) : w(new QWidget(p)), reports(r) {}
    QWidget* Widget() override { return w; }
    void LoadHtml(const QString&, const QUrl&) override {
      if (reports && external) QMetaObject::invokeMethod(external, "OnDocumentLoaded", Qt::QueuedConnection);
    }
    void Navigate(const QUrl&) override {}
    void ExecScript(const QString&) override {}
    void SetExternal(QObject* object) override { external = object; }
    QWidget* w;
    bool reports;
    QObject* external = nullptr;
  };
  return std::make_unique<Quiet>(parent, reports);
}
std::unique_ptr<TBrowserView> QuietBrowser(TBrowserRole, QWidget* parent) { return MakeQuietBrowser(parent, true); }

class StartupTest : public zelvo::test::MachineTest {
 protected:
  // In the child: runs Velocor's start with the arguments of $VELOCOR_ARGS (blank separated) and a
  // dialog that answers $DIALOG ("ok" stores the typical answers), and writes to $RESULT:
  // "<exit code> <dialogs shown> <main window made> <VelocorUpdate broadcasts as w,l;...>".
  // A main window ends the child at once: what came before it is what counts.
  static void ChildStart() {
    PrepareWebEngineProcess();  // as the program does: the window enables the zelvo:// scheme
    std::vector<std::string> args{"Velocor"};
    std::istringstream in(std::getenv("VELOCOR_ARGS"));
    for (std::string a; in >> a;) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    static int dialogs = 0;
    auto report = [](int code, bool window) {
      std::ofstream out(std::getenv("RESULT"));
      out << code << ' ' << dialogs << ' ' << window << ' ';
      const win::UINT message = win::RegisterWindowMessage("VelocorUpdate");
      for (const auto& m : win::RecordedPostedMessages())
        if (m.message == message && m.window == win::HWND_BROADCAST) out << m.wParam << ',' << m.lParam << ';';
      out.close();
      std::_Exit(0);
    };
    TVelocorStartup startup;
    startup.ShowQuestionnaire = [](TZVQuestionnaire& questionnaire) {
      ++dialogs;
      if (std::string(std::getenv("DIALOG")) == "real") {
        // The program's own dialog; its message boxes from here on go to $BOXES, not the screen.
        static zelvo::test::ScriptedMessageBoxes boxes({}, std::getenv("BOXES"));
        TfrmQuestionnaire dialog;
        dialog.LoadAnswers(questionnaire);
        return dialog.exec() == QDialog::Accepted;
      }
      if (std::string(std::getenv("DIALOG")) != "ok") return false;
      StoreTypicalAnswers();
      return true;
    };
    startup.Window.MakeBrowser = QuietBrowser;
    if (std::getenv("LIST_FINDS")) {
      // The real areas on the machine: the first finished scan reports how many it listed.
      startup.OnMainWindow = [&](TfrmMain& window) {
        window.OnScanHandled = [&window, &report] {
          report(static_cast<int>(window.QuickList().size() + window.AdvisorList().size()), true);
        };
      };
    } else {
      startup.Window.RegisterAreas = [](TZVTuningPossibilityScanner&) {};
      startup.OnMainWindow = [&](TfrmMain&) { report(-1, true); };
    }
    report(VelocorMain(static_cast<int>(args.size()), argv.data(), startup), false);
  }

  std::string Start(const std::string& args, const std::string& dialog, bool listFinds = false,
                    std::map<std::string, std::string> env = {}) {
    zelvo::test::TempDir dir;
    const std::string result = (dir.path() / "result").string();
    env.insert({{"VELOCOR_ARGS", args}, {"DIALOG", dialog}, {"RESULT", result}});
    if (listFinds) env["LIST_FINDS"] = "1";
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "start", env), 0);
    std::ifstream in(result);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(StartupTest, QuestionnairePaths) {
  if (zelvo::test::ChildRole() == "start") ChildStart();
  // Fresh machine, Cancel: asked, nothing broadcast, no window, exit 0.
  EXPECT_EQ(Start("", "cancel"), "0 1 0 ");
  // The switch in any case, OK: one broadcast (0, 1), no window; the answers are stored.
  EXPECT_EQ(Start("/QUESTIONNAIRE", "ok"), "0 1 0 0,1;");
  EXPECT_TRUE(TZVQuestionnaire().IsComplete());
  // Complete answers: the switch still asks; in second place it does nothing, and nothing asks.
  EXPECT_EQ(Start("/questionnaire", "cancel"), "0 1 0 ");
  EXPECT_EQ(Start("/other /questionnaire", "cancel"), "-1 0 1 ");
}

// A damaged connection profiles file ends the start with a message naming the file, at the first
// start and with "/questionnaire" alike, and no main window.
TEST_F(StartupTest, ADamagedProfilesFileIsNamedAndEndsTheStart) {
  if (zelvo::test::ChildRole() == "start") ChildStart();
  zelvo::test::TempDir data;
  std::filesystem::create_directories(data.path() / "Pacemoor");
  std::ofstream(data.path() / "Pacemoor" / "connectionProfiles.xml") << "<connectionProfiles><connectionTypes>";
  for (const char* args : {"", "/questionnaire"}) {
    const std::filesystem::path boxes = data.path() / "boxes";
    std::filesystem::remove(boxes);
    EXPECT_EQ(Start(args, "real", false, {{"ZELVO_DATA", data.path().string()}, {"BOXES", boxes.string()}}),
              "1 1 0 ")
        << args;
    std::ifstream in(boxes);
    std::string caption, text;
    std::getline(in, caption, '\t');
    std::getline(in, text, '\t');
    EXPECT_EQ(caption, "Zelvo Velocor") << args;
    EXPECT_NE(text.find("Pacemoor\\connectionProfiles.xml is damaged"), std::string::npos) << text;
  }
}

TEST_F(StartupTest, AFirstStartAsksThenListsTheAreasFinds) {
  if (zelvo::test::ChildRole() == "start") ChildStart();
  // "<finds> <dialogs> <window> <broadcasts>": the questionnaire's (0, 1), then the four counts.
  std::istringstream in(Start("", "ok", true));
  int finds = 0, dialogs = 0, window = 0;
  std::string broadcasts;
  in >> finds >> dialogs >> window >> broadcasts;
  EXPECT_GT(finds, 0);
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(window, 1);
  EXPECT_TRUE(broadcasts.starts_with("0,1;1,")) << broadcasts;
  EXPECT_TRUE(broadcasts.ends_with(";0,0;")) << broadcasts;
}

TEST_F(StartupTest, RegserverWritesAndUnregserverRemovesTheClass) {
  if (zelvo::test::ChildRole() == "start") ChildStart();
  StoreTypicalAnswers();
  const std::string key = "CLSID\\" + win::GuidToString(Units::CLSID_ZVPluggableHTTPHandler);
  EXPECT_EQ(Start("-RegServer", "cancel"), "0 0 0 ");
  const auto server = win::RegGetString(win::HKEY_CLASSES_ROOT, key + "\\LocalServer32", "");
  ASSERT_TRUE(server.has_value());
  EXPECT_NE(server->find("velocor_ui_tests"), std::string::npos) << *server;
  EXPECT_EQ(Start("/unregserver", "cancel"), "0 0 0 ");
  EXPECT_FALSE(win::RegKeyExists(win::HKEY_CLASSES_ROOT, key));
  // Removing what is not there is no failure.
  EXPECT_EQ(Start("/unregserver", "cancel"), "0 0 0 ");
}

// A second start while the first runs: it shows nothing and ends with 0; the first gets its
// command-line tail and comes to the front.
TEST_F(StartupTest, ASecondStartHandsOverAndEnds) {
  if (zelvo::test::ChildRole() == "start") ChildStart();
  StoreTypicalAnswers();
  zelvo::test::QtTestApp();
  Units::ServeWindowMessagesFromEventLoop();
  auto& pools = Velocor::TZVAppInstancePools::GetInstance();
  Velocor::TAIPPool& pool = pools.GetPool("");
  ASSERT_FALSE(pool.HandleStartup());  // the first instance registers itself
  int raises = 0;
  pools.SetOnRaise([&] { ++raises; });
  std::string tail;
  pool.OnCommandLine = [&](Velocor::TAIPPool&, const std::string& commandLine, bool& handled, bool) {
    tail = commandLine;
    handled = true;
  };
  zelvo::test::TempDir dir;
  const std::string result = (dir.path() / "result").string();
  const int pid = zelvo::test::SpawnSelf({"--gtest_filter=" + zelvo::test::CurrentTestName(), "/second"},
                                         {{"ZELVO_CHILD_ROLE", "start"}, {"VELOCOR_ARGS", "/optimization"},
                                          {"DIALOG", "cancel"}, {"RESULT", result}});
  ASSERT_GT(pid, 0);
  int status = 0;
  // The first serves the second's messages from its event loop while waiting.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30000));
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(result);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "0 0 0 ");
  EXPECT_EQ(raises, 1);
  EXPECT_NE(tail.find("/second"), std::string::npos) << tail;
  pools.SetOnRaise(nullptr);
}

TEST(ComRegistrationSwitchTest, SlashOrHyphenAnyCaseAnywhere) {
  EXPECT_EQ(ComRegistrationSwitch({"/regserver"}), 1);
  EXPECT_EQ(ComRegistrationSwitch({"x", "-UNREGSERVER"}), -1);
  EXPECT_EQ(ComRegistrationSwitch({"regserver", "/regserverx", "--regserver"}), 0);
}

// A header page that never reports loaded still lets the message loop start, after 2001 passes.
TEST_F(StartupTest, PumpingEndsWithOrWithoutTheTabBar) {
  zelvo::test::QtTestApp();
  for (const bool reports : {true, false}) {
    TfrmMainOptions options;
    options.RegisterAreas = [](TZVTuningPossibilityScanner&) {};
    options.MakeBrowser = [reports](TBrowserRole, QWidget* parent) { return MakeQuietBrowser(parent, reports); };
    TfrmMain w(options);
    const int passes = PumpUntilTabBarLoaded(w);
    if (reports)
      EXPECT_LT(passes, 2001);
    else
      EXPECT_EQ(passes, 2001);
    EXPECT_EQ(w.TabBarLoaded(), reports);
  }
}

}  // namespace
