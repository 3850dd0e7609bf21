// Names of files: the temporary folder and files, long and full path names.
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Platform/core/HostCalls.h"
#include "Platform/core/Paths.h"
#include "Platform/core/Strings.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/security/Accounts.h"
#include "tools/testsupport/TestSupport.h"

namespace {

using namespace win;
namespace fs = std::filesystem;

constexpr DWORD kSentinel = 0xDEADBEEF;

class FileNamesTest : public zelvo::test::MachineTest {
 protected:
  static fs::path Host(const std::string& winPath) { return *HostPathFromWinPath(winPath); }
};

class XpFileNamesTest : public zelvo::test::MachineTest {
 protected:
  XpFileNamesTest() : MachineTest({machine::WindowsVersion::XP, false}) {}
};

void DropToStandardUser() {
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
}

TEST_F(FileNamesTest, LocalSystemsTempPathIsTheWindowsFolderMadeWhenMissing) {
  fs::remove_all(Host("C:\\Windows\\Temp"));
  std::string path;
  const DWORD n = GetTempPath(path);
  EXPECT_TRUE(NamesEqual(path, "C:\\Windows\\Temp\\")) << path;
  EXPECT_EQ(n, path.size());
  EXPECT_TRUE(fs::is_directory(Host(path)));
}

// A user's TEMP is in that user's profile, where each Windows keeps it: checked by a child that
// drops root.
void ExpectUserTempPath(const char* inProfile) {
  if (zelvo::test::ChildRole() != "user") {
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    return;
  }
  DropToStandardUser();
  std::string user, path;
  ASSERT_TRUE(GetUserName(&user)) << GetLastError();
  ASSERT_GT(GetTempPath(path), 0u) << GetLastError();
  EXPECT_TRUE(NamesEqual(path, "C:\\Users\\" + user + inProfile)) << path;
}

TEST_F(FileNamesTest, AUsersTempPathIsInTheProfile) { ExpectUserTempPath("\\AppData\\Local\\Temp\\"); }

TEST_F(XpFileNamesTest, AUsersTempPathIsInLocalSettings) { ExpectUserTempPath("\\Local Settings\\Temp\\"); }

// Names are matched without regard to case by listing their folder. In a folder a standard user
// may pass through but not list (0711), a name written in another case than on disk cannot be
// matched, so whether what it names is there cannot be told: refused (5), never "not found".
TEST_F(FileNamesTest, WhatAFolderThatCannotBeListedHoldsIsNeverCalledMissing) {
  const fs::path locked = Host("C:\\") / "Locked";
  fs::create_directories(locked / "Inner");
  std::ofstream(locked / "Report.txt") << "r";
  fs::permissions(locked, fs::perms(0711));
  if (zelvo::test::ChildRole() != "user") {
    EXPECT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "user"), 0);
    return;
  }
  DropToStandardUser();
  const struct {
    const char* name;
    const char* path;
    DWORD error;
  } rows[] = {
      {"as written", "C:\\Locked\\Report.txt", ERROR_SUCCESS},
      {"in another case", "C:\\LOCKED\\REPORT.TXT", ERROR_ACCESS_DENIED},
      {"not there", "C:\\Locked\\gone.txt", ERROR_ACCESS_DENIED},
      {"below a folder not there", "C:\\Locked\\Gone\\x.txt", ERROR_ACCESS_DENIED},
      {"not there in a folder that can be listed", "C:\\Locked\\Inner\\gone.txt", ERROR_FILE_NOT_FOUND},
      {"below a folder not there elsewhere", "C:\\Gone\\x.txt", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& r : rows) {
    SetLastError(kSentinel);
    const bool there = GetFileAttributes(r.path) != INVALID_FILE_ATTRIBUTES;
    EXPECT_EQ(there, r.error == ERROR_SUCCESS) << r.name;
    if (!there) EXPECT_EQ(GetLastError(), r.error) << r.name;
  }
}

