// The page provider behind Velocor's zelvo:// URLs, as the browser's requests reach it: every
// host, icon sizes, the info box's fields, and paths that try to leave their folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Outside/Corekit/CorekitTypes.h"
#include "Outside/Corekit/Zvregistry.h"
#include "Platform/core/Dispatcher.h"
#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Units/ZVPluggableHTTPHandler.h"
#include "Velocor/engine/ZVTuningPossibility.h"
#include "Velocor/ui/ZVPageProvider.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/ScriptedMessageBoxes.h"
#include "tools/testsupport/TestSupport.h"

using Units::TMemoryStream;
namespace fs = std::filesystem;

namespace {

class TFakeHost : public IPageProviderHost {
 public:
  std::uint8_t Mode = 1;
  int Quick[kQuickCategoryCount] = {};
  int Advisor[kAdvisorCategoryCount] = {};
  int Os = 7;
  std::vector<std::string> ResourcesAsked;
  std::uint8_t ListMode() const override { return Mode; }
  int OpenCount(std::uint8_t list, int category) const override {
    return list == 1 ? Quick[category] : list == 2 ? Advisor[category] : 0;
  }
  int CurrentOS() const override { return Os; }
  bool GetResource(const std::string& name, TMemoryStream& stream) override {
    ResourcesAsked.push_back(name);
    return name == "NavDataTemplate.xml" && Units::TZVPluggableHTTPHandler::StringToStream("<nav/>", &stream);
  }
};

void WriteFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

QImage ImageOf(const std::string& bytes) { return QImage::fromData(QByteArray::fromStdString(bytes)); }

// A program folder at C:\Prog\ with data\Pacemoor, and an icon file with 16, 32 and 48 pixels.
class PageProviderTest : public zelvo::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    zelvo::test::QtTestApp();
    win::MainThreadDispatcher::SetMainThread();
    prog = MachinePath() / "drive_c" / "Prog";
    WriteFile(prog / "data" / "Pacemoor" / "page.htm", "<html>page</html>");
    fs::copy_file(fs::path(ZELVO_DATA_SOURCE) / "Pacemoor" / "pqm_infobox.htm",
                  prog / "data" / "Pacemoor" / "pqm_infobox.htm");
    WriteFile(prog / "secret.txt", "secret");
    QImage icon(48, 48, QImage::Format_ARGB32);
    icon.fill(Qt::blue);
    ASSERT_TRUE(icon.save(QString::fromStdString((prog / "app.ico").string()), "ICO"));
    WriteFile(prog / "tool.exe", "MZ not an icon");
    provider.ProgramFolder = "C:\\Prog\\";
  }
  std::string Get(const std::string& url, bool* found = nullptr) {
    TMemoryStream stream;
    bool f = true;
    provider.ProvideContent(nullptr, url, f, stream);
    if (found) *found = f;
    EXPECT_EQ(stream.Position(), 0u) << url;
    return f ? stream.Data() : std::string();
  }
  fs::path prog;
  TFakeHost host;
  TZVPageProvider provider{host};
};

TEST_F(PageProviderTest, EachHostAnswersFromItsSource) {
  const std::string dataPng = ReadFile(win::machine::DataFolder() / "Graphics" / "tuning" / "pagefile_48.png");
  const std::string graphic2090 = ReadFile(win::machine::DataFolder() / "Graphics" / "tuning" / "possibility_48.png");
  ASSERT_FALSE(dataPng.empty());
  struct Row {
    const char* url;
    std::string bytes;  // empty: a picture of `size` pixels
    int size;
  } rows[] = {
      {"zelvo://data/Pacemoor/page.htm", "<html>page</html>", 0},
      {"zelvo://DATA/pacemoor/PAGE.htm", "<html>page</html>", 0},
      {"zelvo://data/Pacemoor/page%2Ehtm", "<html>page</html>", 0},
      {"zelvo://res/NavDataTemplate.xml", "<nav/>", 0},
      {"zelvo://imageid/2090", graphic2090, 0},
      {"zelvo://imageid/x/2090", graphic2090, 0},
      {"zelvo://iconloader/Graphics/tuning/pagefile_48.png", dataPng, 0},
      {"zelvo://iconloader/C:/Prog/app.ico?32", "", 32},
      {"zelvo://iconloader/C:/Prog/app.ico", "", 48},
      {"zelvo://iconloader/C:/Prog/app.ico?0", "", 48},
      {"zelvo://iconloader/C:/Prog/app.ico?16", "", 16},
      {"zelvo://iconloader/C:/Prog/tool.exe?32", "", 32},
      {"zelvo://iconloader/C:/Prog/secret.txt?24", "", 24},
  };
  for (const Row& r : rows) {
    bool found = false;
    std::string body = Get(r.url, &found);
    EXPECT_TRUE(found) << r.url;
    if (!r.bytes.empty()) {
      EXPECT_EQ(body, r.bytes) << r.url;
    } else {
      QImage image = ImageOf(body);
      EXPECT_EQ(body.substr(0, 4), "\x89PNG") << r.url;
      EXPECT_EQ(image.size(), QSize(r.size, r.size)) << r.url;
    }
  }
  EXPECT_EQ(host.ResourcesAsked, std::vector<std::string>{"NavDataTemplate.xml"});
  bool found = true;
  Get("zelvo://res/Other.xsl", &found);
  EXPECT_FALSE(found);
}

