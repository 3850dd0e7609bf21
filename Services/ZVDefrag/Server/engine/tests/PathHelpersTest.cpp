// Path helpers and crash dumps.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

TEST(CrashDump, NameBesideTheProgramOwnerOnlyAndNeverOverwritten) {
  TempDir dir;
  win::SYSTEMTIME t{};
  t.wYear = 2026;
  t.wMonth = 3;
  t.wDay = 7;
  t.wHour = 4;
  t.wMinute = 5;
  t.wSecond = 9;
  CrashInfo info{SIGSEGV, nullptr};
  std::string first = WriteCrashDump((dir.path() / "svc.exe").string(), info, t);
  EXPECT_EQ(first, (dir.path() / "svc_20260307-040509.dmp").string());
  std::string second = WriteCrashDump((dir.path() / "svc.exe").string(), info, t);
  EXPECT_EQ(second, (dir.path() / "svc_20260307-040509_2.dmp").string()) << "the first dump stays";
  EXPECT_EQ(WriteCrashDump((dir.path() / "service").string(), info, t), (dir.path() / "service_20260307-040509.dmp").string());
  struct stat st {};
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(first);
  std::string head;
  std::getline(in, head);
  EXPECT_EQ(head, "ZELVO CRASH DUMP");
}

TEST(CrashDump, FilterWritesADumpWhenTheProcessCrashes) {
  if (ChildRole() == "crash") {
    InstallCrashDumpFilter();
    raise(SIGSEGV);
    return;
  }
  fs::path exe = fs::read_symlink("/proc/self/exe");
  auto dumps = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(exe.parent_path()))
      if (e.path().extension() == ".dmp" && e.path().filename().string().rfind(exe.filename().string() + "_", 0) == 0)
        found.push_back(e.path());
    return found;
  };
  auto before = dumps();
  int code = RunSelfAsChild(CurrentTestName(), "crash");
  EXPECT_EQ(code, 128 + SIGSEGV) << "the process still ends as it would";
  auto after = dumps();
  ASSERT_EQ(after.size(), before.size() + 1);
  for (const auto& p : after)
    if (std::find(before.begin(), before.end(), p) == before.end()) {
      std::ifstream in(p);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(all.find("signal 11"), std::string::npos);
      fs::remove(p);
    }
}

}  // namespace