TEST_F(FileNamesTest, TempFileNames) {
  struct Row {
    const char* name;
    const char* prefix;
    UINT unique;
    const char* expected;  // for a nonzero number
  } rows[] = {
      {"three characters of the prefix, lower-case hex", "zvtmp", 0x1a2b, "C:\\Windows\\Temp\\zvt1a2b.tmp"},
      {"only the low 16 bits of the number", "", 0x12345, "C:\\Windows\\Temp\\2345.tmp"},
  };
  for (const auto& r : rows) {
    std::string name;
    EXPECT_EQ(GetTempFileName("C:\\Windows\\Temp", r.prefix, r.unique, name), r.unique & 0xffff) << r.name;
    EXPECT_EQ(name, r.expected) << r.name;
    EXPECT_FALSE(fs::exists(Host("C:\\Windows\\Temp") / fs::path(name).filename())) << r.name << ": only a name";
  }

  std::string first, second;
  const UINT a = GetTempFileName("C:\\Windows\\Temp\\", "zv", 0, first);
  const UINT b = GetTempFileName("C:\\Windows\\Temp\\", "zv", 0, second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(first, second);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", a);
  EXPECT_EQ(first, std::string("C:\\Windows\\Temp\\zv") + hex + ".tmp");
  EXPECT_TRUE(fs::is_regular_file(Host(first)));
  EXPECT_EQ(fs::file_size(Host(first)), 0u);

  SetLastError(kSentinel);
  EXPECT_EQ(GetTempFileName("C:\\Windows\\NoSuchFolder", "zv", 0, first), 0u);
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

int g_collisions = 0;
int CollidingOpen(const char* path, int flags, unsigned mode) {
  if (g_collisions > 0 && (flags & O_EXCL)) {
    --g_collisions;
    errno = EEXIST;
    return -1;
  }
  return host::HostCalls().open(path, flags, mode);
}

TEST_F(FileNamesTest, ATakenNumberMovesOnToTheNext) {
  g_collisions = 3;
  host::Calls().open = CollidingOpen;
  std::string name;
  const UINT n = GetTempFileName("C:\\Windows\\Temp", "zv", 0, name);
  host::RestoreCalls();
  EXPECT_EQ(g_collisions, 0);
  ASSERT_NE(n, 0u);
  EXPECT_TRUE(fs::is_regular_file(Host(name))) << name;
}

TEST_F(FileNamesTest, LongPathNamesSpellNamesAsOnDisk) {
  fs::create_directories(Host("C:\\Program Files") / "Zelvo Software" / "Mixed Case.txt");
  struct Row {
    const char* name;
    const char* in;
    const char* out;
    DWORD error;
  } rows[] = {
      {"every component", "c:\\PROGRAM FILES\\zelvo software", "c:\\Program Files\\Zelvo Software", 0},
      {"a trailing backslash stays", "C:\\program files\\", "C:\\Program Files\\", 0},
      {"a long-path prefix goes", "\\\\?\\C:\\program files", "C:\\Program Files", 0},
      {"a missing last name", "C:\\Program Files\\missing.txt", nullptr, ERROR_FILE_NOT_FOUND},
      {"a missing folder on the way", "C:\\Missing\\file.txt", nullptr, ERROR_PATH_NOT_FOUND},
      {"short names", "C:\\PROGRA~1\\ZELVOS~1\\MIXEDC~1.TXT", "C:\\Program Files\\Zelvo Software\\Mixed Case.txt", 0},
      {"the second of a stem", "C:\\progra~2", "C:\\Program Files (x86)", 0},
      {"a short name that stands for nothing", "C:\\PROGRA~9\\x", nullptr, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& r : rows) {
    std::string out = "unchanged";
    SetLastError(kSentinel);
    const DWORD n = GetLongPathName(r.in, out);
    if (r.out) {
      EXPECT_EQ(out, r.out) << r.name;
      EXPECT_EQ(n, out.size()) << r.name;
      EXPECT_EQ(GetLastError(), kSentinel) << r.name;
    } else {
      EXPECT_EQ(n, 0u) << r.name;
      EXPECT_EQ(GetLastError(), r.error) << r.name;
      EXPECT_EQ(out, "unchanged") << r.name;
    }
  }
}

TEST_F(FileNamesTest, FullPathNamesAgainstTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(Host("C:\\Windows"));
  struct Row {
    const char* name;
    const char* in;
    const char* out;
    const char* part;
  } rows[] = {
      {"relative", "notes.txt", "C:\\Windows\\notes.txt", "notes.txt"},
      {"relative, climbing", "..\\Users\\.\\x", "C:\\Users\\x", "x"},
      {"rooted on the current drive", "\\a\\b", "C:\\a\\b", "b"},
      {"relative to the current drive's folder", "c:sub\\f", "C:\\Windows\\sub\\f", "f"},
      {"relative to another drive's root", "Q:f", "Q:\\f", "f"},
      {"absolute, never above its root", "C:\\a\\..\\..\\b", "C:\\b", "b"},
      {"a folder keeps its backslash and has no file part", "C:\\a\\b\\", "C:\\a\\b\\", ""},
  };
  for (const auto& r : rows) {
    std::string full, part = "unchanged";
    EXPECT_EQ(GetFullPathName(r.in, full, &part), std::string(r.out).size()) << r.name;
    EXPECT_EQ(full, r.out) << r.name;
    EXPECT_EQ(part, r.part) << r.name;
  }
  fs::current_path(before);
  std::string full;
  SetLastError(kSentinel);
  EXPECT_EQ(GetFullPathName("", full), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

}  // namespace
