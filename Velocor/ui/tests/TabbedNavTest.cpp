// The HTML tab bar without a browser engine: the template it fills, the script it sends and
// queues, and what its external object does for the page.
#include <filesystem>

#include <QFile>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include "Velocor/ui/ZVPageResources.h"

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include "Velocor/ui/ZVHTMLTabbedNav.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

namespace {

class RecordingBrowser : public TBrowserView {
 public:
  RecordingBrowser() : widget(new QWidget()) {}
  ~RecordingBrowser() override { delete widget; }
  QWidget* Widget() override { return widget; }
  void LoadHtml(const QString& html, const QUrl& base) override {
    Loaded = html.toStdString();
    Base = base.toString().toStdString();
  }
  void Navigate(const QUrl&) override {}
  void ExecScript(const QString& code) override { Scripts.push_back(code.toStdString()); }
  void SetExternal(QObject* object) override { External = object; }
  QWidget* widget;
  std::string Loaded, Base;
  std::vector<std::string> Scripts;
  QObject* External = nullptr;
};

class TabbedNavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelvo::test::QtTestApp();
    auto b = std::make_unique<RecordingBrowser>();
    browser = b.get();
    nav = std::make_unique<TZVHTMLTabbedNav>(std::move(b));
    nav->NavDataDir = "zelvo://data/";
    nav->NavSourceDir = "zelvo://res/";
    nav->NavImgDir = "Pacemoor/";
    nav->NavXMLURL = "zelvo://res/NavDataTemplate.xml";
    nav->NavXSLURL = "zelvo://res/TabbedNavigation.xsl";
    nav->ReadURL = [this](const std::string& url, std::string& content) {
      if (auto it = files.find(url); it != files.end()) {
        content = it->second;
        return true;
      }
      return url.rfind("zelvo://res/", 0) == 0 && ZVPageResources::LoadNamedResource(url.substr(12), content);
    };
  }

  TZVHTMLTabbedNavTab& AddTab(const std::string& name, const std::string& caption, bool enabled = true) {
    TZVHTMLTabbedNavTab& tab = nav->NavTabs().Add();
    tab.SetName(name);
    tab.SetCaption(caption);
    tab.SetEnabled(enabled);
    return tab;
  }

  std::map<std::string, std::string> files;
  RecordingBrowser* browser = nullptr;
  std::unique_ptr<TZVHTMLTabbedNav> nav;
};

