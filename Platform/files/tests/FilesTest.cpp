// Windows' file calls on a folder drive (C:), as Windows answers them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/kernel/Handles.h"
#include "Platform/files/tests/FilesFixture.h"
#include "tools/testsupport/LockHolder.h"

using namespace win;
using zelvo::test::ChildRole;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- CreateFile

TEST_F(FilesTest, CreateFileDispositions) {
  struct Row {
    const char* name;
    bool exists;
    DWORD disposition;
    bool opens;
    DWORD lastError;
    const char* contentAfter;  // null: no file afterwards
  };
  const Row rows[] = {
      {"create new, missing", false, CREATE_NEW, true, 0, ""},
      {"create new, existing", true, CREATE_NEW, false, ERROR_FILE_EXISTS, "old"},
      {"create always, missing", false, CREATE_ALWAYS, true, 0, ""},
      {"create always, existing", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {"open existing, missing", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"open existing, existing", true, OPEN_EXISTING, true, 0, "old"},
      {"open always, missing", false, OPEN_ALWAYS, true, 0, ""},
      {"open always, existing", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},
      {"truncate existing, missing", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"truncate existing, existing", true, TRUNCATE_EXISTING, true, 0, ""},
      {"no such disposition", true, 0, false, ERROR_INVALID_PARAMETER, "old"},
  };
  for (const Row& row : rows) {
    fs::path host = Host("file.txt");
    fs::remove(host);
    if (row.exists) WriteHost("file.txt", "old");
    SetLastError(kSentinel);
    HANDLE h = CreateFile(Win("file.txt"), GENERIC_READ | GENERIC_WRITE, 0, row.disposition, 0);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, row.opens) << row.name;
    EXPECT_EQ(GetLastError(), row.lastError) << row.name;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h)) << row.name;
    }
    if (row.contentAfter) {
      EXPECT_EQ(ReadHost("file.txt"), row.contentAfter) << row.name;
    } else {
      EXPECT_FALSE(fs::exists(host)) << row.name;
    }
  }
}

