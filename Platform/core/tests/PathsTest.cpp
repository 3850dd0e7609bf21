#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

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

TEST(Paths, ShortNamesAsWindowsMakesThem) {
  const struct {
    const char* longName;
    int index;
    const char* shortName;
  } rows[] = {
      {"Program Files", 1, "PROGRA~1"},     {"Program Files (x86)", 2, "PROGRA~2"}, {"Quillpad Notes", 1, "QUILLP~1"},
      {"quillpad.exe", 3, "QUILLPAD.EXE"}, {"README.TXT", 1, "README.TXT"},        {"My letter.docx", 2, "MYLETT~2.DOC"},
      {".htaccess", 1, "HTACCE~1"},        {"a+b.txt", 1, "A_B~1.TXT"},             {"a.b.c", 1, "AB~1.C"},
      {"Program Files", 12, "PROGR~12"},   {"ab cd", 1, "ABCD~1"},
  };
  for (const auto& r : rows) EXPECT_EQ(ShortNameOf(r.longName, r.index), r.shortName) << r.longName;
  for (const char* yes : {"PROGRA~1", "quillp~1.exe", "AB~12.C", "A~1"}) EXPECT_TRUE(LooksLikeShortName(yes)) << yes;
  for (const char* no : {"~$doc.docx", "PROGRA~", "TOOLONGNM~1", "A~1.ABCD", "A~1X", "README.TXT", "~1"})
    EXPECT_FALSE(LooksLikeShortName(no)) << no;

  // A short name on the way names the long name it stands for; one that stands for none stays
  // as written (and so names nothing).
  zelvo::test::TempDir dir;
  setenv("ZELVO_MACHINE", dir.path().c_str(), 1);
  machine::ResetFolderCache();
  const fs::path c = dir.path() / "drive_c";
  for (const char* folder : {"Program Files/Tool", "Program Files (x86)/Quillpad Notes", "ProgramData"})
    fs::create_directories(c / folder);
  std::ofstream(c / "Program Files (x86)" / "Quillpad Notes" / "quillpad.exe") << "MZ";
  EXPECT_EQ(HostPathFromWinPath("C:\\PROGRA~2\\QUILLP~1\\QUILLPAD.EXE").value(),
            c / "Program Files (x86)" / "Quillpad Notes" / "quillpad.exe");
  EXPECT_EQ(HostPathFromWinPath("C:\\progra~1\\Tool").value(), c / "Program Files" / "Tool");
  EXPECT_EQ(HostPathFromWinPath("C:\\PROGRA~3").value(), c / "ProgramData");
  EXPECT_EQ(HostPathFromWinPath("C:\\PROGRA~4\\x").value(), c / "PROGRA~4" / "x");
  EXPECT_EQ(HostPathFromWinPath("C:\\QUILLP~1").value(), c / "QUILLP~1");
  unsetenv("ZELVO_MACHINE");
  machine::ResetFolderCache();
}

// A drive path already normal comes back as it is; one a single step from normal does not.
TEST(Paths, DrivePathsOneStepFromNormalAreNormalised) {
  struct Row { const char* in; const char* out; };
  for (auto r : {Row{"C:\\", "C:\\"}, Row{"C:\\a\\b c\\...", "C:\\a\\b c\\..."}, Row{"c:\\a", "C:\\a"},
                 Row{"C:\\a\\", "C:\\a"}, Row{"C:\\a\\\\b", "C:\\a\\b"}, Row{"C:\\\\a", "C:\\a"},
                 Row{"C:\\a/b", "C:\\a\\b"}, Row{"C:\\a\\.\\b", "C:\\a\\b"}, Row{"C:\\a\\.", "C:\\a"},
                 Row{"C:\\a\\..\\b", "C:\\b"}, Row{"C:\\..", "C:\\"}, Row{"C:\\a\\..", "C:\\"}}) {
    EXPECT_EQ(NormalizeWinPath(r.in), r.out) << r.in;
  }
}

// The kept table must never outlive its file: rewrites in place of the same length (size and
// inode unchanged, quick enough to share a file-time step), another file renamed over it, and
// another machine folder are each seen at the very next conversion, both ways.
TEST(Paths, ChangedDriveTableSeenAtTheNextConversion) {
  zelvo::test::TempDir one, two;
  auto useMachine = [](const fs::path& folder) {
    setenv("ZELVO_MACHINE", folder.c_str(), 1);
    machine::ResetFolderCache();
  };
  useMachine(one.path());
  auto drives = one.path() / "drives.tsv";
  for (int round = 0; round < 20; ++round) {
    char const letter = round % 2 ? 'E' : 'D';
    std::ofstream(drives) << letter << "\t3\t/srv/data" << round % 2 << "\n";
    EXPECT_EQ(HostPathFromWinPath(std::string(1, letter) + ":\\a").value(),
              fs::path("/srv/data" + std::to_string(round % 2)) / "a")
        << round;
    EXPECT_FALSE(HostPathFromWinPath(std::string(1, round % 2 ? 'D' : 'E') + ":\\a").has_value()) << round;
    EXPECT_EQ(WinPathFromHostPath("/srv/data" + std::to_string(round % 2) + "/a"), std::string(1, letter) + ":\\a");
  }
  auto replacement = one.path() / "drives.new";
  std::ofstream(replacement) << "F\t2\t/media/stick\n";
  fs::rename(replacement, drives);
  EXPECT_EQ(HostPathFromWinPath("F:\\x").value(), fs::path("/media/stick/x"));
  EXPECT_FALSE(HostPathFromWinPath("E:\\x").has_value());
  // A table read well after its file last changed is trusted while one stat finds the file as it
  // was; this waits out the file-time step (2.5 s) so that such a table is kept, then changes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(HostPathFromWinPath("F:\\x").value(), fs::path("/media/stick/x"));
  EXPECT_EQ(HostPathFromWinPath("F:\\y").value(), fs::path("/media/stick/y"));
  std::ofstream(drives) << "G\t2\t/media/stick\n";
  EXPECT_EQ(HostPathFromWinPath("G:\\x").value(), fs::path("/media/stick/x"));
  EXPECT_FALSE(HostPathFromWinPath("F:\\x").has_value());

  // One conversion keeps one table; the next conversion sees the change made meanwhile.
  {
    DriveTableScope conversion;
    EXPECT_TRUE(HostPathFromWinPath("G:\\x").has_value());
    std::ofstream(drives) << "H\t2\t/media/stick\n";
    DriveTableScope inner;
    EXPECT_TRUE(HostPathFromWinPath("G:\\x").has_value());
  }
  EXPECT_FALSE(HostPathFromWinPath("G:\\x").has_value());
  EXPECT_EQ(HostPathFromWinPath("H:\\x").value(), fs::path("/media/stick/x"));
  std::ofstream(drives) << "G\t2\t/media/stick\n";

  useMachine(two.path());
  EXPECT_FALSE(HostPathFromWinPath("F:\\x").has_value());
  EXPECT_EQ(HostPathFromWinPath("C:\\x").value(), two.path() / "drive_c" / "x");
  useMachine(one.path());
  EXPECT_EQ(HostPathFromWinPath("G:\\x").value(), fs::path("/media/stick/x"));
  unsetenv("ZELVO_MACHINE");
  machine::ResetFolderCache();
}