std::string BuildError(TZVHTMLTabbedNav& nav) {
  try {
    nav.BuildNavigation();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(TabbedNavTest, TheFilledTemplateAndItsPage) {
  TZVActionList actions;
  TZVAction& help = actions.Add({"actHelp", "", "Help", {}, {}, {}});
  AddTab("pnlOverview", "&Overview").SetActive(true);
  AddTab("pnlQuick", "True &story: FALSE", false).SetAppData("7");
  TZVHTMLTabbedNavButton& button = nav->NavButtons().Add();
  EXPECT_EQ(button.Name(), "Button1");
  button.SetName("btnHelp");
  button.SetAction(&help);
  button.IconSrc = "ico_alpha_Help_24x24.png";
  button.IconWidth = button.IconHeight = 24;
  nav->NavButtons().Add().SetCaption("No action");
  nav->NavLogoTitle = "Zelvo";
  nav->NavLogoName = "Velocor";

  const std::string xml = nav->BuildNavigationXML();
  // Booleans lowered, captions kept as written.
  EXPECT_NE(xml.find("caption=\"True &amp;story: FALSE\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("enabled=\"false\" visible=\"true\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("activeTabId=\"pnlOverview\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<button id=\"btnHelp\" caption=\"btnHelp\" hint=\"Help\" icon=\"ico_alpha_Help_24x24.png\" iconWidth=\"24\" "
                     "iconHeight=\"24\" action=\"actHelp\"/>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<button id=\"Button2\" caption=\"No action\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("Button2\" caption=\"No action\" hint=\"\" icon=\"\" iconWidth=\"0\" iconHeight=\"0\" action"), std::string::npos);
  EXPECT_EQ(nav->NavDocument().Get_Paths().Find("IMGDir").Get_Href(), "Pacemoor/");

  // The page: tab states, ids, ring links, tab indices and access-key labels.
  const std::string html = nav->BuildNavigation();
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "utf-8", HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
  ASSERT_NE(doc, nullptr);
  xmlXPathContextPtr xp = xmlXPathNewContext(doc);
  auto value = [&](const char* path) {
    xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path), xp);
    xmlChar* s = xmlXPathCastToString(r);
    std::string out = reinterpret_cast<const char*>(s);
    xmlFree(s);
    xmlXPathFreeObject(r);
    return out;
  };
  const std::pair<const char*, const char*> checks[] = {
      {"string(//td[@id='pnlOverview']/@class)", "nav_tab_selected"},
      {"string(//td[@id='pnlOverview']/@active)", "true"},
      {"string(//td[@id='pnlOverview']/@prevtabid)", "pnlQuick"},
      {"string(//td[@id='pnlQuick']/@nexttabid)", "pnlOverview"},
      {"string(//td[@id='pnlQuick']/@class)", "nav_tab_disabled"},
      {"string(//td[@id='pnlQuick']/@appdata)", "7"},
      {"string(//div[@id='pnlOverview.CaptionCont']/@tabindex)", "11"},
      {"count(//div[@id='pnlQuick.CaptionCont']/@tabindex)", "0"},
      {"string(//div[@id='pnlQuick.CaptionCont']/@tabindexcache)", "12"},
      {"string(//label[@id='pnlOverview.Caption']/@accesskey)", "O"},
      {"string(//label[@id='pnlOverview.Caption'])", "Overview"},
      {"string(//label[@id='pnlQuick.Caption'])", "True story: FALSE"},
      {"string(//table[@id='btnHelp']/@action)", "actHelp"},
      {"string(//table[@id='btnHelp']/@title)", "Help"},
      {"string(//div[@id='btnHelp.Caption']/@tabindex)", "21"},
      {"string(//img[@id='btnHelp.icon']/@src)", "zelvo://data/ico_alpha_Help_24x24.png"},
      {"string(//div[@id='Button2.Caption']/@tabindex)", "22"},
      {"string(//img[@id='backgroundImgL']/@src)", "zelvo://data/Pacemoor/nav_background_l.png"},
      {"string(//script/@src)", "zelvo://res/TabbedNavigation.js"},
      {"string(//link/@href)", "zelvo://res/TabbedNavigation.css"},
      {"string(//div[@id='firstTabEventGenerator']/@tabindex)", "1"},
      {"string(//div[@id='lastTabEventGenerator']/@tabindex)", "29"},
      {"string(//div[@id='logo.name'])", "Velocor"},
      {"string(//table[@id='Tabs']/@activetabid)", "pnlOverview"},
  };
  for (const auto& [path, expected] : checks) EXPECT_EQ(value(path), expected) << path;
  EXPECT_NE(html.find("font-family: Tahoma;"), std::string::npos);
  xmlXPathFreeContext(xp);
  xmlFreeDoc(doc);

  // No tab active: activeTabId is written empty.
  nav->NavTabs()[0].SetActive(false);
  EXPECT_NE(nav->BuildNavigationXML().find("activeTabId=\"\""), std::string::npos);
}

