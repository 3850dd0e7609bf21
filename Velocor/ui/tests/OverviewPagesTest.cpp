// The overview and progress documents, the resource strings and the pages built from them,
// checked by XPath and against a second XSLT processor (Xalan-C, independent of libxslt).
#include <gtest/gtest.h>

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "Velocor/ui/ZVHTMLNavDataBinding.h"
#include "Velocor/ui/ZVOverviewDataBinding.h"
#include "Velocor/ui/ZVPageResources.h"
#include "Velocor/ui/ZVOverviewPages.h"
#include "Velocor/ui/ZVResourceStringsDataBinding.h"
#include "Velocor/ui/ZVXslTransform.h"

namespace {

namespace fs = std::filesystem;

// A parsed HTML page to ask XPath questions of.
class THtml {
 public:
  explicit THtml(const std::string& html)
      : doc_(htmlReadMemory(html.data(), static_cast<int>(html.size()), "page.html", "UTF-8",
                            HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET)) {}
  ~THtml() { xmlFreeDoc(doc_); }
  std::string String(const std::string& expr) const { return Eval("string(" + expr + ")"); }
  double Number(const std::string& expr) const { return std::stod(Eval("number(" + expr + ")")); }
  // Text with runs of white space as one space.
  std::string Text(const std::string& expr) const { return Eval("normalize-space(" + expr + ")"); }
  // A canonical form: elements with their attributes in order, text, white space between
  // elements left out. Two serializers' outputs of one tree agree on it.
  std::string Canonical() const {
    std::string out;
    Dump(xmlDocGetRootElement(doc_), out);
    return out;
  }

 private:
  std::string Eval(const std::string& expr) const {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc_);
    xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
    xmlChar* s = r ? xmlXPathCastToString(r) : nullptr;
    std::string text = s ? reinterpret_cast<const char*>(s) : "<no result>";
    xmlFree(s);
    xmlXPathFreeObject(r);
    xmlXPathFreeContext(ctx);
    return text;
  }
  static void Dump(xmlNode* n, std::string& out) {
    for (; n; n = n->next) {
      if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
        const std::string t = reinterpret_cast<const char*>(n->content);
        if (t.find_first_not_of(" \t\r\n") != std::string::npos) out += t;
      } else if (n->type == XML_ELEMENT_NODE) {
        out += "<" + std::string(reinterpret_cast<const char*>(n->name));
        for (xmlAttr* a = n->properties; a; a = a->next) {
          xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
          out += " " + std::string(reinterpret_cast<const char*>(a->name)) + "=\"" +
                 (v ? reinterpret_cast<const char*>(v) : "") + "\"";
          xmlFree(v);
        }
        out += ">";
        Dump(n->children, out);
        out += "</" + std::string(reinterpret_cast<const char*>(n->name)) + ">";
      }
    }
  }
  xmlDocPtr doc_;
};

std::vector<TZVPageAction> WindowActions() {
  return {{"actQuickOptOptimizeAll", "Optimize all", true, true},
          {"actQuickOptShowDetails", "Show details", true, true},
          {"actPerfAdviserShowDetails", "Show details", true, true}};
}

// An overview page with the given quick (5) and advisor (3) counts.
void SetCounts(TZVOverviewPages& pages, std::vector<int> quick, std::vector<int> advisor) {
  FillOverviewCategories(pages, [&](int list, int i) {
    return list == 1 ? quick.at(static_cast<std::size_t>(i)) : advisor.at(static_cast<std::size_t>(i));
  });
  pages.Actions = WindowActions;
  pages.SetShowOverview(true);
}