TEST_F(PageProviderTest, BigIconsServeTheIconListAtFortyEightPixels) {
  ZVBigIcons().Clear();
  int index = ZVBigIcons().Add("C:\\Prog\\app.ico");
  std::string body = Get("zelvo://bigicons/" + std::to_string(index));
  EXPECT_EQ(ImageOf(body).size(), QSize(48, 48));
  EXPECT_EQ(ImageOf(body).pixelColor(24, 24), QColor(Qt::blue));
  // A number that is none, or no such icon: the provider raises.
  for (const char* url : {"zelvo://bigicons/abc", "zelvo://bigicons/1x", "zelvo://bigicons/", "zelvo://bigicons/7",
                          "zelvo://imageid/12a", "zelvo://imageid/999999"}) {
    TMemoryStream stream;
    bool f = false;
    EXPECT_ANY_THROW(provider.ProvideContent(nullptr, url, f, stream)) << url;
  }
  ZVBigIcons().Clear();
}

// Through the protocol handler a raising provider fails only that request, and says why.
TEST_F(PageProviderTest, AProviderExceptionFailsTheRequestAndIsLogged) {
  auto& handler = Units::TZVPluggableHTTPHandler::GetInstance();
  handler.OnGetContent = [this](Units::TZVPluggableHTTPHandler* s, const std::string& u, bool& f, TMemoryStream& m) {
    provider.ProvideContent(s, u, f, m);
  };
  std::vector<std::string> log;
  auto old = Corekit::SetLogSink([&](const std::string& line) { log.push_back(line); });
  Units::TInternalProtocolHandler request;
  EXPECT_EQ(request.Start("zelvo://bigicons/twelve", nullptr, nullptr, 0, 0), Units::INET_E_DOWNLOAD_FAILURE);
  Corekit::SetLogSink(old);
  handler.OnGetContent = nullptr;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("'twelve' is not a valid integer value"), std::string::npos) << log[0];
}

TEST_F(PageProviderTest, PathsStayInsideTheirFolder) {
  fs::create_symlink("/etc/passwd", prog / "data" / "Pacemoor" / "out.htm");
  fs::create_symlink(prog, prog / "data" / "up");
  fs::create_symlink("/etc/hostname", MachinePath() / "drive_c" / "link.png");
  zelvo::test::ScriptedMessageBoxes boxes;
  const char* urls[] = {
      "zelvo://data/../secret.txt",
      "zelvo://data/%2e%2e/secret.txt",
      "zelvo://data/Pacemoor/..%5C..%5Csecret.txt",
      "zelvo://data/C:/Prog/secret.txt",
      "zelvo://data//etc/passwd",
      "zelvo://data/Pacemoor/out.htm",
      "zelvo://data/up/secret.txt",
      "zelvo://data/Pacemoor/page.htm:stream",
      "zelvo://data/Pacemoor/page.htm%00.png",
      "zelvo://../Prog/secret.txt",
      "zelvo://a%5C..%5C/secret.txt",
      "zelvo://data.../secret.txt",
      "zelvo://%2e%2e/secret.txt",
      "zelvo:///secret.txt",
      "zelvo://iconloader/../../../Prog/secret.png",
      "zelvo://iconloader/C:/link.png",
      "zelvo://iconloader/Graphics/../../../etc/hostname.png",
  };
  for (const char* url : urls) {
    bool found = true;
    std::string body = Get(url, &found);
    EXPECT_FALSE(found) << url;
    EXPECT_EQ(body.find("secret"), std::string::npos) << url;
  }
  QCoreApplication::processEvents();
  for (const auto& b : boxes.Boxes()) ADD_FAILURE() << "box: " << b.text;  // refused, not missing: no box
}

TEST_F(PageProviderTest, AMissingFileShowsItsBoxAfterTheAnswer) {
  zelvo::test::ScriptedMessageBoxes boxes;
  bool found = true;
  Get("zelvo://data/Pacemoor/missing.htm", &found);
  EXPECT_FALSE(found);
  EXPECT_TRUE(boxes.Boxes().empty());
  QCoreApplication::processEvents();
  ASSERT_EQ(boxes.Boxes().size(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].text, "C:\\Prog\\data\\Pacemoor\\missing.htm");
  EXPECT_EQ(boxes.Boxes()[0].type, win::MB_OK);
  // A missing info box template is not found, without a box.
  fs::remove(prog / "data" / "Pacemoor" / "pqm_infobox.htm");
  Get("zelvo://data/Pacemoor/pqm_infobox.htm", &found);
  EXPECT_FALSE(found);
  QCoreApplication::processEvents();
  EXPECT_EQ(boxes.Boxes().size(), 1u);
}

