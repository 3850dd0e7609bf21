// Setting generators: their markup and the page messages they take or refuse.
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/core/MachineFolder.h"
#include "Velocor/engine/ZVSettingGenerators.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

struct Change {
  std::string name, value;
  bool checked = false;
  int number = 0;
  int calls = 0;
};

bool Has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

}  // namespace

TEST(GeneratorsTest, RadioListMarkup) {
  TZVSettingGeneratorChooseOne g("Pick <one>", "choice");
  for (int i = 1; i <= 10; ++i)
    g.AddOption("Option " + std::to_string(i), "v" + std::to_string(i), i == 2, i == 2, i == 2 || i == 3,
                i == 3 ? "Why <b>this</b>" : "");
  std::string html = "stale";
  g.GetHTML(html);
  EXPECT_EQ(html.rfind("<div class=\"setting\">\r\n<h3>Pick &lt;one&gt;</h3>\r\n<div class=\"input choose-one\">\r\n", 0),
            0u);
  EXPECT_TRUE(Has(html, "<table class=\"radio\">\r\n<tr><th><input id=\"choice 1\" name=\"choice\" value=\"v1\" "
                        "type=\"radio\"></th><td><label for=\"choice 1\">Option 1</label></td></tr></table>\r\n"));
  // Recommended wins over Default; Checked is written as the bare attribute.
  EXPECT_TRUE(Has(html, "<table class=\"radio recommended\">\r\n<tr><th><input id=\"choice 2\" name=\"choice\" "
                        "value=\"v2\" type=\"radio\" checked>"));
  EXPECT_TRUE(Has(html, "<table class=\"radio default\">"));
  EXPECT_TRUE(Has(html, "</table>\r\n<div class=\"explanation\">Why <b>this</b></div>\r\n"));
  EXPECT_TRUE(Has(html, "id=\"choice10\""));
  EXPECT_EQ(html.substr(html.size() - 16), "</div>\r\n</div>\r\n");
}

TEST(GeneratorsTest, CheckBoxesAndLinksMarkup) {
  TZVSettingGeneratorCheckBox box("Background", "wallpaper");
  box.LabelText = "Show a picture";
  box.Checked = true;
  box.Default = true;
  std::string html;
  box.GetHTML(html);
  EXPECT_TRUE(Has(html, "<div class=\"input checkbox\">"));
  EXPECT_TRUE(Has(html, "<table class=\"checkbox default\">\r\n<tr><th><input id=\"wallpaper01\" name=\"wallpaper\" "
                        "value=\"1\" type=\"checkbox\" checked></th><td><label for=\"wallpaper01\">Show a "
                        "picture</label>"));

  TZVSettingGeneratorCheckBoxNew list("Prefetch", "prefetch");
  list.AddOption("Boot files", true, "boot", true, false);
  list.AddOption("Programs", false, "apps", false, false);
  list.GetHTML(html);
  EXPECT_TRUE(Has(html, "<table class=\"checkbox recommended\">\r\n<tr><th><input id=\"prefetch01\" "
                        "name=\"prefetch_boot\" value=\"1\" type=\"checkbox\" checked>"));
  EXPECT_TRUE(Has(html, "name=\"prefetch_apps\" value=\"1\" type=\"checkbox\">"));

  TZVSettingGeneratorLink links("Actions", "indexer");
  links.AddOption("Turn off", "Turns \"it\" off", "<p>pre</p>", "", "disable");
  links.GetHTML(html);
  EXPECT_TRUE(Has(html, "<div class=\"input choose-one\">\r\n<div id=\"indexer\"><p>pre</p><table class=\"link\"><tr>"
                        "<th><a class=\"action\" href=\"javascript:void()\" name=\"indexer:disable\" "
                        "title=\"Turns &quot;it&quot; off\">Turn off</a></th></tr></table></div>\r\n"));
}