TEST(OverviewDocuments, BindingsCreateOnAccessAndWriteBooleansAsTrueAndFalse) {
  auto doc = TXMLDocument::Create("overview");
  TXMLOverview root = GetOverview(doc);
  ASSERT_TRUE(root.Assigned());
  EXPECT_EQ(root.XML(), "<overview/>");
  TXMLAction a = root.Get_Actions().Add();  // "actions" is made on the way
  a.Set_Id("actX");
  a.Set_Visible(false);
  a.Set_Enabled(true);
  EXPECT_EQ(root.XML(), "<overview><actions><action id=\"actX\" visible=\"False\" enabled=\"True\"/></actions></overview>");
  EXPECT_FALSE(a.Get_Visible());
  EXPECT_TRUE(a.Get_Enabled());
  EXPECT_EQ(root.Get_IE().Get_Version(), 0);  // a missing IE is created empty
  EXPECT_EQ(root.Get_Actions().Count(), 1);  // asked again: the same element

  // Collections: Insert before an index, Delete, Remove, Clear; items keep document order.
  TXMLPaths paths = root.Get_Paths();
  paths.Add().Set_Id("b");
  paths.Insert(0).Set_Id("a");
  paths.Insert(9).Set_Id("c");
  ASSERT_EQ(paths.Count(), 3);
  EXPECT_EQ(paths.Get_Item(0).Get_Id() + paths.Get_Item(1).Get_Id() + paths.Get_Item(2).Get_Id(), "abc");
  EXPECT_EQ(paths.Remove(paths.Get_Item(1)), 1);
  paths.Delete(5);
  EXPECT_EQ(paths.Count(), 2);
  EXPECT_FALSE(paths.Get_Item(2).Assigned());
  paths.Clear();
  EXPECT_EQ(paths.Count(), 0);

  std::string error;
  EXPECT_FALSE(GetOverview(TXMLDocument::LoadFromBytes("<nav/>", error)).Assigned());
  EXPECT_EQ(TXMLDocument::LoadFromBytes("<overview>", error), nullptr);
  EXPECT_NE(error.find("on line 1"), std::string::npos) << error;
}

TEST(OverviewDocuments, ShippedDocumentsResolveWithTheHostsValues) {
  TZVOverviewPages pages;
  pages.UIScheme = "uiVista";
  for (bool overview : {true, false}) {
    SCOPED_TRACE(overview ? "Overview.xml" : "Progress.xml");
    pages.SetShowOverview(overview);
    std::string error;
    TXMLOverview root = GetOverview(TXMLDocument::LoadFromBytes(pages.GetPageXML(), error));
    ASSERT_TRUE(root.Assigned()) << error;
    TXMLPaths paths = root.Get_Paths();
    EXPECT_EQ(paths.Resolve("DataDir"), "zelvo://data/");
    EXPECT_EQ(paths.Resolve("IMGDir"), "zelvo://data/");
    EXPECT_EQ(paths.Resolve("CSSDir"), "zelvo://data/Pacemoor/");
    for (const char* id : {"SourceDir", "XMLDir", "JSDir"}) EXPECT_EQ(paths.Resolve(id), "zelvo://res/") << id;
    EXPECT_EQ(root.Get_Links().Find("OverviewCSSLinkFontStyle").Get_Filename(), "OverviewFontStyle_uiVista.css");
    EXPECT_EQ(root.Get_Links().Find("resourceStringLink").Get_Filename(), kResourceStringsName);
  }
  // A path whose relativeTo names no path is its own href.
  auto doc = TXMLDocument::Create("overview");
  TXMLPaths paths = GetOverview(doc).Get_Paths();
  TXMLPath p = paths.Add();
  p.Set_Id("X");
  p.Set_Href("x/");
  p.Set_RelativeTo("Nowhere");
  EXPECT_EQ(paths.Resolve("X"), "x/");
}