TEST_F(PageProviderTest, InfoBoxFieldsFollowTheListAndItsCounts) {
  struct Row {
    const char* name;
    std::uint8_t mode;
    std::vector<int> quick, advisor;
    int os;
    const char* count;
    const char* info;
    const char* visible;
    const char* vista;
  } rows[] = {
      {"quick, five open", 1, {1, 0, 2, 0, 2}, {9, 9, 9}, 7, "5",
       "There are <b>5 recommendations</b> for increasing system performance without significantly reducing "
       "functionality.",
       "1", "1"},
      {"quick, one open", 1, {0, 0, 0, 1, 0}, {}, 6, "1",
       "There is <b>1 recommendation</b> for increasing system performance without significantly reducing "
       "functionality.",
       "1", "0"},
      {"quick, none", 1, {}, {4}, 7, "0",
       "In this category there are <b>no recommendations</b>  for increasing system performance.", "1", "1"},
      {"advisor, three open", 2, {7}, {1, 1, 1}, 7, "3",
       "There are <b>3 recommendations</b> for increasing system performance that require you to make a decision "
       "or a change to the system. Decide what should be done with respect to these recommendations.",
       "0", "1"},
      {"advisor, one open", 2, {}, {0, 0, 1}, 7, "1",
       "There is <b>1 recommendation</b> for increasing system performance that requires you to make a decision or "
       "a change to the system. Decide what should be done with respect to this recommendation.",
       "0", "1"},
      {"overview", 0, {3}, {3}, 7, "0",
       "In this category there are <b>no recommendations</b>  for increasing system performance.", "0", "1"},
  };
  for (const Row& r : rows) {
    host = TFakeHost();
    host.Mode = r.mode;
    std::copy(r.quick.begin(), r.quick.end(), host.Quick);
    std::copy(r.advisor.begin(), r.advisor.end(), host.Advisor);
    host.Os = r.os;
    std::string v;
    EXPECT_TRUE(provider.GetInfoBoxField("PossibilityCount", v)) << r.name;
    EXPECT_EQ(v, r.count) << r.name;
    EXPECT_TRUE(provider.GetInfoBoxField("possibilityinfo", v)) << r.name;
    EXPECT_EQ(v, r.info) << r.name;
    EXPECT_TRUE(provider.GetInfoBoxField("OPTIMIZEALLVISIBLE", v)) << r.name;
    EXPECT_EQ(v, r.visible) << r.name;
    EXPECT_TRUE(provider.GetInfoBoxField("usevistauischeme", v)) << r.name;
    EXPECT_EQ(v, r.vista) << r.name;
    EXPECT_TRUE(provider.GetInfoBoxField("optimizeallcaption", v)) << r.name;
    EXPECT_EQ(v, "Optimize all") << r.name;
  }
  std::string v = "stale";
  EXPECT_FALSE(provider.GetInfoBoxField("possibilities", v));
  EXPECT_EQ(v, "");
}

// The info box comes from the program folder's data\Pacemoor, filled, and is never cacheable.
TEST_F(PageProviderTest, TheInfoBoxIsFilledFromTheProgramFolder) {
  host.Mode = 1;
  host.Quick[0] = 5;
  TMemoryStream stream;
  bool found = false;
  provider.ProvideContent(nullptr, "zelvo://data/Pacemoor/pqm_infobox.htm", found, stream);
  ASSERT_TRUE(found);
  EXPECT_FALSE(stream.Cacheable());
  const std::string& page = stream.Data();
  EXPECT_NE(page.find("<div id=\"count\">5</div>"), std::string::npos) << page;
  EXPECT_NE(page.find("There are <b>5 recommendations</b>"), std::string::npos);
  EXPECT_NE(page.find(">Optimize all</button>"), std::string::npos);
  EXPECT_NE(page.find("<body class=\"uiVista\">"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  host.Mode = 2;
  host.Os = 6;
  stream = TMemoryStream();
  provider.ProvideContent(nullptr, "zelvo://data/Pacemoor/pqm_infobox.htm", found, stream);
  EXPECT_EQ(stream.Data().find("optimizeall\""), std::string::npos);
  EXPECT_NE(stream.Data().find("<body class=\"ui2000XP\">"), std::string::npos);
  // Another name of the same file is a plain file.
  WriteFile(prog / "data" / "Pacemoor" / "PQM_infobox.htm.txt", "x");
  stream = TMemoryStream();
  provider.ProvideContent(nullptr, "zelvo://data/Pacemoor/PQM_infobox.htm.txt", found, stream);
  EXPECT_TRUE(stream.Cacheable());
}

}  // namespace
