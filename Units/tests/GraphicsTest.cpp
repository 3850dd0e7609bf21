// The suite's pictures: the catalogue's graphics load, and the committed pictures are the ones the
// generator draws.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <map>

#include <gtest/gtest.h>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Units/Imagehelper.h"
#include "tools/testsupport/QtTestApp.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;
using namespace zelvo::test;

namespace {

class GraphicsTest : public MachineTest {
 protected:
  void SetUp() override {
    QtTestApp();
    MachineTest::SetUp();
  }
};

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(GraphicsTest, TheLockIsGraphic29AndUnknownGraphicsLoadNothing) {
  QImage lock;
  ASSERT_TRUE(Imagehelper::LoadGraphic(29, lock));
  EXPECT_EQ(lock.size(), QSize(48, 48));
  EXPECT_EQ(lock.format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(qAlpha(lock.pixel(0, 0)), 0);     // the corners are clear
  EXPECT_EQ(qAlpha(lock.pixel(24, 40)), 255);  // the body is not

  QImage untouched(3, 3, QImage::Format_ARGB32_Premultiplied);
  EXPECT_FALSE(Imagehelper::LoadGraphic(29, untouched, 34));
  EXPECT_FALSE(Imagehelper::LoadGraphic(30, untouched));
  EXPECT_EQ(untouched.size(), QSize(3, 3));
  // Every picture the catalogue lists is there.
  for (int id : {101, 200, 201, 202, 300, 301, 2025, 2026, 2027, 2029, 2030, 2031, 2032, 2033, 2034, 2035, 2036,
                 2037, 2038, 2039, 2040, 2041, 2042, 2043, 2044, 2045, 2046, 2047, 2058, 2059, 2060, 2061, 2085,
                 2064, 2065, 2090, 2093, 2094, 2097, 2099, 2100}) {
    QImage picture;
    EXPECT_TRUE(Imagehelper::LoadGraphic(id, picture, 34)) << id;
  }
}

TEST_F(GraphicsTest, APngThatIsNoPngIsRefused) {
  TempDir dir;
  std::ofstream(dir.path() / "cut.png", std::ios::binary) << Bytes(win::machine::DataFolder() / "btn_web_def_tl.png").substr(0, 40);
  std::ofstream(dir.path() / "text.png") << "not a picture";
  QImage image;
  for (const char* name : {"cut.png", "text.png", "missing.png"}) {
    EXPECT_FALSE(Imagehelper::LoadBitmap32FromPNG(win::WinPathFromHostPath(dir.path() / name), image)) << name;
  }
  EXPECT_TRUE(image.isNull());
}

TEST_F(GraphicsTest, CommittedPicturesAreTheGeneratorsOwn) {
  TempDir out;
  const std::string command = "python3 '" ZELVO_SOURCE_DIR "/tools/graphics/make-graphics' '" + out.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::map<std::string, int> files;  // by the folder under data/
  for (const auto& e : fs::recursive_directory_iterator(out.path())) {
    if (!e.is_regular_file()) continue;
    const fs::path relative = fs::relative(e.path(), out.path());
    ++files[relative.has_parent_path() ? relative.begin()->string() : ""];
    EXPECT_EQ(Bytes(e.path()), Bytes(fs::path(ZELVO_SOURCE_DIR) / "data" / relative)) << relative;
  }
  // At the data root two button skins and the pages' icons; in Graphics the catalogue's pictures;
  // in Pacemoor the pages' other pictures (questionnaire, wait window, main window, overview,
  // header).
  EXPECT_EQ(files, (std::map<std::string, int>{{"", 2 * 36 + 6}, {"Graphics", 85}, {"Pacemoor", 40}}));
}
