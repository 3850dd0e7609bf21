// Listings, attributes, folders, deletes, copies and moves on a folder drive, as Windows answers
// them; links are never followed.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/HostCalls.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/tests/FilesFixture.h"
#include "Platform/kernel/Handles.h"
#include "tools/testsupport/LockHolder.h"

using namespace win;
using zelvo::test::ChildRole;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> List(const std::string& pattern, DWORD* error = nullptr,
                              FINDEX_SEARCH_OPS op = FindExSearchNameMatch) {
  std::vector<std::string> names;
  WIN32_FIND_DATA data;
  SetLastError(kSentinel);
  HANDLE h = FindFirstFileEx(pattern, FindExInfoStandard, &data, op, 0);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return names;
  }
  do names.push_back(data.cFileName);
  while (FindNextFile(h, &data));
  if (error) *error = GetLastError();
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

WIN32_FIND_DATA FindOne(const std::string& name) {
  WIN32_FIND_DATA data;
  HANDLE h = FindFirstFile(name, &data);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << name;
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
  return data;
}

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buffer;
    while (std::fgets(buffer.data(), buffer.size(), p)) out += buffer.data();
    ::pclose(p);
  }
  return out;
}

bool HasUserXattrs(const fs::path& file) {
  return ::setxattr(file.c_str(), "user.zelvo-probe", "1", 1, 0) == 0 || (errno != ENOTSUP && errno != EOPNOTSUPP);
}

// ---------------------------------------------------------------- listings

TEST_F(FilesTest, FindMatchesWindowsWildcards) {
  for (const char* name : {"a.txt", "B.TXT", "readme", "x.tar.gz"}) WriteHost(name, "12345");
  fs::create_directory(Host("sub"));
  using Names = std::vector<std::string>;
  const Names all{".", "..", "B.TXT", "a.txt", "readme", "sub", "x.tar.gz"};
  struct Row {
    const char* pattern;
    Names expected;  // empty: ERROR_FILE_NOT_FOUND
  };
  const Row rows[] = {
      {"*", all},
      {"*.*", all},  // names without a dot too
      {"*.txt", {"B.TXT", "a.txt"}},
      {"?.TXT", {"B.TXT", "a.txt"}},
      {"readme.*", {"readme"}},
      {"*.", {".", "..", "readme", "sub"}},
      {"*.gz", {"x.tar.gz"}},
      {"README", {"readme"}},
      {"r?ad*", {"readme"}},
      {"*.tar", {}},
      {"nothing*", {}},
  };
  for (const Row& row : rows) {
    DWORD error = 0;
    Names got = List(Win(row.pattern), &error);
    EXPECT_EQ(got, row.expected) << row.pattern;
    EXPECT_EQ(error, row.expected.empty() ? ERROR_FILE_NOT_FOUND : ERROR_NO_MORE_FILES) << row.pattern;
  }
  WIN32_FIND_DATA file = FindOne(Win("a.txt"));
  EXPECT_EQ(file.nFileSizeLow, 5u);
  EXPECT_EQ(file.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);  // written by the host: nothing stored
  EXPECT_EQ(FindOne(Win("sub")).dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  // A hint only: files are listed too, as Windows' own file systems do.
  EXPECT_EQ(List(Win("*"), nullptr, FindExSearchLimitToDirectories), all);
}

TEST_F(FilesTest, FindAtADriveRootHasNoDotEntries) {
  std::vector<std::string> names = List("C:\\*");
  EXPECT_NE(std::find(names.begin(), names.end(), "ft"), names.end());
  EXPECT_EQ(std::count(names.begin(), names.end(), "."), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".."), 0);
}