TEST(OverviewDocuments, CountsAreSummedAndCategoriesWritten) {
  TZVOverviewPages pages;
  SetCounts(pages, {0, 3, 0, 1, 4}, {0, 0, 0});
  std::string error;
  TXMLOverview root = GetOverview(TXMLDocument::LoadFromBytes(pages.GetPageXML(), error));
  ASSERT_TRUE(root.Assigned()) << error;
  TXMLOptimizationSummary quick = root.Get_Data().Get_Item(0);
  EXPECT_EQ(quick.Get_Id(), "QuickOptSummary");
  EXPECT_EQ(quick.Get_TotalNofAdvices(), 8);
  ASSERT_EQ(quick.Count(), 5);
  EXPECT_EQ(quick.Get_Item(1).Get_OnClick(), "window.external.showQuickOptCategory('qoc_Services');");
  EXPECT_EQ(root.Get_Data().Get_Item(1).Get_TotalNofAdvices(), 0);
  EXPECT_EQ(root.Get_Data().Get_Item(1).Get_Item(2).Get_OnClick(),
            "window.external.showPerfAdvisorCategory('pac_Hardware');");
  // The sample actions are replaced by the window's.
  ASSERT_EQ(root.Get_Actions().Count(), 3);
  EXPECT_EQ(root.Get_Actions().Get_Item(0).XML(),
            "<action id=\"actQuickOptOptimizeAll\" caption=\"Optimize all\" enabled=\"True\" visible=\"True\"/>");
  // The page's script may ask only for what the page lists; the progress page lists nothing.
  EXPECT_TRUE(pages.PageListsAction("actPerfAdviserShowDetails"));
  EXPECT_FALSE(pages.PageListsAction("actPerfAdviserOptimizeAll"));
  pages.SetShowOverview(false);
  pages.GetPageXML();
  EXPECT_FALSE(pages.PageListsAction("actPerfAdviserShowDetails"));
}

