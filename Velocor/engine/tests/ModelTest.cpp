// The possibility model: page composition, the Hidden and Ignore stores, and the area base.
#include <fstream>

#include <gtest/gtest.h>

#include "Outside/Corekit/Zvgraphics.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Outside/Corekit/tests/CorekitTestSupport.h"
#include "Velocor/engine/ZVTuningPossibility.h"

using namespace zelvo::test;

namespace {

class TestArea : public TZVTuningPossibilityAreaScanBase {
 public:
  using TZVTuningPossibilityAreaScanBase::TZVTuningPossibilityAreaScanBase;
  using TZVTuningPossibilityAreaScanBase::LoadDataFile;
  using TZVTuningPossibilityAreaScanBase::Self;
  using TZVTuningPossibilityAreaScanBase::AddPossibility;
  using TZVTuningPossibilityAreaScanBase::DataFileMalformed;
  std::function<bool(TestArea&)> body;

 protected:
  bool DoScan() override { return body ? body(*this) : false; }
};

class TestPossibility : public TZVTuningPossibilityBase {
 public:
  TestPossibility(std::shared_ptr<IZVTuningPossibilityAreaScan> area, std::string id = "thing",
                  std::string subId = "1")
      : TZVTuningPossibilityBase(std::move(area), std::move(id), std::move(subId), kCategorySystemSettings, 0) {}
  std::string GetTitle() override { return title; }
  std::string GetRecommendationHTML() override { return "Do it."; }
  std::string GetDescriptionHTML() override { return "What it is."; }
  std::string GetSettingsHTML() override { return settings; }
  bool IsSettingsHidden() override { return settingsHidden; }
  std::uint8_t GetHeaderIcon(std::string& Source, int& ImageId) override {
    Source = source;
    ImageId = imageId;
    return headerKind;
  }
  bool HandleMessage(const std::string&) override { return false; }
  bool IsWindowsDefault() override { return true; }
  void SelectWindowsDefault() override {}
  bool IsRecommendedSelected() override { return false; }
  void SelectRecommended() override {}
  bool IsModified() override { return false; }
  bool Apply() override { return true; }
  void AddInfo(const std::string& c, const std::string& v) { InfoBox.AddRow(c, v); }

  std::string title = "Title";
  std::string settings;
  std::string source;
  std::uint8_t headerKind = 1;
  int imageId = 2035;
  bool settingsHidden = false;
};

class ModelTest : public TuningMachineTest {
 protected:
  std::shared_ptr<TestArea> area = std::make_shared<TestArea>("systemsettings");
};

}  // namespace

TEST_F(ModelTest, PageWithoutInfoBoxOrSettings) {
  TestPossibility p(area);
  EXPECT_EQ(p.GetHTML(),
            "<div id=\"header\"><table class=\"headerTable\"><tr><td class=\"headerIcon\"><img "
            "src=\"zelvo://iconloader/Graphics/tuning/service_shutdown_48.png?48\" width=\"48\" height=\"48\"></td>"
            "<td class=\"headerText\" width=\"100%\">Title</tr></table><div id=\"description\">What it is.</div></div>"
            "<div id=\"content\"><div id=\"recommendation\"><h2>Zelvo Velocor recommendation</h2>Do it.</div>"
            "<div id=\"settings\"></div></div>");
}

TEST_F(ModelTest, PageWithInfoBoxAndHiddenSettings) {
  TestPossibility p(area);
  p.AddInfo("Service", "<b>Spooler</b>");
  p.settings = "<p>x</p>";
  p.settingsHidden = true;
  const std::string html = p.GetHTML();
  EXPECT_NE(html.find("</tr></table><div id=\"infobox\">\r\n<div>\r\n<table class=\"infotable\">\r\n<tr>\r\n"
                      "<th>Service</th>\r\n<td><b>Spooler</b></td>\r\n</tr></table>\r\n</div>\r\n</div>"
                      "<div id=\"description\">"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<div id=\"settings\" style=\"display:none\"><h2 style=\"display:none\">Possible settings</h2>"
                      "<p>x</p></div>"),
            std::string::npos);
}