TEST_F(TabbedNavTest, AMissingPathNamesTheFirstOneMissing) {
  std::string shipped;
  ASSERT_TRUE(ZVPageResources::FindResource("NavDataTemplate", "xml", shipped));
  auto without = [&](std::initializer_list<const char*> ids) {
    std::string text = shipped;
    for (const char* id : ids) {
      const std::size_t at = text.find(std::string("<path id=\"") + id + "\"");
      text.erase(at, text.find("/>", at) + 2 - at);
    }
    return text;
  };
  const struct {
    const char* Name;
    std::string Template;
    const char* Error;
  } rows[] = {
      {"no IMGDir", without({"IMGDir"}), "\"IMGDir\" is not defined in \"Paths\" section of Template XML"},
      {"no SourceDir and IMGDir", without({"SourceDir", "IMGDir"}),
       "\"SourceDir\" is not defined in \"Paths\" section of Template XML"},
      {"no DataDir", without({"DataDir"}), "\"DataDir\" is not defined in \"Paths\" section of Template XML"},
  };
  for (const auto& row : rows) {
    files["zelvo://res/NavDataTemplate.xml"] = row.Template;
    EXPECT_EQ(BuildError(*nav), row.Error) << row.Name;
  }
  files["zelvo://res/NavDataTemplate.xml"] = "<nav><paths>";
  EXPECT_NE(BuildError(*nav).find("The tab bar's template cannot be read"), std::string::npos);
  nav->NavXMLURL = "zelvo://res/Missing.xml";
  EXPECT_EQ(BuildError(*nav), "The tab bar's template cannot be read from zelvo://res/Missing.xml");
  // Setting NavActive raises to the caller and loads nothing.
  EXPECT_THROW(nav->SetNavActive(true), std::runtime_error);
  EXPECT_TRUE(browser->Loaded.empty());
}

TEST_F(TabbedNavTest, ScriptWaitsForTheLoadedPageAndRunsInOrder) {
  TZVHTMLTabbedNavTab& overview = AddTab("pnlOverview", "&Overview");
  TZVHTMLTabbedNavTab& quick = AddTab("pnlQuick", "&Quick");
  QWidget overviewPanel, quickPanel;
  overview.SetBoundControl(&overviewPanel);
  quick.SetBoundControl(&quickPanel);
  overview.SetActive(true);
  nav->SetNavActive(true);
  EXPECT_FALSE(browser->Loaded.empty());
  EXPECT_EQ(browser->Base, "zelvo://res/");
  EXPECT_FALSE(nav->NavActive()) << "active only once the page reports";

  // Before the page reports: caption changes wait, activation and updates are skipped.
  nav->ChangeTabCaption("pnlOverview", "\"</script>");
  quick.SetActive(true);
  quick.SetCaption("Q&uick");
  nav->ChangeTabCaption("pnlQuick", "Ü");
  EXPECT_TRUE(browser->Scripts.empty());
  EXPECT_EQ(nav->QueuedScripts(), 2);
  EXPECT_TRUE(overviewPanel.isHidden());
  EXPECT_FALSE(quickPanel.isHidden());

  ASSERT_NE(browser->External, nullptr);
  ASSERT_TRUE(QMetaObject::invokeMethod(browser->External, "OnDocumentLoaded"));
  EXPECT_TRUE(nav->NavActive());
  // The queue in order, then what changed since the page was built: the quick tab's caption and
  // its activation.
  ASSERT_TRUE(QTest::qWaitFor([&] { return browser->Scripts.size() == 4; }, 5000));
  EXPECT_EQ(browser->Scripts[0], "changeTabCaption(\"pnlOverview\",\"\\\"\\u003c/script>\")");
  EXPECT_EQ(browser->Scripts[1], "changeTabCaption(\"pnlQuick\",\"Ü\")");
  EXPECT_EQ(browser->Scripts[2], "updateNavTab(\"pnlQuick\", \"Q&uick\", true, true);");
  EXPECT_EQ(browser->Scripts[3], "setActiveTab(\"pnlQuick\");");
  EXPECT_EQ(nav->QueuedScripts(), 0);

  // Loaded: activation and updates go at once, names and captions as JSON strings. The window
  // hears of its own activation at once, and not again from the page's echo.
  std::vector<std::string> reported;
  nav->NavOnBeforeTabChange = [&](TZVHTMLTabbedNav&, const std::string& from, const std::string& to, bool&) {
    reported.push_back(from + ">" + to);
  };
  EXPECT_EQ(nav->External().HandleBeforeTabChange("pnlOverview", "pnlQuick", "", ""), "true");
  EXPECT_TRUE(reported.empty());
  overview.SetActive(true);
  EXPECT_EQ(reported, std::vector<std::string>{"pnlQuick>pnlOverview"});
  EXPECT_EQ(nav->External().HandleBeforeTabChange("pnlQuick", "pnlOverview", "", ""), "true");
  EXPECT_EQ(nav->External().HandleBeforeTabChange("NA", "pnlOverview", "NA", "NA"), "true");
  EXPECT_EQ(reported.size(), 1u);
  overview.SetEnabled(false);
  nav->ShowAccelChars(true);
  ASSERT_EQ(browser->Scripts.size(), 7u);
  EXPECT_EQ(browser->Scripts[4], "setActiveTab(\"pnlOverview\");");
  EXPECT_EQ(browser->Scripts[5], "updateNavTab(\"pnlOverview\", \"&Overview\", false, true);");
  EXPECT_EQ(browser->Scripts[6], "showAccelChars();");
  EXPECT_FALSE(quick.Active());
  EXPECT_FALSE(overviewPanel.isHidden());
  EXPECT_TRUE(quickPanel.isHidden());
  EXPECT_EQ(nav->GetActiveTabName(), "pnlOverview");
}