TEST(GeneratorsTest, NumericListMarkup) {
  TZVSettingGeneratorChooseOneNumeric g("Waiting", "wait", 12, 1);
  g.AddOption(20, false, true);
  g.AddOption(15, true, false);
  std::string html;
  g.GetHTML(html);
  EXPECT_TRUE(Has(html, "<div class=\"input choose-one numeric\">"));
  EXPECT_TRUE(Has(html, "<input id=\"wait 1\" name=\"wait\" value=\"20\" type=\"radio\"></th><td><label "
                        "for=\"wait 1\">20 seconds</label>"));
  EXPECT_TRUE(Has(html, "<table class=\"radio custom\">\r\n<tr><th><input id=\"wait 3\" name=\"wait\" "
                        "value=\"Custom\" type=\"radio\" checked></th><td><label for=\"wait 3\">Custom:</label></td>"
                        "</tr>\r\n<tr class=\"subline\"><th></th><td><input id=\"wait 4\" name=\"wait_\" value=\"12\" "
                        "class=\"numeric\" associatedTo=\"wait 3\" maxlength=\"5\"><label for=\"wait "
                        "4\">seconds</label></td></tr></table>\r\n"));
  g.Current = 15;
  g.GetHTML(html);
  EXPECT_TRUE(Has(html, "value=\"15\" type=\"radio\" checked"));
  EXPECT_TRUE(Has(html, "value=\"Custom\" type=\"radio\">"));

  struct Words {
    std::uint8_t unit;
    int value;
    const char* text;
  };
  for (const auto& w : {Words{0, 1, "1 millisecond"}, Words{0, 400, "400 milliseconds"}, Words{1, 1, "1 second"},
                        Words{2, 1, ">1</label>"}, Words{2, 7, ">7</label>"}}) {
    TZVSettingGeneratorChooseOneNumeric n("c", "n", 0, w.unit);
    n.AddOption(w.value, false, false);
    n.GetHTML(html);
    EXPECT_TRUE(Has(html, w.text)) << w.text;
  }
}