TEST_F(ModelTest, HeaderPictureAddresses) {
  struct Row {
    std::uint8_t kind;
    std::string source;
    std::string address;
    int imageId = 2035;
  };
  const Row rows[] = {
      {0, "", "zelvo://data/Graphics/tuning/possibility_48.png"},
      {1, "", "zelvo://iconloader/Graphics/tuning/service_shutdown_48.png?48"},
      // A graphic the catalogue lacks shows the default picture, not a broken one.
      {1, "", "zelvo://data/Graphics/tuning/possibility_48.png", 99999},
      {2, "", ""},
      {3, "zelvo://data/x.png", "zelvo://data/x.png"},
      {4, "C:\\Program Files\\A b\\a.ico", "zelvo://iconloader/C%3A%5CProgram%20Files%5CA%20b%5Ca.ico?48"},
      {5, "", "zelvo://imageid/2035"},
      {9, "", ""},
  };
  for (const auto& r : rows) {
    TestPossibility p(area);
    p.headerKind = r.kind;
    p.source = r.source;
    p.imageId = r.imageId;
    EXPECT_NE(p.GetHTML().find("<img src=\"" + r.address + "\" width"), std::string::npos) << int(r.kind);
  }
}

TEST_F(ModelTest, TextsFromOutsideAreEscapedOnThePage) {
  TestPossibility p(area);
  p.title = "Update <script>alert('x')</script> & co";
  p.headerKind = 3;
  p.source = "\" onerror=\"alert(1)";
  const std::string html = p.GetHTML();
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("Update &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; co"), std::string::npos);
  EXPECT_NE(html.find("src=\"&quot; onerror=&quot;alert(1)\""), std::string::npos);
}

TEST_F(ModelTest, MissingOrBrokenGraphicsCatalogueGivesNoPictureAndALogLine) {
  TempDir data;
  std::filesystem::create_directories(data.path() / "Graphics");
  ::setenv("ZELVO_DATA", data.path().c_str(), 1);
  win::machine::ResetFolderCache();
  Zvgraphics::Reload();
  TestPossibility p(area);
  EXPECT_NE(p.GetHTML().find("<img src=\"\""), std::string::npos);
  EXPECT_TRUE(LogMentions("graphics catalogue missing"));

  for (const char* bad : {"34\t2035\t../../etc/passwd\n", "34\tx\ta.png\n", "34\t2035\n", "34\t2035\t/abs.png\n"}) {
    std::ofstream(data.path() / "Graphics" / "catalogue.tsv") << "34\t2090\tok.png\n" << bad;
    Zvgraphics::Reload();
    EXPECT_EQ(Zvgraphics::FileNameByID(2090, 34), "") << bad;
    EXPECT_TRUE(LogMentions("graphics catalogue malformed at line 2"));
  }
}

TEST_F(ModelTest, HiddenAndIgnoredStores) {
  TestPossibility p(area);
  EXPECT_EQ(p.GetRegistryValueName(), "systemsettings:thing:1");
  EXPECT_FALSE(p.IsHidden());
  EXPECT_FALSE(p.IsIgnored());

  p.SetHidden(true);
  EXPECT_TRUE(p.IsHidden());
  // Another possibility with the same store name shares the values; another SubId does not.
  TestPossibility same(area);
  TestPossibility other(area, "thing", "2");
  EXPECT_TRUE(same.IsHidden());
  EXPECT_FALSE(other.IsHidden());
  p.SetHidden(false);
  EXPECT_FALSE(same.IsHidden());

  p.SetIgnored(true, 0);
  EXPECT_TRUE(p.IsIgnored());
  Corekit::TDateTime stored = 0;
  ASSERT_TRUE(Zvregistry::GetProductRegDateTimeValue(kIgnoreStore, "systemsettings:thing:1", stored));
  EXPECT_EQ(stored, 2146790053.0);
  p.SetIgnored(false, 0);
  EXPECT_FALSE(p.IsIgnored());
  p.SetIgnored(true, Corekit::Now() + 30);
  EXPECT_TRUE(p.IsIgnored());
}

TEST_F(ModelTest, IgnoreWithAnEndDateExpires) {
  TestPossibility p(area);
  // Dates either side of now, far enough that a slow registry write cannot cross them.
  p.SetIgnored(true, Corekit::Now() + 3600 * Corekit::kOneSecond);
  EXPECT_TRUE(p.IsIgnored());
  p.SetIgnored(true, Corekit::Now() - Corekit::kOneSecond);
  EXPECT_FALSE(p.IsIgnored());
  // A malformed stored date counts as not ignored.
  ASSERT_TRUE(Zvregistry::SetProductRegDWORDValue(kIgnoreStore, "systemsettings:thing:1", 7, true, false, false));
  EXPECT_FALSE(p.IsIgnored());
}