TEST_F(TabbedNavTest, TheExternalObjectAnswersThePage) {
  auto& events = nav->External();
  TZVHTMLTabbedNavTab& overview = AddTab("pnlOverview", "&Overview");
  TZVHTMLTabbedNavTab& quick = AddTab("pnlQuick", "&Quick");
  TZVHTMLTabbedNavTab& advisor = AddTab("pnlAdvisor", "&Advisor");
  QWidget overviewPanel, listPanel;
  overview.SetBoundControl(&overviewPanel);
  quick.SetBoundControl(&listPanel);
  advisor.SetBoundControl(&listPanel);
  overview.SetActive(true);

  EXPECT_EQ(events.HandleBeforeTabChange("pnlOverview", "pnlQuick", "0", "1"), "true");
  std::vector<std::string> asked;
  nav->NavOnBeforeTabChange = [&](TZVHTMLTabbedNav&, const std::string& from, const std::string& to, bool& allow) {
    asked.push_back(from + ">" + to);
    allow = to != "pnlAdvisor";
  };
  EXPECT_EQ(events.HandleBeforeTabChange("pnlOverview", "pnlAdvisor", "", ""), "false");
  EXPECT_EQ(asked, std::vector<std::string>{"pnlOverview>pnlAdvisor"});

  std::vector<std::string> after;
  nav->NavOnAfterTabChange = [&](TZVHTMLTabbedNav&, const std::string& from, const std::string& to) {
    after.push_back(from + ">" + to);
  };
  events.HandleAfterTabChange("pnlOverview", "pnlQuick", "", "");
  EXPECT_TRUE(quick.Active());
  EXPECT_FALSE(overview.Active());
  EXPECT_TRUE(overviewPanel.isHidden());
  EXPECT_FALSE(listPanel.isHidden());
  // Two tabs of one panel: the fields change, no control's visibility does.
  listPanel.hide();
  events.HandleAfterTabChange("pnlQuick", "pnlAdvisor", "", "");
  EXPECT_TRUE(advisor.Active());
  EXPECT_TRUE(listPanel.isHidden());
  EXPECT_EQ(after, (std::vector<std::string>{"pnlOverview>pnlQuick", "pnlQuick>pnlAdvisor"}));

  // Buttons run only their own action, only while it is enabled.
  TZVActionList actions;
  int runs = 0, otherRuns = 0;
  bool enabled = true;
  TZVAction& help = actions.Add({"actHelp", "Help", "", [&] { return enabled; }, {}, [&] { ++runs; }});
  actions.Add({"actOther", "Other", "", {}, {}, [&] { ++otherRuns; }});
  TZVHTMLTabbedNavButton& button = nav->NavButtons().Add();
  button.SetName("btnHelp");
  button.SetAction(&help);
  EXPECT_EQ(button.Caption(), "Help") << "the action's caption wins";
  events.HandleButtonClick("btnHelp", "ACTHELP");
  events.HandleButtonClick("btnHelp", "actOther");
  events.HandleButtonClick("btnNone", "actHelp");
  events.HandleButtonClick("", "");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(otherRuns, 0);
  enabled = false;
  events.HandleButtonClick("btnHelp", "actHelp");
  EXPECT_EQ(runs, 1);

  int next = 0;
  nav->NavOnSelectNextControl = [&](TZVHTMLTabbedNav&) { ++next; };
  events.selectNextControl();
  events.selectPrevControl();
  EXPECT_EQ(next, 1);
  events.PublishAccessKeys("oqa");
  EXPECT_TRUE(events.HasAccessKey('Q'));
  EXPECT_FALSE(events.HasAccessKey('X'));
}

