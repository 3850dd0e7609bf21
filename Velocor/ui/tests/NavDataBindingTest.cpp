// The navigation template's binding over libxml2: create on access, Booleans as "True"/"False",
// collections, and the path rule on the shipped template with the host's values.
#include <QFile>

#include <gtest/gtest.h>

#include "Velocor/ui/ZVPageResources.h"

#include "Velocor/ui/ZVHTMLNavDataBinding.h"

using namespace ZVHTMLNavDataBinding;

namespace {

TEST(NavDataBindingTest, AccessCreatesAndAttributesRoundTrip) {
  TXMLNavType nav = NewNav();
  EXPECT_EQ(nav.XML(), "<nav/>");
  nav.Get_Header();
  EXPECT_EQ(nav.XML(), "<nav><header/></nav>");

  TXMLTabsType tabs = nav.Get_Tabs();
  TXMLTabType tab = tabs.Add();
  tab.Set_Enabled(true);
  tab.Set_Visible(false);
  tab.Set_Caption("A <b>&amp; \"true\"");
  EXPECT_EQ(tab.AttributeText("enabled"), "True");
  EXPECT_EQ(tab.AttributeText("visible"), "False");
  EXPECT_TRUE(tab.Get_Enabled());
  EXPECT_FALSE(tab.Get_Visible());
  EXPECT_EQ(tab.Get_Caption(), "A <b>&amp; \"true\"");
  tabs.Set_TabHeight(33);
  EXPECT_EQ(tabs.Get_TabHeight(), 33);
  tabs.SetAttributeText("leftMargin", "5px");
  EXPECT_EQ(tabs.Get_LeftMargin(), 0) << "a malformed integer reads 0";

  tabs.Insert(0).Set_Id("first");
  tabs.Add().Set_Id("last");
  ASSERT_EQ(tabs.Count(), 3);
  EXPECT_EQ(tabs.Get_Item(0).Get_Id(), "first");
  EXPECT_EQ(tabs.Remove(tabs.Get_Item(1)), 1);
  tabs.Delete(0);
  ASSERT_EQ(tabs.Count(), 1);
  EXPECT_EQ(tabs.Get_Item(0).Get_Id(), "last");
  tabs.Clear();
  EXPECT_EQ(tabs.Count(), 0);

  TXMLLogoType logo = nav.Get_Header().Get_Logo();
  logo.Set_Title("Zelvo <&>");
  EXPECT_EQ(logo.Get_Title(), "Zelvo <&>");
  EXPECT_NE(logo.XML().find("<title>Zelvo &lt;&amp;&gt;</title>"), std::string::npos) << logo.XML();
}

TEST(NavDataBindingTest, PathsOfTheShippedTemplateWithTheHostsValues) {
  std::string shipped;
  ASSERT_TRUE(ZVPageResources::FindResource("NAVDATATEMPLATE", "XML", shipped));
  const QByteArray bytes = QByteArray::fromStdString(shipped);
  ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF")) << "the template keeps its byte-order mark";
  std::string error;
  TXMLNavType nav = GetNav(bytes.toStdString(), error);
  ASSERT_TRUE(nav.Assigned()) << error;
  TXMLPathsType paths = nav.Get_Paths();
  paths.Find("DataDir").Set_Href("zelvo://data/");
  paths.Find("SourceDir").Set_Href("zelvo://res/");
  paths.Find("IMGDir").Set_Href("Pacemoor/");
  const std::pair<const char*, const char*> expected[] = {
      {"DataDir", "zelvo://data/"}, {"IconDir", "zelvo://data/"}, {"IMGDir", "zelvo://data/Pacemoor/"},
      {"SourceDir", "zelvo://res/"}, {"XMLDir", "zelvo://res/"},  {"CSSDir", "zelvo://res/"},
      {"JSDir", "zelvo://res/"}};
  for (const auto& [id, href] : expected) EXPECT_EQ(paths.Resolve(id), href) << id;

  // A relativeTo that names no path gives the path's own href.
  TXMLPathType orphan = paths.Add();
  orphan.Set_Id("Orphan");
  orphan.Set_RelativeTo("Nowhere");
  orphan.Set_Href("x/");
  EXPECT_EQ(paths.Resolve("Orphan"), "x/");
  EXPECT_EQ(nav.Get_Style().Get_HoverEffect().Get_ArcSize(), 3);
  EXPECT_EQ(nav.Get_Style().Get_Images().Get_TabSelected().Get_MiddleSrc(), "first_tab_selected_m.png");

  EXPECT_FALSE(GetNav("<nav><paths></nav>", error).Assigned());
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(GetNav("<overview/>", error).Assigned());
}

}  // namespace
