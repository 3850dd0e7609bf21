// Power lost at any step of a move, a copy or an ini write: nothing the caller had is lost,
// and no file is ever left torn under its own name.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/HostCalls.h"
#include "Platform/core/WinError.h"
#include "Platform/files/Files.h"
#include "Platform/files/tests/FilesFixture.h"
#include "tools/testsupport/HostCallFaults.h"

using namespace win;
using zelvo::test::ChildRole;
using zelvo::test::HostCall;
using zelvo::test::HostCallFaults;
namespace fs = std::filesystem;

namespace {

// Large enough that the buffered copy takes more than one write, and odd-sized so that a half
// is never a whole.
const std::string kSource = std::string(1024 * 1024, 's') + std::string(1001, 'S');
const std::string kOldTarget(700 * 1024 + 3, 'o');

std::optional<std::string> ReadIfThere(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Describe(const std::optional<std::string>& content) {
  return content ? std::to_string(content->size()) + " bytes" : "missing";
}

struct Row {
  const char* name;
  std::function<bool()> act;
  fs::path source;  // empty: the call has no source file
  fs::path target;
  std::optional<std::string> oldTarget;
  bool renameFailsAcrossDevices = false;  // the copy path, forced on one file system
};

// Puts the row's files back as they were before the call: the source (when there is one), the
// old target (when there is one), and nothing else in their folders.
void Reset(const Row& row) {
  for (const fs::path& p : {row.source, row.target}) {
    if (p.empty()) continue;
    fs::create_directories(p.parent_path());
    for (auto const& e : fs::directory_iterator(p.parent_path())) fs::remove_all(e.path());
  }
  if (!row.source.empty()) std::ofstream(row.source, std::ios::binary) << kSource;
  if (row.oldTarget) std::ofstream(row.target, std::ios::binary) << *row.oldTarget;
}

bool Act(const Row& row, HostCallFaults& faults) {
  if (row.renameFailsAcrossDevices) faults.FailNth(HostCall::Rename, 1, EXDEV);
  return row.act();
}

// The source reads whole at the source or the target (or both, during a copy); the target
// reads its old content or the new one, and is never missing once it was there.
void CheckNothingLost(const Row& row, const std::string& newTarget, const std::string& when) {
  auto const source = row.source.empty() ? std::nullopt : ReadIfThere(row.source);
  auto const target = ReadIfThere(row.target);
  std::string const what = std::string(row.name) + ", " + when + ": source " + Describe(source) + ", target " +
                           Describe(target);
  if (!row.source.empty()) {
    EXPECT_TRUE(!source || *source == kSource) << what;
    EXPECT_TRUE(source == kSource || target == kSource) << what;
  }
  if (target) {
    EXPECT_TRUE(*target == newTarget || target == row.oldTarget) << what;
  } else {
    EXPECT_FALSE(row.oldTarget) << what;
  }
}

// Runs the row once to count its host calls and learn the new target, then cuts the power
// after each call, and tears each write, checking what is left every time.
void RunCrashTable(const Row& row) {
  Reset(row);
  std::size_t total = 0, writes = 0;
  {
    HostCallFaults count;
    ASSERT_TRUE(Act(row, count)) << row.name << ": " << GetLastError();
    total = count.Calls();
    writes = count.Calls(HostCall::Write) + count.Calls(HostCall::Pwrite) + count.Calls(HostCall::CopyRange);
  }
  auto const newTarget = ReadIfThere(row.target);
  ASSERT_TRUE(newTarget) << row.name;
  if (!row.source.empty()) {
    EXPECT_EQ(*newTarget, kSource) << row.name;
  }
  for (std::size_t k = 1; k <= total; ++k) {
    Reset(row);
    {
      HostCallFaults crash;
      crash.CrashAfter(k);
      Act(row, crash);
      EXPECT_TRUE(crash.Crashed()) << row.name << ", crash after call " << k;
    }
    CheckNothingLost(row, *newTarget, "crash after call " + std::to_string(k) + " of " + std::to_string(total));
  }
  for (std::size_t n = 1; n <= writes; ++n) {
    Reset(row);
    {
      HostCallFaults tear;
      tear.TearWrite(n);
      EXPECT_FALSE(Act(row, tear)) << row.name << ", write " << n << " torn";
    }
    CheckNothingLost(row, *newTarget, "write " + std::to_string(n) + " of " + std::to_string(writes) + " torn");
  }
}

constexpr DWORD kSafeMove = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
constexpr DWORD kSafeCopyMove = MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;

TEST_F(FilesTest, ACrashAtAnyStepOfAMoveACopyOrAnIniWriteLosesNothing) {
  std::string const key = "k", value = "new";
  const Row rows[] = {
      {"a rename over a file of its folder", [] { return MoveFileEx(Win("a.txt"), Win("b.txt"), kSafeMove); },
       Host("a.txt"), Host("b.txt"), kOldTarget},
      {"a move into another folder", [] { return MoveFileEx(Win("a.txt"), Win("sub\\a.txt"), kSafeMove); },
       Host("a.txt"), Host("sub\\a.txt"), std::nullopt},
      {"a copy and delete over a file",
       [] { return MoveFileEx(Win("a.txt"), Win("b.txt"), kSafeCopyMove | MOVEFILE_REPLACE_EXISTING); },
       Host("a.txt"), Host("b.txt"), kOldTarget, true},
      {"a copy and delete to a new name", [] { return MoveFileEx(Win("a.txt"), Win("sub\\a.txt"), kSafeCopyMove); },
       Host("a.txt"), Host("sub\\a.txt"), std::nullopt, true},
      {"a copy over a file", [] { return CopyFile(Win("a.txt"), Win("b.txt"), false); }, Host("a.txt"),
       Host("b.txt"), kOldTarget},
      {"an ini value rewritten", [&] { return WritePrivateProfileString("s", &key, &value, Win("p.ini")); }, {},
       Host("p.ini"), "[s]\r\nk=old\r\nother=kept\r\n"},
  };
  for (const Row& row : rows) RunCrashTable(row);
}

// The copy path for real: Y: on a tmpfs of a child's own mount namespace, where rename answers
// EXDEV and the copy goes through the buffered writes.
TEST_F(FilesTest, ACrashAtAnyStepOfAMoveToAnotherFileSystemLosesNothing) {
  constexpr int kNoNamespace = 77;
  fs::path const driveE = MachinePath() / "drive_e";
  if (ChildRole() == "tmpfs") {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", driveE.c_str(), "tmpfs", 0, "size=32m") != 0)
      _exit(kNoNamespace);
    RunCrashTable({"a move to another file system over a file",
                   [] { return MoveFileEx(Win("a.txt"), "Y:\\b.txt", kSafeCopyMove | MOVEFILE_REPLACE_EXISTING); },
                   Host("a.txt"), driveE / "b.txt", kOldTarget});
    return;
  }
  fs::create_directories(driveE);
  std::ofstream(MachinePath() / "drives.tsv") << "Y\t3\t" << driveE.string() << "\n";
  int const verdict = zelvo::test::RunSelfAsChild(zelvo::test::CurrentTestName(), "tmpfs");
  if (verdict == kNoNamespace) GTEST_SKIP() << "no mount namespace for a tmpfs here";
  EXPECT_EQ(verdict, 0);
}

// A file that takes the new name while the copy is being written: a copy that must not replace
// keeps it and leaves no temporary file, whether a caller or a move asked for the copy.
const char* g_appearing = nullptr;
int OpenThenAnotherWriterCreates(const char* path, int flags, unsigned mode) {
  int const fd = host::HostCalls().open(path, flags, mode);
  if (fd >= 0 && g_appearing && (flags & O_CREAT)) std::ofstream(g_appearing) << "the other writer's";
  return fd;
}

TEST_F(FilesTest, AFileThatTakesTheNameDuringACopyIsKept) {
  struct Case {
    const char* name;
    std::function<bool()> copy;
    DWORD error;
    bool renameFailsAcrossDevices;
  };
  const Case cases[] = {
      {"CopyFile failing if it exists", [] { return CopyFile(Win("a.txt"), Win("b.txt"), true); }, ERROR_FILE_EXISTS,
       false},
      {"a move across file systems", [] { return MoveFileEx(Win("a.txt"), Win("b.txt"), MOVEFILE_COPY_ALLOWED); },
       ERROR_FILE_EXISTS, true},
  };
  std::string const appearing = Host("b.txt").string();
  for (const Case& c : cases) {
    for (auto const& e : fs::directory_iterator(Host(""))) fs::remove(e.path());
    WriteHost("a.txt", kSource);
    {
      HostCallFaults faults;
      if (c.renameFailsAcrossDevices) faults.FailNth(HostCall::Rename, 1, EXDEV);
      host::Calls().open = OpenThenAnotherWriterCreates;
      g_appearing = appearing.c_str();
      SetLastError(kSentinel);
      EXPECT_FALSE(c.copy()) << c.name;
      EXPECT_EQ(GetLastError(), c.error) << c.name;
      g_appearing = nullptr;
    }
    EXPECT_EQ(ReadHost("b.txt"), "the other writer's") << c.name;
    EXPECT_EQ(ReadHost("a.txt"), kSource) << c.name;
    std::size_t names = 0;
    for (auto const& e : fs::directory_iterator(Host(""))) names += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(names, 2u) << c.name << ": a temporary file was left";
  }
}

}  // namespace