TEST_F(TabbedNavTest, ItemNamesStayUnique) {
  QWidget form;
  form.setObjectName("frmMain");
  TZVHTMLTabbedNavTab& first = nav->NavTabs().Add();
  EXPECT_EQ(first.Name(), "NavTab1");
  first.SetName("NavTab2");
  TZVHTMLTabbedNavTab& second = nav->NavTabs().Add();
  EXPECT_EQ(second.Name(), "NavTab3") << "the count's name is taken: counted up";
  second.SetName("frmMain");
  EXPECT_EQ(second.Name(), "NavTab3") << "a form's name is refused";
  second.SetName("NavTab2");
  EXPECT_EQ(second.Name(), "NavTab3") << "another tab's name is refused";
  EXPECT_EQ(nav->NavTabs().FindTab("navtab3"), nullptr) << "found case-sensitively";
  TZVHTMLTabbedNavTab& unnamed = nav->NavTabs().Add();
  unnamed.SetName("");
  QWidget host;
  QWidget panel(&host);
  panel.setObjectName("pnlBound");
  unnamed.SetBoundControl(&panel);
  EXPECT_EQ(unnamed.Name(), "pnlBound");
  EXPECT_EQ(unnamed.Caption(), "pnlBound") << "no caption: the name";
}

}  // namespace

namespace {

// What a page may load: the program's scheme, inline documents, and one folder's files at most.
TEST(BrowserMayLoadTest, OnlyTheSchemeAndTheFolder) {
  zelvo::test::TempDir dir;
  const std::string folder = (dir.path() / "Pacemoor").string() + "/";
  std::filesystem::create_directories(dir.path() / "Pacemoor" / "img");
  std::filesystem::create_directories(dir.path() / "Other");
  std::filesystem::create_symlink(dir.path() / "Other", dir.path() / "Pacemoor" / "out");
  auto file = [&](const std::string& rest) { return QUrl::fromLocalFile(QString::fromStdString(dir.path().string() + rest)); };
  const struct {
    const char* Name;
    QUrl Url;
    bool Allowed;
  } rows[] = {
      {"zelvo page", QUrl("zelvo://res/TabbedNavigation.js"), true},
      {"inline document", QUrl("data:text/html,x"), true},
      {"blank", QUrl("about:blank"), true},
      {"the folder itself", file("/Pacemoor/"), true},
      {"a file below", file("/Pacemoor/img/a.png"), true},
      {"a sibling folder", file("/Other/a.png"), false},
      {"a name that only starts alike", file("/PacemoorX/a.png"), false},
      {"dot-dot out", QUrl("file://" + QString::fromStdString(folder) + "../Other/a.png"), false},
      {"a link leading out", file("/Pacemoor/out/a.png"), false},
      {"the old security address", QUrl("file:///zelvo"), false},
      {"another host's file", QUrl("file://server/share/a.png"), false},
      {"the web", QUrl("https://example.com/"), false},
      {"the program's resources", QUrl("qrc:/zelvo/res/TabbedNavigation.js"), false},
  };
  for (const auto& row : rows) EXPECT_EQ(BrowserMayLoad(row.Url, folder), row.Allowed) << row.Name;
  EXPECT_FALSE(BrowserMayLoad(file("/Pacemoor/img/a.png"), "")) << "no folder: no files";
}

}  // namespace