TEST(OverviewResources, ResourceStringsAreWellFormedInOrderAndCachedWithTheCachesCaseRules) {
  TZVOverviewPages pages;
  std::string content;
  // Before it was served once, another case is looked up as a resource and not found.
  EXPECT_FALSE(pages.GetResource("overviewresourcestrings.xml", content));
  ASSERT_TRUE(pages.GetResource(kResourceStringsName, content));
  EXPECT_EQ(content.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><resourceStrings>", 0), 0u) << content;
  EXPECT_EQ(content.find("CDATA"), std::string::npos);
  std::string again;
  ASSERT_TRUE(pages.GetResource("OVERVIEWRESOURCESTRINGS.XML", again));  // now from the cache
  EXPECT_EQ(again, content);

  const fs::path file = fs::path(::testing::TempDir()) / "OverviewResourceStrings.xml";
  std::ofstream(file, std::ios::binary) << content;
  EXPECT_EQ(std::system(("xmllint --noout '" + file.string() + "'").c_str()), 0) << "xmllint rejects the document";
  fs::remove(file);

  std::string error;
  auto doc = TXMLDocument::LoadFromBytes(content, error);
  ASSERT_TRUE(doc) << error;
  TXMLResourceStrings strings(doc, doc->Root());
  ASSERT_EQ(strings.Count(), 21);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(strings.Get_Item(i).Get_Id(), kOverviewResourceStrings[i].Id) << i;
  EXPECT_EQ(strings.Get_Item(1).XML().find("<resourceString id=\"rsProgressTitleText\"><div>Please wait"), 0u);

  // A page resource keeps no byte-order mark, and a second answer is the same bytes.
  std::string first, second;
  ASSERT_TRUE(pages.GetResource("Overview.xml", first));
  EXPECT_EQ(first.rfind("<?xml", 0), 0u);
  ASSERT_TRUE(pages.GetResource("OVERVIEW.XML", second));
  EXPECT_EQ(first, second);
  EXPECT_FALSE(pages.GetResource("Overview", content));
  EXPECT_FALSE(pages.GetResource("Nothing.xml", content));
}

TEST(OverviewResources, ABrokenStyleSheetGivesTheErrorText) {
  TZVOverviewPages pages;
  std::string script;
  ASSERT_TRUE(pages.GetResource("Components.js", script));
  try {
    pages.StyleSheet("zelvo://res/Components.js");
    FAIL() << "a script compiled as a style sheet";
  } catch (const EXslTransformError& e) {
    const std::string firstLine = script.substr(0, script.find('\n'));
    EXPECT_EQ(std::string(e.what()), "Start tag expected, '<' not found on line 1 " + firstLine);
  }
}

TEST(OverviewPages, AllCountsZero) {
  TZVOverviewPages pages;
  SetCounts(pages, {0, 0, 0, 0, 0}, {0, 0, 0});
  const THtml page(pages.GetPageHTML());
  EXPECT_EQ(page.Text("//*[@class='overviewHeader']"), "The performance of your system has been optimized");
  EXPECT_EQ(page.Text("//*[@class='overviewTitleText']").rfind("There are no recommendations", 0), 0u);
  for (const char* box : {"QuickOptSummary", "PerfAdvisorSummary"}) {
    SCOPED_TRACE(box);
    EXPECT_EQ(page.Number(std::string("count(//table[@id='") + box + "' and contains(@class, 'rcbOverviewPageNoAdvice')])"), 1);
    EXPECT_EQ(page.Text(std::string("//*[@id='") + box + "']//*[@class='optimizationSummaryBodyHeadOptimized']"),
              "Your system has been optimized");
  }
  EXPECT_EQ(page.Number("count(//a[@class='optimizationSummaryBodyHeadNotOptimized'])"), 0);
  EXPECT_EQ(page.Number("count(//div[@class='optimizationCategory'])"), 8);
  EXPECT_EQ(page.Number("count(//div[@class='optimizationCategory']/span[@class='optimizationCategoryResultOptimized'"
                        " and .='Optimized'])"),
            8);
  EXPECT_EQ(page.Number("count(//div[@class='optimizationCategory']//a)"), 0);
  // Overview.xml is made for engine version 6: pictures are drawn as element backgrounds.
  EXPECT_EQ(page.Number("count(//img)"), 0);
  EXPECT_EQ(page.String("//div[@id='qoc_Startup']/span[@class='alphaImg']/@style").find(
                "background-image:url(zelvo://data/Pacemoor/ico_cat_startup_16x16.png)"),
            std::string("display:inline-block;width:16px;height:16px;").size());
}

TEST(OverviewPages, OneRecommendationAndACategoryOfThree) {
  TZVOverviewPages pages;
  SetCounts(pages, {0, 0, 0, 0, 0}, {0, 0, 1});
  THtml one(pages.GetPageHTML());
  EXPECT_EQ(one.Text("//*[@class='overviewTitleText']").rfind("There is 1 recommendation for increasing", 0), 0u);
  EXPECT_EQ(one.String("//*[@class='overviewTitleText']/b"), "1 recommendation");
  EXPECT_EQ(one.Text("//*[@id='PerfAdvisorSummary']//a[@class='optimizationSummaryBodyHeadNotOptimized']"),
            "1 recommendation available");

  SetCounts(pages, {0, 3, 0, 0, 0}, {0, 0, 0});
  THtml three(pages.GetPageHTML());
  EXPECT_EQ(three.String("//*[@class='overviewTitleText']/b"), "3 recommendations");
  const std::string line = "//div[@id='qoc_Services']/a";
  EXPECT_EQ(three.Text(line), "3 recommendations");
  EXPECT_EQ(three.String(line + "/@class"), "optimizationCategoryResultNotOptimized");
  EXPECT_EQ(three.String(line + "/@href"), "javascript:window.external.showQuickOptCategory('qoc_Services');");
  EXPECT_EQ(three.String("//table[@id='QuickOptSummary']/@class"), "roundImgContentBox rcbOverviewPageWithAdvice");
}

TEST(OverviewPages, ButtonsLinksAndTabOrder) {
  TZVOverviewPages pages;
  SetCounts(pages, {1, 2, 3, 4, 5}, {1, 1, 1});
  const THtml page(pages.GetPageHTML());
  // The window has no optimize-all action of the advisor: its button is left out.
  EXPECT_EQ(page.Number("count(//*[@id='PerfAdvisorSummary.Button1'])"), 0);
  EXPECT_EQ(page.String("//table[@id='QuickOptSummary.Button1']/@onclick"),
            "window.external.executeAction('actQuickOptOptimizeAll');");
  EXPECT_EQ(page.Text("//*[@id='QuickOptSummary.Button1.caption']"), "Optimize all");
  EXPECT_EQ(page.String("//a[@id='PerfAdvisorSummary.detailsLink']/@href"),
            "javascript:window.external.executeAction('actPerfAdviserShowDetails');");
  EXPECT_EQ(page.Text("//a[@id='PerfAdvisorSummary.detailsLink']"), "Show details");
  std::string order;
  for (int i = 1; i <= 40; ++i)
    if (int n = static_cast<int>(page.Number("count(//*[@tabindex='" + std::to_string(i) + "'])")); n > 0)
      order += std::to_string(i) + (n > 1 ? "x" + std::to_string(n) : "") + " ";
  EXPECT_EQ(order, "1 10 11 12 13 14 15 18 19 20 21 22 23 28 30 ");

  // A disabled action: the button shows in its disabled state, its caption out of the tab order.
  pages.Actions = [] {
    auto actions = WindowActions();
    actions[0].Enabled = false;
    return actions;
  };
  const THtml disabled(pages.GetPageHTML());
  EXPECT_EQ(disabled.String("//table[@id='QuickOptSummary.Button1']/@state"), "dis");
  EXPECT_EQ(disabled.Number("count(//*[@id='QuickOptSummary.Button1.text']/@tabindex)"), 0);
}

TEST(OverviewPages, TheProgressPageHasNoGeneratorsAndCallsNothing) {
  TZVOverviewPages pages;
  const std::string html = pages.GetPageHTML();
  const THtml page(html);
  EXPECT_EQ(page.String("/html/head/title"), "Progress");
  EXPECT_EQ(page.Text("//*[@class='progressHeader']"), "Zelvo Velocor is starting up");
  EXPECT_EQ(page.Number("count(//*[@class='progressTitleText']/div)"), 2);
  EXPECT_EQ(page.Number("count(//*[@id='firstTabEventGenerator' or @id='lastTabEventGenerator'])"), 0);
  EXPECT_EQ(html.find("window.external"), std::string::npos);
  // Progress.xml links Overview.css twice.
  EXPECT_EQ(page.Number("count(//link[@href='zelvo://data/Pacemoor/Overview.css'])"), 2);
  EXPECT_EQ(page.String("//img[@class='progressIcon']/@src"), "zelvo://data/ico_alpha_Chart_128x128.png");
}

// Runs Xalan-C on the filled document and style sheet written to a folder, whose file URL stands
// for zelvo://res/ in both runs.
std::string XalanOutput(TZVOverviewPages& pages, const std::string& sheet, std::string& ours) {
  const fs::path dir = fs::path(::testing::TempDir()) / "xalan-oracle";
  fs::create_directories(dir);
  const std::string base = "file://" + dir.string() + "/";
  for (const char* name : {"Overview.xslt", "Progress.xslt", "Components.xslt", "OverviewStyle.xml", kResourceStringsName}) {
    std::string content;
    EXPECT_TRUE(pages.GetResource(name, content)) << name;
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  std::string xml = pages.GetPageXML();
  for (std::size_t at; (at = xml.find("href=\"zelvo://res/\"")) != std::string::npos;)
    xml.replace(at, 19, "href=\"" + base + "\"");
  std::ofstream(dir / "in.xml", std::ios::binary) << xml;

  ours = TZVXslStyleSheet(base + sheet, [&](const std::string& url, std::string& bytes) {
           return url.rfind(base, 0) == 0 && pages.GetResource(url.substr(base.size()), bytes);
         }).Transform(xml);

  const fs::path out = dir / "out.html";
  const std::string cmd = "Xalan -o '" + out.string() + "' '" + (dir / "in.xml").string() + "' '" +
                          (dir / sheet).string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd << " (tools/setup installs Xalan-C, package xalan)";
  std::stringstream text;
  text << std::ifstream(out, std::ios::binary).rdbuf();
  fs::remove_all(dir);
  return text.str();
}

TEST(OverviewPages, TransformsEqualXalanCs) {
  TZVOverviewPages pages;
  std::string ours, theirs;
  for (const auto& quick : {std::vector<int>{0, 3, 0, 1, 4}, std::vector<int>{0, 0, 0, 0, 0}}) {
    SetCounts(pages, quick, {quick[1] ? 2 : 0, 0, quick[1] ? 1 : 0});
    theirs = XalanOutput(pages, "Overview.xslt", ours);
    ASSERT_FALSE(theirs.empty());
    EXPECT_NE(THtml(ours).Canonical().find("<table id=\"QuickOptSummary.Button1\""), std::string::npos);
    EXPECT_EQ(THtml(ours).Canonical(), THtml(theirs).Canonical());
  }

  pages.SetShowOverview(false);
  theirs = XalanOutput(pages, "Progress.xslt", ours);
  ASSERT_FALSE(theirs.empty());
  EXPECT_NE(THtml(ours).Canonical().find("<div class=\"progressHeader\">"), std::string::npos);
  EXPECT_EQ(THtml(ours).Canonical(), THtml(theirs).Canonical());
}

// The header page: the shipped template filled as the window fills it (paths, logo, a tab of
// each state, a button with and one without an action, Booleans lowered), by both processors.
TEST(OverviewPages, TheHeaderTransformEqualsXalanCs) {
  const fs::path dir = fs::path(::testing::TempDir()) / "xalan-header";
  fs::create_directories(dir);
  std::string bytes, error, sheet;
  ASSERT_TRUE(ZVPageResources::LoadNamedResource("NavDataTemplate.xml", bytes));
  ASSERT_TRUE(ZVPageResources::LoadNamedResource("TabbedNavigation.xsl", sheet));
  using namespace ZVHTMLNavDataBinding;
  TXMLNavType nav = GetNav(bytes, error);
  ASSERT_TRUE(nav.Assigned()) << error;
  nav.Get_Paths().Find("DataDir").Set_Href("zelvo://data/");
  nav.Get_Paths().Find("SourceDir").Set_Href("zelvo://res/");
  nav.Get_Paths().Find("IMGDir").Set_Href("Pacemoor/");
  nav.Get_Header().Get_Logo().Set_Title("Zelvo");
  nav.Get_Header().Get_Logo().Set_Name("Velocor & <co>");
  nav.Get_Style().Set_UIScheme("uiVista");
  TXMLTabsType tabs = nav.Get_Tabs();
  tabs.Clear();
  tabs.Set_ActiveTabId("pnlOverview");
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"pnlOverview", "&Overview", "true"}, {"pnlPossibilities1", "&Quick optimization", "false"},
      {"pnlPossibilities2", "True \"&performance\" advisor", "true"}};
  for (const auto& [id, caption, enabled] : rows) {
    TXMLTabType tab = tabs.Add();
    tab.Set_Id(id);
    tab.Set_Caption(caption);
    tab.SetAttributeText("enabled", enabled);
    tab.SetAttributeText("visible", "true");
  }
  TXMLButtonsType buttons = nav.Get_Header().Get_Buttons();
  buttons.Delete(2);
  buttons.Get_Item(0).Set_Action("actShowRewindo");
  const std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + nav.XML();
  std::ofstream(dir / "in.xml", std::ios::binary) << xml;
  std::ofstream(dir / "TabbedNavigation.xsl", std::ios::binary) << sheet;
  const std::string ours = TransformXml(xml, "zelvo://res/TabbedNavigation.xsl", [&](const std::string& url, std::string& b) {
    return url == "zelvo://res/TabbedNavigation.xsl" && (b = sheet, true);
  });
  const fs::path out = dir / "out.html";
  const std::string cmd = "Xalan -o '" + out.string() + "' '" + (dir / "in.xml").string() + "' '" +
                          (dir / "TabbedNavigation.xsl").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd << " (tools/setup installs Xalan-C, package xalan)";
  std::stringstream theirs;
  theirs << std::ifstream(out, std::ios::binary).rdbuf();
  fs::remove_all(dir);
  ASSERT_FALSE(theirs.str().empty());
  EXPECT_NE(THtml(ours).Canonical().find("id=\"pnlPossibilities1\""), std::string::npos);
  EXPECT_NE(ours.find("Segoe UI, Tahoma"), std::string::npos);
  EXPECT_EQ(THtml(ours).Canonical(), THtml(theirs.str()).Canonical());
}

}  // namespace
