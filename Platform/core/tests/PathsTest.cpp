#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/core/MachineFolder.h"
#include "Platform/core/Paths.h"
#include "Platform/core/WinError.h"
#include "tools/testsupport/TestSupport.h"

using namespace win;
namespace fs = std::filesystem;

TEST(Paths, Kinds) {
  struct Row { const char* path; PathKind kind; };
  for (auto r : {Row{"C:\\Windows", PathKind::DriveAbsolute}, Row{"c:foo", PathKind::DriveRelative},
                 Row{"\\foo", PathKind::Rooted}, Row{"foo\\bar", PathKind::Relative},
                 Row{"\\\\server\\share\\x", PathKind::Unc}, Row{"\\\\.\\pipe\\ZelvoDefrag", PathKind::LocalDevice},
                 Row{"\\\\?\\Volume{1234}\\", PathKind::RootLocalDevice}}) {
    EXPECT_EQ(GetPathKind(r.path), r.kind) << r.path;
  }
}

TEST(Paths, NormalisationNeverClimbsAboveTheRoot) {
  struct Row { const char* in; const char* out; };
  for (auto r : {Row{"c:/Windows//System32/./drivers/..", "C:\\Windows\\System32"},
                 Row{"C:\\..\\..\\etc", "C:\\etc"}, Row{"\\\\srv\\share\\..\\..\\x", "\\\\srv\\share\\x"},
                 Row{"a\\..\\..\\b", "..\\b"}, Row{"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"}}) {
    EXPECT_EQ(NormalizeWinPath(r.in), r.out) << r.in;
  }
  EXPECT_EQ(StripLongPathPrefix("\\\\?\\UNC\\srv\\s"), "\\\\srv\\s");
  EXPECT_EQ(PathDriveLetter("\\\\?\\d:\\x"), 'D');
}

TEST(Paths, HostMappingThroughTheDriveTable) {
  zelvo::test::TempDir dir;
  setenv("ZELVO_MACHINE", dir.path().c_str(), 1);
  machine::ResetFolderCache();
  fs::create_directories(dir.path() / "drive_c" / "Program Files" / "Zelvo");
  EXPECT_EQ(HostPathFromWinPath("c:\\PROGRAM FILES\\zelvo\\new.txt").value(),
            dir.path() / "drive_c" / "Program Files" / "Zelvo" / "new.txt");
  EXPECT_EQ(HostPathFromWinPath("C:\\..\\..\\etc\\passwd").value(), dir.path() / "drive_c" / "etc" / "passwd");
  EXPECT_EQ(WinPathFromHostPath(dir.path() / "drive_c" / "Windows"), "C:\\Windows");
  EXPECT_EQ(WinPathFromHostPath("/usr/bin/ps"), "Z:\\usr\\bin\\ps");
  SetLastError(0);
  EXPECT_FALSE(HostPathFromWinPath("Q:\\x").has_value());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DRIVE);
  EXPECT_FALSE(HostPathFromWinPath("relative\\x").has_value());

  // The table follows every change of its file, also one made in place.
  auto drives = dir.path() / "drives.tsv";
  std::ofstream(drives) << "D\t2\t/media/stick\n";
  EXPECT_EQ(HostPathFromWinPath("D:\\a").value(), fs::path("/media/stick/a"));
  std::ofstream(drives) << "E\t3\t/srv/data\n";
  EXPECT_FALSE(HostPathFromWinPath("D:\\a").has_value());
  EXPECT_EQ(HostPathFromWinPath("E:\\a").value(), fs::path("/srv/data/a"));
  fs::remove(drives);
  EXPECT_FALSE(HostPathFromWinPath("E:\\a").has_value());
  unsetenv("ZELVO_MACHINE");
  machine::ResetFolderCache();
}
