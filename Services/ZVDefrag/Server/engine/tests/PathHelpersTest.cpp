// Path helpers.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/storage/Storage.h"
#include "Platform/storage/tests/ImageTools.h"
#include "Services/ZVDefrag/Server/engine/PathHelpers.h"

namespace fs = std::filesystem;
using namespace zvdefrag;
using namespace zelvo::test;

namespace {

TEST(PathHelpers, Forms) {
  struct Case {
    const char* in;
    const char* removed;
    const char* added;
    const char* prefixed;
    const char* nt;
  } cases[] = {
      {"", "", "\\", "\\\\?\\", ""},
      {"\\", "", "\\", "\\", "\\"},
      {"C:\\dir\\\\", "C:\\dir\\", "C:\\dir\\\\", "\\\\?\\C:\\dir\\\\", "\\??\\C:\\dir"},
      {"C:\\dir", "C:\\dir", "C:\\dir\\", "\\\\?\\C:\\dir", "\\??\\C:\\dir"},
      {"\\\\?\\Volume{1b2c3d4e-0000-1111-2222-333344445555}\\", "\\\\?\\Volume{1b2c3d4e-0000-1111-2222-333344445555}",
       "\\\\?\\Volume{1b2c3d4e-0000-1111-2222-333344445555}\\", "\\\\?\\Volume{1b2c3d4e-0000-1111-2222-333344445555}\\",
       "\\??\\Volume{1b2c3d4e-0000-1111-2222-333344445555}\\"},
      {"\\\\server\\share\\f", "\\\\server\\share\\f", "\\\\server\\share\\f\\", "\\\\server\\share\\f",
       "\\??\\UNC\\server\\share\\f"},
      {"relative\\f", "relative\\f", "relative\\f\\", "\\\\?\\relative\\f", "relative\\f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveTrailingBackslash(c.in), c.removed) << c.in;
    EXPECT_EQ(AddTrailingBackslash(c.in), c.added) << c.in;
    EXPECT_EQ(AddLongPathPrefix(c.in), c.prefixed) << c.in;
    EXPECT_EQ(ToNtPath(c.in), c.nt) << c.in;
  }
}

TEST(PathHelpers, PathHashIsCrc32OfLowerCasedUtf16) {
  EXPECT_EQ(PathHash("abc"), 0xAD957AB0u);
  EXPECT_EQ(PathHash("ABC"), 0xAD957AB0u);
  EXPECT_EQ(PathHash("Dir\\Ünïcode.TXT"), PathHash("dir\\ünïcode.txt"));
  EXPECT_NE(PathHash("dir\\a.txt"), PathHash("dir\\b.txt"));
}

TEST(PathHelpers, SplitVolumePathFindsTheMountedVolume) {
  MachineScope machine;
  ASSERT_TRUE(win::EnsureVolumeTable());
  fs::path img = machine.path() / "m.img";
  ASSERT_TRUE(MakeFatImage(img, 12, 2u << 20, "M"));
  fs::create_directories(machine.path() / "machine" / "drive_c" / "Mnt");
  win::VolumeEntry e;
  e.source = img.string();
  std::string mounted, c;
  ASSERT_TRUE(win::AddVolume(e, &mounted));
  ASSERT_TRUE(win::SetVolumeMountPoint("C:\\Mnt\\", mounted));
  ASSERT_TRUE(win::GetVolumeNameForVolumeMountPoint("C:\\", c));

  std::string volume, relative;
  ASSERT_TRUE(SplitVolumePath("C:\\Mnt\\sub\\dir\\file.txt", volume, relative));
  EXPECT_EQ(volume, mounted);
  EXPECT_EQ(relative, "sub\\dir\\file.txt");
  // Same folder again: the answer comes from the one-entry cache and takes the new file name.
  ASSERT_TRUE(SplitVolumePath("c:\\mnt\\sub\\dir\\other.txt", volume, relative));
  EXPECT_EQ(relative, "sub\\dir\\other.txt");
  ASSERT_TRUE(SplitVolumePath("C:\\Windows\\notepad.exe", volume, relative));
  EXPECT_EQ(volume, c);
  EXPECT_EQ(relative, "Windows\\notepad.exe");
  ASSERT_TRUE(SplitVolumePath("C:\\Mnt\\top.txt", volume, relative));
  EXPECT_EQ(volume, mounted);
  EXPECT_EQ(relative, "top.txt");
  EXPECT_FALSE(SplitVolumePath("relative.txt", volume, relative));
  EXPECT_TRUE(volume.empty() && relative.empty());
}

}  // namespace