TEST_F(FilesTest, CreateFileErrorsByName) {
  WriteHost("file.txt", "x");
  fs::create_directory(Host("folder"));
  fs::create_symlink(Host("loop"), Host("loop"));
  struct Row {
    const char* name;
    std::string path;
    ACCESS_MASK access;
    DWORD disposition;
    DWORD flags;
    DWORD lastError;
  };
  const Row rows[] = {
      {"missing parent folder", Win("none\\file.txt"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
      {"create in a missing folder", Win("none\\file.txt"), GENERIC_WRITE, CREATE_NEW, 0, ERROR_PATH_NOT_FOUND},
      {"a file as a folder", Win("file.txt\\x"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
      {"a folder without backup semantics", Win("folder"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {"create new over a folder", Win("folder"), GENERIC_WRITE, CREATE_NEW, 0, ERROR_FILE_EXISTS},
      {"create always over a folder", Win("folder"), GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS,
       ERROR_ACCESS_DENIED},
      {"truncate without write access", Win("file.txt"), GENERIC_READ, TRUNCATE_EXISTING, 0,
       ERROR_INVALID_PARAMETER},
      {"unknown drive", "Q:\\file.txt", GENERIC_READ, OPEN_EXISTING, 0, ERROR_INVALID_DRIVE},
      {"a link to itself", Win("loop"), GENERIC_READ, OPEN_EXISTING, 0, ERROR_CANT_RESOLVE_FILENAME},
      {"a name too long for the host", Win(std::string(300, 'n')), GENERIC_WRITE, CREATE_NEW, 0,
       ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Row& row : rows) {
    SetLastError(kSentinel);
    HANDLE h = CreateFile(row.path, row.access, FILE_SHARE_READ, row.disposition, row.flags);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << row.name;
    EXPECT_EQ(GetLastError(), row.lastError) << row.name;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  EXPECT_EQ(ReadHost("file.txt"), "x");
}

TEST_F(FilesTest, ReadWriteSeekAndSize) {
  HANDLE h = CreateFile(Win("data.bin"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n));
  EXPECT_EQ(n, 11u);
  LONGLONG at = -1;
  ASSERT_TRUE(SetFilePointerEx(h, 0, &at, FILE_BEGIN));
  EXPECT_EQ(at, 0);
  char buffer[32] = {};
  ASSERT_TRUE(ReadFile(h, buffer, 5, &n));
  EXPECT_EQ(std::string(buffer, n), "hello");
  ASSERT_TRUE(SetFilePointerEx(h, -2, &at, FILE_END));
  EXPECT_EQ(at, 9);
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n));  // a short read at the end succeeds
  EXPECT_EQ(std::string(buffer, n), "ld");
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n));
  EXPECT_EQ(n, 0u);

  SetLastError(kSentinel);
  EXPECT_FALSE(SetFilePointerEx(h, -1, &at, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  ASSERT_TRUE(SetFilePointerEx(h, 5, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(FlushFileBuffers(h));
  LONGLONG size = 0;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size, 5);

  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.nFileSizeLow, 5u);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);  // a new file is marked for backup
  struct stat st{};
  ASSERT_EQ(::stat(Host("data.bin").c_str(), &st), 0);
  EXPECT_EQ(info.nFileIndexLow, static_cast<DWORD>(st.st_ino));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(ReadHost("data.bin"), "hello");

  SetLastError(kSentinel);
  EXPECT_FALSE(ReadFile(h, buffer, 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, HandlesDoOnlyWhatTheirAccessAllows) {
  WriteHost("data.bin", "abc");
  HANDLE reader = CreateFile(Win("data.bin"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  HANDLE writer = CreateFile(Win("data.bin"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  HANDLE appender = CreateFile(Win("data.bin"), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  ASSERT_NE(appender, INVALID_HANDLE_VALUE);
  char c;
  DWORD n;
  struct Row {
    const char* name;
    bool ok;
  };
  SetLastError(kSentinel);
  const Row rows[] = {
      {"write through a reader", WriteFile(reader, "x", 1, &n)},
      {"read through a writer", ReadFile(writer, &c, 1, &n)},
      {"set the end through a reader", SetEndOfFile(reader)},
      {"flush a reader", FlushFileBuffers(reader)},
  };
  for (const Row& row : rows) EXPECT_FALSE(row.ok) << row.name;
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(WriteFile(appender, "Z", 1, &n));  // append-only lands at the end, wherever the pointer is
  ASSERT_TRUE(WriteFile(writer, "X", 1, &n));
  for (HANDLE h : {reader, writer, appender}) CloseHandle(h);
  EXPECT_EQ(ReadHost("data.bin"), "XbcZ");
}

TEST_F(FilesTest, FoldersOpenWithBackupSemantics) {
  fs::create_directory(Host("folder"));
  HANDLE h = CreateFile(Win("folder"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  char c;
  DWORD n;
  SetLastError(kSentinel);
  EXPECT_FALSE(ReadFile(h, &c, 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FilesTest, DeleteOnCloseRemovesTheFileWithItsHandle) {
  HANDLE h = CreateFile(Win("scratch.tmp"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW,
                        FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fs::exists(Host("scratch.tmp")));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_FALSE(fs::exists(Host("scratch.tmp")));
}

TEST_F(FilesTest, FileTimesReadBackAndMatchTheNameCalls) {
  HANDLE h = CreateFile(Win("t.txt"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME const written = FileTimeFromUnixSeconds(1000000000, 123456700);  // 2001-09-09
  FILETIME const accessed = FileTimeFromUnixSeconds(1100000000, 0);
  ASSERT_TRUE(SetFileTime(h, nullptr, &accessed, &written));
  FILETIME created{}, a{}, w{};
  ASSERT_TRUE(GetFileTime(h, &created, &a, &w));
  EXPECT_EQ(FileTimeToUInt64(w), FileTimeToUInt64(written));
  EXPECT_EQ(FileTimeToUInt64(a), FileTimeToUInt64(accessed));
  EXPECT_GT(FileTimeToUInt64(created), FileTimeToUInt64(written));  // made now, kept by the host
  ASSERT_TRUE(CloseHandle(h));
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesEx(Win("t.txt"), GetFileExInfoStandard, &data));
  EXPECT_EQ(FileTimeToUInt64(data.ftLastWriteTime), FileTimeToUInt64(written));
  EXPECT_EQ(FileTimeToUInt64(data.ftCreationTime), FileTimeToUInt64(created));
}

TEST_F(FilesTest, DevicePathsOpenVolumeHandlesThatCloseHandleCloses) {
  HANDLE manager = CreateFile("\\\\.\\MountPointManager", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(manager, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(manager));
  HANDLE volume = CreateFile("\\\\.\\C:", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(volume));
  SetLastError(kSentinel);
  EXPECT_FALSE(CloseHandle(volume));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// ---------------------------------------------------------------- share modes

TEST_F(FilesTest, ShareModesBetweenTwoHandles) {
  WriteHost("shared.txt", "data");
  constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  struct Row {
    const char* name;
    ACCESS_MASK firstAccess;
    DWORD firstShare;
    ACCESS_MASK secondAccess;
    DWORD secondShare;
    bool secondOpens;
  };
  const Row rows[] = {
      {"two readers sharing read", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {"a writer where only reading is shared", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kAll, false},
      {"a reader that will not share the writer's writing", GENERIC_WRITE, kAll, GENERIC_READ, FILE_SHARE_READ, false},
      {"a write-only handle sharing nothing", GENERIC_WRITE, 0, GENERIC_READ, kAll, false},
      {"attributes only, whatever is shared", GENERIC_READ, 0, FILE_READ_ATTRIBUTES, 0, true},
      {"delete access without delete sharing", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, DELETE, kAll, false},
      {"delete access with delete sharing", GENERIC_READ, FILE_SHARE_DELETE, DELETE, kAll, true},
      {"readers and writers sharing all", GENERIC_READ | GENERIC_WRITE, kAll, GENERIC_READ | GENERIC_WRITE, kAll, true},
  };
  for (const Row& row : rows) {
    HANDLE first = CreateFile(Win("shared.txt"), row.firstAccess, row.firstShare, OPEN_EXISTING, 0);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << row.name;
    SetLastError(kSentinel);
    HANDLE second = CreateFile(Win("shared.txt"), row.secondAccess, row.secondShare, OPEN_EXISTING, 0);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, row.secondOpens) << row.name;
    if (!row.secondOpens) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << row.name;
    }
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(first);
    // Once the first handle is gone nothing is held.
    second = CreateFile(Win("shared.txt"), row.secondAccess, row.secondShare, OPEN_EXISTING, 0);
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << row.name;
    CloseHandle(second);
  }
  EXPECT_EQ(ReadHost("shared.txt"), "data");
}

TEST_F(FilesTest, CreateAlwaysRefusedBySharingLeavesTheDataAlone) {
  WriteHost("kept.txt", "precious");
  HANDLE reader = CreateFile(Win("kept.txt"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  SetLastError(kSentinel);
  EXPECT_EQ(CreateFile(Win("kept.txt"), GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(reader);
  EXPECT_EQ(ReadHost("kept.txt"), "precious");
}

TEST_F(FilesTest, ShareModesHoldAgainstAHandleOfAnotherProcess) {
  if (ChildRole() == "holder") {
    HANDLE h = CreateFile(Win("shared.txt"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    zelvo::test::ReportAndStay(h != INVALID_HANDLE_VALUE ? 1 : 0);
  }
  WriteHost("shared.txt", "data");
  {
    zelvo::test::StayingChild holder("holder");
    ASSERT_EQ(holder.reported(), 1);
    HANDLE reader = CreateFile(Win("shared.txt"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    SetLastError(kSentinel);
    EXPECT_EQ(CreateFile(Win("shared.txt"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(holder.Release(), 0);
  }
  HANDLE writer = CreateFile(Win("shared.txt"), GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);  // the child's locks went with its process
  CloseHandle(writer);
}

}  // namespace
