// The conditional-HTML parser and the inliner, with the cases a page template meets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "Outside/Zivuvad/Conditionalhtmlparser.h"
#include "Outside/Zivuvad/Inliner.h"

int FuzzZivuvad(const std::uint8_t* data, std::size_t size);

namespace {

using Conditionalhtmlparser::ParseConditionalHTML;

TEST(ConditionalHtml, FillsFieldsAndKeepsTheRightParts) {
  const std::map<std::string, std::string> fields = {{"count", "5"}, {"zero", "0"}, {"empty", ""}, {"text", "<b>x</b>"}};
  auto lookup = [&](const std::string& name, std::string& value) {
    auto it = fields.find(name);
    if (it == fields.end()) return false;
    value = it->second;
    return true;
  };
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  } rows[] = {
      {"field", "n={{count}};", "n=5;"},
      {"field with blanks, markup kept", "[{{ text }}]", "[<b>x</b>]"},
      {"unknown field", "[{{nothing}}]", "[]"},
      {"if true", "a<!--if count-->b<!--endif-->c", "abc"},
      {"if zero", "a<!--if zero-->b<!--endif-->c", "ac"},
      {"if empty", "a<!--if empty-->b<!--endif-->c", "ac"},
      {"if unknown", "a<!--if nothing-->b<!--endif-->c", "ac"},
      {"negated", "<!--if !zero-->shown<!--endif-->", "shown"},
      {"else", "<!--if zero-->x<!--else-->y<!--endif-->", "y"},
      {"nested", "<!--if count-->1<!--if zero-->2<!--else-->3<!--endif-->4<!--endif-->", "134"},
      {"nested in a dropped part", "<!--if zero-->1<!--if count-->2<!--endif-->3<!--endif-->4", "4"},
      {"ordinary comment", "<!-- note -->x", "<!-- note -->x"},
      {"stray else and endif", "a<!--else-->b<!--endif-->", "a<!--else-->b<!--endif-->"},
      {"open condition ends with the text", "a<!--if zero-->b", "a"},
      {"lone braces", "f(){{ return; }}", "f(){{ return; }}"},
      {"cut comment", "a<!--if count", "a<!--if count"},
  };
  for (const Row& r : rows) EXPECT_EQ(ParseConditionalHTML(r.in, lookup), r.out) << r.name;
}

TEST(ConditionalHtml, AsksOnlyForFieldsOfKeptParts) {
  std::vector<std::string> asked;
  auto lookup = [&](const std::string& name, std::string& value) {
    asked.push_back(name);
    value = "0";
    return true;
  };
  ParseConditionalHTML("<!--if off-->{{hidden}}<!--if inner-->x<!--endif--><!--else-->{{shown}}<!--endif-->", lookup);
  EXPECT_EQ(asked, (std::vector<std::string>{"off", "shown"}));
}

TEST(Inliner, PutsScriptsAndStyleSheetsIntoThePage) {
  std::vector<std::string> read;
  auto reader = [&](const std::string& ref, std::string& content) {
    read.push_back(ref);
    if (ref == "missing.js") return false;
    content = ref == "evil.js" ? "a='</SCRIPT><img>';" : "/*" + ref + "*/";
    return true;
  };
  struct Row {
    const char* name;
    const char* in;
    const char* out;
  } rows[] = {
      {"script", "<head><script type=\"text/javascript\" src=\"jquery.js\"></script></head>",
       "<head><script>/*jquery.js*/</script></head>"},
      {"style sheet, single quotes", "<LINK REL='stylesheet' HREF='a.css'/>", "<style>/*a.css*/</style>"},
      {"unquoted", "<link rel=stylesheet href=b.css>", "<style>/*b.css*/</style>"},
      {"other links stay", "<link rel=\"icon\" href=\"i.ico\">", "<link rel=\"icon\" href=\"i.ico\">"},
      {"inline script stays", "<script>var s = '<script src=x.js></script>';</script>",
       "<script>var s = '<script src=x.js></script>';</script>"},
      {"unreadable stays", "<script src=\"missing.js\"></script>", "<script src=\"missing.js\"></script>"},
      {"content cannot close the element", "<script src=\"evil.js\"></script>",
       "<script>a='<\\/SCRIPT><img>';</script>"},
      {"unclosed script stays", "<script src=\"a.js\">", "<script src=\"a.js\">"},
      {"not a tag of that name", "<scripts src=\"a.js\"></scripts><linker href=x>", "<scripts src=\"a.js\"></scripts><linker href=x>"},
  };
  for (const Row& r : rows) EXPECT_EQ(Inliner::InlineExternalResources(r.in, reader), r.out) << r.name;
  // An inline script's own text was never taken for a reference.
  EXPECT_EQ(std::count(read.begin(), read.end(), "x.js"), 0);
}

TEST(Zivuvad, FuzzCorpusReplays) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(ZELVO_ZIVUVAD_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(seeds.size(), 3u);
  std::mt19937 rng(2006);
  static constexpr std::string_view kPieces("<>!-{}/ \"'=ifelsendx", 21);
  for (const auto& seed : seeds) {
    for (int i = 0; i < 400; ++i) {
      std::string m = seed.substr(0, rng() % (seed.size() + 1));
      for (int e = int(rng() % 5); e > 0 && !m.empty(); --e) m[rng() % m.size()] = kPieces[rng() % kPieces.size()];
      FuzzZivuvad(reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
    }
  }
}

}  // namespace