TEST_F(ModelTest, StoresSurviveARestart) {
  if (ChildRole() == "reader") {
    TestPossibility p(area);
    TestPossibility q(area, "other");
    std::exit(p.IsHidden() && q.IsIgnored() && !TestPossibility(area, "third").IsIgnored() ? 0 : 1);
  }
  TestPossibility(area).SetHidden(true);
  TestPossibility(area, "other").SetIgnored(true, 0);
  TestPossibility(area, "third").SetIgnored(true, Corekit::Now() - 1);
  EXPECT_EQ(RunSelfAsChild(CurrentTestName(), "reader"), 0);
}

TEST_F(ModelTest, AreaBase) {
  area->body = [](TestArea& a) {
    a.AddPossibility(std::make_shared<TestPossibility>(a.Self(), "one"));
    a.AddPossibility(std::make_shared<TestPossibility>(a.Self(), "two"));
    return false;
  };
  EXPECT_TRUE(area->Scan());  // True whatever DoScan answered
  ASSERT_EQ(area->GetCount(), 2);
  EXPECT_EQ(static_cast<TZVTuningPossibilityBase&>(*area->GetItem(1)).Id(), "two");
  EXPECT_EQ(area->GetItem(2), nullptr);
  EXPECT_EQ(area->GetItem(-1), nullptr);
  area->Clear();
  EXPECT_EQ(area->GetCount(), 0);
}

TEST_F(ModelTest, MissingOrMalformedDataFileMakesTheAreaYieldNothing) {
  TempDir data;
  ::setenv("ZELVO_DATA", data.path().c_str(), 1);
  win::machine::ResetFolderCache();
  // An area that builds one possibility per line of its data file, and nothing from a bad file.
  area->body = [](TestArea& a) {
    auto text = a.LoadDataFile("Pacemoor/items.txt");
    if (!text) return true;
    if (text->find('\t') != std::string::npos) {
      a.DataFileMalformed("Pacemoor/items.txt", "a tab in line 1");
      return true;
    }
    a.AddPossibility(std::make_shared<TestPossibility>(a.Self(), *text));
    return true;
  };
  struct Row {
    const char* content;  // nullptr: no file
    const char* reason;
  };
  const Row rows[] = {{nullptr, "is missing"}, {"", "is empty"}, {"\xff\xfe", "is not UTF-8"}, {"a\tb", "is malformed"}};
  std::filesystem::create_directories(data.path() / "Pacemoor");
  for (const auto& r : rows) {
    if (r.content) std::ofstream(data.path() / "Pacemoor" / "items.txt", std::ios::binary) << r.content;
    EXPECT_TRUE(area->Scan());
    EXPECT_EQ(area->GetCount(), 0) << r.reason;
    EXPECT_TRUE(LogMentions(std::string("area \"systemsettings\" yields nothing: data file Pacemoor/items.txt ") +
                            r.reason))
        << r.reason;
  }
  // A file far larger than any page or table is refused without being taken in.
  std::filesystem::resize_file(data.path() / "Pacemoor" / "items.txt", (std::uintmax_t{16} << 20) + 1);
  EXPECT_TRUE(area->Scan());
  EXPECT_EQ(area->GetCount(), 0);
  EXPECT_TRUE(LogMentions("area \"systemsettings\" yields nothing: data file Pacemoor/items.txt is too large"));
  std::ofstream(data.path() / "Pacemoor" / "items.txt") << "fine";
  area->Scan();
  EXPECT_EQ(area->GetCount(), 1);
  area->Clear();
  EXPECT_FALSE(area->LoadDataFile("../outside.txt").has_value());
}

TEST(IconImageListTest, IndexesAreStable) {
  auto& icons = ZVBigIcons();
  icons.Clear();
  EXPECT_EQ(icons.Count(), 0);
  EXPECT_EQ(icons.Add("C:\\Apps\\a.exe"), 0);
  EXPECT_EQ(icons.Add("C:\\Apps\\b.ico", 2), 1);
  EXPECT_EQ(icons.Add("c:\\apps\\A.EXE"), 0);  // the same file, named in another case
  ASSERT_TRUE(icons.Get(1));
  EXPECT_EQ(icons.Get(1)->IconIndex, 2);
  EXPECT_FALSE(icons.Get(2));
  icons.Clear();
}