// The page messages of every generator kind, taken or refused.
TEST(GeneratorsTest, PageMessages) {
  struct Row {
    const char* kind;  // radio, box, list, link, numeric
    const char* msg;
    bool taken;
    const char* name;   // OnChange name ("" when not called)
    const char* value;  // OnChange value (numeric: the number)
  };
  const Row rows[] = {
      {"radio", "#onChange:ClearPageFile:Disable", true, "ClearPageFile", "Disable"},
      {"radio", "#onChange:ClearPageFile:Nothing", true, "ClearPageFile", "Nothing"},  // clears every option
      {"radio", "#x:ClearPageFile:Enable:extra:more", true, "ClearPageFile", "Enable"},  // cut at the third ":"
      {"radio", "#onChange:clearpagefile:Disable", false, "", ""},                      // names are exact
      {"radio", "#onChange:ClearPageFile", true, "ClearPageFile", ""},                 // two fields: empty value
      {"radio", "onChange:ClearPageFile:Disable", true, "ClearPageFile", "Disable"},    // the event is not looked at
      {"radio", "#:ClearPageFile:Disable", true, "ClearPageFile", "Disable"},
      {"radio", "#onChange::Disable", false, "", ""},                                   // names no widget
      {"radio", "#onLoad", false, "", ""},
      {"radio", "#onChange:ClearPageFile:Dis\nable", false, "", ""},                    // control character
      {"radio", "#onChange:ClearPageFile:\xc3(", false, "", ""},                        // not UTF-8
      {"radio", "", false, "", ""},
      {"box", "#onChange:wallpaper:1", true, "wallpaper", "1"},
      {"box", "#onChange:wallpaper:0", true, "wallpaper", "0"},
      {"box", "#onChange:wallpaper:yes", true, "wallpaper", "0"},  // anything but "1" unchecks
      {"box", "#onChange:wallpaper", true, "wallpaper", "0"},
      {"box", "#onChange:wallpaper:1\x7f", false, "", ""},
      {"list", "#onChange:prefetch_boot:1", true, "prefetch_boot", "boot"},
      {"list", "#onChange:prefetch_apps:0", true, "prefetch_apps", "apps"},
      {"list", "#onChange:prefetch_other:1", true, "prefetch_other", "other"},  // the area decides
      {"list", "#onChange:prefetch_a_b:1", true, "prefetch_a_b", "a_b"},
      {"list", "#onChange:prefetch:1", true, "prefetch", ""},
      {"list", "#onChange:prefetch_boot:yes", true, "prefetch_boot", "boot"},
      {"list", "#onChange:prefetchx_boot:1", false, "", ""},
      {"link", "#onClick:indexer:disable", true, "indexer", "disable"},
      {"link", "#onClick:indexer:format", true, "indexer", "format"},  // the area decides
      {"link", "#onClick:indexer", true, "indexer", ""},
      {"link", "#onClick:indexer:\xff", false, "", ""},
      {"numeric", "#onChange:wait:15", true, "wait", "15"},
      {"numeric", "#onChange:wait_:7", true, "wait_", "7"},
      {"numeric", "#onChange:wait:Custom", true, "wait", "12"},  // back to the value at construction
      {"numeric", "#onChange:wait_:abc", true, "wait_", "12"},
      {"numeric", "#onChange:wait_:", true, "wait_", "12"},
      {"numeric", "#onChange:wait_", true, "wait_", "12"},
      {"numeric", "#onChange:wait_:-5", false, "", ""},
      {"numeric", "#onChange:wait_:123456", false, "", ""},
      {"numeric", "#onChange:wait_:99999999999999999999", false, "", ""},
      {"numeric", "#onChange:wait__:5", false, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.kind) + " " + r.msg);
    Change c;
    TZVSettingGeneratorChooseOne radio("c", "ClearPageFile");
    radio.AddOption("On", "Enable", true, false, false, "");
    radio.AddOption("Off", "Disable", false, true, false, "");
    radio.OnChange = [&](const std::string& n, const std::string& v) { c = {n, v, false, 0, c.calls + 1}; };
    TZVSettingGeneratorCheckBox box("c", "wallpaper");
    box.OnChange = [&](const std::string& n, const std::string& v) { c = {n, v, false, 0, c.calls + 1}; };
    TZVSettingGeneratorCheckBoxNew list("c", "prefetch");
    list.AddOption("Boot", false, "boot", true, false);
    list.AddOption("Apps", true, "apps", false, false);
    list.OnChange = [&](const std::string& n, const std::string& v, bool on) { c = {n, v, on, 0, c.calls + 1}; };
    TZVSettingGeneratorLink link("c", "indexer");
    link.AddOption("Off", "t", "", "", "disable");
    link.OnChange = [&](const std::string& n, const std::string& v) { c = {n, v, false, 0, c.calls + 1}; };
    TZVSettingGeneratorChooseOneNumeric numeric("c", "wait", 12, 1);
    numeric.AddOption(20, false, true);
    numeric.AddOption(15, true, false);
    numeric.Current = 20;
    numeric.OnChange = [&](const std::string& n, int v) { c = {n, std::to_string(v), false, v, c.calls + 1}; };

    const std::string kind = r.kind;
    TZVSettingGenerator* g = kind == "radio"  ? static_cast<TZVSettingGenerator*>(&radio)
                             : kind == "box"  ? &box
                             : kind == "list" ? &list
                             : kind == "link" ? static_cast<TZVSettingGenerator*>(&link)
                                              : &numeric;
    EXPECT_EQ(g->HandleMessage(r.msg), r.taken);
    EXPECT_EQ(c.calls, r.taken ? 1 : 0);
    EXPECT_EQ(c.name, r.name);
    EXPECT_EQ(c.value, r.value);
    if (kind == "radio") {
      // Refused messages leave the widget state alone.
      EXPECT_EQ(radio.Options()[0].Checked, r.taken ? std::string(r.value) == "Enable" : true);
      EXPECT_EQ(radio.Options()[1].Checked, r.taken && std::string(r.value) == "Disable");
    }
    if (kind == "numeric") {
      EXPECT_EQ(numeric.Current, r.taken ? c.number : 20);
    }
    if (kind == "box") {
      EXPECT_EQ(box.Checked, r.taken && std::string(r.value) == "1");
    }
    if (kind == "list") {
      EXPECT_FALSE(list.Options()[0].Checked);  // messages do not change the options
      EXPECT_TRUE(list.Options()[1].Checked);
      if (r.taken) {
        EXPECT_EQ(c.checked, std::string(r.msg).back() == '1');
      }
    }
  }
}

TEST(GeneratorsTest, UnsetCallbackIsSkipped) {
  TZVSettingGeneratorChooseOne radio("c", "r");
  radio.AddOption("A", "a", false, false, false, "");
  EXPECT_TRUE(radio.HandleMessage("#onChange:r:a"));
  EXPECT_TRUE(radio.Options()[0].Checked);
}

TEST(GeneratorsTest, MachineTextsInWidgetsAreEscaped) {
  TZVSettingGeneratorChooseOne radio("Service \"<x>\"", "svc");
  radio.AddOption("<img src=x onerror=alert(1)>", "a\"b", false, false, false, "");
  std::string html;
  radio.GetHTML(html);
  EXPECT_FALSE(Has(html, "<img"));
  EXPECT_TRUE(Has(html, "value=\"a&quot;b\""));
  EXPECT_TRUE(Has(html, "<h3>Service &quot;&lt;x&gt;&quot;</h3>"));
}

