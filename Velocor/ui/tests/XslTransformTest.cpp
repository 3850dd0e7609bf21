// The XSLT transform: loads through the caller's loader only, EXSLT, and its error texts.
#include <gtest/gtest.h>

#include <map>

#include "Velocor/ui/ZVPageResources.h"
#include "Velocor/ui/ZVXslTransform.h"

namespace {

// A loader over named texts; it remembers every URL it was asked for.
struct TMapLoader {
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;
  TXslLoader Loader() {
    return [this](const std::string& url, std::string& bytes) {
      asked.push_back(url);
      const auto it = files.find(url);
      if (it == files.end()) return false;
      bytes = it->second;
      return true;
    };
  }
};

constexpr const char* kHead =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"\n"
    "    xmlns:exsl=\"http://exslt.org/common\" exclude-result-prefixes=\"exsl\">\n";

TEST(XslTransform, IncludesAndDocumentsComeThroughTheLoaderRelativeToTheSheetsUrl) {
  TMapLoader m;
  m.files["zelvo://res/Main.xslt"] = std::string(kHead) +
      "<xsl:include href=\"Parts.xslt\"/>\n<xsl:strip-space elements=\"*\"/>\n"
      "<xsl:output method=\"text\" encoding=\"UTF-8\"/>\n"
      "<xsl:template match=\"/\">\n"
      "  <xsl:variable name=\"v\"><n>2</n><n>3</n></xsl:variable>\n"
      "  <xsl:call-template name=\"part\"/>|<xsl:value-of select=\"sum(exsl:node-set($v)/n)\"/>|"
      "<xsl:value-of select=\"document(concat(/doc/@base, 'Strings.xml'))/s/t[@id='b']\"/>|"
      "<xsl:value-of select=\"count(/doc/node())\"/>\n"
      "</xsl:template>\n</xsl:stylesheet>\n";
  m.files["zelvo://res/Parts.xslt"] = std::string(kHead) +
      "<xsl:template name=\"part\">included \u00e4</xsl:template>\n</xsl:stylesheet>\n";
  m.files["zelvo://res/Strings.xml"] = "<s><t id=\"a\">A</t><t id=\"b\">Bee</t></s>";
  const std::string out =
      TransformXml("<doc base=\"zelvo://res/\">\n  <x/>\n  <y/>\n</doc>", "zelvo://res/Main.xslt", m.Loader());
  EXPECT_EQ(out, "included \u00e4|5|Bee|2");
  EXPECT_EQ(m.asked, (std::vector<std::string>{"zelvo://res/Main.xslt", "zelvo://res/Parts.xslt",
                                               "zelvo://res/Strings.xml"}));
}

TEST(XslTransform, NothingIsReadOrWrittenBesideTheLoader) {
  TMapLoader m;
  const std::string dir = ::testing::TempDir();
  m.files["zelvo://res/Main.xslt"] = std::string(kHead) +
      "<xsl:output method=\"text\"/>\n<xsl:template match=\"/\">[<xsl:value-of "
      "select=\"document('file:///etc/hostname')\"/>]</xsl:template>\n</xsl:stylesheet>\n";
  EXPECT_EQ(TransformXml("<a/>", "zelvo://res/Main.xslt", m.Loader()), "[]");
  EXPECT_EQ(m.asked.back(), "file:///etc/hostname");  // asked of the loader, which has no such file

  m.files["zelvo://res/Write.xslt"] = std::string(kHead) +
      "<xsl:template match=\"/\"><exsl:document href=\"file://" + dir +
      "/written.txt\" method=\"text\">x</exsl:document></xsl:template>\n</xsl:stylesheet>\n";
  m.files["zelvo://res/Write.xslt"].replace(m.files["zelvo://res/Write.xslt"].find(" exclude-result-prefixes"),
                                            0, " extension-element-prefixes=\"exsl\"");
  EXPECT_THROW(TransformXml("<a/>", "zelvo://res/Write.xslt", m.Loader()), EXslTransformError);
  EXPECT_FALSE(std::ifstream(dir + "/written.txt").good());
}

TEST(XslTransform, ErrorsReadReasonLineAndTheSourceLine) {
  TMapLoader m;
  m.files["zelvo://res/Broken.xslt"] = std::string(kHead) +
      "<xsl:template match=\"/\">\n  <p>open</q>\n</xsl:template>\n</xsl:stylesheet>\n";
  try {
    TransformXml("<a/>", "zelvo://res/Broken.xslt", m.Loader());
    FAIL() << "no exception";
  } catch (const EXslTransformError& e) {
    EXPECT_EQ(std::string(e.what()), "Opening and ending tag mismatch: p line 4 and q on line 4   <p>open</q>");
  }
  // A broken included sheet reads the same way; a missing sheet and one that is no XSLT say so.
  m.files["zelvo://res/Outer.xslt"] = std::string(kHead) + "<xsl:include href=\"Broken.xslt\"/>\n</xsl:stylesheet>";
  EXPECT_THROW(
      {
        try {
          TransformXml("<a/>", "zelvo://res/Outer.xslt", m.Loader());
        } catch (const EXslTransformError& e) {
          EXPECT_NE(std::string(e.what()).find("on line 4   <p>open</q>"), std::string::npos) << e.what();
          throw;
        }
      },
      EXslTransformError);
  EXPECT_THROW(TransformXml("<a/>", "zelvo://res/None.xslt", m.Loader()), EXslTransformError);
  m.files["zelvo://res/Plain.xml"] = "<a/>";
  EXPECT_THROW(TransformXml("<a/>", "zelvo://res/Plain.xml", m.Loader()), EXslTransformError);
  // An input that is not well-formed.
  m.files["zelvo://res/Ok.xslt"] = std::string(kHead) + "</xsl:stylesheet>";
  EXPECT_THROW(TransformXml("<a>", "zelvo://res/Ok.xslt", m.Loader()), EXslTransformError);
}

TEST(PageResources, NamesSplitAtTheLastDotAndLookupsIgnoreCase) {
  struct Row {
    const char* served;
    const char* name;
    const char* type;
  } rows[] = {{"Overview.xslt", "Overview", "xslt"}, {"x.JSON.js", "x.JSON", "js"}, {"NoExtension", "NoExtension", ""},
              {"trailing.", "trailing", ""}};
  for (const auto& r : rows) {
    std::string name, type;
    ZVPageResources::SplitResourceName(r.served, name, type);
    EXPECT_EQ(name, r.name) << r.served;
    EXPECT_EQ(type, r.type) << r.served;
  }
}

}  // namespace

namespace {

TEST(PageResources, FoundIgnoringCaseKeptAsWrittenServedWithoutTheByteOrderMark) {
  std::string raw, served;
  ASSERT_TRUE(ZVPageResources::FindResource("OVERVIEW", "xml", raw));
  EXPECT_EQ(raw.compare(0, 3, "\xEF\xBB\xBF"), 0);  // the resource keeps its mark
  ASSERT_TRUE(ZVPageResources::LoadNamedResource("overview.XML", served));
  EXPECT_EQ(served, raw.substr(3));
  EXPECT_FALSE(ZVPageResources::LoadNamedResource("Overview", served));  // no type
  EXPECT_FALSE(ZVPageResources::LoadNamedResource("Overview.xml.bak", served));
  EXPECT_FALSE(ZVPageResources::LoadNamedResource("../pages/Overview.xml", served));
  const auto names = ZVPageResources::ResourceFileNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "Progress.xml"), names.end());
}

}  // namespace