TEST_F(FilesTest, FindErrors) {
  WriteHost("file.txt", "x");
  struct Row {
    const char* name;
    std::string pattern;
    DWORD error;
  };
  const Row rows[] = {
      {"missing folder", Win("none\\*"), ERROR_PATH_NOT_FOUND},
      {"a file as the folder", Win("file.txt\\*"), ERROR_PATH_NOT_FOUND},
      {"no pattern", Win(""), ERROR_FILE_NOT_FOUND},
  };
  for (const Row& row : rows) {
    DWORD error = 0;
    EXPECT_TRUE(List(row.pattern, &error).empty()) << row.name;
    EXPECT_EQ(error, row.error) << row.name;
  }
  WIN32_FIND_DATA data;
  HANDLE find = FindFirstFile(Win("*"), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(FindClose(find));
  SetLastError(kSentinel);
  EXPECT_FALSE(FindClose(find));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE file = CreateFile(Win("file.txt"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  SetLastError(kSentinel);
  EXPECT_FALSE(FindNextFile(file, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(file);
}

// A folder large enough that the helper threads describe part of it.
constexpr int kLargeFolder = 200;

// Every entry of a listing by name, "." and ".." left out. `pause` after the first entry leaves
// the helper threads time to describe the rest, so the listing is mostly theirs.
std::map<std::string, WIN32_FIND_DATA> ListData(const std::string& pattern, bool pause = false) {
  std::map<std::string, WIN32_FIND_DATA> entries;
  WIN32_FIND_DATA data;
  HANDLE h = FindFirstFile(pattern, &data);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << pattern;
  if (h == INVALID_HANDLE_VALUE) return entries;
  if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  do {
    if (data.cFileName != "." && data.cFileName != "..") entries[data.cFileName] = data;
  } while (FindNextFile(h, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES) << pattern;
  FindClose(h);
  return entries;
}

void ExpectSameEntry(const WIN32_FIND_DATA& got, const WIN32_FIND_DATA& want, const std::string& name) {
  EXPECT_EQ(got.cFileName, want.cFileName) << name;
  EXPECT_EQ(got.dwFileAttributes, want.dwFileAttributes) << name;
  EXPECT_EQ(got.dwReserved0, want.dwReserved0) << name;
  EXPECT_EQ(got.nFileSizeLow, want.nFileSizeLow) << name;
  EXPECT_EQ(got.nFileSizeHigh, want.nFileSizeHigh) << name;
  // A link's access time is left out: looking through it for its target's kind reads it.
  bool const link = got.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  for (auto [a, b] : {std::pair{got.ftCreationTime, want.ftCreationTime},
                      link ? std::pair{FILETIME{}, FILETIME{}} : std::pair{got.ftLastAccessTime, want.ftLastAccessTime},
                      {got.ftLastWriteTime, want.ftLastWriteTime}}) {
    EXPECT_EQ(a.dwLowDateTime, b.dwLowDateTime) << name;
    EXPECT_EQ(a.dwHighDateTime, b.dwHighDateTime) << name;
  }
}

// Files "f<i>" of i + 1 bytes in `folder`.
void MakeSizedFiles(const fs::path& folder, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    fs::path const file = folder / ("f" + std::to_string(i));
    std::ofstream{file};
    fs::resize_file(file, static_cast<std::uintmax_t>(i + 1));
  }
}

TEST_F(FilesTest, FindOfALargeFolderDescribesEachEntryAsAListingOfThatNameAlone) {
  fs::create_directory(Host("big"));
  ASSERT_TRUE(HasUserXattrs(Host("big"))) << "the machine folder's file system keeps no user attributes";
  struct Kind {
    const char* suffix;
    const char* stored;  // user.DOSATTRIB, or none
    fs::perms perms;
    DWORD attributes;
  };
  const Kind kinds[] = {
      {"plain", nullptr, fs::perms(0644), FILE_ATTRIBUTE_NORMAL},
      {"hidden", "0x22", fs::perms(0644), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      {"system", "0x4", fs::perms(0644), FILE_ATTRIBUTE_SYSTEM},
      {"readonly", nullptr, fs::perms(0444), FILE_ATTRIBUTE_READONLY},  // the mode bits say it
      {"garbled", "zz", fs::perms(0644), FILE_ATTRIBUTE_NORMAL},        // a value nobody can read counts as none
  };
  std::map<std::string, DWORD> expected;
  for (int i = 0; i < kLargeFolder; ++i) {
    const Kind& kind = kinds[i % std::size(kinds)];
    std::string name = "big\\f" + std::to_string(i) + "." + kind.suffix;
    WriteHost(name, std::string(static_cast<std::size_t>(i), 'x'));
    if (kind.stored) {
      ASSERT_EQ(::setxattr(Host(name).c_str(), "user.DOSATTRIB", kind.stored, std::strlen(kind.stored) + 1, 0), 0);
    }
    fs::permissions(Host(name), kind.perms);
    expected[name.substr(4)] = kind.attributes;
  }
  fs::create_directory(Host("big\\folder"));
  ASSERT_EQ(::setxattr(Host("big\\folder").c_str(), "user.DOSATTRIB", "0x2", 4, 0), 0);
  expected["folder"] = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY;
  fs::create_directory_symlink("/etc", Host("big\\etc-link"));
  expected["etc-link"] = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  fs::create_symlink(Host("big\\f1.hidden"), Host("big\\file-link"));
  expected["file-link"] = FILE_ATTRIBUTE_REPARSE_POINT;

  struct Row {
    const char* name;
    const char* pattern;
    bool pause;
    std::size_t count;
  };
  const Row rows[] = {
      {"caller and helper", "*", false, expected.size()},
      {"helper", "*", true, expected.size()},
      {"matching names", "*.HIDDEN", true, kLargeFolder / std::size(kinds)},
  };
  for (const Row& row : rows) {
    auto listed = ListData(Win("big\\") + row.pattern, row.pause);
    EXPECT_EQ(listed.size(), row.count) << row.name;
    for (auto const& [name, data] : listed) {
      std::string const where = std::string(row.name) + ": " + name;
      ASSERT_EQ(expected.count(name), 1u) << where;
      EXPECT_EQ(data.dwFileAttributes, expected[name]) << where;
      ExpectSameEntry(data, FindOne(Win("big\\" + name)), where);
    }
  }
  EXPECT_EQ(ListData(Win("big\\f7.system")).at("f7.system").nFileSizeLow, 7u);
}

// Listings keep what they read of a file's attributes while its change time stands. Every way
// of changing them moves that time, so a second listing sees each change at once, in a small
// folder (the caller alone) and a large one (the helpers too).
TEST_F(FilesTest, FindSeesAttributeChangesOfNamesListedBefore) {
  MakeSizedFiles(Host("big"), kLargeFolder);
  WriteHost("small.txt", "x");
  const std::vector<std::string> names = {Win("small.txt"), Win("big\\f3")};
  // Memos are kept only of files whose last change is a few seconds old: let these age.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (const std::string& name : names) {
    DWORD const before = FindOne(name).dwFileAttributes;
    ASSERT_TRUE(SetFileAttributes(name, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) << name;
    EXPECT_EQ(FindOne(name).dwFileAttributes, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}) << name;
    ASSERT_TRUE(SetFileAttributes(name, FILE_ATTRIBUTE_READONLY)) << name;
    EXPECT_EQ(FindOne(name).dwFileAttributes, DWORD{FILE_ATTRIBUTE_READONLY}) << name;
    ASSERT_TRUE(SetFileAttributes(name, before)) << name;
    EXPECT_EQ(FindOne(name).dwFileAttributes, before) << name;
  }
  // Through the whole large listing too, where the helpers describe most names.
  for (DWORD attributes : {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SYSTEM}}) {
    ListData(Win("big\\*"), true);
    ASSERT_TRUE(SetFileAttributes(Win("big\\f150"), attributes));
    EXPECT_EQ(ListData(Win("big\\*"), true).at("f150").dwFileAttributes, attributes);
  }
}

TEST_F(FilesTest, FindOfALargeFolderOutlivesNamesThatGoAndHandlesClosedEarly) {
  MakeSizedFiles(Host("big"), kLargeFolder);
  // Closed at once, while the helper may still be describing: nothing is left half done.
  for (int round = 0; round < 20; ++round) {
    WIN32_FIND_DATA data;
    HANDLE h = FindFirstFile(Win("big\\*"), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindClose(h));
  }
  WIN32_FIND_DATA data;
  HANDLE h = FindFirstFile(Win("big\\f*"), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::map<std::string, WIN32_FIND_DATA> listed{{data.cFileName, data}};
  for (int i = 0; i < kLargeFolder; i += 2) fs::remove(Host("big\\f" + std::to_string(i)));
  while (FindNextFile(h, &data)) listed[data.cFileName] = data;
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(h);
  // A name that went may still be listed (described before it went), and then as it was.
  for (int i = 0; i < kLargeFolder; ++i) {
    std::string const name = "f" + std::to_string(i);
    auto it = listed.find(name);
    if (it == listed.end()) {
      EXPECT_EQ(i % 2, 0) << name << " is there and was not listed";
    } else {
      EXPECT_EQ(it->second.nFileSizeLow, static_cast<DWORD>(i + 1)) << name;
    }
  }
}

TEST_F(FilesTest, FindOfALargeFolderFinishesInAForkedChild) {
  MakeSizedFiles(Host("big"), kLargeFolder);
  WIN32_FIND_DATA data;
  HANDLE h = FindFirstFile(Win("big\\*"), &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The child has no helper thread: names the parent's helper had not finished are described
  // by the child itself.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int files = 0;
    while (FindNextFile(h, &data)) files += data.cFileName[0] == 'f' && data.nFileSizeLow == std::stoul(data.cFileName.substr(1)) + 1;
    ::_exit(files == kLargeFolder && GetLastError() == ERROR_NO_MORE_FILES ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  int files = 0;
  while (FindNextFile(h, &data)) files += data.cFileName[0] == 'f';
  EXPECT_EQ(files, kLargeFolder);
  FindClose(h);
}

// The helper threads block every signal, so a process-directed one always reaches a thread
// that waits for it (a signalfd reader counts on that). There are a few, never one per listing.
TEST_F(FilesTest, FindHelperThreadBlocksEverySignal) {
  MakeSizedFiles(Host("big"), kLargeFolder);
  EXPECT_EQ(ListData(Win("big\\*")).size(), static_cast<std::size_t>(kLargeFolder));
  int helpers = 0;
  for (auto const& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "listing-helper") continue;
    ++helpers;
    std::ifstream status(task.path() / "status");
    std::string blocked;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(line.find_first_not_of(" \t", 7));
    std::uint64_t const mask = std::stoull(blocked, nullptr, 16);
    for (int signal : {SIGTERM, SIGINT, SIGCHLD, SIGHUP, SIGUSR1, SIGPIPE})
      EXPECT_TRUE(mask & (std::uint64_t{1} << (signal - 1))) << signal << " in " << blocked;
  }
  EXPECT_GE(helpers, 1);
  EXPECT_LE(helpers, 3);
}

TEST_F(FilesTest, FindReportsLinksAsReparsePointsAndNeverEntersThem) {
  WriteHost("target.txt", "1234567");
  fs::create_directory_symlink("/etc", Host("etc-link"));
  fs::create_symlink(Host("target.txt"), Host("file-link"));
  WIN32_FIND_DATA folderLink = FindOne(Win("etc-link"));
  EXPECT_EQ(folderLink.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(folderLink.dwReserved0, IO_REPARSE_TAG_SYMLINK);
  WIN32_FIND_DATA fileLink = FindOne(Win("file-link"));
  EXPECT_EQ(fileLink.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(fileLink.dwReserved0, IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(fileLink.nFileSizeLow, 0u);  // the link's, not its target's
  EXPECT_EQ(GetFileAttributes(Win("etc-link")), FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
  DWORD error = 0;
  EXPECT_TRUE(List(Win("etc-link\\*"), &error).empty());
  EXPECT_NE(error, ERROR_NO_MORE_FILES);
}

// ---------------------------------------------------------------- attributes

TEST_F(FilesTest, AttributesAreKeptInDosAttribAsLinuxToolsReadThem) {
  WriteHost("file.txt", "x");
  if (!HasUserXattrs(Host("file.txt"))) GTEST_SKIP() << "the machine folder's file system keeps no user attributes";
  ::removexattr(Host("file.txt").c_str(), "user.zelvo-probe");
  struct Row {
    const char* name;
    DWORD set;
    DWORD read;
    const char* stored;  // as getfattr shows it
  };
  const Row rows[] = {
      {"hidden and system", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0x6, "0x6"},
      {"read-only and archive", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, 0x21, "0x21"},
      {"normal clears them", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, "0x0"},
      {"the folder bit is not the caller's", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE, 0x20, "0x20"},
      {"not content indexed", FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, 0x2000, "0x2000"},
  };
  for (const Row& row : rows) {
    SetLastError(kSentinel);
    ASSERT_TRUE(SetFileAttributes(Win("file.txt"), row.set)) << row.name << " " << GetLastError();
    EXPECT_EQ(GetFileAttributes(Win("file.txt")), row.read) << row.name;
    std::string shown = Shell("getfattr --absolute-names -n user.DOSATTRIB '" + Host("file.txt").string() + "' 2>&1");
    EXPECT_NE(shown.find(std::string("user.DOSATTRIB=\"") + row.stored + "\""), std::string::npos)
        << row.name << ": " << shown;
    struct stat st{};
    ::stat(Host("file.txt").c_str(), &st);
    EXPECT_EQ((st.st_mode & 0222) == 0, (row.read & FILE_ATTRIBUTE_READONLY) != 0) << row.name;
  }
  // What a Linux tool stores is read back the same way.
  Shell("setfattr -n user.DOSATTRIB -v '\"0x3\"' '" + Host("file.txt").string() + "'");  // quoted: text, not hex bytes
  EXPECT_EQ(GetFileAttributes(Win("file.txt")), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  WIN32_FIND_DATA listed = FindOne(Win("file.txt"));
  EXPECT_EQ(listed.dwFileAttributes, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(FilesTest, WithoutStoredAttributesReadOnlyFollowsTheModeBits) {
  WriteHost("plain.txt", "x");
  fs::create_directory(Host("folder"));
  EXPECT_EQ(GetFileAttributes(Win("plain.txt")), FILE_ATTRIBUTE_NORMAL);
  fs::permissions(Host("plain.txt"), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(GetFileAttributes(Win("plain.txt")), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(GetFileAttributes(Win("folder")), FILE_ATTRIBUTE_DIRECTORY);
  HANDLE created = CreateFile(Win("new.txt"), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  CloseHandle(created);
  if (HasUserXattrs(Host("new.txt"))) {
    EXPECT_EQ(GetFileAttributes(Win("new.txt")), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  }
  struct Row {
    const char* name;
    std::string path;
    DWORD error;
  };
  const Row rows[] = {{"missing file", Win("none.txt"), ERROR_FILE_NOT_FOUND},
                      {"missing folder", Win("none\\x.txt"), ERROR_PATH_NOT_FOUND}};
  for (const Row& row : rows) {
    SetLastError(kSentinel);
    EXPECT_EQ(GetFileAttributes(row.path), INVALID_FILE_ATTRIBUTES) << row.name;
    EXPECT_EQ(GetLastError(), row.error) << row.name;
    SetLastError(kSentinel);
    EXPECT_FALSE(SetFileAttributes(row.path, FILE_ATTRIBUTE_HIDDEN)) << row.name;
    EXPECT_EQ(GetLastError(), row.error) << row.name;
  }
}

// A file system without user attributes (ramfs, mounted in a child's own mount namespace so no
// other test sees it): read-only is the mode bits, the other attributes cannot be kept.
TEST_F(FilesTest, WithoutUserAttributesOnlyReadOnlyIsKept) {
  constexpr int kNoNamespace = 77;
  if (ChildRole() == "ramfs") {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", Host("ramfs").c_str(), "ramfs", 0, nullptr) != 0)
      _exit(kNoNamespace);
    HANDLE h = CreateFile(Win("ramfs\\file.txt"), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);  // the attributes asked for are dropped, the file is made
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributes(Win("ramfs\\file.txt")), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(SetFileAttributes(Win("ramfs\\file.txt"), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(GetFileAttributes(Win("ramfs\\file.txt")), FILE_ATTRIBUTE_READONLY);
    for (DWORD attribute : {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_ARCHIVE}) {
      SetLastError(kSentinel);
      EXPECT_FALSE(SetFileAttributes(Win("ramfs\\file.txt"), attribute)) << attribute;
      EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << attribute;
    }
    EXPECT_TRUE(SetFileAttributes(Win("ramfs\\file.txt"), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributes(Win("ramfs\\file.txt")), FILE_ATTRIBUTE_NORMAL);
    return;
  }
  fs::create_directory(Host("ramfs"));
  int const verdict = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "ramfs");
  if (verdict == kNoNamespace) GTEST_SKIP() << "no mount namespace for a ramfs here";
  EXPECT_EQ(verdict, 0);
}

TEST_F(FilesTest, ReadOnlyFilesRefuseWritesAndDeletes) {
  WriteHost("locked.txt", "keep");
  ASSERT_TRUE(SetFileAttributes(Win("locked.txt"), FILE_ATTRIBUTE_READONLY));
  SetLastError(kSentinel);
  EXPECT_EQ(CreateFile(Win("locked.txt"), GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteFile(Win("locked.txt")));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE reader = CreateFile(Win("locked.txt"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  ASSERT_TRUE(SetFileAttributes(Win("locked.txt"), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFile(Win("locked.txt")));
}

// ---------------------------------------------------------------- folders and deletes

TEST_F(FilesTest, FolderCallsAndTheirErrors) {
  WriteHost("file.txt", "x");
  struct Row {
    const char* name;
    bool (*call)(std::string_view);
    std::string path;
    DWORD error;  // 0: succeeds
  };
  const Row rows[] = {
      {"create", CreateDirectory, Win("made"), 0},
      {"create again", CreateDirectory, Win("made"), ERROR_ALREADY_EXISTS},
      {"create over a file", CreateDirectory, Win("file.txt"), ERROR_ALREADY_EXISTS},
      {"create in a missing folder", CreateDirectory, Win("none\\made"), ERROR_PATH_NOT_FOUND},
      {"create a child", CreateDirectory, Win("made\\child"), 0},
      {"remove a folder that is not empty", RemoveDirectory, Win("made"), ERROR_DIR_NOT_EMPTY},
      {"remove a file", RemoveDirectory, Win("file.txt"), ERROR_DIRECTORY},
      {"remove the child", RemoveDirectory, Win("made\\child"), 0},
      {"remove the now empty folder", RemoveDirectory, Win("made"), 0},
      {"remove a missing folder", RemoveDirectory, Win("made"), ERROR_FILE_NOT_FOUND},
      {"remove in a missing folder", RemoveDirectory, Win("none\\made"), ERROR_PATH_NOT_FOUND},
      {"create on an image volume", CreateDirectory, "D:\\NEW", ERROR_WRITE_PROTECT},
  };
  for (const Row& row : rows) {
    SetLastError(kSentinel);
    EXPECT_EQ(row.call(row.path), row.error == 0) << row.name;
    if (row.error) {
      EXPECT_EQ(GetLastError(), row.error) << row.name;
    }
  }
  EXPECT_FALSE(fs::exists(Host("made")));
}

TEST_F(FilesTest, DeleteFileAndItsErrors) {
  WriteHost("plain.txt", "x");
  WriteHost("held.txt", "x");
  WriteHost("shared.txt", "x");
  fs::create_directory(Host("folder"));
  HANDLE held = CreateFile(Win("held.txt"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  HANDLE shared = CreateFile(Win("shared.txt"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  struct Row {
    const char* name;
    std::string path;
    DWORD error;  // 0: succeeds
  };
  const Row rows[] = {
      {"a file", Win("plain.txt"), 0},
      {"a missing file", Win("plain.txt"), ERROR_FILE_NOT_FOUND},
      {"in a missing folder", Win("none\\x.txt"), ERROR_PATH_NOT_FOUND},
      {"a folder", Win("folder"), ERROR_ACCESS_DENIED},
      {"a file open without delete sharing", Win("held.txt"), ERROR_SHARING_VIOLATION},
      {"a file open with delete sharing", Win("shared.txt"), 0},
      {"on an image volume", "D:\\README.TXT", ERROR_WRITE_PROTECT},
  };
  for (const Row& row : rows) {
    SetLastError(kSentinel);
    EXPECT_EQ(DeleteFile(row.path), row.error == 0) << row.name;
    if (row.error) {
      EXPECT_EQ(GetLastError(), row.error) << row.name;
    }
  }
  EXPECT_TRUE(fs::exists(Host("held.txt")));
  CloseHandle(held);
  CloseHandle(shared);
  EXPECT_TRUE(DeleteFile(Win("held.txt")));
}

TEST_F(FilesTest, DeletesRemoveLinksNeverTheirTargets) {
  std::string const passwd = Shell("cat /etc/passwd");
  WriteHost("target.txt", "target");
  fs::create_directory(Host("victim"));
  fs::create_directory_symlink("/etc", Host("victim\\etc"));
  fs::create_symlink(Host("target.txt"), Host("victim\\file-link"));
  EXPECT_TRUE(DeleteFile(Win("victim\\etc")));
  EXPECT_TRUE(DeleteFile(Win("victim\\file-link")));
  fs::create_directory_symlink("/etc", Host("etc-again"));
  EXPECT_TRUE(RemoveDirectory(Win("etc-again")));
  EXPECT_TRUE(RemoveDirectory(Win("victim")));
  EXPECT_TRUE(fs::is_directory("/etc"));
  EXPECT_EQ(Shell("cat /etc/passwd"), passwd);
  EXPECT_EQ(ReadHost("target.txt"), "target");
}

// ---------------------------------------------------------------- copies

TEST_F(FilesTest, CopyFileCarriesDataTimesAndAttributes) {
  WriteHost("source.txt", "the data");
  ASSERT_TRUE(SetFileAttributes(Win("source.txt"), FILE_ATTRIBUTE_HIDDEN));
  HANDLE h = CreateFile(Win("source.txt"), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
  FILETIME const written = FileTimeFromUnixSeconds(1200000000, 0);
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
  CloseHandle(h);
  WriteHost("existing.txt", "old");

  ASSERT_TRUE(CopyFile(Win("source.txt"), Win("copy.txt"), true));
  EXPECT_EQ(ReadHost("copy.txt"), "the data");
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesEx(Win("copy.txt"), GetFileExInfoStandard, &data));
  EXPECT_EQ(FileTimeToUInt64(data.ftLastWriteTime), FileTimeToUInt64(written));
  if (HasUserXattrs(Host("source.txt"))) {
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  }

  struct Row {
    const char* name;
    std::string from, to;
    bool failIfExists;
    DWORD error;
  };
  const Row rows[] = {
      {"over an existing file, refused", Win("source.txt"), Win("existing.txt"), true, ERROR_FILE_EXISTS},
      {"a missing source", Win("none.txt"), Win("x.txt"), false, ERROR_FILE_NOT_FOUND},
      {"into a missing folder", Win("source.txt"), Win("none\\x.txt"), false, ERROR_PATH_NOT_FOUND},
      {"onto a hidden file", Win("source.txt"), Win("copy.txt"), false, ERROR_ACCESS_DENIED},
      {"onto a folder", Win("source.txt"), Win(""), false, ERROR_ACCESS_DENIED},
      {"onto an image volume", Win("source.txt"), "D:\\X.TXT", false, ERROR_WRITE_PROTECT},
  };
  for (const Row& row : rows) {
    SetLastError(kSentinel);
    EXPECT_FALSE(CopyFile(row.from, row.to, row.failIfExists)) << row.name;
    EXPECT_EQ(GetLastError(), row.error) << row.name;
  }
  EXPECT_EQ(ReadHost("existing.txt"), "old");
  ASSERT_TRUE(CopyFile(Win("source.txt"), Win("existing.txt"), false));
  EXPECT_EQ(ReadHost("existing.txt"), "the data");
}

struct ProgressLog {
  std::vector<LONGLONG> transferred;
  LONGLONG total = 0;
  DWORD answer = PROGRESS_CONTINUE;
};

DWORD RecordProgress(LONGLONG total, LONGLONG transferred, void* data) {
  auto* log = static_cast<ProgressLog*>(data);
  log->total = total;
  log->transferred.push_back(transferred);
  return log->answer;
}

TEST_F(FilesTest, CopyFileExReportsProgressAndACancelLeavesNoCopy) {
  WriteHost("big.bin", std::string(3u << 20, 'z'));
  ProgressLog done;
  ASSERT_TRUE(CopyFileEx(Win("big.bin"), Win("copy.bin"), RecordProgress, &done, nullptr, 0));
  EXPECT_EQ(done.total, LONGLONG(3u << 20));
  ASSERT_FALSE(done.transferred.empty());
  EXPECT_EQ(done.transferred.back(), LONGLONG(3u << 20));
  EXPECT_EQ(fs::file_size(Host("copy.bin")), 3u << 20);

  for (DWORD answer : {PROGRESS_CANCEL, PROGRESS_STOP}) {
    ProgressLog cancelled;
    cancelled.answer = answer;
    SetLastError(kSentinel);
    EXPECT_FALSE(CopyFileEx(Win("big.bin"), Win("cancelled.bin"), RecordProgress, &cancelled, nullptr, 0)) << answer;
    EXPECT_EQ(GetLastError(), ERROR_REQUEST_ABORTED) << answer;
    EXPECT_FALSE(fs::exists(Host("cancelled.bin"))) << answer;
  }
  bool cancel = true;
  SetLastError(kSentinel);
  EXPECT_FALSE(CopyFileEx(Win("big.bin"), Win("cancelled.bin"), nullptr, nullptr, &cancel, 0));
  EXPECT_EQ(GetLastError(), ERROR_REQUEST_ABORTED);
  EXPECT_FALSE(fs::exists(Host("cancelled.bin")));
}

// ---------------------------------------------------------------- moves

class RecordedCalls {
 public:
  RecordedCalls() {
    log_ = &calls_;
    auto& t = host::Calls();
    t.rename = [](const char* from, const char* to) {
      log_->push_back("rename");
      return failRename_ ? (errno = EXDEV, -1) : host::HostCalls().rename(from, to);
    };
    t.fsyncFolder = [](const char* folder) {
      log_->push_back(std::string("fsync folder ") + fs::path(folder).filename().string());
      return host::HostCalls().fsyncFolder(folder);
    };
    t.unlink = [](const char* path) {
      log_->push_back("unlink");
      return host::HostCalls().unlink(path);
    };
  }
  ~RecordedCalls() {
    host::RestoreCalls();
    failRename_ = false;
  }
  void FailRenamesAcrossDevices() { failRename_ = true; }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::vector<std::string> calls_;
  static inline std::vector<std::string>* log_ = nullptr;
  static inline bool failRename_ = false;
};

TEST_F(FilesTest, MoveFileExAndItsErrors) {
  fs::create_directories(MachinePath() / "drive_e");
  std::ofstream(MachinePath() / "drives.tsv") << "Y\t3\t" << (MachinePath() / "drive_e").string() << "\n";
  WriteHost("a.txt", "A");
  WriteHost("b.txt", "B");
  WriteHost("held.txt", "H");
  HANDLE held = CreateFile(Win("held.txt"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  struct Row {
    const char* name;
    std::string from, to;
    DWORD flags;
    DWORD error;  // 0: succeeds
  };
  const Row rows[] = {
      {"onto an existing file", Win("a.txt"), Win("b.txt"), 0, ERROR_ALREADY_EXISTS},
      {"replacing it", Win("a.txt"), Win("b.txt"), MOVEFILE_REPLACE_EXISTING, 0},
      {"a missing file", Win("a.txt"), Win("c.txt"), 0, ERROR_FILE_NOT_FOUND},
      {"into a missing folder", Win("b.txt"), Win("none\\b.txt"), 0, ERROR_PATH_NOT_FOUND},
      {"a file open without delete sharing", Win("held.txt"), Win("moved.txt"), 0, ERROR_SHARING_VIOLATION},
      {"onto a file open without delete sharing", Win("b.txt"), Win("held.txt"), MOVEFILE_REPLACE_EXISTING,
       ERROR_SHARING_VIOLATION},
      {"to another drive, no copy allowed", Win("b.txt"), "Y:\\b.txt", 0, ERROR_NOT_SAME_DEVICE},
      {"to another drive, copy allowed", Win("b.txt"), "Y:\\b.txt", MOVEFILE_COPY_ALLOWED, 0},
      {"to an image volume", "Y:\\b.txt", "D:\\B.TXT", MOVEFILE_COPY_ALLOWED, ERROR_WRITE_PROTECT},
      {"a folder", Win("sub"), Win("sub2"), 0, 0},
  };
  fs::create_directory(Host("sub"));
  for (const Row& row : rows) {
    SetLastError(kSentinel);
    EXPECT_EQ(MoveFileEx(row.from, row.to, row.flags), row.error == 0) << row.name;
    if (row.error) {
      EXPECT_EQ(GetLastError(), row.error) << row.name;
    }
  }
  CloseHandle(held);
  EXPECT_FALSE(fs::exists(Host("a.txt")));
  EXPECT_FALSE(fs::exists(Host("b.txt")));
  EXPECT_EQ(ReadHost("held.txt"), "H");
  std::ifstream moved(MachinePath() / "drive_e" / "b.txt");
  std::string content;
  moved >> content;
  EXPECT_EQ(content, "A");
  EXPECT_TRUE(fs::is_directory(Host("sub2")));
}

TEST_F(FilesTest, MoveWithWriteThroughSyncsBothFoldersAfterTheRename) {
  fs::create_directory(Host("from"));
  fs::create_directory(Host("to"));
  WriteHost("from\\a.txt", "A");
  RecordedCalls recorded;
  ASSERT_TRUE(MoveFileEx(Win("from\\a.txt"), Win("to\\a.txt"), MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(recorded.calls(), (std::vector<std::string>{"rename", "fsync folder to", "fsync folder from"}));
}

TEST_F(FilesTest, AMoveAcrossFileSystemsCopiesThenDeletes) {
  WriteHost("a.txt", "across");
  RecordedCalls recorded;
  recorded.FailRenamesAcrossDevices();
  SetLastError(kSentinel);
  EXPECT_FALSE(MoveFileEx(Win("a.txt"), Win("b.txt"), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  ASSERT_TRUE(MoveFileEx(Win("a.txt"), Win("b.txt"), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(ReadHost("b.txt"), "across");
  EXPECT_FALSE(fs::exists(Host("a.txt")));
  std::vector<std::string> const expected{"rename", "rename", "fsync folder ft", "unlink", "fsync folder ft"};
  EXPECT_EQ(recorded.calls(), expected);
}

// ---------------------------------------------------------------- the boundary between accounts

// A standard user plants links in its own folder to a file only root may change; root's calls on
// that folder must never reach the target.
TEST_F(FilesTest, LinksPlantedByAnotherAccountAreNeverFollowed) {
  if (ChildRole() == "planter") {
    zelvo::test::DropToStandardUser();
    std::error_code ec;
    fs::create_symlink(MachinePath() / "secret.txt", Host("users\\planted.txt"), ec);
    fs::create_directory(Host("users\\deep"), ec);
    fs::create_symlink(MachinePath() / "secret.txt", Host("users\\deep\\planted.txt"), ec);
    fs::create_directory_symlink(MachinePath() / "rootonly", Host("users\\deep\\into-root"), ec);
    std::ofstream(Host("users\\own.txt")) << "the user's";
    _exit(ec ? 1 : 0);
  }
  fs::create_directory(MachinePath() / "rootonly");
  std::ofstream(MachinePath() / "rootonly" / "keep.txt") << "root's";
  std::ofstream(MachinePath() / "secret.txt") << "root's secret";
  ::chmod((MachinePath() / "secret.txt").c_str(), 0600);
  fs::create_directory(Host("users"));
  ASSERT_EQ(::chown(Host("users").c_str(), 65534, 65534), 0);
  ASSERT_EQ(zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "planter"), 0);

  // Opens for writing refuse the link rather than follow it.
  for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING, OPEN_ALWAYS}) {
    SetLastError(kSentinel);
    EXPECT_EQ(CreateFile(Win("users\\planted.txt"), GENERIC_WRITE, 0, disposition, 0), INVALID_HANDLE_VALUE)
        << disposition;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << disposition;
  }
  // The user's own file is still opened: that is what opening a user's file means.
  HANDLE own = CreateFile(Win("users\\own.txt"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  EXPECT_NE(own, INVALID_HANDLE_VALUE);
  CloseHandle(own);
  // A walk that deletes what it finds, as a cleaner does: links are removed, never entered.
  std::function<void(const std::string&)> wipe = [&](const std::string& folder) {
    WIN32_FIND_DATA data;
    HANDLE find = FindFirstFile(folder + "\\*", &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
      if (data.cFileName == "." || data.cFileName == "..") continue;
      std::string path = folder + "\\" + data.cFileName;
      bool const link = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !link) {
        wipe(path);
        EXPECT_TRUE(RemoveDirectory(path)) << path;
      } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        EXPECT_TRUE(RemoveDirectory(path)) << path;
      } else {
        EXPECT_TRUE(DeleteFile(path)) << path;
      }
    } while (FindNextFile(find, &data));
    FindClose(find);
  };
  wipe(Win("users"));
  EXPECT_TRUE(fs::is_empty(Host("users")));
  std::ifstream secret(MachinePath() / "secret.txt");
  std::string line;
  std::getline(secret, line);
  EXPECT_EQ(line, "root's secret");
  EXPECT_TRUE(fs::exists(MachinePath() / "rootonly" / "keep.txt"));
}

}  // namespace