TEST(GeneratorsTest, MutatedMessagesNameOneWidgetAtMost) {
  const std::string seeds[] = {"#onChange:r:a", "#onChange:b:1", "#onChange:l_x:0", "#onClick:k:go", "#onChange:n_:12"};
  std::mt19937 rng(4321);
  int bad = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = seeds[rng() % 5];
    const int edits = static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const char alphabet[] = "#:_-0123456789abklnrx\n\x80";
      bytes[rng() % bytes.size()] = alphabet[rng() % (sizeof alphabet - 1)];
    }
    if (rng() % 5 == 0) bytes.resize(rng() % bytes.size());
    bad += LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  EXPECT_EQ(bad, 0);
}

// Every message the shipped base page's scripts can send about the widgets the generators write is
// taken by exactly one generator: what a user clicks, ticks or types is never dropped.
TEST(GeneratorsTest, MessagesOfTheShippedPageScriptsAreTaken) {
  std::ifstream in(win::machine::DataFolder() / "Pacemoor" / "tw_tuning_possibility_base.htm");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string page = ss.str();
  // The forms the table below follows.
  ASSERT_TRUE(Has(page, "alert(eventName + \":\" + name + \":\" + value)"));
  ASSERT_TRUE(Has(page, "sendMessage(\"#onChange\", el.name, el.value)"));
  ASSERT_TRUE(Has(page, "sendMessage(\"#onChange\", el.name, el.checked ? \"1\" : \"0\")"));
  ASSERT_TRUE(Has(page, "alert(\"#onClick:\" + a.getAttribute(\"name\"))"));

  TZVSettingGeneratorChooseOne radio("c", "ClearPageFile");
  radio.AddOption("On", "Enable", true, false, false, "");
  radio.AddOption("Off", "Disable", false, true, false, "");
  TZVSettingGeneratorCheckBox box("c", "wallpaper");
  TZVSettingGeneratorCheckBoxNew list("c", "prefetch");
  list.AddOption("Boot", false, "boot", true, false);
  list.AddOption("Apps", true, "apps", false, false);
  TZVSettingGeneratorLink link("c", "indexer");
  link.AddOption("Off", "t", "", "", "disable");
  link.AddOption("Rebuild", "t", "", "", "rebuild:all");
  TZVSettingGeneratorChooseOneNumeric numeric("c", "wait", 12, 1);
  numeric.AddOption(20, false, true);
  std::vector<TZVSettingGenerator*> all = {&radio, &box, &list, &link, &numeric};

  // The messages the scripts form from each input and link of the written markup.
  std::vector<std::string> messages;
  const std::regex input(R"re(<input id="[^"]*" name="([^"]*)" value="([^"]*)"( type="([a-z]+)")?)re");
  const std::regex anchor(R"re(<a class="action"[^>]* name="([^"]*)")re");
  for (auto* g : all) {
    std::string html;
    g->GetHTML(html);
    for (std::sregex_iterator i(html.begin(), html.end(), input), end; i != end; ++i) {
      const std::string name = (*i)[1], value = (*i)[2], type = (*i)[4];
      if (type == "radio") messages.push_back("#onChange:" + name + ":" + value);
      if (type == "checkbox") {
        messages.push_back("#onChange:" + name + ":1");
        messages.push_back("#onChange:" + name + ":0");
      }
      if (type.empty()) {  // the numeric entry: whatever the user typed, or nothing
        for (const char* typed : {"", "7", "abc", "00042", "1.5"}) messages.push_back("#onChange:" + name + ":" + typed);
      }
    }
    for (std::sregex_iterator i(html.begin(), html.end(), anchor), end; i != end; ++i)
      messages.push_back("#onClick:" + std::string((*i)[1]));
  }
  EXPECT_EQ(messages.size(), 2u + 2u + 4u + 2u + 2u + 5u);
  for (const auto& msg : messages) {
    int taken = 0;
    for (auto* g : all) taken += g->HandleMessage(msg) ? 1 : 0;
    EXPECT_EQ(taken, 1) << msg;
  }
  // The page's own notices name no widget.
  for (const char* notice : {"#onLoad", "#onChangeProfile"})
    for (auto* g : all) EXPECT_FALSE(g->HandleMessage(notice)) << notice;
}
